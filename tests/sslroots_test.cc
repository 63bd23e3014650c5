/*
 * Checks the certificate table from rtc_base/sslroots.h at three levels: the two parallel arrays
 * agree in length and hold no empty entries, the blobs lie one after another in memory, and each
 * blob parses with OpenSSL as a distinct, self-issued CA certificate that an X509_STORE accepts.
 * ParseEntry is the shared parser used by the last two tests.
 */
#include "rtc_base/sslroots.h"
#include "tests/support/tls_ptr.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <iterator>
#include <set>
#include <string>

namespace {

// Returns a null holder when entry i is not DER X.509. d2i_X509 moves p past the bytes it
// consumed, so after a successful parse p must land exactly on the blob's end.
zek_test::TlsPtr<X509> ParseEntry(size_t i) {
  const unsigned char* p = kSSLCertCertificateList[i];
  zek_test::TlsPtr<X509> cert(
      d2i_X509(nullptr, &p, static_cast<long>(kSSLCertCertificateSizeList[i])));
  if (cert) {
    // The whole blob is the certificate: nothing is left over or borrowed
    // from the next entry.
    EXPECT_EQ(p, kSSLCertCertificateList[i] + kSSLCertCertificateSizeList[i]) << "entry " << i;
  }
  return cert;
}

TEST(SSLRootsTest, TableIsNotEmptyAndBothListsAgree) {
  ASSERT_GT(kSSLCertCertificateCount, 0u);
  EXPECT_EQ(std::size(kSSLCertCertificateList), kSSLCertCertificateCount);
  EXPECT_EQ(std::size(kSSLCertCertificateSizeList), kSSLCertCertificateCount);
  for (size_t i = 0; i < kSSLCertCertificateCount; ++i) {
    EXPECT_NE(kSSLCertCertificateList[i], nullptr) << "entry " << i;
    EXPECT_GT(kSSLCertCertificateSizeList[i], 0u) << "entry " << i;
  }
}

// With sizes 100 and 80, entry 1 must start at entry 0 plus 100 and entry 2 at entry 1 plus 80.
TEST(SSLRootsTest, BlobsLieBackToBackInTableOrder) {
  for (size_t i = 1; i < kSSLCertCertificateCount; ++i) {
    EXPECT_EQ(kSSLCertCertificateList[i],
              kSSLCertCertificateList[i - 1] + kSSLCertCertificateSizeList[i - 1])
        << "entry " << i;
  }
}

TEST(SSLRootsTest, EveryEntryIsADistinctSelfSignedCertificateAuthority) {
  std::set<std::string> seen;
  for (size_t i = 0; i < kSSLCertCertificateCount; ++i) {
    zek_test::TlsPtr<X509> cert = ParseEntry(i);
    ASSERT_TRUE(cert) << "entry " << i << " is not DER X.509";
    // Passing the certificate as both issuer and subject asks whether it could have issued itself.
    EXPECT_EQ(X509_check_issued(cert.get(), cert.get()), X509_V_OK) << "entry " << i;
    // Only 1 is accepted, so other positive CA kinds fail here.
    EXPECT_EQ(X509_check_ca(cert.get()), 1) << "entry " << i;
    const std::string der(reinterpret_cast<const char*>(kSSLCertCertificateList[i]),
                          kSSLCertCertificateSizeList[i]);
    // Duplicates are judged by identical DER bytes, not by subject name.
    EXPECT_TRUE(seen.insert(der).second) << "entry " << i << " repeats an earlier one";
  }
}

TEST(SSLRootsTest, WholeTableLoadsIntoAStore) {
  zek_test::TlsPtr<X509_STORE> store(X509_STORE_new());
  ASSERT_TRUE(store);
  size_t added = 0;
  for (size_t i = 0; i < kSSLCertCertificateCount; ++i) {
    zek_test::TlsPtr<X509> cert = ParseEntry(i);
    ASSERT_TRUE(cert);
    if (X509_STORE_add_cert(store.get(), cert.get())) {
      ++added;
    }
  }
  EXPECT_EQ(added, kSSLCertCertificateCount);
  // The object count must also match, so an add that succeeds without storing a new object is
  // still caught.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())),
            static_cast<int>(kSSLCertCertificateCount));
}

}  // namespace
