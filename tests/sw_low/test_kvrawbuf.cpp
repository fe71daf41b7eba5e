// Tests of the capture buffer: room that the system refuses.
#include "kvrawbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>

// Room that the system refuses throws std::bad_alloc and leaves the buffer as it was: empty, or
// with its bytes where they were.
TEST(RawBuffer, RefusedRoomLeavesTheBufferAsItWas) {
  constexpr size_t TOO_LARGE = SIZE_MAX / 2;
  TrawBuffer buffer;
  EXPECT_THROW(buffer.resize(TOO_LARGE), std::bad_alloc);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);

  buffer.resize(5000);
  std::fill_n(buffer.data(), buffer.size(), uint8_t{0x5A});
  const uint8_t* before = buffer.data();
  EXPECT_THROW(buffer.resize(TOO_LARGE), std::bad_alloc);
  ASSERT_EQ(buffer.size(), 5000u);
  EXPECT_EQ(buffer.data(), before);
  EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + buffer.size(), [](uint8_t b) { return b == 0x5A; }));
}
