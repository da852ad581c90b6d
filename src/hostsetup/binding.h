// What both hosts share: the module's identity and the start-up sequence
// that registers TWebModule1 with the one application object.
#pragma once

#include <cstddef>

#include "hostsetup/settings.h"
#include "web/webapp.h"

namespace tolvexap {

inline constexpr std::size_t kNameFieldSize = 256;
inline constexpr const char* kHandlerName = "tolvexap-handler";
inline constexpr const char* kModuleName = "tolvexapache_module";
// The second handler name: the machine-wide figures as text.
inline constexpr const char* kMetricsHandlerName = "tolvexap-metrics";
// The third: "ok", or 503 and why this host cannot count now.
inline constexpr const char* kHealthHandlerName = "tolvexap-health";

// The two name fields, NUL-terminated, written by StartApplication.
extern char HandlerNameField[kNameFieldSize];
extern char ModuleNameField[kNameFieldSize];

// The application object of this process.
TWebApplication& Application();

// Applies the host's settings, writes the name fields, registers
// TWebModule1 and sets the framework up (32 instances in use, idle cache on).
// Safe to call more than once.
void StartApplication(const TStartupSettings& settings = {});

}  // namespace tolvexap
