// The one outcome type of the code below the Tcl adapters: the archive core,
// the format reader and the archive writers. A failure is a system error
// (an errno) or one the package names itself (an ErrorCode); either carries
// the message a script will see, built only when the operation fails. The
// adapters turn it into the interpreter's result and errorCode in one place
// (common/tcl_result.h). Nothing here knows Tcl.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace packshell {

// The words that a script finds in -errorcode for a failure that is no
// system error: {PACKAGE KIND DETAIL}. The strings are static; every code
// the runtime raises is in common/error_codes.h.
struct ErrorCode {
  const char* package;  // CRAPVFS, MINIARC, SHA1, PACKSHELL
  const char* kind;     // what the failure concerns: ARCHIVE, INPUT, VALUE...
  const char* detail;   // what went wrong with it
};

class Status {
 public:
  // Success.
  Status() = default;

  // A system error. `message` is what the script sees; when empty, the
  // adapter that reports the status supplies one (its own words around the
  // system's reason).
  static Status Errno(int errnoValue, std::string message = {}) {
    return Status(kSystem, errnoValue, ErrorCode{}, std::move(message));
  }
  // A failure the package names with `code`.
  static Status Error(const ErrorCode& code, std::string message) {
    return Status(kCoded, 0, code, std::move(message));
  }

  bool ok() const { return kind_ == kOk; }
  bool IsSystem() const { return kind_ == kSystem; }
  // The errno of a system error, else 0.
  int errnoValue() const { return errno_; }
  // The code of a failure that is not a system error; empty words otherwise.
  const ErrorCode& code() const { return code_; }
  const std::string& message() const { return message_; }
  // Words after the code's three that name what failed (the archive file,
  // then the member), so that a caller can say which; none for most
  // failures. A system error's errorCode is Tcl's triple alone.
  const std::vector<std::string>& subjects() const { return subjects_; }

  // This status with `subject` put before the subjects it names already:
  // each layer that knows the larger whole (a member's archive) adds it on
  // the way out.
  Status Within(std::string subject) const {
    Status outer = *this;
    outer.subjects_.insert(outer.subjects_.begin(), std::move(subject));
    return outer;
  }

 private:
  enum Kind { kOk, kSystem, kCoded };
  Status(Kind kind, int errnoValue, const ErrorCode& code, std::string message)
      : kind_(kind),
        errno_(errnoValue),
        code_(code),
        message_(std::move(message)) {}

  Kind kind_ = kOk;
  int errno_ = 0;
  ErrorCode code_{};
  std::string message_;
  std::vector<std::string> subjects_;
};

}  // namespace packshell
