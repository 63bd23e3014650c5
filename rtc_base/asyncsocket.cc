/*
 * Supplies AsyncSocket's default closing and pacing hooks, and makes AsyncSocketAdapter a
 * pass-through to one owned socket. Each base closing hook ends in Close, so a socket that cannot
 * linger or abandon still closes. The adapter forwards each call to socket_ when one is attached
 * and raises the wrapped socket's four signals again as its own. The adapter's CloseLingering and
 * Abandon run its virtual Close with a flag set, so a subclass's Close that ends in the base's
 * closes the wrapped socket the chosen way.
 */
#include "rtc_base/asyncsocket.h"

#include <errno.h>

#include <utility>

namespace rtc {

AsyncSocket::AsyncSocket() = default;

AsyncSocket::~AsyncSocket() = default;

int AsyncSocket::CloseLingering() {
  return Close();
}

int AsyncSocket::CloseLingeringAfterPeersLast() {
  return CloseLingering();
}

// An empty rest needs no send, so the only choice is whether the peer has already sent its last
// bytes. Otherwise rest goes through CloseLingeringAfter with no session end, and peers_last is
// not passed on.
int AsyncSocket::CloseLingeringWith(std::string rest, bool peers_last) {
  if (rest.empty())
    return peers_last ? CloseLingeringAfterPeersLast() : CloseLingering();
  return CloseLingeringAfter(std::move(rest), std::string());
}

int AsyncSocket::Abandon() {
  return Close();
}

int64_t AsyncSocket::LastProgressNs() const {
  // -1 is the value for a socket that does not report progress.
  return -1;
}

bool AsyncSocket::RequestWriteEvent() {
  // The base cannot raise an extra SignalWritable, so the owner must write at once.
  return false;
}

void AsyncSocket::SetLingerLimit(int64_t /*limit_ns*/) {}

int AsyncSocket::CloseLingeringAfter(std::string unsent, std::string last) {
  // last is sent only when Send took all of unsent in one call. A partial or failed send (for
  // example 3 of 10 bytes, or -1) skips last and goes straight to closing.
  if (Send(unsent.data(), unsent.size()) == static_cast<int>(unsent.size()) && !last.empty())
    Send(last.data(), last.size());
  return CloseLingering();
}

AsyncSocketAdapter::AsyncSocketAdapter(AsyncSocket* socket) {
  Attach(socket);
}

AsyncSocketAdapter::~AsyncSocketAdapter() = default;

void AsyncSocketAdapter::Attach(AsyncSocket* socket) {
  // reset deletes any socket already owned; from the constructor there is none.
  socket_.reset(socket);
  // Signals are connected only for a non-null socket, so a socketless adapter raises no events.
  if (socket_) {
    socket_->SignalConnected.connect(this, &AsyncSocketAdapter::OnConnectEvent);
    socket_->SignalReadable.connect(this, &AsyncSocketAdapter::OnReadEvent);
    socket_->SignalWritable.connect(this, &AsyncSocketAdapter::OnWriteEvent);
    socket_->SignalClosed.connect(this, &AsyncSocketAdapter::OnCloseEvent);
  }
}

// Without a socket there is nothing to forward to; every operation fails as a
// socket that is not connected would.

SocketAddress AsyncSocketAdapter::GetLocalAddress() const {
  return socket_ ? socket_->GetLocalAddress() : SocketAddress();
}

SocketAddress AsyncSocketAdapter::GetRemoteAddress() const {
  return socket_ ? socket_->GetRemoteAddress() : SocketAddress();
}

int AsyncSocketAdapter::Bind(const SocketAddress& address) {
  return socket_ ? socket_->Bind(address) : -1;
}

int AsyncSocketAdapter::Connect(const SocketAddress& address) {
  return socket_ ? socket_->Connect(address) : -1;
}

int AsyncSocketAdapter::Send(const void* data, size_t length) {
  return socket_ ? socket_->Send(data, length) : -1;
}

int AsyncSocketAdapter::SendTo(const void* data, size_t length, const SocketAddress& address) {
  return socket_ ? socket_->SendTo(data, length, address) : -1;
}

int AsyncSocketAdapter::Recv(void* buffer, size_t capacity, int64_t* timestamp) {
  return socket_ ? socket_->Recv(buffer, capacity, timestamp) : -1;
}

int AsyncSocketAdapter::RecvFrom(void* buffer,
                                 size_t capacity,
                                 SocketAddress* source,
                                 int64_t* timestamp) {
  return socket_ ? socket_->RecvFrom(buffer, capacity, source, timestamp) : -1;
}

int AsyncSocketAdapter::Listen(int backlog) {
  return socket_ ? socket_->Listen(backlog) : -1;
}

AsyncSocket* AsyncSocketAdapter::Accept(SocketAddress* peer) {
  return socket_ ? socket_->Accept(peer) : nullptr;
}

int AsyncSocketAdapter::Close() {
  if (!socket_)
    return -1;
  // wrapped_close_ is kClose except while CloseWrapped runs, so a direct Close closes the wrapped
  // socket plainly.
  switch (wrapped_close_) {
    case WrappedClose::kLinger:
      return socket_->CloseLingering();
    case WrappedClose::kAbandon:
      return socket_->Abandon();
    case WrappedClose::kClose:
    default:
      return socket_->Close();
  }
}

int AsyncSocketAdapter::CloseLingering() {
  return CloseWrapped(WrappedClose::kLinger);
}

int AsyncSocketAdapter::Abandon() {
  return CloseWrapped(WrappedClose::kAbandon);
}

int AsyncSocketAdapter::CloseWrapped(WrappedClose how) {
  // A subclass ends its own state in its Close (a TLS adapter its session), which comes
  // back to the base's for the wrapped socket.
  wrapped_close_ = how;
  // Close is virtual: a subclass's override runs first and then reaches this class's Close for the
  // wrapped socket.
  const int result = Close();
  // Resetting the flag keeps a later plain Close from lingering or abandoning.
  wrapped_close_ = WrappedClose::kClose;
  return result;
}

int64_t AsyncSocketAdapter::LastProgressNs() const {
  return socket_ ? socket_->LastProgressNs() : -1;
}

void AsyncSocketAdapter::SetLingerLimit(int64_t limit_ns) {
  if (socket_) {
    socket_->SetLingerLimit(limit_ns);
  }
}

bool AsyncSocketAdapter::RequestWriteEvent() {
  return socket_ ? socket_->RequestWriteEvent() : false;
}

int AsyncSocketAdapter::GetError() const {
  // ENOTCONN matches what a socket that is not connected reports.
  return socket_ ? socket_->GetError() : ENOTCONN;
}

void AsyncSocketAdapter::SetError(int error) {
  if (socket_) {
    socket_->SetError(error);
  }
}

Socket::ConnectionState AsyncSocketAdapter::GetState() const {
  return socket_ ? socket_->GetState() : SOCKET_CLOSED;
}

int AsyncSocketAdapter::GetOption(Option option, int* value) {
  return socket_ ? socket_->GetOption(option, value) : -1;
}

int AsyncSocketAdapter::SetOption(Option option, int value) {
  return socket_ ? socket_->SetOption(option, value) : -1;
}

void AsyncSocketAdapter::OnConnectEvent(AsyncSocket* /*socket*/) {
  // The adapter is passed instead of the wrapped socket, so slots receive the socket they
  // connected to.
  SignalConnected(this);
}

void AsyncSocketAdapter::OnReadEvent(AsyncSocket* /*socket*/) {
  SignalReadable(this);
}

void AsyncSocketAdapter::OnWriteEvent(AsyncSocket* /*socket*/) {
  SignalWritable(this);
}

void AsyncSocketAdapter::OnCloseEvent(AsyncSocket* /*socket*/, int error) {
  SignalClosed(this, error);
}

}  // namespace rtc
