#include <openssl/err.h>

#include "rtc_base/ssllibrary.h"

namespace rtc {
namespace ssllibrary {

namespace {

// What BoringSSL makes of the layer's cipher rules
// ("ALL:!SHA256:!SHA384:!aPSK:!ECDSA+SHA1:!ADH:!LOW:!EXP:!MD5"), in its order.
// OpenSSL reads the same rules as a far longer list (DHE, CCM, CAMELLIA, ARIA),
// so its client offers this list instead.
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:DES-CBC3-SHA";
constexpr char kTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr char kGroups[] = "X25519:P-256:P-384";
constexpr char kSignatureAlgorithms[] =
    "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:"
    "RSA+SHA384:rsa_pss_rsae_sha512:RSA+SHA512:RSA+SHA1";

}  // namespace

void LoadErrorStrings() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

uint32_t GetErrorLine(const char** file, int* line) {
  return static_cast<uint32_t>(ERR_get_error_all(file, line, nullptr, nullptr, nullptr));
}

bool ConfigureClientContext(SSL_CTX* ctx, const char* /*rules*/) {
  // Security level 0 lets OpenSSL offer TLS 1.0 and 1.1 and 3DES, as BoringSSL
  // does, and accept the same server keys: old servers keep working, and the
  // chain is not authenticated anyway.
  SSL_CTX_set_security_level(ctx, 0);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 &&
         SSL_CTX_set1_groups_list(ctx, kGroups) == 1 &&
         SSL_CTX_set1_sigalgs_list(ctx, kSignatureAlgorithms) == 1;
}

void SetReadAheadBuffer(SSL* ssl, size_t length) {
  SSL_set_default_read_buffer_len(ssl, length);
}

void RequestOcspAndSct(SSL* ssl) {
  SSL_set_tlsext_status_type(ssl, TLSEXT_STATUSTYPE_ocsp);
  // Permissive: the timestamps are asked for, never checked.
  SSL_enable_ct(ssl, SSL_CT_VALIDATION_PERMISSIVE);
}

int GetError(const SSL* ssl, int ret) {
  const int error = SSL_get_error(ssl, ret);
  if (error == SSL_ERROR_SSL) {
    const unsigned long queued = ERR_peek_error();
    if (ERR_GET_LIB(queued) == ERR_LIB_SSL &&
        ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_get_error();
      return SSL_ERROR_SYSCALL;
    }
  }
  return error;
}

void FreeConnection(SSL* ssl) {
  if (ssl != nullptr)
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_SENT_SHUTDOWN);
  SSL_free(ssl);
}

}  // namespace ssllibrary
}  // namespace rtc
