/*
 * Sends the given state as one datagram to the unix socket the environment names, and hands a
 * failure back as text instead of throwing.
 */
#include "embedded/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "classlib/descriptor.h"
#include "classlib/hostlog.h"

namespace tolvexap::embedded {
std::string NotifyServiceManager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || *name == '\0') return {};
  const std::string_view path(name);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The check for an empty name above lets front() read a byte; a name that fills sun_path exactly
  // passes, since the length passed to sendto bounds it.
  if ((path.front() != '/' && path.front() != '@') || path.size() > sizeof address.sun_path) {
    return "NOTIFY_SOCKET " + std::string(path) + ": not a unix socket name this server can use";
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract name: a leading NUL, and the length says where it ends.
  if (path.front() == '@') address.sun_path[0] = '\0';
  // Counts only the bytes used: "@name" gives the offset of sun_path plus 5. With the whole
  // structure's size, the zero padding would become part of an abstract name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return "NOTIFY_SOCKET " + std::string(path) + ": no socket to send from: " + ErrnoText(errno);
  const ssize_t sent = ::sendto(socket.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  if (sent < 0) return "NOTIFY_SOCKET " + std::string(path) + ": cannot send: " + ErrnoText(errno);
  if (static_cast<std::size_t>(sent) != state.size()) return "NOTIFY_SOCKET " + std::string(path) + ": sent in part";
  return {};
}

}  // namespace tolvexap::embedded
