// A listening TCP socket of a test's own on a free loopback port, for the
// fake servers the tests put where a real peer would be.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>

#include "classlib/descriptor.h"

namespace tolvexap::testing {

// Listens with `backlog` on 127.0.0.1 at a port the system picks, given in
// `port`. Throws when it cannot.
inline UniqueFd ListenOnLoopback(int backlog, std::uint16_t& port) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!listener || ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.Get(), backlog) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no listening loopback socket");
  }
  port = ntohs(address.sin_port);
  return listener;
}

}  // namespace tolvexap::testing
