/*
 * Builds a server SSL_CTX around a fresh ECDSA P-256 leaf for the given names. The leaf is issued
 * by a new test CA, or is self-signed. The CA and the leaf come back through the out-parameters so
 * a test's client can trust them. Two small helpers read the SNI name a client asked for and take
 * the bytes written to a memory BIO.
 */
#include "tests/support/tls_server_context.h"
#include "tests/support/tls_ptr.h"

#include <gtest/gtest.h>

namespace zek_test {

zek_test::TlsPtr<SSL_CTX> MakeTlsServerContext(const std::string& common_name,
                                               const std::vector<std::string>& dns_names,
                                               const std::vector<std::string>& ip_addresses,
                                               TestCertificate* ca,
                                               TestCertificate* leaf,
                                               bool self_signed) {
  // A self-signed leaf leaves *ca as it was.
  if (!self_signed)
    *ca = MakeCa();
  CertOptions cert_options;
  cert_options.common_name = common_name;
  cert_options.dns_names = dns_names;
  cert_options.ip_addresses = ip_addresses;
  cert_options.serial = 2;
  *leaf = MakeCertificate(cert_options, KeyType::kEcdsaP256, self_signed ? nullptr : ca);
  // MakeCertificate returns an empty certificate on failure, so a missing cert means the build
  // failed.
  if ((!self_signed && !ca->cert) || !leaf->cert) {
    ADD_FAILURE() << "cannot make the server's certificate";
    return nullptr;
  }
  zek_test::TlsPtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  if (!ctx || !SSL_CTX_use_certificate(ctx.get(), leaf->cert.get()) ||
      !SSL_CTX_use_PrivateKey(ctx.get(), leaf->key.get())) {
    ADD_FAILURE() << "cannot set up the server's TLS context";
    return nullptr;
  }
  return ctx;
}

bool RequestedServerName(const SSL* ssl, std::string* name) {
  const char* host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // An empty name and false when the client sent no SNI host name.
  name->assign(host != nullptr ? host : "");
  return host != nullptr;
}

std::string DrainBio(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out;
  if (len > 0) {
    out.assign(data, static_cast<size_t>(len));
    // Emptying the BIO makes the next call return only bytes written after this one.
    BIO_reset(bio);
  }
  return out;
}

}  // namespace zek_test
