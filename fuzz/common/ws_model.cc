/*
 * Models a WebSocket client's wire behaviour independently so fuzz targets can compare the real
 * client against it. Free functions check the upgrade request the client writes, decide whether a
 * server's 101 response must be accepted, and encode, decode and validate frames, close payloads
 * and UTF-8. WsClientModel is a stream state machine: Feed appends server bytes to buffer_, waits
 * first for a complete handshake response, then parses frames one at a time and turns each into
 * WsEvent values. Every close path sets closed_, after which Feed, SocketClosed and SendQueueFull
 * add no more events, so at most one close event is ever reported.
 */
#include "fuzz/common/ws_model.h"

#include <errno.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>

namespace zek_fuzz {
namespace {

// Appended to the client's key before hashing in ModelAccept.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Ends an HTTP header block; callers add its four bytes to the found position, as blank + 4, to
// include it.
constexpr char kBlankLine[] = "\r\n\r\n";

// EVP_EncodeBlock writes 4 characters per 3 input bytes, padded, plus a terminating NUL, hence the
// +1; it returns the count without the NUL, so resize drops it. For a 20-byte SHA-1 digest: 4 *
// (22 / 3) = 28 characters, 29 with the NUL.
std::string Base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const size_t n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(&out[0]), data, size);
  out.resize(n);
  return out;
}

// Strips spaces, tabs, CRs and LFs from both ends; an empty or all-blank string makes
// find_first_not_of return npos and gives an empty result.
std::string Trim(const std::string& s) {
  static const char kBlanks[] = " \n\r\t";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string::npos)
    return std::string();
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

// Resets *root before parsing; on an exception it is reset again and false is returned. The
// error-text argument is null, so no message is collected.
bool ModelParseJson(const std::string& text, Json::Value* root) {
  *root = Json::Value();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), root, nullptr);
  } catch (const Json::Exception&) {
    *root = Json::Value();
    return false;
  }
}

// Only the three numeric types can succeed; booleans, strings, null, arrays and objects fall to
// default and return false with *out untouched.
bool ModelJsonInt(const Json::Value& value, int* out) {
  switch (value.type()) {
    case Json::intValue:
      // Checking the 64-bit value before narrowing keeps the cast from wrapping, e.g. 2147483648
      // is refused rather than becoming INT_MIN.
      if (value.asLargestInt() < INT_MIN || value.asLargestInt() > INT_MAX)
        return false;
      *out = static_cast<int>(value.asLargestInt());
      return true;
    case Json::uintValue:
      if (value.asLargestUInt() > static_cast<Json::LargestUInt>(INT_MAX))
        return false;
      *out = static_cast<int>(value.asLargestUInt());
      return true;
    case Json::realValue: {
      const double d = value.asDouble();
      // Written as a negated range so NaN, for which every comparison is false, is refused; an
      // in-range real is cut toward zero by the cast, e.g. -2.7 becomes -2.
      if (!(d >= static_cast<double>(INT_MIN) && d <= static_cast<double>(INT_MAX)))
        return false;
      *out = static_cast<int>(d);
      return true;
    }
    default:
      return false;
  }
}

// Hashes the key text exactly as it appears in the request, not its decoded bytes, with the GUID
// appended; the 20-byte digest becomes a 28-character accept value.
std::string ModelAccept(const std::string& key) {
  const std::string input = key + kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
  return Base64(digest, sizeof(digest));
}

// Extracts the key, checks its form, then compares the whole request byte for byte with the one
// exact request expected, so header order, spacing and case all matter; the extracted key is
// spliced into the expected text, so only the key itself may vary.
std::string ModelCheckRequest(const std::string& request,
                              const std::string& path,
                              const std::string& host,
                              std::string* why) {
  static const char kKeyHeader[] = "Sec-WebSocket-Key: ";
  const size_t at = request.find(kKeyHeader);
  if (at == std::string::npos) {
    *why = "no key header";
    return std::string();
  }
  const size_t key_start = at + strlen(kKeyHeader);
  // The key runs from after the header name to the next CRLF; a key header with no CRLF after it
  // is refused.
  const size_t key_end = request.find("\r\n", key_start);
  if (key_end == std::string::npos) {
    *why = "unterminated key header";
    return std::string();
  }
  const std::string key = request.substr(key_start, key_end - key_start);
  // 24 characters ending in "==" are 16 bytes; EVP_DecodeBlock counts the padding's
  // two as well.
  uint8_t raw[32];
  // The size test must come first because compare(22, 2, ...) needs at least 22 characters; a
  // character outside the base64 alphabet makes EVP_DecodeBlock return -1, which also fails.
  if (key.size() != 24 || key.compare(22, 2, "==") != 0 ||
      EVP_DecodeBlock(raw, reinterpret_cast<const uint8_t*>(key.data()),
                      static_cast<int>(key.size())) != 18) {
    *why = "the key is not 16 bytes in base64: " + key;
    return std::string();
  }
  const std::string expected = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: http://" +
                               host + "\r\nSec-WebSocket-Key: " + key +
                               "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (request != expected) {
    *why = "request differs from the one expected:\n" + request;
    return std::string();
  }
  return key;
}

// Checks the status line by prefix, unfolds the remaining lines into logical header lines, gathers
// those into a map keyed by lower-case name, and finally tests the required and forbidden headers
// against that map.
bool ModelAcceptsResponse(const std::string& response, const std::string& accept) {
  // The status must be 101 followed by a space or the end of the line, so a code such as 1010
  // fails both prefixes.
  if (response.compare(0, 13, "HTTP/1.1 101 ") != 0 &&
      response.compare(0, 13, "HTTP/1.1 101\r") != 0)
    return false;
  // The lines after the status line, without their CRs. A line that begins with a blank
  // or a tab is an obsolete fold: it belongs, after one space, to the header line above
  // it, and a response where it follows no header line is refused.
  std::vector<std::string> lines;
  // Starts reading just after the status line's LF.
  size_t start = response.find('\n') + 1;
  while (start < response.size()) {
    size_t end = response.find('\n', start);
    if (end == std::string::npos)
      end = response.size();
    std::string line = response.substr(start, end - start);
    // Only one trailing CR is removed, so lines ending in a bare LF are accepted as well.
    if (!line.empty() && line[line.size() - 1] == '\r')
      line.erase(line.size() - 1);
    start = end + 1;
    // Empty lines, such as the final blank line, and ordinary lines are kept as they are; only
    // lines starting with a space or tab are folds.
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) {
      lines.push_back(line);
      continue;
    }
    // A fold directly after the status line, after an empty line, or after a line with no colon
    // has no header to join, so the whole response is refused.
    if (lines.empty() || lines.back().find(':') == std::string::npos)
      return false;
    // E.g. "Upgrade: web" followed by a line "\tsocket" becomes "Upgrade: web socket", which then
    // fails the upgrade check.
    lines.back() += " " + Trim(line);
  }
  // Every header line, the names in lower case; a name given twice has its values joined
  // as one list. A blank between a name and its colon is refused.
  std::map<std::string, std::string> headers;
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    // Lines without a colon, including the empty ones, add nothing to the map.
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      // A name ending in a blank, as in "Upgrade : websocket", makes the whole response refused.
      if (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        return false;
      for (char& c : name)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      // operator[] creates an empty value the first time a name is seen, so "Connection:
      // keep-alive" followed by "Connection: Upgrade" yields "keep-alive,Upgrade".
      std::string& value = headers[name];
      value += (value.empty() ? "" : ",") + Trim(line.substr(colon + 1));
    }
  }
  // ASCII-only lowering; it takes its argument by value, so map entries are left unchanged.
  const auto lower = [](std::string s) {
    for (char& c : s)
      c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    return s;
  };
  // The comma-separated elements of a value, trimmed, empty ones left out.
  const auto elements = [](const std::string& value) {
    std::vector<std::string> out;
    size_t from = 0;
    // Looping while from <= size also reads the element after the last comma; e.g. " a, ,b," gives
    // "a" and "b", the blank and trailing empty elements being dropped.
    while (from <= value.size()) {
      size_t comma = value.find(',', from);
      if (comma == std::string::npos)
        comma = value.size();
      const std::string element = Trim(value.substr(from, comma - from));
      if (!element.empty())
        out.push_back(element);
      from = comma + 1;
    }
    return out;
  };
  // The joined and trimmed value must equal websocket in any case, so a second Upgrade line,
  // joined with a comma, fails.
  if (!headers.count("upgrade") || lower(headers["upgrade"]) != "websocket")
    return false;
  bool token = false;
  // The token may sit anywhere in the comma list, so "keep-alive, Upgrade" passes; a missing
  // Connection header is created empty by operator[] and yields no token.
  for (const std::string& element : elements(headers["connection"]))
    token = token || lower(element) == "upgrade";
  if (!token)
    return false;
  // Refused only when the header names at least one element, so a value of just "," still passes.
  if (headers.count("sec-websocket-extensions") &&
      !elements(headers["sec-websocket-extensions"]).empty())
    return false;
  // This header passes only with an empty value; it is not split into elements.
  if (headers.count("sec-websocket-protocol") && !headers["sec-websocket-protocol"].empty())
    return false;
  const auto found = headers.find("sec-websocket-accept");
  // The accept value must match exactly, case included, after trimming.
  return found != headers.end() && found->second == accept;
}

// The fixed header lines come before extra, and the last CRLF forms the blank line, so each extra
// line needs its own CRLF.
std::string ModelValidResponse(const std::string& accept, const std::string& extra) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         accept + "\r\n" + extra + "\r\n";
}

// Checks availability in stages (two header bytes, extended length, mask key, payload) and returns
// kNeedMore at the first shortfall without writing *frame or *consumed, so the caller can retry at
// the same pos once more bytes arrive. A length code of 127 gives kLength64 as soon as byte 1 is
// present, before any of its length bytes are needed.
FrameParse ModelParseFrame(const std::string& bytes,
                           size_t pos,
                           ModelFrame* frame,
                           size_t* consumed) {
  const size_t n = bytes.size() - pos;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
  if (n < 2)
    return FrameParse::kNeedMore;
  size_t header = 2;
  size_t length = p[1] & 0x7F;
  if (length == 127)
    return FrameParse::kLength64;
  if (length == 126) {
    header = 4;
    if (n < header)
      return FrameParse::kNeedMore;
    // The 16-bit length is big-endian: bytes 0x01 0x00 give 256.
    length = static_cast<size_t>(p[2]) << 8 | p[3];
  }
  const bool masked = (p[1] & 0x80) != 0;
  unsigned char key[4] = {0, 0, 0, 0};
  if (masked) {
    if (n < header + 4)
      return FrameParse::kNeedMore;
    memcpy(key, p + header, 4);
    header += 4;
  }
  // E.g. a masked frame with 7-bit length 5 needs 2 + 4 + 5 = 11 bytes.
  if (n < header + length)
    return FrameParse::kNeedMore;
  frame->fin = (p[0] & 0x80) != 0;
  frame->rsv1 = (p[0] & 0x40) != 0;
  frame->rsv2 = (p[0] & 0x20) != 0;
  frame->rsv3 = (p[0] & 0x10) != 0;
  frame->opcode = p[0] & 0x0F;
  frame->masked = masked;
  frame->payload.assign(reinterpret_cast<const char*>(p + header), length);
  // Byte i is XORed with key byte i mod 4; the same operation masks and unmasks.
  for (size_t i = 0; masked && i < length; ++i)
    frame->payload[i] = static_cast<char>(frame->payload[i] ^ key[i % 4]);
  *consumed = header + length;
  return FrameParse::kFrame;
}

// Reads one bits byte, then one blob. rsv2 and rsv3 stay false because the bits byte has no place
// for them. E.g. bits 0x91 with a payload 0x01 0x2C gives a final text frame of 300 bytes, each
// 'a' + 300 % 26 = 'o'; expanded payloads run to at most 65535 bytes.
ModelFrame FrameFromScript(FuzzInput* in) {
  const uint8_t bits = in->Byte();
  ModelFrame frame;
  frame.fin = bits & 0x80;
  frame.rsv1 = bits & 0x40;
  frame.masked = bits & 0x20;
  frame.opcode = bits & 0x0F;
  frame.payload = in->Blob();
  if ((bits & 0x10) && frame.payload.size() == 2) {
    const size_t size = static_cast<size_t>(static_cast<unsigned char>(frame.payload[0])) << 8 |
                        static_cast<unsigned char>(frame.payload[1]);
    frame.payload.assign(size, static_cast<char>('a' + size % 26));
  }
  return frame;
}

// Payloads of 126 bytes or more take the 16-bit form, written big-endian; the mask key is written
// with its most significant byte first, right after the length, and applied in that same byte
// order.
std::string ModelEncodeFrame(const ModelFrame& frame, uint32_t key) {
  std::string out;
  out.push_back(static_cast<char>((frame.fin ? 0x80 : 0) | (frame.rsv1 ? 0x40 : 0) |
                                  (frame.rsv2 ? 0x20 : 0) | (frame.rsv3 ? 0x10 : 0) |
                                  (frame.opcode & 0x0F)));
  const size_t length = frame.payload.size();
  const char mask_bit = frame.masked ? static_cast<char>(0x80) : 0;
  if (length < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(length)));
  } else {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  }
  // The payload is copied, so masking leaves frame unchanged.
  std::string payload = frame.payload;
  if (frame.masked) {
    const char k[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                       static_cast<char>(key >> 8), static_cast<char>(key)};
    out.append(k, 4);
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ k[i % 4]);
  }
  return out + payload;
}

// Decodes one character at a time; a sequence cut off by the end of text is accepted only while
// some completion could still be valid, and *tail then marks where it starts. On a false return
// *tail is left unchanged.
bool ModelUtf8(const std::string& text, size_t* tail) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t size = 0;
    uint32_t code_point = 0;
    uint32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
      size = 2, code_point = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      size = 3, code_point = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      size = 4, code_point = lead & 0x07, smallest = 0x10000;
    } else {
      // Continuation bytes 0x80-0xBF used as leads, and bytes 0xF8-0xFF, are refused.
      return false;
    }
    // have limits reading to the bytes present, so a cut-off sequence is checked only as far as it
    // goes.
    const size_t have = std::min(size, text.size() - i);
    for (size_t k = 1; k < have; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80)
        return false;
      code_point = code_point << 6 | (c & 0x3F);
    }
    // The code points the character may still become, from its lowest to its highest
    // completion: one of them must be a scalar value of its length.
    uint32_t low = code_point;
    uint32_t high = code_point;
    // E.g. a lone 0xE0 gives code_point 0, so low is 0, raised below to 0x800, and high is 0xFFF:
    // it may still complete, and *tail points at it.
    for (size_t k = have; k < size; ++k) {
      low = low << 6;
      high = high << 6 | 0x3F;
    }
    low = std::max(low, smallest);
    high = std::min<uint32_t>(high, 0x10FFFF);
    // low > high catches overlong forms, e.g. 0xC0 0x80 gives 0 against a smallest of 0x80, and
    // values past 0x10FFFF; a range lying wholly in 0xD800-0xDFFF is a surrogate, e.g. 0xED 0xA0
    // spans 0xD800 to 0xD83F.
    if (low > high || (low >= 0xD800 && high <= 0xDFFF))
      return false;
    // Only the last character can be unfinished, since have < size happens only when the sequence
    // reaches the end of text.
    if (have < size) {
      *tail = i;
      return true;
    }
    i += size;
  }
  *tail = text.size();
  return true;
}

// The checks are ordered, so only the first fault is named: reserved bits, opcode, masking, then
// the control-frame rules. Opcodes 8 and up are control frames, which need FIN and a length code
// below 126.
const char* ModelHeaderFault(unsigned char byte0, unsigned char byte1) {
  const int opcode = byte0 & 0x0F;
  const bool control = opcode >= 8;
  if ((byte0 & 0x40) || (byte0 & 0x20) || (byte0 & 0x10))
    return "reserved bits set";
  if (opcode != 0 && opcode != 1 && opcode != 2 && opcode != 8 && opcode != 9 && opcode != 10)
    return "reserved opcode";
  if (byte1 & 0x80)
    return "masked frame";
  if (control && !(byte0 & 0x80))
    return "fragmented control frame";
  if (control && (byte1 & 0x7F) >= 126)
    return "control frame too long";
  return nullptr;
}

// Skips the two status bytes and reads up to the first NUL after them as JSON. Only an object with
// a non-null msg and an int-valued code counts, and then that code and the JSON text are reported;
// anything else, a payload of two bytes or fewer included, reports -104 with the raw payload,
// status bytes and all.
void ModelCloseFrame(const std::string& payload, int* code, std::string* text) {
  std::string json;
  if (payload.size() > 2)
    json =
        payload.substr(2, payload.find('\0', 2) == std::string::npos ? std::string::npos
                                                                     : payload.find('\0', 2) - 2);
  Json::Value root;
  int value = 0;
  if (ModelParseJson(json, &root) && root.isObject() && root.isMember("msg") &&
      !root["msg"].isNull() && root.isMember("code") && ModelJsonInt(root["code"], &value)) {
    *code = value;
    *text = json;
    return;
  }
  *code = -104;
  *text = payload;
}

// Copies the ping's payload, whatever its size, into a final, masked pong.
ModelFrame ModelPongFor(const ModelFrame& ping) {
  ModelFrame pong;
  pong.fin = true;
  pong.opcode = 10;
  pong.masked = true;
  pong.payload = ping.payload;
  return pong;
}

ModelFrame ModelCloseWith(uint16_t status) {
  ModelFrame close;
  close.fin = true;
  close.opcode = 8;
  close.masked = true;
  // Written big-endian: 1000 becomes 0x03 0xE8.
  close.payload = {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
  return close;
}

uint16_t ModelAnswerStatus(const std::string& close_payload) {
  // A close that the client takes has no status or one an endpoint may send, which the
  // answer echoes.
  if (close_payload.size() < 2)
    return 1000;
  // Reads the first two payload bytes big-endian, ignoring any reason text after them.
  return static_cast<uint16_t>(static_cast<unsigned char>(close_payload[0]) << 8 |
                               static_cast<unsigned char>(close_payload[1]));
}

size_t ModelWireSize(const ModelFrame& frame) {
  // Two header bytes, two more for a 16-bit length when the payload is 126 bytes or longer, four
  // mask bytes, then the payload: a 125-byte payload takes 131 bytes, a 126-byte one 134.
  return 2 + (frame.payload.size() >= 126 ? 2 : 0) + 4 + frame.payload.size();
}

// Compares only what each kind reports: messages by their frame without its masked flag, closes by
// code and text, and opens by kind alone.
bool WsEvent::operator==(const WsEvent& other) const {
  if (kind != other.kind)
    return false;
  if (kind == kMessage)
    return frame.fin == other.frame.fin && frame.rsv1 == other.frame.rsv1 &&
           frame.rsv2 == other.frame.rsv2 && frame.rsv3 == other.frame.rsv3 &&
           frame.opcode == other.frame.opcode && frame.payload == other.frame.payload;
  if (kind == kClose)
    return code == other.code && text == other.text;
  return true;
}

std::string WsEvent::ToString() const {
  switch (kind) {
    case kOpen:
      return "open";
    case kMessage:
      // Only the payload size is shown, not its bytes.
      return "message fin=" + std::to_string(frame.fin) + " rsv1=" + std::to_string(frame.rsv1) +
             " opcode=" + std::to_string(frame.opcode) +
             " size=" + std::to_string(frame.payload.size());
    case kClose:
      return "close " + std::to_string(code) + " \"" + text + "\"";
  }
  return "?";
}

WsClientModel::WsClientModel(std::string accept, size_t input_limit)
    : accept_(std::move(accept)), input_limit_(input_limit) {}

// Sets closed_ and drops the buffer before reporting, so Feed's loop stops and any later call sees
// the client closed.
void WsClientModel::Close(int code, const std::string& text, std::vector<WsEvent>* events) {
  closed_ = true;
  buffer_.clear();
  WsEvent event;
  event.kind = WsEvent::kClose;
  event.code = code;
  event.text = text;
  events->push_back(event);
}

// Consumes the one-shot flag set by CloseOnNextEvent, closing the client without a close event and
// discarding anything still buffered.
bool WsClientModel::ClosedBySlot() {
  if (!close_on_next_event_)
    return false;
  close_on_next_event_ = false;
  closed_ = true;
  buffer_.clear();
  return true;
}

void WsClientModel::Fail(uint16_t status, const std::string& why, std::vector<WsEvent>* events) {
  Close(-105, "protocol error: " + why, events);
  // Records, on the close event just pushed, the status the client must answer with.
  events->back().answered_status = status;
}

// in_message_ tracks an unfinished fragmented message: a continuation is valid only inside one, a
// text or binary frame only outside one. A new message resets text_ and tail_; binary messages
// skip the UTF-8 check.
bool WsClientModel::TakeData(const ModelFrame& frame, std::vector<WsEvent>* events) {
  const bool continuation = frame.opcode == 0;
  if (continuation != in_message_) {
    Fail(1002, continuation ? "continuation without a message" : "new message inside a message",
         events);
    return false;
  }
  if (!continuation) {
    text_ = frame.opcode == 1;
    tail_.clear();
  }
  if (text_) {
    const std::string text = tail_ + frame.payload;
    size_t tail = 0;
    // tail_ carries a partial character across fragments, and the final fragment must leave none.
    if (!ModelUtf8(text, &tail) || (frame.fin && tail != text.size())) {
      Fail(1007, "text not UTF-8", events);
      return false;
    }
    // E.g. a fragment ending in 0xE2 0x82 keeps those two bytes to put before the next fragment.
    tail_ = text.substr(tail);
  }
  in_message_ = !frame.fin;
  return true;
}

void WsClientModel::SocketClosed(int error, std::vector<WsEvent>* events) {
  if (closed_)
    return;
  Close(-103, "socket error:code = " + std::to_string(error), events);
}

void WsClientModel::SendQueueFull(std::vector<WsEvent>* events) {
  if (!closed_)
    Close(-102, "send queue full", events);
}

// Bytes accumulate in buffer_ while pos walks through them, and whatever is left unconsumed waits
// for the next call. Before open the loop waits for a blank line; after it, a bad header fails as
// soon as two bytes exist, and then only whole frames are taken. Events are appended in wire
// order, and every path that closes the client returns.
void WsClientModel::Feed(const std::string& bytes,
                         std::vector<WsEvent>* events,
                         const std::function<bool(const ModelFrame& ping)>& answer_ping) {
  if (closed_)
    return;
  buffer_ += bytes;
  size_t pos = 0;
  while (!closed_) {
    if (!open_) {
      const size_t blank = buffer_.find(kBlankLine, pos);
      // A header block whose size, blank line included, exceeds input_limit_ is not taken; it
      // stays buffered and is ended by the size check at the end.
      if (blank == std::string::npos || blank + 4 - pos > input_limit_)
        break;
      const std::string response = buffer_.substr(pos, blank + 4 - pos);
      pos = blank + 4;
      // Bytes after the blank line stay buffered and are read as frames in this same call.
      if (!ModelAcceptsResponse(response, accept_)) {
        Close(-100, "handshake error", events);
        return;
      }
      open_ = true;
      WsEvent event;
      event.kind = WsEvent::kOpen;
      events->push_back(event);
      // When the open event's slot closes the client, frames already buffered are never read.
      if (ClosedBySlot())
        return;
      continue;
    }
    // A header the protocol forbids fails the client as soon as its two bytes are in.
    if (buffer_.size() - pos >= 2) {
      if (const char* fault = ModelHeaderFault(static_cast<unsigned char>(buffer_[pos]),
                                               static_cast<unsigned char>(buffer_[pos + 1]))) {
        Fail(1002, fault, events);
        return;
      }
    }
    ModelFrame frame;
    size_t consumed = 0;
    const FrameParse parsed = ModelParseFrame(buffer_, pos, &frame, &consumed);
    if (parsed == FrameParse::kNeedMore)
      break;
    // Only a length code of 127 gives this, which ModelHeaderFault lets through for data frames
    // alone.
    if (parsed == FrameParse::kLength64) {
      Close(-101, "context too long", events);
      return;
    }
    pos += consumed;
    // Opcodes 3-7 and 11-15 never reach the switch, since ModelHeaderFault refused them.
    switch (frame.opcode) {
      case 9:
        pings_++;
        // The ping is counted before it is answered; a failed answer closes with -102 and the ping
        // reports no event.
        if (answer_ping && !answer_ping(frame)) {
          SendQueueFull(events);
          return;
        }
        // Pings then go on to be reported as message events like data frames and pongs; only
        // opcodes 0-2 go through TakeData.
        [[fallthrough]];
      case 0:
      case 1:
      case 2:
      case 10: {
        if (frame.opcode <= 2 && !TakeData(frame, events))
          return;
        WsEvent event;
        event.kind = WsEvent::kMessage;
        event.frame = frame;
        events->push_back(event);
        if (ClosedBySlot())
          return;
        break;
      }
      case 8: {
        // A one-byte payload cannot hold a status.
        if (frame.payload.size() == 1) {
          Fail(1002, "close status cut short", events);
          return;
        }
        if (frame.payload.size() >= 2) {
          const unsigned status = static_cast<unsigned char>(frame.payload[0]) << 8 |
                                  static_cast<unsigned char>(frame.payload[1]);
          // The allowed statuses are 1000-1003, 1007-1014 and 3000-4999.
          if (status < 1000 || (status >= 1004 && status <= 1006) ||
              (status >= 1015 && status < 3000) || status >= 5000) {
            Fail(1002, "close status not allowed", events);
            return;
          }
          size_t tail = 0;
          // The reason must be complete UTF-8; an unfinished last character leaves tail short of
          // the reason's size.
          if (!ModelUtf8(frame.payload.substr(2), &tail) || tail != frame.payload.size() - 2) {
            Fail(1007, "close reason not UTF-8", events);
            return;
          }
        }
        int code = 0;
        std::string text;
        ModelCloseFrame(frame.payload, &code, &text);
        Close(code, text, events);
        // The answer echoes the server's status, or 1000 for a close with no status.
        events->back().answered_status = ModelAnswerStatus(frame.payload);
        return;
      }
      default:
        break;
    }
  }
  // Drops the consumed prefix so buffer_ starts at the next unread response or frame.
  buffer_.erase(0, pos);
  // What is left is the start of one response or frame; once it fills the whole
  // input buffer it can never be completed.
  if (!closed_ && buffer_.size() >= input_limit_)
    Close(-103, "socket error:code = " + std::to_string(EMSGSIZE), events);
}

// The request is everything through the first blank line; with none, the whole output is the
// request, accepted only when partial output is allowed. Frames must follow back to back, each
// masked; a 64-bit length or an unmasked frame is refused even with allow_partial. Frames are
// appended to *frames, which is not cleared.
bool ModelSplitClientOutput(const std::string& sent,
                            bool allow_partial,
                            std::string* request,
                            std::vector<ModelFrame>* frames,
                            std::string* why) {
  const size_t blank = sent.find(kBlankLine);
  if (blank == std::string::npos) {
    *request = sent;
    if (!allow_partial) {
      *why = "no complete upgrade request";
      return false;
    }
    return true;
  }
  *request = sent.substr(0, blank + 4);
  size_t pos = blank + 4;
  while (pos < sent.size()) {
    ModelFrame frame;
    size_t consumed = 0;
    const FrameParse parsed = ModelParseFrame(sent, pos, &frame, &consumed);
    if (parsed == FrameParse::kLength64) {
      *why = "the client wrote a 64-bit length";
      return false;
    }
    // A cut-off frame ends the split with success only when partial output is allowed; the frames
    // before it are already in *frames.
    if (parsed == FrameParse::kNeedMore) {
      if (allow_partial)
        return true;
      *why = "the client's output ends inside a frame";
      return false;
    }
    if (!frame.masked) {
      *why = "the client wrote an unmasked frame";
      return false;
    }
    frames->push_back(frame);
    pos += consumed;
  }
  return true;
}

}  // namespace zek_fuzz
