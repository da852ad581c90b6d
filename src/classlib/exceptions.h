// The class library's exception family. The web framework names the class of
// an escaping exception on its error page, so each failure kind has its own.
#pragma once

#include <stdexcept>
#include <string>

namespace tolvexap {

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file stream could not open its file.
class EFOpenError : public Exception {
 public:
  using Exception::Exception;
};

// A named resource is not in the module.
class EResNotFound : public Exception {
 public:
  using Exception::Exception;
};

// A resource or image is malformed or of a format we do not handle.
class EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
};

// The web framework refused a request (e.g. too many active connections).
class EWebBrokerException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace tolvexap
