/*
 * Keeps connections going after their owners end, on the socket server's thread, and ends each at
 * an idle or overall bound. EndedConnections holds them in ended_, served after each poll, and
 * adopted_, for those handed over while a pass is under way. AddPoll gathers their descriptors and
 * next due time. Serve runs those whose descriptors fired or whose time came, nudges and rechecks
 * progress just before the idle bound fires, and erases stopped or done ones only after the loop.
 * LingeringSocket drains a stream socket: it sends its queued bytes as the peer takes them and
 * reads and drops input until the peer's end, then closes.
 */
#include "rtc_base/ended_connections.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "rtc_base/tcp_progress.h"
#include "rtc_base/timeutils.h"

namespace rtc {
namespace {

// Widened to int64 before multiplying, so kLimitMs (30000) gives 30,000,000,000 without int
// overflow.
constexpr int64_t Nanos(int milliseconds) {
  return int64_t{milliseconds} * kNumNanosecsPerMillisec;
}

// A stream socket waiting for its peer's end of stream, with the owner's last bytes still
// to go.
class LingeringSocket : public EndedConnection {
 public:
  LingeringSocket(int descriptor,
                  std::string unsent,
                  std::string last,
                  int64_t progress_ns,
                  int64_t limit_ns)
      : EndedConnection(limit_ns),
        descriptor_(descriptor),
        unsent_(std::move(unsent)),
        last_(std::move(last)),
        progress_ns_(progress_ns) {
    delivery_.Look(descriptor_);
  }
  // Done: the peer has ended its side and has everything, or the descriptor is gone.
  ~LingeringSocket() override {
    if (descriptor_ < 0)
      return;
    // last_ goes only once all of unsent_ has, so it never arrives ahead of queued bytes; with
    // bytes still unsent it is dropped.
    if (unsent_.empty() && !last_.empty())
      send(descriptor_, last_.data(), last_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Drains what waits first, so the close does not become a reset.
    CloseLingeringDescriptor(descriptor_);
  }

  int PollDescriptor(short* events) const override {
    *events = static_cast<short>((peer_ended_ ? 0 : POLLIN) | (unsent_.empty() ? 0 : POLLOUT));
    return descriptor_;
  }
  void Run(short revents) override {
    if (descriptor_ < 0)
      return;
    // Not open any more: the number may be another's by now, so it is let go of
    // without a close.
    if ((revents & POLLNVAL) != 0) {
      descriptor_ = -1;
      return;
    }
    const int64_t now_ns = SystemTimeNanos();
    bool failed = false;
    // HUP and ERR also lead to a read, so the end or the failure shows through recv's result.
    if (!peer_ended_ && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      size_t dropped = 0;
      if (!DropStreamInput(descriptor_, kLingerReadBytes, &dropped))
        peer_ended_ = true;
      // Received bytes count as the peer's progress and push back the idle bound.
      if (dropped > 0)
        progress_ns_ = now_ns;
    }
    // Sending on HUP or ERR too lets a failed socket report its error here and be closed at once.
    if (!unsent_.empty() && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0)
      failed = !SendSome(now_ns);
    if (failed) {
      close(descriptor_);
      descriptor_ = -1;
    }
  }
  void Nudge() override {
    if (descriptor_ >= 0 && !unsent_.empty() && !SendSome(SystemTimeNanos())) {
      close(descriptor_);
      descriptor_ = -1;
    }
  }
  bool Done() const override { return descriptor_ < 0 || (peer_ended_ && unsent_.empty()); }
  size_t HeldBytes() const override { return unsent_.size() + last_.size(); }
  int64_t LastProgressNs() const override {
    // The later of the locally seen progress and the watch's answer, so progress never moves
    // backwards.
    progress_ns_ = std::max(progress_ns_, delivery_.Look(descriptor_));
    return progress_ns_;
  }
  void Stop() override {
    if (descriptor_ < 0)
      return;
    // Unsent bytes left make EndDescriptorAtBound reset instead of close.
    EndDescriptorAtBound(descriptor_, !unsent_.empty(), last_);
    // Let go of here, so the destructor does nothing more.
    descriptor_ = -1;
  }

 private:
  // Offered a step at a time, as the kernel takes past its mark all of one offer: what
  // it holds unsent stays near the mark. False when the socket failed.
  bool SendSome(int64_t now_ns) {
    // Example: 40 KiB unsent is offered as 16, 16 and 8 KiB; if the kernel takes 10 KiB of the
    // second offer, the loop stops with taken = 26 KiB.
    constexpr size_t kStep = 16 * 1024;
    size_t taken = 0;
    bool ok = true;
    while (taken < unsent_.size()) {
      const size_t offer = std::min(kStep, unsent_.size() - taken);
      const ssize_t n =
          send(descriptor_, unsent_.data() + taken, offer, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        // A would-block or an interrupt is no failure: the rest waits for the next POLLOUT.
        ok = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        break;
      }
      taken += static_cast<size_t>(n);
      // A short take means the socket buffer is full; a further offer would only meet a
      // would-block.
      if (static_cast<size_t>(n) < offer)
        break;
    }
    if (taken > 0) {
      // Once, not once a step: the rest moves down a single time.
      unsent_.erase(0, taken);
      progress_ns_ = now_ns;
    }
    return ok;
  }

  // -1 once let go of.
  int descriptor_;
  std::string unsent_;
  const std::string last_;
  // The peer's end (or a failure) has been read: nothing more to poll for but room.
  bool peer_ended_ = false;
  // Kept up to date when asked, from a const look.
  mutable int64_t progress_ns_;
  mutable TcpDeliveryWatch delivery_;
};

}  // namespace

bool DropStreamInput(int descriptor, size_t limit, size_t* dropped) {
  char buffer[16 * 1024];
  size_t total = 0;
  bool more = true;
  // The limit is checked between reads, so total may pass it by up to one buffer; at 64 KiB, four
  // full reads end the pass with more still true.
  while (total < limit) {
    const ssize_t n = recv(descriptor, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n > 0) {
      total += static_cast<size_t>(n);
    } else if (n == 0) {
      more = false;
      break;
    } else if (errno != EINTR) {
      // EINTR retries; a would-block means open but empty for now; any other error means the
      // connection failed.
      more = errno == EAGAIN || errno == EWOULDBLOCK;
      break;
    }
  }
  if (dropped)
    *dropped = total;
  return more;
}

void CloseLingeringDescriptor(int descriptor) {
  DropStreamInput(descriptor, kLingerReadBytes);
  close(descriptor);
}

void ResetDescriptor(int descriptor) {
  // Linger on with a zero timeout makes close discard unsent data and send a reset.
  const linger abort = {1, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  close(descriptor);
}

void EndDescriptorAtBound(int descriptor, bool cut_short, const std::string& last) {
  if (cut_short || TcpHoldsUnacknowledged(descriptor)) {
    ResetDescriptor(descriptor);
    return;
  }
  if (!last.empty())
    send(descriptor, last.data(), last.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  CloseLingeringDescriptor(descriptor);
}

EndedConnection::EndedConnection(int64_t limit_ns) : limit_ns_(limit_ns) {}

EndedConnection::~EndedConnection() = default;

int EndedConnection::PollDescriptor(short* /*events*/) const {
  return -1;
}

int64_t EndedConnection::NextRunNs() const {
  return -1;
}

void EndedConnection::Nudge() {}

int64_t EndedConnection::IdleNs() const {
  return Nanos(EndedConnections::kIdleMs);
}

EndedConnections::EndedConnections() = default;

EndedConnections::~EndedConnections() {
  StopAll();
}

void EndedConnections::Adopt(std::unique_ptr<EndedConnection> ended) {
  if (!ended)
    return;
  // Sampled once at hand-over, so DueNs counts from real progress instead of -1.
  ended->progress_ns_ = ended->LastProgressNs();
  // One whose limit ran out before its hand-over (a stage stopped at a bound) goes now.
  if (SystemTimeNanos() >= ended->limit_ns()) {
    StopOne(ended.get());
    return;
  }
  // Pushing into ended_ during Serve could reallocate the vector it iterates.
  if (serving_) {
    adopted_.push_back(std::move(ended));
  } else {
    ended_.push_back(std::move(ended));
  }
  EnforceCaps();
}

void EndedConnections::AdoptDescriptor(int descriptor,
                                       std::string unsent,
                                       std::string last,
                                       int64_t progress_ns,
                                       int64_t limit_ns) {
  if (descriptor < 0)
    return;
  const int64_t now_ns = SystemTimeNanos();
  Adopt(std::unique_ptr<EndedConnection>(
      new LingeringSocket(descriptor, std::move(unsent), std::move(last),
                          progress_ns < 0 ? now_ns : std::min(progress_ns, now_ns),
                          limit_ns < 0 ? now_ns + Nanos(kLimitMs) : limit_ns)));
}

size_t EndedConnections::held_bytes() const {
  size_t held = 0;
  for (const auto* list : {&ended_, &adopted_}) {
    for (const std::unique_ptr<EndedConnection>& ended : *list) {
      if (!ended->stopped_)
        held += ended->HeldBytes();
    }
  }
  return held;
}

EndedConnection* EndedConnections::Oldest() const {
  EndedConnection* oldest = nullptr;
  for (const auto* list : {&ended_, &adopted_}) {
    for (const std::unique_ptr<EndedConnection>& ended : *list) {
      if (ended->stopped_ || ended->Done())
        continue;
      // By limit, not list position, since a hand-over keeps an earlier limit.
      if (!oldest || ended->limit_ns() < oldest->limit_ns())
        oldest = ended.get();
    }
  }
  return oldest;
}

void EndedConnections::EnforceCaps() {
  for (;;) {
    // Those that still deliver.
    size_t live = 0;
    size_t held = 0;
    for (const auto* list : {&ended_, &adopted_}) {
      for (const std::unique_ptr<EndedConnection>& ended : *list) {
        if (ended->stopped_ || ended->Done())
          continue;
        ++live;
        held += ended->HeldBytes();
      }
    }
    // Example: two live ones holding 20 and 15 MiB total 35 MiB, over kMaxBytes, so the one with
    // the earlier limit stops; the single one left stays whatever it holds.
    if (live <= kMaxEnded && (live <= 1 || held <= kMaxBytes))
      return;
    // Oldest uses the same filter as the count, so it is non-null here; StopOne sets stopped_, so
    // each pass counts one fewer.
    StopOne(Oldest());
  }
}

bool EndedConnections::StopOldest() {
  // One that is done holds its descriptor until it goes: those go first.
  if (!serving_) {
    // Only outside Serve, which is iterating ended_; erasing one that is done runs its destructor
    // and so frees its descriptor.
    const auto done = std::find_if(ended_.begin(), ended_.end(),
                                   [](const std::unique_ptr<EndedConnection>& ended) {
                                     return !ended->stopped_ && ended->Done();
                                   });
    if (done != ended_.end()) {
      ended_.erase(done);
      return true;
    }
  }
  EndedConnection* oldest = Oldest();
  if (!oldest)
    return false;
  StopOne(oldest);
  return true;
}

size_t EndedConnections::size() const {
  size_t count = 0;
  for (const auto* list : {&ended_, &adopted_}) {
    for (const std::unique_ptr<EndedConnection>& ended : *list)
      count += ended->stopped_ ? 0 : 1;
  }
  return count;
}

void EndedConnections::StopOne(EndedConnection* ended) {
  if (ended->stopped_)
    return;
  ended->stopped_ = true;
  ended->Stop();
}

int64_t EndedConnections::DueNs(const EndedConnection& ended) {
  if (ended.stopped_)
    return 0;
  // Whichever comes first; example: last progress at t with a 2000 ms idle time and the limit at t
  // + 1 s gives t + 1 s.
  return std::min(ended.progress_ns_ + ended.IdleNs(), ended.limit_ns());
}

int64_t EndedConnections::AddPoll(std::vector<pollfd>* fds) {
  int64_t next_ns = -1;
  const auto at = [&next_ns](int64_t ns) {
    if (ns >= 0 && (next_ns < 0 || ns < next_ns))
      next_ns = ns;
  };
  for (const std::unique_ptr<EndedConnection>& ended : ended_) {
    // Reset so Serve never reads an index from an earlier poll.
    ended->poll_index_ = -1;
    short events = 0;
    const int descriptor = ended->PollDescriptor(&events);
    if (descriptor >= 0) {
      ended->poll_index_ = static_cast<int>(fds->size());
      fds->push_back(pollfd{descriptor, events, 0});
    }
    // A done one is due at 0, so the poll does not wait and Serve frees it.
    at(ended->Done() ? 0 : DueNs(*ended));
    at(ended->NextRunNs());
  }
  // Adopted ones join only in MergeAdopted, so the next poll must not block before that.
  if (!adopted_.empty())
    at(0);
  return next_ns;
}

void EndedConnections::Serve(const std::vector<pollfd>* fds) {
  serving_ = true;
  for (const std::unique_ptr<EndedConnection>& ended : ended_) {
    if (ended->stopped_)
      continue;
    const int index = ended->poll_index_;
    ended->poll_index_ = -1;
    // Checked against the vector's bounds because fds may be null.
    const short revents = fds && index >= 0 && static_cast<size_t>(index) < fds->size()
                              ? (*fds)[static_cast<size_t>(index)].revents
                              : 0;
    const int64_t run_ns = ended->NextRunNs();
    if (revents != 0 || (run_ns >= 0 && SystemTimeNanos() >= run_ns))
      ended->Run(revents);
    if (ended->Done())
      continue;
    const int64_t now_ns = SystemTimeNanos();
    if (now_ns < DueNs(*ended))
      continue;
    // The idle bound is about to fire: what the kernel moved meanwhile counts too.
    ended->Nudge();
    ended->progress_ns_ = std::max(ended->progress_ns_, ended->LastProgressNs());
    // Rechecked after the nudge and the refreshed progress, which may have moved the due time.
    if (now_ns >= DueNs(*ended))
      StopOne(ended.get());
  }
  // Erased only after the loop, so Run or Stop adopting during it never invalidates the iteration.
  ended_.erase(std::remove_if(ended_.begin(), ended_.end(),
                              [](const std::unique_ptr<EndedConnection>& ended) {
                                return ended->stopped_ || ended->Done();
                              }),
               ended_.end());
  // Cleared before the merge; an Adopt after it goes straight into ended_.
  serving_ = false;
  MergeAdopted();
}

void EndedConnections::MergeAdopted() {
  for (std::unique_ptr<EndedConnection>& ended : adopted_)
    ended_.push_back(std::move(ended));
  adopted_.clear();
}

void EndedConnections::StopAll() {
  // Stopping one may hand another over (which then stops at once): until none is left.
  while (!ended_.empty() || !adopted_.empty()) {
    MergeAdopted();
    std::vector<std::unique_ptr<EndedConnection>> stopping;
    // Swapped out so that stops handing others over land in adopted_ and are taken by the next
    // round; the swapped vector deletes its entries when the round ends.
    stopping.swap(ended_);
    serving_ = true;
    for (const std::unique_ptr<EndedConnection>& ended : stopping) {
      if (!ended->Done())
        StopOne(ended.get());
    }
    serving_ = false;
  }
}

}  // namespace rtc
