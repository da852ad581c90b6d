// The counter subcommands: get, list, set, reset, export, import, check,
// repair. Arguments are checked before anything is touched; every read and
// write goes through the store's admin in one change the hits see whole.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ctl/counter_access.h"
#include "ctl/counter_check.h"
#include "ctl/counter_table.h"
#include "ctl/ctl.h"
#include "ctl/output.h"
#include "classlib/hostlog.h"
#include "counter/counterfile.h"
#include "counter/datadir.h"

namespace tolvexap::ctl {
namespace {

// More than any export of 256 counters needs, however spaced.
constexpr std::size_t kImportLimit = 1 << 20;

// The callback made in AddFormatOption keeps a reference to the map it is given, so both maps must
// outlive the parsing; at namespace scope they do. Keys are lower case because the lookup lowers
// the name first.
const std::map<std::string, Format> kFormats{{"text", Format::kText}, {"csv", Format::kCsv}, {"json", Format::kJson}};
// Without "text", since ParseImport reads only CSV and JSON and an export has to be readable by
// it.
const std::map<std::string, Format> kTableFormats{{"csv", Format::kCsv}, {"json", Format::kJson}};

// --format NAME, any case; anything else is a usage error naming the choices.
void AddFormatOption(CLI::App& command, Format& format, const std::map<std::string, Format>& formats,
                     const char* what) {
  // Taken from the map, so names come in its sorted order: kFormats is shown as "csv|json|text".
  std::vector<std::string> names;
  for (const auto& entry : formats) names.push_back(entry.first);
  std::string shown;
  for (const std::string& name : names) shown += (shown.empty() ? "" : "|") + name;
  command
      .add_option_function<std::string>(
          "--format",
          [&format, &formats](const std::string& name) {
            // check() accepts "JSON" but leaves the text as typed, so it is lowered here to match
            // the key. The check runs before this callback, so at() does not meet an unknown name.
            // Without --format the callback does not run, and the caller's initial format stands.
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            format = formats.at(lower);
          },
          what)
      ->check(CLI::IsMember(names, CLI::ignore_case).description(""))
      ->type_name(shown);
}

int Print(const std::string& text) {
  WriteOut(text);
  return kExitOk;
}

std::string Change(std::int32_t number, std::int32_t was, std::int32_t value) {
  return "counter " + std::to_string(number) + ": " + std::to_string(was) + " -> " + std::to_string(value) + "\n";
}

// All numbers are parsed before the store is touched, so one bad argument prints no counters at
// all. The values come from a single read. Rows keep the order and repeats of the arguments: get 5
// 2 5 prints three rows. Indexing is within range because ParseCounterNumber refuses anything
// above 255.
int RunGet(const Context& context, const std::vector<std::string>& numbers, Format format) {
  std::vector<std::int32_t> wanted;
  for (const std::string& text : numbers) wanted.push_back(ParseCounterNumber(text));
  context.store->CheckUsable();
  const auto values = ValuesOf(ReadCounters(context));
  std::vector<CounterRow> rows;
  for (const std::int32_t number : wanted) rows.push_back({number, values[static_cast<std::size_t>(number)]});
  return Print(FormatRows(rows, format));
}

// With every counter at 0 and no --all there are no rows: text prints nothing, CSV only its
// header, JSON an empty array.
int RunList(const Context& context, bool all, Format format) {
  context.store->CheckUsable();
  const auto values = ValuesOf(ReadCounters(context));
  std::vector<CounterRow> rows;
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    if (all || values[slot] != 0) rows.push_back({static_cast<std::int32_t>(slot), values[slot]});
  }
  return Print(FormatRows(rows, format));
}

// set and reset: the slot's first ten bytes in standard form, in one
// change, as a hit writes it. Missing counters are made, all zero.
int RunSet(const Context& context, const std::string& number_text, const std::string& value_text) {
  const std::int32_t number = ParseCounterNumber(number_text);
  const std::int32_t value = ParseCounterValue(value_text);
  context.store->CheckUsable();
  const std::size_t slot = static_cast<std::size_t>(number);
  const TCountersSet set = context.store->SetCounters({{slot, value}});
  // The old value comes from the image the change itself returned, not from a separate read, so a
  // hit in between cannot make the printed line wrong. For counter 7 going from 41 to 42 it reads
  // "counter 7: 41 -> 42".
  const std::int32_t was = ReadSlotValue(set.before.data() + slot * kSlotSize, kSlotSize);
  std::string text = Change(number, was, value);
  if (set.created) text += "made " + context.store->CountersName() + ", every other counter 0\n";
  Print(text);
  // The value is already written by now; a nonzero status here tells only of the ownership fault.
  return StatusAfter(set.owner_fault);
}

// Zeros are printed too: ParseImport refuses a table that lacks any counter, so leaving them out
// would make the export impossible to restore.
int RunExport(const Context& context, Format format) {
  context.store->CheckUsable();
  const auto values = ValuesOf(ReadCounters(context));
  std::vector<CounterRow> rows;
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) rows.push_back({static_cast<std::int32_t>(slot), values[slot]});
  return Print(FormatRows(rows, format));
}

// "-" is standard input, so that an export can be piped back in.
std::string ReadImportFile(const std::string& name) {
  // Declared outside the branch because `in` may refer to it until the function returns.
  std::ifstream file;
  if (name != "-") {
    file.open(name, std::ios::binary);
    if (!file) throw Failure{kExitNoInput, WithErrno("import " + name + ": cannot be read", errno)};
  }
  std::istream& in = name == "-" ? std::cin : file;
  std::string text;
  char buffer[65536];
  // The last, short block makes read() fail although it delivered bytes, hence the test of
  // gcount(). For 70000 bytes the reads give 65536, then 4464 with a failure, then 0, which ends
  // the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Tested after each block, so endless input is stopped at most one buffer past the limit.
    // Exactly 1048576 bytes still pass; one more is refused.
    if (text.size() > kImportLimit) {
      throw Failure{kExitDataError, "import " + name + ": over " + std::to_string(kImportLimit) +
                                    " bytes, not an export of 256 counters; nothing written"};
    }
  }
  // The end of the input sets only the eof and fail bits, so the bad bit singles out a real read
  // error. Without this test a partly read file would go on to the parser as if whole.
  if (in.bad()) throw Failure{kExitNoInput, WithErrno("import " + name + ": read failed", errno)};
  return text;
}

// Every value checked first; then all 256 slots in one change: the
// servers see all of it or none.
int RunImport(const Context& context, const std::string& name) {
  // Reading and parsing are finished before the store is first used, so a refused file leaves the
  // counters as they were.
  const auto values = ParseImport(ReadImportFile(name), name);
  context.store->CheckUsable();
  std::vector<TCounterSetting> settings;
  // Unchanged counters are set as well; the comparison below only decides which are listed and
  // counted.
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) settings.push_back({slot, values[slot]});
  const TCountersSet set = context.store->SetCounters(settings);
  std::string changes;
  std::size_t changed = 0;
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    const std::int32_t was = ReadSlotValue(set.before.data() + slot * kSlotSize, kSlotSize);
    if (was != values[slot]) {
      changes += Change(static_cast<std::int32_t>(slot), was, values[slot]);
      ++changed;
    }
  }
  changes += "imported " + name + ": 256 counters, " + std::to_string(changed) + " changed\n";
  Print(changes);
  return StatusAfter(set.owner_fault);
}

}  // namespace

// Registers the subcommands without running any: the callback of the one parsed stores its action
// in `run`, for the caller to call later. Option values live in shared pointers because CLI11
// writes to them after this function has returned, and the lambdas' copies keep them alive until
// the action has run. `context` and `run` are held by reference, so both must outlive the parsing,
// and `context` the action as well.
void AddCounterCommands(CLI::App& app, Context& context, std::function<int()>& run) {
  // get N...
  auto* get = app.add_subcommand("get", "Print counters without counting a hit");
  // Kept as text so that ParseCounterNumber alone decides what a number is: "0x10" and "+5" are
  // refused there with the usage status, not converted by the option parser.
  auto numbers = std::make_shared<std::vector<std::string>>();
  auto get_format = std::make_shared<Format>(Format::kText);
  get->add_option("N", *numbers, "Counter numbers, 0 to 255")->required();
  AddFormatOption(*get, *get_format, kFormats, "Output format (default text)");
  get->callback([&context, &run, numbers, get_format] {
    run = [&context, numbers, get_format] { return RunGet(context, *numbers, *get_format); };
  });

  // list [--all]
  auto* list = app.add_subcommand("list", "Print every counter that is not 0 (--all: every counter)");
  auto all = std::make_shared<bool>(false);
  auto list_format = std::make_shared<Format>(Format::kText);
  list->add_flag("--all", *all, "Every counter, 0 included");
  AddFormatOption(*list, *list_format, kFormats, "Output format (default text)");
  list->callback([&context, &run, all, list_format] {
    run = [&context, all, list_format] { return RunList(context, *all, *list_format); };
  });

  // set N VALUE
  auto* set = app.add_subcommand("set",
                                 "Set a counter, as a hit writes it (bytes 10..15 of its slot stay); makes "
                                 "missing counters (a counter file, a Redis hash), every other counter 0");
  auto set_number = std::make_shared<std::string>();
  auto set_value = std::make_shared<std::string>();
  set->add_option("N", *set_number, "Counter number, 0 to 255")->required();
  set->add_option("VALUE", *set_value, "Its new value, 0 to 999999999")->required();
  set->callback([&context, &run, set_number, set_value] {
    run = [&context, set_number, set_value] { return RunSet(context, *set_number, *set_value); };
  });

  // reset N
  auto* reset = app.add_subcommand("reset", "Set a counter to 0, as set N 0 does");
  auto reset_number = std::make_shared<std::string>();
  reset->add_option("N", *reset_number, "Counter number, 0 to 255")->required();
  reset->callback([&context, &run, reset_number] {
    // Passes "0" as text, so a reset takes the same path as a set: same checks, same output, and
    // missing counters are made.
    run = [&context, reset_number] { return RunSet(context, *reset_number, "0"); };
  });

  // export
  auto* export_command = app.add_subcommand("export", "Print all 256 counters, for import");
  auto export_format = std::make_shared<Format>(Format::kCsv);
  AddFormatOption(*export_command, *export_format, kTableFormats, "Output format (default csv)");
  export_command->callback([&context, &run, export_format] {
    run = [&context, export_format] { return RunExport(context, *export_format); };
  });

  // import FILE
  auto* import_command =
      app.add_subcommand("import",
                         "Set all 256 counters from a file export wrote (CSV or JSON); every row is checked first, and "
                         "all of it is written at once or nothing");
  auto file = std::make_shared<std::string>();
  import_command->add_option("FILE", *file, "The export to restore; - reads it from standard input")->required();
  import_command->callback([&context, &run, file] { run = [&context, file] { return RunImport(context, *file); }; });

  // check
  auto* check = app.add_subcommand(
      "check",
      "Report the counter file's size and every slot's form, the lock's state and the data directory's "
      "ownership and modes (a Redis store: every slot's form and the months logged); exit status 0 only when all "
      "is standard, else 1");
  check->callback([&context, &run] { run = [&context] { return RunCheck(context); }; });

  // repair [--yes]
  auto* repair = app.add_subcommand(
      "repair",
      "Rewrite odd and unreadable slots in standard form, keeping the value the servers read, and bring "
      "the file to 4096 bytes; shows the changes and asks first");
  // Stays false unless the flag is given, so a repair asks by default.
  auto yes = std::make_shared<bool>(false);
  repair->add_flag("--yes,-y", *yes, "Do not ask (needed when standard input is not a terminal)");
  repair->callback([&context, &run, yes] { run = [&context, yes] { return RunRepair(context, *yes); }; });
}

}  // namespace tolvexap::ctl
