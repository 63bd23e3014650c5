// ctest-labels: threading
// The loopback TLS server of tests/support, checked with a plain blocking
// client of the TLS library, so that the adapter's tests stand on a peer
// known to behave.

#include "tests/support/tls_test_server.h"
#include "rtc_base/ssllibrary.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/tls_ptr.h"
#include "tests/support/wait.h"

namespace zek_test {
namespace {

using Mode = TlsTestServer::Mode;

// A blocking TCP connection to the server, with a 5 s receive time-out so no
// check can hang.
int ConnectTo(uint16_t port) {
  // The 5 s receive time-out also bounds SSL_read, which reads through this descriptor.
  // TCP_NODELAY turns Nagle off, so each small record is sent at once.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // On failure it records a non-fatal test failure and returns -1. Callers that use the descriptor
  // directly check it with ASSERT_GE.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ADD_FAILURE() << "connect: " << strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// A blocking TLS client over one TCP connection. The context is built from TLS_method, so any
// version both sides support may be negotiated.
struct Client {
  int fd = -1;
  zek_test::TlsPtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
  zek_test::TlsPtr<SSL> ssl;

  // The SSL object is freed before its descriptor is closed, so it never holds a closed
  // descriptor.
  ~Client() {
    ssl.reset();
    if (fd >= 0)
      close(fd);
  }

  // The handshake's result: 1 on success.
  int Connect(uint16_t port, const char* sni) {
    // If the TCP connect failed, fd is -1, and SSL_connect then fails instead of returning 1.
    fd = ConnectTo(port);
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (sni)
      SSL_set_tlsext_host_name(ssl.get(), sni);
    // The error queue is cleared so that what the handshake leaves there is its own.
    ERR_clear_error();
    return SSL_connect(ssl.get());
  }

  bool WriteAll(const std::string& data) {
    // Partial writes are off by default, so a blocking SSL_write returns the full size only once
    // every record has gone. 70000 bytes go out as five records of at most 16384.
    return SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }

  std::string ReadExactly(size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
      // One SSL_read yields at most one record's plaintext. 70000 bytes therefore take at least
      // five reads: four of 16384, then 4464. An error or the time-out ends the loop early, and
      // the short result fails the caller's comparison.
      int r = SSL_read(ssl.get(), buf, static_cast<int>(std::min(sizeof(buf), n - out.size())));
      if (r <= 0)
        break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(TlsTestServerTest, EchoesRecordsOfEverySizeAndRecordsTheServerName) {
  TlsTestServer server;
  ASSERT_TRUE(server.Start());
  Client client;
  ASSERT_EQ(1, client.Connect(server.port(), "localhost"));
  std::string all;
  // The sizes are one byte, exactly one full record, one byte past it (two records), and several
  // records. Each echo is read back before the next write.
  for (size_t size : {size_t{1}, size_t{16384}, size_t{16385}, size_t{70000}}) {
    std::string data = Pattern(size);
    ASSERT_TRUE(client.WriteAll(data));
    EXPECT_EQ(data, client.ReadExactly(size)) << size;
    all += data;
  }
  // The server's totals cover every write on the connection, in order.
  EXPECT_EQ(all, server.received());
  EXPECT_EQ(all.size(), server.sent_size());
  EXPECT_TRUE(server.sni_seen());
  EXPECT_EQ("localhost", server.sni());
  EXPECT_FALSE(server.plaintext_seen());
  EXPECT_EQ(1u, server.handshakes());
}

TEST(TlsTestServerTest, TellsAClientHelloWithoutServerName) {
  TlsTestServer server;
  ASSERT_TRUE(server.Start());
  Client client;
  ASSERT_EQ(1, client.Connect(server.port(), nullptr));
  EXPECT_FALSE(server.sni_seen());
}

TEST(TlsTestServerTest, FlagsPlaintextAndHangsUp) {
  TlsTestServer server;
  ASSERT_TRUE(server.Start());
  int fd = ConnectTo(server.port());
  ASSERT_GE(fd, 0);
  const char kRequest[] = "GET / HTTP/1.1\r\n\r\n";
  // sizeof counts the terminating zero, so one is taken off.
  ASSERT_EQ(static_cast<ssize_t>(sizeof(kRequest) - 1),
            send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL));
  char buf[256];
  // Whatever alert comes first, the stream then ends.
  while (recv(fd, buf, sizeof(buf), 0) > 0) {
  }
  EXPECT_TRUE(server.plaintext_seen());
  EXPECT_EQ(0u, server.received_size());
  EXPECT_EQ(0u, server.handshakes());
  close(fd);
}

TEST(TlsTestServerTest, CountsClientsThatLeave) {
  TlsTestServer server;
  ASSERT_TRUE(server.Start());
  {
    Client client;
    ASSERT_EQ(1, client.Connect(server.port(), "localhost"));
  }
  // The server notices the close on its own thread after the client is destroyed, so the count is
  // polled.
  EXPECT_TRUE(WaitUntil([&] { return server.peer_closes() == 1; }));
}

TEST(TlsTestServerTest, HandshakeFaultsFailTheClient) {
  for (Mode mode : {Mode::kCloseMidHandshake, Mode::kGarbage}) {
    TlsTestServer::Options options;
    options.mode = mode;
    TlsTestServer server(options);
    ASSERT_TRUE(server.Start());
    Client client;
    EXPECT_NE(1, client.Connect(server.port(), "localhost")) << static_cast<int>(mode);
    EXPECT_EQ(0u, server.handshakes());
    // The connection is counted even though no handshake completed.
    EXPECT_EQ(1u, server.connections());
  }
}

TEST(TlsTestServerTest, DataPathFaultsComeAfterTheAgreedBytes) {
  struct Case {
    Mode mode;
    int expected_error;  // of the SSL_read after the echo
  } cases[] = {
      {Mode::kCorruptRecord, SSL_ERROR_SSL},
      {Mode::kCloseNotify, SSL_ERROR_ZERO_RETURN},
      // A stream that ends without close_notify is an unexpected EOF: a syscall
      // error with nothing in errno, as the TLS layer reads either library.
      {Mode::kFin, SSL_ERROR_SYSCALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TlsTestServer::Options options;
    options.mode = c.mode;
    // The fault comes after exactly the 5 bytes of "hello", so the echo arrives intact before it.
    options.fault_after_bytes = 5;
    TlsTestServer server(options);
    ASSERT_TRUE(server.Start());
    Client client;
    ASSERT_EQ(1, client.Connect(server.port(), "localhost"));
    ASSERT_TRUE(client.WriteAll("hello"));
    EXPECT_EQ("hello", client.ReadExactly(5));
    char buf[16];
    // The error queue is cleared so that GetError judges this read alone.
    ERR_clear_error();
    int r = SSL_read(client.ssl.get(), buf, sizeof(buf));
    EXPECT_LE(r, 0);
    int err = rtc::ssllibrary::GetError(client.ssl.get(), r);
    EXPECT_EQ(c.expected_error, err);
    if (c.mode == Mode::kCloseNotify) {
      // The TCP stream stays open: nothing more and no FIN.
      char byte;
      // A FIN would make recv return 0. -1 with EAGAIN means nothing is buffered and the stream is
      // still open.
      EXPECT_EQ(-1, recv(client.fd, &byte, 1, MSG_DONTWAIT));
      EXPECT_EQ(EAGAIN, errno);
    }
  }
}

TEST(TlsTestServerTest, StopsReadingOnRequest) {
  TlsTestServer::Options options;
  options.reading = false;
  TlsTestServer server(options);
  ASSERT_TRUE(server.Start());
  Client client;
  ASSERT_EQ(1, client.Connect(server.port(), "localhost"));
  ASSERT_TRUE(client.WriteAll("ping"));
  // With reading off, the server has taken none of the 4 bytes yet. They wait in its socket until
  // SetReading(true).
  EXPECT_EQ(0u, server.received_size());
  server.SetReading(true);
  EXPECT_TRUE(server.WaitForReceived(4));
  EXPECT_EQ("ping", client.ReadExactly(4));
}

}  // namespace
}  // namespace zek_test
