// Mapping of work errors and internal failures to Python exceptions.
#include "lib/call_frame.h"

#include <new>
#include <stdexcept>

namespace brindle::py {
namespace {

PyObject* exception_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_input: return PyExc_ValueError;
    case ErrorKind::not_found: return PyExc_FileNotFoundError;
    case ErrorKind::permission_denied: return PyExc_PermissionError;
    case ErrorKind::connection_refused: return PyExc_ConnectionRefusedError;
    case ErrorKind::connection_reset: return PyExc_ConnectionResetError;
    case ErrorKind::connection_aborted: return PyExc_ConnectionAbortedError;
    case ErrorKind::broken_pipe: return PyExc_BrokenPipeError;
    case ErrorKind::already_exists: return PyExc_FileExistsError;
    case ErrorKind::would_block: return PyExc_BlockingIOError;
    case ErrorKind::not_a_directory: return PyExc_NotADirectoryError;
    case ErrorKind::is_a_directory: return PyExc_IsADirectoryError;
    case ErrorKind::timed_out: return PyExc_TimeoutError;
    case ErrorKind::interrupted: return PyExc_InterruptedError;
    case ErrorKind::out_of_memory: return PyExc_MemoryError;
    case ErrorKind::other: break;
  }
  return PyExc_OSError;
}

// Created once, on first need; kept for the life of the process.
PyObject* internal_failure_type() {
  static PyObject* type = nullptr;
  if (type == nullptr)
    type = PyErr_NewExceptionWithDoc("brindle_native.InternalFailure",
                                     "A broken internal invariant of brindle_native.", PyExc_BaseException, nullptr);
  return type;
}

}  // namespace

void raise_work_error(const WorkError& error) {
  // PyErr_SetString gives the exception exactly one argument, so errno and friends stay None.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(error.message.data(), static_cast<Py_ssize_t>(error.message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(exception_for(error.kind), text.get());
}

namespace detail {

Outcome classify_current_exception(std::string& message) noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return Outcome::out_of_memory;
    } catch (const std::length_error&) {
      return Outcome::out_of_memory;  // a size beyond what a container can hold
    } catch (const InternalFailure& e) {
      message = e.message;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown failure in the work";
    }
  } catch (...) {  // copying the text failed
    return Outcome::out_of_memory;
  }
  return Outcome::internal;
}

void raise_escaped(Outcome outcome, const std::string& message) {
  if (outcome == Outcome::out_of_memory)
    PyErr_SetString(PyExc_MemoryError, "out of memory");
  else
    raise_internal_failure(message);
}

}  // namespace detail

void raise_internal_failure(const std::string& message) {
  std::fprintf(stderr, "brindle_native: internal failure: %s\n", message.c_str());
  PyObject* type = internal_failure_type();
  if (type == nullptr) return;  // creating the class failed; that error is set
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

}  // namespace brindle::py
