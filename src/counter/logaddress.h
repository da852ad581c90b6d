// How much of the client's address the access log keeps: all of it (the
// default), its network part, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvexap {

enum class TLogAddressForm {
  kFull,       // the address as the host gives it, and the HOST line
  kTruncated,  // IPv4 /24, IPv6 /48, the rest zero; no HOST line
  kNone,       // "-"; no HOST line
};

// "full", "truncated" or "none"; nothing for any other text.
std::optional<TLogAddressForm> ParseLogAddressForm(std::string_view text);
inline constexpr const char* kLogAddressForms = "full, truncated or none";

// The form in force for the whole process; kFull until set.
// REQUIRES: no request is in progress.
void SetLogAddressForm(TLogAddressForm form);
TLogAddressForm LogAddressForm();

// What the IP line holds for `address` in `form`. Truncated, an IPv4
// address keeps its first 24 bits, an IPv6 one its first 48 (an
// IPv4-mapped one is taken as its IPv4 address), written in canonical
// text; anything that is not an address reads "-", and no address stays
// none. In kNone, every address reads "-".
std::string LoggedAddress(std::string_view address, TLogAddressForm form);

}  // namespace tolvexap
