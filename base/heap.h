// The process's heap as a whole: what the allocator holds for the program, and giving back
// to the system what it holds free.
//
// The programs are linked with jemalloc where it was found at build time (KV_JEMALLOC), and
// with the C library's allocator otherwise (and in the sanitizer builds, which bring their
// own); these functions speak to whichever it is.
#ifndef KV_BASE_HEAP_H_
#define KV_BASE_HEAP_H_

#include <cstddef>

namespace kv {

// The bytes of heap blocks the program has allocated and not freed.
std::size_t HeapBytesInUse() noexcept;

// Returns the allocator's free pages to the system. Costs a walk of what the allocator holds
// free (milliseconds with a large heap); call it where the heap has just shrunk a lot, not
// per operation.
void ReturnFreeHeap() noexcept;

}  // namespace kv

#endif  // KV_BASE_HEAP_H_
