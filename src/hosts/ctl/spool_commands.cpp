// "spool status", "spool replay" and "spool drop": the spool of hits a Redis
// store did not take, kept in the data directory. Status reads it without a
// lock; replay sends it through the store as the hosts' own replay does,
// under the replay lock; drop removes it under the replay lock and the
// servers' lock, so no hit appended meanwhile goes uncounted.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/counter_access.h"
#include "ctl/ctl.h"
#include "ctl/output.h"
#include "classlib/hostlog.h"
#include "counter/exclusive.h"
#include "counter/filestoreadmin.h"
#include "hostsetup/adminsetup.h"
#include "store/spool.h"
#include "store/spoolreplay.h"

namespace tolvexap::ctl {
namespace {

// "2026-12-18T10:00:00Z"
std::string UtcText(std::int64_t when) {
  const auto seconds = static_cast<std::time_t>(when);
  std::tm parts{};
  // gmtime_r fails when the year does not fit an int; the bare number of seconds is shown then.
  if (::gmtime_r(&seconds, &parts) == nullptr) return std::to_string(when);
  // A four-digit year takes 21 bytes with the NUL, and even a ten-digit one fits in 32, so
  // strftime always ends the text.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// "45s", "3m 12s", "5h 2m", "2d 4h"
std::string AgeText(std::int64_t seconds) {
  // A time ahead of this machine's clock gives a negative age, shown as "0s".
  if (seconds < 0) seconds = 0;
  const auto part = [](std::int64_t n, const char* unit) { return std::to_string(n) + unit; };
  if (seconds < 60) return part(seconds, "s");
  if (seconds < 3600) return part(seconds / 60, "m ") + part(seconds % 60, "s");
  // The two largest units are kept and the rest is cut off, not rounded: 18120 seconds are 5
  // hours, and the 120 left over are 2 minutes, so "5h 2m".
  if (seconds < 86400) return part(seconds / 3600, "h ") + part(seconds % 3600 / 60, "m");
  return part(seconds / 86400, "d ") + part(seconds % 86400 / 3600, "h");
}

bool Exists(const std::string& path) {
  struct stat info {};
  // lstat judges the name itself, so a symbolic link whose target is gone still counts as there.
  return ::lstat(path.c_str(), &info) == 0;
}

// The Failure of what was reported: the last line says why (77 when this
// user may not, else 74), the others are notes.
Failure ReportedFailure(std::vector<std::string> lines, const std::string& fallback, const std::string& nothing) {
  // The reason is taken out of `lines` before the rest go out as notes, so it is not said twice.
  // `fallback` stands in when nothing was reported.
  std::string reason = fallback;
  if (!lines.empty()) {
    reason = std::move(lines.back());
    lines.pop_back();
  }
  SayNotes(lines);
  // The status is chosen by looking for the system's text for EACCES in the reason, so a report
  // that words a refusal in another way ends with 74. `nothing` is added after the search and has
  // no part in it.
  const int status = reason.find(ErrnoText(EACCES)) != std::string::npos ? kExitNoPerm : kExitIoError;
  return Failure{status, reason + nothing};
}

// The spool at `path` as it stands, read as a stream; nullopt when there is none.
std::optional<TSpoolSummary> SummaryOrFail(const std::string& path) {
  // Absence is settled here, so that an empty result from SummarizeSpool below can only mean a
  // failed read and is thrown as one.
  if (!Exists(path)) return std::nullopt;
  TCapturedReports reports(&SayNote);
  std::optional<TSpoolSummary> spool = SummarizeSpool(path);
  if (!spool) throw ReportedFailure(reports.Take(), "spool " + path + ": cannot be read", "");
  return spool;
}

// "40 entries (20 logged), 1 torn piece, 2345 bytes"
std::string Held(const TSpoolSummary& spool) {
  return Plural(spool.entries, "entry", "entries") + " (" + std::to_string(spool.logged) + " logged), " +
         Plural(spool.torn, "torn piece", "torn pieces") + ", " + Plural(spool.size, "byte", "bytes");
}

struct StatusOptions {
  std::string format_name = "text";
};

// Both summaries are read before anything is written, so a spool that cannot be read ends the
// command with no partial report on standard output. A missing spool is an answer, not an error:
// the status is kExitOk either way.
int RunStatus(const Context& context, const StatusOptions& options) {
  UsableDataDirectory(context);
  const bool json = options.format_name == "json";
  // The dead letters are read even when there is no spool, since they can outlast it; both
  // branches below show them.
  const std::optional<TSpoolSummary> dead = SummaryOrFail(DeadSpoolPath());
  const std::optional<TSpoolSummary> spool = SummaryOrFail(SpoolPath());
  if (!spool) {
    if (json) {
      Json out{{"path", SpoolPath()}, {"exists", false}};
      if (dead) out["dead_letters"] = dead->entries;
      WriteOut(JsonText(out));
    } else {
      std::string out = "no spool (" + SpoolPath() + ")\n";
      if (dead) out += "dead letters: " + Held(*dead) + " (" + DeadSpoolPath() + ")\n";
      WriteOut(out);
    }
    return kExitOk;
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // A spool without a header has no id, and then its creation time means nothing: JSON gives null
  // for id, creation and age, and the text says there is no header.
  const bool named = !spool->spool_id.empty();
  std::string out;
  if (json) {
    // The key stays in the document with null as its value, so a reader of the JSON finds the same
    // time keys for every existing spool.
    const auto time_or_null = [](const std::optional<std::int64_t>& when) { return when ? Json(*when) : Json(nullptr); };
    Json problems = Json::array();
    for (const TSpoolProblem& problem : spool->problems) {
      problems.push_back(Json{{"offset", problem.offset}, {"what", problem.what}});
    }
    Json document{
        {"path", SpoolPath()},
        {"exists", true},
        {"size", spool->size},
        {"entries", spool->entries},
        {"logged", spool->logged},
        {"torn", spool->torn},
        {"host_id", named ? Json(spool->spool_id) : Json(nullptr)},
        {"created", time_or_null(named ? std::optional(spool->created) : std::nullopt)},
        {"age_seconds", time_or_null(named ? std::optional(now - spool->created) : std::nullopt)},
        {"oldest_entry", time_or_null(spool->oldest)},
        {"newest_entry", time_or_null(spool->newest)},
        {"problems", std::move(problems)},
    };
    // Unlike the keys above, replayed_to and dead_letters are left out when there is nothing to
    // tell; an offset of 0 counts as no replay begun.
    if (spool->replayed_to != 0) document["replayed_to"] = spool->replayed_to;
    if (dead) document["dead_letters"] = dead->entries;
    out = JsonText(document);
  } else {
    out = "spool " + SpoolPath() + "\n";
    out += "size: " + Plural(spool->size, "byte", "bytes") + "\n";
    out += "entries: " + std::to_string(spool->entries) + " (" + std::to_string(spool->logged) + " logged)\n";
    out += "torn pieces skipped: " + std::to_string(spool->torn) + "\n";
    if (spool->replayed_to != 0) {
      out += "replayed up to offset " + std::to_string(spool->replayed_to) + " (a replay goes on from there)\n";
    }
    if (named) {
      out += "host id: " + spool->spool_id + "\n";
      out += "created: " + UtcText(spool->created) + " (" + AgeText(now - spool->created) + " ago)\n";
    } else {
      out += "host id: none (no spool header)\n";
    }
    // `newest` is read on the strength of `oldest` alone, so the two must be set together.
    if (spool->oldest) {
      out += "oldest entry: " + UtcText(*spool->oldest) + "\n";
      out += "newest entry: " + UtcText(*spool->newest) + "\n";
    }
    if (dead) out += "dead letters: " + Held(*dead) + " (" + DeadSpoolPath() + ")\n";
    for (const TSpoolProblem& problem : spool->problems) out += "  " + problem.what + "\n";
  }
  WriteOut(out);
  return kExitOk;
}

// Shared by replay and drop, which each add their own ending about what was not done.
std::string ReplayLockText(const Context& context) {
  return "spool replay lock " + context.data_dir + "/" + kSpoolReplayLockName +
         ": another process is replaying the spool, and did not finish within " + WaitText(context.wait_ms) +
         " s (--wait)";
}

// Runs one replay and turns its outcome into a message and an exit status. The outcome is judged
// in a fixed order: lock busy, not run, stopped by a problem, finished. The counts mean something
// only after the first two are ruled out.
int RunReplay(const Context& context, bool dead) {
  // Asked for before the directory and the spool are looked at, so a store that cannot take a
  // replay is refused even when there is nothing to replay.
  TReplayTarget& target = SpoolReplayTarget(*context.store);
  UsableDataDirectory(context);
  const char* none = dead ? "no dead letters: nothing to replay\n" : "no spool: nothing to replay\n";
  // This look takes no lock, so the spool can still go before ReplaySpool has it; the test of
  // `ran` below covers that case.
  if (!Exists(dead ? DeadSpoolPath() : SpoolPath())) {
    WriteOut(none);
    return kExitOk;
  }
  TCapturedReports reports(&SayNote);
  TReplayOptions options;
  options.lock_wait = std::chrono::milliseconds(context.wait_ms);
  options.dead = dead;
  const TReplayOutcome outcome = ReplaySpool(target, options);
  std::vector<std::string> lines = reports.Take();
  if (outcome.busy) {
    // The lock text is the reason for the failure here, so whatever was reported goes out as notes
    // only.
    SayNotes(lines);
    throw Failure{kExitTempFail, ReplayLockText(context) + "; nothing replayed"};
  }
  if (!outcome.ran) {
    // Nothing said: the spool went (another replay finished it) or is empty.
    if (!lines.empty()) throw ReportedFailure(std::move(lines), "", "; nothing replayed");
    WriteOut(none);
    return kExitOk;
  }
  // The counts go into the failure message as well as the success one, because a replay that stops
  // midway has already counted some hits: "3 counted now, 1 already counted before, 36 left, 0
  // torn pieces skipped".
  std::string counts = std::to_string(outcome.replayed) + " counted now, " + std::to_string(outcome.already) +
                       " already counted before, " + std::to_string(outcome.left) + " left, " +
                       Plural(outcome.torn, "torn piece", "torn pieces") + " skipped";
  if (outcome.dead != 0) counts += ", " + std::to_string(outcome.dead) + " refused and set aside in " + DeadSpoolPath();
  if (!outcome.problem.empty()) {
    SayNotes(lines);
    // A store that stopped answering leaves the entry it failed on, and
    // every later one, in the spool; with none left, the replayed part
    // could not be taken out of the spool.
    const int status = outcome.left > 0 ? kExitTempFail : kExitIoError;
    const std::string where = outcome.left > 0 ? "spool replay stopped: " : "spool replay: ";
    throw Failure{status, where + outcome.problem + "; " + counts};
  }
  SayNotes(lines);
  WriteOut(std::string(dead ? "dead letters" : "spool") + " replayed into " + context.store->Name() + ": " + counts +
           "\n");
  return kExitOk;
}

// Without `yes` this only reads and reports, and takes no lock. With it, the spool is removed
// while both locks are held, and the result is worded after they are released.
int RunDrop(const Context& context, bool yes, bool dead) {
  UsableDataDirectory(context);
  const std::string path = dead ? DeadSpoolPath() : SpoolPath();
  if (!yes) {
    const std::optional<TSpoolSummary> spool = SummaryOrFail(path);
    if (!spool) {
      WriteOut("no spool: nothing to drop\n");
      return kExitOk;
    }
    // A report of what --yes would drop, declined until it is given.
    WriteOut("spool drop would remove spool " + path + ": " + Held(*spool) +
             "; the store would never count those hits: they would be lost for good; give --yes to drop them; "
             "nothing dropped\n");
    // The status is not kExitOk, so a script that left out --yes can tell that the spool is still
    // there.
    return kExitFindings;
  }
  if (!Exists(path)) {
    WriteOut("no spool: nothing to drop\n");
    return kExitOk;
  }
  // Declared outside the block because they are needed after the locks are gone.
  TSpoolDrop drop;
  std::vector<std::string> lines;
  {
    TCapturedReports reports(&SayNote);
    // The replay lock comes first, so a replay under way is waited for before the servers' lock is
    // asked for. Each lock is given the whole wait, so a drop may take up to twice --wait. They
    // are released in reverse order at the end of the block.
    const TSpoolReplayLock replay_lock(std::chrono::milliseconds(context.wait_ms));
    if (replay_lock.Busy()) {
      SayNotes(reports.Take());
      throw Failure{kExitTempFail, ReplayLockText(context) + "; nothing dropped"};
    }
    // Neither busy nor held means that the lock could not be taken at all, which no longer wait
    // would change; the last report says why.
    if (!replay_lock.Held()) throw ReportedFailure(reports.Take(), "spool replay lock: not taken", "; nothing dropped");
    TExclusiveLock lock(kExclusiveLockName, context.wait_ms);
    drop = DropSpool(lock, path);
    lines = reports.Take();
    // Thrown inside the block, since LockNotObtained needs the lock object while it still exists.
    if (drop.status == TSpoolDrop::Status::kNoLock) {
      throw LockNotObtained(lock, std::move(lines), context.StoreOptions(), "; nothing dropped");
    }
  }
  switch (drop.status) {
    // The spool was there at the check above but went before the locks were held, as when the
    // replay waited for finished it.
    case TSpoolDrop::Status::kNone:
      SayNotes(lines);
      WriteOut("no spool: nothing to drop\n");
      return kExitOk;
    case TSpoolDrop::Status::kDropped:
      SayNotes(lines);
      WriteOut("dropped spool " + path + ": " + Held(drop.dropped) + "; those hits are lost\n");
      return kExitOk;
    // kNoLock has already thrown inside the block and is named here only for the switch; kFailed
    // goes on to the throw below.
    case TSpoolDrop::Status::kNoLock:
    case TSpoolDrop::Status::kFailed:
      break;
  }
  throw ReportedFailure(std::move(lines), "spool " + path + ": not dropped", "; nothing dropped");
}

}  // namespace

// Parsing runs no command: each callback only stores a closure in `run`, for the caller to call
// afterwards. The closures hold `context` and `run` by reference, so both must outlive the parse,
// and `context` the run as well. Option values live in shared pointers because CLI11 writes to
// them after this function has returned.
void AddSpoolCommands(CLI::App& app, Context& context, std::function<int()>& run) {
  CLI::App* spool = app.add_subcommand(
      "spool",
      "Look at, replay or drop the spool: the hits a Redis store did not take (down, refusing, too slow), kept "
      "in the data directory's file \"spool\" until they are replayed");
  // Exactly one subcommand must follow, so "spool" alone is a usage error.
  spool->require_subcommand(1);

  auto status_options = std::make_shared<StatusOptions>();
  CLI::App* status = spool->add_subcommand(
      "status",
      "Show the spool: its path and size, its entries (and how many are logged hits), the torn pieces a reader "
      "skips, the id of the host that keeps it, when it was made, and the times of its oldest and newest "
      "entries, how far a replay got, and the dead letters (entries the store refused, set aside in "
      "spool.dead); \"no spool\" when there is none. Reads it as a stream, whatever its size. Needs no store "
      "and no lock.");
  // Other values are turned away while parsing, which lets RunStatus take whatever is not "json"
  // as text.
  status->add_option("--format", status_options->format_name, "Output: text or JSON")
      ->capture_default_str()
      ->check(CLI::IsMember(std::vector<std::string>{"text", "json"}));
  status->callback([&context, &run, status_options] {
    run = [&context, status_options] { return RunStatus(context, *status_options); };
  });

  CLI::App* replay = spool->add_subcommand(
      "replay",
      "Replay the spool now, in order, into the Redis store --store names (a file store is refused, exit "
      "status 2), as the servers would once it answers; a hit the store had already counted is not counted "
      "again. Waits up to --wait for another process that is replaying it (then exit status 75). Prints how "
      "many hits were counted now, had been counted before, are left and were torn. A store that does not "
      "answer ends it with exit status 75; what it did not take stays in the spool.");
  // The flag is read through the pointer when `run` is called, after parsing has set it; a copy of
  // the bool taken here would always be false.
  auto dead = std::make_shared<bool>(false);
  replay->add_flag("--dead", *dead,
                   "Replay the dead letters instead (spool.dead: entries the store refused a few times over, "
                   "set aside so that the replay went on), once what made the store refuse them is mended; one "
                   "refused again stops it and stays there");
  replay->callback([&context, &run, dead] { run = [&context, dead] { return RunReplay(context, *dead); }; });

  auto yes = std::make_shared<bool>(false);
  CLI::App* drop = spool->add_subcommand(
      "drop",
      "Remove the spool, under the replay lock and the servers' lock, counting its entries in the figures "
      "(tolvexap_spool_dropped_total in stats). The store then never counts its hits: they are LOST FOR GOOD. "
      "Without --yes it only says what it would drop (exit status 2).");
  drop->add_flag("--yes", *yes, "Drop the spool's hits for good");
  // Kept apart from the flag of replay, so that each subcommand sees only its own --dead.
  auto drop_dead = std::make_shared<bool>(false);
  drop->add_flag("--dead", *drop_dead, "Drop the dead letters (spool.dead) instead");
  drop->callback([&context, &run, yes, drop_dead] {
    run = [&context, yes, drop_dead] { return RunDrop(context, *yes, *drop_dead); };
  });
}

}  // namespace tolvexap::ctl
