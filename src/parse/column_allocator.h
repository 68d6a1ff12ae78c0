// Allocator of the column buffers: large buffers are mapped from the system directly, so that
// each is returned to the system the moment it is freed (the merge frees every batch buffer
// right after copying it, and the parse's peak memory depends on that memory really going);
// the largest ask for huge pages.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace brindle::parse {

template <class T>
struct ColumnAllocator {
  using value_type = T;
  static constexpr std::size_t direct_bytes = std::size_t{1} << 16;
  static constexpr std::size_t huge_page_bytes = std::size_t{8} << 20;

  ColumnAllocator() = default;
  template <class U>
  ColumnAllocator(const ColumnAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < direct_bytes) return std::allocator<T>{}.allocate(n);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // A large column in 2 MiB pages where the system allows: one fault where there were 512
    // (a parse of 100 MiB of arrays took 26,000 of them). Only the pages touched are taken, so
    // at most the last 2 MiB of a column of at least 8 MiB go unused.
    if (bytes >= huge_page_bytes) (void)::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < direct_bytes)
      std::allocator<T>{}.deallocate(p, n);
    else
      ::munmap(p, bytes);
  }

  template <class U>
  bool operator==(const ColumnAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using Column = std::vector<T, ColumnAllocator<T>>;

}  // namespace brindle::parse
