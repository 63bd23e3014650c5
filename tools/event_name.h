/*
 * Maps seven of the core's event codes to the short names the tools print beside each code's
 * number; any other value gets the generic name "event".
 */
#ifndef TOOLS_EVENT_NAME_H_
#define TOOLS_EVENT_NAME_H_

#include "src/libzekcore.h"

namespace zek_tools {

// The name the tools print for one of the core's events.
inline const char* EventName(tavix::im::ZEkEventCode code) {
  switch (code) {
    case tavix::im::kEventConnected:
      return "connected";
    case tavix::im::kEventConnectFailed:
      return "connect failed";
    case tavix::im::kEventServerClosed:
      return "server closed";
    case tavix::im::kEventDisconnected:
      return "disconnected";
    case tavix::im::kEventReconnecting:
      return "reconnecting";
    case tavix::im::kEventReconnected:
      return "reconnected";
    case tavix::im::kEventReconnectStopped:
      return "reconnect stopped";
  }
  // A code matching none of the cases above, such as an int cast to the enum, ends here with a
  // name rather than falling off the function.
  return "event";
}

}  // namespace zek_tools

#endif  // TOOLS_EVENT_NAME_H_
