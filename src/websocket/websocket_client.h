#ifndef SRC_WEBSOCKET_WEBSOCKET_CLIENT_H_
#define SRC_WEBSOCKET_WEBSOCKET_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <string>

#include "rtc_base/asyncpacketsocket.h"
#include "rtc_base/asyncsocket.h"
#include "rtc_base/asynctcpsocket.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/sslcertificateverifier.h"
#include "src/utilities/utf8_validator.h"
#include "src/websocket/frame_queue.h"

namespace tavix {

// One received frame, unmasked.
class WebsocketMsg {
 public:
  WebsocketMsg();
  ~WebsocketMsg();

  bool fin_ = false;
  bool rsv1_ = false;
  int opcode_ = 0;
  // May hold zero bytes.
  std::string payload_;
};

// Accepts every certificate chain. The adapter still requires the peer's
// certificate to name the host, so this only lifts the trust-anchor check for
// servers with self-signed or privately issued certificates.
class TavixSSLCertificateVerifier : public rtc::SSLCertificateVerifier {
 public:
  ~TavixSSLCertificateVerifier() override;
  bool Verify(const rtc::SSLCertificate& certificate) override;
};

// The client side of a WebSocket (version 13 upgrade, base framing, masking) over
// a plain TCP socket for "/ws" or a TLS adapter for "/wss". It writes the upgrade
// request once its socket reports connected, checks the 101 response, then cuts
// the byte stream into frames and reports each through SignalMessage; a close
// frame or any failure ends in Close() followed by one SignalClose.
//
// Frames the socket cannot take yet wait, whole and in order, above the 64 KiB output
// buffer, and move into it each time the socket has drained it. A control frame (a
// pong) goes ahead of waiting data frames, at a frame boundary, so that it never waits
// behind megabytes of texts. Past kMaxWaitingBytes the client gives up as on any other
// failure of its own: a server that stops reading cannot take the app's memory.
//
// A pong carries its ping's payload. The closing handshake: a server's close frame is
// answered with a close frame carrying its status before the socket closes, and the
// owner's SendClose ends the frames it writes with one; a close frame is always the last
// frame written. A failure of the client's own ends the stream without one.
//
// What the server sends is checked against the protocol before anything of it is
// reported: no extension is ever negotiated, so a frame with an RSV bit is refused, as
// are reserved opcodes, masked frames, fragmented or long control frames, continuation
// frames outside a message and data frames inside one, close frames with a status no
// endpoint may send or a reason that is not UTF-8, and text messages that are not UTF-8
// (checked frame by frame as they come). Any of these fails the connection: a close
// frame with 1002 (1007 for the UTF-8 faults) goes out and kWsProtocolError is
// reported; the offending frame, and the message it belongs to, are not reported.
//
// Everything, sends included, belongs to the thread whose socket server runs the
// socket; another thread hands its writes to that thread (the WebSocket
// connection posts them).
class WebsocketClient : public rtc::AsyncTCPSocketBase {
 public:
  enum OpCode {
    kOpContinuation = 0,
    kOpText = 1,
    kOpBinary = 2,
    kOpClose = 8,
    kOpPing = 9,
    kOpPong = 10,
  };

  // The codes of SignalClose that the client makes itself; any other code is
  // the server's own, from its close frame.
  enum CloseCode {
    kWsHandshakeError = -100,    // "handshake error"
    kWsFrameTooLong = -101,      // "context too long"
    kWsSendQueueFull = -102,     // "send queue full": past kMaxWaitingBytes
    kWsSocketError = -103,       // "socket error:code = " and the socket's error
    kWsCloseWithoutJson = -104,  // the whole close payload
    kWsProtocolError = -105,     // "protocol error: " and what the server broke
  };

  // The largest payload a frame written by this client may carry.
  static constexpr size_t kMaxSendPayload = 65534;
  // The most a control frame carries; a pong answers a longer ping empty, as no pong
  // that long may be written.
  static constexpr size_t kMaxControlPayload = 125;
  // A normal closure: the status of the owner's close, and of the answer to a server's
  // close frame that named none.
  static constexpr uint16_t kCloseNormal = 1000;
  // The answer to a server's close frame whose status may not be written, or whose
  // status is cut to one byte.
  static constexpr uint16_t kCloseProtocolError = 1002;
  // The status of a close for a text message, or a close reason, that is not UTF-8.
  static constexpr uint16_t kCloseInvalidData = 1007;
  // What the socket buffers each way: 64 KiB of payload plus the largest header
  // a frame with a 16-bit length can have (8 bytes, masked), so that every such
  // frame fits whole, in and out.
  static constexpr size_t kMaxPacketSize = 65536 + 8;
  // The most bytes of frames that may wait above the output buffer (16 MiB): ample for
  // any burst of an IM app, and the same kind of limit as the 1 MiB on a received
  // message.
  static constexpr size_t kMaxWaitingBytes = 16 * 1024 * 1024;
  // About the most the kernel keeps of the client's bytes that it has not sent yet (the
  // socket offers it no more than this at a time while it does not send at once). The rest
  // waits in the client, where its bounds count it, and the socket takes more, with a
  // write event, each time the network has taken about half of it: progress that shows
  // on any platform. A pong or a close frame waits behind that much at most, not behind
  // megabytes of an autotuned send buffer.
  static constexpr int kKernelUnsentBytes = 16 * 1024;

  // A client over `socket`, or over a new TCP socket of the current thread's
  // socket server when it is null, connecting to host:port. `path` must be "/ws"
  // (plain) or "/wss" (TLS); it is also the request path. Empty `host_header`
  // and `origin` mean the host and "http://" with the host header; an empty
  // `protocol` sends no sub-protocol. Takes ownership of the socket in every case;
  // null, with the socket deleted, when anything fails.
  static WebsocketClient* Create(rtc::AsyncSocket* socket,
                                 const std::string& host,
                                 size_t port,
                                 const std::string& host_header,
                                 const std::string& path,
                                 const std::string& protocol,
                                 const std::string& origin);

  // `socket` is connected or connecting (for "/wss": the TLS adapter).
  WebsocketClient(rtc::AsyncSocket* socket,
                  const std::string& host,
                  size_t port,
                  const std::string& host_header,
                  const std::string& path,
                  const std::string& protocol,
                  const std::string& origin);
  ~WebsocketClient() override;

  // Raw bytes: SendRaw's result (the length once queued, -1 when refused).
  int Send(const void* data, size_t length, const rtc::PacketOptions& options) override;
  // Also lets go of the waiting frames: a closed socket sends none of them. Once a close
  // frame has been queued the socket closes lingering: what the client still holds of
  // frames up to the close frame goes out first, the end of stream follows, and the
  // server's last bytes are read and dropped until it ends the connection, under the
  // ended connections' bounds (rtc::AsyncSocket::CloseLingeringWith).
  int Close() override;
  // For an owner whose wait for the closing handshake has run out: a client that has
  // got everything out, its close frame included, closes as Close does (over TLS with
  // close_notify); one with bytes still to go is cut short, without close_notify, so
  // that the server sees a truncated stream as truncated (rtc::AsyncSocket::Abandon).
  // Raises no signal.
  void CloseAtBound();
  // When the socket last took bytes or gave the server's (rtc::SystemTimeNanos), -1
  // when it does not tell: whether a server that is slow to take the end still makes
  // progress.
  int64_t LastProgressNs() const { return socket()->LastProgressNs(); }
  // The owner's end gives what follows a limit (rtc::SystemTimeNanos): a lingering
  // that the client's close starts keeps it (rtc::AsyncSocket::SetLingerLimit).
  void SetLingerLimit(int64_t limit_ns) { socket()->SetLingerLimit(limit_ns); }

  // Builds one frame and writes it, or leaves it waiting for the socket. False when
  // it is too long (payload of 65535 bytes or more), when the client is closed or its
  // socket refuses it outright, and when it would take the waiting bytes past
  // kMaxWaitingBytes, which ends the connection (kWsSendQueueFull).
  bool SendFrame(const char* data, size_t length, bool fin, OpCode opcode, bool mask, bool rsv1);
  bool SendText(const std::string& text, bool rsv1);
  bool SendText(const char* data, size_t length, bool rsv1);
  // A masked text frame built straight into the output buffer for the socket's next
  // write event, when that is all it takes: nothing waits above the buffer, the frame
  // fits, and the event is coming. Nothing is sent, nothing is signalled and nothing
  // changes when it is not: false, and the text is the caller's again (for SendText).
  bool GatherText(const char* data, size_t length);
  bool SendBinary(const char* data, size_t length);
  bool SendPing();
  // An empty pong.
  bool SendPong();
  // The pong that answers a ping: the ping's payload, identical (at most
  // kMaxControlPayload bytes).
  bool SendPong(const std::string& payload);
  // Begins the closing handshake as the last thing the client writes: a close frame with
  // `status`, behind every frame accepted before it; what waits goes out now as far as
  // the socket takes it, and no frame is taken afterwards. True when the socket has taken
  // everything, the close frame whole; false also when the client is not open or has
  // closed already. Nobody waits for the server's answer: the owner closes or deletes
  // the client when it likes, and what the socket has not taken by then is lost; what it
  // has taken goes out, as the socket lingers (Close).
  bool SendClose(uint16_t status);
  // For the owner before it deletes the client: what waits goes out now as far as the
  // socket takes it, without waiting for the network; the rest goes with the client.
  void SendWaitingNow();
  // SendWaitingNow, and the socket is asked to send what it holds itself (a TLS
  // adapter's records) even when the client holds nothing more.
  void PushNow();
  // Frames waiting above the output buffer, and their bytes.
  size_t waiting_frames() const { return waiting_control_.size() + waiting_data_.frames(); }
  size_t waiting_bytes() const { return waiting_bytes_; }
  // Bytes accepted that the socket has not taken: the output buffer and what waits.
  size_t unsent_bytes() const { return output_buffer_size() + waiting_bytes_; }

  // The upgrade request; fills the defaults of the header texts and a new
  // request key.
  std::string GenerateHandshakeRequest();
  // True when `response` accepts the upgrade; else false, with what was wrong in `why`.
  bool ParseHandshakeResponse(const std::string& response, std::string* why);
  // The Sec-WebSocket-Accept value the server must answer for the current key;
  // empty while there is no key.
  std::string GenerateAccept();
  // Fills `length` bytes from the secure random generator; false for a null buffer, a
  // length of 0, or a generator that fails.
  static bool GenerateRandomArray(char* buffer, size_t length);
  // Four bytes from the secure random generator: one frame's mask key, which the
  // server must not be able to predict. The process-wide random() is left alone.
  static void NewMaskKey(char* key);
  // Reads one whole frame from the front of the `n` bytes at `data` into `*frame`
  // (every field set anew) and says in `*consumed` how many bytes it took; false while no
  // whole frame is there (and after a 64-bit length or a header the protocol forbids,
  // which close the client).
  bool GetMsg(char* data, size_t n, WebsocketMsg* frame, size_t* consumed);
  // The framing step of the TCP base: the handshake response first, then frames.
  void ProcessInput(char* data, size_t* length) override;

  bool handshake_done() const { return handshake_done_; }
  // A close frame has been queued: the client takes no more frames.
  bool close_sent() const { return close_sent_; }
  const std::string& request_key() const { return request_key_; }

  sigslot::signal_with_thread_policy<sigslot::single_threaded, WebsocketClient*> SignalOpen;
  sigslot::signal_with_thread_policy<sigslot::single_threaded, WebsocketClient*, int, std::string>
      SignalClose;
  // The frame is the client's and is deleted right after the emission.
  sigslot::signal_with_thread_policy<sigslot::single_threaded, WebsocketClient*, WebsocketMsg*>
      SignalMessage;

  // The verifier installed by the newest secure Create, owned by its client, which
  // clears it as it goes. Each secure client keeps the verifier its adapter calls, so an
  // ended client that outlives its connection (while its last bytes go out) never
  // takes away the verifier of a newer one, nor a newer one its. Touched only on the
  // worker thread.
  static TavixSSLCertificateVerifier* self_signed_cer_verifier_;

 protected:
  // Never called: the client does not listen.
  void HandleIncomingConnection(rtc::AsyncSocket* socket) override;

 private:
  void OnConnectEvent(rtc::AsyncSocket* socket);
  void OnCloseEvent(rtc::AsyncSocket* socket, int error);
  // The output buffer has drained: the waiting frames move in, and go out with the
  // socket's next write event.
  void OnSendReady(rtc::AsyncPacketSocket* socket);
  // The bytes of a frame with a payload of `length` (at most kMaxSendPayload).
  static size_t FrameSize(size_t length, bool mask);
  // Writes the frame's FrameSize(length, mask) bytes to `out`: header and payload,
  // masked with a new key when `mask`, in one pass over the payload.
  static void EncodeFrame(char* out,
                          const char* data,
                          size_t length,
                          bool fin,
                          OpCode opcode,
                          bool mask,
                          bool rsv1);
  // Moves waiting frames, control frames first, whole into the output buffer while they
  // fit: with `write_each` each one is written as it goes in (SendRaw), else nothing is
  // sent.
  void MoveWaitingFrames(bool write_each);
  void DropWaitingFrames();
  // Drops every frame the socket has not begun to take, but the close frame once queued:
  // the tail of a frame it has begun still goes, whole, and the close frame behind it.
  void DropFramesNotBegun();
  // Follows where the output buffer's next frame begins.
  void OnOutputTaken(const unsigned char* data, size_t size, size_t sent) override;
  void StartHandshake();
  // Consumes the response once its header block is complete; true when the
  // bytes after it may be read as frames.
  bool ProcessHandshake(char* data, size_t* length);
  void ProcessFrames(char* data, size_t* length);
  void HandleCloseFrame(const WebsocketMsg& frame);
  // Null when the frame's header is one the server may send; else what it breaks.
  static const char* HeaderFault(unsigned char byte0, unsigned char byte1);
  // Whether a data frame (opcode 0, 1 or 2) may come now, its text valid so far; the
  // message state moves on with it. Fails the connection when not.
  bool TakeDataFrame(const WebsocketMsg& frame);
  // Fails the connection on the server's breach of the protocol: a close frame with
  // `status` goes out, what waits is dropped, and kWsProtocolError is reported.
  void FailConnection(uint16_t status, const std::string& why);
  // Close() and SignalClose, once: later causes are not reported again.
  void CloseWith(int code, const std::string& text);

  bool handshake_done_ = false;
  // Set by CloseWith; the client reports one end only.
  bool close_reported_ = false;
  // Set by SendClose: the close frame is the last frame written.
  bool close_sent_ = false;
  // The server's close frame has come: it sends nothing after it.
  bool close_received_ = false;
  // A data message has begun and its last frame has not come yet; whether it is text,
  // and its text so far checked as UTF-8.
  bool in_message_ = false;
  bool text_message_ = false;
  Utf8Validator utf8_;
  std::string host_;
  // Recorded with the host; the socket was connected to both at Create.
  [[maybe_unused]] size_t port_;
  std::string host_header_;
  std::string path_;
  std::string protocol_;
  std::string origin_;
  std::string request_key_;
  // The message object of the last pass over the input, its payload's storage with it,
  // for the next pass.
  std::unique_ptr<WebsocketMsg> kept_message_;
  // Whole frames the output buffer could not take, oldest first, and their bytes;
  // control frames leave before data frames. Worker thread only, like the rest.
  std::deque<std::string> waiting_control_;
  FrameQueue waiting_data_;
  size_t waiting_bytes_ = 0;
  // The output buffer's first bytes that are the tail of a frame (or of the upgrade
  // request) the socket has begun to take; the next frame begins after them.
  size_t begun_frame_tail_ = 0;
  // The close frame SendClose queued, for DropFramesNotBegun to put back.
  std::string close_frame_;
  // The verifier this client's TLS adapter calls; null over plain TCP.
  std::unique_ptr<TavixSSLCertificateVerifier> verifier_;
};

}  // namespace tavix

#endif  // SRC_WEBSOCKET_WEBSOCKET_CLIENT_H_
