// The one failure every shared store reports to its callers.
#pragma once

#include <stdexcept>

namespace tolvexap {

// A store that could not be reached or refused; what() is one line.
class EStoreFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tolvexap
