// A loopback port for a test: one on which nothing listens now.
#pragma once

#include <cstdint>

#include "transport/tcp.h"

namespace vonra::support {

// A TCP port of 127.0.0.1 that the system has just given out and that was
// let go again: nothing listens on it now (0 when none could be had). A
// test that listens on it later may meet another program there first.
inline std::uint16_t FreePort() {
  auto listener = transport::TCPListener::Listen(0);
  return listener ? (*listener)->Port() : 0;
}

}  // namespace vonra::support
