#ifndef SRC_LINGERING_ENDS_H_
#define SRC_LINGERING_ENDS_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "rtc_base/physicalsocketserver.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socketaddress.h"

namespace rtc {
class AsyncUDPSocket;
}  // namespace rtc

namespace tavix {

class WebsocketClient;

namespace im {

class ZekKcpClient;

// Where the sessions the app has ended live while they still deliver what the core
// accepted before the end. The app's end cannot wait, and the transport cannot hand its
// last texts to the network in one go: a KCP engine sends only what the server's window
// takes, a WebSocket only what its socket takes. So the ended session outlives its
// connection here, on the worker thread, costing no thread:
//  - a KCP session keeps its engine and UDP socket, sends and retransmits, reads the
//    server's acknowledgements (and drops what else it sends), and goes once everything
//    is acknowledged;
//  - a WebSocket keeps its client, whose last texts and close frame go out as the
//    socket takes them, and goes once the server's close frame answers the client's
//    (over TLS, close_notify then goes at once), or the server ends the connection.
//    Its socket then waits for the server's end of stream in the socket server
//    (rtc::PhysicalSocketServer::Linger), as every WebSocket's end does.
// An ended session goes on while the server makes progress (acknowledgements that free
// the KCP window; a socket that takes bytes or brings the server's): it stops after
// kLingerIdleMs without any, and after kLingerLimitMs in any case (both
// rtc::PhysicalSocketServer's). At most kMaxLingering sessions linger, holding at most
// kMaxBytes between them; past either the oldest stops first. A WebSocket stopped before
// all of it has gone out is cut short without close_notify. Nothing of an ended session
// reaches the app.
//
// The worker's socket server serves the set beside its own lingering connections
// (rtc::LingeringOwner), on the platform clock. Everything runs on the worker thread;
// the owner creates the set before the thread runs or on it, and deletes it there or
// after the thread has stopped.
class LingeringEnds : public rtc::LingeringOwner,
                      public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // The most bytes the lingering sessions may hold between them: two WebSocket ends
  // with their send queues full.
  static constexpr size_t kMaxBytes = 32 * 1024 * 1024;

  // Registers with `server`, which must outlive the set.
  explicit LingeringEnds(rtc::PhysicalSocketServer* server);
  // Stops whatever still lingers, as at a bound.
  ~LingeringEnds() override;
  LingeringEnds(const LingeringEnds&) = delete;
  LingeringEnds& operator=(const LingeringEnds&) = delete;

  // Takes over the socket and the client of a KCP session the app ended, with `server`
  // the only address it still listens to. The client's queued messages go into its
  // engine now; a session with nothing left unacknowledged closes at once.
  void AdoptKcp(std::unique_ptr<rtc::AsyncUDPSocket> socket,
                std::unique_ptr<ZekKcpClient> client,
                const rtc::SocketAddress& server);
  // Takes over a WebSocket client that has queued its close frame (SendClose) behind
  // the texts the app gave it.
  void AdoptWebSocket(std::unique_ptr<WebsocketClient> client);
  // The shut-down's last word: gives the ended sessions, and the connections lingering
  // in the socket server, rtc::PhysicalSocketServer::kFinalLingerMs together, waiting on
  // the server itself (a stopping thread takes no more posts), then stops the rest.
  void Finish();
  // Sessions lingering now, and the bytes they hold.
  size_t size() const { return ends_.size(); }
  size_t held_bytes() const;

  int64_t NextServeNs() const override;
  // Runs every end and lets go of those that are done or past a bound.
  void ServeEnds() override;

 private:
  class End;
  class KcpEnd;
  class WebSocketEnd;

  void Admit(std::unique_ptr<End> end);
  // An end says it is done: it goes at the server's next pass, outside its own
  // callbacks.
  void ServeSoon() { serve_soon_ = true; }

  rtc::PhysicalSocketServer* const server_;  // not owned
  // Oldest first.
  std::vector<std::unique_ptr<End>> ends_;
  bool serve_soon_ = false;
};

}  // namespace im
}  // namespace tavix

#endif  // SRC_LINGERING_ENDS_H_
