// zek_test_peer: the loopback test servers in a process of their own, for tests that
// lower their own limit on descriptors and still need servers that are not bound by it.
// tests/support/peer_process.h starts it and speaks with it.
//
//   zek_test_peer [--ws | --wss] [--kcp] [--silent-close]
//
//   --ws, --wss      a WebSocket server (WsTestServer), plain or over TLS, on 127.0.0.1;
//                    it answers every login with {"code":0,"msg":"ok"}, echoes texts and
//                    takes any number of connections, one after another or at once
//   --kcp            a KCP server (KcpTestServer) on 127.0.0.1; it accepts every login,
//                    each new one starting a fresh session, and echoes texts. One session
//                    at a time: a login ends the session before it, whose client it then
//                    no longer answers, so a test lets an ended session finish first
//   --silent-close   the WebSocket server reads the client's close frame and never
//                    answers it, nor ends the connection: only the client does; the KCP
//                    server answers the logins and nothing after them, so that nothing a
//                    client sends in a session is acknowledged and its end lingers
//
// Once its servers run it prints one line, "ws=PORT kcp=PORT" (the servers it runs, the
// WebSocket one as "ws" or "wss"). Then it reads commands, one a line, on its standard
// input, answering each with one line:
//   stats      "ws_connections=N ws_open=N ws_logins=N ws_texts=N ws_close_frames=N
//              ws_peer_closes=N kcp_logins=N kcp_texts=N failures=N" (see PeerStats)
//   ws-texts   the WebSocket server's texts after the logins, as a JSON array
//   kcp-texts  the KCP server's texts, as a JSON array
// and an unknown command "error unknown command". At the end of its input it stops the
// servers and exits with 0.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "tests/support/kcp_test_server.h"
#include "tests/support/ws_test_server.h"

namespace {

void Usage() {
  fprintf(stderr, "usage: zek_test_peer [--ws | --wss] [--kcp] [--silent-close]\n");
}

// Failures the servers reported with the test framework's macros, outside of any test.
size_t Failures() {
  return static_cast<size_t>(
      testing::UnitTest::GetInstance()->ad_hoc_test_result().total_part_count());
}

std::string JsonArray(const std::vector<std::string>& texts) {
  Json::Value array(Json::arrayValue);
  for (const std::string& text : texts)
    array.append(text);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, array);
}

std::string Stats(const zek_test::WsTestServer* ws, const zek_test::KcpTestServer* kcp) {
  size_t close_frames = 0;
  if (ws) {
    for (const zek_test::WsFrame& frame : ws->frames())
      close_frames += frame.opcode == zek_test::kWsOpClose;
  }
  std::string line;
  auto add = [&line](const char* key, size_t value) {
    line += (line.empty() ? "" : " ") + std::string(key) + "=" + std::to_string(value);
  };
  add("ws_connections", ws ? ws->connections() : 0);
  add("ws_open", ws ? ws->open_connections() : 0);
  add("ws_logins", ws ? ws->login_count() : 0);
  add("ws_texts", ws ? ws->text_count() : 0);
  add("ws_close_frames", close_frames);
  add("ws_peer_closes", ws ? ws->peer_closes() : 0);
  add("kcp_logins", kcp ? kcp->logins().size() : 0);
  add("kcp_texts", kcp ? kcp->text_count() : 0);
  add("failures", Failures());
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  bool ws = false;
  bool wss = false;
  bool kcp = false;
  bool silent_close = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--ws") {
      ws = true;
    } else if (arg == "--wss") {
      wss = true;
    } else if (arg == "--kcp") {
      kcp = true;
    } else if (arg == "--silent-close") {
      silent_close = true;
    } else {
      Usage();
      return 2;
    }
  }
  if ((ws && wss) || !(ws || wss || kcp)) {
    Usage();
    return 2;
  }

  // The test that started this may have lowered its limit before; its servers take all
  // the descriptors they are allowed.
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The answers go to the test alone: whatever else prints (a server's failure, a log)
  // goes to the standard error instead.
  const int answers_fd = dup(STDOUT_FILENO);
  FILE* answers = answers_fd < 0 ? nullptr : fdopen(answers_fd, "w");
  if (!answers || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    perror("zek_test_peer: stdout");
    return 1;
  }
  // A test that went away takes its end of the pipe with it; the next answer then fails.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<zek_test::WsTestServer> ws_server;
  std::unique_ptr<zek_test::KcpTestServer> kcp_server;
  std::string ports;
  if (ws || wss) {
    zek_test::WsTestServerOptions options;
    options.tls = wss;
    options.answer_close = !silent_close;
    ws_server = std::make_unique<zek_test::WsTestServer>(options);
    if (!ws_server->Start()) {
      fprintf(stderr, "zek_test_peer: the WebSocket server did not start\n");
      return 1;
    }
    ports += std::string(wss ? "wss=" : "ws=") + std::to_string(ws_server->port());
  }
  if (kcp) {
    zek_test::KcpTestServerConfig config;
    // Logins and their replies are never dropped.
    if (silent_close)
      config.drop_in = 1;
    kcp_server = std::make_unique<zek_test::KcpTestServer>(config);
    if (!kcp_server->Start()) {
      fprintf(stderr, "zek_test_peer: the KCP server did not start: %s\n",
              kcp_server->last_error().c_str());
      return 1;
    }
    ports += (ports.empty() ? "" : " ") + std::string("kcp=") + std::to_string(kcp_server->port());
  }
  fprintf(answers, "%s\n", ports.c_str());
  fflush(answers);

  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, stdin)) >= 0) {
    std::string command(line, static_cast<size_t>(length));
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
      command.pop_back();
    std::string answer;
    if (command == "stats")
      answer = Stats(ws_server.get(), kcp_server.get());
    else if (command == "ws-texts")
      answer = JsonArray(ws_server ? ws_server->texts() : std::vector<std::string>());
    else if (command == "kcp-texts")
      answer = JsonArray(kcp_server ? kcp_server->texts() : std::vector<std::string>());
    else
      answer = "error unknown command";
    if (fprintf(answers, "%s\n", answer.c_str()) < 0 || fflush(answers) != 0)
      break;
  }
  free(line);
  if (ws_server)
    ws_server->Stop();
  if (kcp_server)
    kcp_server->Stop();
  fclose(answers);
  return 0;
}
