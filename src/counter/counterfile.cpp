#include "counter/counterfile.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "classlib/hostlog.h"
#include "counter/datadir.h"
#include "counter/datafile.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"
#include "counter/posixfile.h"

namespace tolvexap {
namespace {

using FileImage = std::array<std::uint8_t, kCounterFileSize>;

// The nine digits of "%09u" for a value in 0..999999999, written into `out`.
void FormatNine(std::int32_t value, char* out) {
  if (value < 0) value = 0;
  if (value > kCounterMax) value = kCounterMax;
  auto rest = static_cast<std::uint32_t>(value);
  for (std::size_t i = kCounterTextLength; i-- > 0;) {
    out[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
}

bool IsCSpace(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads from offset 0 until the image is full or the file ends; whatever is
// not read stays zero. The errno of a failed read, else 0.
int ReadImage(int fd, FileImage& image) {
  std::size_t filled = 0;
  while (filled < image.size()) {
    const ssize_t got = ::pread(fd, image.data() + filled, image.size() - filled, static_cast<off_t>(filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return 0;
}

// Writes the whole image at offset 0; the count of bytes that made it.
std::size_t WriteImage(int fd, const FileImage& image, int& error) {
  std::size_t written = 0;
  while (written < image.size()) {
    const ssize_t put = ::pwrite(fd, image.data() + written, image.size() - written, static_cast<off_t>(written));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      error = put < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<std::size_t>(put);
  }
  return written;
}

std::string Subject(const std::string& path) { return "counter file " + path; }

// REQUIRES: the lock is held; 0 <= number < kSlotCount.
// Returns the counter's value after the update: 0 when there is no file, or
// it cannot be read, and then nothing is written. Errors go to `reports`.
std::int32_t UpdateCounterFile(bool increment, std::size_t number, DeferredReports& reports) {
  const std::string& path = CounterFilePathRef();
  FileImage image{};
  std::int32_t value = 0;

  DataFile file;
  DataFileFault owner_fault;
  if (const DataFileFault fault = OpenDataFile(path, 0, true, file, owner_fault)) {
    reports.Add(Subject(path), fault);
    CountFailure(TMetricFailure::kRead);
    return 0;
  }
  if (owner_fault) reports.Add(Subject(path), owner_fault);
  // A new file starts all zero, and this request does not count.
  if (!file.created) {
    // Writing back what a failed read left would erase every other counter.
    if (const int error = ReadImage(file.fd.Get(), image); error != 0) {
      reports.Add(Subject(path), "read failed; nothing written", error);
      CountFailure(TMetricFailure::kRead);
      return 0;
    }
    value = ReadSlotValue(image.data() + number * kSlotSize, kSlotSize);
    if (increment) ++value;  // cannot overflow: the slot reads at most kCounterMax
    if (value > kCounterMax) value = kCounterMax;
  }

  // "%09u" and its NUL; the slot's other six bytes stay as they were.
  char* slot = reinterpret_cast<char*>(image.data() + number * kSlotSize);
  FormatNine(value, slot);
  slot[kCounterTextLength] = '\0';

  int error = 0;
  const std::size_t written = WriteImage(file.fd.Get(), image, error);
  if (written != image.size()) {
    CountFailure(TMetricFailure::kWrite);
    reports.Add(Subject(path),
                "short write (" + std::to_string(written) + " of " + std::to_string(image.size()) + " bytes)", error);
  }
  return value;
}

}  // namespace

std::string UpdateCounter(TExclusiveLock& lock, bool increment, std::int32_t number) {
  if (number < 0 || number >= static_cast<std::int32_t>(kSlotCount)) number = 0;
  std::int32_t value = 0;
  DeferredReports reports;
  if (lock.Lock()) {
    value = UpdateCounterFile(increment, static_cast<std::size_t>(number), reports);
    lock.Unlock();
  }
  reports.Send();
  return CounterText(value);
}

std::int32_t ReadSlotValue(const std::uint8_t* slot, std::size_t size) {
  std::size_t at = 0;
  while (at < size && IsCSpace(slot[at])) ++at;
  bool negative = false;
  if (at < size && (slot[at] == '+' || slot[at] == '-')) {
    negative = slot[at] == '-';
    ++at;
  }
  // Saturates at the ceiling: counters stop there, and a value above it
  // would overflow on the next hit.
  std::int64_t magnitude = 0;
  for (; at < size && slot[at] >= '0' && slot[at] <= '9'; ++at) {
    magnitude = magnitude * 10 + (slot[at] - '0');
    if (magnitude > kCounterMax) magnitude = kCounterMax;
  }
  // A negative count would print as ten digits and spill past the slot's NUL.
  if (negative) return 0;
  return static_cast<std::int32_t>(magnitude);
}

std::string CounterText(std::int32_t value) {
  char text[kCounterTextLength];
  FormatNine(value, text);
  return std::string(text, kCounterTextLength);
}

}  // namespace tolvexap
