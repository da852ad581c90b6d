// Helpers for the lock, counter-file and access-log tests: a lock name of
// their own and a capture of the error log (forked children and memory shared
// with them come from support/child_process.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/hostlog.h"
#include "counter/datadir.h"
#include "counter/exclusive.h"
#include "support/child_process.h"
#include "support/tempdir.h"

namespace tolvexap::testing {

// A lock name for one test: a file in the data directory, which goes with
// the test's directory. Never used twice by one process (a process keeps its
// mappings, so a test run again with --gtest_repeat would still use the old
// file).
class TestLockName {
 public:
  explicit TestLockName(const char* tag) : name_(UniqueLockName(tag) + "." + std::to_string(Sequence()++)) {}
  TestLockName(const TestLockName&) = delete;
  TestLockName& operator=(const TestLockName&) = delete;

  const char* c_str() const { return name_.c_str(); }

 private:
  static int& Sequence() {
    static int sequence = 0;
    return sequence;
  }

  std::string name_;
};

// The lines reported to the error log while it lives.
class ErrorCapture : public TReportCapture {
 public:
  std::vector<std::string> Taken() const { return Lines(); }
  // How many reported lines contain `part`.
  std::size_t Count(std::string_view part) const {
    std::size_t count = 0;
    for (const std::string& line : Taken()) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
  }
};

}  // namespace tolvexap::testing
