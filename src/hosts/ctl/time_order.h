// A month's log records put in the order of their time lines, stably: a
// spool replayed after an outage appends records older than the live ones
// before them. Memory stays bounded: past a limit, sorted runs go to
// temporary files and are merged.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvexap::ctl {

class TTimeOrder {
 public:
  using Sink = std::function<void(std::string_view bytes)>;

  // REQUIRES: run_limit > 0 (the bytes of records held before a run is spilled).
  explicit TTimeOrder(std::size_t run_limit = kDefaultRunLimit) : run_limit_(run_limit) {}
  TTimeOrder(const TTimeOrder&) = delete;
  TTimeOrder& operator=(const TTimeOrder&) = delete;

  // The log's bytes in their order, in pieces of any size.
  void Add(std::string_view bytes);
  // Writes every record in time order to sink, records of one time in the
  // order they came. A piece that is not a record (torn, or its time line
  // unreadable) keeps its place after the record before it; an incomplete
  // last record stays last.
  void Finish(const Sink& sink);

  static constexpr std::size_t kDefaultRunLimit = 64u << 20;

 private:
  struct Record {
    std::string key;  // the time line's stamp
    std::string bytes;
  };
  struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  using File = std::unique_ptr<std::FILE, FileClose>;

  void Take(std::string bytes);
  void Spill();

  std::size_t run_limit_;
  std::string pending_;  // bytes after the last whole record
  std::string last_key_;
  std::vector<Record> run_;
  std::size_t run_bytes_ = 0;
  std::vector<File> spilled_;
};

}  // namespace tolvexap::ctl
