/*
 * Asks the system for huge pages inside an array, rounding its start up and its end down so that
 * no neighbouring memory is touched.
 */
#include "nrm_memory.h"

#include "port.h"

void advise_huge_pages(const void* p, uint64_t bytes) {
  const uintptr_t page = port::HUGE_PAGE_BYTES;
  // Small arrays stay in the caches anyway.
  if (page == 0 || bytes < 2 * page) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) port::advise_huge_pages(reinterpret_cast<void*>(begin), end - begin);
}
