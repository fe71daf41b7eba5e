// Tests of the decode pipeline object: the decode thread, its progress atomics and its views.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "kvexthrd.h"
#include "kvgzpar.h"
#include "kvsafefile.h"
#include "pipe_helpers.h"

using namespace kvtest;

namespace {

/// A capture's raw stream and its golden flat list.
struct Golden {
  std::vector<uint8_t> raw;
  std::string rows;
};

Golden golden(size_t i) {
  const std::string base = captureDir() + "/" + captureNames().at(i);
  return {readBytes(base + ".raw"), readFile(base + ".rows.txt")};
}

}  // namespace

// A holder of a view pointer sees it emptied and refilled by each decode; sampleFileRead swaps
// in new lists only when the file gives rows, and the old list stays whole for its holder.
TEST(TexThread, ViewsAcrossDecodesAndSampleFileReads) {
  TexThread ex;
  EXPECT_FALSE(ex.getDone());
  const std::vector<uint8_t> none;
  for (const std::vector<uint8_t>* raw : {&none, static_cast<const std::vector<uint8_t>*>(nullptr)}) {
    EXPECT_TRUE(ex.startDecode(raw));
    EXPECT_TRUE(ex.getDone());
    EXPECT_EQ(ex.getDecodedCount(), 0u);
    EXPECT_TRUE(ex.pEventVec()->empty() && ex.pTreeRootVec()->empty() && ex.pLinearRowVec()->empty());
  }
  const auto lin = ex.pLinearRowVec();
  const auto events = ex.pEventVec();
  const auto roots = ex.pTreeRootVec();
  const Golden a = golden(0);
  const Golden b = golden(1);
  for (const Golden* g : {&b, &a}) {
    ASSERT_TRUE(ex.startDecode(&g->raw));
    EXPECT_EQ(linText(*lin), g->rows) << firstDifference(g->rows, linText(*lin));
    EXPECT_FALSE(events->empty() || roots->empty());
    EXPECT_GT(ex.getDecodedCount(), 0u);
    EXPECT_LE(ex.getDecodedCount(), g->raw.size());
    EXPECT_TRUE(lin == ex.pLinearRowVec() && events == ex.pEventVec() && roots == ex.pTreeRootVec());
  }

  TempDir tmp;
  const size_t eventCount = events->size();
  writeFile(tmp.path("short.kvd"), "KVFMT01");
  writeFile(tmp.path("empty.kvd"), "KVFMT01\n0\n", true);
  writeFile(tmp.path("dashes.kvd"), "KVFMT01\n4\n-\n-\n", true);
  writeFile(tmp.path("b.kvd"), "KVFMT01\n" + std::to_string(b.rows.size()) + "\n" + b.rows, true);
  for (const char* name : {"short.kvd", "empty.kvd", "dashes.kvd", "missing.kvd"}) {
    EXPECT_EQ(ex.sampleFileRead(tmp.path(name)), 0u) << name;
    EXPECT_TRUE(ex.pLinearRowVec() == lin && ex.pTreeRootVec() == roots) << name;
    EXPECT_EQ(linText(*lin), a.rows) << name;
  }
  EXPECT_EQ(ex.sampleFileRead(tmp.path("b.kvd")), splitLines(b.rows).size());
  EXPECT_TRUE(ex.pLinearRowVec() != lin && ex.pTreeRootVec() != roots);
  EXPECT_EQ(linText(*ex.pLinearRowVec()), b.rows);
  EXPECT_EQ(linText(*lin), a.rows);
  EXPECT_FALSE(roots->empty());
  EXPECT_TRUE(ex.pEventVec() == events && events->size() == eventCount);  // the last decode's events stay
}

// Another thread watches the progress while the owner is blocked in startDecode.
TEST(TexThread, ProgressIsReadableDuringDecode) {
  const Golden a = golden(0);
  // The capture's symbol and count bytes repeated make a long stream of the same traffic.
  std::vector<uint8_t> raw(a.raw.begin(), a.raw.end());
  for (int i = 0; i < 200; ++i) raw.insert(raw.end(), a.raw.begin() + 8, a.raw.end());

  TexThread ex;
  std::atomic<bool> started{false};
  std::atomic<bool> monotonic{true};
  std::thread watcher([&] {
    size_t last = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!started.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    while (!ex.getDone() && std::chrono::steady_clock::now() < deadline) {
      const size_t now = ex.getDecodedCount();
      if (now < last) monotonic = false;
      last = now;
      std::this_thread::yield();
    }
  });
  started = true;
  EXPECT_TRUE(ex.startDecode(&raw));
  watcher.join();
  EXPECT_TRUE(monotonic.load());
  EXPECT_GT(ex.getDecodedCount(), a.raw.size());
  EXPECT_LE(ex.getDecodedCount(), raw.size());
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

/// Runs in a child process: a stream of SE0 samples, for which the decode reserves room for an
/// event per eight bytes, more than the limited address space leaves, so the decode throws.
[[noreturn]] void failingDecodeChild(const std::vector<uint8_t>& capture) {
  std::vector<uint8_t> big(256u << 20, 0x40);
  std::copy(capture.begin(), capture.begin() + 8, big.begin());
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
  const rlimit rl{limit, limit};
  if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(2);
  TexThread failing;
  const bool done = failing.startDecode(&big, big.size() - 1);
  std::_Exit(done && failing.getDone() && !failing.getSucceeded() ? 0 : 1);
}

}  // namespace
#endif

// Only the first `count` bytes are decoded (a capture buffer may hold older bytes beyond its
// capture count); and a decode that fails (out of memory) still raises done, with succeeded false.
TEST(TexThread, DecodesTheCountAndFinishesAlsoWhenItFails) {
  const Golden a = golden(0);
  TexThread ex;
  for (const size_t count : {size_t{0}, size_t{7}}) {
    EXPECT_TRUE(ex.startDecode(&a.raw, count));
    EXPECT_TRUE(ex.getSucceeded());
    EXPECT_TRUE(ex.pLinearRowVec()->empty()) << count;
  }
  for (const size_t count : {a.raw.size(), a.raw.size() + 1, SIZE_MAX}) {
    EXPECT_TRUE(ex.startDecode(&a.raw, count));
    EXPECT_EQ(linText(*ex.pLinearRowVec()), a.rows) << count;
  }
  // The capture followed by a second copy of its symbol bytes: counted, only the first shows.
  std::vector<uint8_t> longer(a.raw);
  longer.insert(longer.end(), a.raw.begin() + 8, a.raw.end());
  EXPECT_TRUE(ex.startDecode(&longer, a.raw.size()));
  EXPECT_EQ(linText(*ex.pLinearRowVec()), a.rows);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators abort instead of throwing";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failingDecodeChild(a.raw), ::testing::ExitedWithCode(0), "");
#endif
}

// A save of more rows than one piece renders its rows and compresses them on every core: the
// progress comes on the saving thread only, never goes back and ends at its total; the file is
// one gzip stream that reads back to the same rows; and the load reports its progress through
// the file on the loading thread.
TEST(SampleFileThreads, SaveOnEveryCoreReportsProgressOnTheCallingThreadAndRoundTrips) {
  const Golden a = golden(0);
  std::vector<uint8_t> raw(a.raw);
  while (raw.size() < (size_t{3} << 20)) raw.insert(raw.end(), a.raw.begin() + 8, a.raw.end());
  TexThread ex;
  ASSERT_TRUE(ex.startDecode(&raw));
  const auto lin = ex.pLinearRowVec();
  ASSERT_GT(lin->size(), 100000u);  // several pieces of rows and blocks of text

  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::pair<uint64_t, uint64_t>> steps;
  bool elsewhere = false;
  auto record = [&](uint64_t done, uint64_t total) {
    elsewhere |= std::this_thread::get_id() != caller;
    steps.emplace_back(done, total);
  };
  TempDir tmp;
  TdataIO io;
  io.setProgress(record);
  ASSERT_EQ(io.saveLinearToFile(lin, tmp.path("a.kvd")), lin->size());
  EXPECT_FALSE(elsewhere);
  ASSERT_GT(steps.size(), 2u);
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first, steps[i - 1].first) << i;
  EXPECT_EQ(steps.back().first, steps.back().second);
  EXPECT_EQ(readGz(tmp.path("a.kvd")), "KVFMT01\n" + std::to_string(linText(*lin).size()) + "\n" + linText(*lin));

  steps.clear();
  TdataIO reader;
  reader.setProgress(record);
  Views v;
  EXPECT_EQ(reader.loadLinearFile(tmp.path("a.kvd"), v.roots, v.lin), lin->size());
  EXPECT_FALSE(elsewhere);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().second, std::filesystem::file_size(tmp.path("a.kvd")));
  EXPECT_LE(steps.back().first, steps.back().second);
  EXPECT_EQ(linText(*v.lin), linText(*lin));
}

// A progress that throws stops the save at whichever call it throws, while the rows are rendered
// on every core or while their blocks are written: the save fails with ECANCELED (never "not
// enough free memory"), no thread stays, no temporary file is left and the earlier file is byte
// for byte the same. On a list of one piece and on one of 400,000 rows (13 pieces, about 50
// blocks). The calls are counted first; the rendering's calls while it waits for its threads
// come as they finish, so a run may make fewer: the last call (done == total) throws then.
TEST(SampleFileThreads, ProgressThatThrowsAtAnyCallStopsTheSave) {
  TempDir tmp;
  const std::string path = tmp.path("keep.kvd");
  for (const size_t rows : {size_t{4}, size_t{400000}}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    const auto lin = resetRows(rows);
    writeFile(path, "earlier", true);
    const std::string earlier = readFile(path);
    int calls = 0;
    {
      TdataIO io;
      io.setProgress([&](uint64_t, uint64_t) { ++calls; });
      ASSERT_EQ(io.saveLinearToFile(lin, tmp.path("count.kvd")), rows);
      std::filesystem::remove(tmp.path("count.kvd"));
    }
    // One call per block written at least: 1 and about 50.
    const size_t body = linText(*lin).size();
    const size_t text = body + std::string("KVFMT01\n" + std::to_string(body) + "\n").size();
    ASSERT_GE(static_cast<size_t>(calls), (text + GZPAR_BLOCK_SIZE - 1) / GZPAR_BLOCK_SIZE);
    const size_t threadsBefore = threadCount();
    for (int k = 1; k <= calls; ++k) {
      TdataIO io;
      int call = 0;
      io.setProgress([&](uint64_t done, uint64_t total) {
        if (++call == k || done == total) throw std::runtime_error("stop");
      });
      ASSERT_EQ(io.saveLinearToFile(lin, path), 0u) << "thrown at call " << k;
      ASSERT_EQ(io.result().outcome, TfileOutcome::WRITE_FAILED) << "thrown at call " << k << ": " << io.result().reason();
      ASSERT_EQ(io.result().error, ECANCELED) << "thrown at call " << k;
      ASSERT_EQ(threadCount(), threadsBefore) << "thrown at call " << k;
      ASSERT_EQ(dirEntries(tmp.path("")), std::vector<std::string>{"keep.kvd"}) << "thrown at call " << k;
      ASSERT_TRUE(readFile(path) == earlier) << "thrown at call " << k;
    }
  }
}

namespace {

int noSync(int) { return 0; }

}  // namespace

// Saves of one target from two threads at once, over and over: the search for leftovers of each
// meets the other's temporary file in every state, from just made to renamed, and takes none of
// them. Every save succeeds and nothing but the target is left.
TEST(SampleFileThreads, SavesOfOneTargetAtOnceAllSucceed) {
  constexpr int SAVES = 300;
  TempDir tmp;
  const std::string path = tmp.path("same.kvd");
  const auto lin = resetRows(3);
  safefile::setSyncCall(&noSync);  // the disk is not what is tried here
  std::atomic<int> failed{0};
  auto saver = [&] {
    for (int i = 0; i < SAVES; ++i) {
      TdataIO io;
      if (io.saveLinearToFile(lin, path) != 3) {
        ++failed;
        ADD_FAILURE() << io.result().reason();
      }
    }
  };
  std::thread other(saver);
  saver();
  other.join();
  safefile::setSyncCall(nullptr);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(dirEntries(tmp.path("")), std::vector<std::string>{"same.kvd"});
  EXPECT_EQ(readGz(path), "KVFMT01\n" + std::to_string(linText(*lin).size()) + "\n" + linText(*lin));
}
