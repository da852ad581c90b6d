/*
 * Keeps the list of origins allowed to read answers and picks the one to name for each request.
 * Allow brings each configured text into one normal form through NormalizeOrigin and stores it;
 * AllowedOrigin compares a request's Origin with the stored texts byte by byte, without
 * normalising it. any_ and a non-empty origins_ exclude each other, which Allow enforces. Results
 * may point into origins_, so finish the Allow calls before answering requests.
 */
#include "embedded/cors.h"

#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/http/field.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include "classlib/text.h"

namespace tolvexap::embedded {
namespace {

template <class View>
std::string_view Std(View view) {
  return {view.data(), view.size()};
}

bool IsScheme(std::string_view scheme) {
  if (scheme.empty() || !IsAlpha(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// A dotted IPv4 address passes by the same characters as a name. Empty labels are refused at the
// start and in the middle, but one trailing dot is let through.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.find("..") != std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_'; });
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

std::optional<std::string> NormalizeOrigin(std::string_view text, std::string& error) {
  const auto fail = [&](std::string_view why) {
    error = "'" + std::string(text) + "' is no origin: " + std::string(why);
    return std::nullopt;
  };
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || !IsScheme(text.substr(0, scheme_end))) {
    return fail("expected scheme://host[:port], like https://www.example.org");
  }
  const std::string scheme = Lower(text.substr(0, scheme_end));
  const std::string_view authority = text.substr(scheme_end + 3);
  if (const std::size_t path = authority.find_first_of("/?#"); path != std::string_view::npos) {
    return fail("an origin has no path, query or fragment (" + std::string(text.substr(0, scheme_end + 3 + path)) +
                ", perhaps)");
  }
  // Checked before the host is split off, as user:pw@host would otherwise be reported as a bad
  // port.
  if (authority.find('@') != std::string_view::npos) return fail("an origin names no user");

  // The host: a name, an IPv4 address or a bracketed IPv6 one
  std::string host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    boost::system::error_code ec;
    const auto address = close == std::string_view::npos
                             ? boost::asio::ip::address_v6()
                             : boost::asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)), ec);
    if (close == std::string_view::npos || ec || address.scope_id() != 0) return fail("a bad IPv6 address");
    // Printing the parsed address gives one spelling for all: [0:0:0:0:0:0:0:1] becomes [::1].
    host = "[" + address.to_string() + "]";
    rest = authority.substr(close + 1);
  } else {
    const std::size_t colon = authority.find(':');
    if (!IsHostName(authority.substr(0, colon))) return fail("a bad host name");
    host = Lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }

  // The port, left out where it is the scheme's own
  unsigned port = 0;
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first character that is no digit, so the end is compared too: 80a
    // fails. Text straight after a "]" fails for lack of the colon.
    if (rest.front() != ':' || digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit) ||
        ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return fail("the port must be 1 to 65535");
    }
  }
  // Port 0 means "none given" from here on, which is why a written 0 is refused above. Only the
  // scheme's own default goes: http with 443 keeps it.
  if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) port = 0;
  std::string origin = scheme + "://" + host;
  if (port != 0) origin += ":" + std::to_string(port);
  return origin;
}

bool CorsPolicy::Allow(std::string_view text, std::string& error) {
  if (text == "*") {
    if (!origins_.empty()) {
      error = "'*' allows every origin: it cannot join a list of them";
      return false;
    }
    any_ = true;
    return true;
  }
  if (any_) {
    error = "'*' allows every origin already: drop it to allow " + std::string(text) + " alone";
    return false;
  }
  std::optional<std::string> origin = NormalizeOrigin(text, error);
  if (!origin) return false;
  // Compared after normalising, so a second spelling of a listed origin adds nothing and still
  // succeeds.
  if (std::find(origins_.begin(), origins_.end(), *origin) == origins_.end()) origins_.push_back(std::move(*origin));
  return true;
}

std::string_view CorsPolicy::AllowedOrigin(const boost::beast::http::fields& request) const {
  if (any_) return "*";
  // A request with no Origin, or with several, matches nothing.
  if (origins_.empty() || request.count(boost::beast::http::field::origin) != 1) return {};
  const std::string_view origin = Std(request[boost::beast::http::field::origin]);
  const auto listed = std::find(origins_.begin(), origins_.end(), origin);
  if (listed == origins_.end()) return {};
  // Returns the stored text, not the equal one from the request, so the view does not depend on
  // the request's lifetime.
  return *listed;
}

}  // namespace tolvexap::embedded
