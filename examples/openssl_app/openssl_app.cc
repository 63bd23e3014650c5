// An app that does TLS of its own with the system's OpenSSL (as an app with an HTTPS
// client does) before, during and after a zekcore session: one process, one TLS
// library, shared by the app and the core.
//
//   openssl_app '<parameter text>'
//
// Each of the app's TLS rounds makes a new key and self-signed certificate, runs a
// client and a server handshake against each other through a BIO pair, checks the
// server's certificate by name against that certificate alone, exchanges a request
// and an answer, and checks the answer's SHA-256. Meanwhile the core connects, sends
// a JSON text and waits for its echo. Exits 0 when every round succeeded, at least one
// of them while the session was up, and the echo and the disconnect came.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <zekcore/libzekcore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavix::im::ZEkEventCode;

bool Fail(const char* what) {
  fprintf(stderr, "own TLS: %s\n", what);
  ERR_print_errors_fp(stderr);
  return false;
}

// One handshake and one request between a client and a server of the app's own.
bool OwnTlsRound() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL* server = nullptr;
  SSL* client = nullptr;
  bool ok = false;
  do {
    if (key == nullptr || cert == nullptr || server_ctx == nullptr || client_ctx == nullptr) {
      Fail("cannot make the key, certificate or contexts");
      break;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("app.test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:app.test");
    if (san == nullptr || !X509_add_ext(cert, san, -1) || !X509_sign(cert, key, EVP_sha256())) {
      X509_EXTENSION_free(san);
      Fail("cannot sign the certificate");
      break;
    }
    X509_EXTENSION_free(san);
    if (!SSL_CTX_use_certificate(server_ctx, cert) || !SSL_CTX_use_PrivateKey(server_ctx, key) ||
        !X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), cert)) {
      Fail("cannot set up the contexts");
      break;
    }
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
    server = SSL_new(server_ctx);
    client = SSL_new(client_ctx);
    BIO* client_bio = nullptr;
    BIO* server_bio = nullptr;
    if (server == nullptr || client == nullptr ||
        !BIO_new_bio_pair(&client_bio, 0, &server_bio, 0)) {
      Fail("cannot make the sessions");
      break;
    }
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_tlsext_host_name(client, "app.test");
    SSL_set1_host(client, "app.test");
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    int client_done = 0, server_done = 0;
    for (int i = 0; i < 100 && (client_done != 1 || server_done != 1); ++i) {
      if (client_done != 1)
        client_done = SSL_do_handshake(client);
      if (server_done != 1)
        server_done = SSL_do_handshake(server);
    }
    if (client_done != 1 || server_done != 1 || SSL_get_verify_result(client) != X509_V_OK) {
      Fail("the handshake did not finish");
      break;
    }
    const std::string request = "GET /history HTTP/1.1\r\nHost: app.test\r\n\r\n";
    char buffer[256];
    if (SSL_write(client, request.data(), static_cast<int>(request.size())) <= 0 ||
        SSL_read(server, buffer, sizeof(buffer)) != static_cast<int>(request.size())) {
      Fail("the request did not arrive");
      break;
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]";
    unsigned char sent_digest[EVP_MAX_MD_SIZE], got_digest[EVP_MAX_MD_SIZE];
    unsigned int sent_size = 0, got_size = 0;
    EVP_Digest(answer.data(), answer.size(), sent_digest, &sent_size, EVP_sha256(), nullptr);
    int got = 0;
    if (SSL_write(server, answer.data(), static_cast<int>(answer.size())) <= 0 ||
        (got = SSL_read(client, buffer, sizeof(buffer))) <= 0 ||
        !EVP_Digest(buffer, static_cast<size_t>(got), got_digest, &got_size, EVP_sha256(),
                    nullptr) ||
        got_size != sent_size ||
        std::string(reinterpret_cast<char*>(got_digest), got_size) !=
            std::string(reinterpret_cast<char*>(sent_digest), sent_size)) {
      Fail("the answer did not arrive whole");
      break;
    }
    ok = true;
  } while (false);
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  SSL_CTX_free(server_ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

// The core calls the observer on its own worker thread; main() waits on what it saw.
class Observer : public tavix::im::ZEkCoreObserver {
 public:
  void OnZEkCoreEvent(ZEkEventCode code, int error_code, const char* context) override {
    printf("event %d (%d) \"%s\"\n", static_cast<int>(code), error_code, context);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(code);
    changed_.notify_all();
  }
  void OnZEkCoreMessage(const char* data, int length) override {
    printf("message %.*s\n", length, data);
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(data, static_cast<size_t>(length));
    changed_.notify_all();
  }
  bool WaitForEvent(ZEkEventCode code) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] {
      for (ZEkEventCode seen : events_)
        if (seen == code)
          return true;
      return false;
    });
  }
  bool WaitForMessage(const std::string& text) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(15), [&] {
      for (const std::string& seen : messages_)
        if (seen == text)
          return true;
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ZEkEventCode> events_;   // guarded by mutex_
  std::vector<std::string> messages_;  // guarded by mutex_
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s '<parameter text>'\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!OwnTlsRound())
    return 1;
  printf("own TLS before the session: ok\n");

  // The app's TLS goes on, on a thread of its own, for the whole session.
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<int> rounds{0};
  std::thread background([&] {
    while (!stop) {
      if (!OwnTlsRound()) {
        failed = true;
        return;
      }
      ++rounds;
    }
  });

  Observer observer;
  Initialize(&observer);
  ConnectImServer(argv[1]);
  const std::string text = R"({"text":"hi"})";
  bool echoed = false;
  if (observer.WaitForEvent(tavix::im::kEventConnected)) {
    const int before = rounds;
    SendUserMessage(text.data(), static_cast<int>(text.size()), tavix::im::kMsgText);
    echoed = observer.WaitForMessage(text);
    // At least one of the app's rounds ran while the session was up.
    while (echoed && !failed && rounds == before)
      std::this_thread::yield();
  }
  DisConnectImServer();
  const bool disconnected = observer.WaitForEvent(tavix::im::kEventDisconnected);
  UnInitialize();
  stop = true;
  background.join();
  printf("own TLS during the session: %s (%d rounds)\n", failed ? "failed" : "ok", rounds.load());

  const bool after = OwnTlsRound();
  printf("own TLS after the session: %s\n", after ? "ok" : "failed");
  printf("%s, %s\n", echoed ? "echoed" : "no echo",
         disconnected ? "disconnected" : "no disconnect");
  return echoed && disconnected && !failed && after ? 0 : 1;
}
