#ifndef RTC_BASE_ASYNCTCPSOCKET_H_
#define RTC_BASE_ASYNCTCPSOCKET_H_

#include <stddef.h>

#include <memory>

#include "rtc_base/asyncpacketsocket.h"
#include "rtc_base/asyncsocket.h"
#include "rtc_base/buffer.h"

namespace rtc {

// A stream AsyncSocket as a packet socket: everything the socket offers is read into
// a growing input buffer and handed to the subclass's framing (ProcessInput);
// outgoing bytes queue in an output buffer that is written whenever the socket can
// take them. Both buffers are limited to the maximum packet size. Runs on the thread
// whose socket server owns the socket; callers on other threads must serialise with
// it.
class AsyncTCPSocketBase : public AsyncPacketSocket {
 public:
  // Binds and connects `socket`, which it takes over; on failure logs, deletes the
  // socket and returns null. A connect still under way counts as success.
  static AsyncSocket* ConnectSocket(AsyncSocket* socket,
                                    const SocketAddress& bind_address,
                                    const SocketAddress& remote_address);

  AsyncTCPSocketBase(AsyncSocket* socket, bool listen, size_t max_packet_size);
  ~AsyncTCPSocketBase() override;

  int Send(const void* data, size_t length, const PacketOptions& options) override = 0;
  // Only to the peer: anything else fails with ENOTCONN.
  int SendTo(const void* data,
             size_t length,
             const SocketAddress& destination,
             const PacketOptions& options) override;
  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Close() override;
  PacketSocketState GetState() const override;
  int GetOption(Socket::Option option, int* value) override;
  int SetOption(Socket::Option option, int value) override;
  int GetError() const override;
  void SetError(int error) override;

 protected:
  // The subclass's framing: consume whole units from the front of `data`, move what
  // is left to the front and set `*length` to its count. The pointer must not be kept.
  virtual void ProcessInput(char* data, size_t* length) = 0;
  virtual void HandleIncomingConnection(AsyncSocket* socket) = 0;
  // Queues the bytes and tries to write them. Returns `length` once they are queued
  // (what the socket could not take goes out on later write events). Returns -1,
  // with nothing queued, when they would overflow the output buffer (EMSGSIZE) or
  // when the socket refuses them with an error other than a would-block (its own
  // error number).
  virtual int SendRaw(const void* data, size_t length);
  // One Send of the whole output buffer; removes what the socket took.
  int FlushOutBuffer();
  // Room for `length` more bytes at the end of the output buffer, for the caller to fill
  // before anything else touches the buffer; null, with nothing changed, when they would
  // overflow it (EMSGSIZE). The bytes go out with SendOutBufferSoon.
  unsigned char* AppendToOutBuffer(size_t length);
  // Has what the output buffer holds written by one send, from the socket's write event
  // that comes before its server next waits, so that what several calls append goes
  // out together (SendRaw writes at once instead). A socket that gives no such event
  // writes now. False only then, when the socket refuses outright (not a would-block):
  // the bytes appended since the buffer last held only sent-or-queued bytes, from
  // `first_new` on, are taken back, as SendRaw does.
  bool SendOutBufferSoon(size_t first_new);
  // For a caller whose next bytes do not fit: what the output buffer gathered for a
  // requested write event goes now, in one send, instead of waiting for that event.
  // Bytes that wait because the socket had no room stay for its write event.
  void FlushGathered();
  // Asks the socket for the write event that SendOutBufferSoon relies on, unless asked
  // already: true when it is coming, false for a socket that gives none (its owner
  // writes at once instead).
  bool RequestFlushEvent();

  // The socket has taken the first `sent` of the `size` bytes at `data`, the output
  // buffer, which are about to leave it: a subclass that writes units of its own into the
  // buffer follows where the next one begins.
  virtual void OnOutputTaken(const unsigned char* data, size_t size, size_t sent);

  AsyncSocket* socket() const { return socket_.get(); }
  size_t input_buffer_capacity() const { return input_buffer_.capacity(); }
  size_t output_buffer_size() const { return output_buffer_.size(); }
  const unsigned char* output_buffer_data() const { return output_buffer_.data(); }
  // Drops the output buffer's bytes past its first `size`.
  void TruncateOutBuffer(size_t size);

  void OnConnectEvent(AsyncSocket* socket);
  void OnReadEvent(AsyncSocket* socket);
  void OnWriteEvent(AsyncSocket* socket);
  void OnCloseEvent(AsyncSocket* socket, int error);

 private:
  // Closes the socket and reports EMSGSIZE through its closed signal.
  void FailInputOverflow();

  std::unique_ptr<AsyncSocket> socket_;
  bool listening_;
  BufferT<unsigned char, false> input_buffer_;
  BufferT<unsigned char, false> output_buffer_;
  size_t max_input_size_;
  size_t max_output_size_;
  // The output buffer holds bytes for a write event that SendOutBufferSoon asked for,
  // not for room the socket lacked.
  bool gathered_ = false;
};

}  // namespace rtc

#endif  // RTC_BASE_ASYNCTCPSOCKET_H_
