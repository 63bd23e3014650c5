#include "src/utilities/utf8_validator.h"

#include <string.h>

namespace tavix {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Skips the ASCII bytes at the front, a word at a time while whole words remain.
const uint8_t* SkipAscii(const uint8_t* p, const uint8_t* end) {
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
  for (;;) {
    // The rest of the character begun, in this piece or an earlier one.
    while (pending_ > 0) {
      if (p == end)
        return true;
      if (*p < low_ || *p > high_) {
        failed_ = true;
        return false;
      }
      ++p;
      --pending_;
      low_ = 0x80;
      high_ = 0xBF;
    }
    p = SkipAscii(p, end);
    if (p == end)
      return true;
    const uint8_t lead = *p++;
    // The lead byte says how many continuation bytes follow; a few leads narrow the
    // first of them, to refuse overlong forms (E0, F0), surrogates (ED) and code points
    // past U+10FFFF (F4). C0, C1 and F5..FF never occur, nor a continuation byte here.
    if (lead >= 0xC2 && lead <= 0xDF) {
      pending_ = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      pending_ = 2;
      if (lead == 0xE0)
        low_ = 0xA0;
      else if (lead == 0xED)
        high_ = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      pending_ = 3;
      if (lead == 0xF0)
        low_ = 0x90;
      else if (lead == 0xF4)
        high_ = 0x8F;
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
