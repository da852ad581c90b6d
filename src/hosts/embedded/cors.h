// Which pages of other origins may read the counter's answers
// (--cors-origin): every origin ("*"), or those of a list, each answered
// with its own name and a Vary: Origin, so that no cache hands one page's
// answer to another.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexap::embedded {

// "scheme://host[:port]" as a browser sends it in Origin: scheme and host
// in lower case, the default port of http and https left out; nullopt, with
// why in error, for text that is no such origin (a path, a user, a query).
std::optional<std::string> NormalizeOrigin(std::string_view text, std::string& error);

class CorsPolicy {
 public:
  // Allows "*" (every origin) or one origin more; false, with why in
  // error, when text is neither, or "*" would join a list.
  bool Allow(std::string_view text, std::string& error);

  // Whether answers say anything of origins at all.
  bool Empty() const { return !any_ && origins_.empty(); }
  // Whether a list is in force: answers then depend on Origin.
  bool Varies() const { return !origins_.empty(); }

  // What Access-Control-Allow-Origin says to this request: "*", or its one
  // Origin when listed, else nothing. Views the policy's own text.
  std::string_view AllowedOrigin(const boost::beast::http::fields& request) const;

 private:
  bool any_ = false;
  std::vector<std::string> origins_;  // normalised
};

}  // namespace tolvexap::embedded
