// The process's heap as a whole: what the allocator holds for the program, what one block of
// it takes, and giving back to the system what it holds free.
//
// The programs are linked with jemalloc where it was found at build time (KV_JEMALLOC), and
// with the C library's allocator otherwise (and in the sanitizer builds, which bring their
// own); these functions speak to whichever it is.
#ifndef KV_BASE_HEAP_H_
#define KV_BASE_HEAP_H_

#include <cstddef>
#include <string>

namespace kv {

// The bytes of heap blocks the program has allocated and not freed.
std::size_t HeapBytesInUse() noexcept;

// The bytes the allocator sets aside for a request of `requested` bytes: the request rounded
// up to the allocator's size class (a quarter more for some large blocks: a block of 256 KiB
// and one byte takes 320 KiB under jemalloc). 0 for 0. Costs a few instructions.
std::size_t HeapBlockBytes(std::size_t requested) noexcept;

// The heap that `text` holds: its block, or nothing when the text is short enough to stand
// within the string itself.
inline std::size_t HeapBytesOf(const std::string& text) noexcept {
  const char* data = text.data();
  const char* self = reinterpret_cast<const char*>(&text);
  if (data >= self && data < self + sizeof(text)) return 0;
  return HeapBlockBytes(text.capacity() + 1);
}

// The bytes of free pages the allocator keeps without having given them back to the system
// (jemalloc's dirty pages, the C library's free chunks). Costs a refresh of the allocator's
// statistics: microseconds.
std::size_t HeapBytesFree() noexcept;

// Returns the allocator's free pages to the system. Costs a walk of what the allocator holds
// free (milliseconds with a large heap); call it where the heap has just shrunk a lot, not
// per operation.
void ReturnFreeHeap() noexcept;

}  // namespace kv

#endif  // KV_BASE_HEAP_H_
