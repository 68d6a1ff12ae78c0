// The call frame shared by the three functions: lock release, per-call pool, error mapping.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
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
enum class Outcome { ok, internal, pool_failed };
}

// Runs work(pool) with the interpreter lock released: on the calling thread for n_threads 0 or
// 1, otherwise on a pool of n_threads workers private to this call. Returns the work's value, or
// nullopt with a Python exception set.
template <class Work>
auto run_work(std::uint64_t n_threads, Work&& work)
    -> std::optional<typename decltype(work(static_cast<WorkerPool*>(nullptr)))::value_type> {
  using R = decltype(work(static_cast<WorkerPool*>(nullptr)));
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
  } catch (const InternalFailure& e) {
    outcome = detail::Outcome::internal;
    failure = e.message;
  } catch (const std::bad_alloc&) {
    result.emplace(std::unexpected(WorkError{ErrorKind::out_of_memory, "out of memory", 0}));
  } catch (const std::exception& e) {
    outcome = detail::Outcome::internal;
    failure = e.what();
  } catch (...) {
    outcome = detail::Outcome::internal;
    failure = "unknown failure in the work";
  }
  PyEval_RestoreThread(saved);

  switch (outcome) {
    case detail::Outcome::pool_failed:
      PyErr_SetString(PyExc_RuntimeError, failure.c_str());
      return std::nullopt;
    case detail::Outcome::internal:
      raise_internal_failure(failure);
      return std::nullopt;
    default:
      break;
  }
  if (!*result) {
    raise_work_error(result->error());
    return std::nullopt;
  }
  return std::move(**result);
}

}  // namespace brindle::py
