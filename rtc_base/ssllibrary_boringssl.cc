#include <openssl/err.h>

#include "rtc_base/ssllibrary.h"

namespace rtc {
namespace ssllibrary {

void LoadErrorStrings() {
  SSL_load_error_strings();
  ERR_load_BIO_strings();
}

uint32_t GetErrorLine(const char** file, int* line) {
  return ERR_get_error_line(file, line);
}

bool ConfigureClientContext(SSL_CTX* ctx, const char* rules) {
  // The library's own defaults are the versions, groups and signature
  // algorithms the layer offers.
  return SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(ctx, rules) == 1;
}

void SetReadAheadBuffer(SSL* /*ssl*/, size_t /*length*/) {}

void RequestOcspAndSct(SSL* ssl) {
  SSL_enable_ocsp_stapling(ssl);
  SSL_enable_signed_cert_timestamps(ssl);
}

int GetError(const SSL* ssl, int ret) {
  return SSL_get_error(ssl, ret);
}

void FreeConnection(SSL* ssl) {
  SSL_free(ssl);
}

}  // namespace ssllibrary
}  // namespace rtc
