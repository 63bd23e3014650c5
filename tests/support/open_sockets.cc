#include "tests/support/open_sockets.h"

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace zek_test {
namespace {

// The names /proc gives this process's open descriptors, the directory's own left out.
// Only names are read: no descriptor is touched, so a thread that closes one meanwhile
// races with nothing.
std::set<std::string> DescriptorTargets(int* count) {
  std::set<std::string> targets;
  *count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir)
    return targets;
  const int dir_fd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dir_fd)
      continue;
    ++*count;
    char target[PATH_MAX];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n > 0)
      targets.insert(std::string(target, static_cast<size_t>(n)));
  }
  closedir(dir);
  return targets;
}

}  // namespace

int CountOpenDescriptors() {
  int count = 0;
  DescriptorTargets(&count);
  return count;
}

namespace {

int CountSocketsConnectedToOnce(uint16_t port) {
  int ignored = 0;
  const std::set<std::string> targets = DescriptorTargets(&ignored);
  // By inode: the kernel may list a socket twice when its table changes while it is
  // read, as it does while other processes open and close connections.
  std::set<std::string> counted;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode))
        continue;
      const size_t colon = remote.rfind(':');
      if (colon == std::string::npos || strtoul(remote.c_str() + colon + 1, nullptr, 16) != port ||
          inode == "0")
        continue;
      if (targets.count("socket:[" + inode + "]"))
        counted.insert(inode);
    }
  }
  return static_cast<int>(counted.size());
}

}  // namespace

int CountSocketsConnectedTo(uint16_t port) {
  // The table is read while other threads and processes change it, and a reading may
  // miss an entry that moved meanwhile: two readings that agree are the count.
  int count = CountSocketsConnectedToOnce(port);
  for (int i = 0; i < 10; ++i) {
    const int again = CountSocketsConnectedToOnce(port);
    if (again == count)
      break;
    count = again;
  }
  return count;
}

}  // namespace zek_test
