# zekcore_add_localized_archive(<target> OUTPUT_NAME <name> KEEP <file> OBJECTS <objects>...)
#
# A static library of one object, linked with `ld -r` from the given objects, in which
# only the symbols that <file> lists (one a line, wildcards allowed) stay global; every
# other name becomes local to the archive, as the shared library's version script keeps
# them inside it. An app linked statically may then hold names of its own that the core
# uses too (rtc::, sigslot::, a KCP engine's ikcp_*) without a clash, and without one
# copy silently replacing the other.
#
# The object's COMDAT groups go too: the linker merges groups by name whatever their
# symbols' binding, so an app's own inline rtc::MessageData::~MessageData() would
# otherwise discard the core's, to which the core's code still refers. The same weak
# definitions are already merged within the object by `ld -r`.
#
# On Apple platforms the linker's exported-symbols list (ld -r -exported_symbols_list)
# does the same; it is not built here.
function(zekcore_add_localized_archive target)
  cmake_parse_arguments(arg "" "OUTPUT_NAME;KEEP" "OBJECTS" ${ARGN})
  set(object ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/${arg_OUTPUT_NAME}.o)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_LINKER} -r -o ${object}.whole ${arg_OBJECTS}
    COMMAND ${CMAKE_OBJCOPY} --wildcard --keep-global-symbols=${arg_KEEP}
            --remove-section=.group ${object}.whole ${object}
    DEPENDS ${arg_OBJECTS} ${arg_KEEP}
    COMMENT "Localizing the internal names of lib${arg_OUTPUT_NAME}.a"
    COMMAND_EXPAND_LISTS VERBATIM)
  # Its language, C++, tells an app's build (through the exported target) to link with
  # the C++ runtime, as it would for the objects themselves.
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON LANGUAGE CXX)
  add_library(${target} STATIC ${object})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${arg_OUTPUT_NAME})
endfunction()
