#include "src/utilities/json_reader.h"

#include <json/json.h>

#include <string.h>

#include <memory>
#include <string>

#include "src/utilities/json_validator.h"

namespace tavix {
namespace {

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

const char* SkipDigits(const char* p, const char* end) {
  while (p != end && IsDigit(*p))
    ++p;
  return p;
}

// Exponents of any size are unsigned decimal numbers here, digit strings without leading
// zeros ("" is zero).
std::string WithoutLeadingZeros(const char* begin, const char* end) {
  while (begin != end && *begin == '0')
    ++begin;
  return std::string(begin, end);
}

std::string DecimalOf(size_t n) {
  std::string digits;
  for (; n != 0; n /= 10)
    digits.insert(digits.begin(), static_cast<char>('0' + n % 10));
  return digits;
}

bool DecimalLess(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string DecimalSum(const std::string& a, const std::string& b) {
  std::string sum;
  int carry = 0;
  for (size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
    int digit = carry;
    if (i < a.size())
      digit += a[a.size() - 1 - i] - '0';
    if (i < b.size())
      digit += b[b.size() - 1 - i] - '0';
    carry = digit / 10;
    sum.insert(sum.begin(), static_cast<char>('0' + digit % 10));
  }
  return sum;
}

// a - b, for b not above a.
std::string DecimalDifference(const std::string& a, const std::string& b) {
  std::string difference(a.size(), '0');
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int digit = a[a.size() - 1 - i] - '0' - borrow;
    if (i < b.size())
      digit -= b[b.size() - 1 - i] - '0';
    borrow = digit < 0;
    difference[a.size() - 1 - i] = static_cast<char>('0' + digit + 10 * borrow);
  }
  return WithoutLeadingZeros(difference.data(), difference.data() + difference.size());
}

// Appends the number token [start, end), whose '.' is at `point` and whose exponent, if
// any, starts at `exponent` (else `exponent` is `end`), as the same number without the
// '.': its digits, then an exponent that makes up for the fraction digits moved in front
// of the point (1.5e3 becomes 15e2, 1. becomes 1e0). False, appending nothing, when the
// token is no number in the classic locale: no digit around the point, or an exponent
// without digits.
bool AppendWithoutPoint(const char* start,
                        const char* point,
                        const char* exponent,
                        const char* end,
                        std::string* out) {
  const bool has_sign = *start == '-' || *start == '+';
  const char* const integer = start + (has_sign ? 1 : 0);
  const size_t fraction_digits = static_cast<size_t>(exponent - point - 1);
  if (point == integer && fraction_digits == 0)
    return false;
  bool exponent_negative = false;
  std::string moved;  // the exponent's magnitude
  if (exponent != end) {
    const char* digits = exponent + 1;
    if (digits != end && (*digits == '+' || *digits == '-'))
      exponent_negative = *digits++ == '-';
    if (digits == end)
      return false;
    moved = WithoutLeadingZeros(digits, end);
  }
  // The exponent less the fraction digits.
  const std::string shift = DecimalOf(fraction_digits);
  if (exponent_negative) {
    moved = DecimalSum(moved, shift);
  } else if (DecimalLess(moved, shift)) {
    moved = DecimalDifference(shift, moved);
    exponent_negative = true;
  } else {
    moved = DecimalDifference(moved, shift);
  }
  out->append(start, integer);
  out->append(integer, point);
  out->append(point + 1, exponent);
  out->push_back('e');
  if (moved.empty()) {
    out->push_back('0');
    return true;
  }
  if (exponent_negative)
    out->push_back('-');
  out->append(moved);
  return true;
}

// JsonCpp reads a number with a fraction or an exponent through a stream in the
// process's global C++ locale, which the app may set, from any thread, at any time:
// where '.' groups thousands (German) it refuses 1.5 and reads 1.500 as 1500. A number
// without a '.' reads the same in every locale: digits, 'e' and the signs are the same
// everywhere, and the stream converts what it gathered in the C library's "C" locale.
// So JsonCpp is given the text with each number token written without its '.', which
// reads as the classic locale reads the original.
//
// True with the text so written in `*out`; false when it needs no change. The tokens
// are JsonCpp's, as far as it reads: strings (a backslash takes the byte after it
// along), comments, and numbers (a sign or a digit, then digits, a '.' and digits, an
// 'e', a sign and digits, each part maybe empty). Any other byte is passed over:
// JsonCpp either reads it as a token that holds no number, or reads nothing after it,
// so that whatever follows is never read and may be rewritten freely.
bool WithoutDecimalPoints(const char* data, size_t length, std::string* out) {
  if (length == 0 || !memchr(data, '.', length))
    return false;
  const char* const end = data + length;
  const char* p = data;
  const char* copied = data;  // the text from here on is not in *out yet
  bool changed = false;
  while (p != end) {
    const char c = *p;
    if (c == '"') {
      for (++p; p != end && *p != '"'; ++p) {
        if (*p == '\\' && ++p == end)
          break;
      }
      if (p == end)
        break;  // unterminated: JsonCpp reads nothing after it
      ++p;
    } else if (c == '/' && end - p >= 2 && p[1] == '*') {
      const char* q = p + 2;
      while (end - q >= 2 && !(q[0] == '*' && q[1] == '/'))
        ++q;
      if (end - q < 2)
        break;
      p = q + 2;
    } else if (c == '/' && end - p >= 2 && p[1] == '/') {
      p += 2;
      while (p != end && *p != '\n' && *p != '\r')
        ++p;
    } else if (c == '-' || c == '+' || IsDigit(c)) {
      const char* const start = p;
      p = SkipDigits(p + 1, end);
      const char* point = nullptr;
      if (p != end && *p == '.') {
        point = p;
        p = SkipDigits(p + 1, end);
      }
      const char* const exponent = p;
      if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-'))
          ++p;
        p = SkipDigits(p, end);
      }
      if (!point)
        continue;
      out->append(copied, start);
      changed = true;
      if (!AppendWithoutPoint(start, point, exponent, p, out)) {
        // No number in any locale either: JsonCpp fails at it where it reads it as a
        // value, and reads nothing after it. The space keeps it from running on from
        // the token before.
        out->append(" 1e");
        return true;
      }
      copied = p;
    } else {
      ++p;
    }
  }
  if (changed)
    out->append(copied, end);
  return changed;
}

// JsonCpp's default reader, which throws on nesting past its limit.
bool ParseWith(Json::CharReader* reader, const char* data, size_t length, Json::Value* root) {
  std::string without_points;
  if (WithoutDecimalPoints(data, length, &without_points)) {
    data = without_points.data();
    length = without_points.size();
  }
  try {
    return reader->parse(data, data + length, root, nullptr);
  } catch (const Json::Exception&) {
    *root = Json::Value();
    return false;
  }
}

Json::CharReader* NewDefaultReader() {
  Json::CharReaderBuilder builder;
  return builder.newCharReader();
}

}  // namespace

bool ParseJson(const char* data, size_t length, Json::Value* root) {
  std::unique_ptr<Json::CharReader> reader(NewDefaultReader());
  return ParseWith(reader.get(), data, length, root);
}

JsonTextReader::JsonTextReader() : reader_(NewDefaultReader()) {}

JsonTextReader::~JsonTextReader() = default;

bool JsonTextReader::IsJson(const char* data, size_t length) {
  if (IsPlainJson(data, length))
    return true;
  Json::Value root;
  return ParseWith(reader_.get(), data, length, &root);
}

bool JsonTextReader::Parse(const char* data, size_t length, Json::Value* root) {
  return ParseWith(reader_.get(), data, length, root);
}

bool ReadJsonString(const Json::Value& value, std::string* out) {
  if (value.isNull() || !value.isConvertibleTo(Json::stringValue))
    return false;
  *out = value.asString();
  return true;
}

bool ReadJsonInt(const Json::Value& value, int* out) {
  if (value.isNull() || value.isBool() || !value.isConvertibleTo(Json::intValue))
    return false;
  *out = value.asInt();
  return true;
}

}  // namespace tavix
