// The whole road of one request through TWebApplication and TWebModule1 in a
// temp data directory: any method, path, query and client fields. Whatever
// they hold, the answer is the action's (or the info page), a counting path
// adds exactly one to its counter, and only /png, /svg and /dmy grow the log.
#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "counter/counterfile.h"
#include "counter/webmain.h"
#include "fuzz_fixture.h"
#include "web/webapp.h"
#include "web/webrequest.h"

namespace {

using tolvexap::TWebResponse;

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_dispatch: %s %s\n", what, detail.c_str());
  std::abort();
}

// The eight-byte PNG signature followed by plain letters, not a picture that decodes. That is
// enough, as /dmy is checked byte for byte against it.
const std::vector<std::uint8_t> kBeacon = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 'b', 'e', 'a', 'c', 'o', 'n'};
constexpr std::uintmax_t kLogLimit = 8u << 20;  // bytes of log kept before it is cleared

// The directory is declared first, so it exists before the application and outlives it. Counters
// and logs carry over from one input to the next, which is why the checks compare before with
// after and expect no fixed values.
struct Fixture {
  tolvexap::fuzzing::CounterDataDir dir{kBeacon};
  tolvexap::TWebApplication app;
  Fixture() { app.RegisterModuleClass<tolvexap::TWebModule1>(); }
};

// Sums the files whose names start with "a_", so a new record shows as growth whichever of them it
// went to.
std::uintmax_t LogBytes(const Fixture& fx) {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fx.dir.Path())) {
    if (entry.path().filename().string().rfind("a_", 0) == 0) total += entry.file_size();
  }
  return total;
}

// Must select files by the same prefix as LogBytes, or the total would stay over the limit and
// every run would try to clear again.
void ClearLogs(const Fixture& fx) {
  for (const auto& entry : std::filesystem::directory_iterator(fx.dir.Path())) {
    if (entry.path().filename().string().rfind("a_", 0) == 0) std::filesystem::remove(entry.path());
  }
}

// Numbers outside 0..255 fall back to slot 0: 5 reads slot 5, 300 and -1 read slot 0. The size is
// checked before the pointer arithmetic, which relies on a full file.
std::int32_t SlotValue(const Fixture& fx, std::int32_t number) {
  const std::vector<std::uint8_t> file = fx.dir.Read("cntfile");
  if (file.size() != tolvexap::kCounterFileSize) Fail("counter file is not 4096 bytes");
  const std::size_t slot = (number >= 0 && number < 256) ? static_cast<std::size_t>(number) : 0;
  return tolvexap::ReadSlotValue(file.data() + slot * tolvexap::kSlotSize, tolvexap::kSlotSize);
}

// Takes the content string unless the response has a stream. Reading moves the stream on, so call
// this once per response and keep the result.
std::string Body(const TWebResponse& response) {
  if (response.ContentStream() == nullptr) return response.Content();
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const std::int64_t n = response.ContentStream()->Read(buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Both name and value must match exactly, letter case included.
bool HasHeader(const TWebResponse& response, std::string_view name, std::string_view value) {
  const auto& headers = response.CustomHeaders();
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name && h.second == value; });
}

// Fields of the input, separated by 0x00: method, path, query, client
// address, host name, user agent, From, Referer. The first byte picks a
// known path or the fuzzed one, and whether the beacon image is there.
std::vector<std::string> SplitInput(const std::uint8_t* data, std::size_t size) {
  // Fields the input does not reach stay empty.
  std::vector<std::string> parts(8);
  std::size_t field = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // Only the first seven zero bytes separate; later ones stay in the last field. "GET", 0, "/x",
    // 0, "a=1" gives the method, path and query and leaves the other five empty.
    if (data[i] == 0 && field + 1 < parts.size()) {
      ++field;
    } else {
      parts[field] += static_cast<char>(data[i]);
    }
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvexap::fuzzing::TheFixture<Fixture>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return -1;
  Fixture& fx = tolvexap::fuzzing::TheFixture<Fixture>();
  static constexpr const char* kPaths[] = {"/info", "/text", "/bmp", "/png", "/dmy", "/svg"};
  const std::uint8_t pick = data[0];
  std::vector<std::string> parts = SplitInput(data + 1, size - 1);

  tolvexap::TRequestFields fields;
  fields.method = parts[0];
  // Remainders 0 to 5 pick a known path, 6 and 7 the fuzzed one. The top bit does not affect the
  // remainder, so it is free to steer the beacon: 0x84 gives 4, /dmy, with the image missing.
  const std::size_t choice = pick % 8u;
  // The fuzzed path may itself spell a known one, so the checks below go by the path text and not
  // by this choice.
  fields.path_info = choice < std::size(kPaths) ? kPaths[choice] : parts[1];
  fields.query = parts[2];
  fields.remote_addr = parts[3];
  fields.remote_host = parts[4];
  fields.user_agent = parts[5];
  fields.from = parts[6];
  fields.referer = parts[7];
  const std::string path = fields.path_info;

  const bool beacon_missing = (pick & 0x80) != 0;
  if (beacon_missing) {
    // The directory outlives this input, so the image may be gone already, or still be gone when
    // the next input needs it; the other branch then puts it back.
    std::filesystem::remove(fx.dir.File("dummy.png"));
  } else if (!std::filesystem::exists(fx.dir.File("dummy.png"))) {
    fx.dir.Write("dummy.png", kBeacon);
  }
  // Has to come before log_before is measured. Clearing later would shrink the total and hide a
  // record written by the request.
  if (LogBytes(fx) > kLogLimit) ClearLogs(fx);

  // Finds the slot to watch from the same fields that are served, so both readings below look at
  // one counter.
  const std::int32_t number = tolvexap::CounterNumber(tolvexap::TWebRequest(fields));
  const std::int32_t count_before = SlotValue(fx, number);
  const std::uintmax_t log_before = LogBytes(fx);

  TWebResponse response;
  // The I/O thread's try, then the handler's, as a host runs them.
  if (fx.app.Serve(fields, response, tolvexap::TWait::MustNot()) == tolvexap::TServed::kWouldWait) {
    // Runs on the same response after a try that would have waited. The count checks therefore
    // also catch a first try that counted before giving up, since the total would rise by two.
    fx.app.Serve(fields, response, tolvexap::TWait::For(std::chrono::seconds(10)));
  }
  const std::string body = Body(response);
  const std::int32_t count_after = SlotValue(fx, number);
  const bool logged = LogBytes(fx) > log_before;
  // At the maximum a further hit leaves the value as it is. The addition cannot overflow, because
  // 999999999 + 1 still fits in 32 bits.
  const std::int32_t counted = std::min(count_before + 1, tolvexap::kCounterMax);

  // The method plays no part in these branches: whatever it holds, a known path must answer and
  // count alike. Paths match whole, so "/text/" belongs to the info page.
  if (path == "/text") {
    if (response.StatusCode() != 200 || count_after != counted) Fail("/text did not count one");
    if (body != tolvexap::CounterText(count_after)) Fail("/text body is not the new count", body);
    if (logged) Fail("/text wrote a log record");
  } else if (path == "/bmp") {
    if (response.StatusCode() != 200 || count_after != counted) Fail("/bmp did not count one");
    // rfind with position 0 tests only the start of the body, here for the BMP signature.
    if (response.ContentType() != "image/bmp" || body.rfind("BM", 0) != 0) Fail("/bmp body is no BMP");
    if (logged) Fail("/bmp wrote a log record");
  } else if (path == "/png") {
    if (response.StatusCode() != 200 || count_after != counted) Fail("/png did not count one");
    if (response.ContentType() != "image/png" || body.rfind("\x89PNG\r\n\x1a\n", 0) != 0) Fail("/png body is no PNG");
    if (!HasHeader(response, "Cache-Control", "no-cache")) Fail("/png lacks Cache-Control");
    if (!logged) Fail("/png wrote no log record");
  } else if (path == "/svg") {
    if (response.StatusCode() != 200 || count_after != counted) Fail("/svg did not count one");
    if (response.ContentType() != "image/svg+xml" || body.rfind("<svg ", 0) != 0) Fail("/svg body is no SVG");
    if (!HasHeader(response, "Cache-Control", "no-cache")) Fail("/svg lacks Cache-Control");
    if (!logged) Fail("/svg wrote no log record");
  } else if (path == "/dmy" && beacon_missing) {
    // The image cannot be opened: the error page, nothing counted or logged.
    if (response.StatusCode() != 500 || response.ContentType() != "text/html") Fail("/dmy without image: no 500 page");
    // The page has to carry the exception's class name, which ties the 500 to the failed open and
    // not to some other error.
    if (body.find("EFOpenError") == std::string::npos) Fail("error page does not name the class", body);
    // A failed open must leave no trace, so the counter and the log may only change once the image
    // has been opened.
    if (count_after != count_before || logged) Fail("/dmy without image counted or logged");
  } else if (path == "/dmy") {
    if (response.StatusCode() != 200 || count_after != counted) Fail("/dmy did not count one");
    // The string is built from the iterators to cover exactly the image's bytes, with no reliance
    // on a terminator.
    if (response.ContentType() != "image/png" || body != std::string(kBeacon.begin(), kBeacon.end())) {
      Fail("/dmy body is not the beacon image");
    }
    if (!logged) Fail("/dmy wrote no log record");
  } else {
    // /info and every unmatched path: the info page, nothing counted.
    const auto page = tolvexap::InfoPageBytes();
    if (response.StatusCode() != 200 || response.ContentType() != tolvexap::kInfoContentType) Fail("no info page");
    // The page is compared by pointer and length, so a truncated body or extra bytes after it fail
    // too.
    if (body != std::string(page.data(), page.size())) Fail("info page body differs");
    if (count_after != count_before || logged) Fail("info page counted or logged", path);
  }
  return 0;
}
