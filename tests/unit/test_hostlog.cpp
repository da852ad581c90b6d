// The report capture: lines kept in order from every thread, nesting, and
// the sink that was set put back.
#include "classlib/hostlog.h"

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tolvexap {
namespace {

// Lines that reach the installed sink collect in this one static list, which outlives each test,
// so the fixture empties it before installing the sink. The tests report through the global
// functions and compare what a live TReportCapture holds with what arrived here.
std::vector<std::string>& SinkLines() {
  static std::vector<std::string> lines;
  return lines;
}
// Stores an owned copy, since a view may not outlive the report. Nothing here locks, so it suits
// reports from one thread at a time.
void KeepInSinkLines(std::string_view line) { SinkLines().emplace_back(line); }

class ReportCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SinkLines().clear();
    SetErrorSink(&KeepInSinkLines);
  }
  void TearDown() override { SetErrorSink(nullptr); }
};

TEST_F(ReportCaptureTest, KeepsWarningsAndErrorsThenPutsTheSinkBack) {
  {
    TReportCapture capture;
    ReportError("first");
    ReportWarning("second");
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"first", "second"}));
    // Lines() above left the list in place; Take() hands over the same two and empties it.
    EXPECT_EQ(capture.Take(), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(capture.Lines().empty());
    ReportError("third");
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"third"});
  }
  EXPECT_EQ(CurrentErrorSink(), &KeepInSinkLines);
  ReportError("after");
  // "after" alone also shows that the three captured lines never reached the sink.
  EXPECT_EQ(SinkLines(), std::vector<std::string>{"after"});
}

TEST_F(ReportCaptureTest, TheInnermostCaptureTakesTheLines) {
  TReportCapture outer;
  ReportError("outer 1");
  {
    TReportCapture inner;
    ReportError("inner");
    EXPECT_EQ(inner.Lines(), std::vector<std::string>{"inner"});
  }
  ReportError("outer 2");
  EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"outer 1", "outer 2"}));
  // Checked while outer is still alive, so "outer 2" went back to it, not to the sink.
  EXPECT_TRUE(SinkLines().empty());
}

TEST_F(ReportCaptureTest, LinesFromManyThreadsAreAllKeptWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  TReportCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) ReportError("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  // Joining first means every report has finished before the lines are read.
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 800u);
  // Each thread's lines in the order it reported them.
  for (int t = 0; t < kThreads; ++t) {
    // Threads may interleave freely; only the numbering within one thread must run 0, 1, 2 and on.
    int next = 0;
    const std::string prefix = "thread " + std::to_string(t) + " line ";
    for (const std::string& line : lines) {
      if (line.rfind(prefix, 0) == 0) {
        EXPECT_EQ(line, prefix + std::to_string(next++));
      }
    }
    EXPECT_EQ(next, kLines);
  }
}

}  // namespace
}  // namespace tolvexap
