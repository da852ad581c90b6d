/*
 * Reduces a client's address to the text the access log keeps. A process-wide form is stored and
 * read here, but LoggedAddress works only from the form its caller passes, so the conversion
 * itself touches no shared state.
 */
#include "counter/logaddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <string>

namespace tolvexap {
namespace {

constexpr std::string_view kNoAddress = "-";

// Relaxed order is enough: the value stands alone and publishes no other data.
std::atomic<TLogAddressForm> g_form{TLogAddressForm::kFull};

std::string Truncated(std::string_view address) {
  // inet_pton wants a NUL-terminated text; a zone ("fe80::1%eth0") names
  // this host's interface, and goes.
  std::string text(address.substr(0, address.find('%')));
  if (text.size() >= INET6_ADDRSTRLEN) return std::string(kNoAddress);
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    auto* bytes = reinterpret_cast<unsigned char*>(&v4.s_addr);
    bytes[3] = 0;
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr ? out : std::string(kNoAddress);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(kNoAddress);
  // An IPv4 client of a dual-stack socket: its IPv4 network, not ::.
  const std::size_t keep = IN6_IS_ADDR_V4MAPPED(&v6) ? 15 : 6;
  std::memset(v6.s6_addr + keep, 0, sizeof v6.s6_addr - keep);
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out) != nullptr ? out : std::string(kNoAddress);
}

}  // namespace

std::optional<TLogAddressForm> ParseLogAddressForm(std::string_view text) {
  if (text == "full") return TLogAddressForm::kFull;
  if (text == "truncated") return TLogAddressForm::kTruncated;
  if (text == "none") return TLogAddressForm::kNone;
  return std::nullopt;
}

void SetLogAddressForm(TLogAddressForm form) { g_form.store(form, std::memory_order_relaxed); }

TLogAddressForm LogAddressForm() { return g_form.load(std::memory_order_relaxed); }

std::string LoggedAddress(std::string_view address, TLogAddressForm form) {
  switch (form) {
    case TLogAddressForm::kFull: return std::string(address);
    case TLogAddressForm::kNone: return std::string(kNoAddress);
    case TLogAddressForm::kTruncated: break;
  }
  // Empty text would fail both parses and read "-", so it is answered before Truncated.
  return address.empty() ? std::string() : Truncated(address);
}

}  // namespace tolvexap
