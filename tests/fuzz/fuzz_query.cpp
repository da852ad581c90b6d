// The query split and the counter-number rule over any bytes. The number is
// checked against strtoll (atol's rule in 64 bits) saturated to 32 bits, so a
// long number can never wrap onto another counter.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "counter/webmain.h"
#include "web/webrequest.h"

namespace {

using tolvexap::TStrings;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_query: %s\n", what);
  std::abort();
}

// atol's rule without its undefined overflow: strtoll clamps at 64 bits,
// then clamp to 32. strtoll stops at the first NUL like atol does.
std::int32_t ReferenceNumber(std::string_view text) {
  const std::string copy(text);
  errno = 0;
  const long long wide = std::strtoll(copy.c_str(), nullptr, 10);
  if (wide > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (wide < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(wide);
}

void CheckSplit(std::string_view query, const TStrings& fields) {
  if (query.empty()) {
    if (!fields.empty()) Fail("empty query gave entries");
    return;
  }
  // Split at each "&": the entries joined again give the query back.
  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].find('&') != std::string::npos) Fail("entry holds an &");
    if (i > 0) joined += '&';
    joined += fields[i];
  }
  if (joined != query) Fail("entries do not join back to the query");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The rule on the bare text, as a query field would hold it.
  if (tolvexap::ParseCounterNumber(text) != ReferenceNumber(text)) Fail("ParseCounterNumber differs from strtoll");

  // The same bytes as a whole query: split, then the request's number.
  const TStrings fields = tolvexap::SplitQueryFields(text);
  CheckSplit(text, fields);

  tolvexap::TRequestFields request_fields;
  request_fields.query = std::string(text);
  const tolvexap::TWebRequest request(std::move(request_fields));
  if (request.QueryFields() != fields) Fail("TWebRequest splits differently");
  const std::int32_t expected = fields.empty() ? 0 : ReferenceNumber(fields[0]);
  if (tolvexap::CounterNumber(request) != expected) Fail("CounterNumber is not the rule over entry 0");
  return 0;
}
