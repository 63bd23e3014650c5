#ifndef SRC_LINGERING_ENDS_H_
#define SRC_LINGERING_ENDS_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "rtc_base/physicalsocketserver.h"
#include "rtc_base/socketaddress.h"

namespace rtc {
class AsyncUDPSocket;
}  // namespace rtc

namespace tavix {

class WebsocketClient;

namespace im {

class ZekKcpClient;

// Hands the sessions the app has ended to the worker's one owner of ended connections
// (rtc::EndedConnections, held by its socket server), where they still deliver what the
// core accepted before the end. The app's end cannot wait, and the transport cannot hand
// its last texts to the network in one go: a KCP engine sends only what the server's
// window takes, a WebSocket only what its socket takes. So the ended session outlives its
// connection, on the worker thread, costing no thread:
//  - a KCP session keeps its engine and UDP socket, sends and retransmits (once every
//    retransmission time-out, without backing off, and into the server's whole window),
//    reads the server's acknowledgements (and drops what else it sends), and goes once
//    everything is acknowledged;
//  - a WebSocket keeps its client, whose last texts and close frame go out as the
//    socket takes them, and goes once the server's close frame answers the client's
//    (over TLS, close_notify then goes at once), or the server ends the connection.
//    Its socket then waits for the server's end of stream in the same owner, under the
//    same limit, counted from the app's end (rtc::PhysicalSocketServer::Linger).
// The bounds are rtc::EndedConnections': the idle bound (no acknowledgement, no byte the
// socket or the kernel moved; for KCP kKcpIdleRetransmissions retransmission time-outs
// if that is longer), the limit from the app's end whatever the stage, one cap
// on their number and one on their bytes, shared with every other connection lingering
// on the worker; past a bound a session stops at once, a WebSocket with bytes left cut
// short without close_notify. Nothing of an ended session reaches the app.
//
// Everything runs on the worker thread; the owner creates this before the thread runs or
// on it, and deletes it there or after the thread has stopped.
class LingeringEnds {
 public:
  // The most bytes the ended connections may hold between them.
  static constexpr size_t kMaxBytes = rtc::EndedConnections::kMaxBytes;
  // A KCP session counts as idle after this many of its engine's retransmission
  // time-outs without an acknowledgement (and never before the ended connections' idle
  // bound): a lossy link answers only now and then.
  static constexpr int kKcpIdleRetransmissions = 20;

  // `server` must outlive this.
  explicit LingeringEnds(rtc::PhysicalSocketServer* server);
  // Stops whatever still lingers, as at a bound.
  ~LingeringEnds();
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
  // The shut-down's last word: gives every ended connection of the worker
  // rtc::PhysicalSocketServer::kFinalLingerMs together, waiting on the server itself (a
  // stopping thread takes no more posts), then stops the rest.
  void Finish();
  // Connections lingering now on the worker, ended sessions and the sockets waiting for
  // the server's end alike, and the bytes they hold.
  size_t size() const { return server_->lingering(); }
  size_t held_bytes() const { return server_->ended_connections()->held_bytes(); }

 private:
  class KcpEnd;
  class WebSocketEnd;

  rtc::PhysicalSocketServer* const server_;  // not owned
};

}  // namespace im
}  // namespace tavix

#endif  // SRC_LINGERING_ENDS_H_
