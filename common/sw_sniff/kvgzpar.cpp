// Parallel gzip writer: independent raw deflate blocks, each primed with the 32 KiB before it,
// compressed on worker threads and written in order by the calling thread.
#include "kvgzpar.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/// Input before a block that primes its compressor: deflate's whole window.
constexpr size_t DICT_SIZE = 32768;
/// What gzopen(..., "wb") writes: magic, deflate, no flags, no time, no extra flags, Unix.
constexpr std::array<unsigned char, 10> GZIP_HEADER = {0x1f, 0x8b, 0x08, 0x00, 0x00,
                                                       0x00, 0x00, 0x00, 0x00, 0x03};
/// Worker threads at most, whatever is asked.
constexpr unsigned MAX_THREADS = 256;
/// Bytes handed to one write call at most.
constexpr size_t MAX_WRITE = size_t{1} << 30;

/// The pieces as one run of bytes.
class Input {
 public:
  explicit Input(std::span<const std::string_view> pieces) {
    for (const std::string_view p : pieces) {
      if (p.empty()) continue;
      parts.push_back(p);
      starts.push_back(total);
      total += p.size();
    }
  }

  /// Bytes [begin, end): a view into the piece that holds them all, else a copy in scratch.
  std::string_view range(uint64_t begin, uint64_t end, std::string& scratch) const {
    if (begin >= end) return {};
    size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
    size_t off = static_cast<size_t>(begin - starts[k]);
    const size_t len = static_cast<size_t>(end - begin);
    if (off + len <= parts[k].size()) return parts[k].substr(off, len);
    scratch.clear();
    scratch.reserve(len);
    while (scratch.size() < len) {
      const size_t take = std::min(parts[k].size() - off, len - scratch.size());
      scratch.append(parts[k].data() + off, take);
      ++k;
      off = 0;
    }
    return scratch;
  }

  uint64_t total = 0;

 private:
  std::vector<std::string_view> parts;  ///< the pieces that are not empty
  std::vector<uint64_t> starts;         ///< offset of each part in the whole
};

/// One block compressed, or the reason it could not be.
struct Slot {
  uint64_t index = 0;  ///< the block it holds, once ready
  bool ready = false;
  int err = 0;
  std::vector<unsigned char> out;  ///< compressed bytes (the buffer is kept for the next block)
  size_t outLen = 0;
  size_t inLen = 0;
  uint32_t crc = 0;  ///< CRC-32 of the block's uncompressed bytes
};

/// A raw deflate stream at the default level, reset for each block.
class Compressor {
 public:
  Compressor() { ok = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Compressor() {
    if (ok) deflateEnd(&zs);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  /// Compresses block i of in into s (all but index and ready): 0, or ENOMEM when memory could
  /// not be had, EIO when zlib fails otherwise.
  int run(const Input& in, uint64_t i, uint64_t blocks, size_t blockSize, Slot& s) noexcept {
    if (!ok) return ENOMEM;
    try {
      const uint64_t begin = i * blockSize;
      const uint64_t end = std::min<uint64_t>(begin + blockSize, in.total);
      const bool last = i + 1 == blocks;
      const std::string_view dict = in.range(begin >= DICT_SIZE ? begin - DICT_SIZE : 0, begin, dictScratch);
      const std::string_view data = in.range(begin, end, dataScratch);
      if (deflateReset(&zs) != Z_OK) return EIO;
      if (!dict.empty() &&
          deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) != Z_OK)
        return EIO;
      s.inLen = data.size();
      s.crc = static_cast<uint32_t>(
          crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
      // Room for the whole block as deflateBound reckons it, plus the sync flush's marker.
      const size_t room = deflateBound(&zs, static_cast<uLong>(data.size())) + 64;
      if (s.out.size() < room) s.out.resize(room);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(data.size());
      const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
      size_t used = 0;
      for (;;) {
        if (used == s.out.size()) s.out.resize(s.out.size() * 2);
        const size_t space = std::min<size_t>(s.out.size() - used, UINT_MAX);
        zs.next_out = s.out.data() + used;
        zs.avail_out = static_cast<uInt>(space);
        const int rc = deflate(&zs, flush);
        used += space - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return rc == Z_MEM_ERROR ? ENOMEM : EIO;
        // A sync flush is complete when deflate returns with output space left.
        if (!last && zs.avail_out != 0 && zs.avail_in == 0) break;
      }
      s.outLen = used;
      return 0;
    } catch (...) {  // std::bad_alloc of a buffer
      return ENOMEM;
    }
  }

 private:
  z_stream zs{};
  bool ok = false;
  std::string dictScratch;  ///< a dictionary that spans pieces
  std::string dataScratch;  ///< a block that spans pieces
};

/// Writes all n bytes, over partial writes and EINTR: 0 or the errno of the failure.
int writeAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, b, std::min(n, MAX_WRITE));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno != 0 ? errno : EIO;
    }
    if (w == 0) return EIO;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

/// State shared by the writer (the calling thread) and the workers.
struct Shared {
  std::mutex m;
  std::condition_variable workCv;  ///< workers: a block to take, or stop
  std::condition_variable doneCv;  ///< writer: a block is ready
  uint64_t next = 0;               ///< the next block to hand out
  uint64_t written = 0;            ///< blocks written; their slots are free
  bool stop = false;
  std::vector<Slot> slots;         ///< block i is in slots[i % slots.size()]
};

void workerLoop(Shared& sh, const Input& in, uint64_t blocks, size_t blockSize) noexcept {
  try {
    Compressor c;
    const uint64_t window = sh.slots.size();
    for (;;) {
      uint64_t i = 0;
      {
        std::unique_lock lk(sh.m);
        sh.workCv.wait(lk, [&] { return sh.stop || sh.next >= blocks || sh.next < sh.written + window; });
        if (sh.stop || sh.next >= blocks) return;
        i = sh.next++;
      }
      Slot& s = sh.slots[i % window];
      const int err = c.run(in, i, blocks, blockSize, s);
      {
        std::lock_guard lk(sh.m);
        s.index = i;
        s.err = err;
        s.ready = true;
      }
      sh.doneCv.notify_one();
    }
  } catch (...) {  // nothing may leave a thread; locking a std::mutex does not throw in practice
  }
}

/// The worker threads; stops and joins them when it goes.
class Workers {
 public:
  explicit Workers(Shared& s) : sh(s) {}
  ~Workers() { stopAndJoin(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  /// Starts up to n threads; as many as the system gives.
  void start(unsigned n, const Input& in, uint64_t blocks, size_t blockSize) noexcept {
    try {
      threads.reserve(n);
      for (unsigned k = 0; k < n; ++k)
        threads.emplace_back(workerLoop, std::ref(sh), std::cref(in), blocks, blockSize);
    } catch (...) {  // std::system_error (no thread to be had) or std::bad_alloc
    }
  }

  size_t count() const { return threads.size(); }

  void stopAndJoin() noexcept {
    {
      std::lock_guard lk(sh.m);
      sh.stop = true;
    }
    sh.workCv.notify_all();
    for (auto& t : threads) {
      try {
        if (t.joinable()) t.join();
      } catch (...) {
      }
    }
    threads.clear();
  }

 private:
  Shared& sh;
  std::vector<std::thread> threads;
};

void putLe32(unsigned char* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

int writeStream(int fd, const Input& in, const std::function<void(uint64_t, uint64_t)>& progress,
                size_t blockSize, unsigned threads) {
  const uint64_t total = in.total;
  const uint64_t blocks = total == 0 ? 1 : (total - 1) / blockSize + 1;
  if (int e = writeAll(fd, GZIP_HEADER.data(), GZIP_HEADER.size())) return e;

  Shared sh;
  sh.slots.resize(static_cast<size_t>(
      std::min<uint64_t>(uint64_t{threads} * GZPAR_BLOCKS_PER_THREAD, std::max<uint64_t>(blocks, 1))));
  Workers workers(sh);  // declared after sh: joined before sh goes
  workers.start(threads, in, blocks, blockSize);
  // No thread to be had: the blocks are compressed here, one at a time.
  std::unique_ptr<Compressor> here;
  if (workers.count() == 0) here = std::make_unique<Compressor>();

  uLong crc = crc32(0, nullptr, 0);
  uint64_t done = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    Slot& s = sh.slots[i % sh.slots.size()];
    if (here) {
      s.err = here->run(in, i, blocks, blockSize, s);
    } else {
      std::unique_lock lk(sh.m);
      sh.doneCv.wait(lk, [&] { return s.ready && s.index == i; });
    }
    if (s.err != 0) return s.err;  // the workers stop and are joined as `workers` goes
    crc = crc32_combine(crc, s.crc, static_cast<z_off_t>(s.inLen));
    if (int e = writeAll(fd, s.out.data(), s.outLen)) return e;
    done += s.inLen;
    if (!here) {
      {
        std::lock_guard lk(sh.m);
        s.ready = false;
        sh.written = i + 1;
      }
      sh.workCv.notify_one();
    }
    if (progress && i + 1 < blocks) {
      try {
        progress(done, total);
      } catch (...) {
        return ECANCELED;
      }
    }
  }
  workers.stopAndJoin();

  std::array<unsigned char, 8> trailer{};
  putLe32(trailer.data(), static_cast<uint32_t>(crc));
  putLe32(trailer.data() + 4, static_cast<uint32_t>(total & 0xffffffffu));  // ISIZE: mod 2^32
  if (int e = writeAll(fd, trailer.data(), trailer.size())) return e;
  if (progress) {
    try {
      progress(total, total);
    } catch (...) {
      return ECANCELED;
    }
  }
  return 0;
}

}  // namespace

int gzipWriteParallel(int fd, std::span<const std::string_view> pieces,
                      const std::function<void(uint64_t done, uint64_t total)>& progress, size_t blockSize,
                      unsigned threads) {
  try {
    const Input in(pieces);
    if (blockSize == 0) blockSize = GZPAR_BLOCK_SIZE;
    blockSize = std::min(blockSize, GZPAR_MAX_BLOCK_SIZE);
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    const uint64_t blocks = in.total == 0 ? 1 : (in.total - 1) / blockSize + 1;
    threads = static_cast<unsigned>(std::min<uint64_t>({threads, MAX_THREADS, blocks}));
    return writeStream(fd, in, progress, blockSize, threads);
  } catch (...) {  // std::bad_alloc of the piece list or the slots; the workers are joined by then
    return ENOMEM;
  }
}
