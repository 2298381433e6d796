#include "utils/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvel {

void KeepLargeBuffersOutOfTheHeap() {
#if defined(__GLIBC__)
  // A fixed threshold: a megabyte and more is mapped on its own and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace orvel
