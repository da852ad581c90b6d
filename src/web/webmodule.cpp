#include "web/webmodule.h"

#include <string_view>

namespace tolvexap {

const TPageProducer* TWebModule::FindProducer(std::string_view name) const {
  for (const TPageProducer& producer : producers_) {
    if (producer.Name() == name) return &producer;
  }
  return nullptr;
}

const TWebActionItem* TWebModule::FindAction(std::string_view path_info) const {
  for (const TWebActionItem& item : actions_) {
    if (item.path_info == path_info) return &item;
  }
  return nullptr;
}

const TWebActionItem* TWebModule::DefaultAction() const {
  for (const TWebActionItem& item : actions_) {
    if (item.is_default) return &item;
  }
  return nullptr;
}

// Exact, case-sensitive match in table order; the first item marked
// default takes everything else, the empty path included.
void TWebModule::Dispatch(TWebRequest& request, TWebResponse& response) {
  const TWebActionItem* chosen = FindAction(request.PathInfo());
  if (chosen == nullptr) chosen = DefaultAction();
  if (chosen == nullptr) return;

  // The producer's page is the body before the handler runs.
  if (!chosen->producer.empty()) {
    if (const TPageProducer* producer = FindProducer(chosen->producer)) response.SetContent(producer->Content());
  }
  bool handled = true;
  if (chosen->on_action != nullptr) chosen->on_action(*this, *chosen, request, response, handled);
}

}  // namespace tolvexap
