// Worker pool: ordered results, first error, stop flag, internal failures, nesting.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "worker_pool.h"

namespace brindle {
namespace {

// Exercises WorkerPool through run, which hands back the result of a job, and for_each and
// ordered_map, which spread numbered items. Most tests call the item functions from inside run, so
// the caller is itself a pool thread. Counters shared with the items are atomic or guarded by a
// mutex, and they are read after the call has returned.
TEST(WorkerPool, OrderedMapKeepsItemOrderWithAndWithoutPool) {
  auto pool = WorkerPool::create(4);
  ASSERT_TRUE(pool.has_value());
  // The cast gives both list elements the type WorkerPool*, without which the initializer list
  // could not be deduced.
  for (WorkerPool* p : {static_cast<WorkerPool*>(nullptr), pool->get()}) {
    auto out = ordered_map<int>(p, 1000, [](std::size_t i) -> Result<int> { return static_cast<int>(i * i); });
    ASSERT_TRUE(out.has_value());
    for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ((*out)[i], static_cast<int>(i * i));
  }
}

TEST(WorkerPool, UsesExactlyTheRequestedThreads) {
  auto pool = WorkerPool::create(3);
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ((*pool)->size(), 3u);
  std::mutex m;
  std::set<std::thread::id> seen;
  std::atomic<int> waiting{0};
  (*pool)->run([&] {
    (*pool)->for_each(3, [&](std::size_t) {
      {
        std::lock_guard lock(m);
        seen.insert(std::this_thread::get_id());
      }
      // Hold every item until all three run at once: only possible on three distinct threads.
      ++waiting;
      while (waiting.load() < 3) std::this_thread::yield();
    });
    return 0;
  });
  EXPECT_EQ(seen.size(), 3u);
  // The calling thread must not appear: with run around for_each, the three items need three pool
  // threads.
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, FirstErrorStopsNewItems) {
  auto pool = WorkerPool::create(2);
  ASSERT_TRUE(pool.has_value());
  std::atomic<int> started{0};
  // run returns the lambda's Result, so the error of ordered_map arrives in out.
  auto out = (*pool)->run([&] {
    return ordered_map<int>(pool->get(), 10000, [&](std::size_t i) -> Result<int> {
      ++started;
      if (i == 3) return fail(WorkError::invalid_input("item 3"));
      return 1;
    });
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "item 3");
  // Item 3 fails early among 10000, so reaching the full count would mean that the error did not
  // stop new items.
  EXPECT_LT(started.load(), 10000);
}

TEST(WorkerPool, InternalFailureReachesTheCaller) {
  auto pool = WorkerPool::create(2);
  ASSERT_TRUE(pool.has_value());
  try {
    (*pool)->run([&] {
      (*pool)->for_each(50, [](std::size_t i) {
        if (i == 17) internal_failure("broken at 17");
      });
      return 0;
    });
    FAIL() << "no failure reached the caller";
  } catch (const InternalFailure& f) {
    EXPECT_EQ(f.message, "broken at 17");
  }
  // The pool stays usable after a failed job.
  EXPECT_EQ((*pool)->run([] { return 5; }), 5);
}

TEST(WorkerPool, NestedForEachCompletes) {
  auto pool = WorkerPool::create(2);
  ASSERT_TRUE(pool.has_value());
  std::atomic<int> total{0};
  (*pool)->run([&] {
    (*pool)->for_each(8, [&](std::size_t) { (*pool)->for_each(8, [&](std::size_t) { ++total; }); });
    return 0;
  });
  // 8 outer items times 8 inner ones make 64. Both threads can be busy with outer items, so inner
  // calls that merely waited for a free thread would hang here.
  EXPECT_EQ(total.load(), 64);
}

}  // namespace
}  // namespace brindle
