// The process's environment as the settings read it.
#pragma once

#include <optional>
#include <string>

namespace tolvexap {

// The variable's value; nullopt when it is unset or empty, since an empty
// one is how a shell clears a setting.
std::optional<std::string> EnvironmentValue(const char* name);

}  // namespace tolvexap
