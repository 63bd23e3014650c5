#include "rtc_base/ended_connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/socket_pair.h"

namespace rtc {
namespace {

// A descriptor that poll finds closed was closed behind the set's back, and by the time
// the set looks its number may be another file's: the set lets it go without a close.
TEST(EndedConnectionsTest, ADescriptorFoundClosedIsLetGoWithoutClosingItsNumber) {
  EndedConnections set;
  zek_test::SocketPair pair;
  ASSERT_TRUE(pair.ok());
  const int descriptor = pair.fds[0];
  pair.fds[0] = -1;
  set.AdoptDescriptor(descriptor, std::string(), std::string(), -1, -1);
  ASSERT_EQ(1u, set.size());
  std::vector<pollfd> fds;
  set.AddPoll(&fds);
  ASSERT_EQ(1u, fds.size());

  // Closed between the poll and the look, and the number taken again.
  const int other = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(other, 0);
  close(descriptor);
  ASSERT_EQ(descriptor, dup2(other, descriptor));
  close(other);
  fds[0].revents = POLLNVAL;
  set.Serve(&fds);
  EXPECT_EQ(0u, set.size());
  EXPECT_NE(-1, fcntl(descriptor, F_GETFD)) << "the set closed another's descriptor";
  close(descriptor);
}

}  // namespace
}  // namespace rtc
