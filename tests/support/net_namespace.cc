/*
 * Manages named network namespaces through the ip tool and joins them with setns on short-lived
 * threads. Names carry the creating pid, so RemoveStaleNetNamespaces can scan /run/netns and
 * delete only those whose process has exited. AddNetNamespace deletes a leftover of the same name
 * before adding one. SetNetSetting writes /proc/sys/net from inside the namespace by way of
 * RunInNetNamespace. RunCommand is the path to the shell: it either discards output or captures
 * standard output and error together.
 */
#include "tests/support/net_namespace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zek_test {
namespace {

constexpr char kPrefix[] = "zekt";
constexpr char kNetnsDir[] = "/run/netns";

}  // namespace

std::string NewNetNamespacePrefix() {
  // The counter is atomic so that links made on several threads at once still get distinct names;
  // with pid 4242 the first two calls give "zekt4242-0" and "zekt4242-1".
  static std::atomic<int> next{0};
  return kPrefix + std::to_string(getpid()) + "-" + std::to_string(next++);
}

void RemoveStaleNetNamespaces() {
  DIR* dir = opendir(kNetnsDir);
  if (!dir)
    return;
  std::vector<std::string> stale;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    const size_t digits = sizeof(kPrefix) - 1;
    if (name.compare(0, digits, kPrefix) != 0)
      continue;
    const size_t dash = name.find('-', digits);
    // Only the prefix, at least one digit, then a dash is accepted: "zekt4242-0" passes, while
    // "zekt-0" and "zektx-0" are skipped.
    if (dash == std::string::npos || dash == digits ||
        name.find_first_not_of("0123456789", digits) != dash)
      continue;
    const pid_t pid = static_cast<pid_t>(atol(name.substr(digits, dash - digits).c_str()));
    // Only a process that is gone: another test process's links are in use.
    if (pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH)
      stale.push_back(name);
  }
  closedir(dir);
  // Names are collected first and deleted only after closedir, so the directory is not changed
  // while it is being read.
  for (const std::string& name : stale)
    DeleteNetNamespace(name);
}

bool AddNetNamespace(const std::string& name, std::string* error) {
  DeleteNetNamespace(name);
  std::string output;
  if (!RunCommand("ip netns add " + name, &output)) {
    *error = "ip netns add " + name + " failed (root and the ip tool are needed): " + output;
    return false;
  }
  if (!RunCommand("ip -n " + name + " link set lo up", &output)) {
    *error = "cannot bring lo up in " + name + ": " + output;
    return false;
  }
  return true;
}

void DeleteNetNamespace(const std::string& name) {
  RunCommand("ip netns del " + name);
}

bool RunInNetNamespace(const std::string& name, const std::function<void()>& body) {
  bool entered = false;
  // setns changes only the calling thread's namespace, so a separate thread leaves the caller's
  // own untouched; the join orders the write of `entered` before it is read.
  std::thread runner([&] {
    const int fd = open((std::string(kNetnsDir) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered)
      body();
  });
  runner.join();
  return entered;
}

bool SetNetSetting(const std::string& name, const std::string& setting, const std::string& value) {
  bool written = false;
  // A thread inside the namespace sees the namespace's own settings under /proc/sys/net.
  RunInNetNamespace(name, [&] {
    const int fd = open(("/proc/sys/net/" + setting).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
      return;
    written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
  });
  return written;
}

bool RunCommand(const std::string& command, std::string* output) {
  if (!output)
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
  output->clear();
  FILE* pipe = popen((command + " 2>&1").c_str(), "re");
  if (!pipe)
    return false;
  char buffer[512];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    output->append(buffer, n);
  const int status = pclose(pipe);
  while (!output->empty() && output->back() == '\n')
    output->pop_back();
  // pclose gives -1 when it fails itself, and a command killed by a signal is not WIFEXITED, so
  // both count as failure.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace zek_test
