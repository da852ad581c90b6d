#include "store/redisadmin.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/text.h"
#include "store/redisclient.h"
#include "store/redisscripts.h"
#include "store/redisstore.h"

namespace tolvexap {
namespace {

constexpr std::size_t kRangePage = 1000;
constexpr std::size_t kAppendBatch = 1000;
constexpr std::size_t kAppendBatchBytes = 1 << 20;

// What the tool's commands can answer, each reply held to it. By default:
// a SCAN page (COUNT 1000: its keys, a page in a rehash twice that), the
// EXEC of a batch of XADDs, the small answers of the rest.
constexpr TReplyLimits kAdminReplyLimits{std::size_t{4} << 20, 8192, 2, std::size_t{64} << 10};
// HGETALL of the counters and the change script's answer: 256 fields of
// 16-byte texts, and room for fields of others.
constexpr TReplyLimits kCountersReplyLimits{std::size_t{1} << 20, 2048, 1, 1024};
// A page of XRANGE: kRangePage entries [id, [field, value, ...]], a record
// up to 16 MiB.
constexpr TReplyLimits kLogPageLimits{std::size_t{64} << 20, kRangePage * 8, 3, std::size_t{16} << 20};

using CounterFields = std::array<std::optional<std::string>, kSlotCount>;

bool IsMonth(std::string_view text) { return text.size() == 6 && IsDigits(text); }

// The hash field of a slot, "0".."255"; nullopt for any other name.
std::optional<std::size_t> FieldSlot(std::string_view name) {
  if (name.empty() || name.size() > 3 || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  std::size_t slot = 0;
  for (char c : name) {
    if (!IsDigit(c)) return std::nullopt;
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
      if (!IsDigit(c)) return false;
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
void ThrowIfError(const TRedisValue& reply, const std::string& what) {
  if (IsError(reply)) throw ERedisFailure(what + " refused: " + ErrorLine(reply), false);
}

// A reply of a shape the command never gives: the connection may be out of
// step with the server.
[[noreturn]] void Unexpected(const std::string& what) { throw ERedisFailure("unexpected answer to " + what, true); }

// A slot's field text in the image: at most 16 bytes, NUL padded.
void PutField(CounterImage& image, std::size_t slot, std::string_view text) {
  std::memcpy(image.data() + slot * kSlotSize, text.data(), std::min(text.size(), kSlotSize));
}

// The image of the counters hash's fields; absent fields are all zero.
CounterImage ImageOfFields(const CounterFields& fields) {
  CounterImage image{};
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    if (fields[slot]) PutField(image, slot, *fields[slot]);
  }
  return image;
}

// A slot's text as a field holds it: its bytes up to the first NUL.
std::string FieldOfSlot(const std::uint8_t* slot) {
  const auto* text = reinterpret_cast<const char*>(slot);
  return std::string(text, ::strnlen(text, kSlotSize));
}

// Whether a slot loses bytes past its first NUL when kept as a field.
bool SlotHasBytesPastText(const std::uint8_t* slot) {
  const std::size_t length = FieldOfSlot(slot).size();
  return std::any_of(slot + length, slot + kSlotSize, [](std::uint8_t byte) { return byte != 0; });
}

class TRedisStoreAdmin final : public TStoreAdmin, public TReplayTarget {
 public:
  TRedisStoreAdmin(TStoreAddress address, TStoreAdminOptions options)
      : address_(std::move(address)), options_(std::move(options)), replay_(address_), keys_(address_.prefix) {}

  std::string Name() const override { return address_.Text(); }
  std::string Identity() const override {
    const std::string server = address_.kind == TStoreAddress::Kind::kRedisUnix
                                   ? "unix:" + address_.socket_path
                                   : address_.host + ":" + std::to_string(address_.port);
    return "redis:" + server + "/" + std::to_string(address_.db) + "/" + address_.prefix;
  }
  std::string Describe() const override { return address_.Text(); }
  std::string CountersName() const override { return "counters of " + address_.Text(); }
  std::string CountersSubject() const override { return CountersName(); }
  std::string SoundSize() const override { return ""; }
  std::string LogName(std::string_view yyyymm) const override { return keys_.log_prefix + std::string(yyyymm); }

  // Whether it answers, its first call says.
  void CheckUsable() override {}

  // Read, edit, and compare-and-set of the changed slots, again on a fresh
  // read while a hit changes one of them in between.
  CounterEditResult EditCounters(CounterFileMissing missing, bool writes, CounterEdit edit) override {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + options_.wait;
    for (;;) {
      const std::optional<CounterFields> fields = ReadFields();
      CounterEditResult result;
      if (!fields && missing == CounterFileMissing::kLeave) {
        result.status = CounterEditStatus::kMissing;
        return result;
      }
      const CounterImage before = fields ? ImageOfFields(*fields) : CounterImage{};
      CounterImage image = before;
      if (edit(image, CounterFileFound{!fields, static_cast<std::int64_t>(kCounterFileSize)}) ==
          CounterWrite::kNothing) {
        return result;
      }
      std::vector<FieldChange> changes;
      for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
        const std::size_t offset = slot * kSlotSize;
        if (std::memcmp(before.data() + offset, image.data() + offset, kSlotSize) == 0) continue;
        changes.push_back({slot, fields ? (*fields)[slot] : std::nullopt, FieldOfSlot(image.data() + offset)});
      }
      if (fields && changes.empty()) return result;
      if (CompareAndSet(fields.has_value(), changes)) {
        result.created = !fields;
        return result;
      }
      // A hit changed a slot between the read and the write: edit afresh.
      if (Clock::now() >= deadline) {
        throw EStoreAdmin(EStoreAdmin::Fault::kBusy, CountersName() + ": changed by hits at every try within " +
                                                         options_.wait_said + (writes ? "; nothing written" : ""));
      }
    }
  }

  TCountersSet SetCounters(const std::vector<TCounterSetting>& settings) override {
    std::vector<std::pair<std::size_t, std::string>> texts;
    for (const TCounterSetting& setting : settings) texts.emplace_back(setting.slot, CounterText(setting.value));
    return SetFields(texts);
  }

  // Every field as its slot stands, never-counted slots as empty text, so
  // that the copy back is the same bytes.
  void ReplaceCounters(const CounterImage& image) override {
    std::string cut;
    std::size_t cuts = 0;
    std::vector<std::pair<std::size_t, std::string>> texts;
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
      const std::uint8_t* bytes = image.data() + slot * kSlotSize;
      if (SlotHasBytesPastText(bytes)) {
        cut += (cut.empty() ? "" : ", ") + std::to_string(slot);
        ++cuts;
      }
      texts.emplace_back(slot, FieldOfSlot(bytes));
    }
    if (cuts > 0 && options_.note) {
      options_.note((cuts == 1 ? "slot " : "slots ") + cut + ": bytes past the text's NUL not carried to " + Name() +
                    ", which keeps a slot's text only");
    }
    SetFields(texts);
  }

  // Its slots, as the hosts read them, and its log months. Locks, files and
  // modes are the Redis server's own business.
  void Examine(TStoreReport& report, const std::function<void(const CounterImage&)>& slots) override {
    const std::string name = CountersName();
    const std::optional<CounterFields> fields = ReadFields();
    if (!fields) {
      report.Standard(name + ": missing; every counter reads 0 until the first hit makes them");
    } else {
      const auto present =
          std::count_if(fields->begin(), fields->end(), [](const auto& field) { return field.has_value(); });
      report.Standard(name + ": " + std::to_string(present) + " of 256 fields present");
      slots(ImageOfFields(*fields));
    }
    const std::vector<std::string> months = LogMonths();
    report.Line("access log streams: " + std::to_string(months.size()) +
                (months.empty() ? std::string() : " (" + months.front() + " to " + months.back() + ")"));
  }

  std::vector<std::string> LogMonths() override {
    return Admin([&](TRedisLink& link) {
      std::vector<std::string> months;
      for (const std::string& key : LogKeys(link)) {
        const std::string_view month = std::string_view(key).substr(keys_.log_prefix.size());
        if (IsMonth(month)) months.emplace_back(month);
      }
      return months;  // in order: the keys came sorted and share their prefix
    });
  }

  std::unique_ptr<TLogReading> OpenLog(std::string_view yyyymm) override;

  void ReadLogRecords(std::string_view yyyymm, const std::function<void(std::string_view record)>& record) override {
    const std::string key = MonthKey(yyyymm);
    Admin([&](TRedisLink& link) {
      std::string start = "-";
      const std::string page = std::to_string(kRangePage);
      for (;;) {
        const TRedisReply reply =
            link.Command({"XRANGE", key, start, "+", "COUNT", page}, link.Deadline(), kLogPageLimits);
        ThrowIfError(*reply, "XRANGE " + key);
        if (!IsArray(*reply)) Unexpected("XRANGE");
        const std::size_t count = Size(*reply);
        for (std::size_t i = 0; i < count; ++i) {
          const TRedisValue& entry = Element(*reply, i);
          if (!IsArray(entry) || Size(entry) != 2 || !IsArray(Element(entry, 1))) Unexpected("XRANGE");
          const TRedisValue& fields = Element(entry, 1);
          bool found = false;
          for (std::size_t f = 0; f + 1 < Size(fields) && !found; f += 2) {
            if (Text(Element(fields, f)) == "r") {
              record(Text(Element(fields, f + 1)));
              found = true;
            }
          }
          if (!found) {
            throw ERedisFailure("entry " + std::string(Text(Element(entry, 0))) + " of " + key + " has no record",
                                false);
          }
        }
        if (count < kRangePage) return;
        start = NextStreamId(Text(Element(Element(*reply, count - 1), 0)));
      }
    });
  }

  void AppendLogRecords(std::string_view yyyymm, const std::vector<std::string>& records) override {
    const std::string key = MonthKey(yyyymm);
    Admin([&](TRedisLink& link) {
      std::size_t next = 0;
      while (next < records.size()) {
        // One MULTI ... EXEC per batch: a batch goes in whole or not at all.
        std::size_t end = next;
        std::size_t bytes = 0;
        while (end < records.size() && end - next < kAppendBatch && (end == next || bytes < kAppendBatchBytes)) {
          bytes += records[end].size();
          ++end;
        }
        link.Append({"MULTI"});
        for (std::size_t i = next; i < end; ++i) link.Append({"XADD", key, "*", "r", records[i]});
        link.Append({"EXEC"});
        // Every reply is read before any is judged, so the connection stays
        // in step.
        std::optional<std::string> refused;
        for (std::size_t i = next; i < end + 2; ++i) {
          const TRedisReply reply = link.Reply();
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

  bool Empty() override {
    return Admin([&](TRedisLink& link) {
      const TRedisReply reply = link.Command({"EXISTS", keys_.counters});
      ThrowIfError(*reply, "EXISTS " + keys_.counters);
      if (!IsInteger(*reply)) Unexpected("EXISTS");
      return Integer(*reply) == 0 && LogKeys(link).empty();
    });
  }

  // The counters, the log streams and the producers of the prefix.
  // Producer ids are never handed out twice: their counter stays.
  void Clear() override {
    Admin([&](TRedisLink& link) {
      std::vector<std::string> keys = LogKeys(link);
      keys.push_back(keys_.counters);
      keys.push_back(keys_.producers);
      keys.push_back(keys_.trim);
      std::vector<std::string_view> argv = {"DEL"};
      argv.insert(argv.end(), keys.begin(), keys.end());
      const TRedisReply reply = link.Command(argv);
      ThrowIfError(*reply, "DEL");
    });
  }

  // Through the hit path's own script, on the store's own connection.
  bool ReplayEntry(const TSpoolEntry& entry) override { return replay_.ReplayEntry(entry); }
  TReplayBatch ReplayBatch(std::span<const TSpoolEntry> entries) override { return replay_.ReplayBatch(entries); }

 private:
  // One field to change: its slot, what it held when read (nullopt:
  // absent) and its new text.
  struct FieldChange {
    std::size_t slot = 0;
    std::optional<std::string> was;
    std::string value;
  };

  template <class Body>
  auto Admin(Body body) -> decltype(body(std::declval<TRedisLink&>())) {
    try {
      if (link_ == nullptr) link_ = std::make_unique<TRedisLink>(address_, kAdminReplyLimits);
      return body(*link_);
    } catch (const ERedisFailure& failure) {
      if (failure.Broken()) link_.reset();
      throw EStoreAdmin(EStoreAdmin::Fault::kUnavailable,
                        "store " + Describe() + ": " + address_.WithoutPassword(failure.what()));
    } catch (...) {
      // The caller's own (a record callback's), or one between a command
      // and its reply: the connection may be out of step.
      link_.reset();
      throw;
    }
  }

  std::string MonthKey(std::string_view yyyymm) const {
    if (!IsMonth(yyyymm)) {
      throw EStoreAdmin(EStoreAdmin::Fault::kUsage, "store " + Describe() + ": no month \"" + std::string(yyyymm) + "\"");
    }
    return keys_.log_prefix + std::string(yyyymm);
  }

  // Every field of the counters hash, by slot; nullopt when there is no
  // hash (a fresh store).
  std::optional<CounterFields> ReadFields() {
    return Admin([&](TRedisLink& link) -> std::optional<CounterFields> {
      const TRedisReply reply = link.Command({"HGETALL", keys_.counters}, link.Deadline(), kCountersReplyLimits);
      ThrowIfError(*reply, "HGETALL " + keys_.counters);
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

  // Atomically: when the hash exists as `existed` says and every changed
  // field still holds what it held, makes the hash if it was missing and
  // writes the changes; false, writing nothing, when anything differs.
  bool CompareAndSet(bool existed, const std::vector<FieldChange>& changes) {
    std::vector<std::string> names;  // owns what the arguments view
    names.reserve(changes.size());
    for (const FieldChange& change : changes) names.push_back(std::to_string(change.slot));
    std::vector<std::string_view> argv = {"EVAL", kCompareAndSetScript, "1", keys_.counters, existed ? "1" : "0"};
    for (std::size_t i = 0; i < changes.size(); ++i) {
      argv.push_back(names[i]);
      argv.push_back(changes[i].was ? "1" : "0");
      argv.push_back(changes[i].was ? std::string_view(*changes[i].was) : std::string_view());
      argv.push_back(changes[i].value);
    }
    return Admin([&](TRedisLink& link) {
      const TRedisReply reply = link.Command(argv);
      ThrowIfError(*reply, "the change of the counters");
      if (!IsInteger(*reply)) Unexpected("the change of the counters");
      return Integer(*reply) == 1;
    });
  }

  // Writes each slot's text in one script call; answers what they held.
  TCountersSet SetFields(const std::vector<std::pair<std::size_t, std::string>>& texts) {
    std::vector<std::string> names;
    names.reserve(texts.size());
    for (const auto& [slot, text] : texts) names.push_back(std::to_string(slot));
    std::vector<std::string_view> argv = {"EVAL", kSetFieldsScript, "1", keys_.counters};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      argv.push_back(names[i]);
      argv.push_back(texts[i].second);
    }
    return Admin([&](TRedisLink& link) {
      const TRedisReply reply = link.Command(argv, link.Deadline(), kCountersReplyLimits);
      ThrowIfError(*reply, "the change of the counters");
      if (!IsArray(*reply) || Size(*reply) != texts.size() + 1 || !IsInteger(Element(*reply, 0))) {
        Unexpected("the change of the counters");
      }
      TCountersSet set;
      set.created = Integer(Element(*reply, 0)) == 1;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        const TRedisValue& was = Element(*reply, i + 1);
        if (IsString(was)) PutField(set.before, texts[i].first, Text(was));
      }
      return set;
    });
  }

  std::vector<std::string> LogKeys(TRedisLink& link) {
    const std::string pattern = keys_.log_prefix + "*";
    std::set<std::string> keys;  // SCAN may return a key twice
    std::string cursor = "0";
    do {
      const TRedisReply reply = link.Command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000", "TYPE", "stream"});
      ThrowIfError(*reply, "SCAN");
      if (!IsArray(*reply) || Size(*reply) != 2 || !IsString(Element(*reply, 0)) || !IsArray(Element(*reply, 1))) {
        Unexpected("SCAN");
      }
      cursor = std::string(Text(Element(*reply, 0)));
      const TRedisValue& page = Element(*reply, 1);
      for (std::size_t i = 0; i < Size(page); ++i) keys.emplace(Text(Element(page, i)));
    } while (cursor != "0");
    return {keys.begin(), keys.end()};
  }

  TStoreAddress address_;
  TStoreAdminOptions options_;
  TRedisStore replay_;  // no spool of its own: what it does not take stays in the spool replayed
  std::unique_ptr<TRedisLink> link_;
  TRedisKeys keys_;
};

// A stream's size is not known before it is read.
class TRedisLogReading final : public TLogReading {
 public:
  TRedisLogReading(TRedisStoreAdmin& admin, std::string yyyymm) : admin_(admin), yyyymm_(std::move(yyyymm)) {}
  std::uint64_t Size() const override { return 0; }
  void Read(const std::function<void(std::string_view bytes)>& bytes) override {
    admin_.ReadLogRecords(yyyymm_, bytes);
  }

 private:
  TRedisStoreAdmin& admin_;
  std::string yyyymm_;
};

std::unique_ptr<TLogReading> TRedisStoreAdmin::OpenLog(std::string_view yyyymm) {
  const std::vector<std::string> months = LogMonths();
  if (std::find(months.begin(), months.end(), yyyymm) == months.end()) {
    const std::string year = std::to_string(std::atoi(std::string(yyyymm.substr(0, 4)).c_str()));
    throw EStoreAdmin(EStoreAdmin::Fault::kMissing, "no access log stream " + LogName(yyyymm) + " in " + Name() +
                                                        " (nothing logged in " + year + "/" +
                                                        std::string(yyyymm.substr(4, 2)) + ", or another prefix)");
  }
  return std::make_unique<TRedisLogReading>(*this, std::string(yyyymm));
}

}  // namespace

std::unique_ptr<TStoreAdmin> MakeRedisStoreAdmin(TStoreAddress address, TStoreAdminOptions options) {
  return std::make_unique<TRedisStoreAdmin>(std::move(address), std::move(options));
}

}  // namespace tolvexap
