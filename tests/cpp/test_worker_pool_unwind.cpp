// Worker pool: for_each finishes every item before it leaves, even when queueing the job fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "worker_pool.h"

namespace {
// Allocations left before operator new fails on this thread; negative means never.
thread_local long allocations_before_failure = -1;
}  // namespace

void* operator new(std::size_t size) {
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Kept out of line: inlined where a new-expression's pointer is deleted, g++ sees free() of what
// operator new returned and warns (-Wmismatched-new-delete), though this operator new is malloc.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brindle {
namespace {

TEST(WorkerPoolUnwind, ForEachThatThrowsHasFinishedEveryItem) {
  auto pool = WorkerPool::create(64);
  ASSERT_TRUE(pool.has_value());
  constexpr std::size_t n = 200;
  constexpr long tries = 64;
  // One counter per try, alive to the end, so that an item of an earlier call that runs late
  // (woken by a later call) is seen.
  std::vector<std::atomic<std::size_t>> ran(tries);
  std::vector<std::size_t> at_exit(tries, 0);
  std::vector<bool> threw(tries, false);
  // Fail the caller's k-th allocation inside for_each, for every k; some of them fall in the
  // middle of queueing the job's copies.
  for (long k = 0; k < tries; ++k) {
    auto& counter = ran[static_cast<std::size_t>(k)];
    try {
      allocations_before_failure = k;
      (*pool)->for_each(n, [&counter](std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        counter.fetch_add(1);
      });
      allocations_before_failure = -1;
    } catch (const std::bad_alloc&) {
      allocations_before_failure = -1;
      threw[static_cast<std::size_t>(k)] = true;
    }
    at_exit[static_cast<std::size_t>(k)] = counter.load();
  }
  // Wake every worker once more, then let stragglers run.
  (*pool)->for_each(n, [](std::size_t) {});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::size_t failed_calls = 0;
  for (long k = 0; k < tries; ++k) {
    const auto i = static_cast<std::size_t>(k);
    failed_calls += threw[i] ? 1 : 0;
    // Nothing of a call runs after it has left, and a call that returned ran every item.
    EXPECT_EQ(ran[i].load(), at_exit[i]) << "k = " << k;
    if (!threw[i]) {
      EXPECT_EQ(at_exit[i], n) << "k = " << k;
    }
  }
  EXPECT_GT(failed_calls, 1u);
}

}  // namespace
}  // namespace brindle
