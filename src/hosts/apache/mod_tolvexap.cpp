// mod_tolvexap.so: the counter as an Apache httpd 2.4 module.
//
//   LoadModule _tolvexap_module .../mod_tolvexap.so
//   <Location /counter> SetHandler tolvexap-handler </Location>
//
// The module is a thin adapter: it turns the request_rec into a TWebRequest,
// lets the application dispatch it, and writes the TWebResponse back.
//
// Path info is the last segment of r->uri with its leading "/", not
// r->path_info: httpd fills path_info only where the URL runs past a real
// file system path (a directory named like the <Location>, or <Location />,
// leaves it empty), and a module without directives cannot learn its
// <Location>. The last segment holds wherever the handler is mounted, a
// virtual host's root included: /counter/png?7 and /png?7 both give "/png".
// A deeper path dispatches by its last segment too (/counter/x/text is
// "/text", /counter/text/5 is "/5" and gets the info page).

#include <array>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// Ours before httpd's: its global typedef "module" would shadow our names.
#include "hostsetup/binding.h"
#include "classlib/streams.h"
#include "web/webapp.h"
#include "web/webrequest.h"

#include "httpd.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "http_main.h"
#include "http_protocol.h"
#include "apr_strings.h"
#include "apr_tables.h"

// Our lines in the error log carry the module's tag, "[_tolvexap:error]".
extern "C" {
APLOG_USE_MODULE(_tolvexap);
}

namespace {

using tolvexap::TMemoryStream;
using tolvexap::TRequestFields;
using tolvexap::TStream;
using tolvexap::TWebRequest;
using tolvexap::TWebResponse;

// ap_rwrite takes an int count; bodies go out in pieces of this size, and a
// file stream is read through a buffer of it on the worker's stack.
constexpr std::int64_t kWriteChunk = 16 * 1024;

// How long a worker waits for a free web module instance before it answers
// with the 503 page; TOLVEXAP_ADMISSION_WAIT_MS in httpd's environment
// replaces it.
constexpr std::chrono::milliseconds kDefaultAdmissionWait{10000};
std::chrono::milliseconds g_admission_wait = kDefaultAdmissionWait;

std::chrono::milliseconds AdmissionWait() { return g_admission_wait; }

std::chrono::milliseconds AdmissionWaitFromEnvironment() {
  const char* text = std::getenv("TOLVEXAP_ADMISSION_WAIT_MS");
  if (text == nullptr || *text == '\0') return kDefaultAdmissionWait;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 0 || value > 3'600'000) return kDefaultAdmissionWait;
  return std::chrono::milliseconds(value);
}

std::string OrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// "/counter/png" -> "/png"; "/counter/" -> "/".
std::string PathInfoOf(const char* uri) {
  const char* slash = uri != nullptr ? std::strrchr(uri, '/') : nullptr;
  return OrEmpty(slash);
}

TRequestFields RequestFields(request_rec* r) {
  TRequestFields fields;
  fields.method = OrEmpty(r->method);
  fields.path_info = PathInfoOf(r->uri);
  fields.query = OrEmpty(r->args);
  fields.remote_addr = OrEmpty(r->useragent_ip);
  // REMOTE_HOST: a name only when httpd has one (HostnameLookups), never the IP.
  fields.remote_host = OrEmpty(ap_get_remote_host(r->connection, r->per_dir_config, REMOTE_HOST, nullptr));
  fields.user_agent = OrEmpty(apr_table_get(r->headers_in, "User-Agent"));
  fields.from = OrEmpty(apr_table_get(r->headers_in, "From"));
  fields.referer = OrEmpty(apr_table_get(r->headers_in, "Referer"));
  return fields;
}

// Writes count bytes in ap_rwrite-sized pieces; false once the client is gone.
bool WriteBytes(request_rec* r, const std::uint8_t* data, std::int64_t count) {
  while (count > 0) {
    const int piece = static_cast<int>(count < kWriteChunk ? count : kWriteChunk);
    if (ap_rwrite(data, piece, r) < 0) return false;
    data += piece;
    count -= piece;
  }
  return true;
}

// The stream's bytes from its position to its end.
void WriteStream(request_rec* r, TStream& stream) {
  if (auto* memory = dynamic_cast<TMemoryStream*>(&stream)) {
    const std::int64_t position = memory->Position();
    const auto size = static_cast<std::int64_t>(memory->MemorySize());
    if (position >= 0 && position < size) WriteBytes(r, memory->Memory() + position, size - position);
    return;
  }
  std::array<std::uint8_t, kWriteChunk> buffer;
  for (;;) {
    const std::int64_t got = stream.Read(buffer.data(), static_cast<std::int64_t>(buffer.size()));
    if (got <= 0 || !WriteBytes(r, buffer.data(), got)) return;
  }
}

void SendResponse(request_rec* r, const TWebResponse& response) {
  r->status = response.StatusCode();
  ap_set_content_type(r, apr_pstrdup(r->pool, response.ContentType().c_str()));
  if (response.HasContentLength()) ap_set_content_length(r, static_cast<apr_off_t>(response.ContentLength()));
  for (const auto& [name, value] : response.CustomHeaders()) {
    apr_table_add(r->headers_out, name.c_str(), value.c_str());
  }
  // On HEAD httpd drops what we write; the handler still ran in full.
  if (TStream* stream = response.ContentStream()) {
    WriteStream(r, *stream);
  } else {
    const std::string& text = response.Content();
    WriteBytes(r, reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int64_t>(text.size()));
  }
}

// Failures kept from the client; one line each in httpd's error log.
void LogToErrorLog(std::string_view line) {
  const int length = line.size() < INT_MAX ? static_cast<int>(line.size()) : INT_MAX;
  ap_log_error(APLOG_MARK, APLOG_ERR, 0, ap_server_conf, "%.*s", length, line.data());
}

// The figures of every process using the data directory, for a scraper.
int MetricsHandler(request_rec* r) {
  try {
    if (r->method_number != M_GET) return HTTP_METHOD_NOT_ALLOWED;
    const std::optional<std::string> text = tolvexap::MetricsText();
    if (!text) return HTTP_SERVICE_UNAVAILABLE;
    ap_set_content_type(r, tolvexap::kMetricsContentType);
    ap_set_content_length(r, static_cast<apr_off_t>(text->size()));
    WriteBytes(r, reinterpret_cast<const std::uint8_t*>(text->data()), static_cast<std::int64_t>(text->size()));
    return OK;
  } catch (...) {
    return HTTP_INTERNAL_SERVER_ERROR;
  }
}

// For a load balancer or a monitor: 200 "ok" while a hit can count here,
// 503 and the reason otherwise.
int HealthHandler(request_rec* r) {
  try {
    if (r->method_number != M_GET) return HTTP_METHOD_NOT_ALLOWED;
    const std::optional<std::string> problem = tolvexap::HealthProblem();
    const std::string text = problem ? *problem + "\n" : "ok\n";
    r->status = problem ? HTTP_SERVICE_UNAVAILABLE : HTTP_OK;
    ap_set_content_type(r, "text/plain");
    apr_table_setn(r->headers_out, "Cache-Control", "no-store");
    ap_set_content_length(r, static_cast<apr_off_t>(text.size()));
    WriteBytes(r, reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int64_t>(text.size()));
    return OK;
  } catch (...) {
    return HTTP_INTERNAL_SERVER_ERROR;
  }
}

// Content handler: every request routed to "tolvexap-handler" is finished
// here. The application answers a failing action with its error page itself;
// what can still throw is building the request when memory runs out, and
// then httpd's own 500 page is all that can be sent. Nothing is thrown back
// into httpd.
int TolvexapHandler(request_rec* r) {
  if (r->handler != nullptr && std::strcmp(r->handler, tolvexap::kMetricsHandlerName) == 0) return MetricsHandler(r);
  if (r->handler != nullptr && std::strcmp(r->handler, tolvexap::kHealthHandlerName) == 0) return HealthHandler(r);
  if (r->handler == nullptr || std::strcmp(r->handler, tolvexap::HandlerNameField) != 0) return DECLINED;
  try {
    TRequestFields fields = RequestFields(r);
    TWebResponse response;
    // A worker thread may wait, for an instance only so long.
    tolvexap::Application().Serve(fields, response, tolvexap::TWait::For(AdmissionWait()));
    SendResponse(r, response);
    return OK;
  } catch (...) {
    return HTTP_INTERNAL_SERVER_ERROR;
  }
}

// The library's set-up, once per mapping of the library. httpd calls
// register_hooks as soon as LoadModule has mapped it, as root, while it reads
// the configuration; that happens twice at start and again after every
// restart, each time in a fresh copy of the library. No I/O and no thread here: each child
// maps the lock on first use and opens the files per request.
void StartModule() {
  static std::once_flag started;
  std::call_once(started, [] {
    tolvexap::TStartupSettings settings;
    settings.error_sink = LogToErrorLog;
    // httpd runs many more workers than cores, each taking the lock itself.
    settings.lock_yield_rounds = tolvexap::kManyTakersYieldRounds;
    tolvexap::StartApplication(settings);
    g_admission_wait = AdmissionWaitFromEnvironment();
  });
}

// httpd reads its configuration twice at start; the first pass only checks
// it. True on that first pass.
bool FirstConfigPass(server_rec* server) {
  static constexpr const char* kKey = "tolvexap-post-config";
  void* seen = nullptr;
  apr_pool_userdata_get(&seen, kKey, server->process->pool);
  if (seen != nullptr) return false;
  apr_pool_userdata_set(reinterpret_cast<const void*>(1), kKey, apr_pool_cleanup_null, server->process->pool);
  return true;
}

// A store or log setting that cannot be used stops httpd from starting, with the
// reason in its error log: otherwise every hit would answer 000000000. A
// missing data directory, or a shared store that does not answer, is only told: it stops no other site of this
// httpd, and may come back (tmpfiles, a mount) before the first hit.
int PostConfig(apr_pool_t* /*pconf*/, apr_pool_t* /*plog*/, apr_pool_t* /*ptemp*/, server_rec* server) {
  try {
    if (const std::optional<std::string> problem = tolvexap::StoreProblem()) {
      ap_log_error(APLOG_MARK, APLOG_CRIT, 0, server, "%s; not starting (TOLVEXAP_STORE, TOLVEXAP_STORE_PASSWORD_FILE)",
                   problem->c_str());
      return HTTP_INTERNAL_SERVER_ERROR;
    }
    if (const std::optional<std::string> problem = tolvexap::LogAddressProblem()) {
      ap_log_error(APLOG_MARK, APLOG_CRIT, 0, server, "%s; not starting", problem->c_str());
      return HTTP_INTERNAL_SERVER_ERROR;
    }
    if (FirstConfigPass(server)) return OK;
    // Root sees only what is plainly wrong; rights are the children's, and
    // they find out on their first hit.
    if (const std::optional<tolvexap::TDataDirectoryProblem> absent = tolvexap::CheckDataDirectoryIsThere()) {
      ap_log_error(APLOG_MARK, APLOG_ERR, 0, server,
                   "%s; every hit answers 000000000 until it is there (TOLVEXAP_DATA_DIR)", absent->reason.c_str());
    }
    // A shared store away now may be back before the first hit, and the
    // spool keeps the hits meanwhile: told, not refused.
    if (const std::optional<std::string> away = tolvexap::ProbeStore()) {
      ap_log_error(APLOG_MARK, APLOG_WARNING, 0, server,
                   "%s; hits wait in the spool until it answers (TOLVEXAP_STORE)", away->c_str());
    }
  } catch (...) {
    return HTTP_INTERNAL_SERVER_ERROR;
  }
  return OK;
}

// A child's store work (the spool's replay thread) ends with the child,
// after its last request and before the library is unmapped.
apr_status_t EndStoreOfChild(void* /*data*/) {
  try {
    tolvexap::EndStore();
  } catch (...) {
  }
  return APR_SUCCESS;
}

// After httpd has dropped its privileges: the replay writes the data directory.
void ChildInit(apr_pool_t* child_pool, server_rec* /*server*/) {
  apr_pool_cleanup_register(child_pool, nullptr, EndStoreOfChild, apr_pool_cleanup_null);
  try {
    tolvexap::StartStore();
  } catch (...) {
    // No thread: the first hit starts it.
  }
}

void RegisterHooks(apr_pool_t* /*pool*/) {
  try {
    StartModule();
  } catch (...) {
    // Nowhere to report yet; the handler then answers with the error page.
  }
  ap_hook_post_config(PostConfig, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_child_init(ChildInit, nullptr, nullptr, APR_HOOK_MIDDLE);
  ap_hook_handler(TolvexapHandler, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace

// The module record, spelled out: STANDARD20_MODULE_STUFF would name the
// module after this file, and the module's name is "tolvexapache_module".
// httpd finds the record by its symbol (LoadModule _tolvexap_module) and
// writes module_index, dynamic_load_handle and next into it.
extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA _tolvexap_module = {
    MODULE_MAGIC_NUMBER_MAJOR,  // version: the 2.4 API; a 1.3 record cannot load
    MODULE_MAGIC_NUMBER_MINOR,  // minor_version
    -1,                         // module_index: httpd assigns one
    tolvexap::ModuleNameField,  // name: "tolvexapache_module", written at start-up
    nullptr,                    // dynamic_load_handle: httpd's
    nullptr,                    // next: httpd's module list
    MODULE_MAGIC_COOKIE,        // magic
    nullptr,                    // rewrite_args
    nullptr,                    // create_dir_config
    nullptr,                    // merge_dir_config
    nullptr,                    // create_server_config
    nullptr,                    // merge_server_config
    nullptr,                    // cmds: no directives
    RegisterHooks,              // register_hooks: start-up and the one content handler
#ifdef AP_MODULE_FLAG_NONE
    AP_MODULE_FLAG_NONE,        // flags (2.4.30 and later)
#endif
};
}
