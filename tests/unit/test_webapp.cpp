// The framework: dispatch by path info, the instance pool and its limit,
// and the error pages.
#include "web/webapp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <future>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/mustnotwait.h"
#include "classlib/streams.h"
#include "web/webmodule.h"
#include "web/webrequest.h"

namespace tolvexap {
namespace {

// Serve takes loose fields and Dispatch takes a built TWebRequest, so the tests need both this
// helper and Request below. Members not set here keep the defaults of TRequestFields.
TRequestFields Fields(const std::string& path_info, const std::string& method = "GET", const std::string& query = "") {
  TRequestFields fields;
  fields.method = method;
  fields.path_info = path_info;
  fields.query = query;
  return fields;
}

TWebRequest Request(const std::string& path_info, const std::string& method = "GET", const std::string& query = "") {
  return TWebRequest(Fields(path_info, method, query));
}

// Returns the first entry whose name matches exactly, case included. The "(none)" marker lets a
// test tell a header that was never set from one set to an empty value, which X-Body-At-Entry is
// for /text.
std::string Header(const TWebResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.CustomHeaders()) {
    if (key == name) return value;
  }
  return "(none)";
}

// Gives ExceptionClassName a name with a qualified template argument, so that stripping only the
// leading namespace would not be enough.
template <class T>
struct TemplateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Lives in the unnamed namespace, whose own qualifier must disappear from the printed name as
// well.
struct LocalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Set by the stream action, read by the test that checks its disposal.
std::atomic<bool> g_stream_destroyed{false};
// Shows that an abandoned response really destroys its stream. The flag only ever goes up here, so
// a test has to clear it before the request it watches.
class TrackedStream : public TMemoryStream {
 public:
  ~TrackedStream() override { g_stream_destroyed = true; }
};

// A module shaped like the real one: a default item with a producer and a
// few plain items, whose handlers say what they saw.
class TestModule : public TWebModule {
 public:
  // The producer is tied to its action by name: "Page" here is the same text as in the A_Info row
  // of kActions. The rows with an empty producer name start with no body.
  TestModule() : TWebModule(kActions, {TPageProducer("Page", "<p>page</p>\r\n")}) {}
  // Static, so the table can be read without building an instance.
  static std::span<const TWebActionItem> ActionTable() { return kActions; }

  // These statics are shared by all pooled instances and outlive each test. Handlers on several
  // threads write the counters, hence the atomics. The Pool fixture resets only runs and app; a
  // test that uses the others sets them itself.
  static inline std::atomic<int> runs{0};
  static inline std::atomic<int> active{0};
  static inline std::atomic<int> max_active{0};
  static inline std::atomic<std::size_t> max_in_use{0};
  // A plain pointer is enough because the fixture sets it before any request thread starts.
  static inline TWebApplication* app = nullptr;
  static inline std::atomic<bool> busy{false};

 private:
  // Reports the state at entry through headers, since a handler has no other way to hand its
  // observations to the test. It never sets a body, so a page made by a producer stays the answer.
  static void Record(TWebModule&, const TWebActionItem& sender, TWebRequest&, TWebResponse& response,
                     bool& handled) {
    ++runs;
    response.SetCustomHeader("X-Action", std::string(sender.name));
    response.SetCustomHeader("X-Body-At-Entry", response.Content());
    response.SetCustomHeader("X-Handled", handled ? "true" : "false");
  }
  // Fills in a type, a header and a stream before it throws, so the error page test can check that
  // none of them survives. The message holds each character that HTML escaping must replace: both
  // quotes, both angle brackets and the ampersand.
  static void Throw(TWebModule&, const TWebActionItem&, TWebRequest&, TWebResponse& response, bool&) {
    response.SetContentType("image/png");
    response.SetCustomHeader("Cache-Control", "no-cache");
    response.SetContentStream(std::make_unique<TrackedStream>());
    throw EFOpenError("Cannot open file \"<dir>/dummy.png\" & 'more'");
  }
  static void ThrowLocal(TWebModule&, const TWebActionItem&, TWebRequest&, TWebResponse&, bool&) {
    throw LocalError("local");
  }
  // An int has no what() and does not derive from std::exception, so this reaches the handling for
  // unknown exceptions.
  static void ThrowInt(TWebModule&, const TWebActionItem&, TWebRequest&, TWebResponse&, bool&) { throw 42; }
  // Holds its instance a moment so that requests overlap.
  static void Slow(TWebModule&, const TWebActionItem&, TWebRequest&, TWebResponse& response, bool&) {
    ++runs;
    // The increment and the read are one atomic step, so two overlapping handlers cannot both see
    // the same count.
    const int now = ++active;
    int seen = max_active.load();
    // Raises the maximum without a lock. A failed exchange reloads seen with the stored value, so
    // the loop ends once the maximum is at least now. With now 5 and seen 3, if another thread
    // stores 6 first, the exchange fails, seen becomes 6 and nothing is overwritten.
    while (now > seen && !max_active.compare_exchange_weak(seen, now)) {}
    // This handler's own instance is lent while it runs, so the figure includes it.
    const std::size_t in_use = app->InUse();
    std::size_t seen_in_use = max_in_use.load();
    while (in_use > seen_in_use && !max_in_use.compare_exchange_weak(seen_in_use, in_use)) {}
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --active;
    response.SetContent("slow");
  }

  // Like a counter's first lock: finds its resource taken (busy) and, where
  // it must not wait, refuses before any side effect.
  static void First(TWebModule&, const TWebActionItem&, TWebRequest& request, TWebResponse& response, bool&) {
    // The refusal has to come before runs and the response change, because the caller is promised
    // an untouched request that it can serve again. EWouldWait is what Serve turns into
    // kWouldWait.
    if (busy && MustNotWait()) throw EWouldWait{};
    // The rule is lifted just before the first side effect: once the request has counted, it can
    // no longer be handed back as if it had never run.
    EndMustNotWait();
    ++runs;
    response.SetContent("first:" + request.Query());
  }


  // Only A_Info carries the default flag, so it answers whatever no path matches. The last column
  // decides what happens under TWait::MustNot(): kNever rows run, kFirstOnly rows run but may
  // still refuse, and the kMay row is not tried. Rows that end at the handler leave that column at
  // its default.
  static constexpr TWebActionItem kActions[] = {
      {"A_Info", "/info", true, "Page", &Record, TActionWaits::kNever},
      {"A_Text", "/text", false, "", &Record, TActionWaits::kNever},
      {"A_Throw", "/throw", false, "", &Throw},
      {"A_ThrowLocal", "/throw-local", false, "", &ThrowLocal},
      {"A_ThrowInt", "/throw-int", false, "", &ThrowInt},
      {"A_Slow", "/slow", false, "", &Slow},
      {"A_First", "/first", false, "", &First, TActionWaits::kFirstOnly},
      {"A_May", "/may", false, "", &Record, TActionWaits::kMay},
  };
};

// Only its type matters: registering it after TestModule has to raise. It has neither actions nor
// producers.
class OtherModule : public TWebModule {
 public:
  OtherModule() : TWebModule({}, {}) {}
  static std::span<const TWebActionItem> ActionTable() { return {}; }
};

// The base is built first and then the body throws, so registration succeeds and the failure comes
// when a request needs an instance.
class UnbuildableModule : public TWebModule {
 public:
  UnbuildableModule() : TWebModule({}, {}) { throw std::runtime_error("form resource missing"); }
  static std::span<const TWebActionItem> ActionTable() { return {}; }
};

// A path matches whole or not at all. A different case, a trailing space, a missing slash or an
// extra segment all lead to the default item, and the method plays no part in the choice. One
// module serves all 30 dispatches, so nothing may carry over from one to the next.
TEST(Dispatch, ExactCaseSensitivePathElseTheDefaultForEveryMethod) {
  struct Case {
    const char* path;
    const char* action;
  };
  const Case cases[] = {
      {"/text", "A_Text"},       {"/info", "A_Info"},   {"", "A_Info"},         {"/", "A_Info"},
      {"/xyz", "A_Info"},        {"/index.html", "A_Info"}, {"/text/5", "A_Info"}, {"/TEXT", "A_Info"},
      {"/text ", "A_Info"},      {"text", "A_Info"},
  };
  TestModule module;
  for (const char* method : {"GET", "POST", "HEAD"}) {
    for (const Case& c : cases) {
      TWebRequest request = Request(c.path, method);
      TWebResponse response;
      module.Dispatch(request, response);
      EXPECT_EQ(Header(response, "X-Action"), c.action) << method << " \"" << c.path << "\"";
      // Record reads the flag on entry, so "true" means that it was already set when the handler
      // was called, not that the handler set it.
      EXPECT_EQ(Header(response, "X-Handled"), "true");
    }
  }
}

TEST(Dispatch, ProducerPageIsTheBodyBeforeTheHandlerRuns) {
  TestModule module;
  TWebRequest info = Request("/nowhere");
  TWebResponse info_response;
  module.Dispatch(info, info_response);
  EXPECT_EQ(Header(info_response, "X-Body-At-Entry"), "<p>page</p>\r\n");
  // The handler left the body alone, so the producer's page is also the final content.
  EXPECT_EQ(info_response.Content(), "<p>page</p>\r\n");

  TWebRequest text = Request("/text");
  TWebResponse text_response;
  module.Dispatch(text, text_response);
  // An empty value instead of "(none)" shows that the handler did run and found no body.
  EXPECT_EQ(Header(text_response, "X-Body-At-Entry"), "");
}

TEST(ErrorPage, ClassNamesLoseTheirNamespaces) {
  EXPECT_EQ(ExceptionClassName(EFOpenError("x")), "EFOpenError");
  EXPECT_EQ(ExceptionClassName(EWebBrokerException("x")), "EWebBrokerException");
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "runtime_error");
  EXPECT_EQ(ExceptionClassName(std::bad_alloc()), "bad_alloc");
  EXPECT_EQ(ExceptionClassName(LocalError("x")), "LocalError");
  EXPECT_EQ(ExceptionClassName(TemplateError<EResNotFound>("x")), "TemplateError<EResNotFound>");
}

TEST(ErrorPage, HtmlEscapeCoversMarkupAndQuotes) {
  EXPECT_EQ(HtmlEscape(""), "");
  EXPECT_EQ(HtmlEscape("plain text 123"), "plain text 123");
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
  // Input is taken as raw text, so an entity that is already escaped gets escaped again. Callers
  // must therefore escape a text exactly once.
  EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
}

// Each test gets its own application, and with it an empty pool. The TestModule statics belong to
// the process, so the constructor resets the run count and points app at the new application.
class Pool : public ::testing::Test {
 protected:
  Pool() {
    app.RegisterModuleClass<TestModule>();
    TestModule::runs = 0;
    TestModule::app = &app;
  }

  // Served where waiting is allowed, for an instance at most until wait's
  // deadline (by default: none free now means 503).
  TWebResponse Handle(const std::string& path, TWait wait = TWait::For(std::chrono::milliseconds(0))) {
    TRequestFields fields = Fields(path);
    TWebResponse response;
    // An error page counts as answered too, so 500 and 503 also pass here and callers check the
    // status themselves. EXPECT is used because gtest's ASSERT macros need a function that returns
    // void.
    EXPECT_EQ(app.Serve(fields, response, wait), TServed::kAnswered);
    return response;
  }

  TWebApplication app;
};

TEST_F(Pool, RegisteringTheSameClassAgainIsFineAnotherRaises) {
  EXPECT_NO_THROW(app.RegisterModuleClass<TestModule>());
  EXPECT_THROW(app.RegisterModuleClass<OtherModule>(), EWebBrokerException);
  const TWebApplication::Lease lease = app.Acquire(TWait::MustNot());
  ASSERT_TRUE(lease);
  // The rejected registration must not replace the first class, so the pool still builds
  // TestModule.
  EXPECT_NE(dynamic_cast<TestModule*>(&lease.Module()), nullptr);
}

TEST_F(Pool, The33rdRequestIsRefusedAtOnceUntilOneIsGivenBack) {
  std::vector<TWebApplication::Lease> leases;
  std::vector<const TWebModule*> instances;
  for (int i = 0; i < 32; ++i) {
    // Keeping the leases in the vector keeps the instances lent. A dropped lease would go back at
    // once and the limit would not be reached.
    leases.push_back(app.Acquire(TWait::MustNot()));
    ASSERT_TRUE(leases.back()) << "lease " << i;
    instances.push_back(&leases.back().Module());
  }
  std::sort(instances.begin(), instances.end());
  // std::unique only finds neighbouring duplicates, hence the sort. It returns end() when all 32
  // addresses differ.
  EXPECT_EQ(std::unique(instances.begin(), instances.end()), instances.end()) << "an instance was lent twice";
  EXPECT_EQ(app.InUse(), 32u);
  EXPECT_FALSE(app.Acquire(TWait::MustNot()));

  const TWebResponse refused = Handle("/text");
  EXPECT_EQ(refused.StatusCode(), 503);
  EXPECT_EQ(refused.ContentType(), "text/html");
  EXPECT_NE(refused.Content().find("EWebBrokerException"), std::string::npos) << refused.Content();
  EXPECT_NE(refused.Content().find("Maximum number of concurrent connections exceeded"), std::string::npos);
  // A refused request never reaches a handler, so the count is still zero.
  EXPECT_EQ(TestModule::runs, 0);
  EXPECT_EQ(app.InUse(), 32u);

  // Destroying the last lease returns its instance, which takes the number in use from 32 to 31
  // and makes room for exactly one request.
  leases.pop_back();
  EXPECT_EQ(app.InUse(), 31u);
  const TWebResponse served = Handle("/text");
  EXPECT_EQ(served.StatusCode(), 200);
  EXPECT_EQ(Header(served, "X-Action"), "A_Text");
  EXPECT_EQ(TestModule::runs, 1);
}

TEST_F(Pool, ARequestThatFindsEveryInstanceInUseWaitsForOneUntilItsDeadline) {
  std::vector<TWebApplication::Lease> leases;
  for (int i = 0; i < 32; ++i) leases.push_back(app.Acquire(TWait::MustNot()));

  // A waiting request is served as soon as an instance comes back.
  std::future<TWebResponse> waiting =
      std::async(std::launch::async, [this] { return Handle("/text", TWait::For(std::chrono::seconds(30))); });
  // A timeout means that the other thread is still blocked in Serve after 100 ms; an early 503
  // would have made the future ready.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(TestModule::runs, 0);
  leases.pop_back();
  // By the time get() returns, Serve is finished and its instance is back, so the next Acquire can
  // fill the pool up to 32 again.
  const TWebResponse served = waiting.get();
  EXPECT_EQ(served.StatusCode(), 200);
  EXPECT_EQ(Header(served, "X-Action"), "A_Text");

  // Past its deadline it gets the 503 page, and nothing ran.
  leases.push_back(app.Acquire(TWait::MustNot()));
  ASSERT_TRUE(leases.back());
  const TWebResponse refused = Handle("/text", TWait::For(std::chrono::milliseconds(50)));
  EXPECT_EQ(refused.StatusCode(), 503);
  // The one run is from the request that was served earlier; the refused one added none.
  EXPECT_EQ(TestModule::runs, 1);
}

TEST_F(Pool, MustNotWaitLeavesTheRequestUntouchedWhereItWouldWait) {
  struct Case {
    const char* path;
    bool all_in_use;
    bool busy;
  };
  const Case cases[] = {
      {"/may", false, false},   // its action may wait: never tried
      {"/text", true, false},   // no instance free
      {"/first", false, true},  // its first acquisition found the resource taken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Declared inside the loop so that each case starts with no instance in use.
    std::vector<TWebApplication::Lease> leases;
    while (c.all_in_use && leases.size() < 32) leases.push_back(app.Acquire(TWait::MustNot()));
    TestModule::busy = c.busy;
    TestModule::runs = 0;
    TRequestFields fields = Fields(c.path, "GET", "q=1");
    TWebResponse response;
    EXPECT_EQ(app.Serve(fields, response, TWait::MustNot()), TServed::kWouldWait);
    EXPECT_EQ(TestModule::runs, 0);
    // Serve gets the fields by non-const reference, and the same object is served again below, so
    // a refusal must not have consumed them.
    EXPECT_EQ(fields.path_info, c.path);
    EXPECT_EQ(fields.query, "q=1");
    EXPECT_TRUE(response.Content().empty());
    EXPECT_TRUE(response.CustomHeaders().empty());
    // The count must be 32 in the /text case and 0 in the others. For /first this also shows that
    // the instance lent for the attempt was returned after the handler refused.
    EXPECT_EQ(app.InUse(), leases.size());

    // Served where it may wait, exactly once.
    TestModule::busy = false;
    leases.clear();
    // The fields and the response of the refused attempt are reused on purpose: if it had left
    // anything behind, this second pass would show it.
    EXPECT_EQ(app.Serve(fields, response, TWait::For(std::chrono::seconds(1))), TServed::kAnswered);
    EXPECT_EQ(response.StatusCode(), 200);
    EXPECT_EQ(TestModule::runs, 1);
    EXPECT_FALSE(MustNotWait());
  }
}

TEST_F(Pool, MustNotWaitServesWhatCanRunAtOnce) {
  for (const char* path : {"/info", "/text", "/first"}) {
    SCOPED_TRACE(path);
    TRequestFields fields = Fields(path, "GET", "7");
    TWebResponse response;
    EXPECT_EQ(app.Serve(fields, response, TWait::MustNot()), TServed::kAnswered);
    EXPECT_EQ(response.StatusCode(), 200);
    EXPECT_FALSE(MustNotWait()) << "the rule leaked past the request";
  }
  // Each of the three paths ran once. /first gets through because busy is false here.
  EXPECT_EQ(TestModule::runs, 3);
}

TEST_F(Pool, IdleInstancesAreReusedLongestWaitingFirst) {
  // Three leases held at the same time force three separate instances, which makes the order of
  // reuse visible.
  TWebApplication::Lease a = app.Acquire(TWait::MustNot());
  TWebApplication::Lease b = app.Acquire(TWait::MustNot());
  TWebApplication::Lease c = app.Acquire(TWait::MustNot());
  const TWebModule* pa = &a.Module();
  const TWebModule* pb = &b.Module();
  const TWebModule* pc = &c.Module();
  // Given back b, c, a: a LIFO cache would lend a first.
  b = TWebApplication::Lease();
  // Assigning an empty lease over a held one gives back the instance it held, so these assignments
  // fix the order b, c, a.
  c = TWebApplication::Lease();
  a = TWebApplication::Lease();
  EXPECT_EQ(app.InUse(), 0u);
  EXPECT_EQ(app.Idle(), 3u);

  const TWebApplication::Lease first = app.Acquire(TWait::MustNot());
  const TWebApplication::Lease second = app.Acquire(TWait::MustNot());
  const TWebApplication::Lease third = app.Acquire(TWait::MustNot());
  // The pool is first in, first out: the instances returned in the order b, c, a are lent again in
  // that order.
  EXPECT_EQ(&first.Module(), pb);
  EXPECT_EQ(&second.Module(), pc);
  EXPECT_EQ(&third.Module(), pa);
  EXPECT_EQ(app.Idle(), 0u);
}

TEST_F(Pool, LeaseGivesItsInstanceBackWhenAnExceptionUnwindsIt) {
  const TWebModule* lent = nullptr;
  try {
    const TWebApplication::Lease lease = app.Acquire(TWait::MustNot());
    lent = &lease.Module();
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(app.InUse(), 0u);
  EXPECT_EQ(app.Idle(), 1u);
  // The pool holds only this idle instance, so getting the same address back proves that it was
  // kept rather than rebuilt.
  EXPECT_EQ(&app.Acquire(TWait::MustNot()).Module(), lent);
}

TEST_F(Pool, EscapingExceptionBecomesA500PageAndTheInstanceGoesBack) {
  g_stream_destroyed = false;
  const TWebResponse failed = Handle("/throw");
  EXPECT_EQ(failed.StatusCode(), 500);
  EXPECT_EQ(failed.ContentType(), "text/html");
  // What the action built is gone, its stream disposed of.
  EXPECT_TRUE(g_stream_destroyed);
  EXPECT_EQ(failed.ContentStream(), nullptr);
  EXPECT_TRUE(failed.CustomHeaders().empty());
  const std::string& page = failed.Content();
  EXPECT_TRUE(failed.HasContentLength());
  EXPECT_NE(page.find("<html>"), std::string::npos);
  EXPECT_NE(page.find("EFOpenError"), std::string::npos) << page;
  // Together with the check above, this shows that the class name appears without its namespace.
  EXPECT_EQ(page.find("tolvexap::"), std::string::npos) << page;
  EXPECT_NE(page.find("Cannot open file &quot;&lt;dir&gt;/dummy.png&quot; &amp; &#39;more&#39;"), std::string::npos)
      << page;
  // The raw tag must not appear anywhere in the page, even though its escaped form does.
  EXPECT_EQ(page.find("<dir>"), std::string::npos) << page;
  EXPECT_EQ(app.InUse(), 0u);
  EXPECT_EQ(app.Idle(), 1u);

  const TWebResponse next = Handle("/text");
  EXPECT_EQ(next.StatusCode(), 200);
  EXPECT_EQ(Header(next, "X-Action"), "A_Text");
  // Still one idle instance: the one whose handler threw was reused for this request.
  EXPECT_EQ(app.Idle(), 1u);
}

TEST_F(Pool, OtherExceptionsGetTheSamePage) {
  const TWebResponse local = Handle("/throw-local");
  EXPECT_EQ(local.StatusCode(), 500);
  EXPECT_NE(local.Content().find("LocalError"), std::string::npos) << local.Content();

  const TWebResponse unknown = Handle("/throw-int");
  EXPECT_EQ(unknown.StatusCode(), 500);
  EXPECT_EQ(unknown.ContentType(), "text/html");
  EXPECT_NE(unknown.Content().find("unknown exception"), std::string::npos) << unknown.Content();
  EXPECT_EQ(app.InUse(), 0u);
  EXPECT_EQ(app.Idle(), 1u);
}

TEST(PoolFailures, AnInstanceThatCannotBeBuiltFreesItsSlot) {
  TWebApplication app;
  app.RegisterModuleClass<UnbuildableModule>();
  // More attempts than slots: a leaked slot would turn these into 503.
  for (int i = 0; i < 40; ++i) {
    TRequestFields fields = Fields("/text");
    TWebResponse response;
    // The wait of up to one second matters only if a slot leaks. In that case the attempts after
    // the 32nd would run into the limit and get 503.
    app.Serve(fields, response, TWait::For(std::chrono::seconds(1)));
    ASSERT_EQ(response.StatusCode(), 500) << "attempt " << i;
    EXPECT_NE(response.Content().find("form resource missing"), std::string::npos);
  }
  EXPECT_EQ(app.InUse(), 0u);
  // An instance whose constructor threw never existed, so it must not turn up as idle.
  EXPECT_EQ(app.Idle(), 0u);
}

TEST(PoolFailures, NoRegisteredClassIsAnErrorNotBusy) {
  TWebApplication app;
  // An empty lease comes back here just as it does for a full pool, so Serve has to tell the two
  // cases apart itself.
  EXPECT_FALSE(app.Acquire(TWait::MustNot()));
  // Waiting cannot help when no class is registered, so both kinds of wait must give the 500 page
  // rather than kWouldWait or 503.
  for (const TWait wait : {TWait::MustNot(), TWait::For(std::chrono::milliseconds(10))}) {
    TRequestFields fields = Fields("/text");
    TWebResponse response;
    EXPECT_EQ(app.Serve(fields, response, wait), TServed::kAnswered);
    EXPECT_EQ(response.StatusCode(), 500);
    EXPECT_NE(response.Content().find("EWebBrokerException"), std::string::npos);
  }
}

TEST_F(Pool, ConcurrentRequestsNeverUseMoreThan32Instances) {
  // 48 threads against 32 instances make refusals possible, and 48 times 40 gives 1920 requests to
  // account for.
  constexpr int kThreads = 48;
  constexpr int kRequestsPerThread = 40;
  TestModule::active = 0;
  TestModule::max_active = 0;
  TestModule::max_in_use = 0;
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequestsPerThread; ++i) {
        // Uses the default wait of zero, so a request that finds no free instance gets its 503 at
        // once instead of queueing.
        const TWebResponse response = Handle("/slow");
        if (response.StatusCode() == 200 && response.Content() == "slow") {
          ++served;
        } else if (response.StatusCode() == 503) {
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(served + refused, kThreads * kRequestsPerThread);
  EXPECT_EQ(other, 0);
  // The handler ran once for each 200 and not at all for a 503.
  EXPECT_EQ(TestModule::runs, served.load());
  // How many requests are served depends on thread scheduling, so only the lower bound is checked.
  EXPECT_GE(served, 1);
  EXPECT_LE(TestModule::max_active, 32);
  EXPECT_LE(TestModule::max_in_use, 32u);
  EXPECT_EQ(app.InUse(), 0u);
  EXPECT_GE(app.Idle(), 1u);
  EXPECT_LE(app.Idle(), 32u);
}

}  // namespace
}  // namespace tolvexap

namespace tolvexap {
namespace {

// What the observer heard, for the observer test.
std::atomic<int> g_too_busy{0};
std::atomic<int> g_taken{0};
std::atomic<int> g_given_back{0};

// The observer is set through a static function and so outlives any one application. The
// destructor replaces it with an empty one, so that later tests do not go on counting here.
class ObservedPool : public Pool {
 protected:
  ObservedPool() {
    g_too_busy = g_taken = g_given_back = 0;
    TWebObserver observer;
    observer.too_busy = [] { ++g_too_busy; };
    observer.handler_taken = [] { ++g_taken; };
    observer.handler_given_back = [] { ++g_given_back; };
    TWebApplication::SetObserver(observer);
  }
  ~ObservedPool() override { TWebApplication::SetObserver({}); }
};

TEST_F(ObservedPool, HearsEveryLeaseAndEvery503) {
  Handle("/text");
  EXPECT_EQ(g_taken, 1);
  EXPECT_EQ(g_given_back, 1);
  {
    std::vector<TWebApplication::Lease> leases;
    // One earlier request plus these 32 leases makes 33 taken and 1 given back, a difference of
    // 32.
    for (int i = 0; i < 32; ++i) leases.push_back(app.Acquire(TWait::MustNot()));
    EXPECT_EQ(g_taken - g_given_back, 32);
    EXPECT_EQ(Handle("/text").StatusCode(), 503);
    EXPECT_EQ(g_too_busy, 1);
    EXPECT_EQ(g_taken, 33) << "a refused request leases nothing";
  }
  // Leaving the block destroyed the leases, so each instance taken has been given back by now.
  EXPECT_EQ(g_taken, g_given_back);
}

}  // namespace
}  // namespace tolvexap
