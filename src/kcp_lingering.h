#ifndef SRC_KCP_LINGERING_H_
#define SRC_KCP_LINGERING_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "rtc_base/messagehandler.h"
#include "rtc_base/sigslot.h"
#include "rtc_base/socketaddress.h"

namespace rtc {
class AsyncPacketSocket;
class AsyncUDPSocket;
struct Message;
struct PacketTime;
class Thread;
}  // namespace rtc

namespace tavix {
namespace im {

class ZekKcpClient;

// The KCP sessions the app has ended while the server had not yet acknowledged all it
// was sent. The app's end cannot wait, and a single flush sends only what the server's
// window takes, nothing twice: so the session's engine and UDP socket outlive its
// connection here, on the worker thread, sending and retransmitting as the engine would,
// and reading the server's acknowledgements (and dropping what else it sends: nobody
// receives any more). A session goes once everything it was sent is acknowledged, or
// after rtc::PhysicalSocketServer::kLingerMs, as a WebSocket end does. At most
// rtc::PhysicalSocketServer::kMaxLingering linger at once; past it the oldest goes at
// once. Nothing of a lingering session reaches the app.
//
// Everything runs on the worker thread `thread`, as the engine always did; the owner
// deletes the set there, or after the thread has stopped.
class KcpLingering : public rtc::MessageHandler,
                     public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit KcpLingering(rtc::Thread* thread);
  // Closes whatever still lingers, at once.
  ~KcpLingering() override;
  KcpLingering(const KcpLingering&) = delete;
  KcpLingering& operator=(const KcpLingering&) = delete;

  // Takes over the socket and the client of a session the app ended, with `server` the
  // only address it still listens to. The client's queued messages go into its engine
  // now; a session with nothing left unacknowledged closes at once.
  void Adopt(std::unique_ptr<rtc::AsyncUDPSocket> socket,
             std::unique_ptr<ZekKcpClient> client,
             const rtc::SocketAddress& server);
  // The shut-down's last word: gives what lingers at most
  // rtc::PhysicalSocketServer::kFinalLingerMs, serving the thread's socket server itself
  // (a stopping thread takes no more posts), then closes the rest.
  void Finish();
  // Sessions lingering now.
  size_t size() const { return sessions_.size(); }

  void OnMessage(rtc::Message* msg) override;

 private:
  class Session;

  // Runs every engine and closes the sessions that are done or past their bound.
  void Serve();
  // Milliseconds until a session next needs its engine run or falls due; -1 with none.
  int NextWaitMs() const;
  void SchedulePoll();

  rtc::Thread* const thread_;  // not owned
  // Oldest first.
  std::vector<std::unique_ptr<Session>> sessions_;
};

}  // namespace im
}  // namespace tavix

#endif  // SRC_KCP_LINGERING_H_
