#pragma once

namespace orvel {

// Documents pass through buffers of tens of megabytes that come and go. Their memory goes back
// to the system as soon as they are freed, rather than staying with the process: glibc raises
// the size it serves from the heap after the first large buffer it frees, and a heap keeps
// freed memory.
void KeepLargeBuffersOutOfTheHeap();

}  // namespace orvel
