// TWebModule1: the action table, the producer with the info page, the six
// handlers and the counter-number rule they share.
#include "counter/webmain.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/bitmap.h"
#include "classlib/exceptions.h"
#include "classlib/hostlog.h"
#include "classlib/streams.h"
#include "classlib/text.h"
#include "counter/counterbitmap.h"
#include "counter/datadir.h"
#include "counter/metrics.h"
#include "counter/pngsave.h"
#include "counter/store.h"
#include "counter/svgsave.h"

namespace tolvexap {
namespace {

constexpr std::string_view kDefaultProducer = "Default";

// The action items in dispatch order. All enabled, none bound to a method;
// WA_Default answers every unmatched path. /text and /bmp reach the store
// once, before anything else; /png, /svg and /dmy count and log in one call
// of the store, which in the file store is one lock section, and /dmy
// opens the beacon first.
constexpr TWebActionItem kActions[] = {
    // name         path info  default  producer           handler                                    waits
    {"WA_Default", "/info",  true,  kDefaultProducer, &TWebModule1::WebModule1WA_DefaultAction, TActionWaits::kNever},
    {"WA_Text",    "/text",  false, "",               &TWebModule1::WebModule1WA_TextAction,    TActionWaits::kFirstOnly},
    {"WA_bmp",     "/bmp",   false, "",               &TWebModule1::WebModule1WA_bmpAction,     TActionWaits::kFirstOnly},
    {"WA_png",     "/png",   false, "",               &TWebModule1::WebModule1WA_pngAction,     TActionWaits::kMay},
    {"WA_dmy",     "/dmy",   false, "",               &TWebModule1::WebModule1WA_dmyAction,     TActionWaits::kMay},
    {"WA_svg",     "/svg",   false, "",               &TWebModule1::WebModule1WA_svgAction,     TActionWaits::kMay},
};

std::vector<TPageProducer> MakeProducers() {
  const std::span<const char> page = InfoPageBytes();
  std::vector<TPageProducer> producers;
  producers.emplace_back(std::string(kDefaultProducer), std::string(page.begin(), page.end()));
  return producers;
}

}  // namespace

TWebModule1::TWebModule1() : TWebModule(kActions, MakeProducers()) {}

std::span<const TWebActionItem> TWebModule1::ActionTable() { return kActions; }

// atol's reading, but a magnitude beyond 32 bits sticks at the limit instead
// of wrapping: "4294967301" must not select counter 5.
std::int32_t ParseCounterNumber(std::string_view text) {
  constexpr std::int64_t kMaxMagnitude = -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min());
  const TAtolReading reading = ReadLikeAtol(text, kMaxMagnitude);
  if (reading.negative) return static_cast<std::int32_t>(-reading.magnitude);
  return static_cast<std::int32_t>(std::min<std::int64_t>(reading.magnitude, std::numeric_limits<std::int32_t>::max()));
}

std::int32_t CounterNumber(const TWebRequest& request) {
  const TStrings& fields = request.QueryFields();
  return fields.empty() ? 0 : ParseCounterNumber(fields[0]);
}

// /info and every unmatched path. The producer has already set the page;
// it is set again, as the form's handler does.
void TWebModule1::WebModule1WA_DefaultAction(TWebModule& module, const TWebActionItem&, TWebRequest&,
                                             TWebResponse& response, bool&) {
  CountRequest(TMetricAction::kInfo);
  response.SetContentType(kInfoContentType);
  if (const TPageProducer* page = module.FindProducer(kDefaultProducer)) response.SetContent(page->Content());
}

// /text: nine digits, default type and status.
void TWebModule1::WebModule1WA_TextAction(TWebModule&, const TWebActionItem&, TWebRequest& request,
                                          TWebResponse& response, bool&) {
  const std::int32_t number = CounterNumber(request);
  response.SetContent(StoreInUse().Count(true, number));
  // Past the store: a try that would have waited runs again and counts then.
  CountRequest(TMetricAction::kText);
}

// /bmp: counts, draws, sends the bitmap as a BMP file; no log.
void TWebModule1::WebModule1WA_bmpAction(TWebModule&, const TWebActionItem&, TWebRequest& request,
                                         TWebResponse& response, bool&) {
  auto stream = std::make_unique<TMemoryStream>();
  {
    // The bitmap ends with this block, also when drawing or saving raises.
    TBitmap bitmap;
    const std::int32_t number = CounterNumber(request);
    DrawCounterBitmap(bitmap, true, number);
    CountRequest(TMetricAction::kBmp);  // past the store, as /text
    bitmap.SaveToStream(*stream);
  }
  stream->SetPosition(0);
  response.SetContentType("image/bmp");
  response.SetContentStream(std::move(stream));
}

namespace {

// What /png and /svg share: count and log, draw, encode. The count and its
// record go together, so a step that raises later leaves neither without
// the other. The bitmap ends with the inner block.
void AnswerCounterImage(TWebRequest& request, TWebResponse& response, int (*encode)(const TBitmap&, TStream&),
                        const char* content_type) {
  auto stream = std::make_unique<TMemoryStream>();
  const std::int32_t number = CounterNumber(request);
  const std::string text = StoreInUse().CountAndLog(true, number, Now(), request);
  {
    TBitmap bitmap;
    DrawCounterText(bitmap, text);
    // A failed encoding is not noticed: the body is what was written.
    encode(bitmap, *stream);
    stream->SetPosition(0);
    response.SetContentType(content_type);
    response.SetContentStream(std::move(stream));
    response.SetCustomHeader("Cache-Control", "no-cache");
  }
}

// The beacon, opened; a failure reaches the host's error log as well as the
// framework's error page, since the operator must put the file back.
std::unique_ptr<TFileStream> OpenBeacon() {
  try {
    return std::make_unique<TFileStream>(BeaconPath(), fmOpenRead);
  } catch (const EFOpenError& error) {
    ReportError(std::string("beacon: ") + error.what());
    throw;
  }
}

}  // namespace

// /png: the counter bitmap as PNG, logged.
void TWebModule1::WebModule1WA_pngAction(TWebModule&, const TWebActionItem&, TWebRequest& request,
                                         TWebResponse& response, bool&) {
  CountRequest(TMetricAction::kPng);
  AnswerCounterImage(request, response, SaveBitmapAsPng, "image/png");
}

// /svg: the same bitmap as SVG squares, counted and logged as /png is.
void TWebModule1::WebModule1WA_svgAction(TWebModule&, const TWebActionItem&, TWebRequest& request,
                                         TWebResponse& response, bool&) {
  CountRequest(TMetricAction::kSvg);
  AnswerCounterImage(request, response, SaveBitmapAsSvg, "image/svg+xml");
}

// /dmy: the beacon image unchanged; counts and logs. A missing image raises
// before anything is counted, and the framework answers.
void TWebModule1::WebModule1WA_dmyAction(TWebModule&, const TWebActionItem&, TWebRequest& request,
                                         TWebResponse& response, bool&) {
  CountRequest(TMetricAction::kDmy);
  response.SetContentStream(OpenBeacon());
  response.SetContentType("image/png");
  StoreInUse().CountAndLog(true, CounterNumber(request), Now(), request);
}

}  // namespace tolvexap
