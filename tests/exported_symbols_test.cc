// What the shared libraries let an app link against, and none of their internals:
// libzekcore.so the five C functions, the observer's type identity and the seam of the
// Objective-C library, and
// libzekcore_objc.so (where built) the Objective-C facade's class.

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

const char* const kCFunctions[] = {"Initialize", "UnInitialize", "ConnectImServer",
                                   "DisConnectImServer", "SendUserMessage"};
const char kFacadeClass[] = "__objc_class_name_ZEKCoreAdapter";

// One shared library and what it may export: the names it must list, and the others it
// may.
struct LibraryCase {
  const char* name;
  const char* env;    // overrides the path (CI points it at an installed copy)
  const char* built;  // what this build made
  std::set<std::string> required;
  std::set<std::string> optional;
};

std::vector<LibraryCase> Libraries() {
  std::vector<LibraryCase> libraries;
  LibraryCase core{
      "core",
      "ZEKCORE_LIBRARY",
      ZEK_SHARED_LIBRARY,
      {std::begin(kCFunctions), std::end(kCFunctions)},
      // The observer's type identity.
      {"typeinfo for tavix::im::ZEkCoreObserver", "typeinfo name for tavix::im::ZEkCoreObserver"}};
  // Where the Objective-C library installs Foundation's hooks.
  core.required.insert("ZEkCoreSetObjcHooks");
  libraries.push_back(core);
#if defined(ZEK_OBJC_SHARED_LIBRARY)
  libraries.push_back(
      {"objc", "ZEKCORE_OBJC_LIBRARY", ZEK_OBJC_SHARED_LIBRARY, {kFacadeClass}, {}});
#endif
  return libraries;
}

std::string LibraryPath(const LibraryCase& library) {
  const char* path = getenv(library.env);
  return path != nullptr && *path != '\0' ? path : library.built;
}

struct NmListing {
  bool ok = false;
  std::string output;              // for failure messages
  std::vector<std::string> names;  // demangled
};

// `nm -D --defined-only` of the library: the dynamic symbols it defines.
NmListing ListDefinedDynamicSymbols(const std::string& library) {
  NmListing listing;
  const std::string command = "nm -D --defined-only --demangle '" + library + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return listing;
  char line[4096];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    listing.output += text;
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    // "<address> <type> <name>"; the name may hold blanks.
    const size_t type = text.find(' ');
    if (type == std::string::npos || type + 3 > text.size())
      continue;
    listing.names.push_back(text.substr(type + 3));
  }
  const int status = pclose(pipe);
  listing.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !listing.names.empty();
  return listing;
}

class ExportedSymbolsTest : public ::testing::TestWithParam<LibraryCase> {
 protected:
  void SetUp() override {
    path_ = LibraryPath(GetParam());
    listing_ = ListDefinedDynamicSymbols(path_);
    ASSERT_TRUE(listing_.ok) << "nm of " << path_ << " failed:\n" << listing_.output;
    names_.insert(listing_.names.begin(), listing_.names.end());
  }

  std::string path_;
  NmListing listing_;
  std::set<std::string> names_;
};

TEST_P(ExportedSymbolsTest, ListsItsPublicApi) {
  for (const std::string& name : GetParam().required)
    EXPECT_EQ(names_.count(name), 1u) << name << " is not exported by " << path_ << ":\n"
                                      << listing_.output;
}

// Internals that leak (the runtime base's rtc:: above all, but also the engine, the
// manager or instantiations of the standard library's templates) would let apps bind
// to them and clash with their own copies; the core must not carry the facade's class.
TEST_P(ExportedSymbolsTest, ListsNothingBeyondItsPublicApi) {
  for (const std::string& name : names_) {
    EXPECT_EQ(name.find("rtc::"), std::string::npos) << name;
    EXPECT_TRUE(GetParam().required.count(name) == 1 || GetParam().optional.count(name) == 1)
        << "exported by " << path_ << " beyond its public API: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(SharedLibraries,
                         ExportedSymbolsTest,
                         ::testing::ValuesIn(Libraries()),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
