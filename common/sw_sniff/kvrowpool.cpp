// Row pool: the row objects of one decode or load, carved from large shared chunks.
#include "kvrowpool.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#if KV_ROWPOOL_ASAN
#include <sanitizer/asan_interface.h>
#define KV_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define KV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define KV_POISON(p, n) ((void)(p), (void)(n))
#define KV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// A chunk is asked for this much below its size: with malloc's own header the mapping of a
// large chunk then spans whole huge pages. Chunks come through operator new (malloc underneath),
// so heap statistics and a program's own allocator both see them.
constexpr size_t MALLOC_HEADROOM = 64;
// Where the rows start in a chunk: after the link to the chunk before.
constexpr size_t CHUNK_HEADER = 16;
// Blocks from this size on are advised for transparent huge pages.
constexpr size_t HUGE_PAGE = size_t{2} << 20;

uintptr_t alignUp(uintptr_t v, size_t a) { return (v + a - 1) & ~(static_cast<uintptr_t>(a) - 1); }

}  // namespace

void adviseHugePages(const void* block, size_t bytes) noexcept {
  if (!block || bytes < HUGE_PAGE) return;
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = alignUp(reinterpret_cast<uintptr_t>(block), page);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(static_cast<uintptr_t>(page) - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

namespace {

// The heap grows in steps of this size when placed for decoding: few growths, each advised
// before the rows fill it.
constexpr size_t HEAP_STEP = size_t{256} << 20;
// Freed memory up to this much stays in the heap for the next decode.
constexpr size_t HEAP_KEEP = size_t{1} << 30;

std::atomic<bool> heapPlaced{false};
std::atomic<uintptr_t> heapAdvisedTo{0};

}  // namespace

void placeHeapForDecoding() noexcept {
  if (heapPlaced.load(std::memory_order_acquire)) return;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, static_cast<int>(HEAP_STEP));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(HEAP_KEEP));
  // Large blocks (the view vectors of a capture) come from the heap too instead of mappings of
  // their own, which would be given back when freed and faulted in again by the next decode.
  mallopt(M_MMAP_MAX, 0);
  heapAdvisedTo.store(reinterpret_cast<uintptr_t>(sbrk(0)), std::memory_order_relaxed);
  heapPlaced.store(true, std::memory_order_release);
}

void adviseHeapGrowth() noexcept {
  if (!heapPlaced.load(std::memory_order_acquire)) return;
  // sbrk(0) reads the current end of the heap without changing it.
  const auto top = reinterpret_cast<uintptr_t>(sbrk(0));
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uintptr_t from = heapAdvisedTo.load(std::memory_order_relaxed);
  if (top <= from) return;
  if (!heapAdvisedTo.compare_exchange_strong(from, top, std::memory_order_relaxed)) return;
  from &= ~(static_cast<uintptr_t>(page) - 1);
  (void)madvise(reinterpret_cast<void*>(from), top - from, MADV_HUGEPAGE);
}

void* TrowArena::allocate(size_t bytes, size_t align) {
  const size_t need = bytes + REDZONE;
  uintptr_t p = alignUp(reinterpret_cast<uintptr_t>(cur), align);
  if (!cur || need > reinterpret_cast<uintptr_t>(end) - std::min(p, reinterpret_cast<uintptr_t>(end))) {
    newChunk(need + align);
    p = alignUp(reinterpret_cast<uintptr_t>(cur), align);
  }
  cur = reinterpret_cast<char*>(p + need);
  users.fetch_add(1, std::memory_order_relaxed);
  KV_UNPOISON(reinterpret_cast<void*>(p), bytes);
  return reinterpret_cast<void*>(p);
}

void TrowArena::deallocate(void* block, size_t bytes) noexcept {
  // Poisoned before the release: once the count reaches zero the chunk may be gone.
  KV_POISON(block, bytes);
  release();
}

void TrowArena::newChunk(size_t atLeast) {
  size_t size = nextChunk;
  while (size - MALLOC_HEADROOM - CHUNK_HEADER < atLeast) size *= 2;
  const size_t bytes = size - MALLOC_HEADROOM;
  char* chunk = static_cast<char*>(::operator new(bytes));
  if (nextChunk < MAX_CHUNK) nextChunk *= 2;
  // Huge pages where the kernel grants them: the rows are written once, in order, and one fault
  // per 2 MiB instead of one per page is most of the gain. Only whole pages of the chunk are
  // advised; the call may fail (no THP support), which changes nothing else.
  *reinterpret_cast<void**>(chunk) = chunks;
  adviseHugePages(chunk, bytes);
  KV_POISON(chunk + CHUNK_HEADER, bytes - CHUNK_HEADER);  // nothing handed out yet
  chunks = chunk;
  cur = chunk + CHUNK_HEADER;
  end = chunk + bytes;
}

void TrowArena::destroy() noexcept {
  for (void* c = chunks; c;) {
    void* before = *static_cast<void**>(c);
    ::operator delete(c);
    c = before;
  }
  // Poisoned rows need no unpoisoning here: the allocator resets the shadow of what it takes back.
  delete this;
}
