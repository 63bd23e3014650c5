#include "tests/support/open_sockets.h"

#include <dirent.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>

namespace zek_test {
namespace {

// Calls `fn` with every descriptor open in this process but the directory's own.
void ForEachDescriptor(const std::function<void(int)>& fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir)
    return;
  const int dir_fd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    const int fd = atoi(entry->d_name);
    if (fd != dir_fd)
      fn(fd);
  }
  closedir(dir);
}

uint16_t PeerPort(int fd) {
  sockaddr_storage peer = {};
  socklen_t length = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return 0;
  if (peer.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  return 0;
}

}  // namespace

int CountOpenDescriptors() {
  int count = 0;
  ForEachDescriptor([&](int) { ++count; });
  return count;
}

int CountSocketsConnectedTo(uint16_t port) {
  int count = 0;
  ForEachDescriptor([&](int fd) {
    struct stat st;
    int type = 0;
    socklen_t length = sizeof(type);
    if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
        PeerPort(fd) == port) {
      ++count;
    }
  });
  return count;
}

}  // namespace zek_test
