// Allocator of the column buffers: large buffers are mapped from the system directly, so that
// each is returned to the system the moment it is freed (the merge frees every batch buffer
// right after copying it, and the parse's peak memory depends on that memory really going);
// the largest ask for huge pages.
//
// A batch of a parse on several threads can fill its part of the joined column in place: its
// column's allocator then holds a window, a stretch of the joined column's buffer, which serves
// the column's first allocation that fits in it (and is never freed by it). The joined column
// itself is sized without its bytes being written (keep_bytes), so that its pages are first
// touched by the batch that fills them.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace brindle::parse {

template <class T>
struct ColumnAllocator {
  using value_type = T;
  static constexpr std::size_t direct_bytes = std::size_t{1} << 16;
  static constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
  static constexpr std::size_t huge_page_align = std::size_t{2} << 20;
  static constexpr std::size_t page_bytes = 4096;

  // The allocator's state moves with a column's buffer.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  ColumnAllocator() = default;
  ColumnAllocator(T* window, std::size_t window_size) noexcept
      : window(window), window_size(window_size), keep_bytes(true) {}
  // A rebound or copied column starts afresh: a window serves one column.
  template <class U>
  ColumnAllocator(const ColumnAllocator<U>&) noexcept {}
  ColumnAllocator select_on_container_copy_construction() const noexcept { return {}; }
  // An allocator whose columns grow without their new elements written.
  static ColumnAllocator keeping() noexcept {
    ColumnAllocator a;
    a.keep_bytes = true;
    return a;
  }

  T* allocate(std::size_t n) {
    if (window != nullptr && !window_taken && n <= window_size) {
      window_taken = true;
      return window;
    }
    const std::size_t bytes = n * sizeof(T);
    if (bytes < direct_bytes) return std::allocator<T>{}.allocate(n);
    if (bytes < huge_page_bytes) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
    // A large column in 2 MiB pages where the system allows: one fault where there were 512
    // (a parse of 100 MiB of arrays took 26,000 of them). The system gives them only to whole
    // aligned 2 MiB stretches, so the column starts at such a boundary: a mapping one stretch
    // longer is cut down to it. Only the pages touched are taken.
    const std::size_t length = (bytes + page_bytes - 1) / page_bytes * page_bytes;
    void* raw = ::mmap(nullptr, length + huge_page_align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start = (at + huge_page_align - 1) & ~std::uintptr_t{huge_page_align - 1};
    if (start > at) ::munmap(raw, start - at);
    if (const std::size_t tail = at + length + huge_page_align - (start + length); tail > 0)
      ::munmap(reinterpret_cast<void*>(start + length), tail);
    void* p = reinterpret_cast<void*>(start);
    (void)::madvise(p, length, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (p == window) return;  // the joined column's buffer, freed with it
    const std::size_t bytes = n * sizeof(T);
    if (bytes < direct_bytes)
      std::allocator<T>{}.deallocate(p, n);
    else
      ::munmap(p, bytes);
  }

  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  // Growing a column without values value-initialises the new elements, or with keep_bytes
  // default-initialises them: trivial elements are then left as the bytes are.
  template <class U>
  void construct(U* p) {
    if (keep_bytes)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U();
  }

  bool operator==(const ColumnAllocator& other) const noexcept { return window == other.window; }

  T* window = nullptr;
  std::size_t window_size = 0;
  bool window_taken = false;
  bool keep_bytes = false;
};

template <class T>
using Column = std::vector<T, ColumnAllocator<T>>;

}  // namespace brindle::parse
