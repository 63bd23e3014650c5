// ctest-labels: threading
// The WebSocket client on a worker thread over real loopback connections: a raw TCP
// peer for the handshake and the framing, the TLS test server for "/wss".

#include "src/websocket/websocket_client.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/asyncpacketsocket.h"
#include "rtc_base/socketaddress.h"
#include "rtc_base/socketserver.h"
#include "rtc_base/thread.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/open_sockets.h"
#include "tests/support/run_on.h"
#include "tests/support/tls_test_server.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_server.h"

namespace tavix {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
using zek_test::LoopbackTcpPeer;
using zek_test::RunOn;
using zek_test::TlsTestServer;
using zek_test::WaitUntil;
using zek_test::WsTestServer;
using zek_test::WsTestServerOptions;

constexpr char kTooLongLine[] = "Don't support len is bigger than 64KB";

// The accept value computed apart from the client, straight from the hash.
std::string AcceptFor(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(in.data()), in.size(), digest);
  uint8_t out[64];
  const size_t n = EVP_EncodeBlock(out, digest, sizeof(digest));
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Response(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         AcceptFor(key) + "\r\n\r\n";
}

// A server frame: `first` is byte 0 (FIN, RSV1, opcode); the 7- or 16-bit length
// form follows from the size.
std::string Frame(int first, const std::string& payload, bool mask = false) {
  std::string f(1, static_cast<char>(first));
  const char mask_bit = mask ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  if (!mask)
    return f + payload;
  const char key[4] = {0x11, 0x5A, static_cast<char>(0xC3), 0x7E};
  f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// A close payload: the status big-endian, then the text.
std::string ClosePayload(const std::string& text, uint16_t status = 1000) {
  return std::string{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)} + text;
}

// One frame the client wrote, as the wire has it.
struct WireFrame {
  unsigned char b0 = 0;
  unsigned char b1 = 0;
  std::string length_bytes;  // the 16-bit length when byte 1 says 126
  std::string key;
  std::string payload;  // unmasked
};

// Decodes the frame at *pos; false while it is incomplete.
bool DecodeFrame(const std::string& bytes, size_t* pos, WireFrame* out) {
  size_t p = *pos;
  if (bytes.size() < p + 2)
    return false;
  WireFrame f;
  f.b0 = static_cast<unsigned char>(bytes[p]);
  f.b1 = static_cast<unsigned char>(bytes[p + 1]);
  p += 2;
  size_t length = f.b1 & 0x7F;
  if (length == 126) {
    if (bytes.size() < p + 2)
      return false;
    f.length_bytes = bytes.substr(p, 2);
    length = (static_cast<unsigned char>(bytes[p]) << 8) | static_cast<unsigned char>(bytes[p + 1]);
    p += 2;
  }
  if (f.b1 & 0x80) {
    if (bytes.size() < p + 4)
      return false;
    f.key = bytes.substr(p, 4);
    p += 4;
  }
  if (bytes.size() < p + length)
    return false;
  f.payload = bytes.substr(p, length);
  if (!f.key.empty()) {
    for (size_t i = 0; i < length; ++i)
      f.payload[i] = static_cast<char>(f.payload[i] ^ f.key[i % 4]);
  }
  *pos = p + length;
  *out = f;
  return true;
}

struct Received {
  bool fin;
  bool rsv1;
  int opcode;
  std::string payload;
};

struct Closed {
  int code;
  std::string text;
};

// Records the client's signals on the worker thread for the test thread.
class Recorder : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  void Attach(WebsocketClient* client) {
    client->SignalOpen.connect(this, &Recorder::OnOpen);
    client->SignalMessage.connect(this, &Recorder::OnMessage);
    client->SignalClose.connect(this, &Recorder::OnClose);
  }

  int opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
  }
  std::vector<Received> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::vector<Closed> closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

 private:
  void OnOpen(WebsocketClient*) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++opens_;
  }
  void OnMessage(WebsocketClient*, WebsocketMsg* msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back({msg->fin_, msg->rsv1_, msg->opcode_, msg->payload_});
  }
  void OnClose(WebsocketClient* client, int code, std::string text) {
    // The client has closed itself before it reports.
    EXPECT_EQ(client->GetState(), rtc::AsyncPacketSocket::PS_CLOSED);
    std::lock_guard<std::mutex> lock(mutex_);
    closes_.push_back({code, text});
  }

  mutable std::mutex mutex_;
  int opens_ = 0;
  std::vector<Received> frames_;
  std::vector<Closed> closes_;
};

class WebsocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = rtc::Thread::CreateWithSocketServer();
    ASSERT_TRUE(worker_->Start());
  }

  void TearDown() override {
    Destroy();
    worker_->Stop();
  }

  // Opens a client to `server`, over TLS when `tls`, and logs it in: the server takes
  // the first text for a login and answers it.
  void OpenAndLogIn(const WsTestServer& server, bool tls = true) {
    ASSERT_NE(Create("127.0.0.1", server.port(), tls ? "/wss" : "/ws"), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return recorder_->opens() == 1; }));
    RunOn(worker_.get(), [&] { EXPECT_TRUE(client_->SendText("login", false)); });
    ASSERT_TRUE(WaitUntil([&] { return recorder_->frames().size() == 1; }));
    EXPECT_EQ(recorder_->frames()[0].payload, zek_test::kWsLoginOk);
  }

  // Deletes the client and starts the next case with a clean record.
  void Restart() {
    Destroy();
    recorder_ = std::make_unique<Recorder>();
    pending_.clear();
    request_.clear();
  }

  void Destroy() {
    RunOn(worker_.get(), [&] {
      delete client_;
      client_ = nullptr;
    });
  }

  // A client created on the worker thread; null when Create refused.
  WebsocketClient* Create(const std::string& host,
                          int port,
                          const std::string& path,
                          const std::string& host_header = "",
                          const std::string& protocol = "",
                          const std::string& origin = "") {
    RunOn(worker_.get(), [&] {
      client_ = WebsocketClient::Create(nullptr, host, static_cast<size_t>(port), host_header, path,
                                        protocol, origin);
      if (client_)
        recorder_->Attach(client_);
    });
    return client_;
  }

  // Connects to the raw peer and waits for the whole upgrade request.
  void ConnectPlain(const std::string& host_header = "",
                    const std::string& protocol = "",
                    const std::string& origin = "") {
    const int before = peer_.connections();
    ASSERT_NE(Create("127.0.0.1", peer_.port(), "/ws", host_header, protocol, origin), nullptr);
    // The peer forgets the previous connection's bytes when it accepts the next.
    ASSERT_TRUE(WaitUntil([&] { return peer_.connections() == before + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return peer_.received().find("\r\n\r\n") != std::string::npos; }));
    request_ = peer_.received();
  }

  std::string Key() const {
    const std::string field = "Sec-WebSocket-Key: ";
    const size_t start = request_.find(field);
    if (start == std::string::npos)
      return "";
    const size_t end = request_.find("\r\n", start);
    return request_.substr(start + field.size(), end - start - field.size());
  }

  // A client whose handshake the peer has answered.
  void Open() {
    ConnectPlain();
    peer_.Send(Response(Key()));
    ASSERT_TRUE(WaitUntil([&] { return recorder_->opens() == 1; }));
  }

  // Hands `bytes` to the client's framing on its thread, after what the last
  // feed left, the way one read of the TCP base would.
  void Feed(const std::string& bytes) {
    pending_ += bytes;
    RunOn(worker_.get(), [&] {
      size_t length = pending_.size();
      client_->ProcessInput(&pending_[0], &length);
      ASSERT_LE(length, pending_.size());
      pending_.resize(length);
    });
  }

  // The frames the client wrote after its request.
  std::vector<WireFrame> Written() const {
    const std::string bytes = peer_.received();
    std::vector<WireFrame> frames;
    size_t pos = request_.size();
    WireFrame f;
    while (DecodeFrame(bytes, &pos, &f))
      frames.push_back(f);
    return frames;
  }

  bool WaitForWritten(size_t count) {
    return WaitUntil([&] { return Written().size() >= count; });
  }

  LoopbackTcpPeer peer_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<Recorder> recorder_ = std::make_unique<Recorder>();
  WebsocketClient* client_ = nullptr;  // the worker thread's
  std::string request_;
  std::string pending_;
};

TEST_F(WebsocketClientTest, RequestTextCarriesTheHostWithoutPortAndAFreshKey) {
  struct Case {
    std::string host_header, protocol, origin;
    std::string host_line, origin_line, protocol_line;
  };
  const Case cases[] = {
      {"", "", "", "127.0.0.1", "http://127.0.0.1", ""},
      {"chat.example", "", "", "chat.example", "http://chat.example", ""},
      {"", "chat", "", "127.0.0.1", "http://127.0.0.1", "Sec-WebSocket-Protocol: chat\r\n"},
      {"", "", "https://app.example", "127.0.0.1", "https://app.example", ""},
  };
  std::string previous_key;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_header + "|" + c.protocol + "|" + c.origin);
    ConnectPlain(c.host_header, c.protocol, c.origin);
    const std::string key = Key();
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    // EVP_DecodeBlock counts the bytes that the padding stands for.
    uint8_t raw[32];
    ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const uint8_t*>(key.data()),
                              static_cast<int>(key.size())),
              18);
    EXPECT_EQ(request_, "GET /ws HTTP/1.1\r\nHost: " + c.host_line +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: " +
                            c.origin_line + "\r\nSec-WebSocket-Key: " + key + "\r\n" +
                            c.protocol_line + "Sec-WebSocket-Version: 13\r\n\r\n");
    RunOn(worker_.get(), [&] { EXPECT_EQ(client_->request_key(), key); });
    Destroy();
    ASSERT_TRUE(peer_.WaitForClientClose());
  }
}

TEST_F(WebsocketClientTest, AcceptsTheAcceptValueOfTheKeyAndOpens) {
  // The reference itself against the sample of RFC 6455, section 1.3.
  ASSERT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  ConnectPlain();
  RunOn(worker_.get(), [&] {
    EXPECT_FALSE(client_->handshake_done());
    EXPECT_EQ(client_->GenerateAccept(), AcceptFor(Key()));
  });
  peer_.Send(Response(Key()));
  ASSERT_TRUE(WaitUntil([&] { return recorder_->opens() == 1; }));
  RunOn(worker_.get(), [&] { EXPECT_TRUE(client_->handshake_done()); });
  EXPECT_TRUE(recorder_->closes().empty());
}

TEST_F(WebsocketClientTest, JudgesHandshakeResponses) {
  struct Case {
    const char* name;
    std::string status;
    std::string headers;  // with "%ACCEPT%" for the right value
    bool accepted;
  };
  const Case cases[] = {
      {"any reason phrase", "HTTP/1.1 101 Whatever",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", true},
      {"blanks and tabs around values", "HTTP/1.1 101 Switching Protocols",
       "Upgrade:  \twebsocket \r\nConnection:\tUpgrade\t\r\nSec-WebSocket-Accept:   %ACCEPT%\t "
       "\r\n",
       true},
      {"no reason phrase", "HTTP/1.1 101 ",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", true},
      {"no reason phrase nor the space before it", "HTTP/1.1 101",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", true},
      {"the upgrade token in any case, among others", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: WebSocket\r\nConnection: keep-alive, uPgRaDe\r\nSec-WebSocket-Accept: "
       "%ACCEPT%\r\n",
       true},
      {"Connection given twice", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: keep-alive\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Accept: %ACCEPT%\r\n",
       true},
      {"an empty extension list", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions: \r\n"
       "Sec-WebSocket-Accept: %ACCEPT%\r\n",
       true},
      {"another upgrade", "HTTP/1.1 101 OK",
       "Upgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", false},
      {"Connection without the upgrade token", "HTTP/1.1 101 OK",
       "Upgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", false},
      {"the token only inside another", "HTTP/1.1 101 OK",
       "Upgrade: websocket\r\nConnection: upgraded\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", false},
      {"an extension not asked for", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions: "
       "permessage-deflate\r\nSec-WebSocket-Accept: %ACCEPT%\r\n",
       false},
      {"a sub-protocol not asked for", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol: chat\r\n"
       "Sec-WebSocket-Accept: %ACCEPT%\r\n",
       false},
      // A line that begins with a blank continues the field above it: the value is read
      // unfolded.
      {"an extension on a folded line", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Extensions:\r\n "
       "permessage-deflate\r\nSec-WebSocket-Accept: %ACCEPT%\r\n",
       false},
      {"a sub-protocol on a folded line", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Protocol:\r\n\tchat\r\n"
       "Sec-WebSocket-Accept: %ACCEPT%\r\n",
       false},
      {"Upgrade folded onto another word", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\n x\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n",
       false},
      {"the accept value folded onto another word", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n\tx\r\n",
       false},
      {"a folded line that continues no field", "HTTP/1.1 101 Switching Protocols",
       " Upgrade: websocket\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: %ACCEPT%\r\n",
       false},
      {"the upgrade token on a folded line", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: keep-alive,\r\n \t Upgrade\r\n"
       "Sec-WebSocket-Accept: %ACCEPT%\r\n",
       true},
      {"the accept value on a folded line", "HTTP/1.1 101 Switching Protocols",
       "Upgrade:\r\n websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept:\r\n\t%ACCEPT%\r\n",
       true},
      {"status 1011", "HTTP/1.1 1011 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", false},
      {"status 101 glued to its reason", "HTTP/1.1 101Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", false},
      // As haproxy passes the server's reply on.
      {"names in lower case", "HTTP/1.1 101 Switching Protocols",
       "upgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-accept: %ACCEPT%\r\n", true},
      {"names in mixed case", "HTTP/1.1 101 Switching Protocols",
       "UPGRADE: websocket\r\ncOnNeCtIoN: Upgrade\r\nSEC-websocket-ACCEPT: %ACCEPT%\r\n", true},
      {"names in lower case, wrong accept", "HTTP/1.1 101 Switching Protocols",
       "upgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
       false},
      {"names in upper case, no Connection", "HTTP/1.1 101 Switching Protocols",
       "UPGRADE: websocket\r\nSEC-WEBSOCKET-ACCEPT: %ACCEPT%\r\n", false},
      {"status line in lower case", "http/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", false},
      {"status 200", "HTTP/1.1 200 OK",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", false},
      {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", false},
      {"no Upgrade", "HTTP/1.1 101 Switching Protocols",
       "Connection: Upgrade\r\nSec-WebSocket-Accept: %ACCEPT%\r\n", false},
      {"no accept", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\n", false},
      {"wrong accept", "HTTP/1.1 101 Switching Protocols",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    ConnectPlain();
    std::string headers = c.headers;
    const size_t at = headers.find("%ACCEPT%");
    if (at != std::string::npos)
      headers.replace(at, 8, AcceptFor(Key()));
    peer_.Send(c.status + "\r\n" + headers + "\r\n");
    ASSERT_TRUE(WaitUntil([&] { return recorder_->opens() + recorder_->closes().size() > 0; }));
    if (c.accepted) {
      EXPECT_EQ(recorder_->opens(), 1);
      EXPECT_TRUE(recorder_->closes().empty());
    } else {
      EXPECT_EQ(recorder_->opens(), 0);
      ASSERT_EQ(recorder_->closes().size(), 1u);
      EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsHandshakeError);
      EXPECT_EQ(recorder_->closes()[0].text, "handshake error");
      // Closed: the peer sees the end of the stream.
      EXPECT_TRUE(peer_.WaitForClientClose());
    }
    Destroy();
  }
}

// Every refused response fails the handshake with one line on standard error that says
// what was wrong: a server that refuses every attempt alike shows why.
TEST_F(WebsocketClientTest, EveryRefusedHandshakeSaysWhy) {
  struct Case {
    const char* name;
    std::string status;
    std::string headers;  // with "%ACCEPT%" for the right value
    std::string line;
  };
  const std::string good = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string accept = "Sec-WebSocket-Accept: %ACCEPT%\r\n";
  const std::string status = "HTTP/1.1 101 Switching Protocols";
  const std::string extension = "an extension not asked for";
  const Case cases[] = {
      {"status 403", "HTTP/1.1 403 Forbidden", good + accept, "the status is not HTTP/1.1 101"},
      {"no Upgrade", status, "Connection: Upgrade\r\n" + accept, "Upgrade is not websocket"},
      {"Connection without the upgrade token", status,
       "Upgrade: websocket\r\nConnection: keep-alive\r\n" + accept,
       "Connection does not name Upgrade"},
      {"a fold that continues no header", status, " x\r\n" + good + accept,
       "a folded line that continues no header"},
      {"wrong accept", status, good + "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
       "Sec-WebSocket-Accept does not answer the key"},
      {"an extension", status, good + "Sec-WebSocket-Extensions: permessage-deflate\r\n" + accept,
       extension},
      {"an extension on a folded line", status,
       good + "Sec-WebSocket-Extensions:\r\n permessage-deflate\r\n" + accept, extension},
      {"a sub-protocol", status, good + "Sec-WebSocket-Protocol: chat\r\n" + accept,
       "a sub-protocol not asked for"},
      // Else the extension would hide from the check under another name.
      {"a blank before a colon", status,
       good + "Sec-WebSocket-Extensions : permessage-deflate\r\n" + accept,
       "a blank before a header's colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    ConnectPlain();
    std::string headers = c.headers;
    const size_t at = headers.find("%ACCEPT%");
    if (at != std::string::npos)
      headers.replace(at, 8, AcceptFor(Key()));
    CaptureStderr();
    Feed(c.status + "\r\n" + headers + "\r\n");
    const std::string log = GetCapturedStderr();
    ASSERT_EQ(recorder_->closes().size(), 1u);
    EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsHandshakeError);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("websocket_client.cc:"), std::string::npos) << log;
    EXPECT_NE(log.find("WebSocket handshake refused: " + c.line), std::string::npos) << log;
    Destroy();
  }
}

TEST_F(WebsocketClientTest, WaitsForTheBlankLineOfASplitResponse) {
  ConnectPlain();
  const std::string response = Response(Key());
  const std::vector<std::string> pieces = {"H", "TT", "P/1.1 101 Switching Protocols\r\n",
                                           response.substr(34, response.size() - 34 - 2)};
  ASSERT_EQ(pieces[0] + pieces[1] + pieces[2] + pieces[3] + "\r\n", response);
  std::string so_far;
  for (const std::string& piece : pieces) {
    Feed(piece);
    so_far += piece;
    // Everything stays buffered until the headers end.
    EXPECT_EQ(pending_, so_far);
    EXPECT_EQ(recorder_->opens(), 0);
  }
  Feed("\r\n");
  EXPECT_EQ(recorder_->opens(), 1);
  EXPECT_TRUE(pending_.empty());
}

TEST_F(WebsocketClientTest, FramesBehindTheResponseAreReadAsFrames) {
  // In one read and over the socket, as a server that speaks first would send them.
  ConnectPlain();
  peer_.Send(Response(Key()) + Frame(0x81, "first") + Frame(0x89, ""));
  ASSERT_TRUE(WaitUntil([&] { return recorder_->frames().size() == 2; }));
  EXPECT_EQ(recorder_->opens(), 1);
  EXPECT_EQ(recorder_->frames()[0].payload, "first");
  EXPECT_EQ(recorder_->frames()[1].opcode, WebsocketClient::kOpPing);
  // And the half frame behind a response stays for the next read.
  Restart();
  ConnectPlain();
  const std::string frame = Frame(0x82, "second");
  Feed(Response(Key()) + frame.substr(0, 3));
  EXPECT_EQ(recorder_->opens(), 1);
  EXPECT_EQ(pending_, frame.substr(0, 3));
  Feed(frame.substr(3));
  ASSERT_EQ(recorder_->frames().size(), 1u);
  EXPECT_EQ(recorder_->frames()[0].payload, "second");
  EXPECT_TRUE(pending_.empty());
}

TEST_F(WebsocketClientTest, CutsTheStreamIntoFrames) {
  const std::string big(300, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    // Frames reported after each read, counted from the start.
    std::vector<size_t> counts;
    std::vector<Received> frames;
  };
  const Case cases[] = {
      {"unmasked text", {Frame(0x81, "hello")}, {1}, {{true, false, 1, "hello"}}},
      {"three in one read",
       {Frame(0x81, "one") + Frame(0x81, "two") + Frame(0x82, "three")},
       {3},
       {{true, false, 1, "one"}, {true, false, 1, "two"}, {true, false, 2, "three"}}},
      {"header and payload in pieces",
       {"\x81", "\x05he", "llo"},
       {0, 0, 1},
       {{true, false, 1, "hello"}}},
      {"16-bit length needs four bytes",
       {Frame(0x82, big).substr(0, 3), Frame(0x82, big).substr(3)},
       {0, 1},
       {{true, false, 2, big}}},
      {"16-bit length below 126",
       {std::string("\x81\x7E\x00\x03"
                    "abc",
                    7)},
       {1},
       {{true, false, 1, "abc"}}},
      {"16-bit length longer than what came",
       {std::string("\x81\x7E\x01\x00"
                    "abc",
                    7)},
       {0},
       {}},
      {"fragments with a pong and a ping between them",
       {Frame(0x01, "a") + Frame(0x8A, "") + Frame(0x00, "b") + Frame(0x89, "") + Frame(0x80, "c")},
       {5},
       {{false, false, 1, "a"},
        {true, false, 10, ""},
        {false, false, 0, "b"},
        {true, false, 9, ""},
        {true, false, 0, "c"}}},
      {"a character split between fragments",
       {Frame(0x01, "\xE2\x82") + Frame(0x80, "\xAC")},
       {2},
       {{false, false, 1, "\xE2\x82"}, {true, false, 0, "\xAC"}}},
      {"binary not read as text", {Frame(0x82, "\xFF\xC0")}, {1}, {{true, false, 2, "\xFF\xC0"}}},
      {"zero bytes kept",
       {Frame(0x82, std::string("a\0b", 3))},
       {1},
       {{true, false, 2, std::string("a\0b", 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Open();
    for (size_t i = 0; i < c.reads.size(); ++i) {
      Feed(c.reads[i]);
      EXPECT_EQ(recorder_->frames().size(), c.counts[i]) << "after read " << i;
    }
    const std::vector<Received> got = recorder_->frames();
    ASSERT_EQ(got.size(), c.frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].fin, c.frames[i].fin) << i;
      EXPECT_EQ(got[i].rsv1, c.frames[i].rsv1) << i;
      EXPECT_EQ(got[i].opcode, c.frames[i].opcode) << i;
      EXPECT_EQ(got[i].payload, c.frames[i].payload) << i;
    }
    if (!c.frames.empty()) {
      EXPECT_TRUE(pending_.empty());
    }
    EXPECT_TRUE(recorder_->closes().empty());
    Destroy();
  }
}

TEST_F(WebsocketClientTest, SixtyFourBitLengthClosesWithFrameTooLong) {
  Open();
  CaptureStderr();
  Feed(std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10) + Frame(0x81, "after"));
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("websocket_client.cc:"), std::string::npos) << log;
  EXPECT_NE(log.find(kTooLongLine), std::string::npos) << log;
  ASSERT_EQ(recorder_->closes().size(), 1u);
  EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsFrameTooLong);
  EXPECT_EQ(recorder_->closes()[0].text, "context too long");
  // Nothing more is parsed.
  EXPECT_TRUE(recorder_->frames().empty());
  EXPECT_TRUE(peer_.WaitForClientClose());
}

TEST_F(WebsocketClientTest, LargestFramesArriveWhole) {
  // 65535 payload bytes behind a 4-byte header: the most a 16-bit length can announce
  // must fit the socket's input buffer, or the stream would stall.
  std::string payload(65535, '\0');
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<char>(i * 7 + (i >> 8));
  Open();
  peer_.Send(Frame(0x82, payload) + Frame(0x82, payload) + Frame(0x81, "tail"));
  ASSERT_TRUE(WaitUntil([&] { return recorder_->frames().size() == 3; }));
  EXPECT_TRUE(recorder_->frames()[0].payload == payload);
  EXPECT_TRUE(recorder_->frames()[1].payload == payload);
  EXPECT_EQ(recorder_->frames()[2].payload, "tail");
  EXPECT_TRUE(recorder_->closes().empty());
}

TEST_F(WebsocketClientTest, EndlessResponseEndsWithASocketError) {
  ConnectPlain();
  // More than the input buffer holds, and never a blank line.
  peer_.Send("HTTP/1.1 101 Switching Protocols\r\n" + std::string(70000, 'x'));
  ASSERT_TRUE(WaitUntil([&] { return recorder_->closes().size() == 1; }));
  EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsSocketError);
  EXPECT_EQ(recorder_->closes()[0].text, "socket error:code = " + std::to_string(EMSGSIZE));
  EXPECT_EQ(recorder_->opens(), 0);
}

// A pong carries its ping's payload, masked like every frame of the client; an empty
// ping gets an empty pong.
TEST_F(WebsocketClientTest, AnswersAPingWithItsPayload) {
  struct Case {
    const char* name;
    std::string ping;
    std::string pong;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "x", "x"},
      {"four bytes with a zero", std::string("\x00\x01\xFE\xFF", 4),
       std::string("\x00\x01\xFE\xFF", 4)},
      {"are you there", "are you there", "are you there"},
      {"125 bytes", std::string(125, 'p'), std::string(125, 'p')},
  };
  Open();
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    CaptureStdout();
    peer_.Send(Frame(0x89, c.ping));
    ASSERT_TRUE(WaitUntil([&] { return recorder_->frames().size() == i + 1; }));
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(out, "recv server's keepalive...\n");
    EXPECT_EQ(recorder_->frames()[i].opcode, WebsocketClient::kOpPing);
    EXPECT_TRUE(recorder_->frames()[i].payload == c.ping);
    ASSERT_TRUE(WaitForWritten(i + 1));
    const WireFrame pong = Written()[i];
    EXPECT_EQ(pong.b0, 0x8A);
    EXPECT_EQ(pong.b1, 0x80 | c.pong.size());
    EXPECT_EQ(pong.key.size(), 4u);
    EXPECT_TRUE(pong.payload == c.pong);
  }
  EXPECT_TRUE(recorder_->closes().empty());
}

TEST_F(WebsocketClientTest, ReadsTheCloseFrame) {
  const std::string bye = R"({"code":8002,"msg":"bye"})";
  std::string deep(62, '[');
  deep += std::string(61, ']');
  struct Case {
    const char* name;
    std::string payload;
    int code;
    std::string text;
    uint16_t answer;
  };
  const Case cases[] = {
      {"JSON with code and msg", ClosePayload(bye), 8002, bye, 1000},
      {"text ends at a zero byte", ClosePayload(bye + std::string("\0junk", 5)), 8002, bye, 1000},
      {"msg missing", ClosePayload(R"({"code":8002})"), -104, ClosePayload(R"({"code":8002})"),
       1000},
      {"code null", ClosePayload(R"({"code":null,"msg":"x"})"), -104,
       ClosePayload(R"({"code":null,"msg":"x"})"), 1000},
      {"code a string", ClosePayload(R"({"code":"abc","msg":"x"})"), -104,
       ClosePayload(R"({"code":"abc","msg":"x"})"), 1000},
      {"code out of range", ClosePayload(R"({"code":1e20,"msg":"x"})"), -104,
       ClosePayload(R"({"code":1e20,"msg":"x"})"), 1000},
      {"array root", ClosePayload("[8002]"), -104, ClosePayload("[8002]"), 1000},
      {"not JSON", ClosePayload("going away"), -104, ClosePayload("going away"), 1000},
      {"the most a close may carry", ClosePayload(deep), -104, ClosePayload(deep), 1000},
      {"status only", ClosePayload(""), -104, ClosePayload(""), 1000},
      {"empty", "", -104, "", 1000},
      {"status 4000", ClosePayload(bye, 4000), 8002, bye, 4000},
      {"a reason in UTF-8", ClosePayload("\xC3\xA9t\xC3\xA9"), -104,
       ClosePayload("\xC3\xA9t\xC3\xA9"), 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Open();
    // What follows a close is not read: one end is reported, once.
    Feed(Frame(0x88, c.payload) + Frame(0x81, "after") + Frame(0x88, ClosePayload(bye)));
    ASSERT_EQ(recorder_->closes().size(), 1u);
    EXPECT_EQ(recorder_->closes()[0].code, c.code);
    EXPECT_TRUE(recorder_->closes()[0].text == c.text);
    EXPECT_TRUE(recorder_->frames().empty());
    // The server ends its side after the answer, and the client's end follows.
    peer_.Shutdown();
    EXPECT_TRUE(peer_.WaitForClientClose());
    // The answer, before the end of the stream: one masked close frame.
    const std::vector<WireFrame> written = Written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].b0, 0x88);
    EXPECT_EQ(written[0].b1, 0x82);
    EXPECT_EQ(written[0].key.size(), 4u);
    EXPECT_TRUE(written[0].payload == ClosePayload("", c.answer));
    EXPECT_EQ(peer_.received().size(), request_.size() + 8);
    Destroy();
  }
}

// Each thing the protocol forbids a server, beside the valid frames of the same shape.
// A breach fails the connection: one masked close frame with 1002 (1007 for text that is
// not UTF-8) goes out, the client reports kWsProtocolError, and of the offending frame,
// and of whatever follows it, nothing is reported. What came before it was reported as
// it came: fragments of the failed message among them, which the connection drops.
TEST_F(WebsocketClientTest, FailsTheConnectionOnWhatTheProtocolForbids) {
  const std::string close_json = ClosePayload(R"({"code":4001,"msg":"kicked"})", 4000);
  struct Case {
    const char* name;
    std::string bytes;
    uint16_t status;  // of the client's close frame; 0 when the frames are valid
    std::string why;
    // The frames reported, in order, by their payloads.
    std::vector<std::string> reported;
  };
  const Case cases[] = {
      {"ping in two fragments",
       Frame(0x09, "pi") + Frame(0x80, "ng"),
       1002,
       "fragmented control frame",
       {}},
      {"ping in one frame", Frame(0x89, "ping"), 0, "", {"ping"}},
      {"continuation without a message",
       Frame(0x80, "{}"),
       1002,
       "continuation without a message",
       {}},
      {"continuation after a first fragment",
       Frame(0x01, "{") + Frame(0x80, "}"),
       0,
       "",
       {"{", "}"}},
      {"text inside an unfinished message",
       Frame(0x01, "{") + Frame(0x81, "{}") + Frame(0x80, "}"),
       1002,
       "new message inside a message",
       {"{"}},
      {"binary inside an unfinished message",
       Frame(0x01, "{") + Frame(0x02, "{}"),
       1002,
       "new message inside a message",
       {"{"}},
      {"text after a finished message",
       Frame(0x01, "{") + Frame(0x80, "}") + Frame(0x81, "{}"),
       0,
       "",
       {"{", "}", "{}"}},
      {"text not UTF-8", Frame(0x81, "{\"t\":\"\xC3\x28\"}"), 1007, "text not UTF-8", {}},
      {"text in UTF-8", Frame(0x81, "{\"t\":\"\xC3\xA9\"}"), 0, "", {"{\"t\":\"\xC3\xA9\"}"}},
      {"fragment not UTF-8 in a message not yet finished",
       Frame(0x01, "{\"t\":\"") + Frame(0x00, "\xED\xA0\x80"),
       1007,
       "text not UTF-8",
       {"{\"t\":\""}},
      {"fragment that breaks a character begun in the one before",
       Frame(0x01, "{\"t\":\"\xE2\x82") + Frame(0x80, "x\"}"),
       1007,
       "text not UTF-8",
       {"{\"t\":\"\xE2\x82"}},
      {"character split between fragments",
       Frame(0x01, "{\"t\":\"\xE2\x82") + Frame(0x80, "\xAC\"}"),
       0,
       "",
       {"{\"t\":\"\xE2\x82", "\xAC\"}"}},
      {"text ends inside a character",
       Frame(0x01, "{}") + Frame(0x80, "\xF0\x9F\x98"),
       1007,
       "text not UTF-8",
       {"{}"}},
      {"RSV1", Frame(0xC1, "{}"), 1002, "reserved bits set", {}},
      {"RSV2", Frame(0xA1, "{}"), 1002, "reserved bits set", {}},
      {"RSV3", Frame(0x91, "{}"), 1002, "reserved bits set", {}},
      {"RSV1 on a continuation",
       Frame(0x01, "{") + Frame(0xC0, "}"),
       1002,
       "reserved bits set",
       {"{"}},
      {"close with RSV bits", Frame(0xF8, close_json), 1002, "reserved bits set", {}},
      {"no RSV bit", Frame(0x81, "{}"), 0, "", {"{}"}},
      {"opcode 3", Frame(0x83, "{}"), 1002, "reserved opcode", {}},
      {"opcode 7", Frame(0x87, "{}"), 1002, "reserved opcode", {}},
      {"opcode 11", Frame(0x8B, ""), 1002, "reserved opcode", {}},
      {"opcode 15", Frame(0x8F, ""), 1002, "reserved opcode", {}},
      {"opcodes 1, 2, 9 and 10",
       Frame(0x81, "a") + Frame(0x82, "b") + Frame(0x89, "c") + Frame(0x8A, "d"),
       0,
       "",
       {"a", "b", "c", "d"}},
      {"ping of 126 bytes", Frame(0x89, std::string(126, 'p')), 1002, "control frame too long", {}},
      {"pong of 126 bytes", Frame(0x8A, std::string(126, 'p')), 1002, "control frame too long", {}},
      {"ping of 125 bytes", Frame(0x89, std::string(125, 'p')), 0, "", {std::string(125, 'p')}},
      {"close of 126 bytes",
       Frame(0x88, ClosePayload(std::string(124, 'c'))),
       1002,
       "control frame too long",
       {}},
      {"close of one byte",
       Frame(0x88, std::string("\x03", 1)),
       1002,
       "close status cut short",
       {}},
      {"close with status 1005",
       Frame(0x88, ClosePayload("", 1005)),
       1002,
       "close status not allowed",
       {}},
      {"close reason not UTF-8",
       Frame(0x88, ClosePayload("\xFF")),
       1007,
       "close reason not UTF-8",
       {}},
      {"masked text", Frame(0x81, "{}", true), 1002, "masked frame", {}},
      {"masked ping", Frame(0x89, "", true), 1002, "masked frame", {}},
      {"unmasked text", Frame(0x81, "{}"), 0, "", {"{}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Open();
    // What follows the offending frame in the same read is not read either.
    CaptureStdout();
    CaptureStderr();
    Feed(c.bytes + Frame(0x81, "after"));
    GetCapturedStdout();
    const std::string log = GetCapturedStderr();
    std::vector<std::string> reported;
    for (const Received& r : recorder_->frames())
      reported.push_back(r.payload);
    if (c.status == 0) {
      reported.pop_back();  // "after"
      EXPECT_EQ(reported, c.reported);
      EXPECT_TRUE(recorder_->closes().empty());
      Destroy();
      continue;
    }
    EXPECT_EQ(reported, c.reported);
    ASSERT_EQ(recorder_->closes().size(), 1u);
    EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsProtocolError);
    EXPECT_EQ(recorder_->closes()[0].text, "protocol error: " + c.why);
    EXPECT_NE(log.find("WebSocket failed with " + std::to_string(c.status) + ": " + c.why),
              std::string::npos)
        << log;
    // The close frame, after a pong at most, then the end of the stream once the server
    // has ended its side.
    peer_.Shutdown();
    EXPECT_TRUE(peer_.WaitForClientClose());
    const std::vector<WireFrame> written = Written();
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back().b0, 0x88);
    EXPECT_EQ(written.back().key.size(), 4u);
    EXPECT_TRUE(written.back().payload == ClosePayload("", c.status));
    Destroy();
  }
}

// The answer echoes a status an endpoint may write, and the client reports the server's
// code; every other status (below 1000, the three that stand for a close without a
// frame, the reserved and unassigned ones) breaks the protocol: it is answered with 1002,
// and nothing of the close is reported but the failure.
TEST_F(WebsocketClientTest, AnswersOnlyTheStatusesAnEndpointMayWrite) {
  const std::string kicked = R"({"code":4001,"msg":"kicked"})";
  struct Case {
    unsigned int status;
    unsigned int answer;
  };
  const Case cases[] = {
      {0, 1002},    {999, 1002},  {1000, 1000}, {1001, 1001},  {1002, 1002}, {1003, 1003},
      {1004, 1002}, {1005, 1002}, {1006, 1002}, {1007, 1007},  {1011, 1011}, {1014, 1014},
      {1015, 1002}, {1016, 1002}, {2000, 1002}, {2999, 1002},  {3000, 3000}, {4000, 4000},
      {4999, 4999}, {5000, 1002}, {8002, 1002}, {65535, 1002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Restart();
    Open();
    Feed(Frame(0x88, ClosePayload(kicked, static_cast<uint16_t>(c.status))));
    ASSERT_EQ(recorder_->closes().size(), 1u);
    if (c.answer == c.status) {
      EXPECT_EQ(recorder_->closes()[0].code, 4001);
      EXPECT_EQ(recorder_->closes()[0].text, kicked);
    } else {
      EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsProtocolError);
      EXPECT_EQ(recorder_->closes()[0].text, "protocol error: close status not allowed");
    }
    peer_.Shutdown();
    ASSERT_TRUE(peer_.WaitForClientClose());
    const std::vector<WireFrame> written = Written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].b0, 0x88);
    EXPECT_TRUE(written[0].payload == ClosePayload("", static_cast<uint16_t>(c.answer)));
    Destroy();
  }
}

TEST_F(WebsocketClientTest, SocketCloseBecomesASocketError) {
  struct Case {
    const char* name;
    bool reset;
    int error;
  };
  const Case cases[] = {{"orderly end", false, 0}, {"reset", true, ECONNRESET}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Open();
    if (c.reset)
      peer_.Reset();
    else
      peer_.Close();
    ASSERT_TRUE(WaitUntil([&] { return recorder_->closes().size() == 1; }));
    EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsSocketError);
    EXPECT_EQ(recorder_->closes()[0].text, "socket error:code = " + std::to_string(c.error));
    Destroy();
  }
}

TEST_F(WebsocketClientTest, RefusedConnectBecomesASocketError) {
  zek_test::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  ASSERT_NE(Create("127.0.0.1", refusing.port(), "/ws"), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return recorder_->closes().size() == 1; }));
  EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsSocketError);
  EXPECT_EQ(recorder_->closes()[0].text, "socket error:code = " + std::to_string(ECONNREFUSED));
}

TEST_F(WebsocketClientTest, WritesFramesWithExactHeaders) {
  struct Case {
    size_t size;
    std::string header;  // bytes 0 and 1 and the 16-bit length
  };
  const Case cases[] = {
      {0, "\x81\x80"},
      {5, "\x81\x85"},
      {125, "\x81\xFD"},
      {126, std::string("\x81\xFE\x00\x7E", 4)},
      {65534, "\x81\xFE\xFF\xFE"},
  };
  Open();
  size_t written = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, '\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char>('a' + i % 26);
    bool sent = false;
    RunOn(worker_.get(), [&] { sent = client_->SendText(text, false); });
    EXPECT_TRUE(sent);
    ASSERT_TRUE(WaitForWritten(++written));
    const WireFrame f = Written().back();
    const std::string header =
        std::string(1, static_cast<char>(f.b0)) + static_cast<char>(f.b1) + f.length_bytes;
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(f.key.size(), 4u);
    EXPECT_TRUE(f.payload == text);
  }
  const size_t before = peer_.received().size();
  EXPECT_EQ(before, request_.size() + 6 + 11 + (6 + 125) + (8 + 126) + (8 + 65534));
}

TEST_F(WebsocketClientTest, RefusesFramesOf64KiBAndMore) {
  Open();
  for (size_t size : {size_t{65535}, size_t{70000}}) {
    CaptureStderr();
    bool sent = true;
    RunOn(worker_.get(), [&] { sent = client_->SendText(std::string(size, 'x'), false); });
    const std::string log = GetCapturedStderr();
    EXPECT_FALSE(sent);
    EXPECT_NE(log.find(kTooLongLine), std::string::npos) << log;
  }
  // Nothing went out: the next frame is the first the peer sees.
  RunOn(worker_.get(), [&] { EXPECT_TRUE(client_->SendText("ok", false)); });
  ASSERT_TRUE(WaitForWritten(1));
  EXPECT_EQ(Written().size(), 1u);
  EXPECT_EQ(Written()[0].payload, "ok");
}

TEST_F(WebsocketClientTest, WritesControlAndBinaryFrames) {
  Open();
  RunOn(worker_.get(), [&] {
    EXPECT_TRUE(client_->SendPing());
    EXPECT_TRUE(client_->SendPong());
    EXPECT_TRUE(client_->SendBinary("\x00\x01\x02", 3));
    EXPECT_TRUE(client_->SendText("r", true));
    EXPECT_TRUE(client_->SendFrame("u", 1, false, WebsocketClient::kOpText, false, false));
    EXPECT_FALSE(client_->SendBinary(nullptr, 4));
  });
  ASSERT_TRUE(WaitForWritten(5));
  const std::vector<WireFrame> f = Written();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].b0, 0x89);
  EXPECT_EQ(f[0].b1, 0x80);
  EXPECT_EQ(f[1].b0, 0x8A);
  EXPECT_EQ(f[1].b1, 0x80);
  EXPECT_EQ(f[2].b0, 0x82);
  EXPECT_EQ(f[2].payload, std::string("\x00\x01\x02", 3));
  EXPECT_EQ(f[3].b0, 0xC1);
  EXPECT_EQ(f[4].b0, 0x01);
  EXPECT_EQ(f[4].b1, 0x01);
  EXPECT_TRUE(f[4].key.empty());
  EXPECT_EQ(f[4].payload, "u");
}

// A text of `size` bytes that starts with its number, so that a lost, repeated or
// reordered one shows.
std::string NumberedText(size_t i, size_t size) {
  std::string text = std::to_string(i) + ":";
  text.resize(size, static_cast<char>('a' + i % 26));
  return text;
}

// On the worker thread: texts of `size` bytes until at least `waiting` frames wait
// above the output buffer (the peer must not be reading). Returns how many went.
size_t FillUntilWaiting(WebsocketClient* client, size_t waiting, size_t size, size_t first = 0) {
  size_t i = first;
  // The kernel's buffers on loopback hold megabytes; the bound stops a runaway loop.
  while (client->waiting_frames() < waiting && i < first + 2000) {
    EXPECT_TRUE(client->SendText(NumberedText(i, size), false)) << i;
    ++i;
  }
  return i - first;
}

// Texts the socket cannot take wait in the client, whole and in order, and leave on
// the socket's write events once the peer reads again: none lost, none twice.
TEST_F(WebsocketClientTest, TextsTheSocketCannotTakeWaitAndLeaveInOrder) {
  Open();
  peer_.SetReading(false);
  constexpr size_t kSize = 60000;
  size_t sent = 0;
  RunOn(worker_.get(), [&] {
    sent = FillUntilWaiting(client_, 3, kSize);
    EXPECT_GE(client_->waiting_frames(), 3u);
    // Every waiting frame is whole: header, key and payload.
    EXPECT_EQ(client_->waiting_bytes(), client_->waiting_frames() * (kSize + 8));
    // A text never overtakes a waiting one.
    EXPECT_TRUE(client_->SendText(NumberedText(sent, 10), false));
  });
  peer_.SetReading(true);
  ASSERT_TRUE(
      peer_.WaitForReceived(request_.size() + sent * (kSize + 8) + 16, std::chrono::seconds(20)));
  const std::vector<WireFrame> frames = Written();
  ASSERT_EQ(frames.size(), sent + 1);
  for (size_t i = 0; i < sent; ++i)
    ASSERT_TRUE(frames[i].payload == NumberedText(i, kSize)) << i;
  EXPECT_EQ(frames[sent].payload, NumberedText(sent, 10));
  RunOn(worker_.get(), [&] {
    EXPECT_EQ(client_->waiting_frames(), 0u);
    EXPECT_EQ(client_->unsent_bytes(), 0u);
  });
  EXPECT_TRUE(recorder_->closes().empty());
}

// The pong for a server's ping does not wait behind texts: it goes into the output
// buffer behind the frame being written, and once that is full, ahead of the waiting
// texts; pongs keep their own order.
TEST_F(WebsocketClientTest, PongsGoAheadOfWaitingTexts) {
  Open();
  peer_.SetReading(false);
  constexpr size_t kSize = 60000;
  // A batch of pings whose pongs (6 bytes each) are more than the output buffer holds.
  constexpr size_t kBatch = 12000;
  std::string pings;
  for (size_t i = 0; i < kBatch; ++i)
    pings += Frame(0x89, "");
  size_t sent = 0;
  size_t waiting_texts = 0;
  size_t pongs = 0;
  CaptureStdout();
  // In one go on the worker thread: no write event moves anything meanwhile.
  RunOn(worker_.get(), [&] {
    sent = FillUntilWaiting(client_, 2, kSize);
    waiting_texts = client_->waiting_frames();
    // Until some pongs wait too: the peer may still have taken some before it stopped.
    while (client_->waiting_frames() == waiting_texts && pongs < 50 * kBatch) {
      std::string input = pings;
      size_t length = input.size();
      client_->ProcessInput(&input[0], &length);
      EXPECT_EQ(length, 0u);
      pongs += kBatch;
    }
    EXPECT_GT(client_->waiting_frames(), waiting_texts);
    // A text sent now goes behind all of them.
    EXPECT_TRUE(client_->SendText(NumberedText(sent, 10), false));
  });
  GetCapturedStdout();
  EXPECT_EQ(recorder_->frames().size(), pongs);
  peer_.SetReading(true);
  ASSERT_TRUE(peer_.WaitForReceived(request_.size() + sent * (kSize + 8) + pongs * 6 + 16,
                                    std::chrono::seconds(20)));
  const std::vector<WireFrame> frames = Written();
  ASSERT_EQ(frames.size(), sent + pongs + 1);
  // The texts that had left the client, then every pong, then the texts that waited.
  const size_t before = sent - waiting_texts;
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool pong = i >= before && i < before + pongs;
    ASSERT_EQ(frames[i].b0, pong ? 0x8A : 0x81) << i;
  }
  for (size_t i = 0; i < sent; ++i) {
    const size_t at = i < before ? i : i + pongs;
    ASSERT_TRUE(frames[at].payload == NumberedText(i, kSize)) << i;
  }
  EXPECT_EQ(frames.back().payload, NumberedText(sent, 10));
}

// The owner's close frame goes behind every frame accepted before it, and nothing goes
// after it. Behind a backed-up socket it is not gone yet, and SendClose says so; if the
// client lives on, it leaves last once the peer reads again.
TEST_F(WebsocketClientTest, CloseFrameIsTheLastFrameEvenBehindABackedUpSocket) {
  // Buffers of fixed sizes both ways: the kernel cannot grow them later, so what it can
  // still take once the peer has stopped reading is less than the frames left waiting.
  constexpr int kBuffer = 64 * 1024;
  ASSERT_TRUE(peer_.SetReceiveBuffer(kBuffer));
  Open();
  peer_.SetReading(false);
  constexpr size_t kSize = 60000;
  size_t sent = 0;
  RunOn(worker_.get(), [&] {
    ASSERT_EQ(client_->SetOption(rtc::Socket::OPT_SNDBUF, kBuffer), 0);
    sent = FillUntilWaiting(client_, 5, kSize);
    // A pong waits too, ahead of the texts.
    std::string ping = Frame(0x89, "hb");
    size_t length = ping.size();
    CaptureStdout();  // the ping's line
    client_->ProcessInput(&ping[0], &length);
    GetCapturedStdout();
    EXPECT_FALSE(client_->SendClose(4001));
    EXPECT_TRUE(client_->close_sent());
    EXPECT_GT(client_->waiting_frames(), 0u);
    // Nothing more is taken, control frames included; a second close neither.
    EXPECT_FALSE(client_->SendText("late", false));
    EXPECT_FALSE(client_->SendPong("hb"));
    EXPECT_FALSE(client_->SendPing());
    EXPECT_FALSE(client_->SendClose(1000));
  });
  peer_.SetReading(true);
  ASSERT_TRUE(peer_.WaitForReceived(request_.size() + sent * (kSize + 8) + 8 + 8,
                                    std::chrono::seconds(20)));
  RunOn(worker_.get(), [&] { EXPECT_EQ(client_->unsent_bytes(), 0u); });
  const std::vector<WireFrame> frames = Written();
  ASSERT_EQ(frames.size(), sent + 2);
  size_t texts = 0;
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    if (frames[i].b0 == 0x8A) {
      EXPECT_EQ(frames[i].payload, "hb");
      continue;
    }
    ASSERT_EQ(frames[i].b0, 0x81) << i;
    ASSERT_TRUE(frames[i].payload == NumberedText(texts, kSize)) << i;
    ++texts;
  }
  EXPECT_EQ(texts, sent);
  EXPECT_EQ(frames.back().b0, 0x88);
  EXPECT_EQ(frames.back().payload, ClosePayload("", 4001));
  // Nothing after it.
  EXPECT_EQ(peer_.received().size(), request_.size() + sent * (kSize + 8) + 8 + 8);
  EXPECT_TRUE(recorder_->closes().empty());
}

// A server's close frame that arrives while the socket is backed up: the frames the
// socket has not begun are let go, and the socket closes lingering with the rest of the
// one it had begun and the answer behind it. The peer reads whole texts up to where the
// socket took them, then the answer: never a cut frame, never a frame written after it.
TEST_F(WebsocketClientTest, ServersCloseBehindABackedUpSocketEndsTheStream) {
  Open();
  peer_.SetReading(false);
  constexpr size_t kSize = 60000;
  size_t sent = 0;
  RunOn(worker_.get(), [&] {
    sent = FillUntilWaiting(client_, 2, kSize);
    const std::string bye = R"({"code":8002,"msg":"bye"})";
    std::string close = Frame(0x88, ClosePayload(bye));
    size_t length = close.size();
    client_->ProcessInput(&close[0], &length);
    EXPECT_EQ(client_->GetState(), rtc::AsyncPacketSocket::PS_CLOSED);
    EXPECT_EQ(client_->waiting_frames(), 0u);
    EXPECT_FALSE(client_->SendText("late", false));
  });
  ASSERT_EQ(recorder_->closes().size(), 1u);
  EXPECT_EQ(recorder_->closes()[0].code, 8002);
  peer_.SetReading(true);
  peer_.Shutdown();
  ASSERT_TRUE(peer_.WaitForClientClose(std::chrono::seconds(20)));
  std::vector<WireFrame> frames = Written();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().b0, 0x88);
  EXPECT_EQ(frames.back().payload, ClosePayload(""));
  frames.pop_back();
  ASSERT_LT(frames.size(), sent);
  for (size_t i = 0; i < frames.size(); ++i)
    ASSERT_TRUE(frames[i].b0 == 0x81 && frames[i].payload == NumberedText(i, kSize)) << i;
}

// A connection that fails while its socket is backed up (a slow link) still ends its
// stream at a frame boundary: the frame the socket had begun to take goes out whole, then
// the close frame; the frames not begun are dropped. Over /ws and /wss, for a server that
// breaks the protocol (1002) and one that closes (answered with its own status).
TEST_F(WebsocketClientTest, AFailingConnectionFinishesTheFrameItBeganThenSendsItsClose) {
  constexpr size_t kSize = 60000;
  const struct {
    const char* name;
    bool tls;
    bool breach;
  } cases[] = {{"/ws, a breach", false, true},
               {"/ws, the server's close", false, false},
               {"/wss, a breach", true, true},
               {"/wss, the server's close", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    WsTestServerOptions options;
    options.tls = c.tls;
    options.echo = false;
    // Small buffers both ways stand in for a slow link: the socket takes part of a frame.
    options.receive_buffer = 16384;
    WsTestServer server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(server, c.tls));
    server.SetSilent(true);
    size_t sent = 0;
    RunOn(worker_.get(), [&] {
      ASSERT_EQ(client_->SetOption(rtc::Socket::OPT_SNDBUF, 8192), 0);
      sent = FillUntilWaiting(client_, 3, kSize);
    });
    if (c.breach) {
      zek_test::WsFrameToSend reserved;
      reserved.opcode = 3;
      ASSERT_TRUE(server.SendFrame(reserved));
    } else {
      ASSERT_TRUE(server.SendClose(zek_test::WsClosePayload(1000, R"({"code":8002,"msg":"bye"})")));
    }
    ASSERT_TRUE(WaitUntil([&] { return recorder_->closes().size() == 1; }));
    EXPECT_EQ(recorder_->closes()[0].code, c.breach ? WebsocketClient::kWsProtocolError : 8002);
    server.SetSilent(false);
    ASSERT_TRUE(WaitUntil([&] { return server.peer_closes() == 1; }, std::chrono::seconds(20)));

    std::vector<zek_test::WsFrame> frames = server.frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.front().payload, "login");
    EXPECT_EQ(frames.back().opcode, zek_test::kWsOpClose);
    EXPECT_EQ(frames.back().payload, zek_test::WsClosePayload(c.breach ? 1002 : 1000, ""));
    // At least the text the socket had begun, none past those it had taken part of.
    const size_t texts = frames.size() - 2;
    EXPECT_GE(texts, 1u);
    EXPECT_LT(texts, sent);
    for (size_t i = 0; i < texts; ++i) {
      ASSERT_EQ(frames[i + 1].opcode, zek_test::kWsOpText) << i;
      ASSERT_TRUE(frames[i + 1].payload == NumberedText(i, kSize)) << i;
    }
  }
}

// Texts sent before the server's answer follow the request in the output buffer; a
// connection that fails right after the answer still finishes the text the socket had
// begun, then sends its close frame 1002.
TEST_F(WebsocketClientTest, ATextSentBeforeTheAnswerIsFinishedWhenTheConnectionFails) {
  constexpr int kBuffer = 64 * 1024;
  ASSERT_TRUE(peer_.SetReceiveBuffer(kBuffer));
  ConnectPlain();
  peer_.SetReading(false);
  constexpr size_t kSize = 60000;
  size_t sent = 0;
  RunOn(worker_.get(), [&] {
    ASSERT_EQ(client_->SetOption(rtc::Socket::OPT_SNDBUF, kBuffer), 0);
    sent = FillUntilWaiting(client_, 3, kSize);
  });
  peer_.Send(Response(Key()) + Frame(0x83, ""));  // opcode 3 is reserved
  ASSERT_TRUE(WaitUntil([&] { return recorder_->closes().size() == 1; }));
  EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsProtocolError);
  peer_.SetReading(true);
  ASSERT_TRUE(peer_.WaitForClientClose(std::chrono::seconds(20)));

  const std::vector<WireFrame> frames = Written();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.back().b0, 0x88);
  EXPECT_EQ(frames.back().payload, std::string("\x03\xea", 2));
  const size_t texts = frames.size() - 1;
  EXPECT_LT(texts, sent);
  for (size_t i = 0; i < texts; ++i) {
    ASSERT_EQ(frames[i].b0, 0x81) << i;
    ASSERT_TRUE(frames[i].payload == NumberedText(i, kSize)) << i;
  }
}

// Past the bound on waiting bytes the client gives up as on its other failures: it
// closes, lets go of every waiting frame at once and reports kWsSendQueueFull once.
TEST_F(WebsocketClientTest, PastTheWaitingBoundTheClientClosesAndLetsGo) {
  Open();
  peer_.SetReading(false);
  constexpr size_t kSize = 60000;
  RunOn(worker_.get(), [&] {
    size_t most = 0;
    bool sent = true;
    for (size_t i = 0; sent && i < 2000; ++i) {
      sent = client_->SendText(NumberedText(i, kSize), false);
      most = std::max(most, client_->waiting_bytes());
    }
    EXPECT_FALSE(sent);
    // Up to the bound, not past it.
    EXPECT_LE(most, WebsocketClient::kMaxWaitingBytes);
    EXPECT_GT(most + kSize + 8, WebsocketClient::kMaxWaitingBytes);
    EXPECT_EQ(client_->waiting_frames(), 0u);
    EXPECT_EQ(client_->waiting_bytes(), 0u);
    EXPECT_EQ(client_->GetState(), rtc::AsyncPacketSocket::PS_CLOSED);
    // A closed client takes nothing more.
    EXPECT_FALSE(client_->SendText("late", false));
    EXPECT_FALSE(client_->SendPong());
    EXPECT_EQ(client_->waiting_bytes(), 0u);
  });
  ASSERT_EQ(recorder_->closes().size(), 1u);
  EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsSendQueueFull);
  EXPECT_EQ(recorder_->closes()[0].text, "send queue full");
}

// Handshake keys and mask keys come from the secure generator: two connections made
// within the same second send different keys, every frame has a key of its own, and the
// process-wide random() that an app may seed and draw itself is never touched.
TEST_F(WebsocketClientTest, KeysComeFromTheSecureGeneratorAndLeaveRandomAlone) {
  constexpr int kDraws = 8;
  srandom(42);
  std::vector<long> alone;
  for (int i = 0; i < kDraws; ++i)
    alone.push_back(random());

  srandom(42);
  ConnectPlain();
  const std::string first_key = Key();
  Restart();
  ConnectPlain();
  const std::string second_key = Key();
  EXPECT_NE(first_key, second_key);
  peer_.Send(Response(second_key));
  ASSERT_TRUE(WaitUntil([&] { return recorder_->opens() == 1; }));
  RunOn(worker_.get(), [&] {
    for (int i = 0; i < 4; ++i)
      EXPECT_TRUE(client_->SendText("{}", false));
  });
  ASSERT_TRUE(WaitForWritten(4));
  std::vector<std::string> mask_keys;
  for (const WireFrame& f : Written())
    mask_keys.push_back(f.key);
  std::sort(mask_keys.begin(), mask_keys.end());
  EXPECT_EQ(std::unique(mask_keys.begin(), mask_keys.end()), mask_keys.end());
  Destroy();
  std::vector<long> with_connections;
  for (int i = 0; i < kDraws; ++i)
    with_connections.push_back(random());
  EXPECT_EQ(alone, with_connections);
}

TEST_F(WebsocketClientTest, CreateRefusesWhatItCannotConnect) {
  EXPECT_EQ(Create("127.0.0.1", peer_.port(), "/x"), nullptr);
  EXPECT_EQ(Create("127.0.0.1", peer_.port(), ""), nullptr);
  EXPECT_EQ(Create("127.0.0.1", 70000, "/ws"), nullptr);
  // A socket that is bound already cannot be bound again.
  RunOn(worker_.get(), [&] {
    rtc::AsyncSocket* socket = worker_->socketserver()->CreateAsyncSocket(AF_INET, SOCK_STREAM);
    ASSERT_NE(socket, nullptr);
    ASSERT_EQ(socket->Bind(rtc::SocketAddress("127.0.0.1", 0)), 0);
    EXPECT_EQ(WebsocketClient::Create(socket, "127.0.0.1", peer_.port(), "", "/ws", "", ""),
              nullptr);
  });
  EXPECT_EQ(peer_.connections(), 0);
}

// Small messages must not wait for the acknowledgement of earlier ones: Nagle is off on
// the TCP socket under both kinds of client (under the TLS adapter for "/wss"). And the
// kernel keeps little of what the client has not sent yet: the rest waits in the client,
// where its bounds count it, and a close frame never waits behind megabytes.
TEST_F(WebsocketClientTest, TurnsNaglesDelayOffAndKeepsLittleUnsentInTheKernel) {
  for (const char* path : {"/ws", "/wss"}) {
    SCOPED_TRACE(path);
    ASSERT_NE(Create("127.0.0.1", peer_.port(), path), nullptr);
    RunOn(worker_.get(), [&] {
      int value = 0;
      ASSERT_EQ(client_->GetOption(rtc::Socket::OPT_NODELAY, &value), 0);
      EXPECT_NE(value, 0);
      ASSERT_EQ(client_->GetOption(rtc::Socket::OPT_NOTSENT_LOWAT, &value), 0);
      EXPECT_EQ(value, WebsocketClient::kKernelUnsentBytes);
    });
    Restart();
  }
}

// Each secure client keeps the verifier its adapter calls, and the process-wide pointer
// names the newest one's: an ended client that outlives its connection while a new one
// handshakes neither deletes the new one's verifier as it goes nor loses its own.
TEST_F(WebsocketClientTest, EverySecureClientKeepsItsOwnVerifier) {
  ASSERT_NE(Create("127.0.0.1", peer_.port(), "/wss"), nullptr);
  TavixSSLCertificateVerifier* first = nullptr;
  WebsocketClient* newer = nullptr;
  RunOn(worker_.get(), [&] {
    first = WebsocketClient::self_signed_cer_verifier_;
    ASSERT_NE(first, nullptr);
    newer = WebsocketClient::Create(nullptr, "127.0.0.1", static_cast<size_t>(peer_.port()), "",
                                    "/wss", "", "");
    ASSERT_NE(newer, nullptr);
    EXPECT_NE(WebsocketClient::self_signed_cer_verifier_, first);
  });
  TavixSSLCertificateVerifier* second = nullptr;
  RunOn(worker_.get(), [&] { second = WebsocketClient::self_signed_cer_verifier_; });
  // The older client goes while the newer one lives: the newer one's verifier stays.
  Destroy();
  RunOn(worker_.get(), [&] { EXPECT_EQ(WebsocketClient::self_signed_cer_verifier_, second); });
  // A plain client leaves it alone, coming and going.
  ASSERT_NE(Create("127.0.0.1", peer_.port(), "/ws"), nullptr);
  Destroy();
  RunOn(worker_.get(), [&] {
    EXPECT_EQ(WebsocketClient::self_signed_cer_verifier_, second);
    delete newer;
    EXPECT_EQ(WebsocketClient::self_signed_cer_verifier_, nullptr);
  });
}

class WebsocketClientTlsTest : public WebsocketClientTest {
 protected:
  // `size` letters that do not repeat with a short period, so that a lost or moved
  // piece shows.
  static std::string Letters(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
  }
};

TEST_F(WebsocketClientTlsTest, SendsTheRequestOverTlsToAnUntrustedCertificate) {
  // The test authority is none of the built-in roots: only the verifier lets the
  // chain through. The echo server hands the request back, which is no 101.
  TlsTestServer server;
  ASSERT_TRUE(server.Start());
  ASSERT_NE(Create("127.0.0.1", server.port(), "/wss"), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return recorder_->closes().size() == 1; }));
  EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsHandshakeError);
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_FALSE(server.plaintext_seen());
  const std::string request = server.received();
  EXPECT_EQ(request.substr(0, 19), "GET /wss HTTP/1.1\r\n");
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nOrigin: http://127.0.0.1\r\n"), std::string::npos) << request;
}

TEST_F(WebsocketClientTlsTest, StillChecksTheHostName) {
  TlsTestServer::Options options;
  options.common_name = "other.example";
  options.dns_names = {"other.example"};
  options.ip_addresses = {};
  TlsTestServer server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_NE(Create("127.0.0.1", server.port(), "/wss"), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return recorder_->closes().size() == 1; }));
  EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsSocketError);
  EXPECT_EQ(recorder_->opens(), 0);
  EXPECT_TRUE(server.received().empty());
}

TEST_F(WebsocketClientTlsTest, OpensAndCarriesTheLargestFramesBothWays) {
  WsTestServerOptions options;
  options.tls = true;
  WsTestServer server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(server));
  EXPECT_EQ(server.sni(), "");  // an IP literal is no server name
  const std::string text = Letters(WebsocketClient::kMaxSendPayload);
  RunOn(worker_.get(), [&] { EXPECT_TRUE(client_->SendText(text, false)); });
  ASSERT_TRUE(WaitUntil([&] { return recorder_->frames().size() == 2; }));
  EXPECT_TRUE(recorder_->frames()[1].payload == text);
  ASSERT_EQ(server.texts().size(), 1u);
  EXPECT_TRUE(server.texts()[0] == text);
  ASSERT_TRUE(server.SendPing("hb"));
  ASSERT_TRUE(WaitUntil([&] { return server.pongs_received() == 1; }));
  EXPECT_TRUE(recorder_->closes().empty());
  Destroy();
}

// More than the input buffer holds waits at once, then the server's close frame and
// its FIN: the last bytes are still in the TLS library when the socket reports its
// end, and they reach the client before that end does.
TEST_F(WebsocketClientTlsTest, TheTextsAndCloseFrameBeforeTheServersEndAreNotLost) {
  WsTestServerOptions options;
  options.tls = true;
  WsTestServer server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(server));

  const std::string small(1000, 's');
  const std::string big = Letters(64600);
  zek_test::WsFrameToSend big_frame;
  big_frame.payload = big;
  zek_test::WsFrameToSend close_frame;
  close_frame.opcode = zek_test::kWsOpClose;
  close_frame.payload = zek_test::WsClosePayload(1000, zek_test::kWsCloseJson);
  // The big text and the close frame go in one write, cut into 16 KiB records;
  // the small text's record before them puts the input buffer's 64 KiB limit
  // inside the last record. The worker is held until everything and the FIN are
  // in its socket.
  bool held = false;
  RunOn(worker_.get(), [&] {
    ASSERT_TRUE(server.SendText(small));
    ASSERT_TRUE(
        server.SendRaw(zek_test::EncodeWsFrame(big_frame) + zek_test::EncodeWsFrame(close_frame)));
    ASSERT_TRUE(server.CloseConnection());
    held = WaitUntil([&] { return server.fins_sent() == 1; });
  });
  ASSERT_TRUE(held);
  ASSERT_TRUE(WaitUntil([&] { return recorder_->closes().size() == 1; }));
  EXPECT_EQ(recorder_->closes()[0].code, 8002);
  const std::vector<Received> frames = recorder_->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].payload, small);
  EXPECT_TRUE(frames[2].payload == big);
}

// An end on purpose, after the client's close frame, tells the TLS session's end to the
// server with close_notify before the end of the TCP stream; an end on a failure does not.
// Answering the server's close, the client sends it at once: a server that waits for it
// before it ends the connection gets it while the stream is still open.
TEST_F(WebsocketClientTlsTest, EndsTheSessionWithCloseNotifyAfterItsCloseFrame) {
  const auto server_closes = [this](WsTestServer* server) {
    ASSERT_TRUE(server->SendClose(zek_test::WsClosePayload(1000, zek_test::kWsCloseJson)));
    ASSERT_TRUE(WaitUntil([&] { return recorder_->closes().size() == 1; }));
    EXPECT_EQ(recorder_->closes()[0].code, 8002);
  };
  struct Case {
    const char* name;
    std::function<void(WsTestServer*)> end;
    bool server_ends;  // its side, once the closing handshake is done
    bool close_notify;
  } const cases[] = {
      {"the owner's close",
       [this](WsTestServer*) {
         RunOn(worker_.get(), [&] {
           EXPECT_TRUE(client_->SendClose(WebsocketClient::kCloseNormal));
           delete client_;
           client_ = nullptr;
         });
       },
       true, true},
      {"the answer to the server's close", server_closes, true, true},
      {"the answer to the close of a server that waits for the client's end", server_closes, false,
       true},
      {"a frame too long for the client",
       [this](WsTestServer* server) {
         ASSERT_TRUE(server->SendRaw(std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)));
         ASSERT_TRUE(WaitUntil([&] { return recorder_->closes().size() == 1; }));
         EXPECT_EQ(recorder_->closes()[0].code, WebsocketClient::kWsFrameTooLong);
       },
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    WsTestServerOptions options;
    options.tls = true;
    options.end_after_close = c.server_ends;
    WsTestServer server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(server));
    ASSERT_NO_FATAL_FAILURE(c.end(&server));
    if (c.server_ends) {
      ASSERT_TRUE(WaitUntil([&] { return server.peer_closes() == 1; }));
      EXPECT_EQ(server.close_notify_ends(), c.close_notify ? 1u : 0u);
    } else {
      // The client's end of stream waits for the server's, or for its bound.
      ASSERT_TRUE(WaitUntil([&] { return server.close_notifies() == 1; }));
      EXPECT_EQ(server.peer_closes(), 0u);
    }
  }
}

// The owner's end while a frame of the server's lies unread: the texts and the close frame
// the socket has taken all reach the server, which ends the connection; the client's
// descriptor goes with it. Closed at once, the unread frame would reset the connection
// and throw away what the socket had not sent yet.
// Texts written one after another on the worker are gathered and leave with one send
// when the worker next waits; a server that reads them a byte at a time still finds
// every frame whole, masked and in order, over TCP and over TLS, across the three
// length forms and payloads that do not end on a word of the mask.
class WebsocketClientGatherTest : public WebsocketClientTest,
                                  public ::testing::WithParamInterface<bool> {};

TEST_P(WebsocketClientGatherTest, TextsGatheredIntoOneSendArriveWholeAndInOrder) {
  const bool tls = GetParam();
  WsTestServerOptions options;
  options.tls = tls;
  options.echo = false;
  options.read_chunk = 1;
  options.read_pause_ms = 0;
  WsTestServer server(options);
  ASSERT_TRUE(server.Start());
  ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(server, tls));

  const size_t sizes[] = {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 125, 126, 127, 1000, 4099, 20000};
  std::vector<std::string> texts;
  size_t bytes = 0;
  for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
    std::string text(sizes[i], '\0');
    for (size_t j = 0; j < text.size(); ++j)
      text[j] = static_cast<char>('a' + (i * 7 + j * 3 + j / 251) % 26);
    bytes += text.size() + (text.size() < 126 ? 6 : 8);
    texts.push_back(std::move(text));
  }
  RunOn(worker_.get(), [&] {
    for (const std::string& text : texts)
      EXPECT_TRUE(client_->SendText(text, false));
    // Nothing has gone yet: all of it waits in the output buffer for one send.
    EXPECT_EQ(client_->waiting_frames(), 0u);
    EXPECT_EQ(client_->unsent_bytes(), bytes);
  });
  ASSERT_TRUE(
      WaitUntil([&] { return server.text_count() == texts.size(); }, std::chrono::seconds(20)));
  EXPECT_EQ(server.texts(), texts);
  for (const zek_test::WsFrame& frame : server.frames()) {
    EXPECT_TRUE(frame.fin);
    EXPECT_TRUE(frame.masked);
  }
  RunOn(worker_.get(), [&] { EXPECT_EQ(client_->unsent_bytes(), 0u); });
  EXPECT_TRUE(recorder_->closes().empty());
}

INSTANTIATE_TEST_SUITE_P(TcpAndTls,
                         WebsocketClientGatherTest,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Tcp";
                         });

TEST_F(WebsocketClientTest, DeletedAfterSendCloseTheClientLosesNothingToUnreadFrames) {
  // All of it within what the socket takes at once.
  constexpr size_t kSize = WebsocketClient::kKernelUnsentBytes / 5;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "/wss" : "/ws");
    Restart();
    WsTestServerOptions options;
    options.tls = tls;
    WsTestServer server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_NO_FATAL_FAILURE(OpenAndLogIn(server, tls));

    std::vector<std::string> texts;
    for (size_t i = 0; i < 4; ++i)
      texts.push_back(std::string(kSize, static_cast<char>('a' + i)));
    // The worker reads nothing while it holds: the server's text is in its socket when
    // the client ends.
    RunOn(worker_.get(), [&] {
      ASSERT_TRUE(server.SendText(R"({"unread":1})"));
      for (const std::string& text : texts)
        EXPECT_TRUE(client_->SendText(text, false));
      EXPECT_TRUE(client_->SendClose(WebsocketClient::kCloseNormal));
      EXPECT_EQ(client_->unsent_bytes(), 0u);
      delete client_;
      client_ = nullptr;
    });
    ASSERT_TRUE(WaitUntil([&] { return server.peer_closes() == 1; }));
    std::vector<std::string> got;
    for (const zek_test::WsFrame& frame : server.frames()) {
      if (frame.opcode == zek_test::kWsOpText && frame.payload != "login")
        got.push_back(frame.payload);
    }
    EXPECT_TRUE(got == texts) << got.size() << " of " << texts.size() << " texts";
    ASSERT_FALSE(server.frames().empty());
    const zek_test::WsFrame last = server.frames().back();
    EXPECT_EQ(last.opcode, zek_test::kWsOpClose);
    EXPECT_TRUE(last.opcode == zek_test::kWsOpClose &&
                last.payload == zek_test::WsClosePayload(1000, ""));
    // The server's end lets the lingering connection go.
    EXPECT_TRUE(WaitUntil([&] { return zek_test::CountSocketsConnectedTo(server.port()) == 0; }));
    EXPECT_TRUE(recorder_->closes().empty());
  }
}

}  // namespace
}  // namespace tavix
