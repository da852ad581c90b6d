/*
 * Chooses the action for a request's path and runs it, after filling the response with the page of
 * the producer the action names, if any.
 */
#include "web/webmodule.h"

#include <span>
#include <string_view>

namespace tolvexap {

const TPageProducer* TWebModule::FindProducer(std::string_view name) const {
  for (const TPageProducer& producer : producers_) {
    if (producer.Name() == name) return &producer;
  }
  return nullptr;
}

const TWebActionItem* ChooseAction(std::span<const TWebActionItem> actions, std::string_view path_info) {
  const TWebActionItem* fallback = nullptr;
  for (const TWebActionItem& item : actions) {
    // An exact match wins even after a default was seen: with a default item first and "/a"
    // second, "/a" returns the second and "/b" the first.
    if (item.path_info == path_info) return &item;
    if (item.is_default && fallback == nullptr) fallback = &item;
  }
  return fallback;
}

// The default item takes everything unmatched, the empty path included.
void TWebModule::Dispatch(TWebRequest& request, TWebResponse& response) {
  const TWebActionItem* chosen = ChooseAction(actions_, request.PathInfo());
  // The response stays as the caller passed it.
  if (chosen == nullptr) return;

  // The producer's page is the body before the handler runs.
  if (!chosen->producer.empty()) {
    if (const TPageProducer* producer = FindProducer(chosen->producer)) response.SetContent(producer->Content());
  }
  bool handled = true;
  if (chosen->on_action != nullptr) chosen->on_action(*this, *chosen, request, response, handled);
}

}  // namespace tolvexap
