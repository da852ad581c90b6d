// What the operator's tool does to a store, whichever it is: read and edit
// the counters as the 4096-byte image of the counter file, read, list and
// append the months' logs, and empty a store for a copy. The file store
// does it under the servers' lock (counter/filestoreadmin.h), a Redis
// store on connections of its own (store/redisadmin.h). Each failure is an
// EStoreAdmin: one line for the operator and what kind of failure it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "counter/counterfile.h"

namespace tolvexap {

class EStoreAdmin : public std::runtime_error {
 public:
  enum class Fault {
    kUsage,        // a bad address or contradicting settings; nothing touched
    kMissing,      // something to read is not there (a log, a password file)
    kNoAccess,     // this user may not
    kIo,           // a read or a write failed
    kUnavailable,  // the store could not be reached or refused
    kBusy,         // not done within the wait (the lock held, hits changing what an edit compares)
  };
  EStoreAdmin(Fault fault, const std::string& what, std::string owner = {})
      : std::runtime_error(what), fault_(fault), owner_(std::move(owner)) {}
  Fault GetFault() const { return fault_; }
  // kNoAccess: the user who may, when one is known.
  const std::string& Owner() const { return owner_; }

 private:
  Fault fault_;
  std::string owner_;
};

struct TStoreAdminOptions {
  // How long to wait for the lock, or to retry an edit hits keep changing.
  std::chrono::milliseconds wait{10000};
  // The wait as messages say it: "10 s (--wait)".
  std::string wait_said = "10 s (--wait)";
  // Told what went wrong on the way without failing; nullptr: not told.
  std::function<void(const std::string& line)> note;
};

// A counter's new value, as set, reset and import decide it.
struct TCounterSetting {
  std::size_t slot = 0;
  std::int32_t value = 0;
};

struct TCountersSet {
  CounterImage before{};  // the slots set, as they were just before (a fresh store: zero)
  bool created = false;   // the counters were made for this
  bool owner_fault = false;  // made by root, not given to the directory's owner (already noted)
};

// What "check" is told of a store, line by line.
class TStoreReport {
 public:
  virtual ~TStoreReport() = default;
  virtual void Standard(const std::string& line) = 0;
  virtual void Finding(const std::string& line) = 0;
  virtual void Line(const std::string& line) = 0;
  // What was said so far stands whatever comes next.
  virtual void Flush() = 0;
};

// A month's log opened for reading.
class TLogReading {
 public:
  virtual ~TLogReading() = default;
  // In bytes; 0 when not known before it is read.
  virtual std::uint64_t Size() const = 0;
  // Calls `bytes` with the whole log in order, in blocks of any size.
  virtual void Read(const std::function<void(std::string_view bytes)>& bytes) = 0;
};

class TStoreAdmin {
 public:
  virtual ~TStoreAdmin() = default;

  // "file:DIR", or the address without its password.
  virtual std::string Name() const = 0;
  // What tells two stores apart, however they were named.
  virtual std::string Identity() const = 0;
  // The store in a sentence: "file store of DIR", or the address.
  virtual std::string Describe() const = 0;
  // The counters as messages name them: the counter file's path, or
  // "counters of ADDRESS".
  virtual std::string CountersName() const = 0;
  // The same as the subject of a line: "counter file PATH".
  virtual std::string CountersSubject() const = 0;
  // Said after "every slot standard" of sound counters: ", 4096 bytes"
  // for a file, whose size may be wrong; nothing for a hash.
  virtual std::string SoundSize() const = 0;
  // A month's log as messages name it: a_YYYYMM.log, or the stream's key.
  virtual std::string LogName(std::string_view yyyymm) const = 0;

  // Fails when this user cannot use the store (a data directory of
  // another user); nothing to check for a store reached over the network.
  virtual void CheckUsable() = 0;

  // Runs `edit` on the counters' image and writes what it asks for, as one
  // change the hits see whole. The file store holds its lock for it; a
  // Redis store compares the slots the edit changed with what was read and
  // runs it again on a fresh read while hits change them, within the wait
  // (then kBusy, nothing written): the edit may run more than once and
  // must start afresh each time. Returns on kDone and, with kLeave, on
  // kMissing. `writes`: a failure says "; nothing written".
  virtual CounterEditResult EditCounters(CounterFileMissing missing, bool writes, CounterEdit edit) = 0;

  // New values, each slot written as a hit writes it ("%09u" and a NUL in
  // its first ten bytes), in one change; missing counters are made all
  // zero first. Depends on nothing read, so hits never make it wait.
  virtual TCountersSet SetCounters(const std::vector<TCounterSetting>& settings) = 0;

  // The counters as they stand; nullopt when there are none.
  std::optional<CounterImage> ReadCounters();
  // All 256 slots replaced by the image's, making the counters when
  // missing (a copy). A Redis store keeps each slot's text up to its NUL.
  virtual void ReplaceCounters(const CounterImage& image) = 0;

  // "check": says what it finds of the store itself (files, their owners
  // and modes, the lock; the hash's fields, the log streams) and calls
  // `slots` with the counters' image when it can be read.
  virtual void Examine(TStoreReport& report, const std::function<void(const CounterImage&)>& slots) = 0;

  // The months that have a log, "YYYYMM", in order.
  virtual std::vector<std::string> LogMonths() = 0;
  // A month's log for reading; kMissing, with a line saying so, when the
  // month has none.
  virtual std::unique_ptr<TLogReading> OpenLog(std::string_view yyyymm) = 0;
  // Calls `record` with each record of the month in order: a file's
  // records end at their closing empty line, a torn tail is a last one.
  virtual void ReadLogRecords(std::string_view yyyymm, const std::function<void(std::string_view record)>& record) = 0;
  // Appends records to the month's log as they stand, in order.
  virtual void AppendLogRecords(std::string_view yyyymm, const std::vector<std::string>& records) = 0;
  // Neither counters nor any month's log.
  virtual bool Empty() = 0;
  // Removes the counters and every month's log.
  virtual void Clear() = 0;

  // A file made by root could not be given to the directory's owner
  // (each time noted as it happened).
  virtual bool OwnerFault() const { return false; }
};

}  // namespace tolvexap
