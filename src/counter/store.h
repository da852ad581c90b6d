// Where the counters and the access log live. The handlers count through
// StoreInUse(): the file store in the data directory (cntfile, a_YYYYMM.log
// and the lock beside them), the default, or the Redis store a server farm
// shares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "classlib/datetime.h"

namespace tolvexap {

class TWebRequest;

class TCounterStore {
 public:
  virtual ~TCounterStore() = default;

  // Counts a hit on counter `number` (any number outside 0..255 counts
  // counter 0), adding one when increment, and returns the nine-digit
  // CounterText it leaves. A fresh store is made all zero by its first hit,
  // which answers "000000000" without counting. Every failure answers
  // "000000000" and is reported in one line on the host's error log. Inside
  // a must-not-wait scope it raises EWouldWait before anything happened
  // when it would have to wait.
  virtual std::string Count(bool increment, std::int32_t number) = 0;

  // The same, and appends the hit's access-log record, stamped `when` and
  // filed under when's month, holding the count it answers. The record is
  // never kept without its count.
  virtual std::string CountAndLog(bool increment, std::int32_t number, const TDateTime& when,
                                  const TWebRequest& request) = 0;

  // The nine-digit CounterText of counter `number` (outside 0..255:
  // counter 0), changing nothing: a store not yet made stays so and reads
  // "000000000". Failures as Count's. Inside a must-not-wait scope it
  // raises EWouldWait when it would have to wait.
  virtual std::string Read(std::int32_t number) = 0;

  // The store as an operator names it, without any secret.
  virtual std::string Describe() const = 0;

  // Starts what the store does on its own in this process (the Redis
  // store's spool replay), for a host about to serve. Nothing by default.
  virtual void StartWork() {}

  // Reached over the network: a call waits for a reply, not for a lock, so
  // many may wait at once at no cost to each other.
  virtual bool Remote() const { return false; }
};

// The file store of the data directory in force.
std::unique_ptr<TCounterStore> MakeFileStore();

// The store the handlers count through; the file store until UseStore.
TCounterStore& StoreInUse();
// REQUIRES: no request is in progress. nullptr: back to the file store.
void UseStore(std::unique_ptr<TCounterStore> store);

}  // namespace tolvexap
