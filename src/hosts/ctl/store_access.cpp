/*
 * Builds the address of the store the tool works on, names its counters and logs for messages, and
 * edits Redis counters through the same image of fixed-size slots that a counter file has. An
 * address comes from ToolStoreAddress, and AddStorePassword may then complete it.
 * EditRedisCounters reads the fields, lays them out as an image, lets the edit change it, and
 * sends back the changed slots on condition that the store still holds what was read.
 * RecordSplitter stands apart: it cuts a stream of bytes into records at blank lines.
 */
#include "ctl/store_access.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "counter/datadir.h"

namespace tolvexap::ctl {
namespace {

// Whether the address's options set `key` themselves.
bool HasOption(std::string_view text, std::string_view key) {
  const std::size_t query = text.find('?');
  if (query == std::string_view::npos) return false;
  std::string_view rest = text.substr(query + 1);
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view option = rest.substr(0, amp);
    // The whole name must match: in "?db=1&timeout=5" the pieces are "db=1" and "timeout=5", and
    // "timeouts=5" would not count. An option without "=" is compared as it stands.
    if (option.substr(0, option.find('=')) == key) return true;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

TStoreAddress ToolStoreAddress(std::string_view text, const std::string& what, std::uint32_t wait_ms) {
  TStoreAddress address;
  try {
    address = ParseStoreAddress(text);
  } catch (const EStoreAddress& error) {
    // Never the text itself: a password put in it must not be echoed.
    throw Failure{kExitUsage, what + ": " + error.what()};
  }
  if (address.IsRedis() && !HasOption(text, "timeout")) {
    // --wait can only raise the timeout: 5000 lifts a parsed 1000 ms to 5000, while 0 leaves it at
    // 1000.
    address.command_timeout = std::max(address.command_timeout, std::chrono::milliseconds(wait_ms));
  }
  return address;
}

void AddStorePassword(TStoreAddress& address, const std::optional<std::string>& file) {
  if (!address.IsRedis() || !file) return;
  try {
    address.password = ReadStorePassword(*file);
  } catch (const EStoreAddress& error) {
    const std::string what = error.what();
    throw Failure{kExitNoInput, what.find(*file) != std::string::npos ? what : "password file " + *file + ": " + what};
  }
}

Failure StoreFailure(const TStoreAddress& address, const EStoreFailure& error) {
  const std::string what = error.what();
  const std::string text = address.Text();
  return Failure{kExitUnavailable, what.find(text) != std::string::npos ? what : "store " + text + ": " + what};
}

TRedisStore& RedisStore(const Context& context) {
  // Made at first use and kept in the context, so later calls share one TRedisStore.
  if (!context.redis) context.redis = std::make_shared<TRedisStore>(context.store);
  return *context.redis;
}

void UsableStore(const Context& context) {
  if (!context.store.IsRedis()) UsableDataDirectory(context);
}

std::string CountersName(const Context& context) {
  if (!context.store.IsRedis()) return CounterFilePath();
  return "counters of " + context.store.Text();
}

std::string LogName(const Context& context, std::string_view yyyymm) {
  if (!context.store.IsRedis()) return "a_" + std::string(yyyymm) + ".log";
  // In a Redis Cluster a non-empty part within braces alone picks the hash slot, so the logs of
  // one prefix stay together.
  return "{" + context.store.prefix + "}:log:" + std::string(yyyymm);
}

CounterImage ImageOfFields(const TRedisStore::CounterFields& fields) {
  // The image starts as zeros, so a missing field reads as a slot never counted. A field longer
  // than kSlotSize is cut, which keeps it out of the next slot.
  CounterImage image{};
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    if (!fields[slot]) continue;
    const std::string& text = *fields[slot];
    std::memcpy(image.data() + slot * kSlotSize, text.data(), std::min(text.size(), kSlotSize));
  }
  return image;
}

std::string FieldOfSlot(const std::uint8_t* slot) {
  const auto* text = reinterpret_cast<const char*>(slot);
  // strnlen stops at kSlotSize, since a slot may hold no NUL; a slot of zeros gives an empty
  // string.
  return std::string(text, ::strnlen(text, kSlotSize));
}

bool SlotHasBytesPastText(const std::uint8_t* slot) {
  const std::size_t length = FieldOfSlot(slot).size();
  // True for "42", a NUL and "7": FieldOfSlot keeps only "42", so the rest would be lost on the
  // way to a field.
  return std::any_of(slot + length, slot + kSlotSize, [](std::uint8_t byte) { return byte != 0; });
}

// Each try starts from a fresh read, so `edit` may be called several times and must not carry
// results over from an earlier call.
CounterEditResult EditRedisCounters(const Context& context, CounterFileMissing missing, CounterEdit edit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(context.wait_ms);
  for (;;) {
    const std::optional<TRedisStore::CounterFields> fields =
        OnRedis(context, [](TRedisStore& store) { return store.ReadCounterFields(); });
    CounterEditResult result;
    if (!fields && missing == CounterFileMissing::kLeave) {
      result.status = CounterEditStatus::kMissing;
      return result;
    }
    const CounterImage before = fields ? ImageOfFields(*fields) : CounterImage{};
    CounterImage image = before;
    if (edit(image, CounterFileFound{!fields, static_cast<std::int64_t>(kCounterFileSize)}) == CounterWrite::kNothing) {
      return result;
    }
    std::vector<TRedisStore::FieldChange> changes;
    for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
      const std::size_t offset = slot * kSlotSize;
      if (std::memcmp(before.data() + offset, image.data() + offset, kSlotSize) == 0) continue;
      // The expected value is the field as read, not its slot in the image: a field cut to fit the
      // slot would otherwise never match the store.
      changes.push_back({slot, fields ? (*fields)[slot] : std::nullopt, FieldOfSlot(image.data() + offset)});
    }
    // Missing counters go on even without changes, so that the write below can create them.
    if (fields && changes.empty()) return result;
    const bool existed = fields.has_value();
    if (OnRedis(context, [&](TRedisStore& store) { return store.CompareAndSetFields(existed, changes); })) {
      result.created = !existed;
      return result;
    }
    // A hit changed a slot between the read and the write: edit afresh.
    if (Clock::now() >= deadline) {
      throw Failure{kExitTempFail, CountersName(context) + ": changed by hits at every try within " +
                                       WaitText(context.wait_ms) + " s (--wait); nothing written"};
    }
  }
}

void RecordSplitter::Feed(std::string_view bytes) {
  partial_.append(bytes);
  std::size_t start = 0;
  for (std::size_t from = scan_;;) {
    const std::size_t closing = partial_.find("\n\n", from);
    if (closing == std::string::npos) break;
    // The view points into partial_, which is erased below, so the sink must copy what it keeps.
    sink_(std::string_view(partial_).substr(start, closing + 2 - start));
    start = closing + 2;
    from = start;
  }
  partial_.erase(0, start);
  // The last byte is searched again next time, as it may be the first half of a closing: "a\n"
  // followed by "\nb" yields "a\n\n" and keeps "b".
  scan_ = partial_.empty() ? 0 : partial_.size() - 1;
}

void RecordSplitter::Finish() {
  // A last record without its blank line is still handed over, as it stands.
  if (!partial_.empty()) sink_(partial_);
  partial_.clear();
  scan_ = 0;
}

}  // namespace tolvexap::ctl
