#include "rtc_base/opensslidentity.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc_base/opensslcertificate.h"
#include "rtc_base/opensslutility.h"
#include "tests/support/test_certs.h"
#include "tests/support/tls_memory_pair.h"
#include "tests/support/tls_ptr.h"

namespace {

using zek_test::CertOptions;
using zek_test::KeyType;
using zek_test::TestCertificate;

// An identity for `key` over the certificates, in chain order.
std::unique_ptr<rtc::OpenSSLIdentity> MakeIdentity(EVP_PKEY* key, std::vector<X509*> chain) {
  std::vector<std::unique_ptr<rtc::SSLCertificate>> certs;
  for (X509* x509 : chain) {
    certs.push_back(std::make_unique<rtc::OpenSSLCertificate>(x509));
  }
  EVP_PKEY_up_ref(key);  // The key pair takes over this reference.
  return std::make_unique<rtc::OpenSSLIdentity>(
      std::make_unique<rtc::OpenSSLKeyPair>(key),
      std::make_unique<rtc::SSLCertChain>(std::move(certs)));
}

zek_test::TlsPtr<EVP_PKEY> ReadPrivateKey(const std::string& pem) {
  zek_test::TlsPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // No pass phrase callback and no pass phrase: only an unencrypted key reads.
  return zek_test::TlsPtr<EVP_PKEY>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

zek_test::TlsPtr<EVP_PKEY> ReadPublicKey(const std::string& pem) {
  zek_test::TlsPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return zek_test::TlsPtr<EVP_PKEY>(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

size_t ChainCertCount(SSL_CTX* ctx) {
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(ctx, &chain);
  return chain ? sk_X509_num(chain) : 0;
}

class OpenSSLIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = zek_test::MakeLocalhostPki();
    ASSERT_TRUE(pki_.leaf.cert && pki_.ca.cert);
  }
  zek_test::TestPki pki_;
};

TEST_F(OpenSSLIdentityTest, KeyPairExportsUnencryptedPem) {
  for (KeyType type : {KeyType::kEcdsaP256, KeyType::kRsa2048}) {
    zek_test::TlsPtr<EVP_PKEY> key = zek_test::MakeKey(type);
    ASSERT_TRUE(key);
    EVP_PKEY_up_ref(key.get());
    rtc::OpenSSLKeyPair pair(key.get());
    EXPECT_EQ(pair.pkey(), key.get());

    const std::string private_pem = pair.PrivateKeyToPEMString();
    EXPECT_EQ(private_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << private_pem;
    EXPECT_EQ(private_pem.find("ENCRYPTED"), std::string::npos);
    zek_test::TlsPtr<EVP_PKEY> read_private = ReadPrivateKey(private_pem);
    ASSERT_TRUE(read_private);
    EXPECT_EQ(EVP_PKEY_cmp(read_private.get(), key.get()), 1);

    const std::string public_pem = pair.PublicKeyToPEMString();
    EXPECT_EQ(public_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << public_pem;
    EXPECT_EQ(public_pem.find("PRIVATE"), std::string::npos);
    zek_test::TlsPtr<EVP_PKEY> read_public = ReadPublicKey(public_pem);
    ASSERT_TRUE(read_public);
    EXPECT_EQ(EVP_PKEY_cmp(read_public.get(), key.get()), 1);
  }
}

TEST_F(OpenSSLIdentityTest, KeyPairReferenceOutlivesTheOriginal) {
  auto pair =
      std::make_unique<rtc::OpenSSLKeyPair>(zek_test::MakeKey(KeyType::kEcdsaP256).release());
  const std::string pem = pair->PrivateKeyToPEMString();
  std::unique_ptr<rtc::OpenSSLKeyPair> copy(pair->GetReference());
  EXPECT_EQ(copy->pkey(), pair->pkey());
  pair.reset();
  EXPECT_EQ(copy->PrivateKeyToPEMString(), pem);
}

TEST_F(OpenSSLIdentityTest, AccessorsAndReferenceCopies) {
  auto identity = MakeIdentity(pki_.leaf.key.get(), {pki_.leaf.cert.get(), pki_.ca.cert.get()});
  EXPECT_EQ(identity->certificate().x509(), pki_.leaf.cert.get());
  ASSERT_EQ(identity->cert_chain().GetSize(), 2u);
  EXPECT_EQ(static_cast<const rtc::OpenSSLCertificate&>(identity->cert_chain().Get(1)).x509(),
            pki_.ca.cert.get());
  const std::string private_pem = identity->PrivateKeyToPEMString();
  const std::string public_pem = identity->PublicKeyToPEMString();
  EXPECT_EQ(private_pem, pki_.leaf.KeyPem());
  const std::string cert_pem = identity->certificate().ToPEMString();
  pki_.leaf.key.reset();
  pki_.leaf.cert.reset();

  // The copy works on after the original is gone, and the original after
  // its copy is gone.
  std::unique_ptr<rtc::OpenSSLIdentity> copy(identity->GetReference());
  std::unique_ptr<rtc::SSLIdentity> second(copy->GetReference());
  identity.reset();
  EXPECT_EQ(copy->PrivateKeyToPEMString(), private_pem);
  EXPECT_EQ(copy->PublicKeyToPEMString(), public_pem);
  EXPECT_EQ(copy->certificate().ToPEMString(), cert_pem);
  EXPECT_EQ(copy->cert_chain().GetSize(), 2u);
  copy.reset();
  EXPECT_EQ(second->certificate().ToPEMString(), cert_pem);
  EXPECT_EQ(second->PrivateKeyToPEMString(), private_pem);
}

TEST_F(OpenSSLIdentityTest, ConfigureIdentityInstallsCertificateKeyAndIntermediates) {
  for (size_t chain_length : {1u, 2u}) {
    SCOPED_TRACE(chain_length);
    std::vector<X509*> chain = {pki_.leaf.cert.get(), pki_.ca.cert.get()};
    chain.resize(chain_length);
    auto identity = MakeIdentity(pki_.leaf.key.get(), chain);
    zek_test::TlsPtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    ASSERT_TRUE(identity->ConfigureIdentity(ctx.get()));
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx.get()), pki_.leaf.cert.get()), 0);
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
    EXPECT_EQ(ChainCertCount(ctx.get()), chain_length - 1);
  }
}

TEST_F(OpenSSLIdentityTest, ConfiguredServerCompletesAVerifiedHandshake) {
  // The server's chain carries an intermediate: the client trusts only the
  // root, so the handshake verifies only if the intermediate is sent.
  CertOptions intermediate_options;
  intermediate_options.common_name = "zekcore test intermediate";
  intermediate_options.is_ca = true;
  intermediate_options.serial = 3;
  TestCertificate intermediate =
      zek_test::MakeCertificate(intermediate_options, KeyType::kEcdsaP256, &pki_.ca);
  CertOptions leaf_options;
  leaf_options.dns_names = {"localhost"};
  leaf_options.serial = 4;
  TestCertificate leaf =
      zek_test::MakeCertificate(leaf_options, KeyType::kEcdsaP256, &intermediate);
  ASSERT_TRUE(leaf.cert);

  auto identity = MakeIdentity(leaf.key.get(), {leaf.cert.get(), intermediate.cert.get()});
  zek_test::TlsPtr<SSL_CTX> server_ctx(SSL_CTX_new(TLS_method()));
  ASSERT_TRUE(identity->ConfigureIdentity(server_ctx.get()));

  zek_test::TlsPtr<SSL_CTX> client_ctx(SSL_CTX_new(TLS_method()));
  ASSERT_TRUE(X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), pki_.ca.cert.get()));
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);

  zek_test::TlsMemoryPair pair;
  ASSERT_TRUE(pair.Init(client_ctx.get(), server_ctx.get()));
  ASSERT_TRUE(pair.Handshake());
  EXPECT_EQ(SSL_get_verify_result(pair.client.get()), X509_V_OK);
  EXPECT_TRUE(rtc::openssl::VerifyPeerCertMatchesHost(pair.client.get(), "localhost"));
}

TEST_F(OpenSSLIdentityTest, KeyThatDoesNotMatchTheCertificateIsRefusedAndLogged) {
  zek_test::TlsPtr<EVP_PKEY> other = zek_test::MakeKey(KeyType::kEcdsaP256);
  auto identity = MakeIdentity(other.get(), {pki_.leaf.cert.get()});
  zek_test::TlsPtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  ERR_clear_error();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(identity->ConfigureIdentity(ctx.get()));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("(opensslutility.cc:"), std::string::npos) << log;
  EXPECT_NE(log.find("Configuring key and certificate: error:"), std::string::npos) << log;
  EXPECT_EQ(log.find("Configuring intermediate certificate"), std::string::npos) << log;
  // Every queued error was logged, and so taken off the queue.
  EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
