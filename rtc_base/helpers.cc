/*
 * Supplies process-wide random bytes and UUID strings from one lazily created generator backed by
 * the TLS library's random source; InitRandom passes a seed on to it.
 */
#include "rtc_base/helpers.h"

#include <openssl/rand.h>

#include <memory>

#include "rtc_base/checks.h"
#include "rtc_base/logging.h"

namespace rtc {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kUuidVariant[] = "89ab";

// Created on first use and kept until the process ends, so late users during
// shut-down still find it.
std::unique_ptr<RandomGenerator>& GetGlobalRng() {
  static std::unique_ptr<RandomGenerator>* global_rng =
      new std::unique_ptr<RandomGenerator>(new SecureRandomGenerator());
  return *global_rng;
}

RandomGenerator& Rng() {
  return *GetGlobalRng();
}

}  // namespace

bool SecureRandomGenerator::Init(const void* /*seed*/, size_t /*len*/) {
  return true;
}

bool SecureRandomGenerator::Generate(void* buf, size_t len) {
  // RAND_bytes reports success as a positive result; zero or negative counts as failure.
  return RAND_bytes(static_cast<uint8_t*>(buf), len) > 0;
}

bool InitRandom(int seed) {
  // The int's own in-memory bytes serve as the seed.
  return InitRandom(reinterpret_cast<const char*>(&seed), sizeof(seed));
}

bool InitRandom(const char* seed, size_t len) {
  if (!Rng().Init(seed, len)) {
    RTC_LOG(LS_ERROR) << "Failed to init random generator!";
    return false;
  }
  return true;
}

bool CreateRandomBytes(void* buffer, size_t length) {
  return Rng().Generate(buffer, length);
}

std::string CreateRandomUuid() {
  // One byte per hex digit: 8+4+3+1+3+12 = 31, with byte 15 spent on the variant character; a
  // generator failure aborts through RTC_CHECK.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[31]);
  RTC_CHECK(Rng().Generate(bytes.get(), 31));

  std::string str;
  str.reserve(36);
  auto digits = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      str.push_back(kHex[bytes[i] & 0x0F]);
  };
  digits(0, 8);
  str.push_back('-');
  digits(8, 12);
  str.push_back('-');
  str.push_back('4');
  digits(12, 15);
  str.push_back('-');
  // The low two bits pick 8, 9, a or b; a byte of 0x06 gives index 2, so 'a'.
  str.push_back(kUuidVariant[bytes[15] & 3]);
  digits(16, 19);
  str.push_back('-');
  digits(19, 31);
  return str;
}

}  // namespace rtc
