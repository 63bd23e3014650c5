#ifndef TESTS_SUPPORT_OPEN_SOCKETS_H_
#define TESTS_SUPPORT_OPEN_SOCKETS_H_

#include <stdint.h>

namespace zek_test {

// Both read /proc alone and touch no descriptor, so a test may count while another
// thread closes one.

// The descriptors this process has open.
int CountOpenDescriptors();

// The descriptors of this process that are TCP sockets whose peer is on `port`: a
// client's connections to a loopback server, and not the server's own ends of them.
int CountSocketsConnectedTo(uint16_t port);

}  // namespace zek_test

#endif  // TESTS_SUPPORT_OPEN_SOCKETS_H_
