// ctest-labels: threading
// The loopback WebSocket server of tests/support, checked with a small
// blocking client written here, so that the transport's tests stand on a peer
// known to behave (and to misbehave on purpose).

#include "tests/support/ws_test_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/numbered_text.h"
#include "tests/support/tls_ptr.h"
#include "tests/support/wait.h"

namespace zek_test {
namespace {

// The sample key of the protocol's own description and its accept value.
constexpr char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
// Each handshake case that answers with the right value expects this exact string in its response,
// so the server's accept computation has to reproduce it for kSampleKey.
constexpr char kSampleAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
// Compared byte for byte with the server's recorded logins, and counted as sizeof(kLogin) - 1 (its
// length without the terminating NUL) in the received-byte total, so its exact spacing and
// newlines matter.
constexpr char kLogin[] = "{\n   \"accid\" : \"a\"\n}";

// Six header lines in a fixed order (Host, Connection, Upgrade, Origin, Sec-WebSocket-Key,
// Sec-WebSocket-Version); the request-recording test counts six headers and finds the key at index
// 4, so adding or reordering lines here changes those checks.
std::string Request(const std::string& path = "/ws") {
  return "GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Origin: http://127.0.0.1\r\nSec-WebSocket-Key: " +
         kSampleKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Lowercase letters from (i * 7 + i / 251) % 26, e.g. i = 0 gives 'a', i = 1 gives 'h', and i =
// 251 gives (1757 + 1) % 26 = 16, 'q'; the i / 251 term shifts the 26-letter cycle every 251
// bytes, so two chunks of a long payload 26 bytes apart still differ.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Only the opcode, payload and mask are set; every other field keeps its WsFrameToSend default.
// The server-side checks expect every client frame to arrive masked.
WsFrameToSend Masked(int opcode, const std::string& payload) {
  WsFrameToSend to_send;
  to_send.opcode = opcode;
  to_send.payload = payload;
  to_send.mask = true;
  return to_send;
}

// A blocking client, plain or TLS, with a 5 s receive time-out so that no
// check can hang.
class Client {
 public:
  // The SSL object is freed before the descriptor it was bound to with SSL_set_fd is closed; ctx_
  // is declared before ssl_, so as a member it is destroyed after it.
  ~Client() {
    ssl_.reset();
    if (fd_ >= 0)
      close(fd_);
  }

  int fd() const { return fd_; }
  const std::string& buffered() const { return buffer_; }
  // Null on a plain connection, since ssl_ is set only after a TLS handshake starts in Connect.
  SSL* ssl() const { return ssl_.get(); }
  // The errno of the read that ended the stream; 0 for an orderly end.
  int read_error() const { return read_error_; }

  // send_buffer 0 keeps the system's default send buffer; a positive value shrinks it so that
  // writes back up sooner against a server that stops reading. On failure a test failure is
  // recorded, and fd_ stays set so the destructor still closes it.
  bool Connect(const WsTestServer& server, int send_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // With SO_RCVTIMEO, a recv that sees nothing for 5 s fails instead of blocking, so ReadMore
    // returns false and the check fails rather than hanging.
    timeval tv = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int one = 1;
    // Disables Nagle's algorithm so small frames leave at once instead of waiting to be merged
    // with later writes.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (send_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ADD_FAILURE() << "connect: " << strerror(errno);
      return false;
    }
    if (!server.tls())
      return true;
    // The chain must lead to the server's authority.
    ctx_.reset(SSL_CTX_new(TLS_method()));
    // Only the test server's authority is trusted. No host name is set for checking, so a
    // certificate with other names still completes the handshake; the certificate test checks
    // names itself afterwards.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), server.ca().cert.get());
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    // The server records this SNI name, and the TLS echo test expects "localhost".
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    ERR_clear_error();
    if (SSL_connect(ssl_.get()) != 1) {
      ADD_FAILURE() << "TLS handshake failed";
      return false;
    }
    return true;
  }

  // True only when the whole buffer went out in one call; on the blocking socket that is the usual
  // case. MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
  bool Write(const std::string& bytes) {
    if (ssl_)
      return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
             static_cast<int>(bytes.size());
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  bool Send(const WsFrameToSend& to_send) { return Write(EncodeWsFrame(to_send)); }

  // Appends what arrives next; false when the stream ended or nothing came.
  bool ReadMore() {
    // A frame larger than this buffer, such as a 70000-byte text, arrives over several calls;
    // ReadFrame keeps calling until its decode succeeds.
    char buf[65536];
    ssize_t n = ssl_ ? SSL_read(ssl_.get(), buf, sizeof(buf)) : recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      // recv and SSL_read both return 0 at an orderly end (for TLS, a received close_notify),
      // which leaves read_error_ at 0; a reset from the peer leaves ECONNRESET and a time-out the
      // time-out errno.
      read_error_ = n < 0 ? errno : 0;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // The response up to its blank line; "" when the stream ended before it.
  std::string ReadResponse() {
    size_t end;
    // Bytes after the blank line stay in buffer_, because the server may send frame bytes in the
    // same read as its response.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore())
        return std::string();
    }
    std::string response = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    return response;
  }

  // Any decode result other than kFrame, kNeedMore included, leads to another read; false means
  // the stream ended or the 5 s time-out passed before a whole frame was buffered. Only the
  // consumed bytes are erased, so a following frame already read stays buffered.
  bool ReadFrame(WsFrame* frame) {
    for (;;) {
      size_t consumed = 0;
      if (DecodeWsFrame(buffer_.data(), buffer_.size(), frame, &consumed) == WsDecode::kFrame) {
        buffer_.erase(0, consumed);
        return true;
      }
      if (!ReadMore())
        return false;
    }
  }

  // Reads one frame and returns its payload, with its opcode in *opcode.
  std::string ReadPayload(int* opcode = nullptr) {
    // A missing frame records a failure and yields "", which a caller can tell from an empty
    // payload only by that failure.
    WsFrame frame;
    if (!ReadFrame(&frame)) {
      ADD_FAILURE() << "no frame";
      return std::string();
    }
    if (opcode)
      *opcode = frame.opcode;
    return frame.payload;
  }

  // Nothing has arrived and nothing waits unread.
  bool NothingPending() { return buffer_.empty() && SocketIdle(); }

  // Nothing waits unread in the socket.
  bool SocketIdle() {
    char byte;
    // MSG_PEEK leaves any byte in the socket and MSG_DONTWAIT keeps the call from blocking; an
    // ended stream (recv returns 0) or a waiting byte both give false. Over TLS this sees raw
    // record bytes, so a pending close_notify also counts as something waiting.
    return recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

  // Upgrade and login, answered with the default reply.
  bool Open() {
    // Steps in order: the upgrade request, the response up to its blank line (its content
    // unchecked, only that it came), the masked login text, then the first frame, whose payload
    // must be kWsLoginOk. Any failing step returns false.
    std::string response;
    if (!Write(Request()) || (response = ReadResponse()).empty() ||
        !Send(Masked(kWsOpText, kLogin)))
      return false;
    return ReadPayload() == kWsLoginOk;
  }

 private:
  // -1 until Connect creates the socket; the destructor closes only a valid descriptor.
  int fd_ = -1;
  zek_test::TlsPtr<SSL_CTX> ctx_;
  zek_test::TlsPtr<SSL> ssl_;
  // Bytes received but not yet taken by ReadResponse or ReadFrame.
  std::string buffer_;
  // Set by the last ReadMore that returned false.
  int read_error_ = 0;
};

TEST(WsTestServerTest, AcceptValueOfTheSampleKey) {
  // The accept value is computed from the key alone, so the sample pair must match exactly.
  EXPECT_EQ(kSampleAccept, WsAcceptFor(kSampleKey));
}

// Short form carries 0 to 125 in the 7-bit length, 126 marks a 16-bit length for up to 65535
// bytes, 127 a 64-bit length; e.g. 65536 bytes unmasked gives a 10-byte header and 65546 bytes on
// the wire, and 4 more when masked. The forced forms k16 and k64 use the longer header even for 5
// bytes.
TEST(WsTestServerTest, FramesSurviveEncodeAndDecodeInEveryForm) {
  struct Case {
    size_t size;
    WsLengthForm form;
    int length_code;
    size_t header;  // unmasked
  } cases[] = {
      {0, WsLengthForm::kShortest, 0, 2},        {125, WsLengthForm::kShortest, 125, 2},
      {126, WsLengthForm::kShortest, 126, 4},    {65535, WsLengthForm::kShortest, 126, 4},
      {65536, WsLengthForm::kShortest, 127, 10}, {5, WsLengthForm::k16, 126, 4},
      {5, WsLengthForm::k64, 127, 10},
  };
  for (const Case& c : cases) {
    for (bool mask : {false, true}) {
      SCOPED_TRACE(testing::Message()
                   << c.size << " bytes, code " << c.length_code << ", mask " << mask);
      WsFrameToSend to_send;
      // Opcode 3, fin false and rsv1 true differ from the defaults, so the decoder must carry each
      // of these bits rather than happen to match them.
      to_send.opcode = 3;
      to_send.fin = false;
      to_send.rsv1 = true;
      to_send.payload = Pattern(c.size);
      to_send.mask = mask;
      to_send.length_form = c.form;
      std::string wire = EncodeWsFrame(to_send);
      ASSERT_EQ(c.header + (mask ? 4 : 0) + c.size, wire.size());
      // Masking must hide the payload: the first up to 8 bytes must not appear in clear. An empty
      // payload is left out because find("") would return 0.
      if (mask && c.size > 0) {
        EXPECT_EQ(std::string::npos,
                  wire.find(to_send.payload.substr(0, std::min<size_t>(8, c.size))));
      }
      WsFrame frame;
      size_t consumed = 0;
      // Every cut short of the whole frame asks for more.
      for (size_t cut : {size_t{0}, size_t{1}, c.header - 1, wire.size() - 1}) {
        if (cut < wire.size()) {
          EXPECT_EQ(WsDecode::kNeedMore, DecodeWsFrame(wire.data(), cut, &frame, &consumed)) << cut;
        }
      }
      ASSERT_EQ(WsDecode::kFrame, DecodeWsFrame(wire.data(), wire.size(), &frame, &consumed));
      EXPECT_EQ(wire.size(), consumed);
      EXPECT_EQ(to_send.payload, frame.payload);
      EXPECT_EQ(c.length_code, frame.length_code);
      EXPECT_EQ(3, frame.opcode);
      EXPECT_FALSE(frame.fin);
      EXPECT_TRUE(frame.rsv1);
      EXPECT_EQ(mask, frame.masked);
    }
  }
  WsFrameToSend huge;
  // The header declares 2^40 bytes while the payload is empty, so the wire holds the header only;
  // the decoder must refuse by the declared length with kTooLarge instead of asking for more.
  huge.declared_length = int64_t{1} << 40;
  std::string wire = EncodeWsFrame(huge);
  WsFrame frame;
  size_t consumed = 0;
  EXPECT_EQ(WsDecode::kTooLarge, DecodeWsFrame(wire.data(), wire.size(), &frame, &consumed));
}

TEST(WsTestServerTest, RecordsTheRequestAndAnswersAsConfigured) {
  // The accept value of a different key; the ASSERT_NE makes sure the kWrongAccept case really
  // differs from the right one.
  const std::string wrong_accept = WsAcceptFor(std::string(kSampleKey) + "x");
  ASSERT_NE(kSampleAccept, wrong_accept);
  // Builds the response in the server's header order, with the name of the Connection header
  // passed in so cases can vary it.
  auto response = [](const std::string& status, const std::string& connection_key,
                     const std::string& accept) {
    return status + "\r\nUpgrade: websocket\r\n" + connection_key +
           ": Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n";
  };
  const std::string kOk = "HTTP/1.1 101 Switching Protocols";
  struct Case {
    WsHandshakeReply reply;
    std::string expected;  // the whole response; "" when none comes
    bool stream_ends;
  } cases[] = {
      {WsHandshakeReply::kAccept, response(kOk, "Connection", kSampleAccept), false},
      {WsHandshakeReply::kStatus200, response("HTTP/1.1 200 OK", "Connection", kSampleAccept),
       false},
      {WsHandshakeReply::kHttp10,
       response("HTTP/1.0 101 Switching Protocols", "Connection", kSampleAccept), false},
      {WsHandshakeReply::kLowerCaseNames,
       kOk + "\r\nupgrade: websocket\r\nconnection: Upgrade\r\nsec-websocket-accept: " +
           kSampleAccept + "\r\n\r\n",
       false},
      {WsHandshakeReply::kWrongAccept, response(kOk, "Connection", wrong_accept), false},
      // The placeholder stands for the right accept value.
      {WsHandshakeReply::kCustom,
       std::string("HTTP/1.1 101 Any\r\nConnection: \t Upgrade\t \r\nSec-WebSocket-Accept: ") +
           kSampleAccept + " \r\n\r\n",
       false},
      {WsHandshakeReply::kNone, "", false},
      {WsHandshakeReply::kClose, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    WsTestServerOptions options;
    options.handshake.reply = c.reply;
    // Set for every case but used only by kCustom, where {accept} is replaced by the right accept
    // value, as the expected response shows, with the tabs and spaces kept.
    options.handshake.custom_response =
        "HTTP/1.1 101 Any\r\nConnection: \t Upgrade\t \r\nSec-WebSocket-Accept: {accept} \r\n\r\n";
    WsTestServer server(options);
    ASSERT_TRUE(server.Start());
    Client client;
    ASSERT_TRUE(client.Connect(server));
    ASSERT_TRUE(client.Write(Request()));
    // The server records the request on its own schedule, so the test waits for the record before
    // reading it.
    ASSERT_TRUE(WaitUntil([&] { return server.upgrade_count() == 1; }));
    WsUpgradeRequest req = server.upgrade_requests()[0];
    EXPECT_EQ(Request(), req.raw);
    EXPECT_EQ("GET /ws HTTP/1.1", req.request_line);
    EXPECT_EQ("/ws", req.path);
    EXPECT_EQ("HTTP/1.1", req.version);
    ASSERT_EQ(6u, req.headers.size());
    // Header names keep their case as sent, while Header() finds the key through its lowercase
    // name.
    EXPECT_EQ("Sec-WebSocket-Key", req.headers[4].first);
    EXPECT_EQ(kSampleKey, req.Header("sec-websocket-key"));
    // Connections are numbered from 1 on each server; this is the first.
    EXPECT_EQ(1u, req.connection);
    // Three outcomes: a whole response, an orderly end of stream with no response (read_error 0),
    // or nothing at all while the connection stays open.
    if (!c.expected.empty()) {
      EXPECT_EQ(c.expected, client.ReadResponse());
    } else if (c.stream_ends) {
      EXPECT_EQ("", client.ReadResponse());
      EXPECT_EQ(0, client.read_error());
    } else {
      EXPECT_TRUE(client.NothingPending());
    }
  }
}

TEST(WsTestServerTest, SendsASplitResponseAndFrameBytesAfterIt) {
  WsTestServerOptions options;
  // The server sends the first 2 bytes and holds the rest; with a negative delay the rest waits
  // for ReleaseHandshakeRest.
  options.handshake.split_first = 2;
  options.handshake.split_delay_ms = -1;
  options.handshake.extra_headers = "X-Extra: \t spaced \t\r\n";
  WsFrameToSend early;
  early.payload = "early";
  options.handshake.trailing_bytes = EncodeWsFrame(early);
  WsTestServer server(options);
  ASSERT_TRUE(server.Start());
  Client client;
  ASSERT_TRUE(client.Connect(server));
  ASSERT_TRUE(client.Write(Request()));
  ASSERT_TRUE(client.ReadMore());
  EXPECT_EQ("HT", client.buffered());
  // Nothing beyond "HT" waits in the socket, so the rest really is held.
  EXPECT_TRUE(client.SocketIdle());
  ASSERT_TRUE(server.ReleaseHandshakeRest());
  // The held rest can be released only once; a second call finds nothing held.
  EXPECT_FALSE(server.ReleaseHandshakeRest());
  std::string response = client.ReadResponse();
  EXPECT_EQ(0u, response.find("HTTP/1.1 101 Switching Protocols\r\n"));
  // The extra header keeps its spaces and tabs, and ends the header block.
  EXPECT_NE(std::string::npos, response.find("\r\nX-Extra: \t spaced \t\r\n\r\n"));
  // The frame sent right behind the response was left in buffer_ by ReadResponse and decodes from
  // there.
  EXPECT_EQ("early", client.ReadPayload());

  // With a delay, the rest follows by itself.
  options.handshake.split_delay_ms = 20;
  // The new handshake settings take effect for the next connection, here the second client.
  server.SetHandshake(options.handshake);
  Client second;
  ASSERT_TRUE(second.Connect(server));
  ASSERT_TRUE(second.Write(Request()));
  EXPECT_EQ(0u, second.ReadResponse().find("HTTP/1.1 101 "));
  EXPECT_EQ("early", second.ReadPayload());
}

TEST(WsTestServerTest, LogsInEchoesAndAnswersPingsPlainAndOverTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    WsTestServerOptions options;
    options.tls = tls;
    WsTestServer server(options);
    ASSERT_TRUE(server.Start());
    Client client;
    ASSERT_TRUE(client.Connect(server));
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.Send(Masked(kWsOpText, "hello")));
    int opcode = -1;
    EXPECT_EQ("hello", client.ReadPayload(&opcode));
    EXPECT_EQ(kWsOpText, opcode);
    ASSERT_TRUE(client.Send(Masked(kWsOpPing, "p")));
    EXPECT_EQ("p", client.ReadPayload(&opcode));
    EXPECT_EQ(kWsOpPong, opcode);
    // An unprompted empty pong; the server counts it, and the wait below covers the time it takes
    // to read it.
    ASSERT_TRUE(client.Send(Masked(kWsOpPong, "")));
    ASSERT_TRUE(WaitUntil([&] { return server.pongs_received() == 1; }));

    EXPECT_EQ(std::vector<std::string>{kLogin}, server.logins());
    EXPECT_EQ(std::vector<std::string>{"hello"}, server.texts());
    EXPECT_EQ(1u, server.pings_received());
    std::vector<WsFrame> frames = server.frames();
    // Login, "hello", the ping and the pong, in that order.
    ASSERT_EQ(4u, frames.size());
    for (const WsFrame& frame : frames) {
      EXPECT_TRUE(frame.masked);
      EXPECT_TRUE(frame.fin);
      EXPECT_EQ(1u, frame.connection);
    }
    EXPECT_EQ(kWsOpPing, frames[2].opcode);
    // Request bytes, then 4 client frames with a 2-byte header and a 4-byte mask each (24 bytes),
    // then payloads: the login without its NUL, "hello" (5), "p" (1) and the empty pong. The same
    // total over TLS shows bytes_received counts decrypted bytes, not records.
    const size_t sent = Request().size() + 4 * 6 + sizeof(kLogin) - 1 + 5 + 1;
    EXPECT_EQ(sent, server.bytes_received());
    EXPECT_EQ(tls ? 1u : 0u, server.tls_handshakes());
    if (tls) {
      EXPECT_EQ("localhost", server.sni());
    }
  }
}

TEST(WsTestServerTest, CertificateCarriesTheConfiguredNames) {
  struct Case {
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    const char* host;
    bool matches;
  } cases[] = {
      {{"localhost"}, {"127.0.0.1", "::1"}, "localhost", true},
      {{"im.zek.test"}, {}, "im.zek.test", true},
      {{"im.zek.test"}, {}, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    WsTestServerOptions options;
    options.tls = true;
    // The common name is the first DNS name of the case.
    options.cert_common_name = c.dns[0];
    options.cert_dns_names = c.dns;
    options.cert_ip_addresses = c.ips;
    WsTestServer server(options);
    ASSERT_TRUE(server.Start());
    Client client;
    ASSERT_TRUE(client.Connect(server));
    zek_test::TlsPtr<X509> cert(SSL_get_peer_certificate(client.ssl()));
    ASSERT_TRUE(cert);
    // The handshake does not check the host, so a certificate for another name still connects;
    // X509_check_host returns 1 only when a certificate name matches.
    EXPECT_EQ(c.matches, X509_check_host(cert.get(), c.host, strlen(c.host), 0, nullptr) == 1);
    // The IP address matches only when the case gives IP addresses.
    EXPECT_EQ(!c.ips.empty(), X509_check_ip_asc(cert.get(), "127.0.0.1", 0) == 1);
  }
}

TEST(WsTestServerTest, AnswersTheLoginAsConfigured) {
  WsSendOptions split;
  // Three fragments, each masked, so the client must join the parts and see the mask flag on each.
  split.fragments = 3;
  split.mask = true;
  struct Case {
    bool send;
    std::string text;
    WsSendOptions options;
  } cases[] = {
      {true, kWsLoginDenied, {}}, {true, kWsLoginFormatError, {}}, {true, kWsNotJson, {}},
      {true, kWsLoginOk, split},  {false, kWsLoginOk, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.send ? "" : " (not sent)"));
    WsTestServer server;
    // Set before Start, so it applies to the only connection of this case.
    server.SetLoginReply(c.send, c.text, c.options);
    ASSERT_TRUE(server.Start());
    Client client;
    ASSERT_TRUE(client.Connect(server));
    ASSERT_TRUE(client.Write(Request()));
    ASSERT_FALSE(client.ReadResponse().empty());
    ASSERT_TRUE(client.Send(Masked(kWsOpText, kLogin)));
    // Waiting until the login is counted makes the not-sent case meaningful: otherwise an empty
    // socket could mean the server had not read the login yet.
    ASSERT_TRUE(WaitUntil([&] { return server.login_count() == 1; }));
    if (!c.send) {
      EXPECT_TRUE(client.NothingPending());
      continue;
    }
    std::string text;
    WsFrame frame;
    // Joins fragments until a frame with fin set; each must carry the mask flag the case asked
    // for.
    do {
      ASSERT_TRUE(client.ReadFrame(&frame));
      EXPECT_EQ(c.options.mask, frame.masked);
      text += frame.payload;
    } while (!frame.fin);
    EXPECT_EQ(c.text, text);
  }
}

TEST(WsTestServerTest, SendsWhatTheTestAsksFor) {
  WsTestServer server;
  ASSERT_TRUE(server.Start());
  Client client;
  ASSERT_TRUE(client.Connect(server));
  ASSERT_TRUE(client.Open());

  WsSendOptions three;
  three.fragments = 3;
  three.mask = true;
  // A pong goes between the fragments; the expected frames show it after the first fragment only.
  three.pong_between = true;
  ASSERT_TRUE(server.SendText(R"({"a":1,"b":2})", three));
  struct Expected {
    int opcode;
    bool fin;
    const char* payload;
  } expected[] = {
      // 13 bytes in parts of 5, 4 and 4.
      {kWsOpText, false, R"({"a":)"},
      {kWsOpPong, true, ""},
      {kWsOpContinuation, false, R"(1,"b)"},
      {kWsOpContinuation, true, R"(":2})"},
  };
  for (const Expected& e : expected) {
    WsFrame frame;
    ASSERT_TRUE(client.ReadFrame(&frame));
    EXPECT_EQ(e.opcode, frame.opcode);
    EXPECT_EQ(e.fin, frame.fin);
    EXPECT_TRUE(frame.masked);
    EXPECT_EQ(e.payload, frame.payload);
  }

  struct Raw {
    int opcode;
    WsLengthForm form;
    size_t size;
    int length_code;
  } raws[] = {
      {3, WsLengthForm::kShortest, 4, 4},
      {7, WsLengthForm::k16, 10, 126},
      {kWsOpText, WsLengthForm::k64, 10, 127},
      {kWsOpText, WsLengthForm::kShortest, 65532, 126},
      {kWsOpBinary, WsLengthForm::kShortest, 70000, 127},
  };
  for (const Raw& r : raws) {
    SCOPED_TRACE(r.size);
    WsFrameToSend to_send;
    to_send.opcode = r.opcode;
    to_send.payload = Pattern(r.size);
    to_send.length_form = r.form;
    ASSERT_TRUE(server.SendFrame(to_send));
    WsFrame frame;
    ASSERT_TRUE(client.ReadFrame(&frame));
    EXPECT_EQ(r.opcode, frame.opcode);
    EXPECT_EQ(r.length_code, frame.length_code);
    EXPECT_EQ(to_send.payload, frame.payload);
  }

  ASSERT_TRUE(server.SendPing("k"));
  int opcode = -1;
  EXPECT_EQ("k", client.ReadPayload(&opcode));
  EXPECT_EQ(kWsOpPing, opcode);
  // Counts pings the server sent, apart from pings it received.
  EXPECT_EQ(1u, server.pings_sent());

  const std::string payload = WsClosePayload(1000, kWsCloseJson);
  // The close code goes first as two big-endian bytes, 1000 being 0x03E8, then the reason text.
  EXPECT_EQ(std::string("\x03\xE8") + kWsCloseJson, payload);
  ASSERT_TRUE(server.SendClose(payload));
  EXPECT_EQ(payload, client.ReadPayload(&opcode));
  EXPECT_EQ(kWsOpClose, opcode);

  // A header that promises more than follows, in two writes.
  WsFrameToSend lying;
  lying.payload = "abc";
  // The header declares 6 bytes while the frame carries 3; the other 3 come in a separate raw
  // write, and the client's ReadFrame reads on until all 6 arrive.
  lying.declared_length = 6;
  ASSERT_TRUE(server.SendFrame(lying));
  ASSERT_TRUE(server.SendRaw("def"));
  EXPECT_EQ("abcdef", client.ReadPayload());
}

TEST(WsTestServerTest, TakesAndEchoesFramesBeyondTheShortForms) {
  WsTestServer server;
  ASSERT_TRUE(server.Start());
  Client client;
  ASSERT_TRUE(client.Connect(server));
  ASSERT_TRUE(client.Open());
  // 65534 and 65535 are the two largest sizes of the 16-bit form; 70000 needs the 64-bit form,
  // which the server's last recorded frame shows as code 127.
  for (size_t size : {size_t{65534}, size_t{65535}, size_t{70000}}) {
    SCOPED_TRACE(size);
    const std::string text = Pattern(size);
    ASSERT_TRUE(client.Send(Masked(kWsOpText, text)));
    EXPECT_EQ(text, client.ReadPayload());
  }
  std::vector<std::string> texts = server.texts();
  // Only the three echoed texts, since the login is recorded apart in logins().
  ASSERT_EQ(3u, texts.size());
  EXPECT_EQ(Pattern(70000), texts[2]);
  EXPECT_EQ(127, server.frames().back().length_code);
}

TEST(WsTestServerTest, PingsOnItsScheduleFromTheLogin) {
  WsTestServerOptions options;
  options.ping_interval_ms = 5;
  options.ping_payload = "ka";
  WsTestServer server(options);
  ASSERT_TRUE(server.Start());
  Client client;
  ASSERT_TRUE(client.Connect(server));
  ASSERT_TRUE(client.Write(Request()));
  ASSERT_FALSE(client.ReadResponse().empty());
  // No ping before the login, though 5 ms have likely passed since the upgrade: the schedule
  // starts at the login.
  EXPECT_EQ(0u, server.pings_sent());
  ASSERT_TRUE(client.Send(Masked(kWsOpText, kLogin)));
  // The login reply comes before any ping.
  EXPECT_EQ(kWsLoginOk, client.ReadPayload());
  for (int i = 0; i < 3; ++i) {
    int opcode = -1;
    EXPECT_EQ("ka", client.ReadPayload(&opcode));
    ASSERT_EQ(kWsOpPing, opcode);
    ASSERT_TRUE(client.Send(Masked(kWsOpPong, "ka")));
  }
  EXPECT_TRUE(WaitUntil([&] { return server.pongs_received() == 3; }));
  // At least 3, because more pings may have become due while the client answered.
  EXPECT_GE(server.pings_sent(), 3u);
  server.SetPingInterval(0);
  const size_t sent = server.pings_sent();
  // A ping answered after the stop shows the loop ran past any due ping.
  ASSERT_TRUE(client.Send(Masked(kWsOpPing, "")));
  ASSERT_TRUE(WaitUntil([&] { return server.pings_received() == 1; }));
  EXPECT_EQ(sent, server.pings_sent());
}

// With strict pongs, an unprompted pong is accepted, a pong answering a ping must carry its
// payload, and a mismatch ends the connection.
TEST(WsTestServerTest, StrictServerEndsTheConnectionAtAPongThatDoesNotMatch) {
  WsTestServerOptions options;
  options.strict_pongs = true;
  WsTestServer server(options);
  ASSERT_TRUE(server.Start());
  Client client;
  ASSERT_TRUE(client.Connect(server));
  ASSERT_TRUE(client.Open());
  // A heartbeat pong, then the answer to a ping: both fine.
  ASSERT_TRUE(client.Send(Masked(kWsOpPong, "beat")));
  ASSERT_TRUE(server.SendPing("ab"));
  EXPECT_EQ("ab", client.ReadPayload());
  ASSERT_TRUE(client.Send(Masked(kWsOpPong, "ab")));
  ASSERT_TRUE(server.SendPing("cd"));
  EXPECT_EQ("cd", client.ReadPayload());
  // An empty pong answering the "cd" ping does not match, so the server closes with code 1002 and
  // no reason.
  ASSERT_TRUE(client.Send(Masked(kWsOpPong, "")));
  int opcode = -1;
  EXPECT_EQ(WsClosePayload(1002, ""), client.ReadPayload(&opcode));
  EXPECT_EQ(kWsOpClose, opcode);
  // After the close frame the stream ends in order; read_error 0 rules out a reset.
  EXPECT_FALSE(client.ReadMore());
  EXPECT_EQ(0, client.read_error());
  EXPECT_EQ(1u, server.pong_mismatches());
  // All three pongs are counted, the mismatch included.
  EXPECT_EQ(3u, server.pongs_received());
}

// The client's answer to the server's close completes the handshake: the stream ends
// without a second close frame.
TEST(WsTestServerTest, EndsTheStreamWhenItsCloseIsAnswered) {
  WsTestServer server;
  ASSERT_TRUE(server.Start());
  Client client;
  ASSERT_TRUE(client.Connect(server));
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(server.SendClose(WsClosePayload(4000, kWsCloseJson)));
  int opcode = -1;
  EXPECT_EQ(WsClosePayload(4000, kWsCloseJson), client.ReadPayload(&opcode));
  EXPECT_EQ(kWsOpClose, opcode);
  // The client's answer carries code 4000 and no reason.
  ASSERT_TRUE(client.Send(Masked(kWsOpClose, WsClosePayload(4000, ""))));
  EXPECT_FALSE(client.ReadMore());
  EXPECT_EQ(0, client.read_error());
  // No second close frame and no other bytes came before the end.
  EXPECT_TRUE(client.buffered().empty());
}

TEST(WsTestServerTest, EndsTheStreamWithFinOrReset) {
  struct Case {
    WsTestServer::CloseHow how;
    // The errno the client's read sees: 0 for an orderly FIN, ECONNRESET for a reset.
    int read_error;
  } cases[] = {
      {WsTestServer::CloseHow::kFin, 0},
      {WsTestServer::CloseHow::kReset, ECONNRESET},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_error);
    WsTestServer server;
    ASSERT_TRUE(server.Start());
    {
      Client client;
      ASSERT_TRUE(client.Connect(server));
      ASSERT_TRUE(client.Open());
      ASSERT_TRUE(server.CloseConnection(c.how));
      // No connection is left to act on.
      EXPECT_FALSE(server.SendText("late"));
      EXPECT_FALSE(client.ReadMore());
      EXPECT_EQ(c.read_error, client.read_error());
    }
    // Waits for the server to drop the connection from its count, after the client's socket has
    // been closed at the end of its block.
    EXPECT_TRUE(WaitUntil([&] { return server.open_connections() == 0; }));
  }
}

// A silent server reads nothing, so the client's socket stops taking bytes; once it reads
// again it takes in everything that waited, in order.
TEST(WsTestServerTest, SilentServerLetsTheClientsWritesBackUp) {
  WsTestServer server;
  ASSERT_TRUE(server.Start());
  Client client;
  // A 16 KiB send buffer makes the client's writes back up after a few 16 KiB texts.
  ASSERT_TRUE(client.Connect(server, 16 * 1024));
  ASSERT_TRUE(client.Open());
  // Echo is off, so no echoed texts come back while the server reads again.
  server.SetEcho(false);
  server.SetSilent(true);
  std::vector<std::string> texts;
  const size_t before = server.bytes_received();
  size_t written = 0;
  std::string rest;
  // Non-blocking sends run until one fails with EAGAIN (its text is dropped, having sent nothing)
  // or writes only part of a frame (its unsent tail goes into rest, which ends the loop).
  while (rest.empty()) {
    texts.push_back(NumberedText("app", texts.size(), 16 * 1024));
    const std::string frame = EncodeWsFrame(Masked(kWsOpText, texts.back()));
    ssize_t n = send(client.fd(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      ASSERT_EQ(EAGAIN, errno);
      texts.pop_back();
      break;
    }
    written += static_cast<size_t>(n);
    // The rest of a cut frame goes out once the server reads again.
    rest = frame.substr(static_cast<size_t>(n));
  }
  // Part of what was written still waits in the socket buffers, since the silent server reads
  // nothing.
  EXPECT_LT(server.bytes_received() - before, written);
  EXPECT_EQ(0u, server.text_count());
  server.SetSilent(false);
  // Once reading again, the server takes every byte written; only then is the tail sent with a
  // blocking write, which for an empty rest writes nothing and succeeds.
  ASSERT_TRUE(WaitUntil([&] { return server.bytes_received() - before == written; }));
  ASSERT_TRUE(client.Write(rest));
  ASSERT_TRUE(WaitUntil([&] { return server.text_count() == texts.size(); }));
  EXPECT_EQ(texts, server.texts());
}

// Over TLS a server may end its side only once the client's close_notify has come, or
// the client's end of stream: with its own close_notify then (a TLS terminator), or
// right behind its close answer (Python's SSLSocket.unwrap()), and without one answering
// a stream the client cut.
TEST(WsTestServerTest, EndsAfterTheClientsCloseNotifyOrEndOfStream) {
  struct Case {
    const char* label;
    bool close_notify_first;
    bool client_close_notify;
  } cases[] = {
      {"terminator, close_notify", false, true},
      {"unwrap, close_notify", true, true},
      {"terminator, end of stream", false, false},
      {"unwrap, end of stream", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WsTestServerOptions options;
    options.tls = true;
    // The server ends its side only after the client's close_notify or end of stream;
    // close_notify_first sends its own close_notify right behind the close answer.
    options.end_after_close_notify = true;
    options.close_notify_first = c.close_notify_first;
    options.echo = false;
    WsTestServer server(options);
    ASSERT_TRUE(server.Start());
    Client client;
    ASSERT_TRUE(client.Connect(server));
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(client.Send(Masked(kWsOpText, "last")));
    ASSERT_TRUE(client.Send(Masked(kWsOpClose, WsClosePayload(1000, ""))));
    int opcode = -1;
    EXPECT_EQ(WsClosePayload(1000, ""), client.ReadPayload(&opcode));
    EXPECT_EQ(kWsOpClose, opcode);
    // In the unwrap cases the server's close_notify follows its close frame at once, so the next
    // read ends with SSL_ERROR_ZERO_RETURN.
    if (c.close_notify_first) {
      EXPECT_FALSE(client.ReadMore());
      EXPECT_EQ(SSL_ERROR_ZERO_RETURN, SSL_get_error(client.ssl(), 0));
    }
    // Nothing more comes until the client ends: no FIN, and no close_notify unless first.
    EXPECT_TRUE(client.SocketIdle());
    EXPECT_EQ(0u, server.fins_sent());

    // SSL_shutdown returns 1 when the peer's close_notify has already come and 0 when only the
    // client's own was sent; the other cases end the stream with a TCP FIN and no close_notify.
    if (c.client_close_notify)
      EXPECT_EQ(c.close_notify_first ? 1 : 0, SSL_shutdown(client.ssl()));
    else
      ASSERT_EQ(0, shutdown(client.fd(), SHUT_WR));
    // In the terminator case the server answers the client's close_notify with its own, which ends
    // the next TLS read.
    if (!c.close_notify_first && c.client_close_notify) {
      char byte;
      ERR_clear_error();
      EXPECT_EQ(0, SSL_read(client.ssl(), &byte, 1));
      EXPECT_EQ(SSL_ERROR_ZERO_RETURN, SSL_get_error(client.ssl(), 0));
    }
    // Then the FIN, and no record before it.
    char byte;
    EXPECT_EQ(0, recv(client.fd(), &byte, 1, 0));
    ASSERT_TRUE(WaitUntil([&] { return server.fins_sent() == 1; }));
    EXPECT_EQ(c.client_close_notify ? 1u : 0u, server.close_notifies());
    std::vector<WsFrame> frames = server.frames();
    // Login, "last" and the close frame; the text is recorded though echo is off.
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(kWsOpClose, frames.back().opcode);
    const std::vector<WsEndTimes> ends = server.end_times();
    ASSERT_EQ(1u, ends.size());
    const WsEndTimes& end = ends[0];
    // A default time point marks a moment that never happened.
    const WsEndTimes::Clock::time_point never;
    EXPECT_EQ(1u, end.connection);
    // The moments must run in order: close frame, its answer, the client's end, then the server's
    // FIN.
    EXPECT_NE(never, end.close_frame);
    EXPECT_LE(end.close_frame, end.close_answered);
    const WsEndTimes::Clock::time_point clients_end =
        c.client_close_notify ? end.close_notify : end.peer_end;
    EXPECT_LE(end.close_answered, clients_end);
    EXPECT_LE(clients_end, end.fin_sent);
    EXPECT_EQ(c.client_close_notify, end.close_notify != never);
    // The server's own close_notify goes right after the close answer in the unwrap cases, after
    // the client's close_notify in the terminator case, and not at all when the client only ended
    // the stream.
    if (c.close_notify_first) {
      EXPECT_LE(end.close_answered, end.own_close_notify);
      EXPECT_LE(end.own_close_notify, clients_end);
    } else if (c.client_close_notify) {
      EXPECT_LE(end.close_notify, end.own_close_notify);
      EXPECT_LE(end.own_close_notify, end.fin_sent);
    } else {
      EXPECT_EQ(never, end.own_close_notify);
    }
  }
}

// A server that never answers a close frame records it and reads on, and holds the
// connection until the client ends it.
TEST(WsTestServerTest, ServerThatNeverAnswersACloseReadsOnUntilTheClientEnds) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    WsTestServerOptions options;
    options.tls = tls;
    options.answer_close = false;
    options.echo = false;
    WsTestServer server(options);
    ASSERT_TRUE(server.Start());
    Client client;
    ASSERT_TRUE(client.Connect(server));
    ASSERT_TRUE(client.Open());
    // The text sent after the close must still be read and recorded.
    ASSERT_TRUE(client.Send(Masked(kWsOpClose, WsClosePayload(1000, ""))));
    ASSERT_TRUE(client.Send(Masked(kWsOpText, "after the close")));
    ASSERT_TRUE(WaitUntil([&] { return server.text_count() == 1; }));
    EXPECT_TRUE(client.NothingPending());
    EXPECT_EQ(kWsOpClose, server.frames()[1].opcode);
    // The close was never answered, so its answer time stays unset.
    EXPECT_EQ(WsEndTimes::Clock::time_point(), server.end_times()[0].close_answered);

    // The client's end of stream is what lets the server end the connection.
    ASSERT_EQ(0, shutdown(client.fd(), SHUT_WR));
    // The server's end, with nothing before it.
    char byte;
    EXPECT_EQ(0, recv(client.fd(), &byte, 1, 0));
    ASSERT_TRUE(WaitUntil([&] { return server.open_connections() == 0; }));
    // Counts connections the peer ended.
    EXPECT_EQ(1u, server.peer_closes());
  }
}

// The stream fills the socket of a client that reads nothing, and the server still
// reads, records and echoes every text; once read, the pushes are all there, whole and
// in order, with the echoes between them.
TEST(WsTestServerTest, StreamsPushesWhileItReadsTheClientPlainAndOverTls) {
  constexpr size_t kPushSize = 30000;
  constexpr int kTexts = 50;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    WsTestServerOptions options;
    options.tls = tls;
    WsTestServer server(options);
    ASSERT_TRUE(server.Start());
    Client client;
    ASSERT_TRUE(client.Connect(server));
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(server.StartStream(kPushSize));
    // The server blocks on a full client socket, since the client reads nothing.
    ASSERT_TRUE(WaitUntil([&] { return server.stream_waiting(); })) << server.pushes_sent();
    std::vector<std::string> sent;
    for (int i = 0; i < kTexts; ++i) {
      sent.push_back(NumberedText("app", static_cast<uint64_t>(i), 100));
      ASSERT_TRUE(client.Send(Masked(kWsOpText, sent.back())));
    }
    ASSERT_TRUE(WaitUntil([&] { return server.text_count() == sent.size(); }));
    EXPECT_EQ(sent, server.texts());
    ASSERT_TRUE(server.StopStream());
    const size_t pushes = server.pushes_sent();
    ASSERT_GT(pushes, 0u);

    size_t next_push = 0;
    size_t next_echo = 0;
    size_t pushes_before_first_echo = 0;
    while (next_push < pushes || next_echo < sent.size()) {
      WsFrame frame;
      ASSERT_TRUE(client.ReadFrame(&frame)) << next_push << " pushes and " << next_echo
                                            << " echoes of " << pushes << " and " << kTexts;
      ASSERT_EQ(kWsOpText, frame.opcode);
      ASSERT_TRUE(frame.fin);
      uint64_t number = 0;
      // Pushes carry kWsPushKey with consecutive numbers from 0; any other text must be the next
      // echo in send order.
      if (ReadNumberedText(kWsPushKey, frame.payload.data(), frame.payload.size(), &number)) {
        ASSERT_EQ(next_push, number);
        ASSERT_EQ(NumberedText(kWsPushKey, number, kPushSize), frame.payload);
        ++next_push;
      } else {
        ASSERT_LT(next_echo, sent.size()) << frame.payload.substr(0, 40);
        ASSERT_EQ(sent[next_echo], frame.payload);
        // Records how many pushes came before the first echo, to show the echoes were queued
        // behind pushes.
        if (next_echo++ == 0)
          pushes_before_first_echo = next_push;
      }
    }
    // The texts came while the socket was full of pushes.
    EXPECT_GT(pushes_before_first_echo, 0u);
    EXPECT_TRUE(client.NothingPending());
    // Stopping ends the stream, so no push was added while the frames were read.
    EXPECT_EQ(pushes, server.pushes_sent());
    EXPECT_FALSE(server.stream_waiting());
  }
}

TEST(WsTestServerTest, ActsOnTheNewestConnectionAndStopsCleanly) {
  WsTestServer server;
  EXPECT_FALSE(server.SendText("not running"));
  ASSERT_TRUE(server.Start());
  EXPECT_FALSE(server.SendText("no client"));
  Client first;
  ASSERT_TRUE(first.Connect(server));
  ASSERT_TRUE(first.Open());
  Client second;
  ASSERT_TRUE(second.Connect(server));
  ASSERT_TRUE(second.Open());
  // Sent to the newest connection only; the first client receives nothing.
  ASSERT_TRUE(server.SendText("to the second"));
  EXPECT_EQ("to the second", second.ReadPayload());
  EXPECT_TRUE(first.NothingPending());
  std::vector<WsUpgradeRequest> requests = server.upgrade_requests();
  ASSERT_EQ(2u, requests.size());
  // The second upgrade belongs to connection 2.
  EXPECT_EQ(2u, requests[1].connection);
  EXPECT_EQ(2u, server.login_count());
  EXPECT_EQ(2u, server.open_connections());

  server.Stop();
  // Stop ends every open connection, so both clients see the end of their streams.
  EXPECT_FALSE(first.ReadMore());
  EXPECT_FALSE(second.ReadMore());
  EXPECT_EQ(0u, server.open_connections());
  EXPECT_FALSE(server.SendText("stopped"));
  // Counts every connection the server accepted, open or not.
  EXPECT_EQ(2u, server.connections());
  // A second Stop on a stopped server must do nothing harmful.
  server.Stop();
}

}  // namespace
}  // namespace zek_test
