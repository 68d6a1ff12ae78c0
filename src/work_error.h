// The one error value of all work code, and the result type that carries it.
#pragma once

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

namespace brindle {

// What kind of failure an error is; the call frame maps each kind to one Python exception.
enum class ErrorKind {
  invalid_input,
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  connection_aborted,
  broken_pipe,
  already_exists,
  would_block,
  not_a_directory,
  is_a_directory,
  timed_out,
  interrupted,
  out_of_memory,
  other,
};

struct WorkError {
  ErrorKind kind = ErrorKind::other;
  std::string message;
  int os_code = 0;  // the system's error code for an operating-system failure, else 0

  static WorkError invalid_input(std::string text) {
    return {ErrorKind::invalid_input, std::move(text), 0};
  }
  static WorkError other(std::string text) { return {ErrorKind::other, std::move(text), 0}; }

  // An operating-system failure: "{description} (os error {code})", kind from the code.
  static WorkError from_errno(int code) {
    std::string text = describe_errno(code);
    text += " (os error ";
    text += std::to_string(code);
    text += ')';
    return {kind_of_errno(code), std::move(text), code};
  }

  // The system's description of an error code. Work runs on pool threads, so this uses
  // strerror_r, never strerror and its shared buffer.
  static std::string describe_errno(int code) {
    char buffer[256];
    buffer[0] = '\0';
    const char* text = strerror_r_text(::strerror_r(code, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
    return text;
  }

  // The text of a strerror_r call in either of its forms. The GNU form returns the text, which
  // may be a static string rather than the buffer; the XSI form returns 0 after filling the
  // buffer, or an error number (nullptr here) for an unknown code or a too small buffer.
  static const char* strerror_r_text(const char* gnu_result, const char*) { return gnu_result; }
  static const char* strerror_r_text(int xsi_result, const char* buffer) {
    return xsi_result == 0 ? buffer : nullptr;
  }

  static ErrorKind kind_of_errno(int code) {
    switch (code) {
      case ENOENT: return ErrorKind::not_found;
      case EACCES:
      case EPERM: return ErrorKind::permission_denied;
      case ECONNREFUSED: return ErrorKind::connection_refused;
      case ECONNRESET: return ErrorKind::connection_reset;
      case ECONNABORTED: return ErrorKind::connection_aborted;
      case EPIPE: return ErrorKind::broken_pipe;
      case EEXIST: return ErrorKind::already_exists;
      case EAGAIN: return ErrorKind::would_block;
      case ENOTDIR: return ErrorKind::not_a_directory;
      case EISDIR: return ErrorKind::is_a_directory;
      case ETIMEDOUT: return ErrorKind::timed_out;
      case EINTR: return ErrorKind::interrupted;
      case ENOMEM: return ErrorKind::out_of_memory;
      default: return ErrorKind::other;
    }
  }
};

template <class T>
using Result = std::expected<T, WorkError>;

// Shorthand for returning an error from a function whose result type is Result<T>.
inline std::unexpected<WorkError> fail(WorkError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<WorkError> fail_errno(int code) { return fail(WorkError::from_errno(code)); }

// A broken internal invariant. It is thrown, never returned: it ends the work at once and is
// carried back to the call frame (across pool workers), which raises the module's
// internal-failure exception. It never crosses the C API boundary.
struct InternalFailure {
  std::string message;
};

[[noreturn]] inline void internal_failure(std::string message) {
  throw InternalFailure{std::move(message)};
}

}  // namespace brindle
