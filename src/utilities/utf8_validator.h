#ifndef SRC_UTILITIES_UTF8_VALIDATOR_H_
#define SRC_UTILITIES_UTF8_VALIDATOR_H_

#include <stddef.h>
#include <stdint.h>

namespace tavix {

// Checks that a text is UTF-8 as RFC 3629 defines it (no overlong forms, no
// surrogates, nothing past U+10FFFF) while it arrives in pieces: a character may be
// split between two pieces, and a fault shows at the first piece that holds it, before
// the text is complete. ASCII runs are checked 32 bytes at a time, so a text that is
// mostly ASCII (JSON) costs a small fraction of its parse.
class Utf8Validator {
 public:
  // Takes the next `size` bytes. False as soon as what was fed so far cannot begin a
  // valid text, and from then on until Reset.
  bool Feed(const char* data, size_t size);
  // What was fed so far is a whole valid text: no fault, and no character cut short.
  bool Complete() const { return !failed_ && pending_ == 0; }
  // Ready for the next text.
  void Reset();

 private:
  // Continuation bytes still due of the character begun, and the range the next one
  // must fall in (narrower than 0x80..0xBF right after some lead bytes).
  uint8_t pending_ = 0;
  uint8_t low_ = 0x80;
  uint8_t high_ = 0xBF;
  bool failed_ = false;
};

// A whole text in one piece.
bool IsValidUtf8(const char* data, size_t size);

}  // namespace tavix

#endif  // SRC_UTILITIES_UTF8_VALIDATOR_H_
