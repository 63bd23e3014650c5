#include "src/lingering_ends.h"

#include <algorithm>
#include <string>
#include <utility>

#include "rtc_base/asyncpacketsocket.h"
#include "rtc_base/asyncudpsocket.h"
#include "rtc_base/ended_connections.h"
#include "rtc_base/logging.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/timeutils.h"
#include "src/kcp/zek_ikcp.h"
#include "src/kcp/zek_kcp_client.h"
#include "src/kcp_connection.h"
#include "src/websocket/websocket_client.h"

namespace tavix {
namespace im {
namespace {

// Times are rtc::SystemTimeNanos(): a test's clock must not hold a socket open.
int64_t LimitFromNow() {
  return rtc::SystemTimeNanos() +
         int64_t{rtc::EndedConnections::kLimitMs} * rtc::kNumNanosecsPerMillisec;
}

}  // namespace

// A KCP session: its engine still runs, its datagrams go to the server, and only the
// server's datagrams reach the engine. What the engine completes is dropped.
class LingeringEnds::KcpEnd : public rtc::EndedConnection,
                              public sigslot::has_slots<sigslot::single_threaded> {
 public:
  KcpEnd(std::unique_ptr<rtc::AsyncUDPSocket> socket,
         std::unique_ptr<ZekKcpClient> client,
         const rtc::SocketAddress& server)
      : rtc::EndedConnection(LimitFromNow()),
        socket_(std::move(socket)),
        client_(std::move(client)),
        server_(server),
        progress_ms_(rtc::SystemTimeMillis()) {
    socket_->SignalPacketReceived.connect(this, &KcpEnd::OnReadPacket);
    client_->SignalDataToNet.connect(this, &KcpEnd::OnDataToNet);
    client_->BeginEnd();
  }
  ~KcpEnd() override { socket_->Close(); }

  void Run(short /*revents*/) override {
    client_->Update();
    NoteProgress();
    // A time, not a delay: the set compares it with the clock after its poll.
    const int delay = client_->NextUpdateDelay();
    next_run_ms_ =
        delay < 0 ? -1 : rtc::SystemTimeMillis() + std::min(delay, KcpConnection::kPollIntervalMs);
  }
  bool Done() const override { return client_->AllSentAcknowledged(); }
  int64_t NextRunNs() const override {
    return next_run_ms_ < 0 ? -1 : next_run_ms_ * rtc::kNumNanosecsPerMillisec;
  }
  // Counted as full segments, what the engine may hold at most.
  size_t HeldBytes() const override {
    const IKCPCB* kcp = client_->kcp();
    return kcp ? static_cast<size_t>(ikcp_waitsnd(kcp)) * kcp->mss : 0;
  }
  int64_t LastProgressNs() const override { return progress_ms_ * rtc::kNumNanosecsPerMillisec; }
  // A round trip succeeds only now and then on a lossy link: retransmission time-outs
  // without an answer, each of which tried again, before the server counts as gone. At
  // 40 % loss each way one try in three comes back, and 20 in a row unanswered happen
  // about once in 7,500 times.
  int64_t IdleNs() const override {
    const IKCPCB* kcp = client_->kcp();
    const int64_t retransmissions_ms = kcp ? int64_t{kKcpIdleRetransmissions} * kcp->rto : 0;
    return std::max(rtc::EndedConnection::IdleNs(),
                    retransmissions_ms * rtc::kNumNanosecsPerMillisec);
  }
  void Stop() override {
    // The app heard of its end long ago: what is lost now is only ever said here.
    const IKCPCB* kcp = client_->kcp();
    if (kcp && ikcp_waitsnd(kcp) > 0)
      RTC_LOG(LS_WARNING) << "ended KCP session stopped with " << ikcp_waitsnd(kcp)
                          << " segments unacknowledged";
    socket_->Close();
  }

 private:
  void OnReadPacket(rtc::AsyncPacketSocket* /*socket*/,
                    const char* data,
                    size_t len,
                    const rtc::SocketAddress& remote,
                    const rtc::PacketTime& /*packet_time*/) {
    if (!remote.EqualIPs(server_) || !remote.EqualPorts(server_))
      return;
    // An acknowledgement frees the window for more; what the server sent is answered.
    // The last one lets the session go at the end of this pass.
    if (client_->NetInputDataToKcp(data, static_cast<int>(len)))
      Run(0);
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

  const std::unique_ptr<rtc::AsyncUDPSocket> socket_;
  const std::unique_ptr<ZekKcpClient> client_;
  const rtc::SocketAddress server_;
  int64_t progress_ms_;       // rtc::SystemTimeMillis()
  int64_t next_run_ms_ = -1;  // rtc::SystemTimeMillis(), -1 for none
  // Segments the server has not acknowledged yet; -1 before the first look.
  int waiting_ = -1;
};

// A WebSocket client whose close frame waits behind the app's last texts. Its socket's
// events drive it as during the session: what waits goes out as the socket takes it,
// and the server's frames are read (and dropped) until its close frame, which the client
// answers by closing; its socket then waits for the server's end of stream in the same
// owner, with the same limit.
class LingeringEnds::WebSocketEnd : public rtc::EndedConnection,
                                    public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit WebSocketEnd(std::unique_ptr<WebsocketClient> client)
      : rtc::EndedConnection(LimitFromNow()),
        client_(std::move(client)),
        adopted_ns_(rtc::SystemTimeNanos()) {
    client_->SetLingerLimit(limit_ns());
    client_->SignalClose.connect(this, &WebSocketEnd::OnClose);
  }
  // An end let go of before it is done stops as at a bound.
  ~WebSocketEnd() override {
    if (!Done())
      Stop();
  }

  void Run(short /*revents*/) override {}
  bool Done() const override {
    return closed_ || client_->GetState() == rtc::AsyncPacketSocket::PS_CLOSED;
  }
  size_t HeldBytes() const override { return client_->unsent_bytes(); }
  void Nudge() override { client_->PushNow(); }
  int64_t LastProgressNs() const override {
    const int64_t progress_ns = client_->LastProgressNs();
    return progress_ns < 0 ? adopted_ns_ : progress_ns;
  }
  void Stop() override {
    // The app heard of its end long ago: what is lost now is only ever said here.
    if (client_->unsent_bytes() > 0)
      RTC_LOG(LS_WARNING) << "ended WebSocket stopped with " << client_->unsent_bytes()
                          << " bytes not sent";
    // The bound has run out for the socket's wait for the server's end too: it closes now.
    client_->SetLingerLimit(rtc::SystemTimeNanos());
    client_->CloseAtBound();
  }

 private:
  void OnClose(WebsocketClient* /*client*/, int /*code*/, std::string /*text*/) { closed_ = true; }

  const std::unique_ptr<WebsocketClient> client_;
  const int64_t adopted_ns_;
  bool closed_ = false;
};

LingeringEnds::LingeringEnds(rtc::PhysicalSocketServer* server) : server_(server) {}

LingeringEnds::~LingeringEnds() {
  server_->ended_connections()->StopAll();
}

void LingeringEnds::AdoptKcp(std::unique_ptr<rtc::AsyncUDPSocket> socket,
                             std::unique_ptr<ZekKcpClient> client,
                             const rtc::SocketAddress& server) {
  if (!socket || !client)
    return;
  std::unique_ptr<KcpEnd> end(new KcpEnd(std::move(socket), std::move(client), server));
  end->Run(0);
  if (!end->Done())
    server_->ended_connections()->Adopt(std::move(end));
}

void LingeringEnds::AdoptWebSocket(std::unique_ptr<WebsocketClient> client) {
  if (!client)
    return;
  std::unique_ptr<WebSocketEnd> end(new WebSocketEnd(std::move(client)));
  if (!end->Done())
    server_->ended_connections()->Adopt(std::move(end));
}

void LingeringEnds::Finish() {
  server_->FinishLingering(rtc::SystemTimeNanos() +
                           int64_t{rtc::EndedConnections::kFinalMs} * rtc::kNumNanosecsPerMillisec);
}

}  // namespace im
}  // namespace tavix
