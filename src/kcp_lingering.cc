/*
 * Keeps ended KCP sessions running on the worker thread until the server acknowledges everything
 * or a deadline passes. Adopt wraps a socket and client in a Session, runs its engine once, and
 * keeps it only if something is still unacknowledged. A single delayed post with id kPollId drives
 * every session: OnMessage runs Serve, which updates each engine and drops finished or overdue
 * sessions, then SchedulePoll replaces the pending post with one timed for the soonest need.
 * Finish stops posting and waits on the thread's socket server itself.
 */
#include "src/kcp_lingering.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "rtc_base/asyncpacketsocket.h"
#include "rtc_base/asyncudpsocket.h"
#include "rtc_base/location.h"
#include "rtc_base/physicalsocketserver.h"
#include "rtc_base/thread.h"
#include "rtc_base/timeutils.h"
#include "src/kcp/zek_kcp_client.h"
#include "src/kcp_connection.h"

namespace tavix {
namespace im {
namespace {

// The only message id posted to this handler, so Clear(this, kPollId) always removes the one
// pending poll.
constexpr uint32_t kPollId = 0;

}  // namespace

// One ended session: its engine still runs, its datagrams go to the server, and only the
// server's datagrams reach the engine. What the engine completes is dropped.
class KcpLingering::Session : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  Session(KcpLingering* owner,
          std::unique_ptr<rtc::AsyncUDPSocket> socket,
          std::unique_ptr<ZekKcpClient> client,
          const rtc::SocketAddress& server)
      : owner_(owner),
        socket_(std::move(socket)),
        client_(std::move(client)),
        server_(server),
        // The platform clock: a test's clock must not hold a socket open.
        deadline_ms_(rtc::SystemTimeMillis() + rtc::PhysicalSocketServer::kLingerMs) {
    socket_->SignalPacketReceived.connect(this, &Session::OnReadPacket);
    client_->SignalDataToNet.connect(this, &Session::OnDataToNet);
  }
  // Destroying a session, by erase, clear or a rejected Adopt, is what closes its socket.
  ~Session() override { socket_->Close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run() { client_->Update(); }
  bool Done() const { return client_->AllSentAcknowledged(); }
  bool Overdue(int64_t now_ms) const { return now_ms >= deadline_ms_; }

  // Until the engine next needs running, or the session falls due.
  int NextWaitMs(int64_t now_ms) const {
    // Clamped at zero so an overdue session asks for an immediate run, and at INT_MAX for the int
    // result.
    const int64_t until_due = std::max<int64_t>(0, deadline_ms_ - now_ms);
    int wait = static_cast<int>(std::min<int64_t>(until_due, INT_MAX));
    const int delay = client_->NextUpdateDelay();
    // A negative delay means the engine needs no timer, leaving only the deadline. Example:
    // deadline 3000 ms away, delay 25 gives min(25, 10) = 10.
    if (delay >= 0)
      wait = std::min(wait, std::min(delay, KcpConnection::kPollIntervalMs));
    return wait;
  }

 private:
  void OnReadPacket(rtc::AsyncPacketSocket* /*socket*/,
                    const char* data,
                    size_t len,
                    const rtc::SocketAddress& remote,
                    const rtc::PacketTime& /*packet_time*/) {
    // Both address and port must match, so stray datagrams never reach the engine.
    if (!remote.EqualIPs(server_) || !remote.EqualPorts(server_))
      return;
    // An acknowledgement frees the window for more; what the server sent is answered.
    if (!client_->NetInputDataToKcp(data, static_cast<int>(len)))
      return;
    client_->Update();
    // The last acknowledgement: the socket closes now, not at the next poll.
    if (Done())
      owner_->thread_->Post(RTC_FROM_HERE, owner_, kPollId);
  }
  void OnDataToNet(const char* data, int len) {
    if (len > 0)
      socket_->SendTo(data, static_cast<size_t>(len), server_, rtc::PacketOptions());
  }

  KcpLingering* const owner_;
  const std::unique_ptr<rtc::AsyncUDPSocket> socket_;
  std::unique_ptr<ZekKcpClient> client_;
  const rtc::SocketAddress server_;
  const int64_t deadline_ms_;  // rtc::SystemTimeMillis()
};

KcpLingering::KcpLingering(rtc::Thread* thread) : thread_(thread) {}

KcpLingering::~KcpLingering() = default;

void KcpLingering::Adopt(std::unique_ptr<rtc::AsyncUDPSocket> socket,
                         std::unique_ptr<ZekKcpClient> client,
                         const rtc::SocketAddress& server) {
  if (!socket || !client)
    return;
  std::unique_ptr<Session> session(new Session(this, std::move(socket), std::move(client), server));
  // Pushes the client's queued messages into the engine and sends what the window allows.
  session->Run();
  // Returning drops the session here, closing its socket at once.
  if (session->Done())
    return;
  // The oldest has had the longest to deliver.
  if (sessions_.size() >= rtc::PhysicalSocketServer::kMaxLingering)
    sessions_.erase(sessions_.begin());
  sessions_.push_back(std::move(session));
  // Replaces any pending poll with one timed for the new set.
  SchedulePoll();
}

void KcpLingering::Finish() {
  // Removes pending polls, since a stopping thread would not deliver them anyway.
  thread_->Clear(this);
  // One shared budget for all sessions, not kFinalLingerMs each.
  const int64_t stop_ms = rtc::SystemTimeMillis() + rtc::PhysicalSocketServer::kFinalLingerMs;
  while (!sessions_.empty()) {
    const int64_t left = stop_ms - rtc::SystemTimeMillis();
    if (left <= 0)
      break;
    // Never negative here, since the loop runs only while sessions exist; it is capped at the
    // budget left.
    int wait = NextWaitMs();
    if (wait < 0 || wait > left)
      wait = static_cast<int>(left);
    // Dispatches socket events, so OnReadPacket can still run and acknowledgements can arrive.
    thread_->socketserver()->Wait(wait, true);
    Serve();
  }
  // Whatever survives the budget closes its socket here.
  sessions_.clear();
}

void KcpLingering::OnMessage(rtc::Message* /*msg*/) {
  Serve();
  SchedulePoll();
}

void KcpLingering::Serve() {
  const int64_t now = rtc::SystemTimeMillis();
  // Every engine runs before the done check, with one clock reading shared by the whole pass.
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [now](const std::unique_ptr<Session>& session) {
                                   session->Run();
                                   return session->Done() || session->Overdue(now);
                                 }),
                  sessions_.end());
}

int KcpLingering::NextWaitMs() const {
  const int64_t now = rtc::SystemTimeMillis();
  // Stays -1 with no sessions, and SchedulePoll then posts nothing.
  int wait = -1;
  for (const std::unique_ptr<Session>& session : sessions_) {
    const int next = session->NextWaitMs(now);
    if (wait < 0 || next < wait)
      wait = next;
  }
  return wait;
}

void KcpLingering::SchedulePoll() {
  thread_->Clear(this, kPollId);
  const int wait = NextWaitMs();
  if (wait >= 0)
    thread_->PostDelayed(RTC_FROM_HERE, wait, this, kPollId);
}

}  // namespace im
}  // namespace tavix
