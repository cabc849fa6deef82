// What the program needs from the compiler and the operating system beyond
// standard C++, in one place: a cache prefetch hint, the high half of a
// 64-bit product, huge-page advice for large arrays, the size of a regular
// file, and the memory the system reports free. Each has a portable fallback, so a
// port to another system starts and ends here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <sys/stat.h>
#include <unistd.h>
#endif

// For the few small functions of the event step that must be inlined into
// it: the compiler's estimate leaves them out of line once the step's
// variants grow, and the call then costs more than the work.
#define DAZOV_HOT_INLINE inline __attribute__((always_inline))

namespace port {

// Asks for the cache line holding `p` ahead of its use; a hint only.
inline void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// The high 64 bits of the 128-bit product a * b; the low ones into *low.
inline uint64_t mul_high(uint64_t a, uint64_t b, uint64_t* low) {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 uint128;
  const uint128 m = static_cast<uint128>(a) * b;
  *low = static_cast<uint64_t>(m);
  return static_cast<uint64_t>(m >> 64);
#else
  // Schoolbook product of the 32-bit halves.
  const uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  *low = (middle << 32) | (p00 & 0xffffffffu);
  return p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32);
#endif
}

// Asks the system to back [begin, begin + bytes) with huge pages; the range
// must be page-aligned. Failures are ignored: the memory stays ordinary.
inline void advise_huge_pages(void* begin, uint64_t bytes) {
#if defined(MADV_HUGEPAGE)
  madvise(begin, bytes, MADV_HUGEPAGE);
#else
  (void)begin;
  (void)bytes;
#endif
}
// The page size advise_huge_pages works with, or 0 where it does nothing.
#if defined(MADV_HUGEPAGE)
constexpr uint64_t HUGE_PAGE_BYTES = uint64_t{2} << 20;
#else
constexpr uint64_t HUGE_PAGE_BYTES = 0;
#endif

// The size of `file` when it is a regular file; false for a pipe, a device,
// or where the system cannot tell.
inline bool regular_file_size(FILE* file, uint64_t* size) {
#if defined(__unix__) || defined(__APPLE__)
  struct stat st;
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
#else
  (void)file;
  (void)size;
  return false;
#endif
}

// The bytes of memory the system reports free, or 0 where it does not
// tell: the stand-in where MemAvailable and the control groups
// (memory_figures.h) say nothing.
inline uint64_t free_memory_bytes() {
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
#endif
  return 0;
}

}  // namespace port
