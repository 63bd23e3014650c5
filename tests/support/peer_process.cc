/*
 * Runs the test peer binary as a child process and talks to it one command line and one answer
 * line at a time, over a Unix socket pair that is the child's standard input and output. Start
 * spawns the child, then reads its first line, "key=value" pairs naming server ports, before any
 * query is made. Stats, WsTexts and KcpTexts go through Ask, which sends a command and waits in
 * ReadLine. pending_ keeps bytes received past the last newline for the next read. Stop
 * half-closes the socket so the peer exits, reaps the child and resets every field, so Start can
 * run again.
 */
#include "tests/support/peer_process.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include <json/json.h>

#include "tests/support/wait.h"
#include "tests/support/ws_test_server.h"

// Passed to posix_spawn, so the peer gets this process's environment.
extern char** environ;

namespace zek_test {
namespace {

using Clock = std::chrono::steady_clock;

// The peer's time to stop its servers and exit once its input ends.
constexpr std::chrono::seconds kExitLimit(10);

// "key=value key=value ..." as a map.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  std::string token;
  // Tokens without '=' are skipped and a repeated key keeps its last value: "ws=4000 x kcp=5000
  // ws=4001" gives ws=4001 and kcp=5000.
  while (in >> token) {
    const size_t equals = token.find('=');
    if (equals != std::string::npos)
      fields[token.substr(0, equals)] = token.substr(equals + 1);
  }
  return fields;
}

}  // namespace

PeerProcess::PeerProcess() = default;

PeerProcess::~PeerProcess() {
  Stop();
}

bool PeerProcess::Start(const std::vector<std::string>& args, std::string* error) {
  // Stopping first means a second Start reaps the earlier peer and drops its buffered bytes.
  Stop();
  // One socket is the peer's input and output: the caller holds a single descriptor
  // for it, and a write to a peer that has gone fails instead of raising SIGPIPE.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    *error = std::string("socketpair: ") + strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input and output are the same end; standard error stays the caller's, so the peer's messages
  // appear in the test's own output.
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  // Nothing else of the caller's: a socket the test closes must close for its server.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv;
  const std::string path = ZEK_TEST_PEER_PATH;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the child's end either way, so that the peer's exit reads as end of file on
  // ends[0].
  close(ends[1]);
  if (spawned != 0) {
    close(ends[0]);
    *error = "cannot start " + path + ": " + strerror(spawned);
    return false;
  }
  pid_ = pid;
  to_peer_ = ends[0];

  std::string line;
  if (!ReadLine(&line, std::chrono::seconds(10))) {
    *error = "no ports from " + path + " (see its messages above)";
    Stop();
    return false;
  }
  for (const auto& field : Fields(line)) {
    // atoi gives 0 for a non-number and the cast keeps the low 16 bits; "ws" and "wss" both set
    // ws_port_.
    const uint16_t port = static_cast<uint16_t>(atoi(field.second.c_str()));
    if (field.first == "ws" || field.first == "wss")
      ws_port_ = port;
    else if (field.first == "kcp")
      kcp_port_ = port;
  }
  // Keys other than ws, wss and kcp are ignored, so a line with none of them leaves port() at 0.
  if (port() == 0) {
    *error = "no port in \"" + line + "\" from " + path;
    Stop();
    return false;
  }
  return true;
}

int PeerProcess::Stop() {
  if (pid_ < 0)
    return -1;
  // Shutting only the write side gives the peer end of file on its input, its cue to stop its
  // servers and exit.
  shutdown(to_peer_, SHUT_WR);
  int status = 0;
  pid_t done = -1;
  const bool exited = WaitUntil(
      [&] {
        done = waitpid(pid_, &status, WNOHANG);
        // Polling waitpid with WNOHANG lets WaitUntil bound the wait by kExitLimit; an error other
        // than EINTR also ends the wait.
        return done == pid_ || (done < 0 && errno != EINTR);
      },
      kExitLimit);
  int result = -1;
  if (!exited) {
    // Once kExitLimit passes, the child is killed and reaped with a blocking waitpid; result stays
    // -1.
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  } else if (done == pid_ && WIFEXITED(status)) {
    result = WEXITSTATUS(status);
  }
  close(to_peer_);
  to_peer_ = -1;
  pid_ = -1;
  pending_.clear();
  ws_port_ = 0;
  kcp_port_ = 0;
  return result;
}

bool PeerProcess::Stats(PeerStats* stats, std::chrono::milliseconds limit) {
  std::string answer;
  if (!Ask("stats", &answer, limit))
    return false;
  const std::map<std::string, std::string> fields = Fields(answer);
  const std::pair<const char*, size_t*> known[] = {
      {"ws_connections", &stats->ws_connections},
      {"ws_open", &stats->ws_open},
      {"ws_logins", &stats->ws_logins},
      {"ws_texts", &stats->ws_texts},
      {"ws_close_frames", &stats->ws_close_frames},
      {"ws_peer_closes", &stats->ws_peer_closes},
      {"kcp_logins", &stats->kcp_logins},
      {"kcp_texts", &stats->kcp_texts},
      {"failures", &stats->failures},
  };
  for (const auto& entry : known) {
    const auto found = fields.find(entry.first);
    // Every known key must be present; a missing one fails the call, possibly after earlier fields
    // of stats were already written.
    if (found == fields.end())
      return false;
    *entry.second = strtoull(found->second.c_str(), nullptr, 10);
  }
  return true;
}

bool PeerProcess::WsTexts(std::vector<std::string>* texts, std::chrono::milliseconds limit) {
  return Texts("ws-texts", texts, limit);
}

bool PeerProcess::KcpTexts(std::vector<std::string>* texts, std::chrono::milliseconds limit) {
  return Texts("kcp-texts", texts, limit);
}

bool PeerProcess::Texts(const char* command,
                        std::vector<std::string>* texts,
                        std::chrono::milliseconds limit) {
  std::string answer;
  Json::Value array;
  if (!Ask(command, &answer, limit) || !ParseJson(answer, &array) || !array.isArray())
    return false;
  // texts is cleared only after the answer has parsed as a JSON array, so a failure leaves it as
  // it was.
  texts->clear();
  for (const Json::Value& text : array)
    texts->push_back(text.asString());
  return true;
}

bool PeerProcess::Ask(const std::string& command,
                      std::string* answer,
                      std::chrono::milliseconds limit) {
  if (to_peer_ < 0)
    return false;
  const std::string line = command + "\n";
  // MSG_NOSIGNAL turns a send to an exited peer into an error instead of SIGPIPE, and a short send
  // also counts as failure.
  if (send(to_peer_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
    return false;
  return ReadLine(answer, limit);
}

bool PeerProcess::ReadLine(std::string* line, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    // A line already buffered from an earlier read is returned without touching the socket.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    // The time left is recomputed each round, so a line arriving in pieces never stretches the
    // deadline: with 5000 ms allowed and 4800 ms spent, poll waits at most 200 ms.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd fd = {to_peer_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    // A signal that interrupts poll leads to a retry with the time left, not a failure.
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return false;
    char buffer[4096];
    const ssize_t n = recv(to_peer_, buffer, sizeof(buffer), 0);
    // 0 means the peer closed its end; any partial line stays in pending_.
    if (n <= 0)
      return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace zek_test
