// ctest-labels: threading
// The benchmarks' lean WebSocket echo server, checked through the core's C API: what the
// benchmarks measure must be texts that went all the way and came back whole.

#include "tests/support/ws_echo_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/libzekcore.h"
#include "tests/support/recording_observer.h"

namespace {

using zek_test::CoreEvent;
using zek_test::RecordingObserver;

class WsEchoServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    Initialize(&observer_);
  }
  // Before the observer goes, whatever the test got to: the core calls it until then.
  void TearDown() override { UnInitialize(); }

  bool tls() const { return GetParam(); }

  zek_test::WsEchoServer server_{GetParam()};
  RecordingObserver observer_;
};

// Texts of both length forms the core sends, up to its largest, sent in a burst so that
// many share a read, come back in order and whole; the session then ends with the
// closing handshake the server answers.
TEST_P(WsEchoServerTest, EchoesEveryTextInOrderAndAnswersTheClose) {
  Json::Value params = zek_test::ImParamObject(1, server_.port(), server_.port());
  params["connection_type"] = "websocket";
  params["tls"] = tls() ? "enable" : "disable";
  ConnectImServer(zek_test::JsonText(params).c_str());
  ASSERT_TRUE(observer_.WaitForEvents(1));
  EXPECT_EQ((CoreEvent{tavix::im::kEventConnected, 0, ""}), observer_.events()[0]);

  std::vector<std::string> texts;
  for (size_t size : {11, 125, 126, 1024, 16384, 65534}) {
    for (int copy = 0; copy < 3; ++copy) {
      texts.push_back("{\"t\":\"" + std::string(size - 8, static_cast<char>('a' + copy)) + "\"}");
      SendUserMessage(texts.back().data(), static_cast<int>(texts.back().size()),
                      tavix::im::kMsgText);
    }
  }
  ASSERT_TRUE(observer_.WaitForMessages(texts.size()));
  EXPECT_EQ(texts, observer_.messages());

  DisConnectImServer();
  ASSERT_TRUE(observer_.WaitForEvents(2));
  EXPECT_EQ(tavix::im::kEventDisconnected, observer_.events()[1].code);
}

INSTANTIATE_TEST_SUITE_P(TcpAndTls,
                         WsEchoServerTest,
                         ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Tcp";
                         });

}  // namespace
