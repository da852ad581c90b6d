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
#include "store/spoolqueue.h"
#include "store/spoolreplay.h"
#include "store/redisscripts.h"

namespace tolvexap {
namespace {

enum Script { kCount, kTrim, kScriptCount };
constexpr const char* kScripts[kScriptCount] = {kCountScript, kTrimScript};

constexpr std::int64_t kReportEveryNs = 10'000'000'000;
constexpr std::size_t kReasonsKept = 32;  // of failures told, before they are forgotten
// The prober's pause after a refusal, doubling up to the longest.
constexpr std::chrono::milliseconds kFirstProbePause{2};
constexpr std::chrono::milliseconds kLongestProbePause{50};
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
void ThrowIfError(const TRedisValue& reply, const std::string& what) {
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
                   const std::vector<std::string_view>& args, TRedisDeadline deadline) {
    std::string& sha = shas[script];
    if (sha.empty()) Load(script, deadline);
    const std::string key_count = std::to_string(keys.size());
    std::vector<std::string_view> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.push_back("EVALSHA");
    argv.push_back(sha);
    argv.push_back(key_count);
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    TRedisReply reply = link.Command(argv, deadline);
    if (IsError(*reply) && Text(*reply).substr(0, 8) == "NOSCRIPT") {
      Load(script, deadline);
      argv[1] = sha;
      reply = link.Command(argv, deadline);
    }
    return reply;
  }

  // Runs `call`, and once more on a fresh connection within the same
  // deadline when it broke in a way that leaves it safe to send again:
  // before anything of its reply came, or on a connection kept from
  // before that turned out closed (a restarted server).
  template <class Call>
  auto Retrying(TRedisDeadline deadline, Call call) -> decltype(call()) {
    try {
      return call();
    } catch (const ERedisFailure& failure) {
      if (!failure.Retryable() || TRedisClock::now() >= deadline) throw;
    }
    link.Close();
    return call();
  }

  TRedisLink link;
  const pid_t pid;            // the process that made it
  std::uint64_t made_after = 0;  // the store's count of broken connections then
  std::string producer;       // empty until the first hit
  std::uint64_t sequence = 0;  // the last one sent

 private:
  void Load(Script script, TRedisDeadline deadline) {
    const TRedisReply reply = link.Command({"SCRIPT", "LOAD", kScripts[script]}, deadline);
    ThrowIfError(*reply, "SCRIPT LOAD");
    // Its hash goes back to the server with every call.
    const std::string_view sha = Text(*reply);
    const bool hex = std::all_of(sha.begin(), sha.end(), [](char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); });
    if (!IsString(*reply) || sha.size() != 40 || !hex) Unexpected("SCRIPT LOAD");
    shas[script] = std::string(sha);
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
                    " hits left: " + store_.address_.WithoutPassword(outcome.problem));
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

// The one thread that asks a store which stopped answering whether it
// answers again: a PING on a connection of its own, asked again at once
// after silence and within a few milliseconds after a refusal, until it is
// answered.
class TRedisStore::Prober {
 public:
  explicit Prober(TRedisStore& store) : store_(store), pid_(::getpid()), thread_([this] { Run(); }) {}
  ~Prober() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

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
      wake_.wait(lock, [this] { return stop_ || woken_; });
      woken_ = false;
      if (stop_) break;
      lock.unlock();
      AskUntilAnswered();
      lock.lock();
    }
  }

  void AskUntilAnswered() {
    // A failure in about the time-out is silence; one sooner, a refusal.
    const auto silence = std::min(store_.address_.connect_timeout, store_.address_.command_timeout) / 2;
    std::chrono::milliseconds pause = kFirstProbePause;
    while (store_.away_.load(std::memory_order_acquire)) {
      store_.NoteAsking();
      const auto start = std::chrono::steady_clock::now();
      std::string why;
      const bool answered = Ask(why);
      const bool silent = !answered && std::chrono::steady_clock::now() - start >= silence;
      store_.NoteVerdict(answered, silent, why);
      if (answered) return;
      std::unique_lock<std::mutex> lock(mutex_);
      if (silent) pause = kFirstProbePause;
      if (wake_.wait_for(lock, silent ? std::chrono::milliseconds(0) : pause, [this] { return stop_; })) return;
      pause = std::min(pause * 2, kLongestProbePause);
    }
  }

  // Any reply, even an error one, is an answer: the store is there.
  bool Ask(std::string& why) {
    try {
      TRedisLink link(store_.address_);
      static_cast<void>(link.Command({"PING"}));
      return true;
    } catch (const std::exception& failure) {
      why = failure.what();
      return false;
    }
  }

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
  std::unique_ptr<Prober> prober;
  {
    std::lock_guard<std::mutex> guard(reach_mutex_);
    prober = std::move(prober_);
  }
  // Another process's thread, as below; ours is joined outside the lock it takes.
  if (prober != nullptr && prober->Pid() != ::getpid()) static_cast<void>(prober.release());
  prober.reset();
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

std::string TRedisStore::Read(std::int32_t number) {
  if (MustNotWait()) throw EWouldWait{};
  // While the store is away, a read would only wait for its time-out.
  if (!StoreMayAnswer()) return CounterText(0);
  if (number < 0 || number >= static_cast<std::int32_t>(kSlotCount)) number = 0;
  const std::string field = std::to_string(number);
  try {
    const std::int32_t value = Guarded([&](Connection& connection) {
      const TRedisReply reply = connection.link.Command({"HGET", keys_.counters, field});
      ThrowIfError(*reply, "HGET " + keys_.counters);
      if (IsNil(*reply)) return std::int32_t{0};
      if (!IsString(*reply)) Unexpected("HGET");
      const std::string_view slot = Text(*reply);
      return ReadSlotValue(reinterpret_cast<const std::uint8_t*>(slot.data()), std::min(slot.size(), kSlotSize));
    });
    NoteAnswer();
    return CounterText(value);
  } catch (const EStoreFailure& failure) {
    if (spool_.enabled) NoteFailure();
    ReportError(failure.what());
  }
  return CounterText(0);
}

std::string TRedisStore::Describe() const { return address_.Text(); }

namespace {

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool TRedisStore::StoreMayAnswer() const { return !away_.load(std::memory_order_acquire); }

void TRedisStore::NoteFailure() {
  std::lock_guard<std::mutex> guard(reach_mutex_);
  if (reach_ == TReach::kAnswering) {
    reach_ = TReach::kAsking;
    away_.store(true, std::memory_order_release);
  }
  // Made before a fork: the parent's thread, which only the parent may end.
  if (prober_ != nullptr && prober_->Pid() != ::getpid()) static_cast<void>(prober_.release());
  if (prober_ == nullptr) prober_ = std::make_unique<Prober>(*this);
  prober_->Wake();
  NoteStoreFailed(Metrics(), static_cast<std::uint64_t>(std::time(nullptr)));
}

void TRedisStore::NoteAsking() {
  // After a refusal the store may be back, or stalled: hits wait for this
  // question's verdict, which is quick unless the store is silent.
  std::lock_guard<std::mutex> guard(reach_mutex_);
  if (reach_ == TReach::kRefusing) reach_ = TReach::kAsking;
}

void TRedisStore::NoteVerdict(bool answered, bool silent, const std::string& why) {
  if (answered) return NoteAnswer();
  {
    std::lock_guard<std::mutex> guard(reach_mutex_);
    if (reach_ == TReach::kAnswering) return;  // a hit got through meanwhile
    // Silence: the hits waiting go on waiting, up to their deadline.
    if (silent) return;
    reach_ = TReach::kRefusing;
    refused_why_ = why;
  }
  reach_changed_.notify_all();
}

void TRedisStore::NoteAnswer() {
  // A plain load first: every hit passes here.
  bool was_away = false;
  if (away_.load(std::memory_order_acquire)) {
    {
      std::lock_guard<std::mutex> guard(reach_mutex_);
      was_away = reach_ != TReach::kAnswering;
      reach_ = TReach::kAnswering;
      away_.store(false, std::memory_order_release);
    }
    reach_changed_.notify_all();
  }
  NoteStoreAnswered(Metrics());
  // Also hits that failed as another thread saw the store answer: told
  // with the next answer rather than never.
  if (was_away || unreported_.load(std::memory_order_relaxed) != 0) {
    std::uint64_t unreported = 0;
    {
      std::lock_guard<std::mutex> guard(report_mutex_);
      unreported = unreported_.exchange(0, std::memory_order_relaxed);
      // The next failure says why at once.
      said_.clear();
      last_fate_.clear();
    }
    if (unreported != 0) {
      ReportError("store " + Describe() + ": answers again; " + std::to_string(unreported) +
                  " more hits were not taken meanwhile");
    }
  }
  if (was_away && spool_.enabled) {
    std::lock_guard<std::mutex> guard(replayer_mutex_);
    if (replayer_ != nullptr) replayer_->Wake();
  }
}

bool TRedisStore::EnterCall(TDeadline deadline, std::string& why) {
  // A place at once while the store answers: no lock on the way of a hit.
  const auto try_place = [this] {
    if (calls_.fetch_add(1) < kMostCalls) return true;
    calls_.fetch_sub(1);
    return false;
  };
  if (!away_.load(std::memory_order_acquire) && try_place()) return true;
  std::unique_lock<std::mutex> lock(reach_mutex_);
  waiting_.fetch_add(1);
  bool entered = false;
  for (;;) {
    if (reach_ == TReach::kRefusing) {
      why = refused_why_;
      break;
    }
    if (reach_ == TReach::kAnswering && try_place()) {
      entered = true;
      break;
    }
    if (reach_changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: the verdict may have come with the deadline.
      if (reach_ == TReach::kAnswering && try_place()) {
        entered = true;
      } else if (reach_ == TReach::kAnswering) {
        why = "all " + std::to_string(kMostCalls) + " calls on the store still in progress after " +
              std::to_string(address_.command_timeout.count()) + " ms";
      } else {
        why = "no answer within " + std::to_string(address_.command_timeout.count()) +
              " ms (the store is being asked whether it answers again)";
      }
      break;
    }
  }
  waiting_.fetch_sub(1);
  return entered;
}

void TRedisStore::LeaveCall() {
  calls_.fetch_sub(1);
  if (waiting_.load() == 0) return;
  // Through the lock: a hit between its look and its wait would miss it.
  { std::lock_guard<std::mutex> guard(reach_mutex_); }
  reach_changed_.notify_all();
}

void TRedisStore::ReportFailure(const std::string& why, const std::string& fate) {
  // Said at once: a new reason or fate, or the first in a while; else
  // counted, and told with the next line.
  std::string line;
  {
    const std::int64_t now = SteadyNs();
    std::lock_guard<std::mutex> guard(report_mutex_);
    // A change of fate is told at once, so that the hits counted since a
    // line all shared its fate; reasons that take turns are told once each.
    const auto said = said_.find(why);
    const bool due = fate != last_fate_ || said == said_.end() || now - said->second >= kReportEveryNs ||
                     now - last_report_ns_ >= kReportEveryNs;
    if (!due) {
      unreported_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (said_.size() >= kReasonsKept) said_.clear();
    said_[why] = now;
    last_fate_ = fate;
    last_report_ns_ = now;
    const std::uint64_t more = unreported_.exchange(0, std::memory_order_relaxed);
    line = "store " + Describe() + ": " + address_.WithoutPassword(why);
    if (!fate.empty()) line += "; hit " + fate;
    if (more != 0) line += "; " + std::to_string(more) + " more hits since the last line";
  }
  ReportError(line);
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
  std::string why;
  bool sent = false;
  if (EnterCall(std::chrono::steady_clock::now() + address_.command_timeout, why)) {
    const struct Leave {
      TRedisStore& store;
      ~Leave() { store.LeaveCall(); }
    } leave{*this};
    try {
      std::string text = CountOn(ThreadConnection(), hit, sent);
      NoteAnswer();
      return text;
    } catch (const ERedisFailure& failure) {
      if (failure.Broken()) {
        ConnectionBroke();
        NoteFailure();
      }
      // Only a call whose answer never came may have been counted; one the
      // store refused was not, and its connection goes on past its sequence.
      if (!failure.Broken()) sent = false;
      why = failure.what();
    } catch (const std::exception& failure) {
      ConnectionBroke();
      NoteFailure();
      why = failure.what();
    }
  }
  FailHit(std::move(hit), sent, why);
  return CounterText(0);
}

void TRedisStore::FailHit(TSpoolEntry hit, bool sent, const std::string& why) {
  if (!spool_.enabled) return ReportFailure(why, "");
  // Never sent: the spool's own producer and sequence.
  if (!sent) {
    hit.producer.clear();
    hit.sequence = 0;
  }
  KeepInSpool(std::move(hit), why);
}

void TRedisStore::KeepInSpool(TSpoolEntry hit, const std::string& why) {
  TSpoolQueue* queue = nullptr;
  {
    std::lock_guard<std::mutex> guard(held_mutex_);
    if (held_ == nullptr) held_ = std::make_unique<TSpoolQueue>(*this, spool_.memory, spool_.limit);
    queue = held_.get();
  }
  using Kept = TSpoolQueue::Kept;
  const Kept kept = queue->Keep(std::move(hit));
  CountStoreFailure(Metrics(), kept == Kept::kAppended ? TSpoolOutcome::kSpooled
                               : kept == Kept::kHeld   ? TSpoolOutcome::kHeld
                                                       : TSpoolOutcome::kLost);
  const char* fate = kept == Kept::kAppended ? "kept in the spool"
                     : kept == Kept::kHeld   ? "held in memory: the spool could not be written"
                     : kept == Kept::kFull   ? "LOST: the spool is full (--spool-limit)"
                                             : "LOST: the spool could not be written, and the hits held in memory "
                                               "meanwhile reached their bound (TOLVEXAP_SPOOL_MEMORY)";
  ReportFailure(why, fate);
}

namespace {

// An error reply that says the server cannot take writes now, rather than
// that this call is wrong: the replay waits for it, it sets nothing aside.
bool RefusedForNow(std::string_view error) {
  static constexpr std::string_view kForNow[] = {"LOADING", "BUSY", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN",
                                                 "READONLY", "OOM", "MISCONF", "NOREPLICAS", "NOSCRIPT"};
  const std::size_t at = error.find("refused: ");
  const std::string_view code = at == std::string_view::npos ? error : error.substr(at + 9);
  for (const std::string_view word : kForNow) {
    if (code.substr(0, word.size()) == word) return true;
  }
  return false;
}

}  // namespace

bool TRedisStore::ReplayEntry(const TSpoolEntry& entry) {
  return Guarded([&](Connection& connection) {
    std::optional<std::string> counted;
    try {
      counted = SendCount(connection, entry);
    } catch (const ERedisFailure& failure) {
      if (failure.Broken() || RefusedForNow(failure.what())) throw;
      throw EReplayRefused("store " + Describe() + ": " + failure.what());
    }
    if (!counted) return false;
    NoteAnswer();
    return true;
  });
}

std::optional<std::string> TRedisStore::SendCount(Connection& connection, const TSpoolEntry& hit) {
  // A replay sent again is never a repeat: an entry applied before, by
  // whichever call, is not counted now.
  const TRedisDeadline deadline = connection.link.Deadline();
  return connection.Retrying(deadline, [&] { return SendCount(connection, hit, deadline, false); });
}

std::optional<std::string> TRedisStore::SendCount(Connection& connection, const TSpoolEntry& hit,
                                                  TRedisDeadline deadline, bool repeat) {
  const std::string sequence_text = std::to_string(hit.sequence);
  const std::string now_text = std::to_string(static_cast<long long>(std::time(nullptr)));
  const bool in_range = hit.number >= 0 && hit.number < static_cast<std::int32_t>(kSlotCount);
  const std::string field = std::to_string(in_range ? hit.number : 0);
  std::vector<std::string_view> keys = {keys_.counters, keys_.producers};
  std::vector<std::string_view> args = {hit.producer, sequence_text,      now_text,
                                        hit.increment ? "1" : "0", field, repeat ? "1" : "0"};
  const std::string log_key = keys_.log_prefix + hit.month;
  if (hit.Logged()) {
    keys.push_back(log_key);
    args.push_back(hit.head);
    args.push_back(hit.tail);
  }
  const TRedisReply reply = connection.Eval(kCount, keys, args, deadline);
  ThrowIfError(*reply, "the count");
  // Nothing but the script's two answers reaches a client.
  if (IsInteger(*reply) && Integer(*reply) == 0) return std::nullopt;
  if (reply->kind != TRedisValue::Kind::kBulk || Text(*reply).size() != kCounterTextLength ||
      !IsDigits(Text(*reply))) {
    Unexpected("the count");
  }
  return std::string(Text(*reply));
}

std::string TRedisStore::CountOn(Connection& connection, TSpoolEntry& hit, bool& sent) {
  const TRedisDeadline deadline = connection.link.Deadline();
  bool repeated = false;
  std::optional<std::string> text = connection.Retrying(deadline, [&] {
    if (connection.producer.empty()) {
      const TRedisReply reply = connection.link.Command({"INCR", keys_.producer_ids}, deadline);
      ThrowIfError(*reply, "INCR " + keys_.producer_ids);
      if (!IsInteger(*reply) || Integer(*reply) < 1) Unexpected("INCR");
      connection.producer = std::to_string(Integer(*reply));
    }
    // Sent before on a connection that broke: the same call again, which
    // the store answers as it did if it ran.
    repeated = sent;
    if (!sent) {
      hit.producer = connection.producer;
      hit.sequence = ++connection.sequence;
      sent = true;
    }
    return SendCount(connection, hit, deadline, repeated);
  });
  if (!text) {
    // A repeat the store had applied, its answer unknown: counted, so the
    // hit is kept as sent (a replay finds it applied).
    throw ERedisFailure("producer " + hit.producer + " sequence " + std::to_string(hit.sequence) +
                            " was applied before; not counted again",
                        repeated);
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
  const TRedisReply reply =
      connection.Eval(kTrim, {keys_.producers, keys_.trim}, {horizon, kTrimPage}, connection.link.Deadline());
  ThrowIfError(*reply, "trimming");
  if (!IsInteger(*reply)) Unexpected("trimming");
}

template <class Body>
auto TRedisStore::Guarded(Body body) -> decltype(body(std::declval<Connection&>())) {
  try {
    return body(ThreadConnection());
  } catch (const ERedisFailure& failure) {
    if (failure.Broken()) ConnectionBroke();
    throw EStoreFailure("store " + Describe() + ": " + address_.WithoutPassword(failure.what()));
  } catch (...) {
    // One between a command and its reply: the connection may be out of step.
    DropThreadConnection();
    throw;
  }
}

namespace {

// KEYS: counters, producers, then the log streams the batch writes.
// ARGV: now, then 7 per entry: its stream's place in KEYS past the first
// two (0: none), producer, sequence, increment, field, head, tail.
// Runs the count script for each in order, stopping at the first refused;
// answers {one '1' (counted now) or '0' (before) per entry taken, the
// refusal of the next or ''}.
const std::string& BatchScript() {
  static const std::string script = std::string("local function count_one(KEYS, ARGV)\n") + kCountScript +
                                    "\nend\n" + R"lua(
local now = ARGV[1]
local flags = {}
local i = 2
while i <= #ARGV do
  local log = tonumber(ARGV[i])
  local keys = {KEYS[1], KEYS[2]}
  -- Never a repeat: an entry counted before is told as such.
  local args = {ARGV[i + 1], ARGV[i + 2], now, ARGV[i + 3], ARGV[i + 4], '0'}
  if log > 0 then
    keys[3] = KEYS[2 + log]
    args[7] = ARGV[i + 5]
    args[8] = ARGV[i + 6]
  end
  local ok, r = pcall(count_one, keys, args)
  if not ok then
    if type(r) == 'table' then r = r.err end
    return {table.concat(flags), tostring(r)}
  end
  if type(r) == 'table' then return {table.concat(flags), tostring(r.err)} end
  flags[#flags + 1] = (r == 0) and '0' or '1'
  i = i + 7
end
return {table.concat(flags), ''}
)lua";
  return script;
}

// Its answer: the flags of at most a batch's entries, and one error text.
constexpr TReplyLimits kBatchReplyLimits{16384, 2, 1, 8192};

// The batch script's SHA as the server gave it, shared by the connections.
std::mutex g_batch_sha_mutex;
std::string g_batch_sha;

}  // namespace

TReplayBatch TRedisStore::ReplayBatch(std::span<const TSpoolEntry> entries) {
  return Guarded([&](Connection& connection) {
    TReplayBatch batch;
    if (entries.empty()) return batch;
    std::vector<std::string> streams;
    std::vector<std::string> numbers;  // the texts the arguments point into
    numbers.reserve(3 * entries.size() + 1);
    numbers.push_back(std::to_string(static_cast<long long>(std::time(nullptr))));
    std::vector<std::string_view> args = {numbers.back()};
    args.reserve(1 + 7 * entries.size());
    std::vector<std::size_t> stream_of(entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].Logged()) continue;
      const std::string key = keys_.log_prefix + entries[i].month;
      const auto found = std::find(streams.begin(), streams.end(), key);
      stream_of[i] = static_cast<std::size_t>(found - streams.begin()) + 1;
      if (found == streams.end()) streams.push_back(key);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const TSpoolEntry& hit = entries[i];
      const bool in_range = hit.number >= 0 && hit.number < static_cast<std::int32_t>(kSlotCount);
      numbers.push_back(std::to_string(stream_of[i]));
      args.push_back(numbers.back());
      args.push_back(hit.producer);
      numbers.push_back(std::to_string(hit.sequence));
      args.push_back(numbers.back());
      args.push_back(hit.increment ? "1" : "0");
      numbers.push_back(std::to_string(in_range ? hit.number : 0));
      args.push_back(numbers.back());
      args.push_back(hit.head);
      args.push_back(hit.tail);
    }
    const std::string key_count = std::to_string(2 + streams.size());
    std::vector<std::string_view> argv = {"EVALSHA", "", key_count};
    argv.push_back(keys_.counters);
    argv.push_back(keys_.producers);
    for (const std::string& stream : streams) argv.push_back(stream);
    argv.insert(argv.end(), args.begin(), args.end());
    std::string sha;
    {
      std::lock_guard<std::mutex> guard(g_batch_sha_mutex);
      sha = g_batch_sha;
    }
    TRedisReply reply;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (sha.empty()) {
        const TRedisReply loaded = connection.link.Command({"SCRIPT", "LOAD", BatchScript()});
        ThrowIfError(*loaded, "SCRIPT LOAD");
        if (!IsString(*loaded)) Unexpected("SCRIPT LOAD");
        sha = std::string(Text(*loaded));
        std::lock_guard<std::mutex> guard(g_batch_sha_mutex);
        g_batch_sha = sha;
      }
      argv[1] = sha;
      reply = connection.link.Command(argv, connection.link.Deadline(), kBatchReplyLimits);
      // The server lost its scripts (a restart): loaded again, once.
      if (!IsError(*reply) || Text(*reply).substr(0, 8) != "NOSCRIPT") break;
      sha.clear();
    }
    ThrowIfError(*reply, "the replay");
    if (!IsArray(*reply) || Size(*reply) != 2 || !IsString(Element(*reply, 0)) || !IsString(Element(*reply, 1))) {
      Unexpected("the replay");
    }
    const std::string_view flags = Text(Element(*reply, 0));
    if (flags.size() > entries.size() || flags.find_first_not_of("01") != std::string_view::npos) {
      Unexpected("the replay");
    }
    batch.taken = flags.size();
    batch.counted = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), '1'));
    if (!Text(Element(*reply, 1)).empty()) {
      const std::string why = "store " + Describe() + ": the count refused: " + ErrorLine(Element(*reply, 1));
      (RefusedForNow(why) ? batch.failed : batch.refused) = why;
      if (batch.taken == entries.size()) Unexpected("the replay");
    }
    if (batch.counted > 0) NoteAnswer();
    return batch;
  });
}

}  // namespace tolvexap
