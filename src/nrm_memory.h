// Allocation of the engine's large arrays. The event loop reads the
// per-node arrays and the heap at random; on Linux they are backed by huge
// pages where the system allows it, which spares most of the address
// translation misses of those reads. Elsewhere, or when the system says no,
// they are ordinary arrays.
#pragma once

#include <algorithm>
#include <cstdint>

#include "model.h"

// Asks for huge pages over the whole 2 MiB pages inside [p, p + bytes).
// Must come before the memory is first written; failures are ignored.
void advise_huge_pages(const void* p, uint64_t bytes);

// Uninitialised array of n elements, or null, advised as above.
template <class T>
Array<T> alloc_huge(uint64_t n) {
  Array<T> a = alloc_array<T>(n);
  if (a) advise_huge_pages(a.get(), n * sizeof(T));
  return a;
}

// Zero-filled array of n elements, or null, advised as above.
template <class T>
Array<T> alloc_huge_zeroed(uint64_t n) {
  Array<T> a = alloc_huge<T>(n);
  if (a) std::fill_n(a.get(), n, T{});
  return a;
}
