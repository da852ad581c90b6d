// A second local user for tests that need one (another user's directory, a
// process that is not the owner), made with useradd when missing.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvexap::testing {

inline constexpr const char* kSecondUserName = "tolvexap-test";

struct SecondUserIds {
  uid_t uid;
  gid_t gid;
};

// The user, made when missing; nullopt with why otherwise. `purpose` says
// why the test needs root, for its skip message.
inline std::optional<SecondUserIds> SecondUser(std::string& why, const std::string& purpose) {
  if (::geteuid() != 0) {
    why = "needs root: " + purpose;
    return std::nullopt;
  }
  if (::getpwnam(kSecondUserName) == nullptr) {
    const int rc = std::system("useradd -r -M -s /usr/sbin/nologin tolvexap-test >/dev/null 2>&1");
    (void)rc;
  }
  const passwd* entry = ::getpwnam(kSecondUserName);
  if (entry == nullptr) {
    why = "useradd could not make the user tolvexap-test";
    return std::nullopt;
  }
  return SecondUserIds{entry->pw_uid, entry->pw_gid};
}

}  // namespace tolvexap::testing
