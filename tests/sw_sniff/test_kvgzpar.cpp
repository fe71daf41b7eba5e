// Tests of the parallel gzip writer: one gzip stream that gzip and zlib read back, the same bytes
// however the input is cut, write failures with their errno and no thread left, progress.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kvgzpar.h"
#include "pipe_helpers.h"

using namespace kvtest;

namespace {

constexpr size_t SMALL_BLOCK = 16 << 10;  // "many blocks" stay cheap

/// Sample-file row text as a capture gives it: SOF groups, bulk IN transactions with 64-byte
/// payloads, control transfers; `bytes` long, cut in the middle of a line where it ends.
std::string rowText(size_t bytes, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(bytes + 512);
  uint64_t tick = 9440102;
  unsigned frame = 639;
  char line[512];
  while (s.size() < bytes) {
    const unsigned kind = rng() % 8;
    if (kind == 0) {
      s += "0;G:SOFgroup;X:" + std::to_string(rng() % 1000) + "\n";
      for (int k = 0; k < 4; ++k, ++frame, tick += 12000) {
        std::snprintf(line, sizeof line, "  1;S:5;TI:%llu;FR:%u;5P:%02x;TL:%u\n",
                      static_cast<unsigned long long>(tick), frame % 2048, static_cast<unsigned>(rng() % 32),
                      11965 + static_cast<unsigned>(rng() % 3));
        s += line;
      }
    } else {
      s += "0;T:IN;X:3\n";
      std::snprintf(line, sizeof line, "  1;K:9;TI:%llu;AD:3;EP:1;5P:0a;TL:5\n", static_cast<unsigned long long>(tick));
      s += line;
      tick += 39 + rng() % 4;
      std::snprintf(line, sizeof line, "  1;D:%u;TI:%llu;DA:", kind % 2 ? 3u : 11u, static_cast<unsigned long long>(tick));
      s += line;
      const int n = kind == 7 ? 8 : 64;
      for (int k = 0; k < n; ++k) {
        std::snprintf(line, sizeof line, k ? ",%02x" : "%02x", static_cast<unsigned>(rng() % (kind == 7 ? 256 : 48)));
        s += line;
      }
      std::snprintf(line, sizeof line, ";6P:%04x;TL:%u\n", static_cast<unsigned>(rng() % 65536), 5 + static_cast<unsigned>(rng() % 2));
      s += line;
      tick += 400 + rng() % 300;
      std::snprintf(line, sizeof line, "  1;H:2;TI:%llu;TL:%u\n", static_cast<unsigned long long>(tick),
                    160 + static_cast<unsigned>(rng() % 600));
      s += line;
    }
  }
  s.resize(bytes);
  return s;
}

/// Bytes that do not compress.
std::string randomBytes(size_t bytes) {
  std::mt19937_64 rng(7);
  std::string s(bytes, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

/// Runs the writer into a new file at path; its result and the file's bytes.
struct Written {
  int err = -1;
  std::string bytes;
};
Written writeTo(const std::string& path, std::span<const std::string_view> pieces, size_t blockSize = GZPAR_BLOCK_SIZE,
                unsigned threads = 0, const std::function<void(uint64_t, uint64_t)>& progress = {}) {
  std::filesystem::remove(path);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  Written w;
  w.err = gzipWriteParallel(fd, pieces, progress, blockSize, threads);
  close(fd);
  w.bytes = readFile(path);
  return w;
}
Written writeTo(const std::string& path, std::string_view text, size_t blockSize = GZPAR_BLOCK_SIZE,
                unsigned threads = 0) {
  const std::string_view one[] = {text};
  return writeTo(path, one, blockSize, threads);
}

/// Inflates exactly one gzip member that ends at the end of gz; nothing on any error or trailing byte.
std::optional<std::string> inflateOneMember(const std::string& gz) {
  bool whole = false;
  std::string out = inflated(gz, &whole);
  if (!whole) return std::nullopt;
  return out;
}

/// Size of the gzip stream that single-threaded deflate at the default level makes of text.
size_t singleThreadedSize(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  return n;
}

bool gzipAccepts(const std::string& path) { return std::system(("gzip -t '" + path + "'").c_str()) == 0; }

/// The checks every stream must pass: gzip -t, one member, gzread gives the text, gzopen's header,
/// and a size close to single-threaded deflate's.
void expectGoodStream(const std::string& path, const Written& w, const std::string& text, double tolerance) {
  ASSERT_EQ(w.err, 0) << std::strerror(w.err);
  EXPECT_TRUE(gzipAccepts(path));
  const auto one = inflateOneMember(w.bytes);
  ASSERT_TRUE(one) << "not one whole gzip member";
  EXPECT_TRUE(*one == text) << firstDifference(text, *one);
  EXPECT_TRUE(readGz(path) == text);
  const unsigned char header[] = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
  ASSERT_GE(w.bytes.size(), sizeof header + 8);
  EXPECT_EQ(std::memcmp(w.bytes.data(), header, sizeof header), 0);
  const size_t single = singleThreadedSize(text);
  EXPECT_LE(static_cast<double>(w.bytes.size()), static_cast<double>(single) * (1 + tolerance) + 8)
      << "single-threaded deflate: " << single << " bytes";
  std::cout << "      " << text.size() << " bytes -> " << w.bytes.size() << " (single-threaded deflate "
            << single << ")\n";
}

}  // namespace

// 0 bytes, less than one block, exactly one block, many blocks (small blocks), and a few MB at
// the default block size on every core.
TEST(GzipParallel, EverySizeIsOneGzipStreamThatReadsBack) {
  TempDir tmp;
  const std::string path = tmp.path("out.gz");
  const std::string rows = rowText(70 * SMALL_BLOCK + 123);
  struct Case {
    const char* name;
    size_t bytes;
    double tolerance;
  };
  // Small blocks each carry their own code tables and flush marker: a looser bound for many.
  for (const Case c : {Case{"0 bytes", 0, 0.0}, Case{"less than one block", 5000, 0.0},
                       Case{"one block", SMALL_BLOCK, 0.0}, Case{"many blocks", rows.size(), 0.03}}) {
    SCOPED_TRACE(c.name);
    const std::string text = rows.substr(0, c.bytes);
    expectGoodStream(path, writeTo(path, text, SMALL_BLOCK, 4), text, c.tolerance);
  }
  // A single block is the stream gzwrite makes, byte for byte.
  const std::string text = rows.substr(0, 5000);
  writeFile(tmp.path("ref.gz"), text, true);
  EXPECT_TRUE(writeTo(path, text, SMALL_BLOCK, 4).bytes == readFile(tmp.path("ref.gz")));
  writeFile(tmp.path("ref.gz"), "", true);
  EXPECT_TRUE(writeTo(path, "", SMALL_BLOCK, 4).bytes == readFile(tmp.path("ref.gz")));

  SCOPED_TRACE("default block size");
  const std::string big = rowText(6 << 20, 2);
  expectGoodStream(path, writeTo(path, big), big, 0.01);
}

// Pieces cut anywhere (inside a block, inside the 32 KiB before one, empty, one byte, across
// several blocks) and any thread count give the same bytes as the whole in one piece.
TEST(GzipParallel, PiecesAndThreadsDoNotChangeTheBytes) {
  TempDir tmp;
  const std::string path = tmp.path("out.gz");
  const std::string text = rowText(9 * SMALL_BLOCK + 777, 3);
  const std::string expected = writeTo(path, text, SMALL_BLOCK, 1).bytes;
  ASSERT_EQ(inflateOneMember(expected), text);
  const std::string_view t(text);
  const std::vector<std::vector<size_t>> cuts = {
      {8, 20},                                                // a sample file's head, then the body
      {0, 1, 1, SMALL_BLOCK - 1, SMALL_BLOCK + 1, 2 * SMALL_BLOCK - 5000},
      {3 * SMALL_BLOCK + 16384, 3 * SMALL_BLOCK + 16385, 7 * SMALL_BLOCK},
      {text.size() - 1, text.size(), text.size()},
  };
  for (const auto& at : cuts) {
    std::vector<std::string_view> pieces;
    size_t from = 0;
    for (const size_t c : at) {
      pieces.push_back(t.substr(from, c - from));
      from = c;
    }
    pieces.push_back(t.substr(from));
    for (const unsigned threads : {1u, 3u, 16u}) {
      const Written w = writeTo(path, pieces, SMALL_BLOCK, threads);
      EXPECT_EQ(w.err, 0);
      EXPECT_TRUE(w.bytes == expected) << pieces.size() << " pieces, " << threads << " threads";
    }
  }
  // Every byte its own piece.
  const std::string small = text.substr(0, 3 * SMALL_BLOCK / 2);
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < small.size(); ++i) bytes.push_back(std::string_view(small).substr(i, 1));
  EXPECT_TRUE(writeTo(path, bytes, SMALL_BLOCK, 2).bytes == writeTo(path, small, SMALL_BLOCK, 2).bytes);
}

// A write that fails gives its errno, writes no block after it and leaves no thread behind.
TEST(GzipParallel, WriteFailureGivesItsErrnoAndNoThreadStays) {
  TempDir tmp;
  const std::string noise = randomBytes(40 * SMALL_BLOCK);  // does not compress: fills what it meets
  const std::string_view one[] = {noise};
  // A write that works first: ThreadSanitizer starts a thread of its own with the first thread.
  ASSERT_EQ(writeTo(tmp.path("ok.gz"), noise.substr(0, 3 * SMALL_BLOCK), SMALL_BLOCK, 4).err, 0);
  const size_t threadsBefore = threadCount();

  {
    SCOPED_TRACE("read-only descriptor");
    const std::string path = tmp.path("ro.gz");
    writeFile(path, "");
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(gzipWriteParallel(fd, one, {}, SMALL_BLOCK, 4), EBADF);
    close(fd);
    EXPECT_EQ(threadCount(), threadsBefore);
  }
  {
    SCOPED_TRACE("file size limit, SIGXFSZ ignored");
    constexpr rlim_t LIMIT = 5 * SMALL_BLOCK + 100;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{LIMIT, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string path = tmp.path("limit.gz");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = fd >= 0 ? gzipWriteParallel(fd, one, {}, SMALL_BLOCK, 4) : -1;
    if (fd >= 0) close(fd);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(err, EFBIG) << std::strerror(err);
    EXPECT_EQ(std::filesystem::file_size(path), LIMIT);  // the failing block's partial write, no more
    EXPECT_EQ(threadCount(), threadsBefore);
  }
  {
    SCOPED_TRACE("full file system");
    const std::string mnt = tmp.path("mnt");
    std::filesystem::create_directory(mnt);
    if (mount("kvgzpar", mnt.c_str(), "tmpfs", 0, "size=128k") != 0) {
      GTEST_SKIP() << "the full file system is not tried: cannot mount a tmpfs (" << std::strerror(errno)
                   << "; it needs root); the other failures passed";
    } else {
      const std::string path = mnt + "/full.gz";
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err = fd >= 0 ? gzipWriteParallel(fd, one, {}, SMALL_BLOCK, 4) : -1;
      if (fd >= 0) close(fd);
      const auto size = std::filesystem::file_size(path);
      umount2(mnt.c_str(), MNT_DETACH);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(err, ENOSPC) << std::strerror(err);
      EXPECT_LE(size, 128u << 10);
      EXPECT_EQ(threadCount(), threadsBefore);
    }
  }
}

// Progress comes on the calling thread with growing values ending at the total, once per block;
// a progress that throws stops the write with ECANCELED.
TEST(GzipParallel, ProgressGrowsToTheTotalOnTheCallingThread) {
  TempDir tmp;
  const std::string path = tmp.path("out.gz");
  const std::string head = "KVFMT01\n123456\n";
  const std::string body = rowText(20 * SMALL_BLOCK + 5, 4);
  const std::string_view pieces[] = {head, body};
  const uint64_t total = head.size() + body.size();
  std::vector<uint64_t> seen;
  bool onCaller = true;
  const auto caller = std::this_thread::get_id();
  const Written w = writeTo(path, pieces, SMALL_BLOCK, 4, [&](uint64_t done, uint64_t all) {
    EXPECT_EQ(all, total);
    onCaller = onCaller && std::this_thread::get_id() == caller;
    seen.push_back(done);
  });
  EXPECT_EQ(w.err, 0);
  EXPECT_TRUE(onCaller);
  ASSERT_EQ(seen.size(), (total + SMALL_BLOCK - 1) / SMALL_BLOCK);
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], (i + 1) * SMALL_BLOCK);
  EXPECT_EQ(seen.back(), total);
  EXPECT_EQ(inflateOneMember(w.bytes), head + body);

  seen.clear();
  EXPECT_EQ(writeTo(path, std::span<const std::string_view>(), SMALL_BLOCK, 4,
                    [&](uint64_t done, uint64_t) { seen.push_back(done); }).err,
            0);
  EXPECT_EQ(seen, std::vector<uint64_t>{0});

  const size_t threadsBefore = threadCount();
  int calls = 0;
  const Written stopped = writeTo(path, pieces, SMALL_BLOCK, 4, [&](uint64_t, uint64_t) {
    if (++calls == 3) throw std::runtime_error("stop");
  });
  EXPECT_EQ(stopped.err, ECANCELED);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(threadCount(), threadsBefore);
}
