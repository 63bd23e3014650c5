#include "src/websocket_connection.h"

#include <json/json.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "rtc_base/helpers.h"
#include "rtc_base/location.h"
#include "rtc_base/logging.h"
#include "rtc_base/messagehandler.h"
#include "rtc_base/messagequeue.h"
#include "rtc_base/thread.h"
#include "rtc_base/timeutils.h"
#include "src/lingering_ends.h"
#include "src/utilities/json_reader.h"

namespace tavix {
namespace im {
namespace {

constexpr char kLoginTimeoutText[] = "login server timeout";
// What the client says of a frame too long to take in; a message too long to collect
// ends the same way.
constexpr char kTooLongText[] = "context too long";
// What the manager hears of any failure of the client itself.
constexpr int kClientFailureCode = 3;

// The reply's "code", when it has one.
bool ReadCode(const Json::Value& root, int* code) {
  return root.isObject() && ReadJsonInt(root["code"], code);
}

}  // namespace

WebSocketConnection::WebSocketConnection(LingeringEnds* lingering) : lingering_(lingering) {}

// The owner calls DisConnectServer first; a client left over is deleted here.
WebSocketConnection::~WebSocketConnection() = default;

bool WebSocketConnection::ConnectServer(unsigned int timeout_ms, unsigned int /*max_packet_size*/) {
  // A second call starts over. The old client goes first: its destructor deletes the
  // one shared certificate verifier, which the new client's TLS adapter must keep.
  if (ws_client_)
    DisConnectServer();
  link_failed_ = false;
  std::string path = "/ws";
  int port = server_port_ws_;
  if (tls_ == "enable") {
    path = "/wss";
    port = server_port_wss_;
  }
  ws_client_.reset(
      WebsocketClient::Create(nullptr, server_ip_, static_cast<size_t>(port), "", path, "", ""));
  if (!ws_client_)
    return false;
  StartTimeout(kConnectTimeoutId, static_cast<int>(timeout_ms));
  ws_client_->SignalOpen.connect(this, &WebSocketConnection::OnWsOpen);
  ws_client_->SignalMessage.connect(this, &WebSocketConnection::OnWsRevMsg);
  ws_client_->SignalClose.connect(this, &WebSocketConnection::OnWsClose);
  recv_buffer_.Init(kWsRecvBufferSize);
  return true;
}

int WebSocketConnection::SendData(const char* data, int length, ZEkMsgType /*type*/) {
  if (!data || length < 0 || !connected_.load())
    return 0;
  // The text ends at its first zero byte or after `length` bytes: nothing past the
  // app's buffer is read.
  const size_t text_length = strnlen(data, static_cast<size_t>(length));
  // The worker thread drives the same socket and TLS state. The texts of each thread
  // keep their order; the first text of a batch wakes the worker for all of them.
  // A text sent from an observer call, on the worker, with nothing handed over ahead of
  // it, goes straight into the client's output buffer: the worker's queue would only
  // hand it back to this thread. The client sends and signals nothing from there, as
  // the call may come from inside its own read.
  if (thread_->IsCurrent() && ws_client_ && !WorkerHoldsTexts()) {
    bool none_handed = false;
    {
      std::lock_guard<std::mutex> lock(handed_mutex_);
      none_handed = handed_texts_.empty();
    }
    if (none_handed && ws_client_->GatherText(data, text_length))
      return 0;
  }
  const uint32_t size = static_cast<uint32_t>(text_length);
  bool first = false;
  const size_t needed = sizeof(size) + text_length;
  {
    std::lock_guard<std::mutex> lock(handed_mutex_);
    first = handed_texts_.empty();
    if (first || handed_texts_.back().capacity() - handed_texts_.back().size() < needed) {
      handed_texts_.emplace_back();
      std::string& block = handed_texts_.back();
      if (needed <= kTextBlockBytes && !spare_blocks_.empty()) {
        block.swap(spare_blocks_.back());
        spare_blocks_.pop_back();
        ++spares_drawn_;
      } else {
        block.reserve(std::max(needed, kTextBlockBytes));
      }
    }
    std::string& block = handed_texts_.back();
    block.append(reinterpret_cast<const char*>(&size), sizeof(size));
    block.append(data, text_length);
  }
  if (first)
    thread_->Post(RTC_FROM_HERE, this, kSendTextId);
  return 0;
}

void WebSocketConnection::WriteHandedTexts(size_t budget, size_t refills) {
  size_t written = 0;
  for (;;) {
    // Lost or stopped since the texts were handed over: none of them can go.
    if (!connected_.load() || !ws_client_ ||
        ws_client_->GetState() == rtc::AsyncPacketSocket::PS_CLOSED) {
      DropHandedTexts();
      return;
    }
    const bool in_hand =
        taken_block_ < taken_texts_.size() && taken_at_ < taken_texts_[taken_block_].size();
    if (!in_hand) {
      if (!NextTextBlock(&refills))
        return;
      continue;
    }
    if (written >= budget) {
      // The rest after the sockets have had a look-in.
      thread_->Post(RTC_FROM_HERE, this, kSendTextId);
      return;
    }
    const std::string& block = taken_texts_[taken_block_];
    uint32_t size = 0;
    memcpy(&size, block.data() + taken_at_, sizeof(size));
    const char* text = block.data() + taken_at_ + sizeof(size);
    taken_at_ += sizeof(size) + size;
    written += sizeof(size) + size;
    WriteText(text, size);
  }
}

bool WebSocketConnection::WorkerHoldsTexts() const {
  return taken_block_ < taken_texts_.size() &&
         (taken_at_ < taken_texts_[taken_block_].size() || taken_block_ + 1 < taken_texts_.size());
}

bool WebSocketConnection::NextTextBlock(size_t* refills) {
  taken_at_ = 0;
  if (taken_block_ + 1 < taken_texts_.size()) {
    ++taken_block_;
    return true;
  }
  bool post_trim = false;
  {
    std::lock_guard<std::mutex> lock(handed_mutex_);
    // The written blocks go back for new texts, unless one was a long text's own: a
    // steady flow or a run of bursts allocates nothing, and what a burst left past
    // kSpareTextBlocks goes once the app threads have left it alone a while.
    for (std::string& block : taken_texts_) {
      if (block.capacity() >= kTextBlockBytes && block.capacity() < 2 * kTextBlockBytes) {
        block.clear();
        spare_blocks_.emplace_back();
        spare_blocks_.back().swap(block);
      }
    }
    taken_texts_.clear();
    taken_block_ = 0;
    post_trim = NeedsTrimPost();
    if (*refills > 0 && !handed_texts_.empty()) {
      --*refills;
      // The emptied list goes back to the app threads, so that neither list allocates.
      taken_texts_.swap(handed_texts_);
    }
  }
  if (post_trim)
    thread_->PostDelayed(RTC_FROM_HERE, kSpareTrimDelayMs, this, kTrimSparesId);
  return !taken_texts_.empty();
}

bool WebSocketConnection::NeedsTrimPost() {
  if (trim_posted_ || spare_blocks_.size() <= kSpareTextBlocks)
    return false;
  trim_posted_ = true;
  spares_drawn_at_trim_post_ = spares_drawn_;
  return true;
}

void WebSocketConnection::TrimSpares() {
  bool post_again = false;
  {
    std::lock_guard<std::mutex> lock(handed_mutex_);
    trim_posted_ = false;
    if (spares_drawn_ == spares_drawn_at_trim_post_) {
      if (spare_blocks_.size() > kSpareTextBlocks)
        spare_blocks_.resize(kSpareTextBlocks);
    } else {
      post_again = NeedsTrimPost();
    }
  }
  if (post_again)
    thread_->PostDelayed(RTC_FROM_HERE, kSpareTrimDelayMs, this, kTrimSparesId);
}

size_t WebSocketConnection::spare_text_blocks() {
  std::lock_guard<std::mutex> lock(handed_mutex_);
  return spare_blocks_.size();
}

void WebSocketConnection::DropHandedTexts() {
  {
    std::lock_guard<std::mutex> lock(handed_mutex_);
    std::vector<std::string>().swap(handed_texts_);
    std::vector<std::string>().swap(spare_blocks_);
    // After Stop's Clear no kTrimSparesId is pending; elsewhere one may be, and then
    // finds nothing to trim.
    trim_posted_ = false;
  }
  std::vector<std::string>().swap(taken_texts_);
  taken_block_ = 0;
  taken_at_ = 0;
}

void WebSocketConnection::WriteText(const char* data, size_t length) {
  // The connection may have been lost or stopped since the text was handed over.
  if (!connected_.load() || !ws_client_)
    return;
  // A text the socket cannot take yet waits in the client; false means it is gone: too
  // long for a frame, a failing socket, or the client's queue past its bound, which
  // ends the connection with a report of its own.
  if (!ws_client_->SendText(data, length, false))
    RTC_LOG(LS_WARNING) << "text of " << length << " bytes not sent";
}

void WebSocketConnection::DisConnectServer() {
  Stop(false);
}

void WebSocketConnection::DisConnectServerByApp() {
  // The texts the app handed over before its end go ahead of it, as they did when
  // each came in a post of its own ahead of the end's: a burst larger than one turn
  // of the worker still has some waiting. What is handed over meanwhile came after the
  // end and is dropped with the rest: app threads that keep sending must not keep the
  // worker writing for ever.
  WriteHandedTexts(std::numeric_limits<size_t>::max(), 1);
  Stop(!link_failed_);
}

void WebSocketConnection::Stop(bool close_frame) {
  connected_.store(false);
  thread_->Clear(this);
  // Any handed over since, with the kSendTextId that Clear took away.
  DropHandedTexts();
  // Texts accepted before the disconnect leave now as far as the socket takes them,
  // as the KCP transport flushes its queue; nobody waits for the network. The app's end
  // of a working session follows them with the close frame; a client not open yet, or
  // closed already, sends none.
  const bool open = ws_client_ && ws_client_->handshake_done() &&
                    ws_client_->GetState() != rtc::AsyncPacketSocket::PS_CLOSED;
  if (close_frame && open) {
    const bool all_taken = ws_client_->SendClose(WebsocketClient::kCloseNormal);
    // The rest goes out as the server takes it, and the server's answer to the close
    // frame ends the TLS session at once, not at a bound.
    if (lingering_ && ws_client_->close_sent()) {
      // Nothing of the ended session reaches this connection any more.
      ws_client_->SignalOpen.disconnect_all();
      ws_client_->SignalMessage.disconnect_all();
      ws_client_->SignalClose.disconnect_all();
      lingering_->AdoptWebSocket(std::move(ws_client_));
      return;
    }
    if (!all_taken)
      RTC_LOG(LS_WARNING) << "closing with " << ws_client_->unsent_bytes()
                          << " bytes the socket has not taken, the close frame among them";
  } else if (ws_client_) {
    ws_client_->SendWaitingNow();
  }
  ws_client_.reset();
}

void WebSocketConnection::OnMessage(rtc::Message* msg) {
  switch (msg->id_) {
    case kConnectTimeoutId:
      DisConnectServer();
      SignalStatusChange(this, kConnFailed, kConnectTimeoutCode, kConnectTimeoutText);
      break;
    case kLoginTimeoutId:
      DisConnectServer();
      SignalStatusChange(this, kConnFailed, kConnectTimeoutCode, kLoginTimeoutText);
      break;
    case kKeepAliveId: {
      // Unsigned arithmetic stays right across a wrap of the 32-bit clock.
      const uint32_t elapsed = rtc::Time32() - last_recv_time_;
      if (elapsed <= kWsKeepAliveLimitMs) {
        PostKeepAlive();
      } else {
        link_failed_ = true;
        SignalStatusChange(this, kConnLost, kServerSilentCode, kServerSilentText);
      }
      break;
    }
    case kSendTextId:
      WriteHandedTexts(kTextBytesPerTurn);
      break;
    case kTrimSparesId:
      TrimSpares();
      break;
    default:
      break;
  }
}

void WebSocketConnection::OnWsOpen(WebsocketClient* /*client*/) {
  CancelTimeout(kConnectTimeoutId);
  StartLogin();
}

void WebSocketConnection::StartLogin() {
  Json::Value login(Json::objectValue);
  login["accid"] = account_id_;
  login["appid"] = app_id_;
  login["device"] = device_type_;
  login["token"] = token_;
  login["sid"] = rtc::CreateRandomUuid();
  login["deviceid"] = device_id_;
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "   ";
  const std::string text = Json::writeString(builder, login);

  StartTimeout(kLoginTimeoutId, kWsLoginTimeoutMs);
  if (ws_client_)
    ws_client_->SendText(text, false);
}

void WebSocketConnection::OnWsRevMsg(WebsocketClient* /*client*/, WebsocketMsg* msg) {
  if (msg->opcode_ == WebsocketClient::kOpPing) {
    last_recv_time_ = rtc::Time32();
    return;
  }
  // A pong, asked for or not (a server may send one as a heartbeat), carries no data of
  // the app's: it is no message, no login reply, and no part of the message whose
  // fragments it may come between.
  if (msg->opcode_ == WebsocketClient::kOpPong)
    return;
  // A whole message in one frame is parsed straight from the frame.
  if (recv_buffer_.IsEmpty() && msg->fin_) {
    ParseData(msg->payload_.data(), msg->payload_.size(), &msg->payload_);
    return;
  }
  // The collected bytes never pass the limit, so the difference cannot wrap.
  if (msg->payload_.size() > kWsMaxMessageSize - recv_buffer_.size()) {
    FailOversizedMessage();
    return;
  }
  if (!recv_buffer_.Write(msg->payload_.data(), msg->payload_.size())) {
    // Storage that cannot grow: the message is lost, the next one starts clean.
    recv_buffer_.Clear();
    return;
  }
  if (!msg->fin_)
    return;
  ParseData(recv_buffer_.c_str(), recv_buffer_.size(), nullptr);
  recv_buffer_.Clear();
}

void WebSocketConnection::FailOversizedMessage() {
  RTC_LOG(LS_ERROR) << "WebSocket message longer than " << kWsMaxMessageSize
                    << " bytes: the connection ends";
  // Back to the starting storage: the grown one goes now, not when the connection is
  // deleted.
  recv_buffer_.Clear();
  recv_buffer_.Init(kWsRecvBufferSize);
  // Closing the client from inside its own frame signal is safe: it reads no further
  // frame once its socket is closed, and it raises no close signal of its own then.
  if (ws_client_)
    ws_client_->Close();
  OnWsClose(ws_client_.get(), WebsocketClient::kWsFrameTooLong, kTooLongText);
}

void WebSocketConnection::ParseData(const char* data, size_t length, std::string* text) {
  // Logged in, a text only needs to be JSON; what it holds is the app's.
  if (connected_.load()) {
    if (!json_reader_.IsJson(data, length))
      return;
    if (text) {
      SignalRecvMessage(this, *text);
    } else {
      std::string copy(data, length);
      SignalRecvMessage(this, copy);
    }
    return;
  }
  Json::Value root;
  if (!json_reader_.Parse(data, length, &root))
    return;

  CancelTimeout(kLoginTimeoutId);
  int code = 0;
  if (!ReadCode(root, &code)) {
    SignalStatusChange(this, kConnFailed, kLoginFormatErrorCode, kLoginFormatErrorText);
    return;
  }
  if (code != 0) {
    SignalStatusChange(this, kConnRefused, static_cast<unsigned int>(code),
                       std::string(data, length));
    return;
  }
  connected_.store(true);
  SignalStatusChange(this, kConnLoggedIn, 0, "");
  PostKeepAlive();
  last_recv_time_ = rtc::Time32();
}

void WebSocketConnection::OnWsClose(WebsocketClient* /*client*/, int code, std::string text) {
  CancelTimeout(kLoginTimeoutId);
  CancelTimeout(kConnectTimeoutId);
  CancelTimeout(kKeepAliveId);
  // The fragments of a message the end cut short, or that failed the connection, are no
  // message: none of it reaches the manager.
  recv_buffer_.Clear();
  // The client's own failures, and the server's breaches of the protocol, are one local
  // failure to the manager.
  if (code >= WebsocketClient::kWsProtocolError && code <= WebsocketClient::kWsHandshakeError)
    code = kClientFailureCode;
  SignalStatusChange(this, connected_.load() ? kConnLost : kConnRefused,
                     static_cast<unsigned int>(code), text);
  connected_.store(false);
}

void WebSocketConnection::PostKeepAlive() {
  rtc::Thread::Current()->PostDelayed(RTC_FROM_HERE, kWsKeepAliveCheckMs, this, kKeepAliveId);
}

}  // namespace im
}  // namespace tavix
