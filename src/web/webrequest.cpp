#include "web/webrequest.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace tolvexap {

TWebRequest::TWebRequest(TRequestFields fields)
    : fields_(std::move(fields)), query_fields_(SplitQueryFields(fields_.query)) {}

// No percent-decoding: the counter number is read from the raw text, and an
// empty entry stays an entry so that "&5" does not become counter 5.
TStrings SplitQueryFields(std::string_view query) {
  TStrings fields;
  if (query.empty()) return fields;
  for (;;) {
    const std::size_t amp = query.find('&');
    fields.emplace_back(query.substr(0, amp));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return fields;
}

std::int64_t TWebResponse::ContentLength() const {
  if (stream_ != nullptr) return std::max<std::int64_t>(0, stream_->Size() - stream_->Position());
  return static_cast<std::int64_t>(content_.size());
}

void TWebResponse::SetCustomHeader(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

void TWebResponse::Reset() {
  status_ = 200;
  content_type_ = "text/html";
  content_.clear();
  stream_.reset();
  headers_.clear();
}

}  // namespace tolvexap
