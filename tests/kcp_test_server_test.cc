// ctest-labels: threading
#include "tests/support/kcp_test_server.h"

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/kcp/zek_ikcp.h"
#include "src/utilities/message.h"
#include "tests/support/kcp_raw_client.h"
#include "tests/support/numbered_text.h"
#include "tests/support/wait.h"

namespace zek_test {
namespace {

// Hex turns each byte into two lowercase hex digits, high nibble first, so "\x0A\x0B" becomes
// "0a0b". Comparing Hex strings makes a failed assertion print embedded zero bytes and high bytes
// legibly.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Taking each byte as unsigned char keeps bytes such as 0x8B from turning negative, so both
  // nibble indexes stay within 0..15.
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// The replies of the default KcpLoginReply: tag 0x0A0B, conv 0x01020304, text "ok".
const std::string kAcceptReply("\x0A\x0B\0\0\0\0\x01\x02\x03\x04\0\x03ok\0", 15);

// Each test gets a fresh server that SetUp starts. If the start fails, the ASSERT stops the test
// and prints last_error.
class KcpTestServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.last_error(); }

  // Logs in with the default reply and starts the client's engine.
  void LogIn(KcpRawClient& client) {
    // The assertions here only return from this void helper. A test calling LogIn keeps running
    // after a failed login, so later checks may fail as well.
    client.Send(KcpLoginDatagram());
    std::string reply;
    ASSERT_TRUE(client.Receive(&reply));
    ASSERT_EQ(Hex(kAcceptReply), Hex(reply));
    // The engine is started with conv 0x01020304 and tag 0x0A0B, the values carried in
    // kAcceptReply, so the client's segments belong to the server's session.
    client.StartKcp(0x01020304, 0x0A0B);
  }

  KcpTestServer server_;
};

// The test expects a 71-byte login, answered from the server's own port, and a switch to kSession.
// It also expects one recorded login whose parsed fields equal what the datagram holds: "a" to
// "e", the test nonce, packet size 1200 and the client's port.
TEST_F(KcpTestServerTest, AcceptsALoginAndRecordsItExactly) {
  KcpRawClient client(server_.port());
  const std::string login = KcpLoginDatagram();
  ASSERT_EQ(71u, login.size());
  client.Send(login);

  std::string reply;
  uint16_t from = 0;
  ASSERT_TRUE(client.Receive(&reply, &from));
  EXPECT_EQ(Hex(kAcceptReply), Hex(reply));
  EXPECT_EQ(server_.port(), from);
  EXPECT_EQ(KcpTestServer::State::kSession, server_.state());

  const std::vector<KcpLogin> logins = server_.logins();
  ASSERT_EQ(1u, logins.size());
  const KcpLogin& l = logins[0];
  EXPECT_EQ(login, l.raw);
  EXPECT_TRUE(l.well_formed);
  EXPECT_EQ(0x63A9, l.head_tag);
  EXPECT_EQ(2, l.head_b1);
  EXPECT_EQ(1, l.head_b2);
  EXPECT_EQ(0u, l.head_word);
  EXPECT_EQ("a", l.account_id);
  EXPECT_EQ("b", l.app_id);
  EXPECT_EQ("c", l.device_type);
  EXPECT_EQ("d", l.token);
  EXPECT_EQ(kKcpTestNonce, l.nonce);
  EXPECT_EQ(1200u, l.packet_size);
  EXPECT_EQ("e", l.device_id);
  EXPECT_EQ(client.port(), l.from_port);
}

TEST_F(KcpTestServerTest, RecordsDatagramsThatAreNoProperLogin) {
  KcpRawClient client(server_.port());
  // The head and the account only: recorded as a malformed login, still answered.
  client.Send(KcpLoginDatagram().substr(0, 12));
  std::string reply;
  ASSERT_TRUE(client.Receive(&reply));
  // Resetting after the answered malformed login means the next datagram meets no session. The
  // test then expects that datagram only to be counted as unexpected.
  server_.ResetSession();
  // No login head and no session: only counted.
  client.Send("\x01\x02\x03");
  // Waiting on the unexpected counter makes sure the server has handled both datagrams before the
  // totals are read. That gives two received and two recorded, but only one login.
  ASSERT_TRUE(WaitUntil([&] { return server_.stats().datagrams_unexpected == 1; }));

  const std::vector<KcpLogin> logins = server_.logins();
  ASSERT_EQ(1u, logins.size());
  EXPECT_FALSE(logins[0].well_formed);
  EXPECT_EQ("a", logins[0].account_id);
  EXPECT_EQ(2u, server_.stats().datagrams_received);
  EXPECT_EQ(2u, server_.datagrams().size());
}

// One row of the reply test: the reply the server is configured with, whether the client should
// get any datagram, the expected bytes, and the state the server should be left in.
struct ReplyCase {
  const char* name;
  KcpLoginReply reply;
  bool answered;
  std::string expected;  // checked when `answered` and not garbage
  KcpTestServer::State state;
};

// gtest uses this printer for parameters in failure output, so a failing row is shown by its name
// alone rather than as the struct's raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

// Only the kind changes. Every other field keeps its default, and those defaults are the ones that
// produce kAcceptReply.
KcpLoginReply Reply(KcpLoginReply::Kind kind) {
  KcpLoginReply reply;
  reply.kind = kind;
  return reply;
}

// Code 5003 is 0x138B, which appears big-endian as bytes 4 and 5. The length 0x07 counts "denied"
// plus its trailing zero. A refusal leaves the server waiting for a login.
ReplyCase Refusal() {
  KcpLoginReply reply = Reply(KcpLoginReply::Kind::kRefuse);
  reply.code = 5003;
  reply.text = "denied";
  return {"refuse", reply, true,
          std::string("\x0A\x0B\0\0\x13\x8B\x01\x02\x03\x04\0\x07"
                      "denied\0",
                      19),
          KcpTestServer::State::kWaitingLogin};
}

// The accept bytes are unchanged and a session still starts. Only the source port differs, and the
// test checks that at its port comparison.
ReplyCase FromOtherPort() {
  KcpLoginReply reply;
  reply.from_other_port = true;
  return {"accept_from_other_port", reply, true, kAcceptReply, KcpTestServer::State::kSession};
}

class KcpTestServerReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(KcpTestServerReplyTest, SendsTheConfiguredReply) {
  const ReplyCase& c = GetParam();
  KcpTestServerConfig config;
  config.reply = c.reply;
  KcpTestServer server(config);
  ASSERT_TRUE(server.Start());
  KcpRawClient client(server.port());
  client.Send(KcpLoginDatagram());
  // The test waits for the recorded login rather than for a reply, so the "none" row, which sends
  // nothing, can be checked the same way as the others.
  ASSERT_TRUE(WaitUntil([&] { return server.logins().size() == 1; }));

  // A reply has been sent by the time the login shows, so none may be waiting.
  std::string reply;
  uint16_t from = 0;
  ASSERT_EQ(c.answered, client.Receive(&reply, &from, 0));
  if (c.answered) {
    // The sender's port is what tells the from_other_port row apart from a plain accept.
    EXPECT_EQ(c.reply.from_other_port ? server.other_port() : server.port(), from);
    // Garbage content is not fixed. The test checks only its configured size and that it differs
    // from the accept reply's prefix of the same length.
    if (c.reply.kind == KcpLoginReply::Kind::kGarbage) {
      EXPECT_EQ(c.reply.garbage_size, reply.size());
      EXPECT_NE(kAcceptReply.substr(0, reply.size()), reply);
    } else {
      EXPECT_EQ(Hex(c.expected), Hex(reply));
    }
  }
  EXPECT_EQ(c.state, server.state());
  // Each answering row counts exactly one sent reply, and the silent row counts zero.
  EXPECT_EQ(c.answered ? 1u : 0u, server.stats().replies_sent);
}

// The name generator uses each row's name, such as "refuse" or "lying_length". gtest needs these
// names to be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies,
    KcpTestServerReplyTest,
    ::testing::Values(Refusal(),
                      ReplyCase{"none", Reply(KcpLoginReply::Kind::kNone), false, "",
                                KcpTestServer::State::kWaitingLogin},
                      ReplyCase{"truncated", Reply(KcpLoginReply::Kind::kTruncated), true,
                                kAcceptReply.substr(0, 5), KcpTestServer::State::kWaitingLogin},
                      ReplyCase{"empty", Reply(KcpLoginReply::Kind::kEmpty), true, "",
                                KcpTestServer::State::kWaitingLogin},
                      // The length field says 13 where 3 bytes follow.
                      ReplyCase{"lying_length", Reply(KcpLoginReply::Kind::kLyingLength), true,
                                std::string("\x0A\x0B\0\0\0\0\x01\x02\x03\x04\0\x0Dok\0", 15),
                                KcpTestServer::State::kWaitingLogin},
                      ReplyCase{"garbage", Reply(KcpLoginReply::Kind::kGarbage), true, "",
                                KcpTestServer::State::kWaitingLogin},
                      FromOtherPort()),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(KcpTestServerTest, EchoesTextsThroughKcpAndSendsItsOwn) {
  KcpRawClient client(server_.port());
  LogIn(client);
  // The sizes 1 and 1496 are the smallest text and the largest one the server can send back. The
  // cycling alphabet makes any lost or reordered byte show up in the comparison.
  for (const size_t size : {size_t{1}, size_t{1496}}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    for (size_t i = 0; i < size; i++)
      text[i] = static_cast<char>('a' + i % 26);
    // Counting from `before` lets each round wait for exactly one echo and then for exactly one
    // text the server sends itself.
    const size_t before = client.messages().size();
    client.SendMessage(KcpTextMessage(text));
    ASSERT_TRUE(client.PumpUntil([&] { return client.messages().size() == before + 1; }));
    EXPECT_EQ(KcpTextMessage(text), client.messages().back());
    EXPECT_EQ(text, server_.texts().back());

    ASSERT_TRUE(server_.SendText(text));
    ASSERT_TRUE(client.PumpUntil([&] { return client.messages().size() == before + 2; }));
    EXPECT_EQ(KcpTextMessage(text), client.messages().back());
  }
  // 1497 bytes do not fit beside the type byte and the length field.
  EXPECT_FALSE(server_.SendText(std::string(1497, 'x')));

  // Other messages are recorded, not answered.
  server_.SetEcho(false);
  const size_t before = client.messages().size();
  for (const std::string& m : {std::string("\x05"), std::string("\x03"), std::string("\x09"),
                               std::string(), KcpTextMessage("quiet")})
    client.SendMessage(m);
  // Seven is the two texts from the loop above plus these five messages.
  ASSERT_TRUE(client.PumpUntil([&] { return server_.messages().size() == 7; }));
  // One more pump gives any stray answer time to arrive before the test checks that the client got
  // nothing new.
  client.PumpOnce();
  EXPECT_EQ(before, client.messages().size());
  // Waiting for the send queue to empty makes sure the server's engine acknowledged every message.
  EXPECT_TRUE(client.PumpUntil([&] { return ikcp_waitsnd(client.kcp()) == 0; }));

  const std::vector<KcpClientMessage> messages = server_.messages();
  // -1 stands for the empty message, which has no type byte. The test expects types 9 and -1 to be
  // malformed and the rest well formed.
  const int types[] = {5, 3, 9, -1, 2};
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(types[i], messages[2 + i].type);
    EXPECT_EQ(types[i] != 9 && types[i] != -1, messages[2 + i].well_formed);
  }
  EXPECT_EQ("quiet", messages[6].text);
  EXPECT_EQ(1u, server_.stats().keepalives);
  ASSERT_EQ(1u, server_.keepalive_times().size());
  // The test expects the type-5 message, at index 2, to be the only keepalive and to be
  // timestamped at that message's time.
  EXPECT_EQ(messages[2].time_ms, server_.keepalive_times()[0]);
}

// The stream fills the engine's windows while the client acknowledges nothing, and the
// server still records and echoes every text; once the client takes what came, the
// pushes are all there, whole and in order, with the echoes between them.
TEST_F(KcpTestServerTest, StreamsPushesWhileItReadsTheClient) {
  KcpRawClient client(server_.port());
  // Starting a stream before any login fails. Starting one with a text one byte over kKcpMaxText
  // fails even after login.
  EXPECT_FALSE(server_.StartStream(kKcpMaxText));
  LogIn(client);
  EXPECT_FALSE(server_.StartStream(kKcpMaxText + 1));
  ASSERT_TRUE(server_.StartStream(kKcpMaxText));
  ASSERT_GT(server_.pushes_sent(), 0u);
  // The queue length just after the stream starts is the baseline for a full window. The twenty
  // unacknowledged echoes must then sit on top of it.
  const int full = server_.waitsnd();
  constexpr int kTexts = 20;
  std::vector<std::string> sent;
  for (int i = 0; i < kTexts; i++) {
    sent.push_back(NumberedText("app", static_cast<uint64_t>(i), 100));
    client.SendMessage(KcpTextMessage(sent.back()));
  }
  ASSERT_TRUE(WaitUntil([&] { return server_.text_count() == sent.size(); }));
  EXPECT_EQ(sent, server_.texts());
  // Nothing was acknowledged: the pushes still wait, the echoes behind them.
  EXPECT_LE(full + kTexts, server_.waitsnd());

  // Pumping lets the client acknowledge. Requiring more than 100 pushes shows the stream kept
  // going after the first window emptied.
  ASSERT_TRUE(client.PumpUntil([&] { return server_.pushes_sent() > 100; }));
  server_.StopStream();
  // The count is taken after StopStream. The last check then confirms that no push was sent after
  // the stop.
  const size_t pushes = server_.pushes_sent();
  ASSERT_TRUE(client.PumpUntil([&] { return client.messages().size() == pushes + sent.size(); }))
      << client.messages().size() << " of " << pushes << " pushes and " << kTexts << " echoes";
  size_t next_push = 0;
  size_t next_echo = 0;
  // Each message is decoded as a type byte followed by a text. Pushes must arrive numbered 0, 1, 2
  // and so on at full kKcpMaxText length. Anything else must be the next echo in the order it was
  // sent.
  for (const std::string& message : client.messages()) {
    mavel::msg_packet_in in(message.data(), static_cast<int>(message.size()));
    unsigned char type = 0;
    std::string text;
    in >> type >> text;
    ASSERT_FALSE(in.Failed());
    ASSERT_EQ(kKcpMsgText, type);
    uint64_t number = 0;
    if (ReadNumberedText(kKcpPushKey, text.data(), text.size(), &number)) {
      ASSERT_EQ(next_push, number);
      ASSERT_EQ(NumberedText(kKcpPushKey, number, kKcpMaxText), text);
      ++next_push;
    } else {
      ASSERT_LT(next_echo, sent.size()) << text.substr(0, 40);
      ASSERT_EQ(sent[next_echo++], text);
    }
  }
  EXPECT_EQ(pushes, next_push);
  EXPECT_EQ(sent.size(), next_echo);
  EXPECT_TRUE(client.PumpUntil([&] { return server_.waitsnd() == 0; }));
  EXPECT_EQ(pushes, server_.pushes_sent());
}

TEST_F(KcpTestServerTest, RetransmitsTheCloseUntilTheClientAcknowledgesIt) {
  KcpRawClient client(server_.port());
  LogIn(client);
  ASSERT_TRUE(server_.SendClose(8002, "kicked"));
  // SendClose moves the server straight to kClosed without waiting for the client.
  EXPECT_EQ(KcpTestServer::State::kClosed, server_.state());

  // The client keeps quiet: the close goes out again and again.
  ASSERT_TRUE(WaitUntil([&] { return server_.stats().kcp_datagrams_out_after_close >= 3; }));
  EXPECT_FALSE(server_.close_acknowledged());
  EXPECT_EQ(0u, server_.stats().kcp_datagrams_in_after_close);

  ASSERT_TRUE(client.PumpUntil([&] { return server_.close_acknowledged(); }));
  ASSERT_FALSE(client.messages().empty());
  // Type 4 is followed by 8002 as big-endian 0x1F42, then the length 7, which covers "kicked" plus
  // its trailing zero.
  EXPECT_EQ(Hex(std::string("\x04\0\0\x1F\x42\0\x07kicked\0", 14)), Hex(client.messages()[0]));
  EXPECT_GE(server_.stats().kcp_datagrams_in_after_close, 1u);
  EXPECT_EQ(0, server_.waitsnd());

  // A fresh login starts a new session with nothing of the closed one.
  KcpRawClient second(server_.port());
  // A login from a new client port starts a new session, which resets close_acknowledged to false.
  LogIn(second);
  EXPECT_EQ(KcpTestServer::State::kSession, server_.state());
  EXPECT_FALSE(server_.close_acknowledged());
}

TEST_F(KcpTestServerTest, MessagesGetThroughDropsInBothDirections) {
  // Ten percent of datagrams are dropped in each direction. The test expects at least one drop
  // each way and still every text, in order.
  server_.SetDropRates(0.1, 0.1);
  KcpRawClient client(server_.port());
  LogIn(client);
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; i++)
    client.SendMessage(KcpTextMessage("message " + std::to_string(i)));
  ASSERT_TRUE(client.PumpUntil([&] { return client.messages().size() == kCount; }));
  for (int i = 0; i < kCount; i++)
    EXPECT_EQ(KcpTextMessage("message " + std::to_string(i)), client.messages()[i]);
  EXPECT_EQ(static_cast<size_t>(kCount), server_.texts().size());
  const KcpTestServerStats stats = server_.stats();
  EXPECT_GT(stats.datagrams_dropped_in, 0u);
  EXPECT_GT(stats.kcp_datagrams_dropped_out, 0u);
}

// The link's delay holds each direction back by its own figure, drops and all, and the
// engine still takes in and acknowledges every text, in order.
TEST(KcpTestServerLinkTest, DelaysEachDirectionAndAcknowledgesEverything) {
  using Clock = std::chrono::steady_clock;
  // in_ms delays client-to-server traffic and out_ms delays server-to-client traffic. The three
  // cases test each direction alone and then both together.
  struct Case {
    int in_ms;
    int out_ms;
  } cases[] = {{60, 0}, {0, 60}, {30, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_ms) + " ms in, " + std::to_string(c.out_ms) + " ms out");
    KcpTestServerConfig config;
    config.delay_in_ms = c.in_ms;
    config.delay_out_ms = c.out_ms;
    config.drop_in = config.drop_out = 0.1;
    // With echo off, only the client's texts travel through the engines. Completion is judged by
    // the client's send queue emptying.
    config.echo = false;
    KcpTestServer server(config);
    ASSERT_TRUE(server.Start()) << server.last_error();
    KcpRawClient client(server.port());
    const Clock::time_point sent = Clock::now();
    client.Send(KcpLoginDatagram());
    ASSERT_TRUE(WaitUntil([&] { return server.logins().size() == 1; }));
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(c.in_ms));
    std::string reply;
    ASSERT_TRUE(client.Receive(&reply));
    // The reply can arrive no sooner than both delays together, for example 30 + 30 = 60 ms in the
    // last case.
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(c.in_ms + c.out_ms));
    ASSERT_EQ(Hex(kAcceptReply), Hex(reply));
    client.StartKcp(0x01020304, 0x0A0B);

    std::vector<std::string> texts;
    for (int i = 0; i < 100; i++) {
      texts.push_back(NumberedText("app", static_cast<uint64_t>(i), 300));
      client.SendMessage(KcpTextMessage(texts.back()));
    }
    ASSERT_TRUE(client.PumpUntil([&] { return ikcp_waitsnd(client.kcp()) == 0; }))
        << server.text_count() << " of " << texts.size();
    EXPECT_EQ(texts, server.texts());
    EXPECT_GT(server.stats().datagrams_dropped_in, 0u);
    EXPECT_GT(server.stats().kcp_datagrams_dropped_out, 0u);
  }
}

TEST_F(KcpTestServerTest, ASilentServerTakesNothingAndSendsNothing) {
  KcpRawClient client(server_.port());
  LogIn(client);
  server_.SetSilent(true);
  client.SendMessage(KcpTextMessage("lost"));
  // Not even an acknowledgement comes back, so the client sends the text again.
  ASSERT_TRUE(client.PumpUntil([&] { return server_.stats().datagrams_ignored_silent >= 2; }));
  // The test expects SendText to succeed while the server is silent, even though nothing reaches
  // the client.
  EXPECT_TRUE(server_.SendText("unheard"));
  std::string datagram;
  EXPECT_FALSE(client.Receive(&datagram, nullptr, 0));
  EXPECT_TRUE(server_.texts().empty());

  // Both engines retransmit once the server listens again.
  server_.SetSilent(false);
  ASSERT_TRUE(client.PumpUntil([&] { return client.messages().size() == 2; }));
  EXPECT_EQ(KcpTextMessage("unheard"), client.messages()[0]);
  EXPECT_EQ(KcpTextMessage("lost"), client.messages()[1]);
  // Although the text was resent, the server records "lost" exactly once.
  EXPECT_EQ(std::vector<std::string>{"lost"}, server_.texts());
}

TEST_F(KcpTestServerTest, QueuedRepliesComeFirstThenTheConfiguredOne) {
  KcpLoginReply refusal = Reply(KcpLoginReply::Kind::kRefuse);
  refusal.code = 7;
  // Queued replies are used in order, one per login, before the configured reply applies. Here t1
  // gets the refusal, t2 gets no answer, and the third login gets the default accept.
  server_.QueueLoginReply(refusal);
  server_.QueueLoginReply(Reply(KcpLoginReply::Kind::kNone));
  KcpRawClient client(server_.port());

  client.Send(KcpLoginDatagram("t1"));
  std::string reply;
  ASSERT_TRUE(client.Receive(&reply));
  // Code 7 appears big-endian in bytes 2 to 5 of the refusal.
  EXPECT_EQ(std::string("\0\0\0\x07", 4), reply.substr(2, 4));
  client.Send(KcpLoginDatagram("t2"));
  ASSERT_TRUE(WaitUntil([&] { return server_.logins().size() == 2; }));
  EXPECT_FALSE(client.Receive(&reply, nullptr, 0));
  EXPECT_EQ(KcpTestServer::State::kWaitingLogin, server_.state());

  LogIn(client);
  // Index 2 is the third login. It came from LogIn's default datagram, so its token is "d".
  EXPECT_EQ("d", server_.logins()[2].token);

  // An unsolicited reply starts yet another session, whose engine refuses the segments of
  // the old conversation.
  KcpLoginReply other;
  other.conv = 99;
  ASSERT_TRUE(server_.SendLoginReply(other));
  ASSERT_TRUE(client.Receive(&reply));
  // Conv 99 is 0x63 and sits big-endian in bytes 6 to 9.
  EXPECT_EQ(std::string("\0\0\0\x63", 4), reply.substr(6, 4));
  // The client's engine still uses conv 0x01020304, so the server's new engine refuses these
  // segments and records no text.
  client.SendMessage(KcpTextMessage("old conv"));
  ASSERT_TRUE(WaitUntil([&] { return server_.stats().datagrams_refused_by_engine >= 1; }));
  EXPECT_TRUE(server_.texts().empty());
}

}  // namespace
}  // namespace zek_test
