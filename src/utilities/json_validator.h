#ifndef SRC_UTILITIES_JSON_VALIDATOR_H_
#define SRC_UTILITIES_JSON_VALIDATOR_H_

#include <stddef.h>

namespace tavix {

// How deep a text's arrays and objects may nest for IsPlainJson; far inside the
// 1000 levels JsonCpp's default reader takes.
constexpr int kPlainJsonMaxDepth = 256;

// A fast first look at a received text, without building anything: true when the
// `length` bytes at `data` are one strict JSON value (RFC 8259) with nothing but
// whitespace around it, and inside limits that JsonCpp's default reader surely takes:
// nesting at most kPlainJsonMaxDepth deep; numbers of at most 18 integer digits, 32
// fraction digits and 2 exponent digits, so that none overflows or underflows a
// double; and in strings no \u escape of a lone surrogate. Bytes of 0x80 and above
// pass inside strings as they are, as they do in JsonCpp. Everything it accepts,
// JsonCpp's default reader accepts; false says nothing: JsonCpp, which also takes
// comments, trailing text and more, decides then.
bool IsPlainJson(const char* data, size_t length);

}  // namespace tavix

#endif  // SRC_UTILITIES_JSON_VALIDATOR_H_
