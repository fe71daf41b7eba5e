// Parallel gzip writer: one gzip stream at zlib's default level, its blocks compressed on all cores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

/// Uncompressed bytes per block handed to one worker. Measured on a 150 MB sample-file body
/// (8 cores): 128 KiB to 1 MiB all take about the same time, and compress to within 0.1 % of one
/// another; 256 KiB keeps memory in flight small (about 2 x threads x 256 KiB of compressed
/// output) and the tail short, where the last blocks leave cores idle.
inline constexpr size_t GZPAR_BLOCK_SIZE = size_t{256} << 10;
/// Largest block size taken; a larger one is cut to it (zlib counts in 32-bit lengths).
inline constexpr size_t GZPAR_MAX_BLOCK_SIZE = size_t{1} << 30;
/// Blocks compressed or waiting to be written, per worker thread: bounds the memory in flight.
inline constexpr unsigned GZPAR_BLOCKS_PER_THREAD = 2;

/// Writes the concatenation of pieces (in order) to fd as ONE gzip member (RFC 1952) at zlib's
/// default compression level. Blocks of blockSize uncompressed bytes (0: GZPAR_BLOCK_SIZE; at
/// most GZPAR_MAX_BLOCK_SIZE), which may span piece boundaries, are deflated independently (raw
/// deflate, 15-bit window, memLevel 8, default strategy: what gzwrite uses) on `threads` worker
/// threads (0: std::thread::hardware_concurrency()), each primed with the 32 KiB of input before
/// it (deflateSetDictionary) and ended with Z_SYNC_FLUSH, the last with Z_FINISH; the CRC-32 of
/// the whole is joined with crc32_combine; trailer = CRC-32 and ISIZE (length mod 2^32). The same
/// input gives the same bytes whatever the pieces, the thread count or the timing. 0 total bytes
/// give a valid empty stream.
///
/// The header is what zlib's gzopen(...,"wb") writes (1f 8b 08 00 00000000 00 03), so files stay
/// as before for every reader. At most GZPAR_BLOCKS_PER_THREAD x threads blocks are in flight
/// (compressed and not yet written): the input is never copied whole.
///
/// progress(done, total), when set, is called on the CALLING thread after each block but the
/// last has been written (done = uncompressed bytes written so far), and once at the end, after
/// the trailer, with done == total (so done grows strictly and the last call has done == total);
/// it may run the GUI event loop. A progress callback that throws stops the write: ECANCELED.
///
/// Writes loop over partial writes and EINTR. Does not close or fsync fd. Returns 0 when every
/// byte reached fd, else the errno of the first failure (the failing write's errno such as
/// ENOSPC, EFBIG, EROFS, EACCES, EBADF; ENOMEM when memory for the blocks or zlib's state could
/// not be had); after a failure no further block is written and every worker thread has been
/// joined before it returns. When no worker thread can be started the blocks are compressed on
/// the calling thread. Never throws.
int gzipWriteParallel(int fd, std::span<const std::string_view> pieces,
                      const std::function<void(uint64_t done, uint64_t total)>& progress,
                      size_t blockSize = GZPAR_BLOCK_SIZE, unsigned threads = 0);
