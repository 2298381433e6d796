#pragma once
#include <cstddef>
#include <string>

namespace orvel {

// Documents pass through buffers of tens of megabytes that come and go. Their memory goes back
// to the system as soon as they are freed, rather than staying with the process: glibc raises
// the size it serves from the heap after the first large buffer it frees, and a heap keeps
// freed memory.
void KeepLargeBuffersOutOfTheHeap();

// The machine's memory: no document larger than this can be held, whatever a peer announces.
std::size_t PhysicalMemory();

// Gives `text` room for `capacity` bytes. Room for a document is fresh memory that is touched
// page by page as it fills, so where the system has large pages it is asked for them: a
// hundred megabytes then take fifty page faults instead of twenty-five thousand.
void ReserveForDocument(std::string& text, std::size_t capacity);

}  // namespace orvel
