#ifndef TESTS_SUPPORT_NET_NAMESPACE_H_
#define TESTS_SUPPORT_NET_NAMESPACE_H_

#include <functional>
#include <string>

namespace zek_test {

// Named network namespaces (/run/netns/NAME, as `ip netns` makes them) for the test
// links that put hosts of their own between a client and a server. All of it needs root.

// A name prefix no other link of any process uses: "zekt<pid>-<n>", n counting this
// process's calls. A link appends a letter per namespace it makes. Names carry the pid so
// that RemoveStaleNetNamespaces can tell what a crashed run left behind.
std::string NewNetNamespacePrefix();

// Deletes the namespaces named by NewNetNamespacePrefix in processes that no longer run.
void RemoveStaleNetNamespaces();

// Makes the namespace `name` with its loopback device up, deleting first one of that
// name that is left over. False, with the reason in `error`, when it cannot be made.
bool AddNetNamespace(const std::string& name, std::string* error);
// Deletes the namespace's name; the kernel takes it down, devices included, once no
// socket or thread holds it any more.
void DeleteNetNamespace(const std::string& name);

// Runs `body` on a new thread that has joined the namespace `name`, and returns once
// `body` has returned; false, without running it, when the thread could not join. A
// namespace belongs to a thread, so the caller keeps its own; the threads and sockets
// `body` creates belong to `name` for their whole life.
bool RunInNetNamespace(const std::string& name, const std::function<void()>& body);

// Writes `value` to the setting /proc/sys/net/`setting` (e.g. "ipv4/ip_forward") of
// the namespace `name`; false when it could not be written.
bool SetNetSetting(const std::string& name, const std::string& setting, const std::string& value);

// Runs `command` with the shell; true when it exits with 0. What it prints goes into
// `output` (standard output and error together) when that is not null, else nowhere.
bool RunCommand(const std::string& command, std::string* output = nullptr);

}  // namespace zek_test

#endif  // TESTS_SUPPORT_NET_NAMESPACE_H_
