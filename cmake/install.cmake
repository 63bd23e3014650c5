# What `cmake --install` puts into a prefix for an app's build: the public headers under
# include/zekcore/, the static and the shared library, a CMake package and pkg-config
# files (zekcore.pc, zekcore_static.pc); where GNUstep is present, also the Objective-C
# facade's libraries, the package's component objc, zekcore_objc.pc and
# zekcore_objc_static.pc. The descriptions carry the dependencies an app must
# link with the static libraries, and give a C++ app only the include folder of zekcore's
# own header.
include(CMakePackageConfigHelpers)

set(ZEK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zekcore)
set(ZEK_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/src/libzekcore.h)
if(ZEK_HAVE_OBJC)
  # In the tree the facade includes the C API by its source path; installed, the two
  # headers sit side by side.
  set(facade ${PROJECT_SOURCE_DIR}/src/platform/ios/zekcoreAdapter.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${facade})
  file(READ ${facade} text)
  string(REPLACE "#include \"src/libzekcore.h\"" "#include \"libzekcore.h\"" installed "${text}")
  if(installed STREQUAL text)
    message(FATAL_ERROR "zekcoreAdapter.h no longer includes src/libzekcore.h: update ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/zekcoreAdapter.h.new "${installed}")
  configure_file(${PROJECT_BINARY_DIR}/zekcoreAdapter.h.new
    ${PROJECT_BINARY_DIR}/include/zekcore/zekcoreAdapter.h COPYONLY)
  list(APPEND ZEK_PUBLIC_HEADERS ${PROJECT_BINARY_DIR}/include/zekcore/zekcoreAdapter.h)
endif()
install(FILES ${ZEK_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zekcore)

install(TARGETS zekcore_static zekcore_shared EXPORT zekcoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT zekcoreTargets NAMESPACE zekcore:: DESTINATION ${ZEK_CMAKE_PACKAGE_DIR})
if(ZEK_HAVE_OBJC)
  install(TARGETS zekcore_objc_static zekcore_objc_shared EXPORT zekcoreObjcTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT zekcoreObjcTargets NAMESPACE zekcore:: DESTINATION ${ZEK_CMAKE_PACKAGE_DIR})
endif()

# JsonCpp's library file, which the package and the .pc files name for the static ones.
get_target_property(ZEK_JSONCPP_LIBRARY JsonCpp::JsonCpp INTERFACE_LINK_LIBRARIES)
get_target_property(ZEK_JSONCPP_LIBRARY ${ZEK_JSONCPP_LIBRARY} LOCATION)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zekcoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zekcoreConfig.cmake INSTALL_DESTINATION ${ZEK_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zekcoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/zekcoreConfig.cmake
  ${PROJECT_BINARY_DIR}/zekcoreConfigVersion.cmake
  DESTINATION ${ZEK_CMAKE_PACKAGE_DIR})
if(ZEK_TLS STREQUAL "BoringSSL")
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/zekcoreDependencies.cmake
    DESTINATION ${ZEK_CMAKE_PACKAGE_DIR})
endif()

# The .pc file finds the prefix from its own place, so the prefix given to
# `cmake --install --prefix` holds whatever was configured.
file(RELATIVE_PATH ZEK_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" ZEK_PC_PREFIX_FROM_PCDIR "${ZEK_PC_PREFIX_FROM_PCDIR}")
# JsonCpp goes in as a library, not as a package the .pc requires: pkg-config would hand
# every app JsonCpp's include folder too, which zekcore's header does not need.
get_filename_component(ZEK_PC_JSONCPP ${ZEK_JSONCPP_LIBRARY} DIRECTORY)
if(ZEK_PC_JSONCPP IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(ZEK_PC_JSONCPP "-ljsoncpp")
else()
  set(ZEK_PC_JSONCPP "-L${ZEK_PC_JSONCPP} -ljsoncpp")
endif()
if(ZEK_TLS STREQUAL "OpenSSL")
  set(ZEK_PC_TLS_LIBS "-lssl -lcrypto")
else()
  set(ZEK_PC_TLS_LIBS "-L${BORINGSSL_LIB_DIR} -Wl,-rpath,${BORINGSSL_LIB_DIR} -lssl -lcrypto")
endif()
list(TRANSFORM ZEK_CXX_RUNTIME PREPEND "-l" OUTPUT_VARIABLE runtime)
list(JOIN runtime " " runtime)
set(ZEK_PC_DEPS "${ZEK_PC_TLS_LIBS} ${ZEK_PC_JSONCPP} -pthread ${runtime}")
if(ZEK_HAVE_OBJC)
  list(JOIN ZEK_OBJC_LIBS " " ZEK_PC_OBJC_LIBS)
  set(ZEK_PC_OBJC_CFLAGS ${ZEK_OBJC_APP_FLAGS})
  list(TRANSFORM ZEK_OBJC_APP_INCLUDES PREPEND "-I" OUTPUT_VARIABLE includes)
  list(APPEND ZEK_PC_OBJC_CFLAGS ${includes})
  list(JOIN ZEK_PC_OBJC_CFLAGS " " ZEK_PC_OBJC_CFLAGS)
endif()
# Two .pc files a library: zekcore.pc and zekcore_objc.pc for the shared ones, and
# zekcore_static.pc and zekcore_objc_static.pc for the static ones, which name the
# archives by their file name (-l:libzekcore.a; a path would be compiled as source after
# a -x option). pkg-config's --static alone cannot pick the archive: -lzekcore links the
# shared library wherever both are installed. The archives' .pc files give all their
# dependencies, the C++ runtime too, for an app linked by gcc as well as by g++; so does
# zekcore.pc with --static, for a prefix that holds the archive alone, and zekcore.pc
# names the C++ runtime in Libs for gcc too.
foreach(kind shared static)
  if(kind STREQUAL "shared")
    set(suffix "")
    set(ZEK_PC_KIND "shared library")
    # Every app has C++ of its own (the observer), so the C++ runtime is the app's direct
    # need too: gcc, which does not add it, links only with it in Libs.
    set(ZEK_PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -lzekcore ${runtime}")
    set(ZEK_PC_LIBS_PRIVATE ${ZEK_PC_DEPS})
  else()
    set(suffix _static)
    set(ZEK_PC_KIND "static library")
    set(ZEK_PC_LIBS "-L\${libdir} -l:libzekcore.a ${ZEK_PC_DEPS}")
    set(ZEK_PC_LIBS_PRIVATE "")
  endif()
  set(ZEK_PC_NAME zekcore${suffix})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zekcore.pc.in ${PROJECT_BINARY_DIR}/${ZEK_PC_NAME}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${ZEK_PC_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(ZEK_HAVE_OBJC)
    set(ZEK_PC_CORE ${ZEK_PC_NAME})
    set(ZEK_PC_NAME zekcore_objc${suffix})
    if(kind STREQUAL "shared")
      set(ZEK_PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -lzekcore_objc")
    else()
      set(ZEK_PC_LIBS "-L\${libdir} -l:libzekcore_objc.a")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/zekcore_objc.pc.in ${PROJECT_BINARY_DIR}/${ZEK_PC_NAME}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${ZEK_PC_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  endif()
endforeach()
