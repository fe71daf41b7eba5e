// Capture buffer: its room is reserved at once, its memory taken only as bytes are written.
#include "kvrawbuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace {

size_t pageRounded(size_t n) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

void TrawBuffer::resize(size_t n) {
  if (n > roomSize) {
    const size_t want = pageRounded(n);
    void* p = room ? mremap(room, roomSize, want, MREMAP_MAYMOVE)
                   : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      throw std::bad_alloc();
    room = static_cast<uint8_t*>(p);
    roomSize = want;
  }
  length = n;
}

void TrawBuffer::release() noexcept {
  if (room)
    munmap(room, roomSize);
  room = nullptr;
  roomSize = 0;
  length = 0;
}
