// The per-call worker pool: a fixed set of threads, dynamic item claiming, ordered results,
// a first-error slot with a stop flag.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "work_error.h"

namespace brindle {

class WorkerPool {
 public:
  static constexpr std::size_t max_workers = 65535;

  // Starts exactly min(n_workers, max_workers) threads. A thread that cannot be started
  // fails the whole pool with the system's text; threads already started are stopped.
  static std::expected<std::unique_ptr<WorkerPool>, std::string> create(std::size_t n_workers) {
    n_workers = std::min(n_workers, max_workers);
    auto pool = std::make_unique<WorkerPool>(Token{});
    try {
      pool->threads_.reserve(n_workers);
      for (std::size_t i = 0; i < n_workers; ++i)
        pool->threads_.emplace_back([p = pool.get()](std::stop_token stop) { p->worker_loop(stop); });
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return pool;
  }

  struct Token {
    explicit Token() = default;
  };
  explicit WorkerPool(Token) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  ~WorkerPool() {
    for (auto& t : threads_) t.request_stop();
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
    // jthread joins on destruction; workers hold no job by now.
  }

  std::size_t size() const { return threads_.size(); }

  // Runs fn on one of the workers while the calling thread waits. An exception thrown by fn
  // (an internal failure) is rethrown here, on the calling thread. For the top level only (the
  // thread that owns the pool): the caller does not take part, so a worker that called run
  // while the others were busy would wait for ever. Inside the pool, use for_each.
  template <class F>
  auto run(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::optional<R> out;
    auto job = std::make_shared<Job>(1, [&](std::size_t) { out.emplace(fn()); });
    push(job, 1);
    job->wait();
    job->rethrow();
    return std::move(*out);
  }

  // Calls body(i) for every i in [0, n). Idle workers claim items one at a time; the calling
  // thread (usually itself a worker) claims items too, so nesting cannot deadlock. After an
  // exception no further item starts, and the first exception is rethrown here.
  void for_each(std::size_t n, std::function<void(std::size_t)> body) {
    if (n == 0) return;
    auto job = std::make_shared<Job>(n, std::move(body));
    {
      // Leaving this block, by return or by an exception from push (copies already queued may
      // be running), first finishes every item: body refers to the caller's frame.
      FinishAll finish{*job};
      push(job, std::min(n - 1, threads_.size()));
    }
    job->rethrow();
  }

 private:
  struct Job {
    Job(std::size_t n_items, std::function<void(std::size_t)> fn) : n(n_items), body(std::move(fn)) {}

    void work() {
      for (;;) {
        std::size_t i = next.fetch_add(1);
        if (i >= n) return;
        if (!failed.load(std::memory_order_relaxed)) {
          try {
            body(i);
          } catch (...) {
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
            failed.store(true);
          }
        }
        if (done.fetch_add(1) + 1 == n) {
          std::lock_guard lock(mutex);
          cv.notify_all();
        }
      }
    }
    void wait() {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return done.load() == n; });
    }
    void rethrow() {
      if (error) std::rethrow_exception(error);
    }

    const std::size_t n;
    std::function<void(std::size_t)> body;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::exception_ptr error;
  };

  // Claims the job's remaining items on the current thread, then waits for those that others
  // have claimed.
  struct FinishAll {
    Job& job;
    explicit FinishAll(Job& j) : job(j) {}
    FinishAll(const FinishAll&) = delete;
    FinishAll& operator=(const FinishAll&) = delete;
    ~FinishAll() {
      job.work();
      job.wait();
    }
  };

  void push(const std::shared_ptr<Job>& job, std::size_t copies) {
    if (copies == 0) return;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < copies; ++i) queue_.push_back(job);
    }
    if (copies == 1)
      wake_.notify_one();
    else
      wake_.notify_all();
  }

  void worker_loop(std::stop_token stop) {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
        if (stop.stop_requested()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::jthread> threads_;  // last member: threads stop before the rest is destroyed
};

// The first error recorded by parallel items, and the stop flag set with it.
class FirstError {
 public:
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  void record(WorkError error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    stopped_.store(true, std::memory_order_release);
  }
  std::optional<WorkError> take() {
    std::lock_guard lock(mutex_);
    return std::move(error_);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> stopped_{false};
  std::optional<WorkError> error_;
};

// fn(i) -> Result<T> for i in [0, n), on the pool when there is one, else serially; results in
// item order. The first error recorded wins; items not yet started after it are skipped.
template <class T, class F>
Result<std::vector<T>> ordered_map(WorkerPool* pool, std::size_t n, F&& fn) {
  std::vector<std::optional<T>> slots(n);
  FirstError first;
  auto body = [&](std::size_t i) {
    if (first.stopped()) return;
    Result<T> r = fn(i);
    if (r)
      slots[i].emplace(std::move(*r));
    else
      first.record(std::move(r.error()));
  };
  if (pool != nullptr && n > 1) {
    pool->for_each(n, body);
  } else {
    for (std::size_t i = 0; i < n && !first.stopped(); ++i) body(i);
  }
  if (auto error = first.take()) return std::unexpected(std::move(*error));
  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots) {
    if (!slot) internal_failure("ordered_map: an item produced no result");
    out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace brindle
