#include "src/utilities/json_validator.h"

#include <stdint.h>
#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavix {
namespace {

// The limits that keep every accepted number a double without overflow or underflow
// (at most 1e117, at least 1e-131 apart from zero), whatever JsonCpp reads it with.
constexpr int kMaxIntegerDigits = 18;
constexpr int kMaxFractionDigits = 32;
constexpr int kMaxExponentDigits = 2;

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Nonzero when some byte of `word` is below `n` (n at most 128). A set bit may be wrong
// only above a byte that is below `n`, so the test of "any" is exact.
inline uint64_t AnyByteBelow(uint64_t word, uint64_t n) {
  return (word - kOnes * n) & ~word & kHighBits;
}

// Nonzero when some byte of `word` is `byte`.
inline uint64_t AnyByteIs(uint64_t word, unsigned char byte) {
  return AnyByteBelow(word ^ (kOnes * byte), 1);
}

// Nonzero when some byte of `word` ends a run of ordinary string bytes: a quote, a
// backslash or a control character.
inline uint64_t SpecialByteIn(uint64_t word) {
  return AnyByteIs(word, '"') | AnyByteIs(word, '\\') | AnyByteBelow(word, 0x20);
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at `p` ends a run of ordinary string bytes.
inline unsigned SpecialBytesIn16(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A byte at most 0x1F is its own minimum with 0x1F.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                                     control)));
}

// Moves `*p` to the first byte before `end` that ends a run of ordinary string bytes,
// 32 and then 16 bytes at a time: true when it found one, false with fewer than 16
// bytes left to look at.
inline bool FindSpecialByte(const char** p, const char* end) {
  while (end - *p >= 32) {
    const unsigned mask = SpecialBytesIn16(*p) | (SpecialBytesIn16(*p + 16) << 16);
    if (mask != 0) {
      *p += __builtin_ctz(mask);
      return true;
    }
    *p += 32;
  }
  if (end - *p >= 16) {
    const unsigned mask = SpecialBytesIn16(*p);
    if (mask != 0) {
      *p += __builtin_ctz(mask);
      return true;
    }
    *p += 16;
  }
  return false;
}
#endif

inline bool IsSpace(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

inline const char* SkipSpace(const char* p, const char* end) {
  while (p != end && IsSpace(*p))
    ++p;
  return p;
}

// Four hex digits at `p` into *unit.
bool ReadHex4(const char* p, const char* end, unsigned* unit) {
  if (end - p < 4)
    return false;
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    value = value << 4 | digit;
  }
  *unit = value;
  return true;
}

// From the byte after a string's opening quote: the byte after its closing quote, or
// null when the string is not plain.
const char* ScanString(const char* p, const char* end) {
  for (;;) {
    // Runs of ordinary bytes (most of a text): where the machine has vector
    // instructions, 32 or 16 at a time straight to the byte that ends the run; then
    // eight at a time, then one.
#if defined(__SSE2__)
    const bool found = FindSpecialByte(&p, end);
#else
    const bool found = false;
    while (end - p >= 16) {
      uint64_t words[2];
      memcpy(words, p, sizeof(words));
      if (SpecialByteIn(words[0]) | SpecialByteIn(words[1]))
        break;
      p += 16;
    }
#endif
    if (!found) {
      while (end - p >= 8) {
        uint64_t word;
        memcpy(&word, p, sizeof(word));
        if (SpecialByteIn(word))
          break;
        p += 8;
      }
      while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\')
        ++p;
    }
    if (p == end)
      return nullptr;
    if (*p == '"')
      return p + 1;
    if (*p != '\\')
      return nullptr;  // a control character
    if (end - p < 2)
      return nullptr;
    switch (p[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p += 2;
        break;
      case 'u': {
        unsigned unit;
        if (!ReadHex4(p + 2, end, &unit))
          return nullptr;
        p += 6;
        // A surrogate passes only as the first of a pair followed by the second: JsonCpp
        // has rules of its own for the others.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
          return nullptr;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          unsigned low;
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !ReadHex4(p + 2, end, &low) ||
              low < 0xDC00 || low > 0xDFFF)
            return nullptr;
          p += 6;
        }
        break;
      }
      default:
        return nullptr;
    }
  }
}

// A number at `p`: the byte after it, or null when it is not plain.
const char* ScanNumber(const char* p, const char* end) {
  if (*p == '-')
    ++p;
  const char* const integer = p;
  if (p == end || !IsDigit(*p))
    return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && IsDigit(*p))
      ++p;
  }
  if (p - integer > kMaxIntegerDigits)
    return nullptr;
  if (p != end && *p == '.') {
    const char* const fraction = ++p;
    while (p != end && IsDigit(*p))
      ++p;
    if (p == fraction || p - fraction > kMaxFractionDigits)
      return nullptr;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-'))
      ++p;
    const char* const exponent = p;
    while (p != end && IsDigit(*p))
      ++p;
    if (p == exponent || p - exponent > kMaxExponentDigits)
      return nullptr;
  }
  return p;
}

const char* ScanLiteral(const char* p, const char* end, const char* word, size_t size) {
  if (static_cast<size_t>(end - p) < size || memcmp(p, word, size) != 0)
    return nullptr;
  return p + size;
}

// An object member's name and its colon: the byte after the colon, or null.
const char* ScanName(const char* p, const char* end) {
  if (p == end || *p != '"')
    return nullptr;
  p = ScanString(p + 1, end);
  if (!p)
    return nullptr;
  p = SkipSpace(p, end);
  if (p == end || *p != ':')
    return nullptr;
  return p + 1;
}

}  // namespace

bool IsPlainJson(const char* data, size_t length) {
  if (!data)
    return false;
  const char* p = data;
  const char* const end = data + length;
  // Whether each open level is an object (else an array), the innermost last.
  bool in_object[kPlainJsonMaxDepth];
  int depth = 0;
  for (;;) {
    // A value.
    p = SkipSpace(p, end);
    if (p == end)
      return false;
    switch (*p) {
      case '{':
      case '[': {
        if (depth == kPlainJsonMaxDepth)
          return false;
        const bool object = *p == '{';
        p = SkipSpace(p + 1, end);
        if (p != end && *p == (object ? '}' : ']')) {
          ++p;  // empty
          break;
        }
        in_object[depth++] = object;
        if (object && !(p = ScanName(p, end)))
          return false;
        continue;  // to the first member's value
      }
      case '"':
        p = ScanString(p + 1, end);
        break;
      case 't':
        p = ScanLiteral(p, end, "true", 4);
        break;
      case 'f':
        p = ScanLiteral(p, end, "false", 5);
        break;
      case 'n':
        p = ScanLiteral(p, end, "null", 4);
        break;
      default:
        p = ScanNumber(p, end);
        break;
    }
    if (!p)
      return false;
    // After a value: the levels it ends, then a comma before the next value, or the
    // end of the text after the outermost one.
    for (;;) {
      p = SkipSpace(p, end);
      if (depth == 0)
        return p == end;
      if (p == end)
        return false;
      const bool object = in_object[depth - 1];
      if (*p == ',') {
        p = SkipSpace(p + 1, end);
        if (object && !(p = ScanName(p, end)))
          return false;
        break;
      }
      if (*p != (object ? '}' : ']'))
        return false;
      ++p;
      --depth;
    }
  }
}

}  // namespace tavix
