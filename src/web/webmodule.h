// The web module: an action table keyed by exact path info with one default
// action, and page producers that hold fixed pages.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/webrequest.h"

namespace tolvexap {

class TWebModule;

// A page producer with no tags: its content is its lines, each followed by
// CR LF.
class TPageProducer {
 public:
  TPageProducer(std::string name, std::string content) : name_(std::move(name)), content_(std::move(content)) {}
  const std::string& Name() const { return name_; }
  const std::string& Content() const { return content_; }

 private:
  std::string name_;
  std::string content_;
};

// Whether a handler may wait for something held elsewhere, so that the
// framework can choose where to run it (see classlib/mustnotwait.h).
enum class TActionWaits {
  // Never waits: runs anywhere.
  kNever,
  // Its first side effect is the only acquisition that could wait: run while
  // MustNotWait() holds, it either raises EWouldWait having done nothing, or
  // finishes without waiting again.
  kFirstOnly,
  // Anything else that may wait.
  kMay,
};

// Handler form: sender, request, response, handled flag.
struct TWebActionItem;
using TActionHandler = void (*)(TWebModule& module, const TWebActionItem& sender, TWebRequest& request,
                                TWebResponse& response, bool& handled);

struct TWebActionItem {
  std::string_view name;
  std::string_view path_info;
  bool is_default;
  std::string_view producer;  // empty: none
  TActionHandler on_action;
  TActionWaits waits = TActionWaits::kMay;
};

// The item Dispatch runs for path_info: the first exact, case-sensitive
// match in table order, else the first item marked default; nullptr when
// there is neither.
const TWebActionItem* ChooseAction(std::span<const TWebActionItem> actions, std::string_view path_info);

class TWebModule {
 public:
  virtual ~TWebModule() = default;
  TWebModule(const TWebModule&) = delete;
  TWebModule& operator=(const TWebModule&) = delete;

  // Runs the action whose path info equals the request's, else the default
  // action. Every method alike. Exceptions from handlers pass through.
  void Dispatch(TWebRequest& request, TWebResponse& response);

  // The table the module was built with: static data, valid after the
  // module itself has gone.
  std::span<const TWebActionItem> Actions() const { return actions_; }
  const TPageProducer* FindProducer(std::string_view name) const;

 protected:
  TWebModule(std::span<const TWebActionItem> actions, std::vector<TPageProducer> producers)
      : actions_(actions), producers_(std::move(producers)) {}

 private:
  std::span<const TWebActionItem> actions_;
  std::vector<TPageProducer> producers_;
};

}  // namespace tolvexap
