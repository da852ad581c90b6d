/*
 * Checks how a request's raw query string is cut into fields and how a response reports its
 * status, headers, body and length. Each test builds its own objects, so no state passes between
 * tests. For stream bodies, one helper makes a memory stream of a chosen size and another raises a
 * caller's flag on destruction, which makes disposal visible. Streams are handed over by
 * unique_ptr, so tests reach them afterwards through the response.
 */
#include "web/webrequest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "classlib/streams.h"

namespace tolvexap {
namespace {

TEST(QueryFields, SplitsAtEveryAmpersandInOrderWithoutDecoding) {
  struct Case {
    const char* query;
    TStrings fields;
  };
  // A non-empty query yields one field more than it has ampersands, so "&&" gives three empty
  // fields, while an empty query gives none.
  const Case cases[] = {
      {"", {}},
      {"5", {"5"}},
      {"5&x=1", {"5", "x=1"}},
      {"a=5&b=6", {"a=5", "b=6"}},
      {"&5", {"", "5"}},  // entry 0 is empty: counter 0, not 5
      {"5&", {"5", ""}},
      {"&&", {"", "", ""}},
      {"%35&b", {"%35", "b"}},  // no percent-decoding
      {"a+b=c d", {"a+b=c d"}},
  };
  for (const Case& c : cases) {
    TRequestFields fields;
    fields.query = c.query;
    const TWebRequest request(std::move(fields));
    // The struct was moved into the request, so results are compared with the case itself.
    EXPECT_EQ(request.QueryFields(), c.fields) << "query \"" << c.query << "\"";
    EXPECT_EQ(request.Query(), c.query);
  }
}

TEST(WebResponse, DefaultsAreStatus200TextHtmlAndNoBody) {
  const TWebResponse response;
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_EQ(response.ContentType(), "text/html");
  EXPECT_EQ(response.Content(), "");
  EXPECT_EQ(response.ContentStream(), nullptr);
  EXPECT_TRUE(response.CustomHeaders().empty());
  // The length reads 0 both here and for an empty stream; only this flag tells no body from an
  // empty one.
  EXPECT_FALSE(response.HasContentLength());
  EXPECT_EQ(response.ContentLength(), 0);
}

TEST(WebResponse, TextBodyLengthIsItsByteCount) {
  TWebResponse response;
  response.SetContent("000000042");
  EXPECT_TRUE(response.HasContentLength());
  EXPECT_EQ(response.ContentLength(), 9);
  // The explicit size 3 keeps the embedded NUL; built from the bare literal, the string would end
  // after "a".
  response.SetContent(std::string("a\0b", 3));
  EXPECT_EQ(response.ContentLength(), 3);
}

std::unique_ptr<TMemoryStream> StreamOf(std::size_t size) {
  auto stream = std::make_unique<TMemoryStream>();
  const std::string bytes(size, 'x');
  stream->Write(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  return stream;
}

TEST(WebResponse, StreamBodyLengthIsWhatRemainsAtSendingTime) {
  TWebResponse response;
  response.SetContent("text that the stream replaces");
  response.SetContentStream(StreamOf(10));
  ASSERT_NE(response.ContentStream(), nullptr);
  EXPECT_TRUE(response.HasContentLength());
  // The 29 bytes of text set earlier no longer count.
  EXPECT_EQ(response.ContentLength(), 0);  // left at its end after writing
  response.ContentStream()->SetPosition(4);
  // Ten bytes less the four before the position leave 6.
  EXPECT_EQ(response.ContentLength(), 6);
  response.ContentStream()->SetPosition(0);
  EXPECT_EQ(response.ContentLength(), 10);

  // An empty stream still announces its length.
  response.SetContentStream(StreamOf(0));
  EXPECT_TRUE(response.HasContentLength());
  EXPECT_EQ(response.ContentLength(), 0);
}

// Tells whether the response has disposed of its stream.
class TrackedStream : public TMemoryStream {
 public:
  explicit TrackedStream(bool& destroyed) : destroyed_(destroyed) {}
  ~TrackedStream() override { destroyed_ = true; }

 private:
  // Written in the destructor, so the referenced bool must outlive the stream.
  bool& destroyed_;
};

TEST(WebResponse, ResetDropsEverythingAnActionBuilt) {
  bool destroyed = false;
  TWebResponse response;
  response.SetStatusCode(404);
  response.SetContentType("image/png");
  response.SetContent("body");
  response.SetContentStream(std::make_unique<TrackedStream>(destroyed));
  response.SetCustomHeader("Cache-Control", "no-cache");

  response.Reset();
  // The response is still in scope, so Reset itself must have destroyed the stream.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(response.StatusCode(), 200);
  EXPECT_EQ(response.ContentType(), "text/html");
  EXPECT_EQ(response.Content(), "");
  EXPECT_EQ(response.ContentStream(), nullptr);
  EXPECT_TRUE(response.CustomHeaders().empty());
  EXPECT_FALSE(response.HasContentLength());
}

TEST(WebResponse, CustomHeadersKeepTheirOrderAndRepeats) {
  TWebResponse response;
  response.SetCustomHeader("Cache-Control", "no-cache");
  response.SetCustomHeader("X-A", "1");
  response.SetCustomHeader("X-A", "2");
  // An ordered list of pairs is needed because a map would merge the two X-A entries.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Cache-Control", "no-cache"}, {"X-A", "1"}, {"X-A", "2"}};
  EXPECT_EQ(response.CustomHeaders(), expected);
}

TEST(WebResponse, DisposesOfItsStreamWhenDiscardedUnsent) {
  bool destroyed = false;
  {
    TWebResponse response;
    response.SetContentStream(std::make_unique<TrackedStream>(destroyed));
    // Rules out disposal at handover, so the later true comes from the scope's end.
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace tolvexap
