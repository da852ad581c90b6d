/*
 * Turns argv and the configuration files it names into the ParsedCommandLine that main starts
 * from: a filled CommandLine, or an exit code once the reason has been printed. The options are
 * declared to CLI11 first, because the check of the files asks the app which keys exist. That
 * check reads each --config file and notes in SettingPlaces where its keys stand; then CLI11
 * parses argv and gets the files' settings through ConfigFileFormat, which uses the same parser
 * and key rules. Last, texts that need more than CLI11's conversion become addresses, policies and
 * durations. Reports about a value pass through SettingPlaces, so that one from a file names its
 * line.
 */
#include "embedded/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "classlib/cpus.h"
#include "embedded/configfile.h"
#include "hostsetup/binding.h"
#include "embedded/request_adapter.h"
#include "classlib/text.h"

#ifndef TOLVEXAP_VERSION
#error "TOLVEXAP_VERSION must name the project's version"
#endif

namespace tolvexap::embedded {
namespace {

// HOST:PORT, HOST possibly a bracketed IPv6 address.
bool ParseListen(std::string_view text, std::string& host, std::uint16_t& port) {
  // The last colon splits the text, since an IPv6 host has colons of its own: "[::1]:8080" gives
  // "[::1]" and "8080".
  const std::size_t colon = text.rfind(':');
  // A text with no colon, such as "8080", and one with nothing before it, such as ":8080", name no
  // host.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host_part = text.substr(0, colon);
  const std::string_view port_part = text.substr(colon + 1);
  // The brackets only set the host apart from the port, so the caller gets "::1" for "[::1]". For
  // "[]" nothing is left, which the last line of the function refuses.
  if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']') {
    host_part = host_part.substr(1, host_part.size() - 2);
  }
  // Wider than the port on purpose: 65536 arrives here whole and is refused, where a 16-bit cast
  // would have made it 0.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port_part.data(), port_part.data() + port_part.size(), value);
  // from_chars stops at the first character that is no digit and still succeeds, so the end must
  // be compared too: "80x" is refused, not read as 80.
  if (error != std::errc() || end != port_part.data() + port_part.size() || port_part.empty() || value > 65535) {
    return false;
  }
  // The outputs are written only once the port has passed, but before the test for an empty host,
  // so after false the caller must not use them.
  host.assign(host_part);
  port = static_cast<std::uint16_t>(value);
  return !host.empty();
}

// What to type instead, for the usual slip of giving the port alone.
std::string ListenExample(std::string_view port) {
  return "--listen 127.0.0.1:" + std::string(IsDigits(port) ? port : "9000");
}

// Where the configuration files set each option, for messages about its
// value: "config FILE, line N: ", or nothing when the option is not theirs
// (unset, or given on the command line, which wins over them).
class SettingPlaces {
 public:
  // Only the pointer is kept, so argv must outlive this object.
  SettingPlaces(int argc, const char* const* argv) : argc_(argc), argv_(argv) {}
  void Add(const std::string& key, std::string place) { places_.try_emplace(key, std::move(place)); }
  // Gives the text to put before a message about the option called name (without dashes). It is
  // empty when the command line has the option too, for then the faulty value is not the file's.
  std::string Of(std::string_view name) const {
    const auto place = places_.find(name);
    return place == places_.end() || GivenOnCommandLine(name) ? std::string() : place->second;
  }

 private:
  bool GivenOnCommandLine(std::string_view name) const {
    const std::string flag = "--" + std::string(name);
    for (int i = 1; i < argc_; ++i) {
      const std::string_view arg = argv_[i];
      // Matches "--store" and "--store=URL". The '=' is required after the name so that
      // "--store-password-file" does not count as "--store", and the size is compared first so
      // that the index stays inside arg.
      if (arg == flag || (arg.size() > flag.size() && arg.substr(0, flag.size()) == flag && arg[flag.size()] == '=')) {
        return true;
      }
    }
    return false;
  }

  int argc_;
  const char* const* argv_;
  // std::less<> lets find() take a string_view without building a std::string for it.
  std::map<std::string, std::string, std::less<>> places_;
};

// Usage errors go to standard error like every other line: stamped, one
// report a line. An error about a value a configuration file gave names
// the file and the line.
int ReportUsageError(const CLI::App& app, const CLI::ParseError& error, const SettingPlaces& places) {
  // CLI11 prints help and version text straight to standard output; an error's text goes into this
  // buffer instead, to be reported line by line.
  std::ostringstream text;
  const int status = app.exit(error, std::cout, text);
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // CLI11 begins a message about a rejected value with the option's name. In "--listen: expected
    // HOST:PORT" the colon is at index 8, so 6 characters from index 2 give "listen", the key to
    // look up.
    if (line.size() > 2 && line.compare(0, 2, "--") == 0) {
      line = places.Of(line.substr(2, line.find(':') == std::string::npos ? 0 : line.find(':') - 2)) + line;
    }
    ReportError(line);
  }
  // CLI11's status is 0 for --help and --version, which reach this function as exceptions as well.
  // Its various error codes all become the one usage status.
  return status == 0 ? kExitStopped : kExitUsage;
}

// How a configuration file's key is taken by this command line.
ConfigKey KindOfKey(const CLI::App& app, std::string_view key) {
  // This and the next test must come before the lookup: --port, --help, --version and --config are
  // registered with the app as well and would otherwise pass as ordinary options.
  if (key == "port") return ConfigKey::kPort;
  if (key == "help" || key == "version" || key == "config") return ConfigKey::kNotSettable;
  return app.get_option_no_throw("--" + std::string(key)) != nullptr ? ConfigKey::kOption : ConfigKey::kUnknown;
}

// Hands CLI11 the settings of a file already read and checked (see
// CheckConfigFiles), so that its own reader never sees one.
class ConfigFileFormat : public CLI::Config {
 public:
  // The app holds this object as its formatter and is itself only referred to here, so keys are
  // looked up in the options it has at the time of reading.
  explicit ConfigFileFormat(const CLI::App& app) : app_(app) {}
  // CLI::Config demands this method; no configuration is written out, so it returns nothing.
  std::string to_config(const CLI::App*, bool, bool, std::string) const override { return {}; }
  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override {
    // One byte more than the limit is asked for: a file of exactly kConfigFileLimit bytes fits,
    // while a larger one fills the buffer and shows itself by its size, without being read to its
    // end.
    std::string text(kConfigFileLimit + 1, '\0');
    input.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(input.gcount()));
    std::string error;
    // The same parser and key rules as in CheckConfigFiles, which has already accepted the file. A
    // failure now therefore means different content, and the parser's own reason is dropped for
    // that message.
    const auto settings =
        text.size() > kConfigFileLimit
            ? std::nullopt
            : ParseConfigText(text, [this](std::string_view key) { return KindOfKey(app_, key); }, error);
    // ConversionError is a CLI::ParseError, so it leaves app.parse by the catch in
    // ParseCommandLine and is reported like any usage error.
    if (!settings) throw CLI::ConversionError("the configuration file changed while it was read");
    std::vector<CLI::ConfigItem> out;
    // The items name no parent, so CLI11 looks for them among the app's own options. A key with
    // several values hands them over together.
    for (const ConfigSetting& setting : *settings) {
      CLI::ConfigItem item;
      item.name = setting.key;
      item.inputs = setting.values;
      out.push_back(std::move(item));
    }
    return out;
  }

 private:
  const CLI::App& app_;
};

// Reads and checks each --config file before CLI11 opens it, so that a
// device, a FIFO or a huge file is refused at once and every error names
// the file and the line. False once it has said why.
bool CheckConfigFiles(const CLI::App& app, int argc, const char* const* argv, SettingPlaces& places) {
  // argv is searched by hand because this runs before CLI11 has parsed anything.
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Help and version must work even with a broken file: the paths found so far are dropped
    // unread.
    if (arg == "--help" || arg == "-h" || arg == "--version") return true;
    // The increment steps over the file name, so that it is not taken for an option itself. A
    // --config at the very end has no name to check and is left for CLI11 to report.
    if (arg == "--config" && i + 1 < argc) paths.emplace_back(argv[++i]);
    if (arg.substr(0, 9) == "--config=") paths.emplace_back(arg.substr(9));
  }
  for (const std::string& path : paths) {
    std::string error;
    const std::optional<std::string> text = ReadConfigFile(path, error);
    // When the file could not be read there is nothing to parse, and error keeps the reader's
    // reason.
    const std::optional<std::vector<ConfigSetting>> settings =
        text ? ParseConfigText(*text, [&app](std::string_view key) { return KindOfKey(app, key); }, error)
             : std::nullopt;
    if (!settings) {
      // The punctuation follows the source of the reason: a comma continues with what the parser
      // found inside the file, a colon introduces why the file could not be read.
      ReportError("config " + path + (text ? ", " : ": ") + error);
      ReportError("Run with --help for more information.");
      return false;
    }
    for (const ConfigSetting& setting : *settings) {
      places.Add(setting.key, "config " + path + ", line " + std::to_string(setting.line) + ": ");
    }
  }
  return true;
}

// What the server keeps of the open-file limit for its 32 handlers' files.
constexpr std::size_t kReservedForDataFiles = 32 * kDescriptorsPerRequest + kDescriptorSpare;

// Fills the policies from their options; false after saying what is wrong.
bool ApplyClientOptions(const std::vector<std::string>& origins, const std::vector<std::string>& proxies,
                        ServerOptions& server, const SettingPlaces& places) {
  std::string error;
  // Reads error through its reference when called, so it must follow directly on the call that
  // filled it. It returns false so that a caller can report and leave in one statement.
  const auto refuse = [&](std::string_view option) {
    ReportError(places.Of(option) + "--" + std::string(option) + ": " + error);
    ReportError("Run with --help for more information.");
    return false;
  };
  // The first bad entry ends the work. Those before it are already in server, so after false the
  // options must not be used.
  for (const std::string& origin : origins) {
    if (!server.cors.Allow(origin, error)) return refuse("cors-origin");
  }
  for (const std::string& proxy : proxies) {
    const std::optional<AddressBlock> block = AddressBlock::Parse(proxy, error);
    if (!block) return refuse("trusted-proxy");
    server.trusted_proxies.Add(*block);
  }
  return true;
}

}  // namespace

// CLI11 writes into the local variables below during app.parse, so they are declared before it and
// read only after it. When exit_code is set, the reason or the requested text is already printed
// and line may be only partly filled.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine result;
  CommandLine& line = result.line;
  ServerOptions& server = line.server;
  // Set before --threads is bound to it, so the number of usable CPUs stands unless the option
  // replaces it. The range check applies to a given value, not to this default.
  server.threads = UsableCpus();

  CLI::App app{"tolvexap-server: the hit counter as a small HTTP/1.1 server.", "tolvexap-server"};
  app.set_version_flag("--version", std::string("tolvexap-server ") + TOLVEXAP_VERSION);
  // A service keeps its options in a file; the command line still wins.
  app.set_config("--config", "",
                 "Read options from FILE, one KEY = VALUE line each, KEY an option's long name without the dashes "
                 "(listen = \"127.0.0.1:8080\"); options on the command line win over it")
      ->type_name("FILE");
  // A misspelt key must not pass for a default.
  app.allow_config_extras(CLI::config_extras_mode::error);

  // Stays in place when --listen is not given and is then parsed below like a given one, so it
  // must itself be a valid HOST:PORT.
  std::string listen = "127.0.0.1:8080";
  app.add_option("--listen", listen, "Address and port to listen on; port 0 picks a free one")
      ->type_name("HOST:PORT")
      ->capture_default_str()
      ->check([](const std::string& text) {
        // A validator only judges: an empty string accepts, any other is the error message. The
        // parsed host and port are thrown away and the text is parsed again after app.parse.
        std::string host;
        std::uint16_t port = 0;
        if (ParseListen(text, host, port)) return std::string();
        if (IsDigits(text)) return "a port alone is not enough: give the address too, as in " + ListenExample(text);
        return "expected HOST:PORT, as in " + ListenExample(text);
      });
  // Not an option, but the first thing many try: say what to type instead.
  std::string port_given;
  // The empty group hides it from the help. Zero values are allowed so that a bare --port also
  // gets the server's own answer and not CLI11's complaint about a missing argument.
  CLI::Option* port_option = app.add_option("--port", port_given)->group("")->expected(0, 1);
  std::string data_dir;
  // This pointer and those like it tell whether the option was given. Only then is the matching
  // field of line set; otherwise it stays unset, which leaves room for the environment variable or
  // the default.
  CLI::Option* data_dir_option =
      app.add_option("--data-dir", data_dir,
                     "Data directory (counter file, logs, beacon image); wins over TOLVEXAP_DATA_DIR and the "
                     "built-in default. It is never created: the server does not start without it")
          ->type_name("DIR");
  std::string store;
  CLI::Option* store_option =
      app.add_option("--store", store,
                     "Where the counters and the access log live; wins over TOLVEXAP_STORE. file: (the default) "
                     "keeps them in the data directory; redis://[USER@]HOST[:PORT][/DB][?prefix=NAME] or "
                     "redis+unix:///PATH[?prefix=NAME&db=N] shares them with every server of a farm using the "
                     "same Redis and prefix (default prefix tolvexap). Options connect_timeout=MS and timeout=MS "
                     "(default 250 each) bound how long a hit may wait for the store; a hit the store does not "
                     "take answers 000000000, the error log says why, and it waits in the spool (--spool-limit) "
                     "until the store answers again. The lock, the beacon image and the "
                     "figures stay in the data directory")
          ->type_name("URL");
  std::string store_password_file;
  CLI::Option* store_password_option =
      app.add_option("--store-password-file", store_password_file,
                     "File holding the store's password on its first line; wins over "
                     "TOLVEXAP_STORE_PASSWORD_FILE. A password is never taken from the URL or the command line")
          ->type_name("FILE");
  std::string spool_limit;
  CLI::Option* spool_limit_option =
      app.add_option("--spool-limit", spool_limit,
                     "With a Redis store: the largest size of the spool file in the data directory, which keeps "
                     "every hit the store does not take (down, refusing, past its time-out) until it answers "
                     "again, when the server replays it; bytes, or a number with K, M or G. Past it, hits are "
                     "lost, counted in the figures and logged. Wins over TOLVEXAP_SPOOL_LIMIT (default 1G)")
          ->type_name("SIZE")
          ->check([](const std::string& text) {
            // Tests the size only; the text is converted once parsing is over.
            return ParseByteSize(text) ? std::string() : std::string("expected bytes, or a number with K, M or G");
          });
  std::string log_ip;
  CLI::Option* log_ip_option =
      app.add_option("--log-ip", log_ip,
                     "How much of the client's address the access log keeps: full (the default), truncated (an "
                     "IPv4 address's first 24 bits, an IPv6 one's first 48, the rest zero) or none (\"-\"); "
                     "truncated and none leave the HOST line out. Wins over TOLVEXAP_LOG_IP")
          ->type_name("FORM")
          ->check([](const std::string& text) {
            return IsLogAddressForm(text) ? std::string() : std::string("expected ") + LogAddressForms();
          });
  // This zero never leaves the function: the value is copied only when the option was given.
  std::size_t spool_memory = 0;
  CLI::Option* spool_memory_option =
      app.add_option("--spool-memory", spool_memory,
                     "With a Redis store: how many hits wait in memory while the spool cannot be written either "
                     "(a full disk), handed to the spool or the store as soon as one takes them; past it, or if "
                     "the server dies first, they are lost, counted and logged. Wins over TOLVEXAP_SPOOL_MEMORY "
                     "(default 10000)")
          ->type_name("HITS");
  std::string location;
  app.add_option("--location", location,
                 "Path prefix the counter is mounted at; the rest of the path selects the action, paths outside "
                 "it get 404 (default: the root)")
      ->type_name("PREFIX");
  app.add_option("--threads", server.threads, "I/O threads (default: the CPUs this process may use, as its CPU affinity "
                 "(taskset) allows and its control group's CPU quota caps them). The handler threads, which may wait "
                 "for the lock, are 32 whatever the CPUs: one per web module instance, as few of them running at "
                 "once as keep their queue moving")
      ->type_name("N")
      ->check(CLI::Range(1u, 1024u));
  // main needs to know whether N was asked for. With a given 1000 it warns when fewer than 1000
  // connections fit; with a default of the same size, only when fewer than 500 do.
  CLI::Option* max_connections_option = app.add_option("--max-connections", server.max_connections,
                 "Simultaneous connections; past it, a new connection gets 503 \"too many connections\" and is "
                 "closed. Each connection takes two descriptors of the open-file limit (ulimit -n, raised to its "
                 "hard limit at start), and " + std::to_string(kReservedForDataFiles) +
                     " more stay free for the data files, so the limit must exceed twice N by that and the few the "
                     "server holds; when it does not, the server says so at start, serves as many as fit and "
                     "leaves the rest waiting to be accepted")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}));
  // The option binds to a plain count of seconds, seeded with the server's default so that the
  // help shows it, and becomes a duration again at the end. The other two time-outs work the same
  // way.
  unsigned idle_timeout = static_cast<unsigned>(server.idle_timeout.count());
  app.add_option("--idle-timeout", idle_timeout, "Seconds a kept-alive connection may wait for its next request")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1u, 3600u));
  unsigned request_timeout = static_cast<unsigned>(server.request_timeout.count());
  app.add_option("--request-timeout", request_timeout,
                 "Seconds to receive a whole request once it has begun, and to send its answer")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1u, 3600u));
  // Zero is within the range here: then no request waits beyond those the handlers run.
  app.add_option("--queue-limit", server.queue_limit,
                 "Requests that may wait for a handler thread beyond the 32 that run; past it a request gets the "
                 "503 page at once")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{0}, std::size_t{1000000}));
  unsigned queue_timeout = static_cast<unsigned>(server.queue_timeout.count());
  app.add_option("--queue-timeout", queue_timeout,
                 "Seconds a queued request may wait for a free handler; past it, the 503 page")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1u, 3600u));
  std::vector<std::string> cors_origins;
  // A vector option would by itself go on taking the arguments that follow. expected(1) limits
  // each use to one value and TakeAll gathers the uses, so "--cors-origin A --cors-origin B" gives
  // both. The values are judged later, in ApplyClientOptions.
  app.add_option("--cors-origin", cors_origins,
                 "Lets scripts of pages from ORIGIN (scheme://host[:port], no path) read the answers: they carry "
                 "Access-Control-Allow-Origin naming that origin when the request's Origin is one given, and "
                 "Vary: Origin. Repeatable; * alone lets every origin read them. Hits are counted whether or not "
                 "the page may read the answer")
      ->type_name("ORIGIN")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::vector<std::string> trusted_proxies;
  app.add_option("--trusted-proxy", trusted_proxies,
                 "A proxy in front of the server, by address or network (10.0.0.0/8, ::1). From such a peer the "
                 "client is the right-most address of X-Forwarded-For, or else of Forwarded's for=, that is not a "
                 "trusted proxy itself; that address goes into the access log. Other peers are their own clients, "
                 "whatever they send. Repeatable")
      ->type_name("CIDR")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  std::string metrics_listen;
  // Unset, the text stays empty, and that is what later keeps the metrics address from being
  // filled in. A given empty text cannot be confused with it, since the check refuses it.
  app.add_option("--metrics-listen", metrics_listen,
                 "Also listen here for GET /metrics, which answers the figures of every process using the data "
                 "directory in the Prometheus text format, and GET /healthz, which answers 200 \"ok\" while a hit "
                 "can count, else 503 and why (off unless given)")
      ->type_name("HOST:PORT")
      ->check([](const std::string& text) {
        std::string host;
        std::uint16_t port = 0;
        return ParseListen(text, host, port) ? std::string() : std::string("expected HOST:PORT");
      });
  // The statuses are written out by hand and do not follow the kExit constants: whoever changes
  // one of those, or when main returns it, must change this text too.
  app.footer(
      "Before it listens it checks the data directory and refuses to start when that cannot serve. Once "
      "listening it prints one line with its URL (http://HOST:PORT) on standard output. Errors kept from clients "
      "go to standard error, one line each, stamped with the local time (ISO 8601) and a level (error, "
      "warning). SIGINT or SIGTERM stops it after the requests in flight.\n\n"
      "Exit statuses (tolvexapctl's too): 0 stopped by SIGINT or SIGTERM; 2 bad arguments, options or store "
      "settings (a malformed address, a password file that is empty or of more than one line); 66 the data "
      "directory is missing or is not a directory, or the password file is missing or unreadable; 69 cannot "
      "listen on --listen or --metrics-listen; 73 the lock file TExclusiveLockMutex cannot be opened or made; "
      "77 the data directory is not writable by this user.");

  // Must be in place before app.parse, or CLI11 would read the files with its own format and
  // rules.
  app.config_formatter(std::make_shared<ConfigFileFormat>(app));
  SettingPlaces places(argc, argv);
  // Runs after the last option is declared, since a key whose option the app does not know yet
  // would be refused as unknown.
  if (!CheckConfigFiles(app, argc, argv, places)) {
    result.exit_code = kExitUsage;
    return result;
  }
  try {
    // Throws for --help and --version too, so the handler below also serves runs that end well.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    result.exit_code = ReportUsageError(app, error, places);
    return result;
  }
  if (!port_option->empty()) {
    ReportError("there is no --port: give the address with the port, as in " + ListenExample(port_given));
    result.exit_code = kExitUsage;
    return result;
  }

  if (!ApplyClientOptions(cors_origins, trusted_proxies, server, places)) {
    result.exit_code = kExitUsage;
    return result;
  }
  // The result needs no test: the text is either the default or one the option's check has passed.
  // "[::1]:8080" leaves host "::1" and port 8080.
  ParseListen(listen, server.host, server.port);
  if (!metrics_listen.empty()) ParseListen(metrics_listen, server.metrics_host, server.metrics_port);
  if (!data_dir_option->empty()) line.data_dir = data_dir;
  if (!store_option->empty()) line.store = store;
  if (!store_password_option->empty()) line.store_password_file = store_password_file;
  if (!spool_limit_option->empty()) line.spool_limit = ParseByteSize(spool_limit);
  if (!log_ip_option->empty()) line.log_ip = log_ip;
  if (!spool_memory_option->empty()) line.spool_memory = spool_memory;
  // Recorded apart from the number, because a given value equal to the default could not be told
  // from it afterwards.
  line.max_connections_given = !max_connections_option->empty();
  server.location = NormalizeLocation(location);
  server.idle_timeout = std::chrono::seconds(idle_timeout);
  server.request_timeout = std::chrono::seconds(request_timeout);
  server.queue_timeout = std::chrono::seconds(queue_timeout);
  return result;
}

}  // namespace tolvexap::embedded
