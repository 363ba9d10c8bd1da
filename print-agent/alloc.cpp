#include "alloc.hpp"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void returnLargeBlocksWhenFreed() {
#if defined(__GLIBC__)
  // A fixed threshold also stops the heap's trim threshold from rising, so a
  // free top of the heap beyond 128 KiB goes back as well.
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}
