// The store a subcommand works on, as the counter and log commands see it:
// a CounterImage and a month's log bytes, whichever store holds them. For a
// Redis store the image is built from the counters hash (each field's text,
// at most 16 bytes, in its slot, NUL padded), and an edit that writes becomes
// a compare-and-set of the slots it changed, run again on a fresh read while
// a hit changed one of them meanwhile: no hit is lost to an edit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ctl/counter_access.h"
#include "ctl/ctl.h"
#include "counter/counterfile.h"
#include "store/redisstore.h"
#include "store/storeaddress.h"

namespace tolvexap::ctl {

// The address `text` names, with a command time-out of at least `wait_ms`
// unless the address sets timeout= itself: the tool waits for a busy store
// as long as it would wait for the lock. `what` names where the text came
// from ("--store", "TOLVEXAP_STORE"). A bad address is a Failure (2).
TStoreAddress ToolStoreAddress(std::string_view text, const std::string& what, std::uint32_t wait_ms);

// Reads the password of a Redis address from `file`, if one is given; an
// unreadable or empty file is a Failure (66). A file store needs none.
void AddStorePassword(TStoreAddress& address, const std::optional<std::string>& file);

// The Failure (69) for a store that could not be reached or refused.
Failure StoreFailure(const TStoreAddress& address, const EStoreFailure& error);

// The connection to the context's Redis store, made on first use.
TRedisStore& RedisStore(const Context& context);

// Calls `call` with the context's Redis store; its EStoreFailure becomes
// the Failure (69) naming the store.
template <class Call>
decltype(auto) OnRedis(const Context& context, Call&& call) {
  try {
    return std::forward<Call>(call)(RedisStore(context));
  } catch (const EStoreFailure& error) {
    throw StoreFailure(context.store, error);
  }
}

// Before a counter command: the data directory checked for this user (file
// store); nothing for a Redis store, whose first call says if it is reachable.
void UsableStore(const Context& context);

// The counters as messages name them: the counter file's path, or the
// Redis store's counters hash and address.
std::string CountersName(const Context& context);

// A month's log as messages name it: a_YYYYMM.log, or the stream's key.
std::string LogName(const Context& context, std::string_view yyyymm);

// The image of the counters hash's fields; absent fields are all zero.
CounterImage ImageOfFields(const TRedisStore::CounterFields& fields);
// A slot's text as a field holds it: its bytes up to the first NUL.
std::string FieldOfSlot(const std::uint8_t* slot);
// Whether a slot loses bytes past its first NUL when kept as a field.
bool SlotHasBytesPastText(const std::uint8_t* slot);

// EditCounters for a Redis store: read, edit, and compare-and-set of the
// changed slots, again while a hit changes one of them in between, for at
// most --wait (then a Failure, 75, with nothing written). The edit may run
// more than once and must start afresh each time. found.size reads 4096.
CounterEditResult EditRedisCounters(const Context& context, CounterFileMissing missing, CounterEdit edit);

// Splits log bytes fed in blocks into records, each ending at its closing
// empty line ("\n\n"); Finish hands on a last part without one as it is.
// Concatenated, the records are the bytes fed.
class RecordSplitter {
 public:
  using Sink = std::function<void(std::string_view record)>;
  explicit RecordSplitter(Sink sink) : sink_(std::move(sink)) {}
  void Feed(std::string_view bytes);
  void Finish();

 private:
  Sink sink_;
  std::string partial_;  // the record begun, not yet closed
  std::size_t scan_ = 0;  // where in partial_ a closing may begin
};

}  // namespace tolvexap::ctl
