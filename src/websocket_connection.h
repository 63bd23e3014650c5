#ifndef SRC_WEBSOCKET_CONNECTION_H_
#define SRC_WEBSOCKET_CONNECTION_H_

#include <stddef.h>
#include <stdint.h>

#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/connection.h"
#include "src/utilities/cycle_buffer.h"
#include "src/utilities/json_reader.h"
#include "src/websocket/websocket_client.h"

namespace tavix {
namespace im {

class LingeringEnds;

// The WebSocket transport: connects a WebsocketClient ("/ws" on server_port_ws,
// or "/wss" on server_port_wss when "tls" is "enable"), logs in with a JSON
// object, watches the server's pings, reassembles fragmented messages and hands
// every JSON message received after login to the manager.
//
// Everything runs on the worker thread the connection was created on, except
// SendData and IsConnected: SendData hands the text to the worker thread (a locked
// buffer, and a post for the first text of a batch), which alone writes to the client,
// its socket and its TLS state.
class WebSocketConnection : public Connection {
 public:
  static constexpr size_t kWsRecvBufferSize = 20480;
  static constexpr int kWsLoginTimeoutMs = 5000;
  static constexpr int kWsKeepAliveCheckMs = 10000;
  static constexpr uint32_t kWsKeepAliveLimitMs = 40000;
  // The largest message collected from fragments (1 MiB, ample for an IM text). A
  // server that goes past it ends the connection, as a failure of the client itself.
  static constexpr size_t kWsMaxMessageSize = 1024 * 1024;
  // Texts handed from app threads to the worker thread wait for it; the first of a
  // batch posts this, beside the timer ids of Connection.
  static constexpr uint32_t kSendTextId = 5;
  // The most text bytes the worker writes for one kSendTextId (at least one text)
  // before it posts another and lets the loop serve other messages and, every 32 of
  // them, the sockets: reads keep pace with a burst of writes.
  static constexpr size_t kTextBytesPerTurn = 2 * 1024;
  // Texts handed over wait in blocks of this size, a longer text in a block of its
  // own. Emptied blocks are kept for the next texts: up to kSpareTextBlocks (1 MiB)
  // until the session ends, and every one until kSpareTrimDelayMs have passed without
  // app threads drawing on them (kTrimSparesId looks). A burst, and the next one after
  // the app's pause for the server's answers, then reuse the memory they have, which
  // the allocator would otherwise give back to the system and fault in again.
  static constexpr size_t kTextBlockBytes = 64 * 1024;
  static constexpr size_t kSpareTextBlocks = 16;
  static constexpr uint32_t kTrimSparesId = 6;
  static constexpr int kSpareTrimDelayMs = 100;

  // `lingering`, when given, takes over the client at the app's end, so that the texts
  // waiting in it and the close frame behind them go out as the server takes them; it
  // must outlive the connection. Without it they go as far as the socket takes them at
  // once.
  explicit WebSocketConnection(LingeringEnds* lingering = nullptr);
  ~WebSocketConnection() override;

  // The second argument is not used. False when the client cannot be created;
  // nothing is armed then. A second call ends the earlier attempt or session first.
  bool ConnectServer(unsigned int timeout_ms, unsigned int max_packet_size) override;
  // Any thread. Sends the text, up to its first zero byte or `length` bytes, whichever
  // comes first, as one text frame, only while logged in; the type is not looked at.
  // Always 0.
  int SendData(const char* data, int length, ZEkMsgType type) override;
  // Clears the connected flag and every pending message of this connection, writes
  // what waits in the client as far as the socket takes it now, and deletes the client.
  void DisConnectServer() override;
  // The same, with the texts handed over before it written first and a close frame 1000
  // behind what waits, while the WebSocket is open and its link has not failed.
  void DisConnectServerByApp() override;
  void OnMessage(rtc::Message* msg) override;

  void OnWsOpen(WebsocketClient* client);
  void OnWsRevMsg(WebsocketClient* client, WebsocketMsg* msg);
  void OnWsClose(WebsocketClient* client, int code, std::string text);
  void StartLogin();
  // One complete message, the `length` bytes at `data`: the login reply before login, a
  // message for the manager after it. Texts that are not JSON (JsonCpp's default reader
  // decides) are dropped. `text`, when given, holds the same bytes and goes to the
  // manager as it is; without it they are copied for the manager.
  void ParseData(const char* data, size_t length, std::string* text);
  void PostKeepAlive();
  // Any thread: emptied text blocks kept for the next texts.
  size_t spare_text_blocks();

 protected:
  // Worker thread only.
  CycleBuffer recv_buffer_;
  // Worker thread only: reads every message of the connection's sessions.
  JsonTextReader json_reader_;
  // Worker thread only: created, used and deleted there, or handed to lingering_.
  std::unique_ptr<WebsocketClient> ws_client_;
  LingeringEnds* const lingering_;  // not owned; worker thread
  // Worker thread only: the server fell silent. A link that failed ends without a close
  // frame; every other failure has closed the client already.
  bool link_failed_ = false;

 private:
  void WriteText(const char* data, size_t length);
  // Writes the texts handed over, oldest first, about `budget` bytes of them, and posts
  // kSendTextId for the rest; drops them all once the session has ended. `refills`: how
  // often it may take in what app threads have handed over since it began.
  void WriteHandedTexts(size_t budget, size_t refills = std::numeric_limits<size_t>::max());
  // Moves on to the next block of texts taken in, or, once every one is written, hands
  // them back for new texts and takes in what app threads have handed over since, one
  // of `refills` (counted down); false when no text is left in hand.
  bool NextTextBlock(size_t* refills);
  // Worker thread: texts taken in and not written yet.
  bool WorkerHoldsTexts() const;
  // Lets go of every text handed over and not written yet.
  void DropHandedTexts();
  // Worker thread, under handed_mutex_: kTrimSparesId is posted unless it is pending or
  // no spare is past kSpareTextBlocks; true when the caller must post it (unlocked).
  bool NeedsTrimPost();
  // kTrimSparesId: the spares past kSpareTextBlocks go when none was drawn since the
  // post; else it looks again later.
  void TrimSpares();

  // Texts handed over by app threads and not taken by the worker yet, oldest first,
  // each a 4-byte length in the machine's order and the bytes, packed into blocks that
  // are filled, never grown: a burst costs an allocation per block at most, not one per
  // text, and no copy of what is already in. Emptied blocks come back as spares.
  std::mutex handed_mutex_;
  std::vector<std::string> handed_texts_;  // guarded by handed_mutex_
  std::vector<std::string> spare_blocks_;  // guarded by handed_mutex_
  // Guarded by handed_mutex_: how many spares app threads have drawn, that count when
  // the pending kTrimSparesId was posted, and whether one is pending.
  uint64_t spares_drawn_ = 0;
  uint64_t spares_drawn_at_trim_post_ = 0;
  bool trim_posted_ = false;
  // Worker thread only: the blocks last taken in, the one being written and how far.
  std::vector<std::string> taken_texts_;
  size_t taken_block_ = 0;
  size_t taken_at_ = 0;
  // DisConnectServer, with the closing handshake begun first when `close_frame`.
  void Stop(bool close_frame);
  // A fragmented message past kWsMaxMessageSize: lets go of what was collected, closes
  // the client and reports the end like the client's own failures, with a line on
  // standard error.
  void FailOversizedMessage();
};

}  // namespace im
}  // namespace tavix

#endif  // SRC_WEBSOCKET_CONNECTION_H_
