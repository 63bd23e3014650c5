#include "src/lingering_ends.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "rtc_base/asyncpacketsocket.h"
#include "rtc_base/asyncudpsocket.h"
#include "rtc_base/logging.h"
#include "rtc_base/timeutils.h"
#include "src/kcp/zek_ikcp.h"
#include "src/kcp/zek_kcp_client.h"
#include "src/kcp_connection.h"
#include "src/websocket/websocket_client.h"

namespace tavix {
namespace im {
namespace {

using rtc::PhysicalSocketServer;

}  // namespace

// One ended session. Times are rtc::SystemTimeMillis(): a test's clock must not hold a
// socket open.
class LingeringEnds::End {
 public:
  explicit End(int64_t now_ms) : adopted_ms_(now_ms) {}
  virtual ~End() = default;
  End(const End&) = delete;
  End& operator=(const End&) = delete;

  // Does what is due now.
  virtual void Run() {}
  // Everything has gone, or nothing more can: the end may go.
  virtual bool Done() const = 0;
  // When Run is next needed, whatever the network does (rtc::SystemTimeMillis()); -1
  // for never.
  virtual int64_t NextRunAtMs() const { return -1; }
  virtual size_t HeldBytes() const = 0;
  // A bound has run out: ends now.
  virtual void Stop() = 0;

  // When the end stops whatever the server does.
  int64_t DueMs() const {
    return std::min(LastProgressMs() + PhysicalSocketServer::kLingerIdleMs,
                    adopted_ms_ + PhysicalSocketServer::kLingerLimitMs);
  }

 protected:
  virtual int64_t LastProgressMs() const = 0;
  int64_t adopted_ms() const { return adopted_ms_; }

 private:
  const int64_t adopted_ms_;
};

// A KCP session: its engine still runs, its datagrams go to the server, and only the
// server's datagrams reach the engine. What the engine completes is dropped.
class LingeringEnds::KcpEnd : public End, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  KcpEnd(LingeringEnds* owner,
         std::unique_ptr<rtc::AsyncUDPSocket> socket,
         std::unique_ptr<ZekKcpClient> client,
         const rtc::SocketAddress& server,
         int64_t now_ms)
      : End(now_ms),
        owner_(owner),
        socket_(std::move(socket)),
        client_(std::move(client)),
        server_(server),
        progress_ms_(now_ms) {
    socket_->SignalPacketReceived.connect(this, &KcpEnd::OnReadPacket);
    client_->SignalDataToNet.connect(this, &KcpEnd::OnDataToNet);
  }
  ~KcpEnd() override { socket_->Close(); }

  void Run() override {
    client_->Update();
    NoteProgress();
    // A time, not a delay: the socket server compares it with the clock after its poll.
    const int delay = client_->NextUpdateDelay();
    next_run_ms_ =
        delay < 0 ? -1 : rtc::SystemTimeMillis() + std::min(delay, KcpConnection::kPollIntervalMs);
  }
  bool Done() const override { return client_->AllSentAcknowledged(); }
  int64_t NextRunAtMs() const override { return next_run_ms_; }
  // Counted as full segments, what the engine may hold at most.
  size_t HeldBytes() const override {
    const IKCPCB* kcp = client_->kcp();
    return kcp ? static_cast<size_t>(ikcp_waitsnd(kcp)) * kcp->mss : 0;
  }
  void Stop() override {
    // The app heard of its end long ago: what is lost now is only ever said here.
    const IKCPCB* kcp = client_->kcp();
    if (kcp && ikcp_waitsnd(kcp) > 0)
      RTC_LOG(LS_WARNING) << "ended KCP session stopped with " << ikcp_waitsnd(kcp)
                          << " segments unacknowledged";
    socket_->Close();
  }

 protected:
  int64_t LastProgressMs() const override { return progress_ms_; }

 private:
  void OnReadPacket(rtc::AsyncPacketSocket* /*socket*/,
                    const char* data,
                    size_t len,
                    const rtc::SocketAddress& remote,
                    const rtc::PacketTime& /*packet_time*/) {
    if (!remote.EqualIPs(server_) || !remote.EqualPorts(server_))
      return;
    // An acknowledgement frees the window for more; what the server sent is answered.
    if (!client_->NetInputDataToKcp(data, static_cast<int>(len)))
      return;
    Run();
    // The last acknowledgement: the socket closes now, not at the next poll.
    if (Done())
      owner_->ServeSoon();
  }
  void OnDataToNet(const char* data, int len) {
    if (len > 0)
      socket_->SendTo(data, static_cast<size_t>(len), server_, rtc::PacketOptions());
  }
  // Nothing joins the engine after the end, so what it holds shrinks only as the server
  // acknowledges it.
  void NoteProgress() {
    const IKCPCB* kcp = client_->kcp();
    const int waiting = kcp ? ikcp_waitsnd(kcp) : 0;
    if (waiting_ < 0 || waiting < waiting_) {
      if (waiting_ >= 0)
        progress_ms_ = rtc::SystemTimeMillis();
      waiting_ = waiting;
    }
  }

  LingeringEnds* const owner_;
  const std::unique_ptr<rtc::AsyncUDPSocket> socket_;
  const std::unique_ptr<ZekKcpClient> client_;
  const rtc::SocketAddress server_;
  int64_t progress_ms_;
  int64_t next_run_ms_ = -1;  // rtc::SystemTimeMillis(), -1 for none
  // Segments the server has not acknowledged yet; -1 before the first look.
  int waiting_ = -1;
};

// A WebSocket client whose close frame waits behind the app's last texts. Its socket's
// events drive it as during the session: what waits goes out as the socket takes it,
// and the server's frames are read (and dropped) until its close frame, which the client
// answers by closing; its socket then lingers in the socket server for the server's end
// of stream.
class LingeringEnds::WebSocketEnd : public End,
                                    public sigslot::has_slots<sigslot::single_threaded> {
 public:
  WebSocketEnd(LingeringEnds* owner, std::unique_ptr<WebsocketClient> client, int64_t now_ms)
      : End(now_ms), owner_(owner), client_(std::move(client)) {
    client_->SignalClose.connect(this, &WebSocketEnd::OnClose);
  }
  // An end let go of before it is done stops as at a bound.
  ~WebSocketEnd() override {
    if (!Done())
      Stop();
  }

  bool Done() const override {
    return closed_ || client_->GetState() == rtc::AsyncPacketSocket::PS_CLOSED;
  }
  size_t HeldBytes() const override { return client_->unsent_bytes(); }
  void Stop() override {
    // The app heard of its end long ago: what is lost now is only ever said here.
    if (client_->unsent_bytes() > 0)
      RTC_LOG(LS_WARNING) << "ended WebSocket stopped with " << client_->unsent_bytes()
                          << " bytes not sent";
    client_->CloseAtBound();
  }

 protected:
  int64_t LastProgressMs() const override {
    const int64_t progress_ns = client_->LastProgressNs();
    return progress_ns < 0 ? adopted_ms() : progress_ns / rtc::kNumNanosecsPerMillisec;
  }

 private:
  // Raised from inside the client's own callbacks: it goes later.
  void OnClose(WebsocketClient* /*client*/, int /*code*/, std::string /*text*/) {
    closed_ = true;
    owner_->ServeSoon();
  }

  LingeringEnds* const owner_;
  const std::unique_ptr<WebsocketClient> client_;
  bool closed_ = false;
};

LingeringEnds::LingeringEnds(rtc::PhysicalSocketServer* server) : server_(server) {
  server_->SetLingeringOwner(this);
}

LingeringEnds::~LingeringEnds() {
  server_->SetLingeringOwner(nullptr);
  for (const std::unique_ptr<End>& end : ends_)
    end->Stop();
}

void LingeringEnds::AdoptKcp(std::unique_ptr<rtc::AsyncUDPSocket> socket,
                             std::unique_ptr<ZekKcpClient> client,
                             const rtc::SocketAddress& server) {
  if (!socket || !client)
    return;
  Admit(std::unique_ptr<End>(
      new KcpEnd(this, std::move(socket), std::move(client), server, rtc::SystemTimeMillis())));
}

void LingeringEnds::AdoptWebSocket(std::unique_ptr<WebsocketClient> client) {
  if (!client)
    return;
  Admit(std::unique_ptr<End>(new WebSocketEnd(this, std::move(client), rtc::SystemTimeMillis())));
}

void LingeringEnds::Admit(std::unique_ptr<End> end) {
  end->Run();
  if (end->Done())
    return;
  ends_.push_back(std::move(end));
  // The oldest has had the longest to deliver; the newest stays, whatever it holds.
  while (ends_.size() > PhysicalSocketServer::kMaxLingering ||
         (ends_.size() > 1 && held_bytes() > kMaxBytes)) {
    ends_.front()->Stop();
    ends_.erase(ends_.begin());
  }
}

size_t LingeringEnds::held_bytes() const {
  size_t held = 0;
  for (const std::unique_ptr<End>& end : ends_)
    held += end->HeldBytes();
  return held;
}

void LingeringEnds::Finish() {
  const int64_t stop_ns = rtc::SystemTimeNanos() + int64_t{PhysicalSocketServer::kFinalLingerMs} *
                                                       rtc::kNumNanosecsPerMillisec;
  while (!ends_.empty() || server_->lingering() > 0) {
    const int64_t left_ns = stop_ns - rtc::SystemTimeNanos();
    if (left_ns <= 0)
      break;
    // Short steps, so that the last of them to end ends the wait too; the server serves
    // the ends and its own lingering connections as it waits.
    const int64_t left_ms =
        (left_ns + rtc::kNumNanosecsPerMillisec - 1) / rtc::kNumNanosecsPerMillisec;
    server_->Wait(static_cast<int>(std::min<int64_t>(KcpConnection::kPollIntervalMs, left_ms)),
                  true);
  }
  for (const std::unique_ptr<End>& end : ends_)
    end->Stop();
  ends_.clear();
  // What the stopped ends handed to the socket server ends with the rest, now.
  server_->FinishLingering(stop_ns);
}

int64_t LingeringEnds::NextServeNs() const {
  if (ends_.empty())
    return -1;
  if (serve_soon_)
    return rtc::SystemTimeNanos();
  int64_t next_ms = -1;
  for (const std::unique_ptr<End>& end : ends_) {
    int64_t at_ms = end->DueMs();
    const int64_t run_ms = end->NextRunAtMs();
    if (run_ms >= 0)
      at_ms = std::min(at_ms, run_ms);
    if (next_ms < 0 || at_ms < next_ms)
      next_ms = at_ms;
  }
  return next_ms * rtc::kNumNanosecsPerMillisec;
}

void LingeringEnds::ServeEnds() {
  serve_soon_ = false;
  const int64_t now = rtc::SystemTimeMillis();
  ends_.erase(std::remove_if(ends_.begin(), ends_.end(),
                             [now](const std::unique_ptr<End>& end) {
                               end->Run();
                               if (end->Done())
                                 return true;
                               if (now < end->DueMs())
                                 return false;
                               end->Stop();
                               return true;
                             }),
              ends_.end());
}

}  // namespace im
}  // namespace tavix
