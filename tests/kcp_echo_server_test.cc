// ctest-labels: threading
// The echo server zekcore_echo_server serves KCP with, against raw KCP clients.
#include "tests/support/kcp_echo_server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/utilities/message.h"
#include "tests/support/kcp_raw_client.h"
#include "tests/support/kcp_test_server.h"
#include "tests/support/wait.h"

namespace zek_test {
namespace {

struct LoginReply {
  unsigned short tag = 0;
  unsigned int code = 0;
  unsigned int conv = 0;
  std::string text;
};

class KcpEchoServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start()) << server_.last_error(); }

  // Logs in, checks the reply and starts the client's engine on the conversation given.
  void LogIn(KcpRawClient& client, LoginReply* reply) {
    client.Send(KcpLoginDatagram());
    std::string bytes;
    ASSERT_TRUE(client.Receive(&bytes));
    mavel::msg_packet_in in(bytes.data(), static_cast<int>(bytes.size()));
    in >> reply->tag >> reply->code >> reply->conv >> reply->text;
    ASSERT_FALSE(in.Failed());
    EXPECT_EQ(KcpEchoServer::kTag, reply->tag);
    EXPECT_EQ(0u, reply->code);
    EXPECT_NE(0u, reply->conv);
    EXPECT_EQ("ok", reply->text);
    client.StartKcp(reply->conv, reply->tag);
  }

  KcpEchoServer server_;
};

// Two clients logged in at once, their texts interleaved: each gets its own texts back,
// all of them, in order, and none of the other's.
TEST_F(KcpEchoServerTest, TwoClientsLoggedInAtOnceEachGetTheirOwnEchoes) {
  KcpRawClient first(server_.port());
  KcpRawClient second(server_.port());
  LoginReply first_reply;
  LoginReply second_reply;
  ASSERT_NO_FATAL_FAILURE(LogIn(first, &first_reply));
  ASSERT_NO_FATAL_FAILURE(LogIn(second, &second_reply));
  EXPECT_NE(first_reply.conv, second_reply.conv);
  EXPECT_EQ(2u, server_.session_count());

  constexpr size_t kTexts = 20;
  std::vector<std::string> first_sent;
  std::vector<std::string> second_sent;
  for (size_t i = 0; i < kTexts; i++) {
    first_sent.push_back("first " + std::to_string(i));
    second_sent.push_back("second " + std::to_string(i) + std::string(i * 70, 's'));
    first.SendMessage(KcpTextMessage(first_sent.back()));
    second.SendMessage(KcpTextMessage(second_sent.back()));
  }
  ASSERT_TRUE(first.PumpUntil([&] { return first.messages().size() >= kTexts; }))
      << first.messages().size();
  ASSERT_TRUE(second.PumpUntil([&] { return second.messages().size() >= kTexts; }))
      << second.messages().size();
  // Both engines settle: every segment acknowledged, nothing more on the way.
  ASSERT_TRUE(first.PumpUntil([&] { return ikcp_waitsnd(first.kcp()) == 0; }));
  ASSERT_TRUE(second.PumpUntil([&] { return ikcp_waitsnd(second.kcp()) == 0; }));
  first.PumpOnce();
  second.PumpOnce();
  ASSERT_EQ(kTexts, first.messages().size());
  ASSERT_EQ(kTexts, second.messages().size());
  for (size_t i = 0; i < kTexts; i++) {
    EXPECT_EQ(KcpTextMessage(first_sent[i]), first.messages()[i]) << i;
    EXPECT_EQ(KcpTextMessage(second_sent[i]), second.messages()[i]) << i;
  }
  EXPECT_EQ(2 * kTexts, server_.echoes());
  EXPECT_TRUE(server_.last_error().empty()) << server_.last_error();
}

// A client that logs in again gives its old session up: the new login gets a
// conversation of its own, the old one's segments are dropped, and the other client's
// session goes on untouched. Keep-alives are acknowledged, not answered.
TEST_F(KcpEchoServerTest, ALoginAgainReplacesOnlyThatClientsSession) {
  KcpRawClient staying(server_.port());
  LoginReply staying_reply;
  ASSERT_NO_FATAL_FAILURE(LogIn(staying, &staying_reply));
  KcpRawClient again(server_.port());
  LoginReply old_reply;
  ASSERT_NO_FATAL_FAILURE(LogIn(again, &old_reply));

  // The same socket logs in again; its old engine goes with the old conversation.
  again.Send(KcpLoginDatagram());
  std::string bytes;
  ASSERT_TRUE(again.Receive(&bytes));
  mavel::msg_packet_in in(bytes.data(), static_cast<int>(bytes.size()));
  LoginReply new_reply;
  in >> new_reply.tag >> new_reply.code >> new_reply.conv >> new_reply.text;
  ASSERT_FALSE(in.Failed());
  EXPECT_EQ(0u, new_reply.code);
  EXPECT_NE(old_reply.conv, new_reply.conv);
  EXPECT_NE(staying_reply.conv, new_reply.conv);
  EXPECT_EQ(2u, server_.session_count());
  const std::vector<uint32_t> convs = server_.convs();
  EXPECT_EQ((std::vector<uint32_t>{staying_reply.conv, old_reply.conv, new_reply.conv}), convs);

  // A text in the old conversation finds no session. What the server does with it is
  // done by the time it echoes the other client's text sent after it: the datagrams
  // queue up at its one socket in the order they were sent.
  again.SendMessage(KcpTextMessage("old conversation"));
  staying.SendMessage(std::string(1, static_cast<char>(kKcpMsgKeepAlive)));
  staying.SendMessage(KcpTextMessage("still here"));
  ASSERT_TRUE(staying.PumpUntil([&] { return !staying.messages().empty(); }));
  EXPECT_FALSE(again.Receive(&bytes, nullptr, 0)) << "an answer in the old conversation";
  ASSERT_TRUE(staying.PumpUntil([&] { return ikcp_waitsnd(staying.kcp()) == 0; }));
  staying.PumpOnce();
  EXPECT_EQ(std::vector<std::string>{KcpTextMessage("still here")}, staying.messages());
  EXPECT_EQ(1u, server_.echoes());

  // The new conversation carries the client's texts.
  again.StartKcp(new_reply.conv, new_reply.tag);
  again.SendMessage(KcpTextMessage("new conversation"));
  ASSERT_TRUE(again.PumpUntil([&] { return !again.messages().empty(); }));
  EXPECT_EQ(KcpTextMessage("new conversation"), again.messages().back());
  EXPECT_EQ(2u, server_.echoes());
}

}  // namespace
}  // namespace zek_test
