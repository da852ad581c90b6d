/*
 * Cuts a stream of log bytes into records, gives each a sort key from its time line, and hands
 * them out in key order. Bytes wait in pending_ until a record closes, then move to run_; when
 * run_ reaches the limit it is sorted and written to a temporary file. Finish then sorts what is
 * in memory or merges the files, so it must follow the last Add.
 */
#include "ctl/time_order.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <queue>
#include <utility>

#include "counter/logformat.h"
#include "ctl/ctl.h"

namespace tolvexap::ctl {
namespace {

// The stamp of a record whose time line has the stamp's shape; empty else.
std::string_view StampOf(std::string_view record) {
  if (record.size() < kTimeLineShape.size()) return {};
  for (std::size_t i = 0; i < kTimeLineShape.size(); ++i) {
    const char c = record[i];
    const bool digit = c >= '0' && c <= '9';
    // A 'd' in the shape takes one digit, any other character only itself; the shape's last
    // character is checked here but left out of the stamp.
    if (kTimeLineShape[i] == 'd' ? !digit : c != kTimeLineShape[i]) return {};
  }
  // Fixed width, most significant first: the text orders as the time does.
  return record.substr(0, kTimeLineShape.size() - 1);
}

[[noreturn]] void TempFailure(const char* what) {
  throw Failure{kExitIoError, std::string("log export: a temporary file for sorting: ") + what + ": " +
                                  std::strerror(errno)};
}

void Put(std::FILE* file, const void* data, std::size_t size) {
  if (size != 0 && std::fwrite(data, 1, size, file) != size) TempFailure("write failed");
}

// The length goes first, in the machine's own byte order, as the same process reads it back; "abc"
// takes 8 + 3 = 11 bytes.
void PutString(std::FILE* file, const std::string& text) {
  const std::uint64_t size = text.size();
  Put(file, &size, sizeof size);
  Put(file, text.data(), text.size());
}

// False at the end of the run.
bool GetString(std::FILE* file, std::string& text) {
  std::uint64_t size = 0;
  const std::size_t got = std::fread(&size, 1, sizeof size, file);
  if (got == 0 && std::feof(file)) return false;
  if (got != sizeof size) TempFailure("read failed");
  text.resize(size);
  if (size != 0 && std::fread(text.data(), 1, size, file) != size) TempFailure("read failed");
  return true;
}

}  // namespace

void TTimeOrder::Add(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t begin = 0;
  for (std::size_t end; (end = pending_.find(kLogRecordEnd, begin)) != std::string::npos;) {
    const std::size_t after = end + kLogRecordEnd.size();
    Take(pending_.substr(begin, after - begin));
    begin = after;
  }
  pending_.erase(0, begin);
}

void TTimeOrder::Take(std::string bytes) {
  const std::string_view stamp = StampOf(bytes);
  // Copied before bytes is moved from, because stamp points into it. A piece without a stamp takes
  // the key before it, or an empty key, which sorts first, if none came yet.
  if (!stamp.empty()) last_key_ = stamp;
  run_bytes_ += bytes.size() + last_key_.size();
  run_.push_back(Record{last_key_, std::move(bytes)});
  if (run_bytes_ >= run_limit_) Spill();
}

void TTimeOrder::Spill() {
  std::stable_sort(run_.begin(), run_.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
  File file(std::tmpfile());
  if (!file) TempFailure("cannot be made");
  for (const Record& record : run_) {
    PutString(file.get(), record.key);
    PutString(file.get(), record.bytes);
  }
  // Flushing brings out write errors still held in the buffer; it must come before rewind, which
  // clears the file's error state.
  if (std::fflush(file.get()) != 0) TempFailure("write failed");
  std::rewind(file.get());
  spilled_.push_back(std::move(file));
  run_.clear();
  run_bytes_ = 0;
}

void TTimeOrder::Finish(const Sink& sink) {
  // The incomplete end stays the end: nothing after it could be its rest.
  std::string tail = std::move(pending_);
  pending_.clear();
  if (spilled_.empty()) {
    std::stable_sort(run_.begin(), run_.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
    for (const Record& record : run_) sink(record.bytes);
  } else {
    if (!run_.empty()) Spill();
    // A k-way merge; a tie goes to the earlier run, which keeps it stable.
    struct Head {
      Record record;
      std::size_t run;
    };
    const auto later = [](const Head& a, const Head& b) {
      // The queue puts its greatest element on top, so the comparison is turned round: with equal
      // keys in runs 0 and 2, run 0 comes out first.
      return a.record.key != b.record.key ? a.record.key > b.record.key : a.run > b.run;
    };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    const auto next = [&](std::size_t run) {
      Head head{{}, run};
      if (GetString(spilled_[run].get(), head.record.key)) {
        if (!GetString(spilled_[run].get(), head.record.bytes)) TempFailure("read failed");
        heads.push(std::move(head));
      }
    };
    for (std::size_t run = 0; run < spilled_.size(); ++run) next(run);
    while (!heads.empty()) {
      Head head = heads.top();
      heads.pop();
      sink(head.record.bytes);
      // The queue holds one record per run, so the run just written from must supply its next one
      // before the next pick, or the order would break.
      next(head.run);
    }
    spilled_.clear();
  }
  run_.clear();
  if (!tail.empty()) sink(tail);
}

}  // namespace tolvexap::ctl
