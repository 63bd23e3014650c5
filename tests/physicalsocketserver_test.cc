// ctest-labels: threading
#include "rtc_base/physicalsocketserver.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/messagequeue.h"
#include "rtc_base/objc_hooks.h"
#include "rtc_base/platform_thread_types.h"
#include "rtc_base/tcp_progress.h"
#include "rtc_base/timeutils.h"
#include "tests/support/count_text.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_limit.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/open_sockets.h"
#include "tests/support/socket_pair.h"
#include "tests/support/test_dispatcher.h"
#include "tests/support/thread_state.h"
#include "tests/support/wait.h"

namespace rtc {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using zek_test::CountOf;
using zek_test::ScopedFileLimit;
using zek_test::SocketPair;
using zek_test::TestDispatcher;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string ErrnoSuffix(int error) {
  char buf[128];
  snprintf(buf, sizeof(buf), " : [0x%08X] %s", static_cast<unsigned>(error), strerror(error));
  return buf;
}

// A loopback TCP socket, non-blocking, closed at the end of the test.
struct TcpSocket {
  TcpSocket() : fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) { EXPECT_GE(fd, 0); }
  ~TcpSocket() {
    if (fd >= 0) {
      close(fd);
    }
  }
  // Binds to 127.0.0.1 on a free port and returns it.
  int BindLoopback() { return zek_test::BindLoopback(fd); }
  void ConnectLoopback(int port) {
    const sockaddr_in addr = zek_test::LoopbackSockAddr(static_cast<uint16_t>(port));
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    EXPECT_TRUE(result == 0 || errno == EINPROGRESS) << strerror(errno);
  }
  int fd;
};

// A dispatcher that is neither registered nor polled, for Add and Remove alone.
class BareDispatcher : public Dispatcher {
 public:
  uint32_t GetRequestedEvents() override { return 0; }
  void OnPreEvent(uint32_t) override {}
  void OnEvent(uint32_t, int) override {}
  int GetDescriptor() override { return -1; }
  bool IsDescriptorClosed() override { return false; }
};

// Waits in short slices until `dispatcher` has a record; bounded.
bool WaitForEvent(PhysicalSocketServer* server, const TestDispatcher& dispatcher) {
  for (int i = 0; i < 250 && dispatcher.event_count() == 0; ++i) {
    server->Wait(20, true);
  }
  return dispatcher.event_count() != 0;
}

TEST(PhysicalSocketServerTest, WaitZeroPollsEveryDescriptorOnce) {
  PhysicalSocketServer server;
  SocketPair pairs[4];
  std::vector<std::unique_ptr<TestDispatcher>> dispatchers;
  for (SocketPair& pair : pairs) {
    dispatchers.push_back(std::make_unique<TestDispatcher>(&server, pair.fds[0], kIoRead));
  }
  // Each dispatch runs in an autorelease pool; Foundation's one-time start-up at the
  // first pool is no part of a zero wait.
  { rtc::ScopedAutoreleasePool warm_up; }
  for (int i = 0; i < 3; ++i) {
    pairs[i].Write();
  }
  const auto start = Clock::now();
  EXPECT_TRUE(server.Wait(0, true));
  // At once: nothing else will come, so a wait would last for ever, and a loaded
  // machine under a sanitizer takes far less than this from a pass that does not wait.
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto records = dispatchers[i]->records();
    ASSERT_EQ(i < 3 ? 1u : 0u, records.size());
    if (i < 3) {
      EXPECT_EQ(kIoRead, records[0].events);
      EXPECT_EQ(0, records[0].error);
    }
  }
}

// Builds the descriptor of one case; the objects it needs live in `keep`.
struct CaseSetup {
  std::vector<std::shared_ptr<void>> keep;
  int fd = -1;
};

struct EventCase {
  const char* name;
  uint32_t requested;
  std::function<void(CaseSetup*)> setup;
  uint32_t expected_events;
  int expected_error;
};

// The case's descriptor is the first end of a socket pair that the case keeps.
SocketPair* UsePair(CaseSetup* s) {
  auto pair = std::make_shared<SocketPair>();
  s->keep.push_back(pair);
  s->fd = pair->fds[0];
  return pair.get();
}

// A client connecting to a listener on 127.0.0.1, both kept by the case, whose
// descriptor is the listener's or the client's.
void UseConnection(CaseSetup* s, bool listener_side) {
  auto listener = std::make_shared<TcpSocket>();
  const int port = listener->BindLoopback();
  ASSERT_EQ(0, listen(listener->fd, 5));
  auto client = std::make_shared<TcpSocket>();
  client->ConnectLoopback(port);
  s->keep.push_back(listener);
  s->keep.push_back(client);
  s->fd = listener_side ? listener->fd : client->fd;
}

TEST(PhysicalSocketServerTest, ReadinessBecomesEventBits) {
  const EventCase cases[] = {
      {"data waiting", kIoRead, [](CaseSetup* s) { UsePair(s)->Write(); }, kIoRead, 0},
      {"peer ended the stream", kIoRead, [](CaseSetup* s) { UsePair(s)->CloseEnd(1); }, kIoClose,
       0},
      {"readable and writable in one pass", kIoRead | kIoWrite,
       [](CaseSetup* s) { UsePair(s)->Write(); }, kIoRead | kIoWrite, 0},
      {"writable", kIoWrite, [](CaseSetup* s) { UsePair(s); }, kIoWrite, 0},
      {"a connection to accept", kIoAccept, [](CaseSetup* s) { UseConnection(s, true); }, kIoAccept,
       0},
      {"a connect that succeeded", kIoConnect | kIoRead,
       [](CaseSetup* s) { UseConnection(s, false); }, kIoConnect, 0},
      {"a connect that was refused", kIoConnect | kIoRead,
       [](CaseSetup* s) {
         auto refusing = std::make_shared<zek_test::RefusingPort>();
         auto client = std::make_shared<TcpSocket>();
         client->ConnectLoopback(refusing->port());
         s->keep.push_back(refusing);
         s->keep.push_back(client);
         s->fd = client->fd;
       },
       kIoClose, ECONNREFUSED},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicalSocketServer server;
    CaseSetup setup;
    c.setup(&setup);
    ASSERT_GE(setup.fd, 0);
    TestDispatcher dispatcher(&server, setup.fd, c.requested);
    ASSERT_TRUE(WaitForEvent(&server, dispatcher));
    const auto records = dispatcher.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(c.expected_events, records[0].events);
    EXPECT_EQ(c.expected_events, records[0].pre_events);
    EXPECT_EQ(c.expected_error, records[0].error);
  }
}

TEST(PhysicalSocketServerTest, WaitForeverEndsOnlyAtWakeUp) {
  PhysicalSocketServer server;
  SocketPair pair;
  TestDispatcher dispatcher(&server, pair.fds[0], kIoRead);
  const PlatformThreadRef waiter = CurrentThreadRef();
  std::atomic<int> events_on_waiter{0};
  dispatcher.on_event = [&](uint32_t, int) {
    char buf[8];
    while (read(pair.fds[0], buf, sizeof(buf)) > 0) {
    }
    if (IsThreadRefEqual(CurrentThreadRef(), waiter)) {
      ++events_on_waiter;
    }
    dispatcher.Request(kIoRead);
  };
  std::atomic<bool> woken{false};
  std::thread helper([&] {
    pair.Write();
    // Once the first handler has drained its byte and asked again, so that the second
    // byte makes an event of its own.
    EXPECT_TRUE(zek_test::WaitUntil([&] { return dispatcher.handled_count() == 1; }));
    pair.Write();
    EXPECT_TRUE(zek_test::WaitUntil([&] { return dispatcher.handled_count() == 2; }));
    woken = true;
    server.WakeUp();
  });
  EXPECT_TRUE(server.Wait(kForeverMs, true));
  EXPECT_TRUE(woken);
  EXPECT_EQ(2, events_on_waiter);
  helper.join();
}

// A callback of the wait that posts (the worker answering a text it has just read) ends
// that wait after its pass, and also a wait it nests; no pipe byte is left behind to cut
// a later wait short. Posts from the thread outside its wait still ring the pipe.
TEST(PhysicalSocketServerTest, WakeUpFromInsideTheWaitEndsItAfterThePass) {
  const struct {
    const char* name;
    bool nested;  // the callback waits again, for ever, after its wake-up
  } cases[] = {{"the wait itself", false}, {"a wait the callback nests", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicalSocketServer server;
    SocketPair pair;
    TestDispatcher dispatcher(&server, pair.fds[0], kIoRead);
    bool nested_returned = false;
    dispatcher.on_event = [&](uint32_t, int) {
      char buf[8];
      while (read(pair.fds[0], buf, sizeof(buf)) > 0) {
      }
      dispatcher.Request(kIoRead);
      server.WakeUp();
      if (c.nested) {
        server.Wait(kForeverMs, true);
        nested_returned = true;
      }
    };
    // Only if the wait does not end by itself: the test then fails instead of hanging.
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
      if (!zek_test::WaitUntil([&] { return done.load(); }, std::chrono::seconds(10))) {
        rescued = true;
        server.WakeUp();
      }
    });
    pair.Write();
    EXPECT_TRUE(server.Wait(kForeverMs, true));
    done = true;
    watchdog.join();
    EXPECT_FALSE(rescued);
    EXPECT_EQ(1u, dispatcher.event_count());
    EXPECT_EQ(c.nested, nested_returned);
    const auto start = Clock::now();
    EXPECT_TRUE(server.Wait(50, true));
    EXPECT_GE(Clock::now() - start, milliseconds(49));
  }
  // Outside its wait the thread rings the pipe, which the next wait finds.
  PhysicalSocketServer server;
  server.WakeUp();
  const auto start = Clock::now();
  EXPECT_TRUE(server.Wait(5000, true));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST(PhysicalSocketServerTest, WakeUpsBeforeWaitCountAsOne) {
  PhysicalSocketServer server;
  for (int i = 0; i < 10; ++i) {
    server.WakeUp();
  }
  auto start = Clock::now();
  EXPECT_TRUE(server.Wait(5000, true));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  // Nothing is left over to cut the next wait short.
  start = Clock::now();
  EXPECT_TRUE(server.Wait(50, true));
  EXPECT_GE(Clock::now() - start, milliseconds(49));
}

TEST(PhysicalSocketServerTest, TimedWaitGoesOnAfterSocketEvents) {
  PhysicalSocketServer server;
  SocketPair pair;
  TestDispatcher dispatcher(&server, pair.fds[0], kIoRead);
  const int waiter_tid = CurrentThreadId();
  std::thread helper([&] {
    EXPECT_TRUE(zek_test::WaitUntil([&] { return zek_test::IsThreadSleeping(waiter_tid); }));
    pair.Write();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(server.Wait(300, true));
  const auto took = Clock::now() - start;
  helper.join();
  EXPECT_EQ(1u, dispatcher.event_count());
  EXPECT_GE(took, milliseconds(299));
  EXPECT_LT(took, milliseconds(3000));
}

// A descriptor that stays ready neither holds a zero wait nor keeps a timed one past
// its time: a zero wait handles it once, a timed one returns once the time is used up,
// counted on the platform clock that poll() waits on, also while a test's clock stands
// still.
TEST(PhysicalSocketServerTest, DescriptorThatStaysReadyDoesNotHoldTheWait) {
  // Enough to show a wait that would not end by itself, which then ends once the
  // dispatcher stops asking.
  constexpr size_t kGiveUpAfter = 200000;
  const struct {
    int wait_ms;
    size_t max_events;
    bool test_clock;
  } cases[] = {{0, 1, false}, {30, kGiveUpAfter - 1, false}, {30, kGiveUpAfter - 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.wait_ms << (c.test_clock ? " ms, the test's clock" : " ms"));
    std::unique_ptr<zek_test::ScopedFakeClock> clock;
    if (c.test_clock)
      clock.reset(new zek_test::ScopedFakeClock(1000000));
    PhysicalSocketServer server;
    SocketPair pair;
    pair.Write();
    TestDispatcher dispatcher(&server, pair.fds[0], kIoRead);
    size_t events = 0;
    // Never reads its byte, so the descriptor stays readable.
    dispatcher.on_event = [&](uint32_t, int) {
      if (++events < kGiveUpAfter) {
        dispatcher.Request(kIoRead);
      }
    };
    const auto start = Clock::now();
    EXPECT_TRUE(server.Wait(c.wait_ms, true));
    const auto took = Clock::now() - start;
    EXPECT_GE(events, 1u);
    EXPECT_LE(events, c.max_events);
    EXPECT_GE(took, milliseconds(c.wait_ms));
    EXPECT_LT(took, milliseconds(c.wait_ms + 1000));
  }
}

TEST(PhysicalSocketServerTest, WaitWithoutIoPollsOnlyTheWakeUp) {
  PhysicalSocketServer server;
  SocketPair pair;
  pair.Write();
  TestDispatcher dispatcher(&server, pair.fds[0], kIoRead);
  const int waiter_tid = CurrentThreadId();
  std::thread helper([&] {
    EXPECT_TRUE(zek_test::WaitUntil([&] { return zek_test::IsThreadSleeping(waiter_tid); }));
    server.WakeUp();
  });
  EXPECT_TRUE(server.Wait(kForeverMs, false));
  helper.join();
  EXPECT_EQ(0u, dispatcher.event_count());
  EXPECT_TRUE(server.Wait(0, true));
  EXPECT_EQ(1u, dispatcher.event_count());
}

TEST(PhysicalSocketServerTest, RemovingAnUnknownDispatcherWarnsAndChangesNothing) {
  const std::string warning =
      "PhysicalSocketServer asked to remove a unknown dispatcher, potentially from a duplicate "
      "call to Add.\n";
  struct Case {
    const char* name;
    bool add_first;
    int removes;
    int expected_warnings;
  } const cases[] = {
      {"never added", false, 1, 1},
      {"removed twice", true, 2, 1},
      {"removed once", true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhysicalSocketServer server;
    BareDispatcher bare;
    if (c.add_first) {
      server.Add(&bare);
      server.Add(&bare);  // adding again changes nothing
    }
    CaptureStderr();
    for (int i = 0; i < c.removes; ++i) {
      server.Remove(&bare);
    }
    const std::string out = GetCapturedStderr();
    EXPECT_EQ(c.expected_warnings, CountOf(out, warning)) << out;
    // The server still works.
    server.WakeUp();
    EXPECT_TRUE(server.Wait(1000, true));
  }
}

TEST(PhysicalSocketServerTest, ChangesDuringAPassTakeEffectWhenItEnds) {
  PhysicalSocketServer server;
  SocketPair pair;
  pair.Write();
  TestDispatcher trigger(&server, pair.fds[0], kIoRead);
  BareDispatcher added_and_removed;
  BareDispatcher removed_and_added;
  server.Add(&removed_and_added);
  trigger.on_event = [&](uint32_t, int) {
    server.Add(&added_and_removed);
    server.Remove(&added_and_removed);
    server.Remove(&removed_and_added);
    server.Add(&removed_and_added);
  };
  CaptureStderr();
  EXPECT_TRUE(server.Wait(0, true));
  EXPECT_EQ("", GetCapturedStderr());
  ASSERT_EQ(1u, trigger.event_count());

  // The first is not registered, the second still is.
  CaptureStderr();
  server.Remove(&added_and_removed);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("unknown dispatcher"));
  CaptureStderr();
  server.Remove(&removed_and_added);
  EXPECT_EQ("", GetCapturedStderr());
}

TEST(PhysicalSocketServerTest, DispatcherDestroyedEarlierInThePassIsNotTouched) {
  PhysicalSocketServer server;
  SocketPair first_pair;
  SocketPair second_pair;
  first_pair.Write();
  second_pair.Write();
  auto a = std::make_unique<TestDispatcher>(&server, first_pair.fds[0], kIoRead);
  auto b = std::make_unique<TestDispatcher>(&server, second_pair.fds[0], kIoRead);
  // The pass visits dispatchers in address order: the lower one destroys the other.
  TestDispatcher* earlier = a.get() < b.get() ? a.get() : b.get();
  std::unique_ptr<TestDispatcher>& later = a.get() < b.get() ? b : a;
  earlier->on_event = [&](uint32_t, int) { later.reset(); };
  EXPECT_TRUE(server.Wait(0, true));
  EXPECT_EQ(1u, earlier->event_count());
  EXPECT_FALSE(later);
}

TEST(PhysicalSocketServerTest, DescriptorClosedBehindTheServersBackIsReportedOnce) {
  PhysicalSocketServer server;
  SocketPair pair;
  const int stale = dup(pair.fds[0]);
  ASSERT_GE(stale, 0);
  TestDispatcher dispatcher(&server, stale, kIoRead);
  // It keeps asking to be polled after it is told the descriptor is gone.
  dispatcher.on_event = [&](uint32_t events, int) {
    if (events & kIoClose) {
      dispatcher.Request(kIoRead);
    }
  };
  // Capturing opens a file: it must not take the number about to be freed.
  CaptureStderr();
  close(stale);
  EXPECT_TRUE(server.Wait(0, true));
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("descriptor " + std::to_string(stale) + " polled but not open"));
  auto records = dispatcher.records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(kIoClose, records[0].events);
  EXPECT_EQ(EBADF, records[0].error);

  // Not polled again: a wait lasts its time and nothing more is reported, and a
  // wake-up from another thread still ends a wait without limit.
  const auto start = Clock::now();
  EXPECT_TRUE(server.Wait(50, true));
  EXPECT_GE(Clock::now() - start, milliseconds(49));
  EXPECT_EQ(1u, dispatcher.event_count());
  const int waiter_tid = CurrentThreadId();
  std::thread helper([&] {
    EXPECT_TRUE(zek_test::WaitUntil([&] { return zek_test::IsThreadSleeping(waiter_tid); }));
    server.WakeUp();
  });
  EXPECT_TRUE(server.Wait(kForeverMs, true));
  helper.join();

  // The number opened again by someone else is still not polled for it, even
  // while readable (the helper above may have reused it, too).
  pair.Write();
  ASSERT_EQ(stale, dup2(pair.fds[0], stale));
  EXPECT_TRUE(server.Wait(0, true));
  EXPECT_EQ(1u, dispatcher.event_count());
  close(stale);

  // Given another descriptor, it is polled again.
  dispatcher.set_descriptor(pair.fds[0]);
  EXPECT_TRUE(server.Wait(0, true));
  records = dispatcher.records();
  ASSERT_EQ(2u, records.size());
  EXPECT_EQ(kIoRead, records[1].events);
}

// The descriptors of this process that are pipes.
std::set<int> OpenPipes() {
  std::set<int> pipes;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) {
    return pipes;
  }
  const int dir_fd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    struct stat st;
    if (entry->d_name[0] != '.' && fd != dir_fd && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      pipes.insert(fd);
    }
  }
  closedir(dir);
  return pipes;
}

TEST(PhysicalSocketServerTest, WakeUpPipeClosedBehindTheServersBackIsReplaced) {
  const std::set<int> before = OpenPipes();
  PhysicalSocketServer server;
  int read_end = -1;
  int write_end = -1;
  for (int fd : OpenPipes()) {
    if (before.count(fd) == 0) {
      ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY ? read_end : write_end) = fd;
    }
  }
  ASSERT_GE(read_end, 0);
  ASSERT_GE(write_end, 0);

  // A wake-up already in the pipe, then its read end goes.
  server.WakeUp();
  CaptureStderr();
  close(read_end);
  auto start = Clock::now();
  EXPECT_TRUE(server.Wait(2000, true));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("polled but not open"));

  // The new pipe carries wake-ups from other threads.
  const int waiter_tid = CurrentThreadId();
  std::thread helper([&] {
    EXPECT_TRUE(zek_test::WaitUntil([&] { return zek_test::IsThreadSleeping(waiter_tid); }));
    server.WakeUp();
  });
  start = Clock::now();
  EXPECT_TRUE(server.Wait(2000, true));
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  helper.join();
  // The server leaves the old write end alone; it is this test's to close.
  close(write_end);
}

TEST(PhysicalSocketServerTest, ServesDescriptorsPastFdSetSizeAndManyAtOnce) {
  constexpr int kHigh = FD_SETSIZE + 500;
  ScopedFileLimit limit(kHigh + 100);
  if (!limit.ok()) {
    GTEST_SKIP() << "the descriptor limit cannot be raised past " << kHigh;
  }
  PhysicalSocketServer server;
  SocketPair high_pair;
  const int high = fcntl(high_pair.fds[0], F_DUPFD, kHigh);
  ASSERT_GE(high, kHigh);
  std::vector<std::unique_ptr<SocketPair>> pairs(200);
  std::vector<std::unique_ptr<TestDispatcher>> dispatchers;
  for (auto& pair : pairs) {
    pair = std::make_unique<SocketPair>();
    dispatchers.push_back(std::make_unique<TestDispatcher>(&server, pair->fds[0], kIoRead));
  }
  dispatchers.push_back(std::make_unique<TestDispatcher>(&server, high, kIoRead));
  for (auto& pair : pairs) {
    pair->Write();
  }
  high_pair.Write();
  EXPECT_TRUE(server.Wait(0, true));
  for (size_t i = 0; i < dispatchers.size(); ++i) {
    ASSERT_EQ(1u, dispatchers[i]->event_count()) << i;
    EXPECT_EQ(kIoRead, dispatchers[i]->records()[0].events);
  }
  dispatchers.clear();
  close(high);
}

TEST(PhysicalSocketServerTest, PollFailureIsLoggedOnceAndEndsOnlyThatWait) {
  PhysicalSocketServer server;
  SocketPair pairs[20];
  std::vector<std::unique_ptr<TestDispatcher>> dispatchers;
  for (SocketPair& pair : pairs) {
    dispatchers.push_back(std::make_unique<TestDispatcher>(&server, pair.fds[0], kIoRead));
  }
  const std::string line = "): select" + ErrnoSuffix(EINVAL) + "\n";
  // One wait first, so that a sanitizer's checks of the types involved are settled
  // while descriptors are still free.
  EXPECT_TRUE(server.Wait(0, true));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CaptureStderr();
    {
      // poll() refuses more descriptors than the process may have open.
      ScopedFileLimit limit(8);
      ASSERT_TRUE(limit.ok());
      for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        EXPECT_TRUE(server.Wait(2000, true));
        EXPECT_LT(Clock::now() - start, milliseconds(1000));
      }
    }
    // Once per run of failures, however many waits fail.
    EXPECT_EQ(1, CountOf(GetCapturedStderr(), line));

    // The next wait serves the sockets as before, and ends the run.
    pairs[round].Write();
    EXPECT_TRUE(server.Wait(0, true));
    EXPECT_EQ(1u, dispatchers[round]->event_count());
  }
}

void IgnoreSignal(int) {}

TEST(PhysicalSocketServerTest, InterruptedPollGoesOnWithTheTimeLeft) {
  struct sigaction act = {};
  struct sigaction old = {};
  act.sa_handler = &IgnoreSignal;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &act, &old));
  PhysicalSocketServer server;
  const pthread_t waiter = pthread_self();
  const int waiter_tid = CurrentThreadId();
  std::thread helper([&] {
    EXPECT_TRUE(zek_test::WaitUntil([&] { return zek_test::IsThreadSleeping(waiter_tid); }));
    pthread_kill(waiter, SIGUSR2);
  });
  CaptureStderr();
  const auto start = Clock::now();
  EXPECT_TRUE(server.Wait(300, true));
  const auto took = Clock::now() - start;
  helper.join();
  EXPECT_EQ("", GetCapturedStderr());
  EXPECT_GE(took, milliseconds(299));
  sigaction(SIGUSR2, &old, nullptr);
}

std::atomic<int> g_routed_signals{0};
std::atomic<int> g_routed_number{0};
void CountSignal(int signal_number) {
  ++g_routed_signals;
  g_routed_number = signal_number;
}

TEST(PhysicalSocketServerTest, RoutedPosixSignalRunsItsHandlerInsideWait) {
  PhysicalSocketServer server;
  g_routed_signals = 0;
  ASSERT_TRUE(server.SetPosixSignalHandler(SIGUSR1, &CountSignal));
  // Raised twice before the next pass: handled once, with its number.
  raise(SIGUSR1);
  raise(SIGUSR1);
  EXPECT_EQ(0, g_routed_signals);
  EXPECT_TRUE(server.Wait(0, true));
  EXPECT_EQ(1, g_routed_signals);
  EXPECT_EQ(SIGUSR1, g_routed_number);

  // Numbers past the flags are ignored; a flag with no handler is logged.
  PosixSignalHandler* handler = PosixSignalHandler::Instance();
  handler->OnPosixSignalReceived(200);
  EXPECT_FALSE(handler->IsSignalSet(200));
  EXPECT_FALSE(handler->IsSignalSet(-1));
  handler->OnPosixSignalReceived(SIGUSR2);
  EXPECT_TRUE(handler->IsSignalSet(SIGUSR2));
  CaptureStderr();
  EXPECT_TRUE(server.Wait(0, true));
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("): Received signal with no handler: " + std::to_string(SIGUSR2) + "\n"));
  EXPECT_FALSE(handler->IsSignalSet(SIGUSR2));
  EXPECT_EQ(1, g_routed_signals);

  // SIG_IGN drops the routing: the signal is ignored and nothing runs.
  ASSERT_TRUE(server.SetPosixSignalHandler(SIGUSR1, SIG_IGN));
  raise(SIGUSR1);
  EXPECT_TRUE(server.Wait(0, true));
  EXPECT_EQ(1, g_routed_signals);
  EXPECT_TRUE(server.SetPosixSignalHandler(SIGUSR1, SIG_DFL));
}

TEST(PhysicalSocketServerTest, RefusedSigactionIsReported) {
  PhysicalSocketServer server;
  CaptureStderr();
  // SIGKILL's disposition cannot be changed.
  EXPECT_FALSE(server.SetPosixSignalHandler(SIGKILL, &CountSignal));
  EXPECT_FALSE(server.SetPosixSignalHandler(SIGKILL, SIG_IGN));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("): Couldn't set sigaction" + ErrnoSuffix(EINVAL)));
}

TEST(PhysicalSocketServerDeathTest, WakeUpPipeThatCannotBeMadeIsFatal) {
  EXPECT_DEATH(
      {
        // One server first, so that a sanitizer's checks of the types involved are
        // settled while descriptors are still free.
        { PhysicalSocketServer warm_up; }
        // Leave no descriptor free for the pipe.
        const int lowest_free = dup(0);
        close(lowest_free);
        ScopedFileLimit limit(lowest_free);
        PhysicalSocketServer server;
      },
      "pipe failed(.|\n)*cannot be woken without its pipe");
}

TEST(SocketServerTest, DefaultIsAPhysicalSocketServer) {
  std::unique_ptr<SocketServer> server = SocketServer::CreateDefault();
  EXPECT_NE(nullptr, dynamic_cast<PhysicalSocketServer*>(server.get()));
}

// A loopback TCP connection: `client` for the server under test, `peer` the test's own
// blocking end, and `port` the listener's, which is the client's peer port.
struct TcpConnection {
  // `peer_receive_buffer` bytes of SO_RCVBUF at the peer from its first segment; 0 keeps
  // the kernel's.
  explicit TcpConnection(int peer_receive_buffer = 0) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(listener, 0);
    if (peer_receive_buffer > 0) {
      setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &peer_receive_buffer,
                 sizeof(peer_receive_buffer));
    }
    port = zek_test::BindLoopback(listener);
    EXPECT_EQ(0, listen(listener, 1));
    client = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = zek_test::LoopbackSockAddr(port);
    EXPECT_EQ(0, connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)))
        << strerror(errno);
    peer = accept(listener, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    close(listener);
    // A test that goes wrong fails instead of hanging.
    timeval limit = {10, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~TcpConnection() {
    for (int fd : {client, peer}) {
      if (fd >= 0)
        close(fd);
    }
  }
  // For the server to wrap, which then owns it.
  int TakeClient() {
    const int fd = client;
    client = -1;
    return fd;
  }
  // Reads at the peer until the end of the stream or an error, 0 for the end.
  int ReadToEnd(std::string* got) {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
      if (n == 0)
        return 0;
      if (n < 0)
        return errno;
      got->append(buffer, static_cast<size_t>(n));
    }
  }
  // Reads until `got` holds `count` bytes; 0, or the error that stopped it (-1 at the
  // end of the stream).
  int Read(size_t count, std::string* got) {
    char buffer[64 * 1024];
    while (got->size() < count) {
      const ssize_t n = recv(peer, buffer, std::min(sizeof(buffer), count - got->size()), 0);
      if (n == 0)
        return -1;
      if (n < 0)
        return errno;
      got->append(buffer, static_cast<size_t>(n));
    }
    return 0;
  }
  int ClientSockets() const { return zek_test::CountSocketsConnectedTo(port); }

  int client = -1;
  int peer = -1;
  uint16_t port = 0;
};

// Passes of the server until `pred` holds; bounded.
bool ServeUntil(PhysicalSocketServer* server, const std::function<bool()>& pred) {
  const auto stop = Clock::now() + milliseconds(4 * PhysicalSocketServer::kLingerIdleMs);
  while (!pred()) {
    if (Clock::now() > stop)
      return false;
    server->Wait(20, true);
  }
  return true;
}

// Closed lingering while the peer's bytes lie unread and the peer has no room for what
// the socket holds, the connection still delivers every byte, then its end of stream:
// no reset. The server lets go of the descriptor at the peer's end.
TEST(PhysicalSocketServerTest, LingeringCloseDeliversWhatTheSocketHoldsThenEndsWithThePeer) {
  TcpConnection conn(4096);
  PhysicalSocketServer server;
  std::unique_ptr<AsyncSocket> socket(server.WrapSocket(conn.TakeClient()));
  ASSERT_NE(nullptr, socket);
  ASSERT_EQ(5, send(conn.peer, "hello", 5, 0));
  // Until the socket takes no more: most of it still waits in the client's kernel.
  std::string sent;
  char chunk[4096];
  for (size_t i = 0; sent.size() < 64 * 1024 * 1024; ++i) {
    memset(chunk, static_cast<char>('a' + i % 26), sizeof(chunk));
    const int n = socket->Send(chunk, sizeof(chunk));
    if (n <= 0)
      break;
    sent.append(chunk, static_cast<size_t>(n));
  }
  ASSERT_TRUE(IsBlockingError(socket->GetError()));
  ASSERT_EQ(0, socket->CloseLingering());
  EXPECT_EQ(Socket::SOCKET_CLOSED, socket->GetState());
  EXPECT_EQ(1u, server.lingering());
  EXPECT_EQ(1, conn.ClientSockets());

  std::string got;
  EXPECT_EQ(0, conn.Read(sent.size(), &got)) << strerror(errno);
  EXPECT_TRUE(got == sent);
  // The end of stream waits for the peer's.
  server.Wait(0, true);
  char byte;
  EXPECT_EQ(-1, recv(conn.peer, &byte, 1, MSG_DONTWAIT));
  EXPECT_EQ(EAGAIN, errno);
  ASSERT_EQ(0, shutdown(conn.peer, SHUT_WR));
  EXPECT_TRUE(ServeUntil(&server, [&] { return server.lingering() == 0; }));
  EXPECT_EQ(0, conn.ClientSockets());
  std::string rest;
  EXPECT_EQ(0, conn.ReadToEnd(&rest)) << strerror(errno);
  EXPECT_EQ("", rest);
}

// The owner's bytes that the socket had not taken yet go out while it lingers, as the
// peer takes them; its last bytes (a session's end) only when the lingering ends, at the
// peer's end or at the bound, right before the end of stream.
TEST(PhysicalSocketServerTest, LingeringCloseSendsTheOwnersRestThenItsLastBytesAtTheEnd) {
  for (bool peer_ends : {true, false}) {
    SCOPED_TRACE(peer_ends ? "the peer ends its side" : "the bound");
    TcpConnection conn(4096);
    PhysicalSocketServer server;
    std::unique_ptr<AsyncSocket> socket(server.WrapSocket(conn.TakeClient()));
    ASSERT_NE(nullptr, socket);
    // More than the peer's buffer and the socket's take at once.
    std::string unsent(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < unsent.size(); ++i) {
      unsent[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    }
    ASSERT_EQ(0, socket->CloseLingeringAfter(unsent, "LAST"));
    EXPECT_EQ(Socket::SOCKET_CLOSED, socket->GetState());
    std::thread serve([&] { ServeUntil(&server, [&] { return server.lingering() == 0; }); });

    std::string got;
    EXPECT_EQ(0, conn.Read(unsent.size(), &got)) << strerror(errno);
    EXPECT_TRUE(got == unsent) << got.size() << " of " << unsent.size();
    char byte;
    EXPECT_EQ(-1, recv(conn.peer, &byte, 1, MSG_DONTWAIT));
    if (peer_ends) {
      EXPECT_EQ(0, shutdown(conn.peer, SHUT_WR));
    }
    std::string rest;
    EXPECT_EQ(0, conn.ReadToEnd(&rest)) << strerror(errno);
    EXPECT_EQ("LAST", rest);
    serve.join();
    EXPECT_EQ(0u, server.lingering());
  }
}

// A peer that neither ends its side nor sends anything more: the descriptor goes after
// the idle bound, also while the server waits for ever.
TEST(PhysicalSocketServerTest, LingeringConnectionGoesAfterTheBoundInAWaitForever) {
  TcpConnection conn;
  PhysicalSocketServer server;
  std::unique_ptr<AsyncSocket> socket(server.WrapSocket(conn.TakeClient()));
  ASSERT_NE(nullptr, socket);
  ASSERT_EQ(5, send(conn.peer, "hello", 5, 0));
  ASSERT_EQ(4, socket->Send("last", 4));
  ASSERT_EQ(0, socket->CloseLingering());
  std::string got;
  EXPECT_EQ(0, conn.Read(4, &got));
  EXPECT_EQ("last", got);

  // Anything the peer sent would count as progress: it watches the process's sockets.
  bool gone = false;
  std::thread peer([&] {
    gone = zek_test::WaitUntil([&] { return conn.ClientSockets() == 0; },
                               milliseconds(4 * PhysicalSocketServer::kLingerIdleMs));
    server.WakeUp();
  });
  server.Wait(kForeverMs, true);
  peer.join();
  EXPECT_TRUE(gone);
  EXPECT_EQ(0u, server.lingering());
  EXPECT_EQ(0, conn.ClientSockets());
}

// The server goes while connections linger: it gives them a short last wait, ended early
// by a peer that ends its side, and closes them whatever the peer does.
TEST(PhysicalSocketServerTest, DestroyedServerClosesLingeringConnectionsWithinItsBound) {
  const struct {
    const char* name;
    bool peer_ends;
  } cases[] = {{"a peer that ends its side at ours", true}, {"a peer that never does", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpConnection conn;
    std::unique_ptr<PhysicalSocketServer> server(new PhysicalSocketServer());
    std::unique_ptr<AsyncSocket> socket(server->WrapSocket(conn.TakeClient()));
    ASSERT_NE(nullptr, socket);
    ASSERT_EQ(5, send(conn.peer, "hello", 5, 0));
    ASSERT_EQ(4, socket->Send("last", 4));
    ASSERT_EQ(0, socket->CloseLingering());
    socket.reset();
    std::string got;
    int end = -1;
    std::thread peer([&] {
      std::string rest;
      if (conn.Read(4, &got) == 0) {
        if (c.peer_ends)
          shutdown(conn.peer, SHUT_WR);
        end = conn.ReadToEnd(&rest);
      }
      got += rest;
    });
    const auto start = Clock::now();
    server.reset();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(0, conn.ClientSockets());
    peer.join();
    EXPECT_EQ(0, end);
    EXPECT_EQ("last", got);
  }
}

// Lingering is bounded in number too: past the limit the oldest connection closes at once.
TEST(PhysicalSocketServerTest, PastTheLimitTheOldestLingeringConnectionClosesAtOnce) {
  PhysicalSocketServer server;
  std::vector<std::unique_ptr<TcpConnection>> conns;
  for (size_t i = 0; i <= PhysicalSocketServer::kMaxLingering; ++i) {
    conns.emplace_back(new TcpConnection());
    std::unique_ptr<AsyncSocket> socket(server.WrapSocket(conns.back()->TakeClient()));
    ASSERT_NE(nullptr, socket);
    ASSERT_EQ(0, socket->CloseLingering());
  }
  EXPECT_EQ(PhysicalSocketServer::kMaxLingering, server.lingering());
  EXPECT_EQ(0, conns.front()->ClientSockets());
  EXPECT_EQ(1, conns[1]->ClientSockets());
  EXPECT_EQ(1, conns.back()->ClientSockets());
}

// A peer that takes bytes slowly frees too little of a large send buffer for the socket
// to report room, so nothing is sent for a long time; what the peer acknowledges meanwhile
// still counts as its progress.
TEST(PhysicalSocketServerTest, WhatThePeerAcknowledgesCountsAsProgressThoughNothingIsSent) {
  TcpConnection conn(64 * 1024);
  PhysicalSocketServer server;
  std::unique_ptr<AsyncSocket> socket(server.WrapSocket(conn.TakeClient()));
  ASSERT_NE(nullptr, socket);
  char chunk[4096] = {};
  size_t sent = 0;
  while (socket->Send(chunk, sizeof(chunk)) > 0)
    sent += sizeof(chunk);
  ASSERT_TRUE(IsBlockingError(socket->GetError()));
  const int64_t filled_ns = socket->LastProgressNs();
  rtc::TcpDelivery delivery;
  if (!rtc::GetTcpDelivery(conn.peer, &delivery))
    GTEST_SKIP() << "the platform does not tell what a peer acknowledged";

  // The peer takes a share, not enough to make the socket writable again.
  std::string got;
  ASSERT_EQ(0, conn.Read(std::min<size_t>(sent / 4, 256 * 1024), &got));
  EXPECT_TRUE(zek_test::WaitUntil([&] { return socket->LastProgressNs() > filled_ns; },
                                  milliseconds(PhysicalSocketServer::kLingerIdleMs)));
}

// A peer that takes the last bytes at once and then says nothing: the idle bound counts
// from when it acknowledged them, not from when that was looked at, which is at the
// bound itself. The end then finds everything delivered and sends a FIN.
TEST(PhysicalSocketServerTest, AnIdlePeerIsLeftTheBoundAfterItsLastAcknowledgement) {
  TcpConnection conn;
  PhysicalSocketServer server;
  std::unique_ptr<AsyncSocket> socket(server.WrapSocket(conn.TakeClient()));
  ASSERT_NE(nullptr, socket);
  ASSERT_EQ(0, socket->CloseLingeringAfter("last", std::string()));
  std::thread serve([&] { ServeUntil(&server, [&] { return server.lingering() == 0; }); });
  std::string got;
  EXPECT_EQ(0, conn.Read(4, &got));
  const auto read_at = Clock::now();
  std::string rest;
  EXPECT_EQ(0, conn.ReadToEnd(&rest)) << strerror(errno);
  const auto ended_after = Clock::now() - read_at;
  serve.join();
  EXPECT_EQ("last", got);
  EXPECT_GE(ended_after, milliseconds(PhysicalSocketServer::kLingerIdleMs - 50));
  EXPECT_LT(ended_after, milliseconds(PhysicalSocketServer::kLingerIdleMs + 300));
}

// A stop leaves nothing to the kernel: a peer that has stopped reading gets a reset at
// the bound, instead of the rest of the bytes for as long as the kernel retries, and the
// connection is gone at both ends.
TEST(PhysicalSocketServerTest, AStoppedConnectionWithBytesLeftIsReset) {
  for (bool owner_bytes_left : {true, false}) {
    SCOPED_TRACE(owner_bytes_left ? "the owner's bytes left" : "only the kernel's");
    TcpConnection conn(4096);
    PhysicalSocketServer server;
    std::unique_ptr<AsyncSocket> socket(server.WrapSocket(conn.TakeClient()));
    ASSERT_NE(nullptr, socket);
    // Enough for the kernel's buffers, or more.
    std::string unsent(owner_bytes_left ? 16 * 1024 * 1024 : 16 * 1024, 'x');
    ASSERT_EQ(0, socket->CloseLingeringAfter(unsent, "LAST"));
    EXPECT_TRUE(ServeUntil(&server, [&] { return server.lingering() == 0; }));
    EXPECT_EQ(0, conn.ClientSockets());
    std::string got;
    EXPECT_EQ(ECONNRESET, conn.ReadToEnd(&got));
    EXPECT_LT(got.size(), unsent.size());
    EXPECT_EQ(std::string::npos, got.find("LAST"));
  }
}

// A lingering close keeps the limit its owner set from its own end: a peer that keeps
// talking does not make it longer, and one that has passed closes the connection at once,
// the owner's last bytes still going first.
TEST(PhysicalSocketServerTest, ALingeringCloseKeepsTheOwnersLimit) {
  for (int left_ms : {0, 300}) {
    SCOPED_TRACE(left_ms);
    TcpConnection conn;
    PhysicalSocketServer server;
    std::unique_ptr<AsyncSocket> socket(server.WrapSocket(conn.TakeClient()));
    ASSERT_NE(nullptr, socket);
    const int64_t limit_ns =
        rtc::SystemTimeNanos() + int64_t{left_ms} * rtc::kNumNanosecsPerMillisec;
    socket->SetLingerLimit(limit_ns);
    ASSERT_EQ(0, socket->CloseLingeringAfter(std::string(), "LAST"));
    EXPECT_EQ(left_ms > 0 ? 1u : 0u, server.lingering());
    // The peer talks on: progress that the idle bound would count.
    EXPECT_TRUE(ServeUntil(&server, [&] {
      send(conn.peer, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      return server.lingering() == 0;
    }));
    EXPECT_GE(rtc::SystemTimeNanos(), limit_ns);
    EXPECT_LT(rtc::SystemTimeNanos() - limit_ns,
              int64_t{PhysicalSocketServer::kLingerIdleMs} * rtc::kNumNanosecsPerMillisec / 2);
    std::string got;
    conn.Read(4, &got);
    EXPECT_EQ("LAST", got);
  }
}

// A new socket comes before ended connections: when no descriptor is left for it, the
// oldest ended connection stops at once and gives up its own, with a line that says so.
TEST(PhysicalSocketServerTest, ANewSocketWithoutADescriptorStopsTheOldestEndedConnection) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "UDP" : "TCP");
    PhysicalSocketServer server;
    std::vector<std::unique_ptr<TcpConnection>> conns;
    int highest = -1;
    for (int i = 0; i < 3; ++i) {
      conns.emplace_back(new TcpConnection());
      highest = std::max(highest, conns.back()->client);
      std::unique_ptr<AsyncSocket> socket(server.WrapSocket(conns.back()->TakeClient()));
      ASSERT_NE(nullptr, socket);
      ASSERT_EQ(0, socket->CloseLingering());
    }
    ASSERT_EQ(3u, server.lingering());
    // The capture holds a descriptor of its own.
    CaptureStderr();
    // Every descriptor up to the ended connections' taken, and none past them allowed.
    std::vector<int> fillers;
    for (int fd = dup(0); fd >= 0 && fd < highest; fd = dup(0))
      fillers.push_back(fd);
    std::unique_ptr<AsyncSocket> made;
    {
      ScopedFileLimit limit(static_cast<rlim_t>(highest) + 1);
      EXPECT_TRUE(limit.ok());
      made.reset(server.CreateAsyncSocket(AF_INET, type));
    }
    for (int fd : fillers)
      close(fd);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(nullptr, made);
    EXPECT_EQ(2u, server.lingering());
    EXPECT_EQ(0, conns[0]->ClientSockets());
    EXPECT_EQ(1, conns[1]->ClientSockets());
    EXPECT_EQ(1, conns[2]->ClientSockets());
    EXPECT_THAT(log, HasSubstr("stopped the oldest ended connection"));
  }
}

// Only a connected stream lingers: any other socket just closes.
// Counts a socket's write events.
struct WriteEvents : public sigslot::has_slots<> {
  void OnWritable(AsyncSocket* /*socket*/) { ++count; }
  int count = 0;
};

// A write event asked for (a flush of what was gathered) comes once, at the next wait
// that serves sockets, however often it was asked for; a wait that serves no sockets
// leaves it for the next; a socket deleted before then is not touched.
TEST(PhysicalSocketServerTest, AFlushAskedForComesOnceAtTheNextWaitThatServesSockets) {
  TcpConnection conn;
  PhysicalSocketServer server;
  std::unique_ptr<AsyncSocket> socket(server.WrapSocket(conn.TakeClient()));
  ASSERT_NE(nullptr, socket);
  WriteEvents events;
  socket->SignalWritable.connect(&events, &WriteEvents::OnWritable);
  // The connected socket's first write event.
  server.Wait(0, true);
  ASSERT_EQ(1, events.count);

  ASSERT_TRUE(socket->RequestWriteEvent());
  ASSERT_TRUE(socket->RequestWriteEvent());
  server.Wait(0, true);
  EXPECT_EQ(2, events.count);
  server.Wait(0, true);
  EXPECT_EQ(2, events.count);

  ASSERT_TRUE(socket->RequestWriteEvent());
  server.Wait(0, false);
  EXPECT_EQ(2, events.count);
  server.Wait(0, true);
  EXPECT_EQ(3, events.count);

  ASSERT_TRUE(socket->RequestWriteEvent());
  socket.reset();
  server.Wait(0, true);
  EXPECT_EQ(3, events.count);
}

TEST(PhysicalSocketServerTest, SocketsThatCannotLingerJustClose) {
  PhysicalSocketServer server;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "UDP" : "TCP, not connected");
    std::unique_ptr<AsyncSocket> socket(server.CreateAsyncSocket(AF_INET, type));
    ASSERT_NE(nullptr, socket);
    EXPECT_EQ(0, socket->CloseLingering());
    EXPECT_EQ(Socket::SOCKET_CLOSED, socket->GetState());
    EXPECT_EQ(0u, server.lingering());
  }
}

}  // namespace
}  // namespace rtc
