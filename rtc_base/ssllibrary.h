#ifndef RTC_BASE_SSLLIBRARY_H_
#define RTC_BASE_SSLLIBRARY_H_

#include <openssl/ssl.h>

#include <stddef.h>
#include <stdint.h>

// The few calls in which the TLS libraries that zekcore builds against differ:
// the system's OpenSSL 3 (ssllibrary_openssl.cc, the default) and BoringSSL
// (ssllibrary_boringssl.cc). Everything else of the TLS layer calls the API the
// two share.
namespace rtc {
namespace ssllibrary {

// Loads the error texts of the library's SSL and BIO parts.
void LoadErrorStrings();

// Takes the oldest error off this thread's queue, with the source file and line
// that queued it; 0 when the queue is empty.
uint32_t GetErrorLine(const char** file, int* line);

// Makes a client context offer what the TLS layer has always offered: TLS 1.0
// to 1.3, the cipher suites that `rules` select in BoringSSL, the groups X25519,
// P-256 and P-384, and BoringSSL's signature algorithms. False when the library
// refuses one of them.
bool ConfigureClientContext(SSL_CTX* ctx, const char* rules);

// Asks the server for a stapled OCSP response and for signed certificate
// timestamps. Neither answer is examined.
void RequestOcspAndSct(SSL* ssl);

// Lets one read of the socket take in up to `length` bytes of records where the
// library reads ahead (OpenSSL). BoringSSL, which reads no further than the record it
// needs, has no such setting: nothing changes there.
void SetReadAheadBuffer(SSL* ssl, size_t length);

// SSL_get_error, with a stream that ends without close_notify reported as
// SSL_ERROR_SYSCALL in both libraries (OpenSSL 3 reports it as SSL_ERROR_SSL).
int GetError(const SSL* ssl, int ret);

// Frees a connection. Its session stays resumable however the connection ended
// (OpenSSL would otherwise drop the session of a connection freed without a
// close_notify from the cache that holds it).
void FreeConnection(SSL* ssl);

}  // namespace ssllibrary
}  // namespace rtc

#endif  // RTC_BASE_SSLLIBRARY_H_
