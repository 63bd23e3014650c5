#ifndef RTC_BASE_ASYNCSOCKET_H_
#define RTC_BASE_ASYNCSOCKET_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "rtc_base/sigslot.h"
#include "rtc_base/socket.h"

namespace rtc {

// The event-driven socket: a socket registered with a socket server reports its
// readiness through these signals, emitted from inside the server's Wait().
class AsyncSocket : public Socket {
 public:
  AsyncSocket();
  ~AsyncSocket() override;

  AsyncSocket* Accept(SocketAddress* peer) override = 0;

  // Closes a stream whose owner has written its last bytes without throwing them away.
  // A close with the peer's bytes still unread resets the connection, and the reset
  // discards what the socket has taken and not yet sent. Here the socket's server takes
  // the connection over instead: the end of stream follows what the socket holds, and
  // what the peer still sends is read and dropped until the peer ends its side too, for
  // a few seconds at most (PhysicalSocketServer::Linger). Raises no signal. A socket
  // that cannot linger just closes.
  virtual int CloseLingering();
  // CloseLingering for an owner whose last bytes are not all the socket's yet: `unsent`
  // goes out first, as the peer takes it, and `last` (the end of a session over the
  // stream, such as a TLS close_notify) only when the lingering ends with all of `unsent`
  // gone, just before the end of stream. A socket that cannot linger sends what it can
  // take of them now and closes.
  virtual int CloseLingeringAfter(std::string unsent, std::string last);
  // CloseLingering once the peer has said that it sends nothing more (a WebSocket
  // server's close frame): the end of a session over the stream (a TLS close_notify) need
  // not wait for the peer's end of stream and goes out at once. Others: CloseLingering.
  virtual int CloseLingeringAfterPeersLast();
  // CloseLingering (or, with `peers_last`, CloseLingeringAfterPeersLast) for an owner
  // whose last bytes `rest` the socket has not taken yet: they go first, as the peer
  // takes them, under the lingering's bounds; over a session (TLS) they go through it,
  // ahead of its end.
  virtual int CloseLingeringWith(std::string rest, bool peers_last);
  // Ends a stream whose owner gives up before its last bytes have gone (a bound ran
  // out): at once and at the peer too, with a reset, without the end of a session over
  // the stream (no TLS close_notify: the peer must see that the stream was cut short).
  // A close would leave what the kernel still holds to the kernel, which goes on sending
  // it long after the owner stopped. Raises no signal. Others: Close.
  virtual int Abandon();
  // The last time (SystemTimeNanos) the socket took bytes to send or gave bytes it had
  // received, which tells an owner whether a slow peer still makes progress; -1 when
  // the socket does not tell.
  virtual int64_t LastProgressNs() const;
  // Asks for one SignalWritable before the socket's server next waits for the network,
  // whether or not the platform has reported room, so that an owner that gathers bytes
  // from several calls writes them with one send. False when the socket cannot give
  // one (not a connected stream, or no server): the owner then writes at once.
  virtual bool RequestWriteEvent();
  // The owner's end came: a lingering that follows the socket's close (CloseLingering)
  // stops at `limit_ns` (SystemTimeNanos) whatever the peer does, as the owner's own wait
  // did, instead of counting its limit afresh; one past it closes at once. Others ignore it.
  virtual void SetLingerLimit(int64_t limit_ns);

  // Readable and writable may be raised while another thread connects to them, so
  // each holds its own mutex for the whole emission: a slot must not destroy,
  // connect to or disconnect from the signal that is calling it.
  sigslot::signal_with_thread_policy<sigslot::multi_threaded_local, AsyncSocket*> SignalReadable;
  sigslot::signal_with_thread_policy<sigslot::multi_threaded_local, AsyncSocket*> SignalWritable;
  sigslot::signal_with_thread_policy<sigslot::single_threaded, AsyncSocket*> SignalConnected;
  // The error number that ended the socket, 0 for an orderly close.
  sigslot::signal_with_thread_policy<sigslot::single_threaded, AsyncSocket*, int> SignalClosed;
};

// Owns one asynchronous socket, forwards every operation to it and raises its
// events again as its own, with the adapter as the socket. Subclasses override the
// On*Event handlers to interpose on events and the operations to interpose on data.
class AsyncSocketAdapter : public AsyncSocket, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Takes ownership of `socket`, which may be null. An adapter without a socket
  // fails every operation: -1, null or an empty address, SOCKET_CLOSED, and
  // ENOTCONN from GetError().
  explicit AsyncSocketAdapter(AsyncSocket* socket);
  ~AsyncSocketAdapter() override;

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Bind(const SocketAddress& address) override;
  int Connect(const SocketAddress& address) override;
  int Send(const void* data, size_t length) override;
  int SendTo(const void* data, size_t length, const SocketAddress& address) override;
  int Recv(void* buffer, size_t capacity, int64_t* timestamp) override;
  int RecvFrom(void* buffer, size_t capacity, SocketAddress* source, int64_t* timestamp) override;
  int Listen(int backlog) override;
  AsyncSocket* Accept(SocketAddress* peer) override;
  int Close() override;
  // The adapter's own Close, with the wrapped socket closed lingering.
  int CloseLingering() override;
  // The adapter's own Close, with the wrapped socket abandoned.
  int Abandon() override;
  int64_t LastProgressNs() const override;
  bool RequestWriteEvent() override;
  void SetLingerLimit(int64_t limit_ns) override;
  int GetError() const override;
  void SetError(int error) override;
  ConnectionState GetState() const override;
  int GetOption(Option option, int* value) override;
  int SetOption(Option option, int value) override;

 protected:
  // Only for the constructor: the adapter takes ownership and connects the four
  // signals of `socket` to the handlers below.
  void Attach(AsyncSocket* socket);

  // The argument is the wrapped socket; the base versions ignore it and raise the
  // adapter's own signal.
  virtual void OnConnectEvent(AsyncSocket* socket);
  virtual void OnReadEvent(AsyncSocket* socket);
  virtual void OnWriteEvent(AsyncSocket* socket);
  virtual void OnCloseEvent(AsyncSocket* socket, int error);

  // Destroyed before the slot base, so its signals let go of the adapter first.
  std::unique_ptr<AsyncSocket> socket_;

 private:
  // How the wrapped socket closes: set while CloseLingering or Abandon runs a
  // subclass's Close, which ends with the base's.
  enum class WrappedClose { kClose, kLinger, kAbandon };
  int CloseWrapped(WrappedClose how);
  WrappedClose wrapped_close_ = WrappedClose::kClose;
};

}  // namespace rtc

#endif  // RTC_BASE_ASYNCSOCKET_H_
