// The counter file: 256 slots of 16 bytes in one 4096-byte file, each slot
// holding its value as "%09u" text and a NUL. EditCounterFile is the only
// code that reads or writes it; a hit (UpdateCounter) is one edit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace tolvexap {

class TExclusiveLock;

inline constexpr std::size_t kSlotSize = 16;
inline constexpr std::size_t kSlotCount = 256;
inline constexpr std::size_t kCounterFileSize = kSlotSize * kSlotCount;
inline constexpr std::int32_t kCounterMax = 999999999;
inline constexpr std::size_t kCounterTextLength = 9;
static_assert(kCounterFileSize == 4096);
static_assert(kCounterTextLength + 1 <= kSlotSize);

// The file's first 4096 bytes as read; zero past its end.
using CounterImage = std::array<std::uint8_t, kCounterFileSize>;

// What an edit finds.
struct CounterFileFound {
  bool created = false;   // made for this edit: the image is all zero
  std::int64_t size = 0;  // the file's size when opened (for kCreate, perhaps before the lock)
};

// What an edit asks for once it has looked at the image.
enum class CounterWrite {
  kNothing,    // leave the file as it is
  kImage,      // write the whole image back at offset 0
  kImageTrim,  // and cut whatever lies past the 4096 bytes
};

// A reference to the edit, called at most once, under the lock; never
// stored, so it costs no allocation on the hit's path.
class CounterEdit {
 public:
  // Implicit, so that a lambda is passed as it is.
  template <class Edit, class = std::enable_if_t<!std::is_same_v<std::decay_t<Edit>, CounterEdit>>>
  CounterEdit(Edit&& edit)
      : object_(const_cast<void*>(static_cast<const void*>(&edit))),
        call_([](void* object, CounterImage& image, const CounterFileFound& found) {
          return (*static_cast<std::remove_reference_t<Edit>*>(object))(image, found);
        }) {}

  CounterWrite operator()(CounterImage& image, const CounterFileFound& found) const {
    return call_(object_, image, found);
  }

 private:
  void* object_;
  CounterWrite (*call_)(void*, CounterImage&, const CounterFileFound&);
};

enum class CounterFileMissing { kCreate, kLeave };

enum class CounterEditStatus {
  kDone,         // the edit ran; what it asked for was written
  kNoLock,       // the lock was not obtained: nothing read or written
  kMissing,      // no file, and kLeave: the edit did not run
  kOpenFailed,   // the edit did not run
  kReadFailed,   // the edit did not run, nothing was written
  kWriteFailed,  // the edit ran; its image did not all reach the file
};

struct CounterEditResult {
  CounterEditStatus status = CounterEditStatus::kDone;
  int error = 0;             // the errno of the failing call, 0 when none
  bool created = false;      // the file was made for this edit
  bool owner_fault = false;  // made by root, not given to the directory's owner
};

// Under the lock: opens the counter file (making it, all zero, when missing
// and kCreate), reads it into the image and lets `edit` change it, then
// writes what the edit asks for. A file that cannot be read is not written.
// Errors reach the error log after the lock is released.
CounterEditResult EditCounterFile(TExclusiveLock& lock, CounterFileMissing missing, CounterEdit edit);

// Under lock: reads the file, adds one when increment, stores the slot back
// in standard form and writes the whole file. Numbers outside 0..255 select
// counter 0. Returns the nine-digit CounterText; "000000000" on any failure
// and for the request that creates the file. A file that cannot be read is
// not written. Errors reach the error log after the lock is released.
std::string UpdateCounter(TExclusiveLock& lock, bool increment, std::int32_t number);

// The value of one slot read like atol, kept within 0..999999999: a
// negative number reads as 0, a larger one as 999999999.
std::int32_t ReadSlotValue(const std::uint8_t* slot, std::size_t size);

// A value in 0..999999999 in standard form: "%09u" and its NUL in the
// slot's first ten bytes; the other six stay as they are.
void StoreSlotValue(std::uint8_t* slot, std::int32_t value);

// "%09u" of a value in 0..999999999.
std::string CounterText(std::int32_t value);

}  // namespace tolvexap
