// The Redis store: the 256 counters of a prefix in one hash, the access log
// in one stream per month, every key of a prefix under the hash tag
// "{prefix}" so that they share one cluster slot:
//   {prefix}:counters        hash, fields "0".."255", each a slot's text
//   {prefix}:log:YYYYMM      stream, one entry per record, field "r" its bytes
//   {prefix}:producers       hash, producer id -> "SEQ:LASTUSE:ANSWER"
//   {prefix}:producer-ids    the counter that hands out producer ids
//   {prefix}:producers-trim  where the trimming of producers goes on
// A hit is one call of one Lua script: it counts by the file store's rule
// and, for the logged actions, appends the record in the same call. Every
// call carries its connection's producer id and the next sequence number;
// the script ignores a call at or below the highest sequence applied for
// that producer, so a command sent twice never counts twice, and keeps
// its answer: a hit whose connection broke on the way (a restarted server)
// is sent once more on a fresh one, marked a repeat, and answered with
// the count it got if it had run. A connection takes its producer id at
// its first hit and never gives it back; on that hit and on every
// thousandth after it, a second script looks at one small page of the
// producers and removes those unused for a day.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "counter/counterfile.h"
#include "counter/store.h"
#include "store/spoolreplay.h"
#include "store/storefailure.h"
#include "store/storeaddress.h"

namespace tolvexap {

struct TSpoolEntry;
class TSpoolQueue;

// What a host does with a hit the store does not take.
struct TSpoolSettings {
  // Keep it in the data directory's spool, and replay the spool from a
  // thread of this process once the store answers again. Off: the hit is
  // lost, as a tool's would be.
  bool enabled = false;
  std::uint64_t limit = std::uint64_t{1} << 30;  // the spool's largest size in bytes
  // Hits held in memory while the spool cannot be written (the disk full).
  std::size_t memory = 10000;
};

// The keys of a prefix, as listed above.
struct TRedisKeys {
  explicit TRedisKeys(const std::string& prefix);
  std::string counters;
  std::string producers;
  std::string producer_ids;
  std::string trim;
  std::string log_prefix;  // "{prefix}:log:", then YYYYMM
};

class TRedisStore : public TCounterStore, public TReplayTarget {
 public:
  // Connects nothing yet: each thread connects on its first use. Throws
  // EStoreAddress for an address that is not a Redis one.
  explicit TRedisStore(TStoreAddress address, TSpoolSettings spool = {});
  // Calls on the store at once, below the threads a host gives its
  // handlers (32 on the embedded server, 25 a child in Apache by default):
  // a store that hangs holds no more of them than this, and the others
  // answer what else is asked of the host.
  static constexpr std::size_t kMostCalls = 16;
  ~TRedisStore() override;

  std::string Count(bool increment, std::int32_t number) override;
  std::string CountAndLog(bool increment, std::int32_t number, const TDateTime& when,
                          const TWebRequest& request) override;
  // One HGET, never spooled: a read that fails has nothing to keep.
  std::string Read(std::int32_t number) override;
  std::string Describe() const override;
  bool Remote() const override { return true; }
  // The spool's replay thread, when the spool is on: a process started on
  // a spool another left replays it before its first hit.
  void StartWork() override;

  const TStoreAddress& Address() const { return address_; }

  bool ReplayEntry(const TSpoolEntry& entry) override;
  // The batch in one call of a script that runs the count for each entry.
  TReplayBatch ReplayBatch(std::span<const TSpoolEntry> entries) override;

 private:
  class Connection;
  struct ThreadTable;
  // The calling thread's connections, made when `make`; nullptr when there
  // are none (or the thread is ending).
  static ThreadTable* Connections(bool make);
  // Throws ERedisFailure (counter/redisclient.h).
  Connection& ThreadConnection();
  void DropThreadConnection();
  // This thread's connection broke: drops it, and tells the other threads
  // to make theirs anew before their next use.
  void ConnectionBroke();

  // A hit is described as a spool entry would keep it, and sent as one:
  // the same call of the count script counts it live and replays it.
  std::string Hit(bool increment, std::int32_t number, const TDateTime* when, const TWebRequest* request);
  // Gives the hit the connection's producer and next sequence and sends it;
  // `sent` tells whether it may have reached the store.
  std::string CountOn(Connection& connection, TSpoolEntry& hit, bool& sent);
  // The count the store answers, or nothing when it had counted the hit
  // before. Throws ERedisFailure.
  std::optional<std::string> SendCount(Connection& connection, const TSpoolEntry& hit);
  // One try of it by `deadline`; `repeat`: the same call as one sent
  // before, answered as that one was if it ran.
  std::optional<std::string> SendCount(Connection& connection, const TSpoolEntry& hit,
                                       std::chrono::steady_clock::time_point deadline, bool repeat);
  // After a failure: keeps the hit in the spool when it may; says why once
  // in a while, not for every hit.
  void KeepInSpool(TSpoolEntry hit, const std::string& why);
  // This process's replay thread, unless it has one.
  void StartReplayer();
  bool StoreMayAnswer() const;
  // A call failed for want of an answer: the hits wait for the probe's
  // verdict from now on.
  void NoteFailure();
  void NoteAnswer();
  // What the prober found: an answer, silence for about the time-out, or a
  // refusal (the store is away, and says so at once).
  void NoteVerdict(bool answered, bool silent, const std::string& why);
  void NoteAsking();  // the prober asks again
  // Before a call: waits, up to `deadline`, while the store is being asked
  // whether it answers again, and for a place among the calls in progress.
  // False when the hit goes without a call; `why` then says why.
  using TDeadline = std::chrono::steady_clock::time_point;
  bool EnterCall(TDeadline deadline, std::string& why);
  void LeaveCall();
  // The hit that failed: kept in the spool when it may, else lost; said
  // as ReportFailure decides.
  void FailHit(TSpoolEntry hit, bool sent, const std::string& why);
  // One line now, or the hit counted among those told with the next line.
  void ReportFailure(const std::string& why, const std::string& fate);
  class Replayer;
  class Prober;
  void TrimProducers(Connection& connection, long long now);
  // Runs `body` on this thread's connection; a failure becomes EStoreFailure.
  template <class Body>
  auto Guarded(Body body) -> decltype(body(std::declval<Connection&>()));

  TStoreAddress address_;
  TSpoolSettings spool_;
  std::uint64_t id_;  // tells this store's thread connections apart from another's
  // Whether the store answers, as the hits see it: after a failed call,
  // one thread asks it (TRedisStore::Prober) until it answers again.
  enum class TReach {
    kAnswering,
    kAsking,   // nothing heard since: hits wait for the verdict up to their deadline
    kRefusing  // the last question was refused at once: hits do not wait
  };
  std::mutex reach_mutex_;
  std::condition_variable reach_changed_;  // a verdict, or a call's place freed
  TReach reach_ = TReach::kAnswering;      // under reach_mutex_
  std::string refused_why_;                // under reach_mutex_: the last refusal's
  std::atomic<std::size_t> calls_{0};      // in progress, or taking a place
  std::atomic<std::size_t> waiting_{0};    // hits waiting in EnterCall
  std::atomic<bool> away_{false};          // reach_ is not kAnswering
  std::unique_ptr<Prober> prober_;         // under reach_mutex_
  // What was said of the failures, and the hits not told yet.
  std::mutex report_mutex_;
  std::int64_t last_report_ns_ = 0;                // under report_mutex_
  std::map<std::string, std::int64_t> said_;       // under report_mutex_: when each reason was told
  std::string last_fate_;                          // under report_mutex_
  std::atomic<std::uint64_t> unreported_{0};
  std::atomic<std::uint64_t> broken_{0};  // connections of any thread that broke
  std::mutex replayer_mutex_;
  std::unique_ptr<Replayer> replayer_;
  TRedisKeys keys_;
  // Made at the first hit kept; last, so that it goes first, while the
  // store its thread sends to is whole.
  std::mutex held_mutex_;
  std::unique_ptr<TSpoolQueue> held_;
};

}  // namespace tolvexap
