// A cluster node's error reply over any bytes: a MOVED or ASK redirect it
// names parses to a slot in range and a node with a port, and written out
// again parses to the same redirect; any other text is no redirect.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/clusterslots.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_redirect: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<tolvexap::TRedirect> redirect = tolvexap::ParseRedirect(text);
  const bool named = text.substr(0, 6) == "MOVED " || text.substr(0, 4) == "ASK ";
  if (!redirect) return 0;
  if (!named) Fail("a redirect from text that names none");
  if (redirect->slot >= tolvexap::kClusterSlots) Fail("a slot out of range");
  if (redirect->node.port == 0) Fail("a node without a port");
  const bool v6 = redirect->node.host.find(':') != std::string::npos;
  const std::string again = std::string(redirect->kind == tolvexap::TRedirect::Kind::kAsk ? "ASK " : "MOVED ") +
                            std::to_string(redirect->slot) + " " + (v6 ? "[" : "") + redirect->node.host +
                            (v6 ? "]" : "") + ":" + std::to_string(redirect->node.port);
  const std::optional<tolvexap::TRedirect> reread = tolvexap::ParseRedirect(again);
  if (!reread || reread->kind != redirect->kind || reread->slot != redirect->slot || !(reread->node == redirect->node)) {
    Fail("a redirect written out again reads otherwise");
  }
  return 0;
}
