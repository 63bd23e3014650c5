#include "src/utilities/utf8_validator.h"

#include <string.h>

namespace tavix {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Skips the ASCII bytes at the front: four words at a time through long runs, then a
// word at a time while whole words remain.
const uint8_t* SkipAscii(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 32) {
    uint64_t words[4];
    memcpy(words, p, sizeof(words));
    if ((words[0] | words[1] | words[2] | words[3]) & kHighBits)
      break;
    p += 32;
  }
  while (end - p >= 8) {
    uint64_t word;
    memcpy(&word, p, sizeof(word));
    if (word & kHighBits)
      break;
    p += 8;
  }
  while (p < end && *p < 0x80)
    ++p;
  return p;
}

}  // namespace

bool Utf8Validator::Feed(const char* data, size_t size) {
  if (failed_)
    return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  const uint8_t* const end = p + size;
  // The state in locals: stores to members could alias the bytes read, and the compiler
  // would reload them at every byte.
  unsigned pending = pending_;
  unsigned low = low_;
  unsigned high = high_;
  for (;;) {
    // The rest of the character begun, in this piece or an earlier one.
    while (pending > 0) {
      if (p == end) {
        pending_ = static_cast<uint8_t>(pending);
        low_ = static_cast<uint8_t>(low);
        high_ = static_cast<uint8_t>(high);
        return true;
      }
      if (*p < low || *p > high) {
        failed_ = true;
        return false;
      }
      ++p;
      --pending;
      low = 0x80;
      high = 0xBF;
    }
    // Whole characters, while one fits with room to spare: no state kept between bytes.
    while (end - p >= 4) {
      const unsigned lead = p[0];
      if (lead < 0x80) {
        p = SkipAscii(p, end);
        continue;
      }
      const unsigned c1 = p[1];
      if (lead >= 0xC2 && lead <= 0xDF) {
        if ((c1 & 0xC0) != 0x80)
          break;
        p += 2;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        if (c1 < (lead == 0xE0 ? 0xA0u : 0x80u) || c1 > (lead == 0xED ? 0x9Fu : 0xBFu) ||
            (p[2] & 0xC0) != 0x80)
          break;
        p += 3;
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (c1 < (lead == 0xF0 ? 0x90u : 0x80u) || c1 > (lead == 0xF4 ? 0x8Fu : 0xBFu) ||
            (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
          break;
        p += 4;
      } else {
        break;
      }
    }
    // A fault, or the last bytes: one byte at a time, the state kept across pieces.
    if (p < end && *p < 0x80)
      p = SkipAscii(p, end);
    if (p == end) {
      pending_ = 0;
      low_ = 0x80;
      high_ = 0xBF;
      return true;
    }
    // The lead byte says how many continuation bytes follow; a few leads narrow the
    // first of them, to refuse overlong forms (E0, F0), surrogates (ED) and code points
    // past U+10FFFF (F4). C0, C1 and F5..FF never occur, nor a continuation byte here.
    const unsigned lead = *p++;
    if (lead >= 0xC2 && lead <= 0xDF) {
      pending = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      pending = 2;
      if (lead == 0xE0)
        low = 0xA0;
      else if (lead == 0xED)
        high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      pending = 3;
      if (lead == 0xF0)
        low = 0x90;
      else if (lead == 0xF4)
        high = 0x8F;
    } else {
      failed_ = true;
      return false;
    }
  }
}

void Utf8Validator::Reset() {
  pending_ = 0;
  low_ = 0x80;
  high_ = 0xBF;
  failed_ = false;
}

bool IsValidUtf8(const char* data, size_t size) {
  Utf8Validator validator;
  return validator.Feed(data, size) && validator.Complete();
}

}  // namespace tavix
