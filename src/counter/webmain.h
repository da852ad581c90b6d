// TWebModule1: the system's web module with its eight actions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "web/webmodule.h"

namespace tolvexap {

class TWebModule1 : public TWebModule {
 public:
  TWebModule1();

  // The action table, readable without an instance.
  static std::span<const TWebActionItem> ActionTable();

  static void WebModule1WA_DefaultAction(TWebModule& module, const TWebActionItem& sender, TWebRequest& request,
                                         TWebResponse& response, bool& handled);
  static void WebModule1WA_TextAction(TWebModule& module, const TWebActionItem& sender, TWebRequest& request,
                                      TWebResponse& response, bool& handled);
  static void WebModule1WA_bmpAction(TWebModule& module, const TWebActionItem& sender, TWebRequest& request,
                                     TWebResponse& response, bool& handled);
  static void WebModule1WA_pngAction(TWebModule& module, const TWebActionItem& sender, TWebRequest& request,
                                     TWebResponse& response, bool& handled);
  static void WebModule1WA_dmyAction(TWebModule& module, const TWebActionItem& sender, TWebRequest& request,
                                     TWebResponse& response, bool& handled);
  static void WebModule1WA_svgAction(TWebModule& module, const TWebActionItem& sender, TWebRequest& request,
                                     TWebResponse& response, bool& handled);
  static void WebModule1WA_badgeAction(TWebModule& module, const TWebActionItem& sender, TWebRequest& request,
                                       TWebResponse& response, bool& handled);
  static void WebModule1WA_valueAction(TWebModule& module, const TWebActionItem& sender, TWebRequest& request,
                                       TWebResponse& response, bool& handled);
};

// The counter number of a request: atol of query field 0, 0 without one.
// Text beyond 32 bits saturates at INT32_MIN/INT32_MAX, which select
// counter 0 and never wrap onto another counter.
std::int32_t CounterNumber(const TWebRequest& request);
std::int32_t ParseCounterNumber(std::string_view text);

// The info page as sent: its Shift_JIS bytes, each line followed by CR LF.
std::span<const char> InfoPageBytes();

inline constexpr const char* kInfoContentType = "text/html; charset=Shift_JIS";

// /value's answer: {"counter":N,"value":V}, N the counter read (0..255),
// V its count as a JSON number.
std::string ValueJson(std::int32_t number, const std::string& counter_text);

}  // namespace tolvexap
