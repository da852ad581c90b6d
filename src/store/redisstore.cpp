#include "store/redisstore.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "classlib/hostlog.h"
#include "classlib/mustnotwait.h"
#include "counter/accesslog.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"
#include "store/redisclient.h"
#include "store/spool.h"
#include "store/spoolreplay.h"
#include "store/redisscripts.h"

namespace tolvexap {
namespace {

enum Script { kCount, kTrim, kScriptCount };
constexpr const char* kScripts[kScriptCount] = {kCountScript, kTrimScript};

constexpr std::int64_t kFirstBackoffMs = 200;
constexpr std::int64_t kLongestBackoffMs = 3200;
constexpr std::int64_t kReportEveryNs = 10'000'000'000;
constexpr std::uint64_t kTrimEvery = 1000;  // hits on one connection
constexpr long long kProducerIdleSeconds = 24 * 60 * 60;
constexpr const char* kTrimPage = "100";

std::atomic<std::uint64_t> g_next_store_id{1};

// The stores alive, so that a thread can let go of its connections to
// stores that are gone; the generation moves on each time one goes.
// Never destroyed: a store may be destroyed by a static's destructor.
std::mutex& LiveMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::set<std::uint64_t>& LiveStores() {
  static auto* live = new std::set<std::uint64_t>;
  return *live;
}
std::atomic<std::uint64_t> g_gone_generation{0};

// An error reply refused what was asked: the connection is still good.
void ThrowIfError(const redisReply& reply, const std::string& what) {
  if (IsError(reply)) throw ERedisFailure(what + " refused: " + ErrorLine(reply), false);
}

// A reply of a shape the command never gives: the connection may be out of
// step with the server.
[[noreturn]] void Unexpected(const std::string& what) {
  throw ERedisFailure("unexpected answer to " + what, true);
}

}  // namespace

class TRedisStore::Connection {
 public:
  explicit Connection(const TStoreAddress& address) : link(address), pid(::getpid()) {}

  // EVALSHA of one of the scripts, loading it first when this connection
  // has not, and again once when the server has lost it (NOSCRIPT: the
  // script did not run). The reply may be an error reply.
  TRedisReply Eval(Script script, const std::vector<std::string_view>& keys,
                   const std::vector<std::string_view>& args) {
    std::string& sha = shas[script];
    if (sha.empty()) Load(script);
    const std::string key_count = std::to_string(keys.size());
    std::vector<std::string_view> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.push_back("EVALSHA");
    argv.push_back(sha);
    argv.push_back(key_count);
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    TRedisReply reply = link.Command(argv);
    if (IsError(*reply) && Text(*reply).substr(0, 8) == "NOSCRIPT") {
      Load(script);
      argv[1] = sha;
      reply = link.Command(argv);
    }
    return reply;
  }

  TRedisLink link;
  const pid_t pid;            // the process that made it
  std::uint64_t made_after = 0;  // the store's count of broken connections then
  std::string producer;       // empty until the first hit
  std::uint64_t sequence = 0;  // the last one sent

 private:
  void Load(Script script) {
    const TRedisReply reply = link.Command({"SCRIPT", "LOAD", kScripts[script]});
    ThrowIfError(*reply, "SCRIPT LOAD");
    if (!IsString(*reply)) Unexpected("SCRIPT LOAD");
    shas[script] = std::string(Text(*reply));
  }

  std::string shas[kScriptCount];
};

struct TRedisStore::ThreadTable {
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> by_store;
  std::uint64_t generation = 0;
};

TRedisStore::ThreadTable* TRedisStore::Connections(bool make) {
  // The pointer outlives the table, so that a store destroyed after its
  // thread's table went (a static, at exit) finds none.
  thread_local ThreadTable* table = nullptr;
  if (table == nullptr && make) {
    struct Owner {
      ThreadTable** table;
      ~Owner() {
        delete *table;
        *table = nullptr;
      }
    };
    thread_local Owner owner{&table};
    table = new ThreadTable;
  }
  return table;
}

// A thread of the process that replays the spool while the store answers:
// woken after the store comes back, and once a second to look for a spool
// another process left.
class TRedisStore::Replayer {
 public:
  explicit Replayer(TRedisStore& store) : store_(store), pid_(::getpid()), thread_([this] { Run(); }) {}
  ~Replayer() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  void Wake() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      woken_ = true;
    }
    wake_.notify_all();
  }
  pid_t Pid() const { return pid_; }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_ || woken_; });
      woken_ = false;
      if (stop_) break;
      lock.unlock();
      ReplayWhileAnswering();
      lock.lock();
    }
    // The thread's own connection goes with the thread.
    store_.DropThreadConnection();
  }

  // In bounded rounds, so that stopping never waits for a whole spool.
  void ReplayWhileAnswering() {
    while (!Stopping() && store_.StoreMayAnswer() && ::access(SpoolPath().c_str(), F_OK) == 0) {
      const TReplayOutcome outcome =
          ReplaySpool(store_, kReplayRound, std::chrono::milliseconds(0), [this] { return Stopping(); });
      if (!outcome.problem.empty()) {
        store_.NoteFailure();
        ReportError("store " + store_.Describe() + ": spool replay stopped, " + std::to_string(outcome.left) +
                    " hits left: " + outcome.problem);
      }
      if (!outcome.ran || outcome.left == 0 || !outcome.problem.empty()) return;
    }
  }
  bool Stopping() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stop_;
  }

  static constexpr std::uint64_t kReplayRound = 1000;
  TRedisStore& store_;
  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool woken_ = false;
  std::thread thread_;
};

TRedisKeys::TRedisKeys(const std::string& prefix)
    : counters("{" + prefix + "}:counters"),
      producers("{" + prefix + "}:producers"),
      producer_ids("{" + prefix + "}:producer-ids"),
      trim("{" + prefix + "}:producers-trim"),
      log_prefix("{" + prefix + "}:log:") {}

TRedisStore::TRedisStore(TStoreAddress address, TSpoolSettings spool)
    : address_(std::move(address)),
      spool_(spool),
      id_(g_next_store_id.fetch_add(1, std::memory_order_relaxed)),
      keys_(address_.prefix) {
  if (!address_.IsRedis()) throw EStoreAddress("store address " + address_.Text() + ": not a Redis store");
  std::lock_guard<std::mutex> guard(LiveMutex());
  LiveStores().insert(id_);
}

TRedisStore::~TRedisStore() {
  {
    std::lock_guard<std::mutex> guard(replayer_mutex_);
    // Another process's thread: nothing of it is here to stop.
    if (replayer_ != nullptr && replayer_->Pid() != ::getpid()) static_cast<void>(replayer_.release());
    replayer_.reset();
  }
  DropThreadConnection();
  std::lock_guard<std::mutex> guard(LiveMutex());
  LiveStores().erase(id_);
  g_gone_generation.fetch_add(1, std::memory_order_release);
}

TRedisStore::Connection& TRedisStore::ThreadConnection() {
  ThreadTable& table = *Connections(true);
  const std::uint64_t generation = g_gone_generation.load(std::memory_order_acquire);
  if (generation != table.generation) {
    std::lock_guard<std::mutex> guard(LiveMutex());
    for (auto it = table.by_store.begin(); it != table.by_store.end();) {
      it = LiveStores().count(it->first) != 0 ? std::next(it) : table.by_store.erase(it);
    }
    table.generation = generation;
  }
  std::unique_ptr<Connection>& connection = table.by_store[id_];
  // Made before a fork: the parent's. Closing the child's copy of the
  // socket leaves the parent's as it is; nothing is sent on it.
  if (connection != nullptr && connection->pid != ::getpid()) connection.reset();
  // Made before another thread's broke: most likely broken too (the server
  // restarted), and its first use would fail a hit and put the store back
  // in its back-off.
  const std::uint64_t broken = broken_.load(std::memory_order_relaxed);
  if (connection != nullptr && connection->made_after != broken) connection.reset();
  if (connection == nullptr) {
    connection = std::make_unique<Connection>(address_);
    connection->made_after = broken;
  }
  return *connection;
}

void TRedisStore::DropThreadConnection() {
  if (ThreadTable* table = Connections(false)) table->by_store.erase(id_);
}

void TRedisStore::ConnectionBroke() {
  broken_.fetch_add(1, std::memory_order_relaxed);
  DropThreadConnection();
}

std::string TRedisStore::Count(bool increment, std::int32_t number) {
  return Hit(increment, number, nullptr, nullptr);
}

std::string TRedisStore::CountAndLog(bool increment, std::int32_t number, const TDateTime& when,
                                     const TWebRequest& request) {
  return Hit(increment, number, &when, &request);
}

std::string TRedisStore::Describe() const { return address_.Text(); }

namespace {

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool TRedisStore::StoreMayAnswer() const { return SteadyNs() >= retry_at_ns_.load(std::memory_order_relaxed); }

void TRedisStore::NoteFailure() {
  // 200 ms, doubling to 3.2 s: an outage costs each page no time-out, and
  // the store is still tried a few times a second at first.
  std::int64_t backoff = backoff_ms_.load(std::memory_order_relaxed);
  backoff = backoff == 0 ? kFirstBackoffMs : std::min(backoff * 2, kLongestBackoffMs);
  backoff_ms_.store(backoff, std::memory_order_relaxed);
  retry_at_ns_.store(SteadyNs() + backoff * 1'000'000, std::memory_order_relaxed);
  NoteStoreFailed(Metrics(), static_cast<std::uint64_t>(std::time(nullptr)));
}

void TRedisStore::NoteAnswer() {
  // Plain loads first: every hit passes here, and writes would make the
  // threads contend for the words.
  const bool was_away = backoff_ms_.load(std::memory_order_relaxed) != 0 &&
                        backoff_ms_.exchange(0, std::memory_order_relaxed) != 0;
  if (was_away) retry_at_ns_.store(0, std::memory_order_relaxed);
  NoteStoreAnswered(Metrics());
  if (!spool_.enabled) return;
  // Also hits that failed as another thread saw the store answer: told
  // with the next answer rather than never.
  if (unreported_.load(std::memory_order_relaxed) != 0) {
    const std::uint64_t unreported = unreported_.exchange(0, std::memory_order_relaxed);
    if (unreported != 0) {
      ReportError("store " + Describe() + ": answers again; " + std::to_string(unreported) +
                  " more hits were not taken meanwhile");
    }
  }
  if (was_away) {
    std::lock_guard<std::mutex> guard(replayer_mutex_);
    if (replayer_ != nullptr) replayer_->Wake();
  }
}

void TRedisStore::StartWork() {
  if (spool_.enabled) StartReplayer();
}

void TRedisStore::StartReplayer() {
  std::lock_guard<std::mutex> guard(replayer_mutex_);
  if (replayer_ != nullptr && replayer_->Pid() == ::getpid()) return;
  // Made before a fork: its thread is the parent's, and only the parent may end it.
  if (replayer_ != nullptr) static_cast<void>(replayer_.release());
  replayer_ = std::make_unique<Replayer>(*this);
}

std::string TRedisStore::Hit(bool increment, std::int32_t number, const TDateTime* when,
                             const TWebRequest* request) {
  // Every path from here may wait on the network, or on the spool's lock.
  if (MustNotWait()) throw EWouldWait{};
  StartWork();
  TSpoolEntry hit;
  hit.number = number;
  hit.increment = increment;
  hit.when = static_cast<std::int64_t>(std::time(nullptr));
  if (when != nullptr && request != nullptr) {
    // The record keeps the number as it was asked for.
    TAccessLogParts parts = AccessLogRecordParts(*when, *request, number);
    hit.month = AccessLogMonth(*when);
    hit.head = std::move(parts.head);
    hit.tail = std::move(parts.tail);
  }
  if (spool_.enabled && !StoreMayAnswer()) {
    KeepInSpool(std::move(hit), "");
    return CounterText(0);
  }
  bool sent = false;
  std::string why;
  try {
    std::string text = CountOn(ThreadConnection(), hit, sent);
    NoteAnswer();
    return text;
  } catch (const ERedisFailure& failure) {
    if (failure.Broken()) ConnectionBroke();
    // Only a call whose answer never came may have been counted; one the
    // store refused was not, and its connection goes on past its sequence.
    if (!failure.Broken()) sent = false;
    why = failure.what();
  } catch (const std::exception& failure) {
    ConnectionBroke();
    why = failure.what();
  }
  if (spool_.enabled) {
    NoteFailure();
    // Never sent: the spool's own producer and sequence.
    if (!sent) {
      hit.producer.clear();
      hit.sequence = 0;
    }
    KeepInSpool(std::move(hit), why);
  } else {
    ReportError("store " + Describe() + ": " + why);
  }
  return CounterText(0);
}

void TRedisStore::KeepInSpool(TSpoolEntry hit, const std::string& why) {
  TExclusiveLock lock;
  const TSpoolAppend kept = AppendToSpool(lock, std::move(hit), spool_.limit);
  CountStoreFailure(Metrics(), kept == TSpoolAppend::kAppended ? TSpoolOutcome::kSpooled : TSpoolOutcome::kLost);
  const char* fate = kept == TSpoolAppend::kAppended ? "kept in the spool"
                     : kept == TSpoolAppend::kFull   ? "LOST: the spool is full (--spool-limit)"
                                                     : "LOST: the spool could not be written";
  // A failed try says why; the hits sent straight to the spool meanwhile,
  // and lost ones past the first, are told once every ten seconds.
  // A change of fate (the spool filling up) is told at once.
  const std::int64_t now = SteadyNs();
  std::int64_t last = last_report_ns_.load(std::memory_order_relaxed);
  const bool changed = last_fate_.exchange(static_cast<int>(kept), std::memory_order_relaxed) != static_cast<int>(kept);
  const bool due = (changed || now - last >= kReportEveryNs) && last_report_ns_.compare_exchange_strong(last, now);
  if (!why.empty() || due) {
    const std::uint64_t more = unreported_.exchange(0, std::memory_order_relaxed);
    std::string line = "store " + Describe() + ": ";
    line += why.empty() ? std::string("away") : why;
    line += std::string("; hit ") + fate;
    if (more != 0) line += "; " + std::to_string(more) + " more hits since the last line";
    ReportError(line);
  } else {
    unreported_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool TRedisStore::ReplayEntry(const TSpoolEntry& entry) {
  return Guarded([&](Connection& connection) {
    if (!SendCount(connection, entry)) return false;
    NoteAnswer();
    return true;
  });
}

std::optional<std::string> TRedisStore::SendCount(Connection& connection, const TSpoolEntry& hit) {
  const std::string sequence_text = std::to_string(hit.sequence);
  const std::string now_text = std::to_string(static_cast<long long>(std::time(nullptr)));
  const bool in_range = hit.number >= 0 && hit.number < static_cast<std::int32_t>(kSlotCount);
  const std::string field = std::to_string(in_range ? hit.number : 0);
  std::vector<std::string_view> keys = {keys_.counters, keys_.producers};
  std::vector<std::string_view> args = {hit.producer, sequence_text, now_text, hit.increment ? "1" : "0", field};
  const std::string log_key = keys_.log_prefix + hit.month;
  if (hit.Logged()) {
    keys.push_back(log_key);
    args.push_back(hit.head);
    args.push_back(hit.tail);
  }
  const TRedisReply reply = connection.Eval(kCount, keys, args);
  ThrowIfError(*reply, "the count");
  if (IsInteger(*reply)) return std::nullopt;
  if (!IsString(*reply) || Text(*reply).size() != kCounterTextLength) Unexpected("the count");
  return std::string(Text(*reply));
}

std::string TRedisStore::CountOn(Connection& connection, TSpoolEntry& hit, bool& sent) {
  if (connection.producer.empty()) {
    const TRedisReply reply = connection.link.Command({"INCR", keys_.producer_ids});
    ThrowIfError(*reply, "INCR " + keys_.producer_ids);
    if (!IsInteger(*reply)) Unexpected("INCR");
    connection.producer = std::to_string(Integer(*reply));
  }
  hit.producer = connection.producer;
  hit.sequence = ++connection.sequence;
  sent = true;
  std::optional<std::string> text = SendCount(connection, hit);
  if (!text) {
    throw ERedisFailure("producer " + hit.producer + " sequence " + std::to_string(hit.sequence) +
                            " was applied before; not counted again",
                        false);
  }
  if (hit.sequence % kTrimEvery == 1) {
    try {
      TrimProducers(connection, hit.when);
    } catch (const ERedisFailure& failure) {
      if (failure.Broken()) DropThreadConnection();
      ReportError("store " + Describe() + ": trimming the producers: " + failure.what());
    }
  }
  return std::move(*text);
}

void TRedisStore::TrimProducers(Connection& connection, long long now) {
  const std::string horizon = std::to_string(now - kProducerIdleSeconds);
  const TRedisReply reply = connection.Eval(kTrim, {keys_.producers, keys_.trim}, {horizon, kTrimPage});
  ThrowIfError(*reply, "trimming");
  if (!IsInteger(*reply)) Unexpected("trimming");
}

template <class Body>
auto TRedisStore::Guarded(Body body) -> decltype(body(std::declval<Connection&>())) {
  try {
    return body(ThreadConnection());
  } catch (const ERedisFailure& failure) {
    if (failure.Broken()) ConnectionBroke();
    throw EStoreFailure("store " + Describe() + ": " + failure.what());
  } catch (...) {
    // One between a command and its reply: the connection may be out of step.
    DropThreadConnection();
    throw;
  }
}

}  // namespace tolvexap
