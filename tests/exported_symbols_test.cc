// What the libraries let an app link against, and none of their internals: the
// shared libraries' dynamic symbols and the static archives' global ones alike.
// libzekcore the five C functions, the observer's type identity and the seam of the
// Objective-C library, and
// libzekcore_objc (where built) the Objective-C facade's class.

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

// The observer's type identity, which a library may define for the app's subclasses.
const char* const kObserverType[] = {"typeinfo for tavix::im::ZEkCoreObserver",
                                     "typeinfo name for tavix::im::ZEkCoreObserver"};

// Parts of the core's internal names that libraries of an app's own commonly use too: a
// media library's rtc:: and sigslot::, a game's KCP engine.
const char* const kInternalNames[] = {"rtc::", "sigslot::", "tavix::", "ikcp_",
                                      "kSSL",  "mavel::",   "net::",   "ZEKObserver"};

// One library and what it may define for an app: the names it must list, and the others
// it may.
struct LibraryCase {
  const char* name;
  const char* env;    // overrides the path (CI points it at an installed copy)
  const char* built;  // what this build made
  const char* nm;     // nm's option for the symbols an app links against
  std::set<std::string> required;
  std::set<std::string> optional;
};

std::vector<LibraryCase> Libraries() {
  std::set<std::string> core_api(std::begin(kCFunctions), std::end(kCFunctions));
  // Where the Objective-C library installs Foundation's hooks.
  core_api.insert("ZEkCoreSetObjcHooks");
  const std::set<std::string> observer(std::begin(kObserverType), std::end(kObserverType));
  std::vector<LibraryCase> libraries = {
      {"core", "ZEKCORE_LIBRARY", ZEK_SHARED_LIBRARY, "-D", core_api, observer},
      {"core_archive", "ZEKCORE_ARCHIVE", ZEK_STATIC_LIBRARY, "-g", core_api, observer},
  };
#if defined(ZEK_OBJC_SHARED_LIBRARY)
  libraries.push_back(
      {"objc", "ZEKCORE_OBJC_LIBRARY", ZEK_OBJC_SHARED_LIBRARY, "-D", {kFacadeClass}, {}});
  libraries.push_back({"objc_archive",
                       "ZEKCORE_OBJC_ARCHIVE",
                       ZEK_OBJC_STATIC_LIBRARY,
                       "-g",
                       {kFacadeClass},
                       observer});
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

// `nm <option> --defined-only` of the library: with -D a shared library's dynamic symbols,
// with -g an archive's global ones.
NmListing ListDefinedSymbols(const std::string& library, const char* option) {
  NmListing listing;
  const std::string command =
      std::string("nm ") + option + " --defined-only --demangle '" + library + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return listing;
  char line[4096];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text(line);
    listing.output += text;
    if (!text.empty() && text.back() == '\n')
      text.pop_back();
    // "<address> <type> <name>"; the name may hold blanks. An archive's lines of its
    // members' names hold none.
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
    listing_ = ListDefinedSymbols(path_, GetParam().nm);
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
// to them and clash with their own copies, or, linked statically, silently replace
// them; the core must not carry the facade's class.
TEST_P(ExportedSymbolsTest, ListsNothingBeyondItsPublicApi) {
  for (const std::string& name : names_) {
    if (GetParam().optional.count(name) == 0) {
      for (const char* internal : kInternalNames)
        EXPECT_EQ(name.find(internal), std::string::npos)
            << "an internal name in " << path_ << ": " << name;
    }
    EXPECT_TRUE(GetParam().required.count(name) == 1 || GetParam().optional.count(name) == 1)
        << "exported by " << path_ << " beyond its public API: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Libraries,
                         ExportedSymbolsTest,
                         ::testing::ValuesIn(Libraries()),
                         [](const ::testing::TestParamInfo<LibraryCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
