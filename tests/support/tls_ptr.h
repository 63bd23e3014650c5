#ifndef TESTS_SUPPORT_TLS_PTR_H_
#define TESTS_SUPPORT_TLS_PTR_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zek_test {

// Owning pointers to the TLS library's objects, with the free function each one
// needs; the tests build against OpenSSL and BoringSSL alike.
template <typename T>
struct TlsFree;

#define ZEK_TLS_FREE(type, fn)                \
  template <>                                 \
  struct TlsFree<type> {                      \
    void operator()(type* p) const { fn(p); } \
  };
ZEK_TLS_FREE(BIGNUM, BN_free)
ZEK_TLS_FREE(BIO, BIO_free)
ZEK_TLS_FREE(EC_KEY, EC_KEY_free)
ZEK_TLS_FREE(EVP_PKEY, EVP_PKEY_free)
ZEK_TLS_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
ZEK_TLS_FREE(RSA, RSA_free)
ZEK_TLS_FREE(SSL, SSL_free)
ZEK_TLS_FREE(SSL_CTX, SSL_CTX_free)
ZEK_TLS_FREE(X509, X509_free)
ZEK_TLS_FREE(X509_EXTENSION, X509_EXTENSION_free)
ZEK_TLS_FREE(X509_STORE, X509_STORE_free)
#undef ZEK_TLS_FREE

template <typename T>
using TlsPtr = std::unique_ptr<T, TlsFree<T>>;

// A new empty session: the one call of the tests whose form the two libraries
// do not share.
inline SSL_SESSION* NewBlankSession(SSL_CTX* ctx) {
#ifdef OPENSSL_IS_BORINGSSL
  return SSL_SESSION_new(ctx);
#else
  (void)ctx;
  return SSL_SESSION_new();
#endif
}

}  // namespace zek_test

#endif  // TESTS_SUPPORT_TLS_PTR_H_
