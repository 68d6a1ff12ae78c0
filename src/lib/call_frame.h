// The call frame shared by the three functions: lock release, per-call pool, error mapping.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "lib/python.h"
#include "work_error.h"
#include "worker_pool.h"

namespace brindle::py {

// Raises the Python exception for a work error (one str argument).
void raise_work_error(const WorkError& error);
// Raises the module's internal-failure exception (derived from BaseException) and reports it on
// standard error.
void raise_internal_failure(const std::string& message);

namespace detail {
enum class Outcome { ok, internal, out_of_memory, pool_failed };

// What a C++ exception that reached the call frame becomes: an allocation that failed or that
// no container can hold is out of memory; anything else is an internal failure. Called inside
// a catch block; `message` receives the internal failure's text.
Outcome classify_current_exception(std::string& message) noexcept;

// Raises the Python exception for a classified C++ exception (MemoryError or the internal
// failure).
void raise_escaped(Outcome outcome, const std::string& message);
}  // namespace detail

// The module's functions as the interpreter calls them. Argument conversion, the prepare hook
// and the finish hook allocate with the interpreter lock held; a C++ exception from any of them
// is mapped as one from the work is (MemoryError or the internal failure) instead of ending
// the process.
template <PyObject* (*Entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* guarded_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  try {
    return Entry(module, args, nargs, kwnames);
  } catch (...) {
    std::string message;
    const detail::Outcome outcome = detail::classify_current_exception(message);
    detail::raise_escaped(outcome, message);
    return nullptr;
  }
}

// The most workers one call starts. More than any machine keeps busy on one file, and few
// enough that the system can start them: a thread count a caller got wrong (a thread per image,
// 2**64 - 1) would otherwise exhaust the process limit and fail the call.
inline constexpr std::uint64_t max_call_threads = 1024;

// The workers a call runs on: n_threads, but no more than its work items (where they are known
// before the work starts) and max_call_threads. Results never depend on it.
constexpr std::uint64_t call_threads(std::uint64_t n_threads,
                                     std::uint64_t work_items = max_call_threads) {
  return std::min({n_threads, work_items, max_call_threads});
}

// Runs work(pool) with the interpreter lock released: on the calling thread for n_threads 0 or
// 1, otherwise on a pool of call_threads(n_threads) workers private to this call. Returns the
// work's value, or nullopt with a Python exception set.
template <class Work>
auto run_work(std::uint64_t n_threads, Work&& work)
    -> std::optional<typename decltype(work(static_cast<WorkerPool*>(nullptr)))::value_type> {
  using R = decltype(work(static_cast<WorkerPool*>(nullptr)));
  n_threads = call_threads(n_threads);
  std::optional<R> result;
  std::string failure;
  detail::Outcome outcome = detail::Outcome::ok;

  PyThreadState* saved = PyEval_SaveThread();
  try {
    if (n_threads >= 2) {
      auto pool = WorkerPool::create(n_threads);
      if (!pool) {
        outcome = detail::Outcome::pool_failed;
        failure = std::move(pool.error());
      } else {
        result.emplace((*pool)->run([&] { return work(pool->get()); }));
      }
    } else {
      result.emplace(work(nullptr));
    }
  } catch (...) {
    outcome = detail::classify_current_exception(failure);
  }
  PyEval_RestoreThread(saved);

  switch (outcome) {
    case detail::Outcome::pool_failed:
      PyErr_SetString(PyExc_RuntimeError, failure.c_str());
      return std::nullopt;
    case detail::Outcome::internal:
    case detail::Outcome::out_of_memory:
      detail::raise_escaped(outcome, failure);
      return std::nullopt;
    case detail::Outcome::ok:
      break;
  }
  if (!*result) {
    raise_work_error(result->error());
    return std::nullopt;
  }
  return std::move(**result);
}

}  // namespace brindle::py
