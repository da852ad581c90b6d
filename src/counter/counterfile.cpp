#include "counter/counterfile.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "classlib/descriptor.h"
#include "classlib/hostlog.h"
#include "classlib/text.h"
#include "counter/datadir.h"
#include "counter/datafile.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"

namespace tolvexap {
namespace {

// The nine digits of "%09u" for a value in 0..999999999, written into `out`.
void FormatNine(std::int32_t value, char* out) {
  if (value < 0) value = 0;
  if (value > kCounterMax) value = kCounterMax;
  FormatDigits(static_cast<std::uint32_t>(value), out, kCounterTextLength);
}

// Reads from offset 0 until the image is full or the file ends; whatever is
// not read stays zero. The errno of a failed read, else 0.
int ReadImage(int fd, CounterImage& image) { return ReadFullyAt(fd, image.data(), image.size(), 0).error; }

// Writes the whole image at offset 0; the count of bytes that made it.
std::size_t WriteImage(int fd, const CounterImage& image, int& error) {
  const IoResult written = WriteFullyAt(fd, image.data(), image.size(), 0);
  if (written.error != 0) error = written.error;
  return written.done;
}

std::string Subject(const std::string& path) { return "counter file " + path; }

// REQUIRES: the lock is held. `file` is open already, or is opened here
// (created when missing says so). Errors go to `reports`.
CounterEditResult EditHeldCounterFile(CounterFileMissing missing, DataFile& file, CounterEdit edit,
                                      DeferredReports& reports) {
  const std::string& path = CounterFilePathRef();
  CounterEditResult result;
  DataFileFault owner_fault;
  const bool create = missing == CounterFileMissing::kCreate;
  if (file.fd) {
    // Opened before the lock.
  } else if (const DataFileFault fault = OpenDataFile(path, 0, create, file, owner_fault)) {
    result.error = fault.error;
    if (!create && fault.error == ENOENT) {
      result.status = CounterEditStatus::kMissing;
      return result;
    }
    reports.Add(Subject(path), fault);
    CountFailure(TMetricFailure::kRead);
    result.status = CounterEditStatus::kOpenFailed;
    return result;
  }
  if (owner_fault) {
    reports.Add(Subject(path), owner_fault);
    result.owner_fault = true;
  }
  result.created = file.created;

  CounterImage image{};
  // Writing back what a failed read left would erase every other counter.
  if (!file.created) {
    if (const int error = ReadImage(file.fd.Get(), image); error != 0) {
      reports.Add(Subject(path), "read failed; nothing written", error);
      CountFailure(TMetricFailure::kRead);
      result.status = CounterEditStatus::kReadFailed;
      result.error = error;
      return result;
    }
  }
  const CounterWrite write = edit(image, CounterFileFound{file.created, static_cast<std::int64_t>(file.size)});
  if (write == CounterWrite::kNothing) return result;

  int error = 0;
  const std::size_t written = WriteImage(file.fd.Get(), image, error);
  if (written != image.size()) {
    CountFailure(TMetricFailure::kWrite);
    reports.Add(Subject(path),
                "short write (" + std::to_string(written) + " of " + std::to_string(image.size()) + " bytes)", error);
    result.status = CounterEditStatus::kWriteFailed;
    result.error = error;
    return result;
  }
  if (write == CounterWrite::kImageTrim && file.size > static_cast<off_t>(kCounterFileSize) &&
      ::ftruncate(file.fd.Get(), static_cast<off_t>(kCounterFileSize)) != 0) {
    result.error = errno;
    reports.Add(Subject(path), "could not be cut to " + std::to_string(kCounterFileSize) + " bytes", result.error);
    result.status = CounterEditStatus::kWriteFailed;
  }
  return result;
}

}  // namespace

CounterEditResult EditCounterFile(TExclusiveLock& lock, CounterFileMissing missing, CounterEdit edit) {
  CounterEditResult result;
  DeferredReports reports;
  // An existing file is opened and checked before the lock, so that the
  // lock covers only its read and write: every process waits for the
  // holder's file work, and the open and its checks are most of it. A
  // missing one is made under the lock, where its first hit is decided.
  // Only for edits that may create it: they do not look at its size, which
  // may change before the lock is held.
  DataFile file;
  if (missing == CounterFileMissing::kCreate) {
    DataFileFault unused;
    if (OpenDataFile(CounterFilePathRef(), 0, false, file, unused)) file.fd.Reset();
  }
  {
    TExclusiveLockHolder held(lock);
    if (held.Held()) {
      result = EditHeldCounterFile(missing, file, edit, reports);
    } else {
      result.status = CounterEditStatus::kNoLock;
    }
  }
  reports.Send();
  return result;
}

std::string UpdateCounter(TExclusiveLock& lock, bool increment, std::int32_t number) {
  if (number < 0 || number >= static_cast<std::int32_t>(kSlotCount)) number = 0;
  const auto offset = static_cast<std::size_t>(number) * kSlotSize;
  std::int32_t value = 0;
  const CounterEditResult result =
      EditCounterFile(lock, CounterFileMissing::kCreate, [&](CounterImage& image, const CounterFileFound& found) {
        // A new file starts all zero, and this request does not count.
        if (!found.created) {
          value = ReadSlotValue(image.data() + offset, kSlotSize);
          if (increment) ++value;  // cannot overflow: the slot reads at most kCounterMax
          if (value > kCounterMax) value = kCounterMax;
        }
        StoreSlotValue(image.data() + offset, value);
        return CounterWrite::kImage;
      });
  // A short write still answers the count it tried to store.
  if (result.status != CounterEditStatus::kDone && result.status != CounterEditStatus::kWriteFailed) value = 0;
  return CounterText(value);
}

void StoreSlotValue(std::uint8_t* slot, std::int32_t value) {
  char* text = reinterpret_cast<char*>(slot);
  FormatNine(value, text);
  text[kCounterTextLength] = '\0';
}

std::int32_t ReadSlotValue(const std::uint8_t* slot, std::size_t size) {
  // Saturates at the ceiling: counters stop there, and a value above it
  // would overflow on the next hit.
  const TAtolReading reading = ReadLikeAtol(std::string_view(reinterpret_cast<const char*>(slot), size), kCounterMax);
  // A negative count would print as ten digits and spill past the slot's NUL.
  if (reading.negative) return 0;
  return static_cast<std::int32_t>(reading.magnitude);
}

std::string CounterText(std::int32_t value) {
  char text[kCounterTextLength];
  FormatNine(value, text);
  return std::string(text, kCounterTextLength);
}

}  // namespace tolvexap
