// Capture buffer: its room is reserved at once, its memory taken only as bytes are written.
#pragma once

#include <cstddef>
#include <cstdint>

/// The raw buffer of a capture, up to 4 GiB. Its room is an anonymous private mapping: making
/// room writes nothing, so it takes no time whatever its size; a page takes memory only when a
/// byte of it is first written, and a page never written reads as zeros. No lock: its owner
/// hands it from thread to thread.
class TrawBuffer {
public:
  TrawBuffer() = default;
  ~TrawBuffer() { release(); }
  TrawBuffer(const TrawBuffer&) = delete;
  TrawBuffer& operator=(const TrawBuffer&) = delete;

  /// Makes the buffer n bytes long. Every byte of the room keeps its value, also when the room
  /// grows: its pages move to the larger room without being copied. Throws std::bad_alloc when
  /// the system refuses the room; the buffer then stays as it was.
  void resize(size_t n);
  /// Gives the room and its memory back to the system: the buffer is empty.
  void release() noexcept;

  uint8_t* data() { return room; }
  const uint8_t* data() const { return room; }
  size_t size() const { return length; }
  /// The size the buffer can reach without asking the system for room.
  size_t capacity() const { return roomSize; }

private:
  uint8_t* room = nullptr;
  size_t roomSize = 0;
  size_t length = 0;
};
