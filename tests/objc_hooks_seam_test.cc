// ctest-labels: threading
// The core's seam for an Objective-C runtime, with hooks of the test's own in place of
// Foundation's: where the threads open and close their pools, and when the one-time
// multithreading switch runs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc_base/asyncudpsocket.h"
#include "rtc_base/location.h"
#include "rtc_base/objc_hooks.h"
#include "rtc_base/socketaddress.h"
#include "rtc_base/thread.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/run_on.h"
#include "tests/support/wait.h"

namespace rtc {
namespace {

std::atomic<int> g_pushes{0};
std::atomic<int> g_pops{0};
std::atomic<int> g_switches{0};
// Set by a pop that does not close the innermost pool open on its thread.
std::atomic<bool> g_out_of_order{false};
std::atomic<intptr_t> g_next_token{1};
// The pools open on the calling thread, innermost last.
thread_local std::vector<void*> t_open;

void* CountingPush() {
  void* token = reinterpret_cast<void*>(g_next_token++);
  t_open.push_back(token);
  ++g_pushes;
  return token;
}

void CountingPop(void* pool) {
  if (t_open.empty() || t_open.back() != pool) {
    g_out_of_order = true;
  } else {
    t_open.pop_back();
  }
  ++g_pops;
}

void CountingSwitch() {
  ++g_switches;
}

const ObjcHooks kCountingHooks = {&CountingPush, &CountingPop, &CountingSwitch};

// Installs the counting hooks, with fresh counts, for one test.
class ObjcHooksSeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pushes = 0;
    g_pops = 0;
    g_switches = 0;
    g_out_of_order = false;
  }
  void TearDown() override { SetObjcHooks(nullptr); }
};

// Notes, in each message and each datagram's socket event, how many pools were open
// on its thread.
class DepthRecorder : public MessageHandler, public sigslot::has_slots<> {
 public:
  void OnMessage(Message*) override { Note(); }
  void OnPacket(AsyncPacketSocket*, const char*, size_t, const SocketAddress&, const PacketTime&) {
    Note();
  }
  std::vector<size_t> depths() {
    std::lock_guard<std::mutex> lock(mutex_);
    return depths_;
  }

 private:
  void Note() {
    std::lock_guard<std::mutex> lock(mutex_);
    depths_.push_back(t_open.size());
  }
  std::mutex mutex_;
  std::vector<size_t> depths_;  // guarded by mutex_
};

// The thread's body has a pool; each pass of its loop one more inside it; each socket
// event one more inside the pass that delivers it. Every pool is closed on its thread,
// innermost first.
TEST_F(ObjcHooksSeamTest, EachMessageAndSocketEventRunsInAPoolOfItsOwn) {
  SetObjcHooks(&kCountingHooks);
  std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
  ASSERT_TRUE(thread->Start());
  DepthRecorder recorder;
  thread->Post(RTC_FROM_HERE, &recorder);
  thread->Post(RTC_FROM_HERE, &recorder);
  ASSERT_TRUE(zek_test::WaitUntil([&] { return recorder.depths().size() == 2; }));

  std::unique_ptr<AsyncUDPSocket> socket;
  zek_test::RunOn(thread.get(), [&] {
    socket.reset(
        AsyncUDPSocket::Create(thread->socketserver()->CreateAsyncSocket(AF_INET, SOCK_DGRAM),
                               SocketAddress("127.0.0.1", 0)));
    if (socket) {
      socket->SignalPacketReceived.connect(&recorder, &DepthRecorder::OnPacket);
    }
  });
  ASSERT_TRUE(socket);
  const sockaddr_in to = zek_test::LoopbackSockAddr(socket->GetLocalAddress().port());
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  ASSERT_EQ(1, sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
  EXPECT_TRUE(zek_test::WaitUntil([&] { return recorder.depths().size() == 3; }));
  close(sender);
  zek_test::RunOn(thread.get(), [&] { socket.reset(); });
  thread->Stop();

  EXPECT_EQ((std::vector<size_t>{2, 2, 3}), recorder.depths());
  EXPECT_GT(g_pushes, 3);
  EXPECT_EQ(g_pushes.load(), g_pops.load());
  EXPECT_FALSE(g_out_of_order);
}

// Taking the hooks away, or putting them in, while a pool is open does not unbalance
// it: it is closed by the hooks that opened it, or by none.
TEST_F(ObjcHooksSeamTest, APoolIsClosedByTheHooksThatOpenedIt) {
  const struct {
    const ObjcHooks* at_open;
    const ObjcHooks* at_close;
    int pushes_and_pops;
  } kCases[] = {
      {&kCountingHooks, nullptr, 1},
      {nullptr, &kCountingHooks, 0},
      {&kCountingHooks, &kCountingHooks, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pushes_and_pops);
    g_pushes = 0;
    g_pops = 0;
    SetObjcHooks(c.at_open);
    {
      ScopedAutoreleasePool pool;
      SetObjcHooks(c.at_close);
    }
    EXPECT_EQ(c.pushes_and_pops, g_pushes);
    EXPECT_EQ(c.pushes_and_pops, g_pops);
  }
  EXPECT_FALSE(g_out_of_order);
  EXPECT_TRUE(t_open.empty());
}

// The switch comes with the thread manager, whichever of the two is there first.
TEST_F(ObjcHooksSeamTest, SwitchRunsWhenTheThreadManagerComes) {
  // In a process of its own, so that the manager does not exist yet.
  EXPECT_EXIT(
      {
        SetObjcHooks(&kCountingHooks);
        const int before = g_switches;
        ThreadManager::Instance();
        const int after = g_switches;
        std::exit(before == 0 && after == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ObjcHooksSeamTest, HooksInstalledAfterTheThreadManagerSwitchAtOnce) {
  ThreadManager::Instance();
  SetObjcHooks(&kCountingHooks);
  EXPECT_EQ(1, g_switches);
  // Taking them away runs nothing.
  SetObjcHooks(nullptr);
  EXPECT_EQ(1, g_switches);
}

}  // namespace
}  // namespace rtc
