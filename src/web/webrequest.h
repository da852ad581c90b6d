// Request and response of the web framework. Hosts fill a TWebRequest from
// their native request and write a TWebResponse back; the core sees nothing
// else of the server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classlib/streams.h"

namespace tolvexap {

using TStrings = std::vector<std::string>;

// What a host knows of one request. Absent values are empty.
struct TRequestFields {
  std::string method;        // "GET", "POST", ...
  std::string path_info;     // the path after the module's location, with its "/"
  std::string query;         // the text after "?", as the server hands it over
  std::string remote_addr;   // client IP address
  std::string remote_host;   // client host name, empty when unknown
  std::string user_agent;    // "User-Agent"
  std::string from;          // "From"
  std::string referer;       // "Referer"
};

class TWebRequest {
 public:
  explicit TWebRequest(TRequestFields fields);

  const std::string& Method() const { return fields_.method; }
  const std::string& PathInfo() const { return fields_.path_info; }
  const std::string& Query() const { return fields_.query; }
  // The query split at each "&", in order; empty without a query.
  const TStrings& QueryFields() const { return query_fields_; }
  const std::string& RemoteAddr() const { return fields_.remote_addr; }
  const std::string& RemoteHost() const { return fields_.remote_host; }
  const std::string& UserAgent() const { return fields_.user_agent; }
  const std::string& From() const { return fields_.from; }
  const std::string& Referer() const { return fields_.referer; }

 private:
  TRequestFields fields_;
  TStrings query_fields_;
};

// Splits a query at each "&"; "" gives no entries.
TStrings SplitQueryFields(std::string_view query);

class TWebResponse {
 public:
  // Status 200, "text/html", no body.
  TWebResponse() = default;
  TWebResponse(const TWebResponse&) = delete;
  TWebResponse& operator=(const TWebResponse&) = delete;
  TWebResponse(TWebResponse&&) = default;
  TWebResponse& operator=(TWebResponse&&) = default;

  int StatusCode() const { return status_; }
  void SetStatusCode(int status) { status_ = status; }

  const std::string& ContentType() const { return content_type_; }
  void SetContentType(std::string type) { content_type_ = std::move(type); }

  const std::string& Content() const { return content_; }
  void SetContent(std::string text) { content_ = std::move(text); }

  // The response takes the stream over; its body is the stream's bytes from
  // its position at sending time to its end.
  TStream* ContentStream() const { return stream_.get(); }
  void SetContentStream(std::unique_ptr<TStream> stream) { stream_ = std::move(stream); }
  // Hands the stream to a host that sends it as it goes; none is left here.
  std::unique_ptr<TStream> TakeContentStream() { return std::move(stream_); }

  // Body length in bytes: the stream's remaining bytes when a stream is set,
  // else the text's length.
  std::int64_t ContentLength() const;
  // Whether a Content-Length header goes out: a non-empty text or a stream.
  bool HasContentLength() const { return stream_ != nullptr || !content_.empty(); }

  void SetCustomHeader(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& CustomHeaders() const { return headers_; }

  // Drops everything an action built: back to the defaults.
  void Reset();

 private:
  int status_ = 200;
  std::string content_type_ = "text/html";
  std::string content_;
  std::unique_ptr<TStream> stream_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

}  // namespace tolvexap
