/*
 * Brings a host process up by applying its settings, filling in the two name fields and
 * registering TWebModule1 with a single application object that is built on first use.
 */
#include "hostsetup/binding.h"

#include <cstring>

#include "classlib/exceptions.h"
#include "counter/webmain.h"

namespace tolvexap {

char HandlerNameField[kNameFieldSize];
char ModuleNameField[kNameFieldSize];

TWebApplication& Application() {
  static TWebApplication application;
  return application;
}

void StartApplication(const TStartupSettings& settings) {
  ApplyStartupSettings(settings);
  // The + 1 takes the NUL along; name and NUL together must fit kNameFieldSize.
  std::memcpy(HandlerNameField, kHandlerName, std::strlen(kHandlerName) + 1);
  std::memcpy(ModuleNameField, kModuleName, std::strlen(kModuleName) + 1);
  try {
    TWebApplication& app = Application();
    app.SetMaxConnections(32);
    app.SetCacheConnections(true);
    app.RegisterModuleClass<TWebModule1>();
  } catch (const Exception&) {
    // Class-library failures during start-up are ignored; the rest is skipped.
  }
}

}  // namespace tolvexap
