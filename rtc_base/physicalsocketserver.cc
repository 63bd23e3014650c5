#include "rtc_base/physicalsocketserver.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "rtc_base/asyncresolverinterface.h"
#include "rtc_base/checks.h"
#include "rtc_base/logging.h"
#include "rtc_base/messagequeue.h"
#include "rtc_base/nethelpers.h"
#include "rtc_base/numerics/safe_conversions.h"
#include "rtc_base/objc_hooks.h"
#include "rtc_base/tcp_progress.h"
#include "rtc_base/timeutils.h"

namespace rtc {
namespace {

bool SetNonBlockingAndCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return false;
  }
  const int fd_flags = fcntl(fd, F_GETFD, 0);
  return fd_flags >= 0 && fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) >= 0;
}

// Turns the readiness poll() found into event bits and delivers them. `ended`: the
// peer's end came to a stream that asked only for that (kIoEnd). `failed` (POLLERR) and
// `hung_up` (POLLRDHUP, POLLHUP) are what poll() says beyond plain readiness: only then
// is there an error to fetch, or a readable stream that may hold nothing but its end.
void ProcessEvents(Dispatcher* dispatcher,
                   bool readable,
                   bool writable,
                   bool ended,
                   bool failed,
                   bool hung_up) {
  if (!readable && !writable && !ended) {
    return;
  }
  int error = 0;
  // The platform raises POLLERR whenever a socket holds an error, so without it there
  // is none to fetch (and a pipe, which is not a socket, never has one).
  if (failed) {
    socklen_t len = sizeof(error);
    if (getsockopt(dispatcher->GetDescriptor(), SOL_SOCKET, SO_ERROR, &error, &len) < 0) {
      error = 0;
    }
  }
  // A reset after data leaves the data readable: the stream ends once it is read.
  if (error != 0 && dispatcher->KeepErrorForEnd(error)) {
    error = 0;
  }

  const uint32_t requested = dispatcher->GetRequestedEvents();
  uint32_t events = 0;
  if (readable) {
    if (requested & kIoAccept) {
      events |= kIoAccept;
    } else if (error || ((failed || hung_up) && dispatcher->IsDescriptorClosed())) {
      events |= kIoClose;
    } else {
      events |= kIoRead;
    }
  } else if (ended) {
    events |= kIoClose;
  }
  if (writable) {
    if (requested & kIoConnect) {
      events |= error ? kIoClose : kIoConnect;
    } else {
      events |= kIoWrite;
    }
  }

  dispatcher->OnPreEvent(events);
  dispatcher->OnEvent(events, error);
}

int CeilMillis(int64_t nanos) {
  return saturated_cast<int>((nanos + kNumNanosecsPerMillisec - 1) / kNumNanosecsPerMillisec);
}

}  // namespace

std::unique_ptr<SocketServer> SocketServer::CreateDefault() {
  return std::unique_ptr<SocketServer>(new PhysicalSocketServer());
}

// EventDispatcher

EventDispatcher::EventDispatcher(PhysicalSocketServer* server)
    : server_(server), pipe_fds_{-1, -1}, signaled_(false) {
  CreatePipe();
  server_->Add(this);
}

EventDispatcher::~EventDispatcher() {
  server_->Remove(this);
  for (int fd : pipe_fds_) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

void EventDispatcher::CreatePipe() {
  int fds[2] = {-1, -1};
  if (pipe(fds) < 0) {
    RTC_LOG(LS_ERROR) << "pipe failed";
    FATAL() << "a socket server cannot be woken without its pipe";
  }
  // Both ends non-blocking: a drain must never stall the server's thread, nor a
  // wake-up the posting thread.
  RTC_CHECK(SetNonBlockingAndCloseOnExec(fds[0]) && SetNonBlockingAndCloseOnExec(fds[1]))
      << "cannot set up the wake-up pipe";
  CritScope cs(&lock_);
  pipe_fds_[0] = fds[0];
  pipe_fds_[1] = fds[1];
}

void EventDispatcher::ReopenPipe() {
  // The old write end is left alone: its number may already belong to someone else.
  CreatePipe();
  CritScope cs(&lock_);
  signaled_ = false;
  Signal();
}

void EventDispatcher::Signal() {
  CritScope cs(&lock_);
  if (!signaled_) {
    const uint8_t b = 0;
    if (write(pipe_fds_[1], &b, sizeof(b)) == 1) {
      signaled_ = true;
    }
  }
}

uint32_t EventDispatcher::GetRequestedEvents() {
  return kIoRead;
}

void EventDispatcher::OnPreEvent(uint32_t /*events*/) {
  CritScope cs(&lock_);
  if (signaled_) {
    uint8_t b[4];
    const ssize_t n = read(pipe_fds_[0], b, sizeof(b));
    (void)n;
    signaled_ = false;
  }
}

void EventDispatcher::OnEvent(uint32_t /*events*/, int /*error*/) {}

int EventDispatcher::GetDescriptor() {
  return pipe_fds_[0];
}

bool EventDispatcher::IsDescriptorClosed() {
  return false;
}

// The server's own wake-up: when drained, it ends the Wait under way.
class Signaler : public EventDispatcher {
 public:
  Signaler(PhysicalSocketServer* server, bool* wait_flag)
      : EventDispatcher(server), wait_flag_(wait_flag) {}

  void OnEvent(uint32_t /*events*/, int /*error*/) override {
    if (wait_flag_) {
      *wait_flag_ = false;
    }
  }

 private:
  bool* const wait_flag_;
};

// PosixSignalHandler

PosixSignalHandler* PosixSignalHandler::Instance() {
  static PosixSignalHandler* const instance = new PosixSignalHandler();
  return instance;
}

PosixSignalHandler::PosixSignalHandler() : pipe_fds_{-1, -1} {
  for (std::atomic<bool>& flag : received_) {
    flag.store(false);
  }
  int fds[2];
  if (pipe(fds) < 0) {
    RTC_LOG_ERRNO(LS_ERROR) << "pipe failed";
    return;
  }
  if (fcntl(fds[0], F_SETFL, O_NONBLOCK) < 0) {
    RTC_LOG_ERRNO(LS_WARNING) << "fcntl #1 failed";
  }
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) < 0) {
    RTC_LOG_ERRNO(LS_WARNING) << "fcntl #2 failed";
  }
  pipe_fds_[0] = fds[0];
  pipe_fds_[1] = fds[1];
}

bool PosixSignalHandler::IsSignalSet(int signal_number) const {
  if (signal_number < 0 || signal_number >= kNumSignalFlags) {
    return false;
  }
  return received_[signal_number].load();
}

void PosixSignalHandler::ClearSignal(int signal_number) {
  if (signal_number >= 0 && signal_number < kNumSignalFlags) {
    received_[signal_number].store(false);
  }
}

void PosixSignalHandler::OnPosixSignalReceived(int signal_number) {
  if (signal_number < 0 || signal_number >= kNumSignalFlags) {
    return;
  }
  // The flag first, so that a dispatcher woken by the byte always finds it.
  received_[signal_number].store(true);
  if (pipe_fds_[1] >= 0) {
    const uint8_t b = 0;
    // Nothing can be done about a failure here; the flag is seen at the next pass
    // that reads the pipe.
    const ssize_t n = write(pipe_fds_[1], &b, sizeof(b));
    (void)n;
  }
}

namespace {

void GlobalSignalHandler(int signal_number) {
  const int saved_errno = errno;
  PosixSignalHandler::Instance()->OnPosixSignalReceived(signal_number);
  errno = saved_errno;
}

}  // namespace

// PosixSignalDispatcher

PosixSignalDispatcher::PosixSignalDispatcher(PhysicalSocketServer* server) : server_(server) {
  server_->Add(this);
}

PosixSignalDispatcher::~PosixSignalDispatcher() {
  server_->Remove(this);
}

void PosixSignalDispatcher::SetHandler(int signal_number, void (*handler)(int)) {
  handlers_[signal_number] = handler;
}

void PosixSignalDispatcher::ClearHandler(int signal_number) {
  handlers_.erase(signal_number);
}

uint32_t PosixSignalDispatcher::GetRequestedEvents() {
  return kIoRead;
}

void PosixSignalDispatcher::OnPreEvent(uint32_t /*events*/) {
  // Signals that came close together are drained at once.
  uint8_t b[16];
  const ssize_t n = read(GetDescriptor(), b, sizeof(b));
  if (n < 0) {
    RTC_LOG_ERRNO(LS_WARNING) << "Error in read()";
  } else if (n == 0) {
    RTC_LOG(LS_WARNING) << "Should have read at least one byte";
  }
}

void PosixSignalDispatcher::OnEvent(uint32_t /*events*/, int /*error*/) {
  PosixSignalHandler* const received = PosixSignalHandler::Instance();
  for (int signal_number = 0; signal_number < PosixSignalHandler::kNumSignalFlags;
       ++signal_number) {
    if (!received->IsSignalSet(signal_number)) {
      continue;
    }
    received->ClearSignal(signal_number);
    auto it = handlers_.find(signal_number);
    if (it == handlers_.end()) {
      RTC_LOG(LS_INFO) << "Received signal with no handler: " << signal_number;
    } else {
      it->second(signal_number);
    }
  }
}

int PosixSignalDispatcher::GetDescriptor() {
  return PosixSignalHandler::Instance()->GetDescriptor();
}

bool PosixSignalDispatcher::IsDescriptorClosed() {
  return false;
}

// PhysicalSocketServer

PhysicalSocketServer::PhysicalSocketServer() : dispatching_(0), waiting_(false), wait_depth_(0) {
  wakeup_.reset(new Signaler(this, &waiting_));
}

PhysicalSocketServer::~PhysicalSocketServer() {
  FinishLingering(SystemTimeNanos() + int64_t{kFinalLingerMs} * kNumNanosecsPerMillisec);
  posix_signal_dispatcher_.reset();
  wakeup_.reset();
}

Socket* PhysicalSocketServer::CreateSocket(int family, int type) {
  PhysicalSocket* socket = new PhysicalSocket(this);
  if (socket->Create(family, type)) {
    return socket;
  }
  delete socket;
  return nullptr;
}

AsyncSocket* PhysicalSocketServer::CreateAsyncSocket(int family, int type) {
  SocketDispatcher* dispatcher = new SocketDispatcher(this);
  if (dispatcher->Create(family, type)) {
    return dispatcher;
  }
  delete dispatcher;
  return nullptr;
}

AsyncSocket* PhysicalSocketServer::WrapSocket(int descriptor) {
  SocketDispatcher* dispatcher = new SocketDispatcher(descriptor, this);
  if (dispatcher->Initialize()) {
    return dispatcher;
  }
  delete dispatcher;
  return nullptr;
}

namespace {
// The socket server whose Wait this thread is in, innermost, or null: a post made by
// one of that wait's callbacks needs no pipe to end it.
thread_local PhysicalSocketServer* t_waiting_server = nullptr;
}  // namespace

void PhysicalSocketServer::WakeUp() {
  if (t_waiting_server == this) {
    // The caller runs inside this server's own Wait, on its thread: the wait ends after
    // the pass under way, as a pipe rung now would have ended it after the next one.
    own_wakeup_ = true;
    waiting_ = false;
    return;
  }
  wakeup_->Signal();
}

void PhysicalSocketServer::Add(Dispatcher* dispatcher) {
  CritScope cs(&lock_);
  if (dispatching_) {
    pending_removes_.erase(dispatcher);
    pending_adds_.insert(dispatcher);
  } else {
    dispatchers_.insert(dispatcher);
  }
}

void PhysicalSocketServer::Remove(Dispatcher* dispatcher) {
  CritScope cs(&lock_);
  bool known;
  if (dispatching_) {
    known = pending_adds_.erase(dispatcher) != 0 || dispatchers_.count(dispatcher) != 0;
    if (known) {
      pending_removes_.insert(dispatcher);
    }
  } else {
    known = dispatchers_.erase(dispatcher) != 0;
    if (known) {
      bad_descriptors_.erase(dispatcher);
    }
  }
  if (!known) {
    RTC_LOG(LS_WARNING) << "PhysicalSocketServer asked to remove a unknown dispatcher, "
                           "potentially from a duplicate call to Add.";
  }
}

void PhysicalSocketServer::AddRemovePendingDispatchers() {
  // The usual end of a pass.
  if (pending_adds_.empty() && pending_removes_.empty()) {
    return;
  }
  for (Dispatcher* dispatcher : pending_adds_) {
    dispatchers_.insert(dispatcher);
  }
  pending_adds_.clear();
  for (Dispatcher* dispatcher : pending_removes_) {
    dispatchers_.erase(dispatcher);
    bad_descriptors_.erase(dispatcher);
  }
  pending_removes_.clear();
}

void PhysicalSocketServer::Linger(int descriptor) {
  Linger(descriptor, std::string(), std::string());
}

void PhysicalSocketServer::Linger(int descriptor,
                                  std::string unsent,
                                  std::string last,
                                  int64_t progress_ns,
                                  int64_t limit_ns) {
  // The end of stream waits for the peer's: a client that ends first lets a WebSocket
  // server see the end before it has taken the close frame and the texts before it,
  // which some servers then throw away as an abnormal closure.
  ended_.AdoptDescriptor(descriptor, std::move(unsent), std::move(last), progress_ns, limit_ns);
}

int PhysicalSocketServer::AddLingering(PollSet* set) {
  const int64_t due_ns = ended_.AddPoll(&set->fds);
  set->owners.resize(set->fds.size(), nullptr);
  if (due_ns < 0) {
    return -1;
  }
  return CeilMillis(std::max<int64_t>(due_ns - SystemTimeNanos(), 0));
}

void PhysicalSocketServer::ServeLingering(const PollSet& set, size_t /*first*/) {
  ended_.Serve(&set.fds);
}

void PhysicalSocketServer::FinishLingering(int64_t stop_ns) {
  // Short steps, so that the last of them to end ends the wait too; the sockets that
  // drive the ended sessions are served as well.
  constexpr int kStepMs = 10;
  while (ended_.size() > 0) {
    const int64_t left_ns = stop_ns - SystemTimeNanos();
    if (left_ns <= 0) {
      break;
    }
    Wait(std::min(kStepMs, CeilMillis(left_ns)), true);
  }
  ended_.StopAll();
}

void PhysicalSocketServer::FillPollSet(bool process_io, PollSet* set) {
  set->fds.clear();
  set->owners.clear();
  CritScope cs(&lock_);
  for (Dispatcher* dispatcher : dispatchers_) {
    if (!process_io && dispatcher != wakeup_.get()) {
      continue;
    }
    const int fd = dispatcher->GetDescriptor();
    if (fd < 0) {
      continue;
    }
    auto bad = bad_descriptors_.find(dispatcher);
    if (bad != bad_descriptors_.end()) {
      // Not while it holds the number that was found closed, even once that number
      // is open again: by then it most likely belongs to someone else.
      if (bad->second == fd) {
        continue;
      }
      bad_descriptors_.erase(bad);
    }
    const uint32_t requested = dispatcher->GetRequestedEvents();
    short events = 0;
    if (requested & kIoAccept) {
      events |= POLLIN;
    } else if (requested & kIoRead) {
      // With the end asked for too, a plain POLLIN means bytes to read, and only a
      // POLLRDHUP needs a look at whether anything is left before the end.
      events |= POLLIN | POLLRDHUP;
    }
    // A flush still asked for here was not taken before this filling (it was asked for
    // during the flushes, or while a wait served no sockets): the socket's write event
    // brings it.
    if (requested & (kIoWrite | kIoConnect | kIoFlush)) {
      events |= POLLOUT;
    }
    // The end alone only while no read is asked for: a stream that holds unread bytes
    // stays readable, but its end is news just once.
    if ((requested & kIoEnd) && !(events & POLLIN)) {
      events |= POLLRDHUP;
    }
    if (events) {
      set->fds.push_back(pollfd{fd, events, 0});
      set->owners.push_back(dispatcher);
    }
  }
}

void PhysicalSocketServer::DispatchPollSet(const PollSet& set) {
  CritScope cs(&lock_);
  ++dispatching_;
  for (size_t i = 0; i < set.fds.size(); ++i) {
    const pollfd& entry = set.fds[i];
    if (entry.revents == 0) {
      continue;
    }
    Dispatcher* const dispatcher = set.owners[i];
    // An ended connection's descriptor: ServeLingering's.
    if (!dispatcher) {
      continue;
    }
    // Another thread may have removed (and freed) it while poll() ran, and an
    // earlier callback of this pass may have closed or destroyed it: skip both
    // without touching it.
    if (dispatchers_.count(dispatcher) == 0 || pending_removes_.count(dispatcher) != 0) {
      continue;
    }
    if (dispatcher->GetDescriptor() != entry.fd) {
      continue;
    }
    // What a callback autoreleases goes when the callback returns, not at the thread's
    // next message, which may be seconds of socket events away.
    ScopedAutoreleasePool pool;
    if (entry.revents & POLLNVAL) {
      // Closed behind our back. Tell the dispatcher once and stop polling it, so the
      // loop neither spins on it nor stops serving everything else.
      RTC_LOG(LS_ERROR) << "descriptor " << entry.fd << " polled but not open";
      if (dispatcher == wakeup_.get()) {
        wakeup_->ReopenPipe();
      } else {
        bad_descriptors_[dispatcher] = entry.fd;
        dispatcher->OnPreEvent(kIoClose);
        dispatcher->OnEvent(kIoClose, EBADF);
      }
      continue;
    }
    const bool readable = (entry.events & POLLIN) && (entry.revents & (POLLIN | POLLHUP | POLLERR));
    const bool writable = (entry.events & POLLOUT) && (entry.revents & (POLLOUT | POLLERR));
    const bool ended = (entry.events & POLLRDHUP) && !(entry.events & POLLIN) &&
                       (entry.revents & (POLLRDHUP | POLLHUP | POLLERR));
    ProcessEvents(dispatcher, readable, writable, ended, (entry.revents & POLLERR) != 0,
                  (entry.revents & (POLLRDHUP | POLLHUP)) != 0);
  }
  if (--dispatching_ == 0) {
    AddRemovePendingDispatchers();
  }
}

void PhysicalSocketServer::DispatchFlushes(const PollSet& set) {
  CritScope cs(&lock_);
  ++dispatching_;
  for (Dispatcher* dispatcher : set.flushes) {
    // As in a pass: one removed or destroyed by an earlier callback is not touched.
    if (dispatchers_.count(dispatcher) == 0 || pending_removes_.count(dispatcher) != 0) {
      continue;
    }
    if (!(dispatcher->GetRequestedEvents() & kIoFlush)) {
      continue;
    }
    ScopedAutoreleasePool pool;
    dispatcher->OnPreEvent(kIoWrite);
    dispatcher->OnEvent(kIoWrite, 0);
  }
  if (--dispatching_ == 0) {
    AddRemovePendingDispatchers();
  }
}

void PhysicalSocketServer::PauseAfterPollFailure(int milliseconds) {
  const int pause_ms = std::min(milliseconds, kPollFailurePauseMs);
  if (pause_ms > 0) {
    timespec pause = {0, pause_ms * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

bool PhysicalSocketServer::Wait(int milliseconds, bool process_io) {
  const bool limited = milliseconds != kForeverMs;
  int timeout_ms = limited ? std::max(milliseconds, 0) : -1;
  // poll() waits on the platform clock, so the time left is counted on it too: a test's
  // clock that stands still must not keep a wait going while sockets stay busy.
  const int64_t stop_us = limited ? SystemTimeNanos() / kNumNanosecsPerMicrosec +
                                        int64_t{timeout_ms} * kNumMicrosecsPerMillisec
                                  : 0;

  // A callback may wait again on this server; the nested wait gets its own set.
  PollSet nested_set;
  PollSet* const set = wait_depth_ == 0 ? &poll_set_ : &nested_set;
  ++wait_depth_;

  // Only the outermost wait serves the lingering connections, so that a nested one
  // never changes them under a pass of its caller.
  const bool serve_lingering = process_io && wait_depth_ == 1;
  PhysicalSocketServer* const outer_waiting_server = t_waiting_server;
  t_waiting_server = this;

  waiting_ = true;
  while (waiting_) {
    if (process_io && !flush_requests_.empty()) {
      // Bytes gathered since the last pass go out before the wait, in one send for
      // each socket: a socket with room takes them at once, and one without asks
      // for POLLOUT again.
      set->flushes.clear();
      set->flushes.swap(flush_requests_);
      DispatchFlushes(*set);
    }
    FillPollSet(process_io, set);
    const size_t lingering_first = set->fds.size();
    int poll_ms = timeout_ms;
    // A poll cut short for a lingering connection's deadline does not end the wait.
    bool cut_for_lingering = false;
    if (serve_lingering) {
      const int due_ms = AddLingering(set);
      if (due_ms >= 0 && (poll_ms < 0 || due_ms < poll_ms)) {
        poll_ms = due_ms;
        cut_for_lingering = true;
      }
    }
    // A wake-up of this thread's own that an outer wait's callback left before this
    // (nested) wait began: one pass without waiting, as its pipe would have given.
    if (own_wakeup_) {
      waiting_ = false;
      poll_ms = 0;
    }
    const int n = poll(set->fds.data(), static_cast<nfds_t>(set->fds.size()), poll_ms);
    if (n < 0) {
      const int error = errno;
      if (error != EINTR) {
        // Ends this wait only: the caller's loop goes on and calls again. A failure
        // that persists is logged once and paced, so that it neither floods the log
        // nor spins the thread while posts keep being served between the waits.
        if (error != last_poll_error_) {
          RTC_LOG_ERRNO_EX(LS_ERROR, error) << "select";
          last_poll_error_ = error;
        }
        PauseAfterPollFailure(limited ? timeout_ms : kPollFailurePauseMs);
        break;
      }
    } else {
      last_poll_error_ = 0;
      if (n > 0) {
        DispatchPollSet(*set);
      }
      if (serve_lingering) {
        ServeLingering(*set, lingering_first);
      }
      if (n == 0 && !cut_for_lingering) {
        break;
      }
    }

    if (limited) {
      const int64_t left_us = stop_us - SystemTimeNanos() / kNumNanosecsPerMicrosec;
      // Once the time is used up, the pass just made is the last: a socket that stays
      // ready would otherwise hold the loop here, away from its queue and its timers.
      if (left_us <= 0) {
        break;
      }
      // Rounded up, so a wait never ends a little early and spins on 0.
      timeout_ms =
          saturated_cast<int>((left_us + kNumMicrosecsPerMillisec - 1) / kNumMicrosecsPerMillisec);
    }
  }

  // This wait has ended, for its own wake-up too.
  own_wakeup_ = false;
  t_waiting_server = outer_waiting_server;
  --wait_depth_;
  return true;
}

bool PhysicalSocketServer::InstallSignal(int signal_number, void (*handler)(int)) {
  struct sigaction act;
  memset(&act, 0, sizeof(act));
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  if (sigaction(signal_number, &act, nullptr) != 0) {
    RTC_LOG_ERRNO(LS_ERROR) << "Couldn't set sigaction";
    return false;
  }
  return true;
}

bool PhysicalSocketServer::SetPosixSignalHandler(int signal_number, void (*handler)(int)) {
  if (handler == SIG_IGN || handler == SIG_DFL) {
    if (!InstallSignal(signal_number, handler)) {
      return false;
    }
    if (posix_signal_dispatcher_) {
      posix_signal_dispatcher_->ClearHandler(signal_number);
      if (!posix_signal_dispatcher_->HasHandlers()) {
        posix_signal_dispatcher_.reset();
      }
    }
    return true;
  }
  // Without its pipe nothing could carry the signal to this thread.
  if (PosixSignalHandler::Instance()->GetDescriptor() < 0) {
    return false;
  }
  if (!posix_signal_dispatcher_) {
    posix_signal_dispatcher_.reset(new PosixSignalDispatcher(this));
  }
  posix_signal_dispatcher_->SetHandler(signal_number, handler);
  return InstallSignal(signal_number, &GlobalSignalHandler);
}

// PhysicalSocket

namespace {

// SIGPIPE would end the app when a peer has gone; the error number says enough.
constexpr int kSendFlags = MSG_NOSIGNAL;

// This platform reports no receive time of a datagram.
int64_t GetSocketRecvTimestamp(int /*descriptor*/) {
  return -1;
}

// The address getsockname or getpeername reports for `descriptor`; false, leaving
// `address` alone, when the call fails.
bool QueryAddress(int (*query)(int, sockaddr*, socklen_t*),
                  int descriptor,
                  SocketAddress* address) {
  sockaddr_storage storage = {};
  socklen_t len = sizeof(storage);
  if (query(descriptor, reinterpret_cast<sockaddr*>(&storage), &len) != 0)
    return false;
  SocketAddressFromSockAddrStorage(storage, address);
  return true;
}

}  // namespace

PhysicalSocket::PhysicalSocket(PhysicalSocketServer* server, int descriptor)
    : server_(server),
      descriptor_(descriptor),
      udp_(false),
      error_(0),
      state_(descriptor >= 0 ? SOCKET_CONNECTED : SOCKET_CLOSED),
      resolver_(nullptr),
      end_error_(0),
      end_signalled_(false),
      progress_ns_(SystemTimeNanos()),
      enabled_events_(0) {
  if (descriptor_ >= 0) {
    SetEnabledEvents(kIoRead | kIoWrite);
    int type = SOCK_STREAM;
    socklen_t len = sizeof(type);
    if (getsockopt(descriptor_, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
      type = SOCK_STREAM;
    }
    udp_ = type == SOCK_DGRAM;
  }
}

PhysicalSocket::~PhysicalSocket() {
  Close();
}

bool PhysicalSocket::Create(int family, int type) {
  Close();
  descriptor_ = socket(family, type, 0);
  // A new connection comes before ended ones: the descriptors they hold are the first
  // to give up.
  while (descriptor_ < 0 && (errno == EMFILE || errno == ENFILE) &&
         server_->ended_connections()->StopOldest()) {
    RTC_LOG(LS_WARNING) << "No descriptor left for a new socket: stopped the oldest ended "
                           "connection";
    descriptor_ = socket(family, type, 0);
  }
  udp_ = type == SOCK_DGRAM;
  UpdateLastError();
  if (udp_) {
    SetEnabledEvents(kIoRead | kIoWrite);
  }
  return descriptor_ >= 0;
}

SocketAddress PhysicalSocket::GetLocalAddress() const {
  SocketAddress address;
  if (!QueryAddress(getsockname, descriptor_, &address))
    RTC_LOG(LS_WARNING) << "GetLocalAddress: unable to get local addr, socket=" << descriptor_;
  return address;
}

SocketAddress PhysicalSocket::GetRemoteAddress() const {
  SocketAddress address;
  if (!QueryAddress(getpeername, descriptor_, &address))
    RTC_LOG(LS_WARNING) << "GetRemoteAddress: unable to get remote addr, socket=" << descriptor_;
  return address;
}

int PhysicalSocket::Bind(const SocketAddress& bind_address) {
  SocketAddress copy = bind_address;
  NetworkBinderInterface* binder = server_->network_binder();
  if (binder && !bind_address.IsAnyIP()) {
    const int result = binder->BindDescriptor(descriptor_, bind_address.ipaddr());
    if (result == 0) {
      // The binder chose the interface; bind() only assigns the port.
      copy.SetIP(GetAnyIP(copy.family()));
    } else if (result == NetworkBinderInterface::kNotImplemented) {
      RTC_LOG(LS_INFO) << "Can't bind socket to network because "
                          "network binding is not implemented for this OS.";
    } else if (bind_address.IsLoopbackIP()) {
      RTC_LOG(LS_VERBOSE) << "Binding socket to loopback address "
                          << bind_address.ipaddr().ToString() << " failed; result: " << result;
    } else {
      RTC_LOG(LS_WARNING) << "Binding socket to network address "
                          << bind_address.ipaddr().ToString() << " failed; result: " << result;
      return -1;
    }
  }
  sockaddr_storage storage = {};
  const size_t len = copy.ToSockAddrStorage(&storage);
  const int err =
      bind(descriptor_, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(len));
  UpdateLastError();
  return err;
}

int PhysicalSocket::Connect(const SocketAddress& address) {
  if (state_ != SOCKET_CLOSED) {
    SetError(EALREADY);
    return -1;
  }
  if (address.IsUnresolvedIP()) {
    RTC_LOG(LS_VERBOSE) << "Resolving addr in PhysicalSocket::Connect";
    // A look-up left from an earlier Connect whose connect failed.
    ReleaseResolver();
    // Its completion comes back to this thread as a posted message.
    resolver_ = new AsyncResolver();
    resolver_->SignalResolved.connect(this, &PhysicalSocket::OnResolveResult);
    resolver_->Start(address);
    state_ = SOCKET_CONNECTING;
    return 0;
  }
  return DoConnect(address);
}

void PhysicalSocket::OnResolveResult(AsyncResolverInterface* resolver) {
  if (!resolver_ || resolver != static_cast<AsyncResolverInterface*>(resolver_)) {
    return;
  }
  int error = resolver_->GetError();
  if (error == 0) {
    error = DoConnect(resolver_->address());
    if (error != 0) {
      // Reported closed, so closed it is: a later Connect may try again.
      state_ = SOCKET_CLOSED;
    }
  } else {
    Close();
  }
  if (error != 0) {
    SetError(error);
    SignalClosed(this, error);
  }
}

int PhysicalSocket::DoConnect(const SocketAddress& address) {
  if (descriptor_ < 0 && !Create(address.family(), SOCK_STREAM)) {
    return -1;
  }
  sockaddr_storage storage = {};
  const size_t len = address.ToSockAddrStorage(&storage);
  const int err =
      connect(descriptor_, reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(len));
  UpdateLastError();
  uint8_t events = kIoRead | kIoWrite;
  if (err == 0) {
    state_ = SOCKET_CONNECTED;
  } else if (IsBlockingError(GetError())) {
    state_ = SOCKET_CONNECTING;
    events |= kIoConnect;
  } else {
    return -1;
  }
  // A new connection on the descriptor of a failed one.
  end_signalled_ = false;
  EnableEvents(events);
  return 0;
}

int64_t PhysicalSocket::LastProgressNs() const {
  if (descriptor_ >= 0 && !udp_ && state_ == SOCKET_CONNECTED)
    progress_ns_ = std::max(progress_ns_, delivery_.Look(descriptor_));
  return progress_ns_;
}

void PhysicalSocket::SetLingerLimit(int64_t limit_ns) {
  linger_limit_ns_ = limit_ns;
  // The owner's end is when what the peer acknowledges starts to count.
  LastProgressNs();
}

int PhysicalSocket::GetError() const {
  CritScope cs(&error_lock_);
  return error_;
}

void PhysicalSocket::SetError(int error) {
  CritScope cs(&error_lock_);
  error_ = error;
}

Socket::ConnectionState PhysicalSocket::GetState() const {
  return state_;
}

int PhysicalSocket::GetOption(Option option, int* value) {
  int level;
  int name;
  if (TranslateOption(option, &level, &name) == -1) {
    return -1;
  }
  socklen_t len = sizeof(*value);
  return getsockopt(descriptor_, level, name, value, &len);
}

int PhysicalSocket::SetOption(Option option, int value) {
  int level;
  int name;
  if (TranslateOption(option, &level, &name) == -1) {
    return -1;
  }
  const int result = setsockopt(descriptor_, level, name, &value, sizeof(value));
  if (result == 0 && option == OPT_NOTSENT_LOWAT)
    unsent_mark_ = value > 0 ? static_cast<size_t>(value) : 0;
  return result;
}

int PhysicalSocket::Send(const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  // The kernel checks its mark only between the packets it builds, and one of those may
  // hold tens of KB: offered more at once, it can take that much past the mark. While it
  // does not send at once what it is given it is offered the mark at a time, so that
  // what it holds unsent stays near the mark.
  const bool by_mark = unsent_mark_ > 0 && offer_by_mark_ && length > unsent_mark_;
  const size_t step = by_mark ? unsent_mark_ : length;
  size_t taken = 0;
  int sent = 0;
  do {
    const size_t offer = std::min(step, length - taken);
    sent = DoSend(descriptor_, bytes + taken, static_cast<int>(offer), kSendFlags);
    if (sent > 0)
      taken += static_cast<size_t>(sent);
    if (sent != static_cast<int>(offer))
      break;
  } while (taken < length);
  if (unsent_mark_ > 0 && length > unsent_mark_)
    offer_by_mark_ = taken < length;
  const int result = taken > 0 ? static_cast<int>(taken) : sent;
  FinishSend(result, length);
  return result;
}

int PhysicalSocket::SendTo(const void* data, size_t length, const SocketAddress& address) {
  sockaddr_storage storage = {};
  const size_t len = address.ToSockAddrStorage(&storage);
  const int sent =
      DoSendTo(descriptor_, static_cast<const char*>(data), static_cast<int>(length), kSendFlags,
               reinterpret_cast<sockaddr*>(&storage), static_cast<socklen_t>(len));
  FinishSend(sent, length);
  return sent;
}

int PhysicalSocket::Recv(void* buffer, size_t capacity, int64_t* timestamp) {
  const int received = static_cast<int>(recv(descriptor_, buffer, capacity, 0));
  if (received == 0 && capacity != 0) {
    // The end of the stream: the read would block now, and the close event comes
    // from the next pass, which finds the descriptor readable and closed, unless it
    // has come already.
    RTC_LOG(LS_WARNING) << "EOF from socket; deferring close event";
    if (!end_signalled_) {
      EnableEvents(kIoRead);
    }
    SetError(EWOULDBLOCK);
    return -1;
  }
  if (timestamp) {
    *timestamp = GetSocketRecvTimestamp(descriptor_);
  }
  UpdateLastError();
  FinishReceive(received, "virtual int rtc::PhysicalSocket::Recv(void *, size_t, int64_t *)");
  return received;
}

int PhysicalSocket::RecvFrom(void* buffer,
                             size_t capacity,
                             SocketAddress* source,
                             int64_t* timestamp) {
  sockaddr_storage storage = {};
  socklen_t len = sizeof(storage);
  const int received = static_cast<int>(
      recvfrom(descriptor_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&storage), &len));
  if (timestamp) {
    *timestamp = GetSocketRecvTimestamp(descriptor_);
  }
  UpdateLastError();
  if (received >= 0 && source) {
    SocketAddressFromSockAddrStorage(storage, source);
  }
  FinishReceive(received,
                "virtual int rtc::PhysicalSocket::RecvFrom(void *, size_t, "
                "rtc::SocketAddress *, int64_t *)");
  return received;
}

int PhysicalSocket::Listen(int backlog) {
  const int err = listen(descriptor_, backlog);
  UpdateLastError();
  if (err == 0) {
    state_ = SOCKET_CONNECTING;
    EnableEvents(kIoAccept);
  }
  return err;
}

AsyncSocket* PhysicalSocket::Accept(SocketAddress* peer) {
  // Later connections raise events even when this accept fails.
  EnableEvents(kIoAccept);
  sockaddr_storage storage = {};
  socklen_t len = sizeof(storage);
  const int descriptor = DoAccept(descriptor_, reinterpret_cast<sockaddr*>(&storage), &len);
  UpdateLastError();
  if (descriptor < 0) {
    return nullptr;
  }
  if (peer) {
    SocketAddressFromSockAddrStorage(storage, peer);
  }
  return server_->WrapSocket(descriptor);
}

int PhysicalSocket::Close() {
  if (descriptor_ < 0) {
    return 0;
  }
  const int err = close(TakeDescriptor());
  UpdateLastError();
  return err;
}

int PhysicalSocket::TakeDescriptor() {
  const int descriptor = descriptor_;
  descriptor_ = -1;
  state_ = SOCKET_CLOSED;
  end_error_ = 0;
  end_signalled_ = false;
  SetEnabledEvents(0);
  ReleaseResolver();
  return descriptor;
}

void PhysicalSocket::ReleaseResolver() {
  if (resolver_) {
    // It deletes itself once its look-up has ended.
    resolver_->Destroy(false);
    resolver_ = nullptr;
  }
}

int PhysicalSocket::DoAccept(int descriptor, sockaddr* address, socklen_t* length) {
  return accept(descriptor, address, length);
}

int PhysicalSocket::DoSend(int descriptor, const char* data, int length, int flags) {
  return static_cast<int>(send(descriptor, data, length, flags));
}

int PhysicalSocket::DoSendTo(int descriptor,
                             const char* data,
                             int length,
                             int flags,
                             const sockaddr* address,
                             socklen_t address_length) {
  return static_cast<int>(sendto(descriptor, data, length, flags, address, address_length));
}

void PhysicalSocket::SetEnabledEvents(uint8_t events) {
  enabled_events_ = events;
}

void PhysicalSocket::EnableEvents(uint8_t events) {
  enabled_events_ |= events;
}

void PhysicalSocket::DisableEvents(uint8_t events) {
  enabled_events_ &= ~events;
}

void PhysicalSocket::UpdateLastError() {
  SetError(errno);
}

void PhysicalSocket::NoteEndError(int error) {
  if (!udp_ && state_ == SOCKET_CONNECTED && end_error_ == 0) {
    end_error_ = error;
  }
}

void PhysicalSocket::MaybeRemapSendError() {
  if (GetError() == ENOBUFS) {
    SetError(EWOULDBLOCK);
  }
}

void PhysicalSocket::FinishSend(int sent, size_t length) {
  if (sent > 0) {
    progress_ns_ = SystemTimeNanos();
  }
  UpdateLastError();
  MaybeRemapSendError();
  if ((sent > 0 && static_cast<size_t>(sent) < length) ||
      (sent < 0 && IsBlockingError(GetError()))) {
    EnableEvents(kIoWrite);
  } else if (sent < 0) {
    // The platform forgets a reset once a send has reported it; the reads still
    // owe the reader what came before it, and the close reports it after them.
    NoteEndError(GetError());
  }
}

void PhysicalSocket::FinishReceive(int received, const char* function) {
  if (received > 0) {
    progress_ns_ = SystemTimeNanos();
  }
  const int error = GetError();
  const bool success = received >= 0 || IsBlockingError(error);
  if (udp_ || (success && !end_signalled_)) {
    EnableEvents(kIoRead);
  }
  if (!success) {
    RTC_LOG(LS_VERBOSE) << function << ": "
                        << "Error = " << error;
    // No read event for a failed stream (it would come again at once); its end
    // still comes as a close, with this error.
    NoteEndError(error);
  }
}

int PhysicalSocket::TranslateOption(Option option, int* level, int* name) {
  switch (static_cast<int>(option)) {
    case OPT_DONTFRAGMENT:
      RTC_LOG(LS_WARNING) << "Socket::OPT_DONTFRAGMENT not supported.";
      return -1;
    case OPT_RCVBUF:
      *level = SOL_SOCKET;
      *name = SO_RCVBUF;
      return 0;
    case OPT_SNDBUF:
      *level = SOL_SOCKET;
      *name = SO_SNDBUF;
      return 0;
    case OPT_NODELAY:
      *level = IPPROTO_TCP;
      *name = TCP_NODELAY;
      return 0;
    case OPT_DSCP:
      RTC_LOG(LS_WARNING) << "Socket::OPT_DSCP not supported.";
      return -1;
    case OPT_NOTSENT_LOWAT:
      *level = IPPROTO_TCP;
      *name = TCP_NOTSENT_LOWAT;
      return 0;
    default:
      return -1;
  }
}

// SocketDispatcher

SocketDispatcher::SocketDispatcher(PhysicalSocketServer* server) : PhysicalSocket(server) {}

SocketDispatcher::SocketDispatcher(int descriptor, PhysicalSocketServer* server)
    : PhysicalSocket(server, descriptor) {}

SocketDispatcher::~SocketDispatcher() {
  Close();
}

bool SocketDispatcher::Initialize() {
  const int flags = fcntl(descriptor_, F_GETFL, 0);
  fcntl(descriptor_, F_SETFL, flags | O_NONBLOCK);
  // No SO_NOSIGPIPE here: every send passes MSG_NOSIGNAL instead.
  server_->Add(this);
  return true;
}

bool SocketDispatcher::Create(int type) {
  return Create(AF_INET, type);
}

bool SocketDispatcher::Create(int family, int type) {
  if (!PhysicalSocket::Create(family, type)) {
    return false;
  }
  return Initialize();
}

int SocketDispatcher::GetDescriptor() {
  return descriptor_;
}

bool SocketDispatcher::IsDescriptorClosed() {
  if (udp_) {
    return descriptor_ < 0;
  }
  // Readable with nothing to read means the stream has ended.
  char ch;
  const ssize_t res = recv(descriptor_, &ch, 1, MSG_PEEK);
  if (res > 0) {
    return false;
  }
  if (res == 0) {
    return true;
  }
  switch (errno) {
    case EBADF:
    case ECONNRESET:
      return true;
    case EINTR:
    case EWOULDBLOCK:
      return false;
    default:
      RTC_LOG_ERRNO(LS_WARNING) << "Assuming benign blocking error";
      return false;
  }
}

uint32_t SocketDispatcher::GetRequestedEvents() {
  const uint32_t events = enabled_events();
  // A reader that owes a read is told of nothing more; the peer's end it must still
  // hear of, or it would wait for ever on a connection that is gone.
  if (!udp_ && state_ == SOCKET_CONNECTED && !(events & kIoRead)) {
    return events | kIoEnd;
  }
  return events;
}

bool SocketDispatcher::KeepErrorForEnd(int error) {
  if (udp_ || state_ != SOCKET_CONNECTED) {
    return false;
  }
  NoteEndError(error);
  return true;
}

void SocketDispatcher::OnPreEvent(uint32_t events) {
  if (events & kIoConnect) {
    state_ = SOCKET_CONNECTED;
  }
  if (events & kIoClose) {
    state_ = SOCKET_CLOSED;
  }
}

void SocketDispatcher::OnEvent(uint32_t events, int error) {
  // Connect and accept first, so that a user never sees data before the connection.
  if (events & kIoConnect) {
    DisableEvents(kIoConnect);
    SignalConnected(this);
  }
  if (events & kIoAccept) {
    DisableEvents(kIoAccept);
    SignalReadable(this);
  }
  if (events & kIoRead) {
    DisableEvents(kIoRead);
    SignalReadable(this);
  }
  if (events & kIoWrite) {
    DisableEvents(kIoWrite | kIoFlush);
    SignalWritable(this);
  }
  if (events & kIoClose) {
    // The socket is dead to the server, for good once a stream has ended: what is
    // left to read is read without events.
    SetEnabledEvents(0);
    end_signalled_ = !udp_;
    SignalClosed(this, error != 0 ? error : end_error_);
  }
}

bool SocketDispatcher::RequestWriteEvent() {
  if (descriptor_ < 0 || udp_ || state_ != SOCKET_CONNECTED) {
    return false;
  }
  if (!(enabled_events() & kIoFlush)) {
    server_->RequestFlush(this);
  }
  EnableEvents(kIoFlush);
  return true;
}

int SocketDispatcher::Close() {
  if (descriptor_ < 0) {
    return 0;
  }
  server_->Remove(this);
  return PhysicalSocket::Close();
}

int SocketDispatcher::CloseLingering() {
  return CloseLingeringAfter(std::string(), std::string());
}

int SocketDispatcher::CloseLingeringAfter(std::string unsent, std::string last) {
  // Only a connected stream has an end of stream to send and a peer that may still be
  // sending.
  if (descriptor_ < 0 || udp_ || state_ != SOCKET_CONNECTED) {
    return Close();
  }
  server_->Remove(this);
  // The bounds count from the peer's last progress, not from the hand-over: an owner
  // that gives up on a silent peer does not give it the idle time again.
  const int64_t progress_ns = LastProgressNs();
  server_->Linger(TakeDescriptor(), std::move(unsent), std::move(last), progress_ns,
                  linger_limit_ns_);
  return 0;
}

int SocketDispatcher::Abandon() {
  if (descriptor_ < 0 || udp_ || state_ != SOCKET_CONNECTED) {
    return Close();
  }
  server_->Remove(this);
  ResetDescriptor(TakeDescriptor());
  return 0;
}

}  // namespace rtc
