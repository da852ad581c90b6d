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
#include "classlib/text.h"
#include "counter/accesslog.h"
#include "counter/exclusive.h"
#include "counter/metrics.h"
#include "store/redisclient.h"
#include "store/spool.h"
#include "store/spoolreplay.h"
#include "store/redisscripts.h"

namespace tolvexap {
namespace {

enum Script { kCount, kCompareAndSet, kTrim, kScriptCount };
constexpr const char* kScripts[kScriptCount] = {kCountScript, kCompareAndSetScript, kTrimScript};

constexpr std::int64_t kFirstBackoffMs = 200;
constexpr std::int64_t kLongestBackoffMs = 3200;
constexpr std::int64_t kReportEveryNs = 10'000'000'000;
constexpr std::uint64_t kTrimEvery = 1000;  // hits on one connection
constexpr long long kProducerIdleSeconds = 24 * 60 * 60;
constexpr const char* kTrimPage = "100";
constexpr std::size_t kRangePage = 1000;
constexpr std::size_t kAppendBatch = 1000;
constexpr std::size_t kAppendBatchBytes = 1 << 20;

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

bool IsMonth(std::string_view text) {
  return text.size() == 6 && IsDigits(text);
}

// The hash field of a slot, "0".."255"; nullopt for any other name.
std::optional<std::size_t> FieldSlot(std::string_view name) {
  if (name.empty() || name.size() > 3 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  std::size_t slot = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    slot = slot * 10 + static_cast<std::size_t>(c - '0');
  }
  if (slot >= kSlotCount) return std::nullopt;
  return slot;
}

// The smallest entry id after `id` ("MS-SEQ"), where the next page begins;
// servers before 6.2 know no exclusive range.
std::string NextStreamId(std::string_view id) {
  const std::size_t dash = id.find('-');
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;
  const auto parse = [](std::string_view digits, std::uint64_t& out) {
    if (digits.empty()) return false;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  if (dash == std::string_view::npos || !parse(id.substr(0, dash), ms) || !parse(id.substr(dash + 1), seq)) {
    throw ERedisFailure("a stream entry id \"" + std::string(id) + "\" of no known form", true);
  }
  if (seq == UINT64_MAX) return std::to_string(ms + 1) + "-0";
  return std::to_string(ms) + "-" + std::to_string(seq + 1);
}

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
      const TReplayOutcome outcome = ReplaySpool(store_, kReplayRound, false);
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

TRedisStore::TRedisStore(TStoreAddress address, TSpoolSettings spool)
    : address_(std::move(address)), spool_(spool), id_(g_next_store_id.fetch_add(1, std::memory_order_relaxed)) {
  if (!address_.IsRedis()) throw EStoreAddress("store address " + address_.Text() + ": not a Redis store");
  const std::string tag = "{" + address_.prefix + "}:";
  counters_key_ = tag + "counters";
  producers_key_ = tag + "producers";
  producer_ids_key_ = tag + "producer-ids";
  trim_key_ = tag + "producers-trim";
  log_key_prefix_ = tag + "log:";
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
}

void TRedisStore::NoteAnswer() {
  // Plain loads first: every hit passes here, and writes would make the
  // threads contend for the words.
  const bool was_away = backoff_ms_.load(std::memory_order_relaxed) != 0 &&
                        backoff_ms_.exchange(0, std::memory_order_relaxed) != 0;
  if (was_away) retry_at_ns_.store(0, std::memory_order_relaxed);
  SetStoreAnsweredAt(Metrics(), static_cast<std::uint64_t>(std::time(nullptr)));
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
  return Admin([&](Connection& connection) {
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
  std::vector<std::string_view> keys = {counters_key_, producers_key_};
  std::vector<std::string_view> args = {hit.producer, sequence_text, now_text, hit.increment ? "1" : "0", field};
  const std::string log_key = log_key_prefix_ + hit.month;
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
    const TRedisReply reply = connection.link.Command({"INCR", producer_ids_key_});
    ThrowIfError(*reply, "INCR " + producer_ids_key_);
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
  const TRedisReply reply = connection.Eval(kTrim, {producers_key_, trim_key_}, {horizon, kTrimPage});
  ThrowIfError(*reply, "trimming");
  if (!IsInteger(*reply)) Unexpected("trimming");
}

template <class Body>
auto TRedisStore::Admin(Body body) -> decltype(body(std::declval<Connection&>())) {
  try {
    return body(ThreadConnection());
  } catch (const ERedisFailure& failure) {
    if (failure.Broken()) ConnectionBroke();
    throw EStoreFailure("store " + Describe() + ": " + failure.what());
  } catch (...) {
    // The caller's own (a record callback's), or one between a command and
    // its reply: the connection may be out of step.
    DropThreadConnection();
    throw;
  }
}

std::optional<TRedisStore::CounterFields> TRedisStore::ReadCounterFields() {
  return Admin([&](Connection& connection) -> std::optional<CounterFields> {
    const TRedisReply reply = connection.link.Command({"HGETALL", counters_key_});
    ThrowIfError(*reply, "HGETALL " + counters_key_);
    if (!IsArray(*reply) || Size(*reply) % 2 != 0) Unexpected("HGETALL");
    if (Size(*reply) == 0) return std::nullopt;
    CounterFields fields;
    for (std::size_t i = 0; i < Size(*reply); i += 2) {
      const std::optional<std::size_t> slot = FieldSlot(Text(Element(*reply, i)));
      if (slot) fields[*slot] = std::string(Text(Element(*reply, i + 1)));
    }
    return fields;
  });
}

bool TRedisStore::CompareAndSetFields(bool existed, const std::vector<FieldChange>& changes) {
  std::vector<std::string> texts;  // owns what the arguments view
  texts.reserve(changes.size());
  for (const FieldChange& change : changes) {
    if (change.slot >= kSlotCount) {
      throw EStoreFailure("store " + Describe() + ": no slot " + std::to_string(change.slot));
    }
    texts.push_back(std::to_string(change.slot));
  }
  std::vector<std::string_view> args = {existed ? "1" : "0"};
  for (std::size_t i = 0; i < changes.size(); ++i) {
    args.push_back(texts[i]);
    args.push_back(changes[i].was ? "1" : "0");
    args.push_back(changes[i].was ? std::string_view(*changes[i].was) : std::string_view());
    args.push_back(changes[i].value);
  }
  return Admin([&](Connection& connection) {
    const TRedisReply reply = connection.Eval(kCompareAndSet, {counters_key_}, args);
    ThrowIfError(*reply, "the change of the counters");
    if (!IsInteger(*reply)) Unexpected("the change of the counters");
    return Integer(*reply) == 1;
  });
}

std::vector<std::string> TRedisStore::LogKeys(Connection& connection) {
  const std::string pattern = log_key_prefix_ + "*";
  std::set<std::string> keys;  // SCAN may return a key twice
  std::string cursor = "0";
  do {
    const TRedisReply reply =
        connection.link.Command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000", "TYPE", "stream"});
    ThrowIfError(*reply, "SCAN");
    if (!IsArray(*reply) || Size(*reply) != 2 || !IsString(Element(*reply, 0)) || !IsArray(Element(*reply, 1))) {
      Unexpected("SCAN");
    }
    cursor = std::string(Text(Element(*reply, 0)));
    const redisReply& page = Element(*reply, 1);
    for (std::size_t i = 0; i < Size(page); ++i) keys.emplace(Text(Element(page, i)));
  } while (cursor != "0");
  return {keys.begin(), keys.end()};
}

std::vector<std::string> TRedisStore::LogMonths() {
  return Admin([&](Connection& connection) {
    std::vector<std::string> months;
    for (const std::string& key : LogKeys(connection)) {
      const std::string_view month = std::string_view(key).substr(log_key_prefix_.size());
      if (IsMonth(month)) months.emplace_back(month);
    }
    return months;  // in order: the keys came sorted and share their prefix
  });
}

void TRedisStore::ReadLogRecords(std::string_view yyyymm, const std::function<void(std::string_view record)>& record) {
  if (!IsMonth(yyyymm)) throw EStoreFailure("store " + Describe() + ": no month \"" + std::string(yyyymm) + "\"");
  const std::string key = log_key_prefix_ + std::string(yyyymm);
  Admin([&](Connection& connection) {
    std::string start = "-";
    const std::string page = std::to_string(kRangePage);
    for (;;) {
      const TRedisReply reply = connection.link.Command({"XRANGE", key, start, "+", "COUNT", page});
      ThrowIfError(*reply, "XRANGE " + key);
      if (!IsArray(*reply)) Unexpected("XRANGE");
      const std::size_t count = Size(*reply);
      for (std::size_t i = 0; i < count; ++i) {
        const redisReply& entry = Element(*reply, i);
        if (!IsArray(entry) || Size(entry) != 2 || !IsArray(Element(entry, 1))) Unexpected("XRANGE");
        const redisReply& fields = Element(entry, 1);
        bool found = false;
        for (std::size_t f = 0; f + 1 < Size(fields) && !found; f += 2) {
          if (Text(Element(fields, f)) == "r") {
            record(Text(Element(fields, f + 1)));
            found = true;
          }
        }
        if (!found) {
          throw ERedisFailure("entry " + std::string(Text(Element(entry, 0))) + " of " + key + " has no record", false);
        }
      }
      if (count < kRangePage) return;
      start = NextStreamId(Text(Element(Element(*reply, count - 1), 0)));
    }
  });
}

void TRedisStore::AppendLogRecords(std::string_view yyyymm, const std::vector<std::string>& records) {
  if (!IsMonth(yyyymm)) throw EStoreFailure("store " + Describe() + ": no month \"" + std::string(yyyymm) + "\"");
  const std::string key = log_key_prefix_ + std::string(yyyymm);
  Admin([&](Connection& connection) {
    std::size_t next = 0;
    while (next < records.size()) {
      // One MULTI ... EXEC per batch: a batch goes in whole or not at all.
      std::size_t end = next;
      std::size_t bytes = 0;
      while (end < records.size() && end - next < kAppendBatch && (end == next || bytes < kAppendBatchBytes)) {
        bytes += records[end].size();
        ++end;
      }
      connection.link.Append({"MULTI"});
      for (std::size_t i = next; i < end; ++i) connection.link.Append({"XADD", key, "*", "r", records[i]});
      connection.link.Append({"EXEC"});
      // Every reply is read before any is judged, so the connection stays
      // in step.
      std::optional<std::string> refused;
      for (std::size_t i = next; i < end + 2; ++i) {
        const TRedisReply reply = connection.link.Reply();
        if (IsError(*reply) && !refused) refused = ErrorLine(*reply);
        if (i == end + 1 && IsArray(*reply)) {
          for (std::size_t e = 0; e < Size(*reply) && !refused; ++e) {
            if (IsError(Element(*reply, e))) refused = ErrorLine(Element(*reply, e));
          }
        }
      }
      if (refused) throw ERedisFailure("XADD " + key + " refused: " + *refused, false);
      next = end;
    }
  });
}

bool TRedisStore::Empty() {
  return Admin([&](Connection& connection) {
    const TRedisReply reply = connection.link.Command({"EXISTS", counters_key_});
    ThrowIfError(*reply, "EXISTS " + counters_key_);
    if (!IsInteger(*reply)) Unexpected("EXISTS");
    return Integer(*reply) == 0 && LogKeys(connection).empty();
  });
}

void TRedisStore::Clear() {
  Admin([&](Connection& connection) {
    std::vector<std::string> keys = LogKeys(connection);
    keys.push_back(counters_key_);
    keys.push_back(producers_key_);
    keys.push_back(trim_key_);
    std::vector<std::string_view> argv = {"DEL"};
    argv.insert(argv.end(), keys.begin(), keys.end());
    const TRedisReply reply = connection.link.Command(argv);
    ThrowIfError(*reply, "DEL");
  });
}

}  // namespace tolvexap
