/*
 * Checks the KCP engine by driving its C interface directly, independently of its own coder:
 * Encode and Parse read and write the 26-byte big-endian segment header, Capture records each
 * datagram the engine hands to its output hook, and Feed passes bytes to ikcp_input from a heap
 * block of exactly their size. Most tests create an engine with MakeEngine, queue data with
 * ikcp_send or segments with Feed, move time by calling ikcp_update with explicit clock values (or
 * by setting current and calling ikcp_flush), then inspect the captured segments and the engine's
 * public fields. The parameterised suites cover delivery over a simulated lossy link, wire layout,
 * refused input, fragmentation, receive windows, RTT estimates, back-off, congestion, clock
 * scheduling, window probes, settings, failing allocations, logging and asserted preconditions.
 */
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/kcp/zek_ikcp.h"
#include "tests/support/kcp_link.h"

namespace {

// Every engine and every default Segment share this conversation and tag, so built segments are
// accepted unless a case changes one of them.
constexpr uint32_t kConv = 7;
constexpr uint16_t kTag = 0x0102;
// With the default MTU of 1400 checked in CreateGivesTheDefaults, the payload room of one segment
// is 1400 - 26 header bytes.
constexpr uint32_t kMss = kKcpMtuDefault - kKcpHeaderSize;  // 1374
// 127 fragments of 1374 bytes give 174498 bytes; the send cases show that one byte more is refused
// with -2.
constexpr int kLargestMessage = 127 * static_cast<int>(kMss);

// Cases of the parameterised tests print as their names.
template <typename Case>
auto operator<<(std::ostream& os, const Case& c) -> decltype(c.name, os) {
  return os << c.name;
}

// One segment as the test reads and writes it, independently of the engine's coder.
struct Segment {
  // The defaults match the engine from MakeEngine: its tag and conversation, a push command and a
  // window of 128.
  uint16_t tag = kTag;
  uint32_t conv = kConv;
  uint8_t cmd = kKcpCmdPush;
  uint8_t frag = 0;
  uint16_t window = 128;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t recv_next = 0;
  uint32_t len = 0;  // written as given, so a test can lie about it
  std::string data;
};

// Writes the high byte first; Put32 splits into two such halves, so 0x0A0B0C0D becomes 0A 0B 0C 0D
// on the wire.
void Put16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}
void Put32(std::string* out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v);
}
// Reads a big-endian number of the given width starting at offset at; it does no bounds check, so
// callers must know the bytes are there, as Parse's loop condition ensures for a header.
uint32_t Get(const std::string& in, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; i++)
    v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// Field offsets: tag 0, conv 2, cmd 6, frag 7, window 8, ts 10, sn 14, recv_next 18, len 22, then
// the data at 26; len is written from the field, never from data.size().
std::string Encode(const Segment& s) {
  std::string out;
  Put16(&out, s.tag);
  Put32(&out, s.conv);
  out.push_back(static_cast<char>(s.cmd));
  out.push_back(static_cast<char>(s.frag));
  Put16(&out, s.window);
  Put32(&out, s.ts);
  Put32(&out, s.sn);
  Put32(&out, s.recv_next);
  Put32(&out, s.len);
  return out + s.data;
}

// A data segment whose len matches its payload.
Segment Data(uint32_t sn, std::string data, uint8_t frag = 0) {
  // The len is taken from the payload size so the segment is well formed.
  Segment s;
  s.sn = sn;
  s.frag = frag;
  s.len = static_cast<uint32_t>(data.size());
  s.data = std::move(data);
  return s;
}

// A header with no data and len 0, as used for acknowledgements, window asks and window tells.
Segment Control(uint8_t cmd, uint32_t sn = 0, uint32_t ts = 0) {
  Segment s;
  s.cmd = cmd;
  s.sn = sn;
  s.ts = ts;
  return s;
}

// Splits an engine-emitted datagram into segments, reading a header whenever 26 bytes remain;
// since the engine produced it, any leftover or overrunning bytes are reported as failures.
std::vector<Segment> Parse(const std::string& datagram) {
  std::vector<Segment> out;
  size_t at = 0;
  while (at + kKcpHeaderSize <= datagram.size()) {
    Segment s;
    s.tag = static_cast<uint16_t>(Get(datagram, at, 2));
    s.conv = Get(datagram, at + 2, 4);
    s.cmd = static_cast<uint8_t>(Get(datagram, at + 6, 1));
    s.frag = static_cast<uint8_t>(Get(datagram, at + 7, 1));
    s.window = static_cast<uint16_t>(Get(datagram, at + 8, 2));
    s.ts = Get(datagram, at + 10, 4);
    s.sn = Get(datagram, at + 14, 4);
    s.recv_next = Get(datagram, at + 18, 4);
    s.len = Get(datagram, at + 22, 4);
    at += kKcpHeaderSize;
    // If a length overruns, substr returns only what is there and at moves past the end, so the
    // trailing check below fails too.
    EXPECT_LE(at + s.len, datagram.size());
    s.data = datagram.substr(at, s.len);
    at += s.len;
    out.push_back(s);
  }
  // Leftovers shorter than a header end the loop and are caught here.
  EXPECT_EQ(at, datagram.size()) << "trailing bytes in an emitted datagram";
  return out;
}

// Records every datagram an engine hands to its output hook.
struct Capture {
  // One entry per call of the output hook, in the order of the calls.
  std::vector<std::string> datagrams;

  // user is the Capture given to ikcp_create in MakeEngine; returning 0 reports the datagram as
  // sent.
  static int Hook(const char* data, int length, IKCPCB* /*kcp*/, void* user) {
    static_cast<Capture*>(user)->datagrams.emplace_back(data, static_cast<size_t>(length));
    return 0;
  }
  // Flattens every recorded datagram into one list of segments, keeping their order.
  std::vector<Segment> Segments() const {
    std::vector<Segment> all;
    for (const std::string& d : datagrams) {
      for (const Segment& s : Parse(d))
        all.push_back(s);
    }
    return all;
  }
  // Clears what it returns, so a loop of rounds sees only what each round produced.
  std::vector<Segment> Take() {
    std::vector<Segment> all = Segments();
    datagrams.clear();
    return all;
  }
};

// Lets Engine own the block; unique_ptr calls the deleter only for a non-null pointer, so a failed
// create needs no release.
struct EngineRelease {
  void operator()(IKCPCB* kcp) const { ikcp_release(kcp); }
};
using Engine = std::unique_ptr<IKCPCB, EngineRelease>;

// The hook is installed only when a capture is given; engines without one must never flush data,
// as the death test shows the output hook is asserted.
Engine MakeEngine(Capture* capture = nullptr) {
  Engine kcp(ikcp_create(kConv, kTag, capture));
  if (kcp && capture)
    kcp->output = &Capture::Hook;
  return kcp;
}

// Hands a datagram to the engine from an exactly sized heap block, so that any read past
// its end is caught by the address sanitizer.
int Feed(IKCPCB* kcp, const std::string& bytes) {
  // An exactly sized block rather than the string's own buffer, which may have spare capacity past
  // size().
  std::unique_ptr<char[]> block(new char[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), block.get());
  return ikcp_input(kcp, block.get(), static_cast<long>(bytes.size()));
}

int Feed(IKCPCB* kcp, const Segment& s) {
  return Feed(kcp, Encode(s));
}

// Segments waiting out of order in recv_buf plus those ready in recv_queue.
uint32_t Stored(const IKCPCB* kcp) {
  return kcp->recv_buf_count + kcp->recv_queue_count;
}

// send_buf is a circular list with its head as sentinel: next pointing back to the head means
// nothing is in flight; otherwise the first node is taken as the oldest segment.
IKCPSEG* FirstInFlight(IKCPCB* kcp) {
  return kcp->send_buf.next == &kcp->send_buf ? nullptr
                                              : reinterpret_cast<IKCPSEG*>(kcp->send_buf.next);
}

// Walks send_queue, which holds segments made by ikcp_send that no flush has yet moved into
// send_buf.
std::vector<const IKCPSEG*> Queued(const IKCPCB* kcp) {
  std::vector<const IKCPSEG*> out;
  for (const IQUEUEHEAD* p = kcp->send_queue.next; p != &kcp->send_queue; p = p->next)
    out.push_back(reinterpret_cast<const IKCPSEG*>(p));
  return out;
}

// Deterministic xorshift bytes so every seed gives a distinct, repeatable payload; for seed 0 the
// state starts at 1 rather than 0, a state xorshift would never leave.
std::string Pattern(size_t size, uint64_t seed) {
  std::string s(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

std::string Take(IKCPCB* kcp) {
  const int size = ikcp_peeksize(kcp);
  if (size < 0)
    return "<none>";
  std::string out(static_cast<size_t>(size), '\0');
  EXPECT_EQ(ikcp_recv(kcp, &out[0], size), size);
  return out;
}

// --- Delivery through a lossy, reordering, duplicating link ---

struct DeliveryCase {
  // Each case doubles as a name for the gtest suite through the printer above.
  const char* name;
  bool client_settings;  // what the KCP client sets: ikcp_nodelay(kcp, 1, 2, 1, 1)
  // Fractions of datagrams the link drops and duplicates.
  double loss;
  double duplicate;
  // Initial value of the link's clock and of both engines' sequence numbers, so wrap-around can be
  // placed inside a transfer.
  uint32_t start_clock;
  uint32_t start_sn;
  // First of the three seeds the test runs; each RunDelivery also derives the message contents
  // from its seed.
  uint64_t seed;
};

class KcpDelivery : public ::testing::TestWithParam<DeliveryCase> {};

// Sizes from empty to the largest message (127 full fragments), the edges of one and two
// segments, the client's text limit and a few drawn at random.
std::vector<std::string> MakeMessages(uint64_t seed) {
  std::vector<int> sizes = {1,
                            0,
                            2,
                            25,
                            26,
                            27,
                            kMss - 1,
                            kMss,
                            kMss + 1,
                            1496,
                            1500,
                            2 * kMss,
                            10000,
                            10241,
                            126 * kMss + 1,
                            kLargestMessage - 1,
                            kLargestMessage};
  uint64_t x = seed;
  for (int i = 0; i < 12; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // Mixing big and small sizes in one stream makes large messages fragment while small ones
    // queue behind them.
    const int limit = i % 3 == 0 ? kLargestMessage : 3000;
    sizes.insert(sizes.begin() + static_cast<long>((x >> 20) % sizes.size()),
                 1 + static_cast<int>((x >> 33) % static_cast<uint64_t>(limit)));
  }
  std::vector<std::string> messages;
  for (size_t i = 0; i < sizes.size(); i++)
    messages.push_back(Pattern(static_cast<size_t>(sizes[i]), seed * 1000 + i));
  return messages;
}

// Compares without printing hundreds of kilobytes on a mismatch.
void ExpectSameMessages(const std::vector<std::string>& sent,
                        const std::vector<std::string>& got,
                        const char* direction) {
  // Sizes are compared first so a wrong count stops before indexing past either vector.
  ASSERT_EQ(got.size(), sent.size()) << direction;
  for (size_t i = 0; i < sent.size(); i++) {
    ASSERT_EQ(got[i].size(), sent[i].size()) << direction << " message " << i;
    // ASSERT_TRUE on == instead of ASSERT_EQ keeps gtest from printing both strings.
    ASSERT_TRUE(got[i] == sent[i]) << direction << " message " << i << " differs";
  }
}

// Runs one full two-way transfer: both sides queue all their messages before the first step, then
// the link is stepped until everything has arrived and been acknowledged.
void RunDelivery(const DeliveryCase& c, uint64_t seed) {
  zek_test::KcpLinkConfig config;
  config.loss = c.loss;
  config.duplicate = c.duplicate;
  config.min_delay_ms = 5;
  // Each datagram is delayed independently between 5 and 40 ms, so later datagrams can overtake
  // earlier ones.
  config.max_delay_ms = 40;  // the spread reorders datagrams
  config.seed = seed;
  zek_test::KcpLink link(kConv, kTag, config, c.start_clock);

  std::vector<std::string> sent[2] = {MakeMessages(seed * 2 + 1), MakeMessages(seed * 2 + 2)};
  for (int side = 0; side < 2; side++) {
    IKCPCB* kcp = link.engine(side);
    if (c.client_settings)
      ikcp_nodelay(kcp, 1, 2, 1, 1);
    // Both engines get the same starting number, so each side's recv_next matches the other side's
    // send_next; with 0xFFFFFF80 the counter wraps after 128 segments.
    kcp->send_next = kcp->send_unacked = kcp->recv_next = c.start_sn;
    for (const std::string& m : sent[side])
      ASSERT_EQ(ikcp_send(kcp, m.data(), static_cast<int>(m.size())), 0);
  }

  std::vector<std::string> got[2];
  // Waiting for empty send buffers as well as for the messages makes sure the last
  // acknowledgements also got through.
  auto done = [&] {
    return got[0].size() == sent[1].size() && got[1].size() == sent[0].size() &&
           ikcp_waitsnd(link.engine(0)) == 0 && ikcp_waitsnd(link.engine(1)) == 0;
  };
  // One simulated hour bounds the loop so a stalled transfer fails instead of hanging.
  const uint64_t limit_ms = 3600 * 1000;
  while (!done() && link.elapsed_ms() < limit_ms) {
    link.Step();
    for (int side = 0; side < 2; side++) {
      for (std::string& m : link.Receive(side))
        got[side].push_back(std::move(m));
    }
  }
  ASSERT_TRUE(done()) << "stalled after " << link.elapsed_ms() << " simulated ms";
  ExpectSameMessages(sent[0], got[1], "side 0 to side 1");
  ExpectSameMessages(sent[1], got[0], "side 1 to side 0");
  // Segments are packed into datagrams no larger than the default MTU even when retransmitting.
  EXPECT_LE(link.largest_datagram(), kKcpMtuDefault);
  // Proves the loss and duplication paths were exercised at all for the chosen seed.
  if (c.loss > 0) {
    EXPECT_GT(link.datagrams_dropped(), 0u);
  }
  if (c.duplicate > 0) {
    EXPECT_GT(link.datagrams_duplicated(), 0u);
  }
}

TEST_P(KcpDelivery, EveryMessageArrivesWholeAndInOrderBothWays) {
  // A few loss patterns for each setting.
  for (uint64_t seed = GetParam().seed; seed < GetParam().seed + 300; seed += 100) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    RunDelivery(GetParam(), seed);
    // Stops after the first failing seed so one fault does not repeat its failures three times.
    if (HasFatalFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Link,
    KcpDelivery,
    ::testing::Values(
        DeliveryCase{"ClientNoLoss", true, 0.0, 0.05, 1000, 0, 11},
        DeliveryCase{"ClientLoss25", true, 0.25, 0.05, 1000, 0, 12},
        DeliveryCase{"DefaultNoLoss", false, 0.0, 0.05, 1000, 0, 13},
        DeliveryCase{"DefaultLoss25", false, 0.25, 0.05, 1000, 0, 14},
        // The 32-bit clock and the sequence numbers both wrap during the transfer.
        DeliveryCase{"ClientLoss20Wrapping", true, 0.20, 0.05, 0xFFFFF000u, 0xFFFFFF80u, 15},
        DeliveryCase{"DefaultLoss20Wrapping", false, 0.20, 0.05, 0xFFFFF000u, 0xFFFFFF80u, 16}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

// --- Wire format ---

TEST(KcpWire, DataAndAckSegmentsAreTheBigEndianHeader) {
  // With an MTU of 50 the payload room is 24, so the 30-byte message becomes fragments of 24 and 6
  // bytes with frag 1 and 0.
  Capture out;
  Engine kcp = MakeEngine(&out);
  ASSERT_EQ(ikcp_setmtu(kcp.get(), 50), 0);  // mss 24: a 30-byte message takes two
  // Without the congestion window the first update sends both fragments at once, since cwnd starts
  // at 0.
  kcp->no_cwnd = 1;
  // Distinct byte patterns in sn, recv_next and the update time make each header field
  // recognisable in the expected bytes.
  kcp->send_next = kcp->send_unacked = 0x0A0B0C0D;
  kcp->recv_next = 0x11121314;
  const std::string message = Pattern(30, 1);
  ASSERT_EQ(ikcp_send(kcp.get(), message.data(), 30), 0);
  // The first update flushes at once, so ts carries this clock value.
  ikcp_update(kcp.get(), 0x01020304);

  ASSERT_EQ(out.datagrams.size(), 2u);      // 26 + 24 bytes fill one 50-byte datagram
  const std::string header1 = {0x01, 0x02,  // tag
                               0x00, 0x00,
                               0x00, 0x07,                     // conv
                               0x51,                           // cmd 81
                               0x01,                           // frag: one more follows
                               0x00, static_cast<char>(0x80),  // window 128
                               0x01, 0x02,
                               0x03, 0x04,  // ts
                               0x0A, 0x0B,
                               0x0C, 0x0D,  // sn
                               0x11, 0x12,
                               0x13, 0x14,  // recv_next
                               0x00, 0x00,
                               0x00, 0x18};  // len 24
  EXPECT_EQ(out.datagrams[0], header1 + message.substr(0, 24));
  // Same as the first header but frag 0, sn one higher (0x0A0B0C0E) and len 6.
  const std::string header2 = {
      0x01, 0x02, 0x00, 0x00, 0x00, 0x07, 0x51, 0x00, 0x00, static_cast<char>(0x80),
      0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0E, 0x11, 0x12,
      0x13, 0x14, 0x00, 0x00, 0x00, 0x06};
  EXPECT_EQ(out.datagrams[1], header2 + message.substr(24));
  // The conversation id lies after the 16-bit tag.
  EXPECT_EQ(ikcp_getconv(out.datagrams[0].data()), kConv);

  // An acknowledgement: the data segment's sn and ts, no data, the free window.
  out.datagrams.clear();
  // The data's sn equals the engine's recv_next, so it is taken in order.
  Segment in = Data(0x11121314, "x");
  in.ts = 0xA1B2C3D4;
  ASSERT_EQ(Feed(kcp.get(), in), 0);
  // The update is one interval of 100 ms after the first, when the next flush is due.
  ikcp_update(kcp.get(), 0x01020304 + 100);
  ASSERT_EQ(out.datagrams.size(), 1u);
  // The reply echoes the data's ts and sn, announces a window of 127 because the unread message
  // takes one of the 128 slots, and carries recv_next advanced to 0x11121315.
  const std::string ack = {0x01,
                           0x02,
                           0x00,
                           0x00,
                           0x00,
                           0x07,
                           0x52,
                           0x00,
                           0x00,
                           0x7F,
                           static_cast<char>(0xA1),
                           static_cast<char>(0xB2),
                           static_cast<char>(0xC3),
                           static_cast<char>(0xD4),
                           0x11,
                           0x12,
                           0x13,
                           0x14,
                           0x11,
                           0x12,
                           0x13,
                           0x15,
                           0x00,
                           0x00,
                           0x00,
                           0x00};
  EXPECT_EQ(out.datagrams[0], ack);
}

TEST(KcpWire, WindowAboveSixteenBitsIsAnnouncedAsTheLargest) {
  Capture out;
  Engine kcp = MakeEngine(&out);
  // A send window of 0 leaves the default; the receive window of 65541 is kept but cannot fit the
  // 16-bit header field.
  ikcp_wndsize(kcp.get(), 0, 65536 + 5);
  kcp->no_cwnd = 1;
  ASSERT_EQ(ikcp_send(kcp.get(), "a", 1), 0);
  ikcp_update(kcp.get(), 0);
  const std::vector<Segment> segs = out.Segments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].window, 0xFFFF);
}

// Without stream mode each 10-byte send is its own 36-byte segment; 39 of them would need 1404
// bytes, so 100 segments go out as 38, 38 and 24.
TEST(KcpWire, ManySmallSegmentsShareDatagramsUpToTheMtu) {
  Capture out;
  Engine kcp = MakeEngine(&out);
  // A send window of 128 lets all 100 segments leave in one flush; the default 32 would hold back
  // the rest.
  ikcp_wndsize(kcp.get(), 128, 0);
  kcp->no_cwnd = 1;
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(ikcp_send(kcp.get(), "0123456789", 10), 0);
  ikcp_update(kcp.get(), 0);
  // 36 bytes a segment: 38 fit into 1400 bytes.
  ASSERT_EQ(out.datagrams.size(), 3u);
  EXPECT_EQ(out.datagrams[0].size(), 38u * 36);
  EXPECT_EQ(out.datagrams[1].size(), 38u * 36);
  EXPECT_EQ(out.datagrams[2].size(), 24u * 36);
}

// --- Refused and malformed datagrams (also run under ASan) ---

struct InputCase {
  const char* name;
  std::function<std::string()> bytes;
  // The return code expected from ikcp_input: the cases use -1 for a header that does not belong
  // to this engine, -2 for a length past the end and -3 for an unknown command.
  int result;
  uint32_t stored;  // data segments kept
  uint32_t acks;    // acknowledgements queued
  // A refused segment's window must not reach remote_window, so 128, the default, means none was
  // applied.
  uint32_t remote_window;
};

class KcpInputRefusal : public ::testing::TestWithParam<InputCase> {};

TEST_P(KcpInputRefusal, NeverReadsPastTheDatagram) {
  const InputCase& c = GetParam();
  // No capture is given because the test never flushes.
  Engine kcp = MakeEngine();
  const int result = Feed(kcp.get(), c.bytes());
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(Stored(kcp.get()), c.stored);
  EXPECT_EQ(kcp->ack_count, c.acks);
  EXPECT_EQ(kcp->remote_window, c.remote_window);
}

// Gives each good segment a window other than 128, so whether its header was applied shows in
// remote_window.
Segment WithWindow(Segment s, uint16_t window) {
  s.window = window;
  return s;
}

// Only the 26 header bytes, used where a refused header must be the datagram's last bytes.
std::string Header(Segment s) {
  return Encode(s).substr(0, kKcpHeaderSize);
}

const InputCase kInputCases[] = {
    {"Empty", [] { return std::string(); }, -1, 0, 0, 128},
    {"TwentyFiveBytes", [] { return Encode(Data(0, "")).substr(0, 25); }, -1, 0, 0, 128},
    {"WrongTag",
     [] {
       // Window 9 would show up in remote_window if the segment had been applied before the tag
       // check.
       Segment s = WithWindow(Data(0, "ab"), 9);
       s.tag = 0x0103;
       return Encode(s);
     },
     -1, 0, 0, 128},
    {"WrongConv",
     [] {
       Segment s = WithWindow(Data(0, "ab"), 9);
       s.conv = 8;
       return Encode(s);
     },
     -1, 0, 0, 128},
    {"LenOnePastTheEnd",
     [] {
       // The data holds 3 bytes but the header claims 4, one byte beyond the datagram.
       Segment s = WithWindow(Data(0, "abc"), 9);
       s.len = 4;
       return Encode(s);
     },
     -2, 0, 0, 128},
    {"LenWithoutData",
     [] {
       Segment s = WithWindow(Data(0, ""), 9);
       s.len = 1;
       return Encode(s);
     },
     -2, 0, 0, 128},
    {"LenTwoToThe31",
     [] {
       // As a signed 32-bit value this length would be negative.
       Segment s = WithWindow(Data(0, "abc"), 9);
       s.len = 0x80000000u;
       return Encode(s);
     },
     -2, 0, 0, 128},
    {"LenAllOnes",
     [] {
       Segment s = WithWindow(Data(0, "abc"), 9);
       s.len = 0xFFFFFFFFu;
       return Encode(s);
     },
     -2, 0, 0, 128},
    {"Cmd80", [] { return Encode(WithWindow(Control(80), 9)); }, -3, 0, 0, 128},
    {"Cmd85", [] { return Encode(WithWindow(Control(85), 9)); }, -3, 0, 0, 128},
    {"Cmd0", [] { return Encode(WithWindow(Control(0), 9)); }, -3, 0, 0, 128},
    // The segments before a refused one keep their effects.
    {"SecondSegmentOtherTag",
     [] {
       // The first segment is stored, acknowledged and sets the window to 9; the second, with
       // another tag, is refused with -1 and its window 3 is not applied.
       Segment bad = Data(1, "cd");
       bad.tag = 0x0201;
       return Encode(WithWindow(Data(0, "ab"), 9)) + Encode(WithWindow(bad, 3));
     },
     -1, 1, 1, 9},
    {"SecondSegmentLenPastTheEnd",
     [] {
       // The second segment claims 3 bytes where only 2 follow.
       Segment bad = Data(1, "cd");
       bad.len = 3;
       return Encode(WithWindow(Data(0, "ab"), 9)) + Encode(WithWindow(bad, 3));
     },
     -2, 1, 1, 9},
    {"SecondSegmentUnknownCmd",
     [] { return Encode(WithWindow(Data(0, "ab"), 9)) + Header(WithWindow(Control(90), 3)); }, -3,
     1, 1, 9},
    // Fewer than 26 bytes after a segment are not a segment and are left alone.
    {"TrailingPartialHeader",
     [] { return Encode(WithWindow(Data(0, "ab"), 9)) + Header(Data(1, "")).substr(0, 25); }, 0, 1,
     1, 9},
    {"TwoGoodSegments",
     [] { return Encode(WithWindow(Data(0, "ab"), 9)) + Encode(WithWindow(Data(1, "c"), 4)); }, 0,
     2, 2, 4},
};

// Each case prints under its name through the lambda, as in every suite here.
INSTANTIATE_TEST_SUITE_P(Malformed,
                         KcpInputRefusal,
                         ::testing::ValuesIn(kInputCases),
                         [](const ::testing::TestParamInfo<InputCase>& info) {
                           return info.param.name;
                         });

// A null pointer or a negative size is refused with -1 before anything is stored; LONG_MIN checks
// the most negative size.
TEST(KcpInput, NullOrNegativeSizeIsRefused) {
  Engine kcp = MakeEngine();
  EXPECT_EQ(ikcp_input(kcp.get(), nullptr, 100), -1);
  const std::string good = Encode(Data(0, "ab"));
  EXPECT_EQ(ikcp_input(kcp.get(), good.data(), -1), -1);
  EXPECT_EQ(ikcp_input(kcp.get(), good.data(), LONG_MIN), -1);
  EXPECT_EQ(Stored(kcp.get()), 0u);
}

// --- Sending ---

struct SendCase {
  // stream selects stream mode, where consecutive sends are joined into segments.
  const char* name;
  bool stream;
  std::vector<int> lengths;  // one ikcp_send each
  std::vector<int> results;
  std::vector<uint32_t> segment_lens;  // send_queue afterwards
  // frag of each queued segment: in message mode it counts down to 0 on the last fragment, in
  // stream mode it is 0 on every segment.
  std::vector<uint32_t> frags;
};

class KcpSend : public ::testing::TestWithParam<SendCase> {};

TEST_P(KcpSend, QueuesTheFragments) {
  const SendCase& c = GetParam();
  Engine kcp = MakeEngine();
  kcp->stream_mode = c.stream ? 1 : 0;
  std::string accepted;
  for (size_t i = 0; i < c.lengths.size(); i++) {
    const int len = c.lengths[i];
    // Only lengths from 1 to one past the largest message get a real buffer; refused lengths are
    // passed with an empty string's data.
    const size_t have = len > 0 && len <= kLargestMessage + 1 ? static_cast<size_t>(len) : 0;
    const std::string data = Pattern(have, i + 1);
    // Lengths beyond what is allocated here are refused before any byte is read.
    EXPECT_EQ(ikcp_send(kcp.get(), data.data(), len), c.results[i]) << "send " << i;
    // Only accepted sends contribute bytes, so a refusal must leave the queue exactly as it was.
    if (c.results[i] == 0)
      accepted += data;
  }
  std::vector<uint32_t> lens, frags;
  std::string queued;
  for (const IKCPSEG* seg : Queued(kcp.get())) {
    lens.push_back(seg->len);
    frags.push_back(seg->frag);
    queued.append(seg->data, seg->len);
  }
  EXPECT_EQ(lens, c.segment_lens);
  EXPECT_EQ(frags, c.frags);
  EXPECT_EQ(kcp->send_queue_count, lens.size());
  // Concatenating every queued segment must give back the accepted messages byte for byte, in
  // order.
  EXPECT_TRUE(queued == accepted) << "queued bytes differ from the accepted messages";
}

// n copies of one value, used for the fragment lengths of the largest message.
std::vector<uint32_t> Repeat(uint32_t value, size_t n) {
  return std::vector<uint32_t>(n, value);
}
// The values from `from` down to 0, e.g. Countdown(7) is 7, 6, ..., 0, eight fragment counts.
std::vector<uint32_t> Countdown(uint32_t from) {
  std::vector<uint32_t> v;
  for (uint32_t i = from + 1; i-- > 0;)
    v.push_back(i);
  return v;
}

const SendCase kSendCases[] = {
    {"Empty", false, {0}, {0}, {0}, {0}},
    {"OneByte", false, {1}, {0}, {1}, {0}},
    {"ExactlyOneSegment", false, {kMss}, {0}, {kMss}, {0}},
    {"TenThousandBytes",
     false,
     {10000},
     {0},
     {kMss, kMss, kMss, kMss, kMss, kMss, kMss, 382},
     Countdown(7)},
    {"Largest", false, {kLargestMessage}, {0}, Repeat(kMss, 127), Countdown(126)},
    {"OneByteTooLarge", false, {kLargestMessage + 1}, {-2}, {}, {}},
    {"Negative", false, {-1}, {-1}, {}, {}},
    // len + mss - 1 would overflow an int here.
    {"NearIntMax", false, {INT_MAX - 100}, {-2}, {}, {}},
    {"IntMax", false, {INT_MAX}, {-2}, {}, {}},
    {"RefusalKeepsEarlierMessages", false, {5, kLargestMessage + 1, 6}, {0, -2, 0}, {5, 6}, {0, 0}},
    {"StreamEmpty", true, {0}, {0}, {}, {}},
    {"StreamJoinsSmallSends", true, {100, 100}, {0, 0}, {200}, {0}},
    // The second send tops up the first segment and continues with its own remaining bytes.
    {"StreamFillsThenContinues", true, {1000, 1000}, {0, 0}, {kMss, 626}, {0, 0}},
    {"StreamLarge", true, {3 * kMss + 1}, {0}, {kMss, kMss, kMss, 1}, {0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Cases,
                         KcpSend,
                         ::testing::ValuesIn(kSendCases),
                         [](const ::testing::TestParamInfo<SendCase>& info) {
                           return info.param.name;
                         });

// With a null pointer and length 2000 the engine still makes segments of 1374 and 626 bytes,
// filled with zeros.
TEST(KcpSend, NullDataQueuesZeroBytes) {
  Engine kcp = MakeEngine();
  ASSERT_EQ(ikcp_send(kcp.get(), nullptr, 2000), 0);
  std::string queued;
  for (const IKCPSEG* seg : Queued(kcp.get()))
    queued.append(seg->data, seg->len);
  EXPECT_EQ(queued, std::string(2000, '\0'));
}

// An empty message travels as a bare 26-byte header and is received as a 0-byte message; the
// following -1 shows it was consumed.
TEST(KcpSend, EmptyMessageArrivesAsZeroBytes) {
  Capture out;
  Engine a = MakeEngine(&out);
  Engine b = MakeEngine();
  a->no_cwnd = 1;
  ASSERT_EQ(ikcp_send(a.get(), "", 0), 0);
  ikcp_update(a.get(), 0);
  ASSERT_EQ(out.datagrams.size(), 1u);
  EXPECT_EQ(out.datagrams[0].size(), kKcpHeaderSize);
  ASSERT_EQ(Feed(b.get(), out.datagrams[0]), 0);
  char buffer[4];
  EXPECT_EQ(ikcp_recv(b.get(), buffer, sizeof(buffer)), 0);
  EXPECT_EQ(ikcp_recv(b.get(), buffer, sizeof(buffer)), -1);
}

// --- Receiving ---

TEST(KcpRecv, AMessageIsHandedOutOnlyWhenAllItsFragmentsArrived) {
  Capture out;
  Engine sender = MakeEngine(&out);
  sender->no_cwnd = 1;
  // 10000 bytes make eight fragments: seven of 1374 and one of 382, with frag counting down from
  // 7.
  const std::string message = Pattern(10000, 3);
  ASSERT_EQ(ikcp_send(sender.get(), message.data(), 10000), 0);
  ikcp_update(sender.get(), 0);
  const std::vector<Segment> segs = out.Segments();
  ASSERT_EQ(segs.size(), 8u);
  for (size_t i = 0; i < 8; i++) {
    EXPECT_EQ(segs[i].frag, 7 - i);
    EXPECT_EQ(segs[i].sn, i);
    EXPECT_EQ(segs[i].len, i < 7 ? kMss : 382u);
  }

  // In order the first seven wait incomplete in the queue (-2); backwards they wait out of
  // order and nothing is queued (-1).
  struct Order {
    std::vector<size_t> indices;
    int result_before_last;
  };
  // The same segments fed in order and in reverse; the buffer of 20000 bytes holds the whole
  // message either way.
  const Order orders[] = {{{0, 1, 2, 3, 4, 5, 6, 7}, -2}, {{7, 6, 5, 4, 3, 2, 1, 0}, -1}};
  for (const Order& order : orders) {
    Engine receiver = MakeEngine();
    std::vector<char> buffer(20000);
    for (size_t i = 0; i < order.indices.size(); i++) {
      ASSERT_EQ(Feed(receiver.get(), Encode(segs[order.indices[i]])), 0);
      const int r = ikcp_recv(receiver.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (i + 1 < order.indices.size()) {
        EXPECT_EQ(r, order.result_before_last) << "after " << i + 1 << " segments";
        continue;
      }
      ASSERT_EQ(r, 10000);
      EXPECT_TRUE(std::string(buffer.data(), 10000) == message);
    }
  }
}

// A negative capacity asks for a peek: its magnitude is the room given, so -4 is too small (-3)
// and -5 fits the 5-byte message without removing it.
TEST(KcpRecv, CapacityAndPeek) {
  Engine kcp = MakeEngine();
  char buffer[16];
  EXPECT_EQ(ikcp_recv(kcp.get(), buffer, sizeof(buffer)), -1);
  EXPECT_EQ(ikcp_peeksize(kcp.get()), -1);
  ASSERT_EQ(Feed(kcp.get(), Data(0, "hello")), 0);
  ASSERT_EQ(Feed(kcp.get(), Data(1, "second")), 0);

  // Only the first message's size is reported, not the sum of the queue.
  EXPECT_EQ(ikcp_peeksize(kcp.get()), 5);
  EXPECT_EQ(ikcp_recv(kcp.get(), buffer, 4), -3);
  EXPECT_EQ(ikcp_recv(kcp.get(), buffer, -4), -3);
  EXPECT_EQ(ikcp_recv(kcp.get(), buffer, -5), 5);  // a peek: the message stays
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(ikcp_recv(kcp.get(), buffer, INT_MIN), 5);  // a peek with any capacity
  EXPECT_EQ(kcp->recv_queue_count, 2u);
  // After two peeks the same message is still first and is now removed.
  EXPECT_EQ(ikcp_recv(kcp.get(), buffer, 5), 5);
  EXPECT_EQ(ikcp_recv(kcp.get(), buffer, sizeof(buffer)), 6);
  EXPECT_EQ(std::string(buffer, 6), "second");
  EXPECT_EQ(ikcp_recv(kcp.get(), buffer, sizeof(buffer)), -1);
}

// A peer may send fragment counts that never reach 0; the message is then incomplete,
// and nothing is read beyond the queue.
TEST(KcpRecv, FragmentCountsThatNeverEndAreIncomplete) {
  Engine kcp = MakeEngine();
  // Both fragments claim one more follows; the queue then ends without a frag-0 segment, so no
  // size can be given.
  ASSERT_EQ(Feed(kcp.get(), Data(0, "ab", 1)), 0);
  ASSERT_EQ(Feed(kcp.get(), Data(1, "cd", 1)), 0);
  char buffer[16];
  EXPECT_EQ(ikcp_peeksize(kcp.get()), -1);
  EXPECT_EQ(ikcp_recv(kcp.get(), buffer, sizeof(buffer)), -2);
  // A frag-0 segment ends the run and joins all three into one message of 5 bytes.
  ASSERT_EQ(Feed(kcp.get(), Data(2, "e", 0)), 0);
  EXPECT_EQ(ikcp_recv(kcp.get(), buffer, sizeof(buffer)), 5);
  EXPECT_EQ(std::string(buffer, 5), "abcde");
}

struct WindowCase {
  const char* name;
  // Offsets are signed so a segment below recv_next can be written as -1.
  std::vector<int32_t> offsets;  // sn of each data segment, relative to recv_next
  uint32_t acks;
  uint32_t stored;
};

class KcpReceiveWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(KcpReceiveWindow, AcknowledgesAndStores) {
  const WindowCase& c = GetParam();
  Engine kcp = MakeEngine();
  // recv_next is 16 below the wrap, so offsets from 16 on have sequence numbers that wrapped to
  // small values.
  const uint32_t base = 0xFFFFFFF0u;  // the window straddles the wrap
  kcp->recv_next = base;
  for (int32_t offset : c.offsets)
    ASSERT_EQ(Feed(kcp.get(), Data(base + static_cast<uint32_t>(offset), "x")), 0);
  EXPECT_EQ(kcp->ack_count, c.acks);
  EXPECT_EQ(Stored(kcp.get()), c.stored);
}

// Offset 128 lies just past a 128-slot window and is neither acknowledged nor kept; 127 is the
// last slot. A segment below recv_next or a duplicate is acknowledged again but stored once;
// out-of-order segments all count.
const WindowCase kWindowCases[] = {
    {"AtWindowEnd", {128}, 0, 0},       {"LastInWindow", {127}, 1, 1},
    {"BelowRecvNext", {-1}, 1, 0},      {"DuplicateAboveRecvNext", {5, 5}, 2, 1},
    {"DuplicateInOrder", {0, 0}, 2, 1}, {"OutOfOrderFillsIn", {3, 1, 2, 0}, 4, 4},
};

INSTANTIATE_TEST_SUITE_P(Cases,
                         KcpReceiveWindow,
                         ::testing::ValuesIn(kWindowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           return info.param.name;
                         });

// sn 2 arrives twice; the duplicate is not stored again, and recv_next reaches 5 once the gap at 0
// and 1 is filled.
TEST(KcpRecv, OutOfOrderSegmentsLeaveInOrder) {
  Engine kcp = MakeEngine();
  for (uint32_t sn : {4u, 2u, 0u, 3u, 1u, 2u})
    ASSERT_EQ(Feed(kcp.get(), Data(sn, std::string(1, static_cast<char>('a' + sn)))), 0);
  EXPECT_EQ(kcp->recv_next, 5u);
  std::string all;
  for (int i = 0; i < 5; i++)
    all += Take(kcp.get());
  EXPECT_EQ(all, "abcde");
}

// --- Round-trip time ---

struct RttCase {
  const char* name;
  bool nodelay;
  // The sample is current minus the acknowledgement's echoed ts, so a negative value makes ts lie
  // after current.
  std::vector<int32_t> samples;  // ms; negative: an acknowledgement from the future
  int32_t srtt, rttvar, rto;
};

class KcpRtt : public ::testing::TestWithParam<RttCase> {};

TEST_P(KcpRtt, Estimates) {
  const RttCase& c = GetParam();
  Engine kcp = MakeEngine();
  if (c.nodelay)
    ikcp_nodelay(kcp.get(), 1, 10, -1, -1);
  // current is set directly without an update, placed so that samples as large as INT32_MAX still
  // lie behind it.
  kcp->current = 0x80001000u;
  for (int32_t r : c.samples)
    ASSERT_EQ(Feed(kcp.get(), Control(kKcpCmdAck, 0, kcp->current - static_cast<uint32_t>(r))), 0);
  EXPECT_EQ(kcp->srtt, c.srtt);
  EXPECT_EQ(kcp->rttvar, c.rttvar);
  EXPECT_EQ(kcp->rto, c.rto);
}

// The numbers fit srtt = (7 * srtt + r) / 8 and rttvar = (3 * rttvar + |r - srtt|) / 4 after a
// first sample setting srtt = r and rttvar = r / 2, with rto = srtt + max(interval, 4 * rttvar)
// kept between min_rto and 60000. Then200: srtt (700 + 200) / 8 = 112, rttvar (150 + 100) / 4 =
// 62, rto 112 + 248 = 360.
const RttCase kRttCases[] = {
    {"None", false, {}, 0, 0, 200},
    {"First100", false, {100}, 100, 50, 300},
    {"Then200", false, {100, 200}, 112, 62, 360},
    {"ZeroKeepsNoSample", false, {0}, 0, 0, 100},
    {"AfterZeroTheNextIsFirst", false, {0, 100}, 100, 50, 300},
    {"FromTheFutureIsIgnored", false, {-5}, 0, 0, 200},
    {"NoDelayFloor", true, {4}, 4, 2, 30},
    {"NoDelay", true, {40}, 40, 20, 120},
    // The largest sample a wrap-around clock allows; 7 * srtt and 4 * rttvar exceed 32 bits.
    {"Largest", false, {INT32_MAX}, INT32_MAX, INT32_MAX / 2, 60000},
    {"LargestTwice", false, {INT32_MAX, INT32_MAX}, INT32_MAX, 805306367, 60000},
    {"LargestThenSmall", false, {INT32_MAX, 1}, 1879048191, 1342177278, 60000},
};

INSTANTIATE_TEST_SUITE_P(Samples,
                         KcpRtt,
                         ::testing::ValuesIn(kRttCases),
                         [](const ::testing::TestParamInfo<RttCase>& info) {
                           return info.param.name;
                         });

// --- Retransmission ---

struct BackoffCase {
  const char* name;
  int nodelay;
  uint32_t first_due;                      // after the first transmission at 0
  // Applied to the previous rto once per time-out, with the result capped at 2^30 in the test.
  std::function<uint32_t(uint32_t)> grow;  // a segment's rto after one more time-out
  int no_backoff = 0;
};

class KcpBackoff : public ::testing::TestWithParam<BackoffCase> {};

TEST_P(KcpBackoff, TimeOutsGrowTheSegmentsRtoAndMarkTheLinkDead) {
  const BackoffCase& c = GetParam();
  Capture out;
  Engine kcp = MakeEngine(&out);
  // Only the nodelay mode changes; -1 keeps interval, fast resend and congestion setting as they
  // were.
  ikcp_nodelay(kcp.get(), c.nodelay, -1, -1, -1);
  ikcp_nobackoff(kcp.get(), c.no_backoff);
  kcp->no_cwnd = 1;  // so that the first flush sends
  ASSERT_EQ(ikcp_send(kcp.get(), "x", 1), 0);
  ikcp_update(kcp.get(), 0);
  IKCPSEG* seg = FirstInFlight(kcp.get());
  ASSERT_NE(seg, nullptr);
  // The first transmission happens at 0 and the segment's first time-out falls at first_due.
  EXPECT_EQ(seg->resend_ts, c.first_due);
  EXPECT_EQ(seg->rto, 200u);

  // Flushes run directly at the due times; the clock wraps several times on the way.
  uint32_t expected_rto = 200;
  // Each round flushes one millisecond before the due time, expecting nothing, then exactly at it;
  // transmission counts the datagrams sent so far including the first.
  for (uint32_t transmission = 2; transmission <= 40; transmission++) {
    const uint32_t t = seg->resend_ts;
    out.datagrams.clear();
    kcp->current = t - 1;
    ikcp_flush(kcp.get());
    ASSERT_TRUE(out.datagrams.empty()) << "sent before it was due";
    kcp->current = t;
    ikcp_flush(kcp.get());
    ASSERT_EQ(out.datagrams.size(), 1u) << "transmission " << transmission;
    // Mirrors the cap: once the rto reaches 2^30 it stops growing, and repeated time-outs at that
    // size carry the clock around 2^32 several times.
    expected_rto = std::min<uint32_t>(c.grow(expected_rto), 1u << 30);
    ASSERT_EQ(seg->send_count, transmission);
    ASSERT_EQ(seg->rto, expected_rto) << "transmission " << transmission;
    // The next time-out lies ahead even once the rto no longer grows.
    ASSERT_GT(static_cast<int32_t>(seg->resend_ts - t), 0);
    // The link is marked dead once a segment has gone out dead_link_limit times, 20 by default.
    EXPECT_EQ(kcp->state, transmission >= 20 ? 0xFFFFFFFFu : 0u) << "transmission " << transmission;
    EXPECT_EQ(kcp->retransmits, transmission - 1);
  }
}

// Default doubles with a step of at least 200, nodelay 1 grows by half, nodelay 2 adds 100, and
// no_backoff keeps the rto fixed; the first time-out falls at 225 without nodelay and at 200 with
// it.
const BackoffCase kBackoffCases[] = {
    {"Default", 0, 225, [](uint32_t rto) { return rto + std::max(rto, 200u); }},
    {"NoDelay", 1, 200, [](uint32_t rto) { return rto + rto / 2; }},
    {"NoDelayLinear", 2, 200, [](uint32_t rto) { return rto + 100; }},
    {"NoBackoff", 1, 200, [](uint32_t rto) { return rto; }, 1},
    {"DefaultNoBackoff", 0, 225, [](uint32_t rto) { return rto; }, 1},
};

INSTANTIATE_TEST_SUITE_P(Modes,
                         KcpBackoff,
                         ::testing::ValuesIn(kBackoffCases),
                         [](const ::testing::TestParamInfo<BackoffCase>& info) {
                           return info.param.name;
                         });

TEST(KcpRetransmit, FastResendAfterOneSkipWhileSentAtMostFiveTimes) {
  Capture out;
  Engine kcp = MakeEngine(&out);
  // nodelay 1, interval 10, a fast resend after one skipping acknowledgement and no congestion
  // window.
  ikcp_nodelay(kcp.get(), 1, 10, 1, 1);
  for (const char* m : {"a", "b", "c", "d"})
    ASSERT_EQ(ikcp_send(kcp.get(), m, 1), 0);
  // now advances by 10 ms a round, far below the 200 ms rto, so every resend seen is a fast one.
  uint32_t now = 0;
  ikcp_update(kcp.get(), now);
  ASSERT_EQ(out.Take().size(), 4u);

  std::vector<uint32_t> resent;
  for (int round = 0; round < 8; round++) {
    // sn 2 acknowledged; its ts lies ahead of our clock, so no RTT sample is taken.
    ASSERT_EQ(Feed(kcp.get(), Control(kKcpCmdAck, 2, now + 100000)), 0);
    now += 10;
    ikcp_update(kcp.get(), now);
    for (const Segment& s : out.Take())
      resent.push_back(s.sn);
  }
  // sn 0 and 1 lay below the acknowledgement; sn 3 above it is never counted. Each goes
  // again while sent at most 5 times: 5 more transmissions, 6 in all.
  const std::vector<uint32_t> expected = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(resent, expected);
  // sn 0 is still the oldest unacknowledged segment: one first transmission plus five fast
  // resends.
  EXPECT_EQ(FirstInFlight(kcp.get())->send_count, 6u);
  // After the fast retransmissions: ssthresh is half the 4 in flight, cwnd that + 1.
  EXPECT_EQ(kcp->ssthresh, 2u);
  EXPECT_EQ(kcp->cwnd, 3u);
  EXPECT_EQ(kcp->cwnd_incr, 3u * kMss);
}

struct LossCase {
  const char* name;
  int no_cwnd;
  uint32_t ssthresh;  // half the effective window of the flush, at least 2
};

class KcpLossWindow : public ::testing::TestWithParam<LossCase> {};

TEST_P(KcpLossWindow, TimeOutShrinksTheCongestionWindow) {
  const LossCase& c = GetParam();
  Capture out;
  Engine kcp = MakeEngine(&out);
  kcp->no_cwnd = c.no_cwnd;
  // cwnd is forced to 20 so that the first update sends and the effective window of the time-out
  // flush is known.
  kcp->cwnd = 20;
  ASSERT_EQ(ikcp_send(kcp.get(), "x", 1), 0);
  ikcp_update(kcp.get(), 0);
  ASSERT_NE(FirstInFlight(kcp.get()), nullptr);
  // Flushing exactly at the segment's due time makes it time out once.
  kcp->current = FirstInFlight(kcp.get())->resend_ts;
  ikcp_flush(kcp.get());
  EXPECT_EQ(kcp->cwnd, 1u);
  EXPECT_EQ(kcp->cwnd_incr, kMss);
  EXPECT_EQ(kcp->ssthresh, c.ssthresh);
}

const LossCase kLossCases[] = {
    {"CongestionWindowLimits", 0, 10},  // min(32, 128, cwnd 20) = 20
    {"NoCongestionWindow", 1, 16},      // min(32, 128) = 32
};

INSTANTIATE_TEST_SUITE_P(Cases,
                         KcpLossWindow,
                         ::testing::ValuesIn(kLossCases),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                           return info.param.name;
                         });

TEST(KcpRetransmit, CongestionWindowGrowsWithAcknowledgements) {
  Capture out;
  Engine kcp = MakeEngine(&out);
  for (int i = 0; i < 10; i++)
    ASSERT_EQ(ikcp_send(kcp.get(), "x", 1), 0);
  // cwnd starts at 0: the first flush sends nothing and opens it to 1.
  ikcp_update(kcp.get(), 0);
  EXPECT_EQ(out.Take().size(), 0u);
  EXPECT_EQ(kcp->cwnd, 1u);
  ikcp_update(kcp.get(), 100);
  EXPECT_EQ(out.Take().size(), 1u);
  // Slow start: each advancing datagram adds one segment, up to ssthresh 2.
  ASSERT_EQ(Feed(kcp.get(), Control(kKcpCmdAck, 0, 0)), 0);
  EXPECT_EQ(kcp->cwnd, 2u);
  EXPECT_EQ(kcp->cwnd_incr, 2u * kMss);
  ikcp_update(kcp.get(), 200);
  EXPECT_EQ(out.Take().size(), 2u);
  // Congestion avoidance from there: the byte counter grows by mss^2 / incr + mss / 16.
  Segment ack = Control(kKcpCmdAck, 1, 0);
  // Besides acknowledging sn 1, recv_next 2 tells the sender that every sn below 2 has arrived.
  ack.recv_next = 2;
  ASSERT_EQ(Feed(kcp.get(), ack), 0);
  EXPECT_EQ(kcp->cwnd, 2u);
  // 2 * 1374 + 1374 / 2 + 1374 / 16 = 3520 bytes, while cwnd stays at 2.
  EXPECT_EQ(kcp->cwnd_incr, 2 * kMss + kMss / 2 + kMss / 16);
}

// --- Clock ---

struct ClockCase {
  const char* name;
  int64_t offset;  // from next_flush
  bool flushes;
  // Expected next_flush as an offset from the time given to the second update, or unchanged when
  // no flush happened.
  int64_t next_flush;  // relative to the time given; INT64_MIN: unchanged
};

class KcpClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(KcpClock, UpdateFlushesOnScheduleAndResynchronisesAfterJumps) {
  const ClockCase& c = GetParam();
  // A start 256 ms below the wrap makes the due time and the late cases cross 2^32.
  for (uint32_t start : {1000u, 0xFFFFFF00u}) {
    Capture out;
    Engine kcp = MakeEngine(&out);
    ikcp_update(kcp.get(), start);
    const uint32_t next = kcp->next_flush;
    ASSERT_EQ(next, start + 100);
    ASSERT_EQ(ikcp_send(kcp.get(), "x", 1), 0);
    // The unsigned cast turns a negative offset into a subtraction, so early and backward cases
    // work at both starts.
    const uint32_t t = next + static_cast<uint32_t>(c.offset);
    ikcp_update(kcp.get(), t);
    EXPECT_EQ(!out.datagrams.empty(), c.flushes) << "start " << start;
    const uint32_t expected =
        c.next_flush == INT64_MIN ? next : t + static_cast<uint32_t>(c.next_flush);
    EXPECT_EQ(kcp->next_flush, expected) << "start " << start;
  }
}

// Due and slightly late updates keep the schedule (30 late gives 70 to the next flush); an update
// an interval or more behind restarts it at 100 from now. A backward jump of exactly 10000 is
// treated as early, one of 10001 flushes at once.
const ClockCase kClockCases[] = {
    {"Due", 0, true, 100},
    {"Early", -1, false, INT64_MIN},
    {"Late", 30, true, 70},
    {"BehindByAnInterval", 100, true, 100},
    {"Late9999", 9999, true, 100},
    {"JumpForward10000", 10000, true, 100},
    {"JumpBack10000", -10000, false, INT64_MIN},
    {"JumpBack10001", -10001, true, 100},
};

INSTANTIATE_TEST_SUITE_P(Cases,
                         KcpClock,
                         ::testing::ValuesIn(kClockCases),
                         [](const ::testing::TestParamInfo<ClockCase>& info) {
                           return info.param.name;
                         });

TEST(KcpClock, FirstUpdateFlushesAtOnceAndNothingBefore) {
  Capture out;
  Engine kcp = MakeEngine(&out);
  // Without the congestion window the queued message is sent by the first flush.
  kcp->no_cwnd = 1;
  ASSERT_EQ(ikcp_send(kcp.get(), "x", 1), 0);
  ASSERT_EQ(Feed(kcp.get(), Data(0, "y")), 0);
  ikcp_flush(kcp.get());  // before the first update a flush does nothing
  EXPECT_TRUE(out.datagrams.empty());
  // Before the first update the check reports the time given, meaning the next update should run
  // at once.
  EXPECT_EQ(ikcp_check(kcp.get(), 5000), 5000u);
  ikcp_update(kcp.get(), 5000);
  const std::vector<Segment> segs = out.Segments();
  // The acknowledgement of the fed data comes before the data segment in the first flush.
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].cmd, kKcpCmdAck);
  EXPECT_EQ(segs[1].cmd, kKcpCmdPush);
}

// ikcp_check names the next flush, the one moment at which ikcp_update does work: a
// retransmission that falls due earlier still waits for that flush.
TEST(KcpClock, CheckNamesTheTimeUpdateNextHasWork) {
  Capture out;
  Engine kcp = MakeEngine(&out);
  kcp->no_cwnd = 1;
  ASSERT_EQ(ikcp_send(kcp.get(), "x", 1), 0);
  ikcp_update(kcp.get(), 0);
  ikcp_update(kcp.get(), 100);
  ikcp_update(kcp.get(), 200);
  out.datagrams.clear();
  // The segment went out at the update at 0; its time-out of 225 falls between the flushes at 200
  // and 300.
  ASSERT_EQ(FirstInFlight(kcp.get())->resend_ts, 225u);

  // Between flushes the check names the next one, 300, even though the retransmission was due at
  // 225.
  EXPECT_EQ(ikcp_check(kcp.get(), 201), 300u);
  EXPECT_EQ(ikcp_check(kcp.get(), 230), 300u);
  // The retransmission due at 225 waits although 230 is past it, because no flush falls due before
  // 300.
  ikcp_update(kcp.get(), 230);  // due, but no flush yet
  EXPECT_TRUE(out.datagrams.empty());
  EXPECT_EQ(ikcp_check(kcp.get(), 300), 300u);
  ikcp_update(kcp.get(), 300);
  EXPECT_EQ(out.datagrams.size(), 1u);
  // A jump of 10000 ms or more either way makes the next update flush at once.
  EXPECT_EQ(ikcp_check(kcp.get(), 300 + 100 + 10000), 300u + 100 + 10000);
  EXPECT_EQ(ikcp_check(kcp.get(), 400 - 10001), 400u - 10001);
  // 10000 back from 400 is not yet a jump, so the scheduled flush stands.
  EXPECT_EQ(ikcp_check(kcp.get(), 400 - 10000), 400u);
}

// --- Window probes ---

TEST(KcpProbe, AClosedRemoteWindowIsAskedAboutWithGrowingGaps) {
  Capture out;
  Engine kcp = MakeEngine(&out);
  // The first update flushes nothing here; it only starts the schedule so the window tell is
  // noticed at the next one.
  ikcp_update(kcp.get(), 0);
  Segment tell = Control(kKcpCmdWindowTell);
  tell.window = 0;
  ASSERT_EQ(Feed(kcp.get(), tell), 0);
  ASSERT_EQ(kcp->remote_window, 0u);

  std::vector<uint32_t> asks;
  for (uint32_t t = 100; t <= 60000; t += 100) {
    ikcp_update(kcp.get(), t);
    for (const Segment& s : out.Take()) {
      if (s.cmd == kKcpCmdWindowAsk)
        asks.push_back(t);
    }
  }
  // First seen closed at 100: asks 7000 ms later, then 10500 and 15750 apart, and so on.
  ASSERT_GE(asks.size(), 4u);
  EXPECT_EQ(asks[0], 7100u);
  EXPECT_EQ(asks[1], 7100u + 10500);
  // The third gap of 15750 ms (1.5 times 10500) ends at 33350, so the ask goes out at the next
  // update, 33400.
  EXPECT_EQ(asks[2], 7100u + 10500 + 15800);  // 15750 ends between two updates
  // An open window ends the probing.
  tell.window = 10;
  ASSERT_EQ(Feed(kcp.get(), tell), 0);
  ikcp_update(kcp.get(), 60100);
  // Both probe fields return to 0 once the remote window is open.
  EXPECT_EQ(kcp->probe_delay, 0u);
  EXPECT_EQ(kcp->probe_time, 0u);
}

TEST(KcpProbe, WithoutBackoffAClosedRemoteWindowIsAskedAboutEveryRto) {
  Capture out;
  Engine kcp = MakeEngine(&out);
  ikcp_nobackoff(kcp.get(), 1);
  ikcp_update(kcp.get(), 0);
  Segment tell = Control(kKcpCmdWindowTell);
  tell.window = 0;
  ASSERT_EQ(Feed(kcp.get(), tell), 0);
  // rto is still the default 200 because no RTT sample has been taken.
  ASSERT_EQ(kcp->rto, 200);

  std::vector<uint32_t> asks;
  for (uint32_t t = 100; t <= 2000; t += 100) {
    ikcp_update(kcp.get(), t);
    for (const Segment& s : out.Take()) {
      if (s.cmd == kKcpCmdWindowAsk)
        asks.push_back(t);
    }
  }
  // Seen closed at 100, the engine asks every 200 ms, one rto apart, from 300 on.
  const std::vector<uint32_t> expected = {300, 500, 700, 900, 1100, 1300, 1500, 1700, 1900};
  EXPECT_EQ(asks, expected);
}

struct TellCase {
  const char* name;
  // Brings the engine into a state in which it owes the peer a window tell.
  std::function<void(IKCPCB*)> cause;
  uint16_t window;  // announced in the tell
};

class KcpWindowTell : public ::testing::TestWithParam<TellCase> {};

TEST_P(KcpWindowTell, NextFlushTellsTheFreeWindow) {
  const TellCase& c = GetParam();
  Capture out;
  Engine kcp = MakeEngine(&out);
  // The first update and the clear leave only the tell from the cause to be captured at 100.
  ikcp_update(kcp.get(), 0);
  out.datagrams.clear();
  c.cause(kcp.get());
  ikcp_update(kcp.get(), 100);
  std::vector<Segment> tells;
  for (const Segment& s : out.Segments()) {
    if (s.cmd == kKcpCmdWindowTell)
      tells.push_back(s);
  }
  ASSERT_EQ(tells.size(), 1u);
  EXPECT_EQ(tells[0].window, c.window);
  EXPECT_EQ(tells[0].len, 0u);
  // The pending tell is cleared once the flush has sent it.
  EXPECT_EQ(kcp->probe_flags, 0u);
}

const TellCase kTellCases[] = {
    {"WindowAsk",
     [](IKCPCB* kcp) {
       // Three unread messages take three of the 128 receive slots, so the tell announces 125.
       for (uint32_t sn = 0; sn < 3; sn++)
         ASSERT_EQ(Feed(kcp, Data(sn, "m")), 0);
       ASSERT_EQ(Feed(kcp, Control(kKcpCmdWindowAsk)), 0);
     },
     125},
    {"QueueDrainsFromFull",
     [](IKCPCB* kcp) {
       // 130 in-order segments arrive; only 128 fit into recv_queue.
       for (uint32_t sn = 0; sn < 130; sn++)
         ASSERT_EQ(Feed(kcp, Data(sn, "m")), 0);
       ASSERT_EQ(kcp->recv_queue_count, 128u);
       ASSERT_EQ(kcp->recv_buf_count, 2u);  // held back while the queue is full
       char byte;
       ASSERT_EQ(ikcp_recv(kcp, &byte, 1), 1);
       ASSERT_EQ(kcp->recv_queue_count, 128u);  // one moved up from recv_buf
       ASSERT_EQ(ikcp_recv(kcp, &byte, 1), 1);
       // After three reads the queue holds 127 messages: the two held back moved up after the
       // first two reads, so the tell announces a window of 1.
       ASSERT_EQ(ikcp_recv(kcp, &byte, 1), 1);
     },
     1},
};

INSTANTIATE_TEST_SUITE_P(Causes,
                         KcpWindowTell,
                         ::testing::ValuesIn(kTellCases),
                         [](const ::testing::TestParamInfo<TellCase>& info) {
                           return info.param.name;
                         });

// --- Settings ---

TEST(KcpSettings, CreateGivesTheDefaults) {
  // A distinct user pointer shows that ikcp_create stores it unchanged.
  int user = 0;
  Engine kcp(ikcp_create(kConv, kTag, &user));
  ASSERT_NE(kcp, nullptr);
  EXPECT_EQ(kcp->conv, kConv);
  EXPECT_EQ(kcp->tag, kTag);
  EXPECT_EQ(kcp->user, &user);
  EXPECT_EQ(kcp->mtu, 1400u);
  EXPECT_EQ(kcp->mss, 1374u);
  EXPECT_EQ(kcp->state, 0u);
  EXPECT_EQ(kcp->ssthresh, 2u);
  EXPECT_EQ(kcp->rto, 200);
  EXPECT_EQ(kcp->min_rto, 100);
  EXPECT_EQ(kcp->send_window, 32u);
  EXPECT_EQ(kcp->recv_window, 128u);
  EXPECT_EQ(kcp->remote_window, 128u);
  EXPECT_EQ(kcp->cwnd, 0u);
  EXPECT_EQ(kcp->interval, 100u);
  // The first flush is scheduled one interval after time 0 before any update runs.
  EXPECT_EQ(kcp->next_flush, 100u);
  EXPECT_EQ(kcp->dead_link_limit, 20u);
  EXPECT_EQ(kcp->fast_resend, 0);
  EXPECT_EQ(kcp->fast_limit, 5);
  EXPECT_EQ(kcp->no_cwnd, 0);
  EXPECT_EQ(kcp->stream_mode, 0);
  EXPECT_EQ(kcp->nodelay, 0u);
  EXPECT_EQ(kcp->updated, 0u);
  EXPECT_EQ(kcp->acklist, nullptr);
  EXPECT_EQ(kcp->output, nullptr);
  EXPECT_EQ(kcp->log_writer, nullptr);
  EXPECT_EQ(ikcp_waitsnd(kcp.get()), 0);
}

struct SettingCase {
  const char* name;
  // Returns the setter's result, which the case compares with result.
  std::function<int(IKCPCB*)> apply;
  int result;
  std::function<void(const IKCPCB*)> check;
};

class KcpSettings : public ::testing::TestWithParam<SettingCase> {};

TEST_P(KcpSettings, Apply) {
  const SettingCase& c = GetParam();
  Engine kcp = MakeEngine();
  EXPECT_EQ(c.apply(kcp.get()), c.result);
  c.check(kcp.get());
}

const SettingCase kSettingCases[] = {
    {"ClientNoDelay", [](IKCPCB* k) { return ikcp_nodelay(k, 1, 2, 1, 1); }, 0,
     [](const IKCPCB* k) {
       EXPECT_EQ(k->nodelay, 1u);
       EXPECT_EQ(k->min_rto, 30);
       EXPECT_EQ(k->rto, 200);  // changes only with the next sample
       EXPECT_EQ(k->interval, 10u);
       EXPECT_EQ(k->fast_resend, 1);
       EXPECT_EQ(k->no_cwnd, 1);
     }},
    {"NoDelayOffAndClamped", [](IKCPCB* k) { return ikcp_nodelay(k, 0, 20000, -1, -1); }, 0,
     [](const IKCPCB* k) {
       EXPECT_EQ(k->min_rto, 100);
       EXPECT_EQ(k->interval, 5000u);
       EXPECT_EQ(k->fast_resend, 0);
       EXPECT_EQ(k->no_cwnd, 0);
     }},
    {"NoDelayNegativesKeep",
     [](IKCPCB* k) {
       ikcp_nodelay(k, 2, 40, 3, 1);
       // Negative arguments leave each setting as the first call made it; nodelay 2 also uses a
       // min_rto of 30.
       return ikcp_nodelay(k, -1, -1, -1, -1);
     },
     0,
     [](const IKCPCB* k) {
       EXPECT_EQ(k->nodelay, 2u);
       EXPECT_EQ(k->min_rto, 30);
       EXPECT_EQ(k->interval, 40u);
       EXPECT_EQ(k->fast_resend, 3);
       EXPECT_EQ(k->no_cwnd, 1);
     }},
    {"IntervalLow", [](IKCPCB* k) { return ikcp_interval(k, 5); }, 0,
     [](const IKCPCB* k) { EXPECT_EQ(k->interval, 10u); }},
    {"WindowsSmallReceiveRaised", [](IKCPCB* k) { return ikcp_wndsize(k, 0, 64); }, 0,
     [](const IKCPCB* k) {
       EXPECT_EQ(k->send_window, 32u);
       EXPECT_EQ(k->recv_window, 128u);
     }},
    {"WindowsTaken", [](IKCPCB* k) { return ikcp_wndsize(k, 64, 256); }, 0,
     [](const IKCPCB* k) {
       EXPECT_EQ(k->send_window, 64u);
       EXPECT_EQ(k->recv_window, 256u);
     }},
    {"MtuTooSmall", [](IKCPCB* k) { return ikcp_setmtu(k, 49); }, -1,
     [](const IKCPCB* k) {
       EXPECT_EQ(k->mtu, 1400u);
       EXPECT_EQ(k->mss, 1374u);
     }},
    {"MtuSmallest", [](IKCPCB* k) { return ikcp_setmtu(k, 50); }, 0,
     [](const IKCPCB* k) {
       EXPECT_EQ(k->mtu, 50u);
       EXPECT_EQ(k->mss, 24u);
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases,
                         KcpSettings,
                         ::testing::ValuesIn(kSettingCases),
                         [](const ::testing::TestParamInfo<SettingCase>& info) {
                           return info.param.name;
                         });

// A null block is accepted and the call reports 0.
TEST(KcpSettings, WindowSizeOfANullBlockDoesNothing) {
  EXPECT_EQ(ikcp_wndsize(nullptr, 10, 10), 0);
}

// Segments made before the MTU shrank keep their size: each goes out whole, alone in its
// datagram, and the transmit buffer holds it.
TEST(KcpSettings, SegmentsMadeBeforeTheMtuShrankStillGoOutWhole) {
  Capture out;
  Engine kcp = MakeEngine(&out);
  kcp->no_cwnd = 1;
  // The 1374-byte segment is queued before the MTU shrinks and is not split afterwards.
  const std::string big = Pattern(kMss, 5);
  ASSERT_EQ(ikcp_send(kcp.get(), big.data(), kMss), 0);
  ASSERT_EQ(ikcp_setmtu(kcp.get(), 50), 0);
  ASSERT_EQ(ikcp_send(kcp.get(), "small", 5), 0);
  ikcp_update(kcp.get(), 0);
  ASSERT_EQ(out.datagrams.size(), 2u);
  // The big segment alone fills a 1400-byte datagram; the small one follows in its own 31-byte
  // datagram.
  EXPECT_EQ(out.datagrams[0].size(), kKcpHeaderSize + kMss);
  EXPECT_EQ(out.datagrams[1].size(), kKcpHeaderSize + 5);

  // A peer with the default MTU receives both messages unchanged.
  Engine peer = MakeEngine();
  for (const std::string& d : out.datagrams)
    ASSERT_EQ(Feed(peer.get(), d), 0);
  EXPECT_TRUE(Take(peer.get()) == big);
  EXPECT_EQ(Take(peer.get()), "small");
}

// --- Allocation ---

struct Allocations {
  // count is compared with fail_at after incrementing, so count includes the failing attempt too.
  static int fail_at;  // 1-based index of the allocation that fails; 0: none
  static int count;
  // Successful allocations minus releases of non-null pointers; 0 after a test means every block
  // was freed.
  static int outstanding;

  static void* Allocate(size_t size) {
    if (++count == fail_at)
      return nullptr;
    outstanding++;
    return malloc(size);
  }
  // free(nullptr) does nothing, so only real blocks lower outstanding.
  static void Release(void* p) {
    if (p)
      outstanding--;
    free(p);
  }
};
int Allocations::fail_at = 0;
int Allocations::count = 0;
int Allocations::outstanding = 0;

class KcpAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
    Allocations::fail_at = 0;
    Allocations::count = 0;
    Allocations::outstanding = 0;
    // Every allocation and release of the engine goes through the counters from here on.
    ikcp_allocator(&Allocations::Allocate, &Allocations::Release);
  }
  void TearDown() override { ikcp_allocator(nullptr, nullptr); }
  // The next allocation after `after` more succeed fails.
  static void FailAfter(int after) { Allocations::fail_at = Allocations::count + after + 1; }
};

TEST_F(KcpAllocation, CreateFailsCleanlyAndReleaseFreesEverything) {
  // A failure of the second allocation must free the first, so outstanding stays 0 either way.
  for (int after : {0, 1}) {  // the block, then its transmit buffer
    FailAfter(after);
    EXPECT_EQ(ikcp_create(kConv, kTag, nullptr), nullptr);
    EXPECT_EQ(Allocations::outstanding, 0);
  }
  Allocations::fail_at = 0;
  {
    Capture out;
    Engine kcp = MakeEngine(&out);
    // Two 5000-byte messages give segments in send_buf and send_queue, even sn into recv_buf out
    // of order, and acknowledgements that need a list; release must free all of them.
    const std::string m = Pattern(5000, 1);
    ASSERT_EQ(ikcp_send(kcp.get(), m.data(), 5000), 0);
    ikcp_update(kcp.get(), 0);
    ASSERT_EQ(ikcp_send(kcp.get(), m.data(), 5000), 0);
    for (uint32_t sn = 0; sn < 20; sn += 2)
      ASSERT_EQ(Feed(kcp.get(), Data(sn, "x")), 0);
    // sn 1 fills the gap after sn 0, moving the waiting segments into recv_queue before release.
    ASSERT_EQ(Feed(kcp.get(), Data(1, "x")), 0);
    EXPECT_GT(Allocations::outstanding, 4);
  }
  EXPECT_EQ(Allocations::outstanding, 0);
}

TEST_F(KcpAllocation, SendKeepsTheFragmentsMadeBeforeAFailure) {
  Engine kcp = MakeEngine();
  const std::string m = Pattern(3 * kMss, 2);
  // The first two fragments are allocated; the third fails, and the call returns -2 with the two
  // kept in the queue.
  FailAfter(2);
  EXPECT_EQ(ikcp_send(kcp.get(), m.data(), 3 * kMss), -2);
  EXPECT_EQ(kcp->send_queue_count, 2u);
}

TEST_F(KcpAllocation, MtuChangeThatCannotAllocateChangesNothing) {
  Engine kcp = MakeEngine();
  // The old buffer pointer is kept to show the block was neither freed nor replaced.
  char* const buffer = kcp->buffer;
  FailAfter(0);
  EXPECT_EQ(ikcp_setmtu(kcp.get(), 500), -2);
  EXPECT_EQ(kcp->mtu, 1400u);
  EXPECT_EQ(kcp->mss, 1374u);
  EXPECT_EQ(kcp->buffer, buffer);
}

// A data segment that cannot be stored is not acknowledged either, so that the peer sends
// it again instead of dropping data we never kept.
TEST_F(KcpAllocation, UnstoredDataIsNotAcknowledged) {
  // Both failures leave the same state: nothing stored, nothing acknowledged, recv_next unchanged.
  for (int after : {0, 1}) {  // the segment's record, then the first acknowledgement list
    Capture out;
    Engine kcp = MakeEngine(&out);
    ikcp_update(kcp.get(), 0);
    const std::string datagram = Encode(Data(0, "hello"));
    FailAfter(after);
    // ikcp_input still reports 0; the refusal shows only in the engine's fields.
    EXPECT_EQ(Feed(kcp.get(), datagram), 0);
    EXPECT_EQ(kcp->ack_count, 0u) << "after " << after;
    EXPECT_EQ(Stored(kcp.get()), 0u) << "after " << after;
    EXPECT_EQ(kcp->recv_next, 0u);
    ikcp_update(kcp.get(), 100);
    // No acknowledgement is sent, so the peer's timer will repeat the segment.
    EXPECT_TRUE(out.datagrams.empty());

    // The peer's retransmission is then stored and acknowledged.
    EXPECT_EQ(Feed(kcp.get(), datagram), 0);
    EXPECT_EQ(Take(kcp.get()), "hello");
    ikcp_update(kcp.get(), 200);
    const std::vector<Segment> segs = out.Segments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, kKcpCmdAck);
    EXPECT_EQ(segs[0].sn, 0u);
  }
}

TEST_F(KcpAllocation, AcknowledgementListGrowsByDoubling) {
  Engine kcp = MakeEngine();
  for (uint32_t sn = 0; sn < 9; sn++)
    ASSERT_EQ(Feed(kcp.get(), Data(sn, "x")), 0);
  // Nine acknowledgements outgrew the list, whose capacity is now 16.
  EXPECT_EQ(kcp->ack_capacity, 16u);
  // A failure to grow it again refuses the data that needed it, nothing else.
  for (uint32_t sn = 9; sn < 16; sn++)
    ASSERT_EQ(Feed(kcp.get(), Data(sn, "x")), 0);
  FailAfter(1);
  // The segment's own record is allocated and the list's growth fails; sn 16 is dropped, so
  // recv_next stays 16 while ikcp_input still returns 0.
  ASSERT_EQ(Feed(kcp.get(), Data(16, "x")), 0);
  EXPECT_EQ(kcp->ack_count, 16u);
  EXPECT_EQ(kcp->recv_next, 16u);
}

// --- Logging ---

TEST(KcpLog, LinesGoToTheWriterOnlyForEnabledCategories) {
  struct Recorder {
    std::vector<std::string> lines;
    // Output accepts every datagram so flushing needs no capture.
    static int Output(const char*, int, IKCPCB*, void*) { return 0; }
    static void Write(const char* text, IKCPCB* /*kcp*/, void* user) {
      static_cast<Recorder*>(user)->lines.emplace_back(text);
    }
  } recorder;
  Engine kcp(ikcp_create(kConv, kTag, &recorder));
  kcp->output = &Recorder::Output;
  kcp->log_writer = &Recorder::Write;
  // The first update sends the queued byte with the log mask still 0, so nothing is written.
  kcp->no_cwnd = 1;
  ASSERT_EQ(ikcp_send(kcp.get(), "x", 1), 0);
  ikcp_update(kcp.get(), 0);
  EXPECT_TRUE(recorder.lines.empty());  // log_mask 0

  kcp->log_mask =
      kKcpLogInput | kKcpLogInData | kKcpLogInAck | kKcpLogInProbe | kKcpLogInWindow | kKcpLogRecv;
  Segment data = Data(0, "ab");
  data.ts = 7;
  // One datagram of four segments: 28 + 26 * 3 = 106 bytes. The acknowledgement's sn 0 matches the
  // byte sent earlier, and its ts of 0 at current 0 gives an RTT of 0, hence rto=100.
  ASSERT_EQ(
      Feed(kcp.get(), Encode(data) + Encode(Control(kKcpCmdAck, 0, 0)) +
                          Encode(Control(kKcpCmdWindowAsk)) + Encode(Control(kKcpCmdWindowTell))),
      0);
  EXPECT_EQ(Take(kcp.get()), "ab");
  kcp->log_mask = kKcpLogOutput;
  // The acknowledgement for sn 0 and the window tell answering the ask take 2 * 26 = 52 bytes.
  ikcp_update(kcp.get(), 100);  // one datagram: the acknowledgement and a window tell
  const std::vector<std::string> expected = {
      "[RI] 106 bytes", "input psh: sn=0 ts=7", "input ack: sn=0 rtt=0 rto=100",
      "input probe",    "input wins: 128",      "recv sn=0",
      "[RO] 52 bytes"};
  EXPECT_EQ(recorder.lines, expected);
}

// --- Preconditions ---

TEST(KcpDeathTest, PreconditionsAreAsserted) {
  // Each death message must contain the asserted expression, so the checks name which precondition
  // failed.
  EXPECT_DEATH(ikcp_release(nullptr), "kcp");
  EXPECT_DEATH(ikcp_peeksize(nullptr), "kcp");
  EXPECT_DEATH(ikcp_recv(nullptr, nullptr, 0), "kcp");
  EXPECT_DEATH(
      {
        Engine kcp = MakeEngine();
        kcp->mss = 0;
        ikcp_send(kcp.get(), "x", 1);
      },
      "kcp->mss > 0");
  EXPECT_DEATH(
      {
        Engine kcp = MakeEngine();
        kcp->no_cwnd = 1;
        ikcp_send(kcp.get(), "x", 1);
        ikcp_update(kcp.get(), 0);
      },
      "kcp->output");
}

}  // namespace
