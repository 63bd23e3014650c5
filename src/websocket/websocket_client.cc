#include "src/websocket/websocket_client.h"

#include <json/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "rtc_base/base64.h"
#include "rtc_base/checks.h"
#include "rtc_base/helpers.h"
#include "rtc_base/logging.h"
#include "rtc_base/messagedigest.h"
#include "rtc_base/openssladapter.h"
#include "rtc_base/socketaddress.h"
#include "rtc_base/socketserver.h"
#include "rtc_base/ssladapter.h"
#include "rtc_base/stringencode.h"
#include "rtc_base/stringutils.h"
#include "rtc_base/thread.h"
#include "src/utilities/json_reader.h"

namespace tavix {
namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr char kHeaderEnd[] = "\r\n\r\n";
constexpr size_t kKeySize = 16;
constexpr int kWebSocketVersion = 13;
// Byte 1's length field: 126 announces a 16-bit length, 127 a 64-bit one.
constexpr size_t kLength16 = 126;
constexpr size_t kLength64 = 127;
constexpr size_t kMaxHeaderSize = 2 + 2 + 4;

// Every frame with a 7- or 16-bit length must fit the input buffer whole, or it
// could never be completed and the stream would stall.
static_assert(WebsocketClient::kMaxPacketSize >= kMaxHeaderSize + 0xFFFF,
              "a frame with a 16-bit length must fit the input buffer");
static_assert(WebsocketClient::kMaxPacketSize >= kMaxHeaderSize + WebsocketClient::kMaxSendPayload,
              "the largest frame written must fit the output buffer");

// Bit 7 is the most significant bit of the byte.
void SetBit(char* byte, int n) {
  *byte = static_cast<char>(static_cast<unsigned char>(*byte) | (1u << n));
}

int GetBit(char byte, int n) {
  return (static_cast<unsigned char>(byte) >> n) & 1;
}

void Set16Bit(int value, char* out) {
  out[0] = static_cast<char>((value >> 8) & 0xFF);
  out[1] = static_cast<char>(value & 0xFF);
}

unsigned int Get16Bit(const char* in) {
  return (static_cast<unsigned int>(static_cast<unsigned char>(in[0])) << 8) |
         static_cast<unsigned char>(in[1]);
}

// ASCII letters in lower case, whatever the app's locale.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The elements of a comma-separated header value, without the blanks around them;
// empty elements are left out.
std::vector<std::string> ListElements(const std::string& value) {
  std::vector<std::string> pieces;
  rtc::tokenize(value, ',', &pieces);
  std::vector<std::string> elements;
  for (const std::string& piece : pieces) {
    std::string element = rtc::string_trim(piece);
    if (!element.empty())
      elements.push_back(std::move(element));
  }
  return elements;
}

// A close status an endpoint may send: those RFC 6455 and the IANA registry define,
// less the three that stand for a close without a frame (1005, 1006, 1015), and the
// ranges for libraries and apps.
bool SendableStatus(unsigned int status) {
  return (status >= 1000 && status <= 1003) || (status >= 1007 && status <= 1014) ||
         (status >= 3000 && status <= 4999);
}

// In place; masking and unmasking are the same XOR.
void MaskContent(char* data, size_t length, const char* key) {
  for (size_t i = 0; i < length; ++i)
    data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

// `length` bytes of `in`, masked with the 4-byte `key` from its first byte on, to `out`;
// eight bytes at a time, in the byte order of memory, so the same on any machine.
void CopyMasked(char* out, const char* in, size_t length, const char* key) {
  uint64_t word_key;
  memcpy(&word_key, key, 4);
  memcpy(reinterpret_cast<char*>(&word_key) + 4, key, 4);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    memcpy(&word, in + i, 8);
    word ^= word_key;
    memcpy(out + i, &word, 8);
  }
  for (; i < length; ++i)
    out[i] = static_cast<char>(in[i] ^ key[i % 4]);
}

}  // namespace

WebsocketMsg::WebsocketMsg() = default;
WebsocketMsg::~WebsocketMsg() = default;

TavixSSLCertificateVerifier::~TavixSSLCertificateVerifier() = default;

bool TavixSSLCertificateVerifier::Verify(const rtc::SSLCertificate& /*certificate*/) {
  return true;
}

TavixSSLCertificateVerifier* WebsocketClient::self_signed_cer_verifier_ = nullptr;

WebsocketClient* WebsocketClient::Create(rtc::AsyncSocket* socket,
                                         const std::string& host,
                                         size_t port,
                                         const std::string& host_header,
                                         const std::string& path,
                                         const std::string& protocol,
                                         const std::string& origin) {
  std::unique_ptr<rtc::AsyncSocket> owned(socket);
  if (!owned) {
    rtc::Thread* current = rtc::Thread::Current();
    if (!current || !current->socketserver())
      return nullptr;
    owned.reset(current->socketserver()->CreateAsyncSocket(AF_INET, SOCK_STREAM));
    if (!owned)
      return nullptr;
  }
  // A larger number would name another port once cut to 16 bits.
  if (port > 0xFFFF)
    return nullptr;
  // Small messages answered by small replies: Nagle's wait for the acknowledgement of
  // the previous segment, met by the server's delayed acknowledgement, would add a round
  // trip to a message sent while another is unacknowledged. A socket that refuses the
  // option still works.
  owned->SetOption(rtc::Socket::OPT_NODELAY, 1);
  owned->SetOption(rtc::Socket::OPT_NOTSENT_LOWAT, kKernelUnsentBytes);
  const rtc::SocketAddress local("0.0.0.0", 0);
  const rtc::SocketAddress remote(host, static_cast<int>(port));

  if (path == "/ws") {
    rtc::AsyncSocket* connecting =
        rtc::AsyncTCPSocketBase::ConnectSocket(owned.release(), local, remote);
    if (!connecting)
      return nullptr;
    return new WebsocketClient(connecting, host, port, host_header, path, protocol, origin);
  }
  if (path != "/wss")
    return nullptr;

  if (!rtc::OpenSSLAdapter::InitializeSSL())
    return nullptr;
  if (owned->Bind(local) < 0)
    return nullptr;
  std::unique_ptr<rtc::SSLAdapter> adapter(rtc::SSLAdapter::Create(owned.release()));
  if (!adapter)
    return nullptr;
  adapter->SetRole(rtc::SSL_ROLE_CLIENT);
  adapter->SetMode(rtc::SSL_MODE_STREAM);
  adapter->SetAlpnProtocols(std::vector<std::string>());
  adapter->SetEllipticCurves(std::vector<std::string>());
  std::unique_ptr<TavixSSLCertificateVerifier> verifier(new TavixSSLCertificateVerifier());
  adapter->SetCertVerifier(verifier.get());
  // The socket is not connected yet: the TLS handshake waits for its connect.
  if (adapter->StartSSL(remote.hostname().c_str(), false) != 0)
    return nullptr;
  if (adapter->Connect(remote) < 0)
    return nullptr;
  WebsocketClient* client =
      new WebsocketClient(adapter.release(), host, port, host_header, path, protocol, origin);
  self_signed_cer_verifier_ = verifier.get();
  client->verifier_ = std::move(verifier);
  return client;
}

WebsocketClient::WebsocketClient(rtc::AsyncSocket* socket,
                                 const std::string& host,
                                 size_t port,
                                 const std::string& host_header,
                                 const std::string& path,
                                 const std::string& protocol,
                                 const std::string& origin)
    : rtc::AsyncTCPSocketBase(socket, false, kMaxPacketSize),
      host_(host),
      port_(port),
      host_header_(host_header),
      path_(path),
      protocol_(protocol),
      origin_(origin) {
  // After the base's own connections, so the base's handlers run first.
  this->socket()->SignalConnected.connect(this, &WebsocketClient::OnConnectEvent);
  this->socket()->SignalClosed.connect(this, &WebsocketClient::OnCloseEvent);
  SignalSendReady.connect(this, &WebsocketClient::OnSendReady);
}

WebsocketClient::~WebsocketClient() {
  Close();
  if (verifier_ && self_signed_cer_verifier_ == verifier_.get())
    self_signed_cer_verifier_ = nullptr;
  rtc::OpenSSLAdapter::CleanupSSL();
}

int WebsocketClient::Send(const void* data, size_t length, const rtc::PacketOptions& /*options*/) {
  return SendRaw(data, length);
}

int WebsocketClient::Close() {
  // After our close frame the server still sends (what it had under way, its answer)
  // until it ends the connection, as it should, first. A close with those bytes unread
  // would reset the connection and throw away what the socket has not sent yet: the
  // texts and the close frame itself. The socket lingers instead, with what the client
  // still holds up to the close frame: a frame is never cut in the middle.
  // Once the server's close frame has come it sends nothing more, and the TLS session's
  // end need not wait for its end of stream.
  if (close_sent_ && GetState() != PS_CLOSED) {
    std::string rest(reinterpret_cast<const char*>(output_buffer_data()), output_buffer_size());
    TruncateOutBuffer(0);
    begun_frame_tail_ = 0;
    for (; !waiting_control_.empty(); waiting_control_.pop_front())
      rest += waiting_control_.front();
    for (; !waiting_data_.empty(); waiting_data_.pop_front())
      rest.append(waiting_data_.front(), waiting_data_.front_size());
    DropWaitingFrames();
    return socket()->CloseLingeringWith(std::move(rest), close_received_);
  }
  // At once, not when the owner gets round to deleting the client: up to
  // kMaxWaitingBytes that can never leave.
  DropWaitingFrames();
  TruncateOutBuffer(0);
  begun_frame_tail_ = 0;
  return rtc::AsyncTCPSocketBase::Close();
}

void WebsocketClient::OnOutputTaken(const unsigned char* data, size_t size, size_t sent) {
  // After what is left of the upgrade request, the buffer holds frames alone, each of
  // them whole but the first.
  size_t next = begun_frame_tail_;
  while (next < sent && next + 2 <= size) {
    const unsigned char length_code = data[next + 1] & 0x7F;
    size_t header = 2 + ((data[next + 1] & 0x80) ? 4 : 0);
    size_t payload = length_code;
    if (length_code == kLength16) {
      payload = static_cast<size_t>(Get16Bit(reinterpret_cast<const char*>(data + next + 2)));
      header += 2;
    }
    next += header + payload;
  }
  begun_frame_tail_ = next > sent ? next - sent : 0;
}

void WebsocketClient::DropFramesNotBegun() {
  // Our close frame is the last thing queued: while anything waits, it waits too; else it
  // has begun when the begun tail is all that is left, or has gone whole.
  const bool close_begun = close_sent_ && waiting_data_.empty() &&
                           (output_buffer_size() == 0 || begun_frame_tail_ >= output_buffer_size());
  DropWaitingFrames();
  TruncateOutBuffer(begun_frame_tail_);
  if (close_sent_ && !close_begun) {
    unsigned char* out = AppendToOutBuffer(close_frame_.size());
    if (out)
      memcpy(out, close_frame_.data(), close_frame_.size());
  }
}

void WebsocketClient::CloseAtBound() {
  if (GetState() == PS_CLOSED)
    return;
  if (close_sent_ && unsent_bytes() == 0) {
    Close();
    return;
  }
  DropWaitingFrames();
  socket()->Abandon();
}

void WebsocketClient::HandleIncomingConnection(rtc::AsyncSocket* /*socket*/) {}

void WebsocketClient::OnConnectEvent(rtc::AsyncSocket* /*socket*/) {
  StartHandshake();
}

void WebsocketClient::OnCloseEvent(rtc::AsyncSocket* /*socket*/, int error) {
  CloseWith(kWsSocketError, "socket error:code = " + std::to_string(error));
}

void WebsocketClient::CloseWith(int code, const std::string& text) {
  Close();
  if (close_reported_)
    return;
  close_reported_ = true;
  SignalClose(this, code, text);
}

void WebsocketClient::StartHandshake() {
  const std::string request = GenerateHandshakeRequest();
  Send(request.data(), request.size(), rtc::PacketOptions());
  // The request is no frame, and a frame sent before the answer follows it: what the
  // socket has not taken of it stands first in the buffer, begun like a frame.
  begun_frame_tail_ = output_buffer_size();
}

bool WebsocketClient::GenerateRandomArray(char* buffer, size_t length) {
  if (!buffer || length == 0)
    return false;
  return rtc::CreateRandomBytes(buffer, length);
}

void WebsocketClient::NewMaskKey(char* key) {
  // One draw from the generator costs about as much for 256 bytes as for 4 (some 0.7 us
  // either way, a tenth of a small frame's way out): the keys are drawn 64 at a time and
  // each is used once. Per thread, as frames are written on the socket's thread; a child
  // process after fork() has none of its parent's threads, so no key of the parent's.
  constexpr size_t kMaskKeySize = 4;
  thread_local char pool[64 * kMaskKeySize];
  thread_local size_t used = sizeof(pool);
  if (used == sizeof(pool)) {
    // The generator does not fail short of a broken TLS library; a key that could be
    // predicted must not go out then.
    RTC_CHECK(rtc::CreateRandomBytes(pool, sizeof(pool)));
    used = 0;
  }
  memcpy(key, pool + used, kMaskKeySize);
  used += kMaskKeySize;
}

std::string WebsocketClient::GenerateHandshakeRequest() {
  if (host_header_.empty())
    host_header_ = host_;
  if (origin_.empty())
    origin_ = "http://" + host_header_;
  if (path_.empty())
    path_ = "/";

  char key[kKeySize];
  RTC_CHECK(GenerateRandomArray(key, sizeof(key)));
  rtc::Base64::EncodeFromArray(key, sizeof(key), &request_key_);

  std::string protocol_line;
  if (!protocol_.empty())
    protocol_line = "Sec-WebSocket-Protocol: " + protocol_ + "\r\n";

  // Built whole: a request cut at some fixed size would only be refused.
  std::string request;
  request.reserve(256 + path_.size() + host_header_.size() + origin_.size() + protocol_.size());
  request += "GET " + path_ + " HTTP/1.1\r\n";
  request += "Host: " + host_header_ + "\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Upgrade: websocket\r\n";
  request += "Origin: " + origin_ + "\r\n";
  request += "Sec-WebSocket-Key: " + request_key_ + "\r\n";
  request += protocol_line;
  request += "Sec-WebSocket-Version: " + std::to_string(kWebSocketVersion) + "\r\n\r\n";
  return request;
}

std::string WebsocketClient::GenerateAccept() {
  if (request_key_.empty())
    return std::string();
  std::unique_ptr<rtc::MessageDigest> sha1(rtc::MessageDigestFactory::Create(rtc::DIGEST_SHA_1));
  if (!sha1)
    return std::string();
  const std::string input = request_key_ + kAcceptGuid;
  char digest[20];
  const size_t size =
      rtc::ComputeDigest(sha1.get(), input.data(), input.size(), digest, sizeof(digest));
  std::string accept;
  rtc::Base64::EncodeFromArray(digest, size, &accept);
  return accept;
}

bool WebsocketClient::ParseHandshakeResponse(const std::string& response, std::string* why) {
  // Without a key of ours there is nothing the response could answer.
  if (request_key_.empty()) {
    *why = "no request to answer";
    return false;
  }
  // Status 101 exactly: "HTTP/1.1 1011" is another status.
  static constexpr char kStatus[] = "HTTP/1.1 101";
  const size_t status_size = strlen(kStatus);
  if (response.compare(0, status_size, kStatus) != 0 || response.size() <= status_size ||
      (response[status_size] != ' ' && response[status_size] != '\r')) {
    *why = "the status is not HTTP/1.1 101";
    return false;
  }
  // The lines after the status line, each without its CR. A line that begins with a
  // blank continues the header field above it (an obsolete fold): it is unfolded into
  // that field's value with one space before any value is read, so that a value cannot
  // hide in it. One that follows no header field continues nothing and is refused.
  std::vector<std::string> lines;
  size_t start = response.find('\n');
  while (start != std::string::npos && start + 1 < response.size()) {
    const size_t end = response.find('\n', start + 1);
    std::string line =
        response.substr(start + 1, (end == std::string::npos ? response.size() : end) - start - 1);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (lines.empty() || lines.back().find(':') == std::string::npos) {
        *why = "a folded line that continues no header";
        return false;
      }
      lines.back() += ' ' + rtc::string_trim(line);
    } else {
      lines.push_back(std::move(line));
    }
    start = end;
  }
  // Header names are case-insensitive, and proxies pass them on in lower case: they
  // are kept and looked up in lower case. A header that comes twice is one list.
  std::map<std::string, std::string> headers;
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    // "Upgrade : x" names no header anyone reads alike; it could hide one from the checks.
    if (colon > 0 && (line[colon - 1] == ' ' || line[colon - 1] == '\t')) {
      *why = "a blank before a header's colon";
      return false;
    }
    std::string& value = headers[Lower(line.substr(0, colon))];
    if (!value.empty())
      value += ",";
    value += rtc::string_trim(line.substr(colon + 1));
  }
  const auto upgrade = headers.find("upgrade");
  if (upgrade == headers.end() || Lower(upgrade->second) != "websocket") {
    *why = "Upgrade is not websocket";
    return false;
  }
  const auto connection = headers.find("connection");
  bool upgrade_token = false;
  if (connection != headers.end()) {
    for (const std::string& token : ListElements(connection->second))
      upgrade_token = upgrade_token || Lower(token) == "upgrade";
  }
  if (!upgrade_token) {
    *why = "Connection does not name Upgrade";
    return false;
  }
  // The client asks for no extension: any the server names would change what the
  // frames mean (a compressed payload would reach the app as garbage). A server that
  // needs one, or a sub-protocol, fails every attempt.
  const auto extensions = headers.find("sec-websocket-extensions");
  if (extensions != headers.end() && !ListElements(extensions->second).empty()) {
    *why = "an extension not asked for";
    return false;
  }
  // At most one sub-protocol, and one the client asked for.
  const auto protocol = headers.find("sec-websocket-protocol");
  if (protocol != headers.end() && !protocol->second.empty()) {
    const std::vector<std::string> offered = ListElements(protocol_);
    if (std::find(offered.begin(), offered.end(), protocol->second) == offered.end()) {
      *why = "a sub-protocol not asked for";
      return false;
    }
  }
  const auto accept = headers.find("sec-websocket-accept");
  if (accept == headers.end() || accept->second != GenerateAccept()) {
    *why = "Sec-WebSocket-Accept does not answer the key";
    return false;
  }
  return true;
}

void WebsocketClient::ProcessInput(char* data, size_t* length) {
  if (!handshake_done_ && !ProcessHandshake(data, length))
    return;
  ProcessFrames(data, length);
}

bool WebsocketClient::ProcessHandshake(char* data, size_t* length) {
  // The response ends at its first blank line; whatever follows is the server's
  // first frames, which stay in the buffer.
  const void* found = memmem(data, *length, kHeaderEnd, strlen(kHeaderEnd));
  if (!found)
    return false;
  const size_t response_size =
      static_cast<size_t>(static_cast<const char*>(found) - data) + strlen(kHeaderEnd);
  const std::string response(data, response_size);
  const size_t rest = *length - response_size;
  memmove(data, data + response_size, rest);
  *length = rest;

  std::string why;
  if (!ParseHandshakeResponse(response, &why)) {
    // Every attempt against such a server fails alike: the line says why.
    RTC_LOG(LS_ERROR) << "WebSocket handshake refused: " << why;
    *length = 0;
    CloseWith(kWsHandshakeError, "handshake error");
    return false;
  }
  handshake_done_ = true;
  SignalOpen(this);
  // A slot may have closed the client.
  if (close_reported_ || GetState() == PS_CLOSED) {
    *length = 0;
    return false;
  }
  return true;
}

void WebsocketClient::ProcessFrames(char* data, size_t* length) {
  // Frames are taken in turn from an offset, and what is left moves to the front once at
  // the end, not after each frame; one message object, its payload's storage reused,
  // serves the whole pass, and the next pass too. A pass begun inside this one's
  // signal finds none kept and makes its own.
  size_t taken = 0;
  std::unique_ptr<WebsocketMsg> message = std::move(kept_message_);
  if (!message)
    message.reset(new WebsocketMsg());
  WebsocketMsg* const frame = message.get();
  while (taken < *length) {
    size_t consumed = 0;
    if (!GetMsg(data + taken, *length - taken, frame, &consumed))
      break;
    taken += consumed;
    switch (frame->opcode_) {
      case kOpPing:
        printf("recv server's keepalive...\n");
        fflush(stdout);
        SendPong(frame->payload_);
        // A pong past the waiting limit has closed the client: nothing follows its close.
        if (!close_reported_)
          SignalMessage(this, frame);
        break;
      case kOpClose:
        HandleCloseFrame(*frame);
        break;
      case kOpContinuation:
      case kOpText:
      case kOpBinary:
        if (TakeDataFrame(*frame))
          SignalMessage(this, frame);
        break;
      case kOpPong:
        SignalMessage(this, frame);
        break;
      default:
        // GetMsg has refused every other opcode.
        break;
    }
    // Nothing after a close is read: the client reports one end only.
    if (close_reported_ || GetState() == PS_CLOSED) {
      *length = 0;
      return;
    }
  }
  *length -= taken;
  if (taken > 0 && *length > 0)
    memmove(data, data + taken, *length);
  // At most the 64 KiB of one frame's payload.
  kept_message_ = std::move(message);
}

bool WebsocketClient::GetMsg(char* data, size_t n, WebsocketMsg* frame, size_t* consumed) {
  if (n < 2)
    return false;
  // Refused as soon as the two bytes that show it are there: the rest of such a frame
  // is never read.
  if (const char* fault =
          HeaderFault(static_cast<unsigned char>(data[0]), static_cast<unsigned char>(data[1]))) {
    FailConnection(kCloseProtocolError, fault);
    return false;
  }
  const bool fin = GetBit(data[0], 7) != 0;
  const bool rsv1 = GetBit(data[0], 6) != 0;
  const int opcode = static_cast<unsigned char>(data[0]) & 0x0F;
  const bool masked = GetBit(data[1], 7) != 0;
  size_t payload_size = static_cast<unsigned char>(data[1]) & 0x7F;
  size_t header_size = 2;

  if (payload_size == kLength16) {
    header_size = 4;
    if (n < header_size)
      return false;
    payload_size = Get16Bit(data + 2);
  } else if (payload_size == kLength64) {
    RTC_LOG(LS_ERROR) << "Don't support len is bigger than 64KB";
    CloseWith(kWsFrameTooLong, "context too long");
    return false;
  }
  const char* key = nullptr;
  if (masked) {
    header_size += 4;
    if (n < header_size)
      return false;
    key = data + header_size - 4;
  }
  if (n - header_size < payload_size)
    return false;

  frame->fin_ = fin;
  frame->rsv1_ = rsv1;
  frame->opcode_ = opcode;
  char* payload = data + header_size;
  if (masked && payload_size > 0)
    MaskContent(payload, payload_size, key);
  frame->payload_.assign(payload, payload_size);
  *consumed = header_size + payload_size;
  return true;
}

const char* WebsocketClient::HeaderFault(unsigned char byte0, unsigned char byte1) {
  // No extension is negotiated, so no RSV bit has a meaning.
  if (byte0 & 0x70)
    return "reserved bits set";
  const int opcode = byte0 & 0x0F;
  if ((opcode > kOpBinary && opcode < kOpClose) || opcode > kOpPong)
    return "reserved opcode";
  // Only a client masks its frames.
  if (byte1 & 0x80)
    return "masked frame";
  if (opcode >= kOpClose) {
    if (!(byte0 & 0x80))
      return "fragmented control frame";
    // A control frame carries at most 125 bytes: the 7-bit length says it all.
    if ((byte1 & 0x7F) > kMaxControlPayload)
      return "control frame too long";
  }
  return nullptr;
}

bool WebsocketClient::TakeDataFrame(const WebsocketMsg& frame) {
  if (frame.opcode_ == kOpContinuation) {
    if (!in_message_) {
      FailConnection(kCloseProtocolError, "continuation without a message");
      return false;
    }
  } else {
    if (in_message_) {
      FailConnection(kCloseProtocolError, "new message inside a message");
      return false;
    }
    in_message_ = true;
    text_message_ = frame.opcode_ == kOpText;
    utf8_.Reset();
  }
  // A text that cannot go on as UTF-8 fails at the frame that shows it, and one that
  // ends inside a character at its last frame.
  if (text_message_ && (!utf8_.Feed(frame.payload_.data(), frame.payload_.size()) ||
                        (frame.fin_ && !utf8_.Complete()))) {
    FailConnection(kCloseInvalidData, "text not UTF-8");
    return false;
  }
  if (frame.fin_)
    in_message_ = false;
  return true;
}

void WebsocketClient::FailConnection(uint16_t status, const std::string& why) {
  RTC_LOG(LS_ERROR) << "WebSocket failed with " << status << ": " << why;
  // Nothing more goes to a server that broke the protocol, but what it has begun to get
  // of a frame, and the close frame that says so.
  DropFramesNotBegun();
  SendClose(status);
  CloseWith(kWsProtocolError, "protocol error: " + why);
}

void WebsocketClient::HandleCloseFrame(const WebsocketMsg& frame) {
  // A status cut to one byte, one no endpoint may send, or a reason that is not UTF-8
  // breaks the protocol; nothing of such a close is reported.
  if (frame.payload_.size() == 1) {
    FailConnection(kCloseProtocolError, "close status cut short");
    return;
  }
  if (frame.payload_.size() >= 2) {
    if (!SendableStatus(Get16Bit(frame.payload_.data()))) {
      FailConnection(kCloseProtocolError, "close status not allowed");
      return;
    }
    if (!IsValidUtf8(frame.payload_.data() + 2, frame.payload_.size() - 2)) {
      FailConnection(kCloseInvalidData, "close reason not UTF-8");
      return;
    }
  }
  // The first two bytes are the close status; the JSON text after them ends at
  // the first zero byte.
  std::string text;
  if (frame.payload_.size() > 2) {
    const char* start = frame.payload_.data() + 2;
    text.assign(start, strnlen(start, frame.payload_.size() - 2));
  }
  Json::Value root;
  int code = kWsCloseWithoutJson;
  std::string reported = frame.payload_;
  if (ParseJson(text.data(), text.size(), &root) && root.isObject()) {
    const Json::Value& object = root;
    int json_code = 0;
    if (!object["msg"].isNull() && ReadJsonInt(object["code"], &json_code)) {
      code = json_code;
      reported = text;
    }
  }
  // The closing handshake ends with our close frame, its status the server's (1000
  // when it named none). What waits would follow the server's close, which ends what
  // the server reads: it goes.
  const uint16_t status = frame.payload_.size() >= 2
                              ? static_cast<uint16_t>(Get16Bit(frame.payload_.data()))
                              : kCloseNormal;
  DropFramesNotBegun();
  close_received_ = true;
  SendClose(status);
  CloseWith(code, reported);
}

bool WebsocketClient::SendFrame(const char* data,
                                size_t length,
                                bool fin,
                                OpCode opcode,
                                bool mask,
                                bool rsv1) {
  if (length > kMaxSendPayload) {
    RTC_LOG(LS_ERROR) << "Don't support len is bigger than 64KB";
    return false;
  }
  if (!data && length > 0)
    return false;
  // Nothing follows a close frame.
  if (GetState() == PS_CLOSED || close_sent_)
    return false;
  // Opcodes 8 to 15 are control frames, which may go between the frames of others.
  const bool control = (opcode & 0x08) != 0;
  const size_t size = FrameSize(length, mask);
  // Nothing goes ahead of what waits of its own kind; the output buffer ends at a
  // frame boundary, so a control frame appended to it does not split a data frame.
  const bool behind_others = !waiting_control_.empty() || (!control && !waiting_data_.empty());
  // A full buffer of gathered frames is as good a batch as any: it goes now, and this
  // frame need not wait above it.
  if (!behind_others && output_buffer_size() + size > kMaxPacketSize)
    FlushGathered();
  if (!behind_others && output_buffer_size() + size <= kMaxPacketSize) {
    // Built in the output buffer itself; the socket's next write event sends it with
    // whatever else is appended before then.
    const size_t first_new = output_buffer_size();
    unsigned char* out = AppendToOutBuffer(size);
    if (!out)
      return false;
    EncodeFrame(reinterpret_cast<char*>(out), data, length, fin, opcode, mask, rsv1);
    return SendOutBufferSoon(first_new);
  }
  if (size > kMaxWaitingBytes - waiting_bytes_) {
    RTC_LOG(LS_ERROR) << "send queue full: " << waiting_bytes_ << " bytes wait for the socket";
    CloseWith(kWsSendQueueFull, "send queue full");
    return false;
  }
  waiting_bytes_ += size;
  if (control) {
    std::string frame(size, '\0');
    EncodeFrame(&frame[0], data, length, fin, opcode, mask, rsv1);
    waiting_control_.push_back(std::move(frame));
  } else {
    EncodeFrame(waiting_data_.Append(size), data, length, fin, opcode, mask, rsv1);
  }
  return true;
}

size_t WebsocketClient::FrameSize(size_t length, bool mask) {
  size_t header_size = 2;
  if (length >= kLength16)
    header_size += 2;
  if (mask)
    header_size += 4;
  return header_size + length;
}

void WebsocketClient::EncodeFrame(char* out,
                                  const char* data,
                                  size_t length,
                                  bool fin,
                                  OpCode opcode,
                                  bool mask,
                                  bool rsv1) {
  char* frame = out;
  frame[0] = 0;
  frame[1] = 0;
  if (fin)
    SetBit(&frame[0], 7);
  if (rsv1)
    SetBit(&frame[0], 6);
  frame[0] = static_cast<char>(static_cast<unsigned char>(frame[0]) | (opcode & 0x0F));
  if (mask)
    SetBit(&frame[1], 7);
  size_t offset = 2;
  if (length < kLength16) {
    frame[1] = static_cast<char>(static_cast<unsigned char>(frame[1]) | length);
  } else {
    frame[1] = static_cast<char>(static_cast<unsigned char>(frame[1]) | kLength16);
    Set16Bit(static_cast<int>(length), &frame[offset]);
    offset += 2;
  }
  char* key = nullptr;
  if (mask) {
    key = &frame[offset];
    NewMaskKey(key);
    offset += 4;
  }
  if (length > 0) {
    if (mask)
      CopyMasked(&frame[offset], data, length, key);
    else
      memcpy(&frame[offset], data, length);
  }
}

void WebsocketClient::OnSendReady(rtc::AsyncPacketSocket* /*socket*/) {
  // Asked for only with something to move: a write event asked for on an empty buffer
  // would come back here at every pass.
  if (waiting_control_.empty() && waiting_data_.empty())
    return;
  // They leave together with the next write event, which moves more in; a socket that
  // gives no such event takes them one by one, as far as it takes them now.
  MoveWaitingFrames(!RequestFlushEvent());
}

void WebsocketClient::MoveWaitingFrames(bool write_each) {
  for (;;) {
    const bool control = !waiting_control_.empty();
    if (!control && waiting_data_.empty())
      return;
    const char* frame = control ? waiting_control_.front().data() : waiting_data_.front();
    const size_t size = control ? waiting_control_.front().size() : waiting_data_.front_size();
    if (output_buffer_size() + size > kMaxPacketSize)
      return;
    if (write_each) {
      // A socket that refuses outright is failing; its close event follows.
      if (Send(frame, size, rtc::PacketOptions()) == -1)
        return;
    } else {
      unsigned char* out = AppendToOutBuffer(size);
      if (!out)
        return;
      memcpy(out, frame, size);
    }
    waiting_bytes_ -= size;
    if (control)
      waiting_control_.pop_front();
    else
      waiting_data_.pop_front();
  }
}

void WebsocketClient::SendWaitingNow() {
  if (GetState() == PS_CLOSED)
    return;
  for (;;) {
    MoveWaitingFrames(false);
    // Empty, the output buffer would have taken any waiting frame.
    if (output_buffer_size() == 0)
      return;
    if (FlushOutBuffer() <= 0)
      return;
  }
}

void WebsocketClient::PushNow() {
  SendWaitingNow();
  if (GetState() != PS_CLOSED && output_buffer_size() == 0)
    socket()->Send(nullptr, 0);
}

void WebsocketClient::DropWaitingFrames() {
  // Swapped out so that the storage goes too.
  std::deque<std::string>().swap(waiting_control_);
  waiting_data_.Clear();
  waiting_bytes_ = 0;
}

bool WebsocketClient::SendText(const std::string& text, bool rsv1) {
  return SendFrame(text.data(), text.size(), true, kOpText, true, rsv1);
}

bool WebsocketClient::SendText(const char* data, size_t length, bool rsv1) {
  return SendFrame(data, length, true, kOpText, true, rsv1);
}

bool WebsocketClient::GatherText(const char* data, size_t length) {
  if (length > kMaxSendPayload || (!data && length > 0) || GetState() == PS_CLOSED || close_sent_ ||
      !waiting_control_.empty() || !waiting_data_.empty())
    return false;
  const size_t size = FrameSize(length, true);
  if (output_buffer_size() + size > kMaxPacketSize || !RequestFlushEvent())
    return false;
  unsigned char* out = AppendToOutBuffer(size);
  if (!out)
    return false;
  EncodeFrame(reinterpret_cast<char*>(out), data, length, true, kOpText, true, false);
  return true;
}

bool WebsocketClient::SendBinary(const char* data, size_t length) {
  return SendFrame(data, length, true, kOpBinary, true, false);
}

bool WebsocketClient::SendPing() {
  return SendFrame(nullptr, 0, true, kOpPing, true, false);
}

bool WebsocketClient::SendPong() {
  return SendFrame(nullptr, 0, true, kOpPong, true, false);
}

bool WebsocketClient::SendPong(const std::string& payload) {
  // A ping too long for a control frame is the server's fault; the empty pong it always
  // got still says the client is there.
  if (payload.size() > kMaxControlPayload)
    return SendPong();
  return SendFrame(payload.data(), payload.size(), true, kOpPong, true, false);
}

bool WebsocketClient::SendClose(uint16_t status) {
  if (!handshake_done_ || close_sent_ || GetState() == PS_CLOSED)
    return false;
  close_sent_ = true;
  char payload[2];
  Set16Bit(status, payload);
  // Behind every waiting frame, data and control alike, and not among the control
  // frames: what the client accepted before its close goes first.
  close_frame_.resize(FrameSize(sizeof(payload), true));
  EncodeFrame(&close_frame_[0], payload, sizeof(payload), true, kOpClose, true, false);
  memcpy(waiting_data_.Append(close_frame_.size()), close_frame_.data(), close_frame_.size());
  waiting_bytes_ += close_frame_.size();
  SendWaitingNow();
  return unsent_bytes() == 0;
}

}  // namespace tavix
