/*
 * Generates keys and X.509 v3 certificates with OpenSSL for tests. MakeKey makes a fresh key of
 * the requested type. MakeCertificate fills in version, serial, validity, subject CN, issuer name
 * and extensions, then signs with the issuer's key, or with the certificate's own key for a
 * self-signed one. MakeCa and MakeLocalhostPki are presets over it, and the TestCertificate
 * methods serialize the result to PEM or DER. Each failure is reported with ADD_FAILURE and yields
 * an empty result rather than a partial one.
 */
#include "tests/support/test_certs.h"
#include "tests/support/tls_ptr.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace zek_test {

namespace {

// The memory BIO's buffer is not NUL-terminated, so it is copied by length; a length of 0 or an
// error gives an empty string.
std::string BioContents(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0)
    return std::string();
  return std::string(data, static_cast<size_t>(len));
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // The context names issuer and subject so that values such as "hash" can be computed from the
  // certificates. -1 below appends the extension after any already present.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  zek_test::TlsPtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1);
}

}  // namespace

zek_test::TlsPtr<EVP_PKEY> MakeKey(KeyType type) {
  zek_test::TlsPtr<EVP_PKEY> pkey;
  switch (type) {
    case KeyType::kEcdsaP256: {
      zek_test::TlsPtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
      pkey.reset(EVP_PKEY_new());
      if (!ec || !pkey || !EC_KEY_generate_key(ec.get()) ||
          !EVP_PKEY_assign_EC_KEY(pkey.get(), ec.release())) {
        pkey.reset();
      }
      break;
    }
    case KeyType::kRsa2048: {
      zek_test::TlsPtr<RSA> rsa(RSA_new());
      zek_test::TlsPtr<BIGNUM> e(BN_new());
      pkey.reset(EVP_PKEY_new());
      // The public exponent is RSA_F4 (65537), with a 2048-bit modulus.
      if (!rsa || !e || !pkey || !BN_set_word(e.get(), RSA_F4) ||
          !RSA_generate_key_ex(rsa.get(), 2048, e.get(), nullptr) ||
          !EVP_PKEY_assign_RSA(pkey.get(), rsa.release())) {
        pkey.reset();
      }
      break;
    }
    case KeyType::kEd25519: {
      // Ed25519 has no key struct of its own here and goes through the generic EVP key generation.
      zek_test::TlsPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
      EVP_PKEY* raw = nullptr;
      if (ctx && EVP_PKEY_keygen_init(ctx.get()) && EVP_PKEY_keygen(ctx.get(), &raw)) {
        pkey.reset(raw);
      }
      break;
    }
  }
  if (!pkey) {
    ADD_FAILURE() << "key generation failed";
  }
  return pkey;
}

std::string TestCertificate::CertPem() const {
  zek_test::TlsPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert.get())) {
    ADD_FAILURE() << "PEM_write_bio_X509 failed";
    return std::string();
  }
  return BioContents(bio.get());
}

std::string TestCertificate::KeyPem() const {
  zek_test::TlsPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      !PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    ADD_FAILURE() << "PEM_write_bio_PrivateKey failed";
    return std::string();
  }
  return BioContents(bio.get());
}

std::string TestCertificate::CertDer() const {
  uint8_t* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself; it is freed once copied.
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) {
    ADD_FAILURE() << "i2d_X509 failed";
    return std::string();
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

TestCertificate MakeCertificate(const CertOptions& options,
                                KeyType key_type,
                                const TestCertificate* issuer) {
  TestCertificate result;
  if (options.key != nullptr) {
    // The caller's key is only borrowed: taking a reference lets result own one while the caller's
    // pointer stays valid.
    EVP_PKEY_up_ref(options.key);
    result.key.reset(options.key);
  } else {
    result.key = MakeKey(key_type);
  }
  zek_test::TlsPtr<X509> cert(X509_new());
  if (!result.key || !cert) {
    ADD_FAILURE() << "cannot make a certificate";
    return TestCertificate();
  }
  // Without an issuer the certificate is self-signed: its own name becomes the issuer name and its
  // own key signs it.
  X509* issuer_cert = issuer ? issuer->cert.get() : cert.get();
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : result.key.get();

  bool ok = X509_set_version(cert.get(), X509_VERSION_3) &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), options.serial) &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), options.not_before) &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), options.not_after) &&
            X509_set_pubkey(cert.get(), result.key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ok = ok && X509_NAME_add_entry_by_txt(
                 subject, "CN", MBSTRING_UTF8,
                 reinterpret_cast<const unsigned char*>(options.common_name.c_str()), -1, -1, 0);
  ok = ok && X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));

  std::string san;
  for (const std::string& name : options.dns_names) {
    san += (san.empty() ? "DNS:" : ",DNS:") + name;
  }
  for (const std::string& ip : options.ip_addresses) {
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  if (options.is_ca) {
    // A CA gets critical basic constraints and a key usage limited to signing certificates and
    // CRLs. A leaf gets a non-critical CA:FALSE and no key usage.
    ok = ok && AddExtension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExtension(cert.get(), issuer_cert, NID_basic_constraints, "CA:FALSE");
  }
  // "hash" derives the identifier from the certificate's public key, so X509_set_pubkey must come
  // first.
  ok = ok && AddExtension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  if (!san.empty()) {
    ok = ok && AddExtension(cert.get(), issuer_cert, NID_subject_alt_name, san);
  }
  // Signing comes last because the signature covers every field and extension set above. A null
  // digest is what an Ed25519 key takes.
  ok = ok && X509_sign(cert.get(), signing_key, options.digest) > 0;
  if (!ok) {
    ADD_FAILURE() << "cannot build the certificate for " << options.common_name;
    // On any failure the new key is discarded too, and an empty TestCertificate is returned.
    return TestCertificate();
  }
  result.cert = std::move(cert);
  return result;
}

TestCertificate MakeCa(const std::string& common_name, KeyType key_type) {
  CertOptions options;
  options.common_name = common_name;
  options.is_ca = true;
  return MakeCertificate(options, key_type);
}

TestPki MakeLocalhostPki() {
  TestPki pki;
  pki.ca = MakeCa();
  CertOptions options;
  options.common_name = "localhost";
  options.dns_names = {"localhost"};
  options.ip_addresses = {"127.0.0.1", "::1"};
  // The CA keeps the default serial 1, so the leaf takes 2 to differ from it under the same
  // issuer.
  options.serial = 2;
  pki.leaf = MakeCertificate(options, KeyType::kEcdsaP256, &pki.ca);
  return pki;
}

zek_test::TlsPtr<X509> ParsePemCertificate(const std::string& pem) {
  // A read-only view of pem's bytes; only the first certificate in it is parsed.
  zek_test::TlsPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    return nullptr;
  }
  return zek_test::TlsPtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace zek_test
