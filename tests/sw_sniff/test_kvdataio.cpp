// Tests of the flat row list, the decode steps and sample files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <thread>

#include "child_helpers.h"
#include "kvmemory.h"
#include "kvrawgrp.h"
#include "kvsafefile.h"
#include "pipe_helpers.h"
#include "usbenc.h"

using namespace kvtest;

namespace {

Views flatten(const TrowVec& ev) {
  Views v;
  *v.events = ev;
  TdataIO io;
  io.eventVecToTreeRootVec(v.events, v.roots);
  io.treeRootVecToLinVec(v.roots, v.lin);
  return v;
}

/// Views that already hold something (2 roots, 4 rows), to see whether a failed load touches them.
Views filledViews() { return flatten(events("S S R")); }

bool untouched(const Views& v) { return v.roots->size() == 2 && v.lin->size() == 4; }

/// "parent/ordinal/flags" of every row; "!" marks a handle that is not the row's index.
std::string linShape(const TlinRowVec& lin) {
  std::string s;
  for (size_t i = 0; i < lin.size(); ++i) {
    const Tbase& r = *lin[i].row;
    s += (r.handle == static_cast<int>(i) ? "" : "!") + std::to_string(r.parent) + "/" +
         std::to_string(r.ordinal) + "/" + std::to_string(lin[i].flags) + " ";
  }
  return s;
}

std::string sampleFile(const std::string& body) {
  return "KVFMT01\n" + std::to_string(body.size()) + "\n" + body;
}

/// Every handle is its index and every parent an earlier group one level up: what any load must give.
void expectConsistent(const TlinRowVec& lin) {
  for (size_t i = 0; i < lin.size(); ++i) {
    ASSERT_EQ(lin[i].row->handle, static_cast<int>(i));
    const int p = lin[i].row->parent;
    ASSERT_LT(p, static_cast<int>(i));
    if (p < 0) continue;
    ASSERT_TRUE(asGroup(lin[static_cast<size_t>(p)].row));
    ASSERT_EQ(lin[i].row->depth, lin[static_cast<size_t>(p)].row->depth + 1);
  }
}

/// A file's content and the rows and outcome its load must give.
struct FileCase {
  const char* what;
  std::string content;
  uint32_t rows;
  TfileOutcome outcome;
};

}  // namespace

TEST(TdataIO, FlatteningNumbersRowsInPreOrder) {
  const TrowVec ev = events("R S S S ACK S SETUP1.0 D0:8 ACK IN1.0 NAK OUT2.0");
  Views v = flatten(ev);
  EXPECT_EQ(linShape(*v.lin),
            "-1/1/0 "                                              // reset
            "-1/1/5 1/1/5 1/2/5 1/3/5 "                            // SOF group and its SOFs
            "-1/4/4 -1/5/5 "                                       // stray ACK, lone SOF
            "-1/1/0 7/1/0 8/6/4 8/7/4 8/8/4 7/2/0 12/9/4 12/10/4 "  // transfer: SETUP, IN
            "-1/3/0 15/11/4 ");                                    // OUT at the root
  EXPECT_EQ((*v.lin)[16].row, ev[11]);  // the flat list shares the row objects

  TdataIO io;  // rows of no kind are skipped
  io.treeRow2Linear(std::make_shared<Tbase>(), -1, v.lin, 0);
  io.treeRow2Linear(nullptr, -1, v.lin, 0);
  EXPECT_EQ(v.lin->size(), 17u);
}

TEST(SampleFile, ReaderAttachesRowsByDepth) {
  const std::string body =
      "0;C:CONTROL;X:1\n"
      "  1;T:SETUP;X:3\n"
      "    2;K:13;TI:100;AD:0;EP:0;5P:02;TL:4\n"
      "    2;D:3;TI:139;DA:80,06,00,01,00,00,40,00;6P:94dd;TL:4\n"
      "    2;H:2;TI:251;TL:20\n"
      "-\n"
      "\n"
      "\n"
      "0;Q:7\n"                      // no row kind: skipped, not counted
      "0;T:IN;X:2\n"
      "  1;K:9;TI:300;AD:5;EP:1;5P:0c;TL:6\n"
      "  1;H:10;TI:341;TL:8000\n"
      "    2;H:2;TI:9000;TL:1\n"     // joins the SETUP transaction, the last group at depth 1
      "0;S:5;TI:9999;FR:3;5P:0c;TL:1";  // last line without a newline
  TempDir tmp;
  writeFile(tmp.path("a.kvd"), sampleFile(body), true);
  Views v;
  TdataIO io;
  EXPECT_EQ(io.loadLinearFile(tmp.path("a.kvd"), v.roots, v.lin), 10u);
  EXPECT_EQ(v.roots->size(), 3u);
  EXPECT_EQ(linShape(*v.lin), "-1/1/0 0/1/0 1/1/4 1/2/4 1/3/4 1/4/4 -1/2/0 6/5/4 6/6/4 -1/7/5 ");
  EXPECT_EQ(rowutils::toString((*v.lin)[5].row), "    2;H:2;TI:9000;TL:1\n");
  EXPECT_EQ(rowutils::toString((*v.lin)[9].row), "0;S:5;TI:9999;FR:3;5P:0c;TL:1\n");
  EXPECT_TRUE(io.Fparents.empty());  // it pointed into the rows of this load only

  // Rows without an open level are counted and dropped: a packet at depth 1 first; a group at
  // depth 1 first, whose level would skip one, and its child.
  writeFile(tmp.path("b.kvd"), sampleFile("  1;H:2;TI:1;TL:1\n"
                                          "  1;T:IN;X:1\n"
                                          "    2;K:9;TI:2;AD:1;EP:0;5P:00;TL:1\n"
                                          "0;H:10;TI:3;TL:1\n"
                                          "  1;K:9;TI:4;AD:1;EP:0;5P:00;TL:1\n"), true);
  EXPECT_EQ(TdataIO().loadLinearFile(tmp.path("b.kvd"), v.roots, v.lin), 5u);
  EXPECT_EQ(linText(*v.lin), "0;H:10;TI:3;TL:1\n");
  writeFile(tmp.path("c.kvd"), sampleFile("    2;H:2;TI:1;TL:1\n"), true);
  EXPECT_EQ(TdataIO().loadLinearFile(tmp.path("c.kvd"), v.roots, v.lin), 1u);
  EXPECT_TRUE(v.lin->empty());
}

// Groups nested far beyond anything the grouper makes stop at the level limit instead of
// overflowing the stack while the tree is flattened or freed.
TEST(SampleFile, DeepNestingIsBounded) {
  std::string body;
  const int levels = 100000;
  for (int d = 0; d < levels; ++d) body += std::to_string(d) + ";C:CONTROL;X:1\n";
  body += std::to_string(levels) + ";H:2;TI:1;TL:1\n";
  body += "2147483647;T:IN;X:0\n";  // its level does not fit an int
  body += "0;H:10;TI:3;TL:1\n";     // still a root afterwards
  TempDir tmp;
  writeFile(tmp.path("deep.kvd"), sampleFile(body), true);
  Views v;
  TdataIO io;
  EXPECT_EQ(io.loadLinearFile(tmp.path("deep.kvd"), v.roots, v.lin), static_cast<uint32_t>(levels + 3));
  EXPECT_EQ(v.lin->size(), static_cast<size_t>(TdataIO::MAX_LEVELS));
  EXPECT_EQ(v.roots->size(), 2u);
  expectConsistent(*v.lin);

  EXPECT_FALSE(io.setParentList(v.roots.get(), -1));
  EXPECT_FALSE(io.setParentList(v.roots.get(), TdataIO::MAX_LEVELS));
  EXPECT_FALSE(io.setParentList(v.roots.get(), 1));  // would skip level 0
  EXPECT_TRUE(io.setParentList(v.roots.get(), 0));
}

TEST(SampleFile, HeaderRules) {
  TempDir tmp;
  const std::string row = "0;H:2;TI:1;TL:1\n";
  using O = TfileOutcome;
  const FileCase cases[] = {
      {"empty", "", 0, O::EMPTY},
      {"7 bytes", "KVFMT01", 0, O::NOT_SAMPLE},
      {"magic only", "KVFMT01\n", 0, O::NOT_SAMPLE},
      {"letter after the digits", "KVFMT01\n16x\n" + row, 0, O::NOT_SAMPLE},
      {"sign", "KVFMT01\n-16\n" + row, 0, O::NOT_SAMPLE},
      {"data ends in the length line", "KVFMT01\n16", 0, O::NOT_SAMPLE},
      {"no row", "KVFMT01\n0\n-\n", 0, O::NO_ROWS},
      {"magic content not compared", "XXXXXXXX" + std::to_string(row.size()) + "\n" + row, 1, O::DONE},
      {"wrong length value not used", "KVFMT01\n999\n" + row, 1, O::DONE},
      {"empty length line", "KVFMT01\n\n" + row, 1, O::DONE},
      {"12 digits, newline read as an empty line", "KVFMT01\n999999999999\n" + row, 1, O::DONE},
      {"13 digits: the 13th starts a line", "KVFMT01\n0000000000016\n" + row, 1, O::DONE},
  };
  for (const auto& c : cases) {
    for (const bool gz : {false, true}) {
      writeFile(tmp.path("h.kvd"), c.content, gz);
      Views v = filledViews();
      TdataIO io;
      EXPECT_EQ(io.loadLinearFile(tmp.path("h.kvd"), v.roots, v.lin), c.rows) << c.what;
      EXPECT_EQ(io.result().outcome, c.outcome) << c.what << ": " << io.result().reason();
      EXPECT_TRUE(c.rows > 0 || c.outcome == O::NO_ROWS || untouched(v)) << c.what;  // rejections come before the rows
    }
  }
  for (const auto& [path, outcome] : {std::pair{tmp.path("missing.kvd"), O::CANNOT_OPEN}, std::pair{tmp.path(""), O::NOT_REGULAR}}) {
    Views v = filledViews();
    TdataIO io;
    EXPECT_EQ(io.loadLinearFile(path, v.roots, v.lin), 0u) << path;
    EXPECT_EQ(io.result().outcome, outcome) << path;
    EXPECT_TRUE(untouched(v)) << path;
  }
  EXPECT_EQ((TfileResult{O::CANNOT_OPEN, ENOENT, 0}.reason()), "it cannot be opened: no such file or folder");
  // An empty list saves the header alone, compressed; loading it empties the views.
  EXPECT_EQ(TdataIO().saveLinearToFile(std::make_shared<TlinRowVec>(), tmp.path("e.kvd")), 0u);
  EXPECT_EQ(readGz(tmp.path("e.kvd")), "KVFMT01\n0\n");
  EXPECT_EQ(readFile(tmp.path("e.kvd")).substr(0, 2), "\x1f\x8b");
  Views v = filledViews();
  EXPECT_EQ(TdataIO().loadLinearFile(tmp.path("e.kvd"), v.roots, v.lin), 0u);
  EXPECT_TRUE(v.lin->empty());
}

// Gzip members one after another are read through, also where a line spans two; bytes after a
// member that open no other member are ignored; a member cut anywhere from its first byte on is
// a file cut short, a damaged one refuses the file. A file without the gzip magic is read as it
// is, also one that opens with the magic's first byte.
TEST(SampleFile, GzipMembersTrailingBytesAndPlainFiles) {
  TempDir tmp;
  auto gzip = [&](const std::string& text) {
    writeFile(tmp.path("member.gz"), text, true);
    return readFile(tmp.path("member.gz"));
  };
  const std::string rows = "0;H:2;TI:1;TL:1\n0;H:10;TI:2;TL:1\n0;H:14;TI:3;TL:1\n";
  const std::string first = gzip(sampleFile(rows).substr(0, 30));  // ends inside the second row
  const std::string second = gzip(sampleFile(rows).substr(30));
  std::string damaged = second;
  damaged[damaged.size() - 8] ^= 0x01;  // its CRC-32
  using O = TfileOutcome;
  const FileCase cases[] = {
      {"two members", first + second, 3, O::DONE},
      {"trailing bytes", first + second + std::string("\n\0\0\0 bytes", 10), 3, O::DONE},
      {"a lone first magic byte after a member", first + second + "\x1f", 3, O::CUT_SHORT},
      {"the second member cut after its magic", first + second.substr(0, 2), 1, O::CUT_SHORT},
      {"the second member cut before its trailer", first + second.substr(0, second.size() - 8), 3, O::CUT_SHORT},
      {"a damaged second member", first + damaged, 0, O::DAMAGED},
      {"plain, opening with 1f", "\x1fVFMT01\n0\n" + rows, 3, O::DONE},
      {"plain, last line without a newline", sampleFile(rows.substr(0, rows.size() - 1)), 3, O::DONE},
  };
  for (const auto& c : cases) {
    writeFile(tmp.path("m.kvd"), c.content);
    Views v = filledViews();
    TdataIO io;
    EXPECT_EQ(io.swapInLinearFile(tmp.path("m.kvd"), v.roots, v.lin), c.rows) << c.what;
    EXPECT_EQ(io.result().outcome, c.outcome) << c.what << ": " << io.result().reason();
    const auto lines = splitLines(rows);
    if (c.rows == 0) {
      EXPECT_TRUE(untouched(v)) << c.what;
    } else {
      EXPECT_EQ(splitLines(linText(*v.lin)), std::vector(lines.begin(), lines.begin() + c.rows)) << c.what;
    }
  }
}

TEST(SampleFile, FailedWritesReturnZero) {
  Views v = filledViews();
  TempDir tmp;
  EXPECT_EQ(TdataIO().saveLinearToFile(v.lin, tmp.path("no/dir/x.kvd")), 0u);
  EXPECT_EQ(TdataIO().saveEventsToFile(v.events, tmp.path("no/dir/x.txt")), 0u);
  if (std::filesystem::exists("/dev/full")) {
    // The device takes the open but no byte: the failure shows at the write or the close. It is
    // written in place, not replaced by a file.
    EXPECT_EQ(TdataIO().saveLinearToFile(v.lin, "/dev/full"), 0u);
    EXPECT_EQ(TdataIO().saveEventsToFile(v.events, "/dev/full"), 0u);
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
  }
  EXPECT_EQ(TdataIO().saveEventsToFile(v.events, tmp.path("ev.txt")), 3u);
  std::string want;
  for (const auto& r : *v.events) want += rowutils::toString(r);
  EXPECT_EQ(readFile(tmp.path("ev.txt")), want);
}

// A line longer than any row line is skipped whole, and costs no more memory than the longest
// line kept: a file whose middle line is 300 MB loads the rows around it in a few MB.
TEST(SampleFile, OverlongLinesAreSkippedInBoundedMemory) {
  constexpr size_t LONG_LINE = size_t{300} << 20;
  constexpr size_t MiB = size_t{1} << 20;
  TempDir tmp;
  const std::string path = tmp.path("long.kvd");
  {
    gzFile f = gzopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    const std::string head = "KVFMT01\n0\n0;H:2;TI:1;TL:1\n0;D:3;TI:2;DA:";
    std::string bytes;
    for (int i = 0; i < (1 << 18); ++i) bytes += "00,";
    const std::string tail = "00;6P:0000;TL:1\n0;H:10;TI:3;TL:1\n";
    gzwrite(f, head.data(), static_cast<unsigned>(head.size()));
    for (size_t n = 0; n < LONG_LINE; n += bytes.size())
      ASSERT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    gzwrite(f, tail.data(), static_cast<unsigned>(tail.size()));
    ASSERT_EQ(gzclose(f), Z_OK);
  }
  EXPECT_LT(std::filesystem::file_size(path), 2 * MiB);

  Views v = filledViews();
  const size_t before = procStatusBytes("VmRSS");
  const bool peakKnown = resetPeakMemory() && before > 0;
  const uint32_t rows = TdataIO().loadLinearFile(path, v.roots, v.lin);
  const size_t peak = procStatusBytes("VmHWM");
  if (peakKnown) {
    EXPECT_LT(peak - std::min(peak, before), 32 * MiB) << "peak " << peak / MiB << " MiB";
  }
  ASSERT_EQ(rows, 2u);  // before the rows are printed: the long one would be 300 MB of text
  EXPECT_EQ(linText(*v.lin), "0;H:2;TI:1;TL:1\n0;H:10;TI:3;TL:1\n");

  // The longest line kept is MAX_LINE_LENGTH characters, its newline aside; a longer one that
  // ends the data is skipped too.
  std::string fits = "0;H:2;TI:1;TL:1;XX:", over = "0;H:10;TI:2;TL:1;XX:";
  fits.resize(TdataIO::MAX_LINE_LENGTH, 'a');
  over.resize(TdataIO::MAX_LINE_LENGTH + 1, 'a');
  writeFile(tmp.path("edge.kvd"), sampleFile(fits + "\n" + over + "\n0;H:14;TI:3;TL:1\n" + over), true);
  ASSERT_EQ(TdataIO().loadLinearFile(tmp.path("edge.kvd"), v.roots, v.lin), 2u);
  EXPECT_EQ(linText(*v.lin), "0;H:2;TI:1;TL:1\n0;H:14;TI:3;TL:1\n");
}

// A save that fails part way (at a file size limit, as on a full disk) leaves the earlier file
// byte for byte and no temporary file beside it. A save that succeeds replaces the file, keeps
// its mode, and through a symbolic link replaces the file it names.
TEST(SampleFile, FailedSaveKeepsTheEarlierFile) {
  constexpr rlim_t SIZE_LIMIT = 1024;
  auto bigViews = [] { return decodeRaw(readBytes(captureDir() + "/" + captureNames().at(0) + ".raw")); };
  if (const auto target = childData("save")) {
    const rlimit limit{SIZE_LIMIT, SIZE_LIMIT};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails instead of killing
    TdataIO io;
    const uint32_t rows = io.saveLinearToFile(bigViews().lin, *target);
    childResult(std::to_string(rows) + " " + io.result().reason());
  }
  TempDir tmp;
  const std::string dir = tmp.path("");
  const std::string path = tmp.path("keep.kvd");
  const Views small = filledViews();
  const Views big = bigViews();
  ASSERT_EQ(TdataIO().saveLinearToFile(small.lin, path), small.lin->size());
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  const std::string earlier = readFile(path);

  const auto result = runInChild("save", {}, std::chrono::seconds(120), path);
  EXPECT_EQ(result, std::optional<std::string>("0 it could not be written: file too large (beyond the file size limit)"));
  EXPECT_TRUE(readFile(path) == earlier) << "the earlier file was changed";
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"keep.kvd"});

  ASSERT_EQ(TdataIO().saveLinearToFile(big.lin, path), big.lin->size());
  EXPECT_GT(std::filesystem::file_size(path), SIZE_LIMIT);  // so the limit above was reached
  EXPECT_EQ(readGz(path), sampleFile(linText(*big.lin)));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  std::filesystem::create_symlink("keep.kvd", tmp.path("link.kvd"));
  ASSERT_EQ(TdataIO().saveLinearToFile(small.lin, tmp.path("link.kvd")), small.lin->size());
  EXPECT_TRUE(std::filesystem::is_symlink(tmp.path("link.kvd")));
  EXPECT_EQ(readGz(path), sampleFile(linText(*small.lin)));
  EXPECT_EQ(dirEntries(dir), (std::vector<std::string>{"keep.kvd", "link.kvd"}));
  // A directory in the way is not replaced.
  EXPECT_EQ(TdataIO().saveLinearToFile(small.lin, dir), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// Folders that this user may not write or may not read. In a folder that takes no new file an
// earlier file that may be written is not written in place: the save fails with the reason and
// the file stays. A folder that may be written but not read (listed or opened) takes the save:
// neither the search for leftovers nor the folder's sync can be had there, and neither fails it.
// Root may write and read any folder, so there the save runs in a child that gives up root first.
TEST(SampleFile, SavesInFoldersThisUserMayNotWriteOrRead) {
  constexpr uid_t NOBODY = 65534;
  auto save = [](const std::string& path) {
    TdataIO io;
    const uint32_t rows = io.saveLinearToFile(filledViews().lin, path);
    return std::to_string(rows) + " " + io.result().reason();
  };
  if (const auto path = childData("as nobody")) {
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) childResult("cannot give up root");
    if (access(path->c_str(), W_OK) != 0) childResult("the earlier file cannot be written");
    childResult(save(*path));
  }
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.path("").c_str(), 0755), 0);
  const std::string dir = tmp.path("locked");
  const std::string path = dir + "/keep.kvd";
  std::filesystem::create_directory(dir);
  for (const auto& [mode, want] : {std::pair{0555, "0 no new file can be made in its folder: permission denied"},
                                   std::pair{0333, "4 "}}) {
    writeFile(path, "earlier");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.c_str(), static_cast<mode_t>(mode)), 0);
    const auto result = geteuid() == 0 ? runInChild("as nobody", {}, std::chrono::seconds(60), path)
                                       : std::optional<std::string>(save(path));
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(result, std::optional<std::string>(want)) << std::oct << mode;
    EXPECT_EQ(readGz(path), mode == 0555 ? "earlier" : sampleFile(linText(*filledViews().lin))) << std::oct << mode;
    EXPECT_EQ(dirEntries(dir), std::vector<std::string>{"keep.kvd"}) << std::oct << mode;
  }
}

namespace {

/// Reads a named pipe on a thread of its own, opened for reading before any writer comes (the
/// open does not wait) with a pipe of one page, so a writer soon waits for it. It stops at the
/// writer's close, or once it has stopAfter bytes (0: never) and closes the pipe.
class TpipeReader {
 public:
  TpipeReader(const std::string& fifo, size_t stopAfter) : fd(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd < 0) return;
    fcntl(fd, F_SETPIPE_SZ, 4096);
    thread = std::thread([this, stopAfter] { read(stopAfter); });
  }
  ~TpipeReader() { finish(); }
  /// Waits for the reader thread; what it read.
  const std::string& finish() {
    if (thread.joinable()) thread.join();
    return got;
  }
  bool opened() const { return fd >= 0; }

 private:
  void read(size_t stopAfter) {
    // Polled: before the writer comes a read would find the end; poll waits for data or the
    // writer's close.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (stopAfter > 0 && got.size() >= stopAfter) break;
    }
    close(fd);
  }

  int fd;
  std::string got;
  std::thread thread;
};

}  // namespace

// A save onto a named pipe never waits in opening it. Without a reader it is refused at once
// with the reason and nothing written; with a reader the reader gets the sample file as a stream
// that gzip accepts; a reader that stops part way fails the save with the reason, and the
// program goes on (the pipe's signal does not end it).
TEST(SampleFile, SaveOntoANamedPipe) {
  using Clock = std::chrono::steady_clock;
  if (const auto fifo = childData("no reader")) {
    const auto start = Clock::now();
    TdataIO io;
    const uint32_t rows = io.saveLinearToFile(filledViews().lin, *fifo);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    childResult(std::to_string(rows) + (io.result().direct ? " direct " : " ") + io.result().reason() +
                (took < 1000 ? "" : ", after " + std::to_string(took) + " ms"));
  }
  TempDir tmp;
  const std::string fifo = tmp.path("pipe.kvd");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(runInChild("no reader", {}, std::chrono::seconds(60), fifo),
            std::optional<std::string>("0 direct no program is reading from it"));

  const Views v = decodeRaw(readBytes(captureDir() + "/cp2110_serial_over_hid_ut612.raw"));
  {
    TpipeReader reader(fifo, 0);
    ASSERT_TRUE(reader.opened());
    TdataIO io;
    EXPECT_EQ(io.saveLinearToFile(v.lin, fifo), v.lin->size()) << io.result().reason();
    writeFile(tmp.path("received.gz"), reader.finish());
    EXPECT_EQ(std::system(("gzip -t " + tmp.path("received.gz")).c_str()), 0);
    EXPECT_TRUE(readGz(tmp.path("received.gz")) == sampleFile(linText(*v.lin)));
  }
  {
    TpipeReader reader(fifo, 100);
    ASSERT_TRUE(reader.opened());
    TdataIO io;
    EXPECT_EQ(io.saveLinearToFile(v.lin, fifo), 0u);
    EXPECT_EQ(io.result().reason(), "it could not be written: the program reading from it stopped reading");
    reader.finish();
    sigset_t mask, pending;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&mask, SIGPIPE) || sigismember(&pending, SIGPIPE)) << "the pipe's signal is still held back";
  }
  EXPECT_EQ(dirEntries(tmp.path("")), (std::vector<std::string>{"pipe.kvd", "received.gz"}));  // no temporary file
}

// A save killed while it writes leaves its temporary file beside the target; the next save of
// the same target removes it, but never one whose lock a running save holds, nor a file of
// another target's or of another form. A target name of 250 characters saves: its temporary
// name is cut to the folder's name limit, with a hash of the whole name in place of its end.
TEST(SampleFile, LeftoversOfKilledSavesAreRemoved) {
  const std::string longName = std::string(246, 'n') + ".kvd";
  if (const auto target = childData("killed")) {
    // Ends the process in the middle of the writing, where a kill would: no destructor runs.
    const std::string dir = target->substr(0, target->rfind('/'));
    TdataIO io;
    io.setProgress([&dir](uint64_t, uint64_t) {
      for (const auto& name : dirEntries(dir))
        if (name.find(".tmp") != std::string::npos) childResult(name);
    });
    io.saveLinearToFile(decodeRaw(readBytes(captureDir() + "/cp2110_serial_over_hid_ut612.raw")).lin, *target);
    childResult("the save ended without a temporary file");
  }
  TempDir tmp;
  const std::string dir = tmp.path("");
  const std::string target = tmp.path(longName);
  const Views small = filledViews();
  ASSERT_EQ(TdataIO().saveLinearToFile(small.lin, target), small.lin->size());
  const std::string earlier = readFile(target);
  const auto left = runInChild("killed", {}, std::chrono::seconds(120), target);
  ASSERT_TRUE(left && left->find(".tmp") != std::string::npos) << left.value_or("no result");
  EXPECT_LE(left->size(), static_cast<size_t>(NAME_MAX));
  EXPECT_GT(std::filesystem::file_size(tmp.path(*left)), 0u);
  EXPECT_TRUE(readFile(target) == earlier);

  auto lock = [&tmp](const std::string& name) {
    const int fd = open(tmp.path(name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << name;
    return fd;
  };
  int held = lock(*left);
  ASSERT_EQ(TdataIO().saveLinearToFile(small.lin, target), small.lin->size());
  EXPECT_TRUE(std::filesystem::exists(tmp.path(*left))) << "a running save's file was removed";
  close(held);
  ASSERT_EQ(TdataIO().saveLinearToFile(small.lin, target), small.lin->size());
  EXPECT_EQ(dirEntries(dir), std::vector<std::string>{longName});

  // Short names keep the form name.tmp<pid>.<n>. Only that form of the same target goes.
  const std::vector<std::string> others = {"short.kvd.tmp4242", "short.kvd.tmp4242.7.bak", "short.kvd.tmpx.7",
                                           "other.kvd.tmp4242.7", "short.kvd.tmp4242.8"};
  for (const auto& name : others) writeFile(tmp.path(name), "x");
  writeFile(tmp.path("short.kvd.tmp4242.7"), "x");
  ASSERT_EQ(mkfifo(tmp.path("short.kvd.tmp4242.9").c_str(), 0600), 0);  // looked at without waiting, kept
  held = lock("short.kvd.tmp4242.8");
  ASSERT_EQ(TdataIO().saveLinearToFile(small.lin, tmp.path("short.kvd")), small.lin->size());
  close(held);
  auto want = others;
  want.insert(want.end(), {longName, "short.kvd", "short.kvd.tmp4242.9"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(dirEntries(dir), want);

  // The cut: at the limit a name stays whole; past it the stem fills the limit exactly, is cut
  // between characters and differs for names that differ only in their end.
  const size_t fits = NAME_MAX - safefile::TEMP_TAIL_MAX;
  EXPECT_EQ(safefile::tempStem(std::string(fits, 'a'), NAME_MAX), std::string(fits, 'a'));
  const std::string longer = safefile::tempStem(std::string(fits + 1, 'a'), NAME_MAX);
  EXPECT_EQ(longer.size(), fits);
  EXPECT_NE(longer, safefile::tempStem(std::string(fits, 'a') + "b", NAME_MAX));
  std::string accents;
  while (accents.size() <= fits) accents += "\xc3\xa9";  // é
  const std::string stem = safefile::tempStem(accents, NAME_MAX);
  EXPECT_EQ(stem.find('~') % 2, 0u) << "a character was split";
}

namespace {

/// The sync seam: records what each call syncs ("file" or "folder") and the entries of the
/// folder at that moment, and fails folder or file syncs with the errno set.
std::string syncFolderPath;
std::vector<std::string> syncs;
int folderSyncErrno = 0;
int fileSyncErrno = 0;
int seamSync(int fd) {
  struct stat st {};
  fstat(fd, &st);
  const bool folder = S_ISDIR(st.st_mode);
  std::string entries;
  for (const auto& e : std::filesystem::directory_iterator(syncFolderPath)) entries += " " + e.path().filename().string();
  syncs.push_back((folder ? "folder:" : "file:") + entries);
  errno = folder ? folderSyncErrno : fileSyncErrno;
  return errno != 0 ? -1 : 0;
}

}  // namespace

// The new file is synced before the rename and its folder after it, before the save is done. A
// failed folder sync is said, but the save counts its rows and the file is in place; a file
// system that syncs no folder (EINVAL) is no failure. A failed file sync fails the save.
TEST(SampleFile, FolderIsSyncedAfterTheRename) {
  TempDir tmp;
  syncFolderPath = tmp.path("");
  const std::string path = tmp.path("keep.kvd");
  writeFile(path, "earlier");
  const Views v = filledViews();
  const std::string saved = sampleFile(linText(*v.lin));
  safefile::setSyncCall(&seamSync);
  const struct {
    int folderErrno, fileErrno;
    TfileOutcome outcome;
    const char* reason;
  } cases[] = {
      {0, 0, TfileOutcome::DONE, ""},
      {EIO, 0, TfileOutcome::NOT_SYNCED, "it was saved, but its folder could not be synced to disk: input/output error"},
      {EINVAL, 0, TfileOutcome::DONE, ""},
      {0, EIO, TfileOutcome::WRITE_FAILED, "it could not be written: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    writeFile(path, "earlier");
    syncs.clear();
    folderSyncErrno = c.folderErrno;
    fileSyncErrno = c.fileErrno;
    TdataIO io;
    const uint32_t rows = io.saveLinearToFile(v.lin, path);
    EXPECT_EQ(io.result().outcome, c.outcome);
    EXPECT_EQ(io.result().reason(), c.reason);
    EXPECT_EQ(io.result().good(), c.fileErrno == 0);
    EXPECT_EQ(rows, c.fileErrno == 0 ? v.lin->size() : 0u);
    EXPECT_EQ(readGz(path), c.fileErrno == 0 ? saved : "earlier");
    EXPECT_EQ(dirEntries(tmp.path("")), std::vector<std::string>{"keep.kvd"});
    ASSERT_FALSE(syncs.empty());
    EXPECT_EQ(syncs[0].substr(0, syncs[0].find(' ')), "file:");
    EXPECT_NE(syncs[0].find(".tmp"), std::string::npos) << "the file is synced before the rename";
    if (c.fileErrno == 0) EXPECT_EQ(syncs, (std::vector<std::string>{syncs[0], "folder: keep.kvd"}));
    else EXPECT_EQ(syncs.size(), 1u);
  }
  safefile::setSyncCall(nullptr);
}

namespace {

/// The memory seam: plenty for the first plentyAnswers questions, then `scarce`.
int memoryAnswers = 0;
int plentyAnswers = 0;
uint64_t scarce = 0;
uint64_t seamMemory() { return memoryAnswers++ < plentyAnswers ? UINT64_MAX / 2 : scarce; }

}  // namespace

// A file whose rows would not fit into the memory the system can give is refused early, 0 with
// the caller's rows kept, without a pass of its own over the file: at the first check by the
// memory of the rows read per byte of the file, extrapolated to the file's size, and at a later
// check as the rows outgrow what is free. The length line is never trusted: one that claims
// 100 GB loads in the memory its rows take. A small load asks nothing.
TEST(SampleFile, RowsThatWouldNotFitAreRefusedEarly) {
  constexpr int ROWS = 40000;        // two checks and a half
  constexpr int LONG_ROWS = 300000;  // the first check after less than a tenth of the file
  constexpr uint64_t MiB = uint64_t{1} << 20;
  const auto all = resetRows(ROWS);
  const std::string body = linText(*all);
  TempDir tmp;
  writeFile(tmp.path("honest.kvd"), sampleFile(body), true);
  writeFile(tmp.path("claims.kvd"), "KVFMT01\n100000000000\n" + body, true);
  writeFile(tmp.path("small.kvd"), sampleFile(rowutils::toString(all->front().row)), true);
  writeFile(tmp.path("long.kvd"), sampleFile(linText(*resetRows(LONG_ROWS))), true);
  const struct {
    const char* what;
    const char* file;
    int plenty;
    uint64_t scarce;
    uint32_t rows;
    int answers;  ///< questions asked (-1: not looked at)
  } cases[] = {
      {"fits", "honest.kvd", INT_MAX, 0, ROWS, -1},
      {"a small load asks nothing", "small.kvd", 0, 0, 1, 0},
      {"a length line of 100 GB is not trusted", "claims.kvd", 0, utils::MEMORY_HEADROOM + 1024 * MiB, ROWS, 3},
      {"rows extrapolated to the file's size cannot fit", "long.kvd", 0, utils::MEMORY_HEADROOM + 40 * MiB, 0, 1},
      {"rows outgrow what is free at a later check", "honest.kvd", 1, 0, 0, 2},
  };
  for (const auto& c : cases) {
    memoryAnswers = 0;
    plentyAnswers = c.plenty;
    scarce = c.scarce;
    utils::setMemorySource(&seamMemory);
    Views v = filledViews();
    TdataIO io;
    const uint32_t got = io.loadLinearFile(tmp.path(c.file), v.roots, v.lin);
    utils::setMemorySource(nullptr);
    EXPECT_EQ(got, c.rows) << c.what;
    EXPECT_TRUE(c.rows > 0 || (untouched(v) && io.result().outcome == TfileOutcome::NO_MEMORY)) << c.what;
    EXPECT_TRUE(c.answers < 0 || memoryAnswers == c.answers) << c.what << ": " << memoryAnswers << " questions";
  }
}

// A FIFO or a device is not read as a sample file: the load returns 0 at once and the rows stay,
// whether or not a writer holds the FIFO open (either would block the reader for ever).
TEST(SampleFile, FilesThatAreNotRegularAreRefused) {
  for (const bool writer : {false, true}) {
    if (const auto fifo = childData(writer ? "with a writer" : "reader alone")) {
      const int w = writer ? open(fifo->c_str(), O_RDWR) : -1;  // a writer that sends nothing
      Views v = filledViews();
      TdataIO io;
      const uint32_t rows = io.loadLinearFile(*fifo, v.roots, v.lin);
      if (w >= 0) close(w);
      childResult(std::to_string(rows) + (untouched(v) ? " kept " : " lost ") + io.result().reason());
    }
  }
  TempDir tmp;
  const std::string fifo = tmp.path("default.kvd");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool writer : {false, true}) {
    const auto result = runInChild(writer ? "with a writer" : "reader alone", {}, std::chrono::seconds(30), fifo);
    EXPECT_EQ(result, std::optional<std::string>("0 kept it is not a regular file")) << (writer ? "with" : "without") << " a writer";
  }
  Views v = filledViews();
  EXPECT_EQ(TdataIO().loadLinearFile("/dev/zero", v.roots, v.lin), 0u);
  EXPECT_TRUE(untouched(v));
}

// An empty stream, a foreign one, a missing file and a file of 4 GiB (whose size does not fit
// 32 bits) decode to nothing and empty the views.
TEST(TdataIO, RejectedRawInputEmptiesTheViews) {
  TempDir tmp;
  const std::string big = tmp.path("big.raw");
  std::ofstream(big, std::ios::binary) << "KORVANE.";
  std::error_code ec;
  std::filesystem::resize_file(big, uint64_t{1} << 32, ec);  // sparse: nothing is stored
  const std::vector<uint8_t> foreign{'X', 'O', 'R', 'V', 'A', 'N', 'E', '.', 0x55};
  for (const std::string what : {"empty", "foreign", "missing", "4 GiB"}) {
    if (what == "4 GiB" && ec) GTEST_SKIP() << "no sparse file: " << ec.message();
    Views v = filledViews();
    const unsigned n = what == "empty"     ? TdataIO().loadRawData({}, v.events, v.roots, v.lin)
                       : what == "foreign" ? TdataIO().loadRawData(foreign, v.events, v.roots, v.lin)
                       : what == "missing" ? TdataIO().loadRawFile(tmp.path("no.raw"), v.events, v.roots, v.lin)
                                           : TdataIO().loadRawFile(big, v.events, v.roots, v.lin);
    EXPECT_EQ(n, 0u) << what;
    EXPECT_TRUE(v.events->empty() && v.roots->empty() && v.lin->empty()) << what;
  }
}

// ---------------------------------------------------------------- round trips

namespace {

/// Decode, save, load, save again: both files hold the same text, the loaded flat list equals
/// the decoded one, and so does the list of the same file stored uncompressed.
void expectRoundTrip(const Views& v, const std::string& what) {
  ASSERT_FALSE(v.lin->empty()) << what;
  expectConsistent(*v.lin);
  TempDir tmp;
  ASSERT_EQ(TdataIO().saveLinearToFile(v.lin, tmp.path("a.kvd")), v.lin->size()) << what;
  const std::string first = readGz(tmp.path("a.kvd"));
  EXPECT_EQ(first, sampleFile(linText(*v.lin))) << what;
  Views l;
  ASSERT_EQ(TdataIO().loadLinearFile(tmp.path("a.kvd"), l.roots, l.lin), v.lin->size()) << what;
  EXPECT_EQ(compareLin(*v.lin, *l.lin), "") << what;
  EXPECT_EQ(l.roots->size(), v.roots->size()) << what;
  ASSERT_EQ(TdataIO().saveLinearToFile(l.lin, tmp.path("b.kvd")), v.lin->size()) << what;
  const std::string second = readGz(tmp.path("b.kvd"));
  EXPECT_TRUE(first == second) << what << "\n" << firstDifference(first, second);
  writeFile(tmp.path("plain.kvd"), first);
  Views p;
  EXPECT_EQ(TdataIO().loadLinearFile(tmp.path("plain.kvd"), p.roots, p.lin), v.lin->size()) << what;
  EXPECT_EQ(compareLin(*v.lin, *p.lin), "") << what;
}

}  // namespace

class Capture : public ::testing::TestWithParam<std::string> {
 protected:
  std::string file(const std::string& ext) const { return captureDir() + "/" + GetParam() + ext; }
};

TEST(CaptureSet, CapturesArePresent) { EXPECT_GE(captureNames().size(), 4u) << captureDir(); }

TEST_P(Capture, FlatListEqualsGoldenAndRoundTrips) {
  const auto raw = readBytes(file(".raw"));
  Views v;
  std::vector<size_t> progress;
  TdataIO io;
  io.rawDataToEventVec(raw, v.events, [&](size_t pos) { progress.push_back(pos); });
  ASSERT_GE(progress.size(), v.events->size());  // runs between packets report progress too
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LE(progress.back(), raw.size());
  io.eventVecToTreeRootVec(v.events, v.roots);
  io.treeRootVecToLinVec(v.roots, v.lin);
  const std::string rows = linText(*v.lin);
  const std::string want = readFile(file(".rows.txt"));
  EXPECT_EQ(rows, want) << firstDifference(want, rows);

  // The one-call forms give the same flat list.
  Views f, d;
  EXPECT_EQ(TdataIO().loadRawFile(file(".raw"), f.events, f.roots, f.lin), v.lin->size());
  EXPECT_EQ(TdataIO().loadRawData(raw, d.events, d.roots, d.lin), v.lin->size());
  EXPECT_EQ(compareLin(*v.lin, *f.lin), "");
  EXPECT_EQ(compareLin(*v.lin, *d.lin), "");
  expectRoundTrip(v, GetParam());
}

namespace {

/// Reads a sample file cut at first, first + stride, ... and whole, as a caller with rows on
/// screen does. Every cut from the second byte on is said to end early and gives exactly the
/// complete row lines that zlib's inflate makes of its bytes: the line the cut split is never a
/// row. A cut before the first complete row keeps the caller's rows. everyRow: every row is
/// compared, else the count and the last row.
void expectCutsGiveTheirCompleteRows(const std::string& packed, size_t first, size_t stride, bool everyRow) {
  auto lineCount = [](const std::string& text) {  // with memchr: std::count is slow unoptimised
    size_t n = 0;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++n;
    return n;
  };
  TempDir tmp;
  const std::string path = tmp.path("cut.kvd");
  for (size_t cut = first; cut <= packed.size(); cut = cut == packed.size() ? cut + 1 : std::min(cut + stride, packed.size())) {
    writeFile(path, packed.substr(0, cut));
    Views c = filledViews();
    TdataIO io;
    const size_t rows = io.swapInLinearFile(path, c.roots, c.lin);
    const std::string what = "cut at " + std::to_string(cut) + " of " + std::to_string(packed.size());
    if (cut < 2) {  // no byte, or one byte read as a plain file
      ASSERT_EQ(io.result().outcome, cut == 0 ? TfileOutcome::EMPTY : TfileOutcome::NOT_SAMPLE) << what;
      ASSERT_TRUE(untouched(c)) << what;
      continue;
    }
    const std::string complete = completeRows(inflated(packed.substr(0, cut)));
    ASSERT_EQ(io.result().outcome, cut == packed.size() ? TfileOutcome::DONE : TfileOutcome::CUT_SHORT) << what;
    ASSERT_EQ(rows, lineCount(complete)) << what;
    if (rows == 0) {
      ASSERT_TRUE(untouched(c)) << what;
      ASSERT_EQ(io.result().reason(), "the file ends early (it was cut short), before its first complete row") << what;
      continue;
    }
    ASSERT_EQ(io.result().rows, rows) << what;
    if (everyRow) {
      ASSERT_EQ(withoutCounts(linText(*c.lin)), withoutCounts(complete)) << what;
      expectConsistent(*c.lin);
    } else {  // the last row is the last complete line
      const size_t lastLine = complete.rfind('\n', complete.size() - 2);
      ASSERT_EQ(withoutCounts(rowutils::toString(c.lin->back().row)),
                withoutCounts(complete.substr(lastLine == std::string::npos ? 0 : lastLine + 1)))
          << what;
    }
  }
}

}  // namespace

// A sample file cut at any byte gives the complete rows before the cut and says it ends early:
// every cut of a file up to EVERY_CUT bytes, about 200 of a larger one. A flipped bit never
// crashes or hangs the reader: the file is refused whole, the caller's rows kept; or, where the
// bit does not matter (a header field), read whole; or, where the damaged data seems to stop
// before its end, read as a file cut short.
TEST_P(Capture, CutAndDamagedFilesGiveCompleteRowsOrNone) {
  constexpr size_t EVERY_CUT = 4096;
  Views v = decodeRaw(readBytes(file(".raw")));
  TempDir tmp;
  ASSERT_GT(TdataIO().saveLinearToFile(v.lin, tmp.path("a.kvd")), 0u);
  const std::string packed = readFile(tmp.path("a.kvd"));
  const std::string full = linText(*v.lin);
  const size_t step = std::max<size_t>(1, packed.size() / 200);
  expectCutsGiveTheirCompleteRows(packed, 0, packed.size() <= EVERY_CUT ? 1 : step, true);
  for (size_t pos = 10; pos < packed.size(); pos += step) {
    std::string bad = packed;
    bad[pos] = static_cast<char>(bad[pos] ^ (1 << (pos % 8)));
    writeFile(tmp.path("flip.kvd"), bad);
    Views c = filledViews();
    TdataIO io;
    if (io.loadLinearFile(tmp.path("flip.kvd"), c.roots, c.lin) == 0) {
      EXPECT_TRUE(untouched(c)) << "flip at " << pos;
      EXPECT_NE(io.result().outcome, TfileOutcome::DONE) << "flip at " << pos;
    } else if (io.result().outcome == TfileOutcome::CUT_SHORT) {
      expectConsistent(*c.lin);
    } else {
      EXPECT_EQ(io.result().outcome, TfileOutcome::DONE) << "flip at " << pos;
      EXPECT_EQ(linText(*c.lin), full) << "flip at " << pos;
    }
  }
}

// The sample file shipped with the program, cut at every 7th byte (among them 8995, 26145 and
// 28266, which zlib's gz functions take for whole files).
// Each load takes a while under the sanitizers: the cuts are dealt out to SHARDS cases that run
// side by side.
class DefaultSampleCuts : public ::testing::TestWithParam<int> {
 public:
  static constexpr int SHARDS = 8;
};

TEST_P(DefaultSampleCuts, EverySeventhByte) {
  constexpr size_t STRIDE = 7;
  const std::string packed = readFile(std::string(KV_TEST_DATA_DIR) + "/../../default.kvd");
  ASSERT_GT(packed.size(), 28266u);
  expectCutsGiveTheirCompleteRows(packed, STRIDE * static_cast<size_t>(GetParam()), STRIDE * DefaultSampleCuts::SHARDS, false);
}

INSTANTIATE_TEST_SUITE_P(Shard, DefaultSampleCuts, ::testing::Range(0, DefaultSampleCuts::SHARDS));

INSTANTIATE_TEST_SUITE_P(Real, Capture, ::testing::ValuesIn(captureNames()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           std::string n = p.param;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Capture);

// Damage found only at the end of the stream (a wrong check value) refuses the file whole: no
// row made of the data before it reaches the caller. So does a data error in the middle.
TEST(SampleFile, DamagedStreamIsRefusedWhole) {
  const auto one = readBytes(captureDir() + "/" + captureNames().at(0) + ".raw");
  std::vector<uint8_t> raw(one);
  for (int i = 0; i < 30; ++i) raw.insert(raw.end(), one.begin() + 8, one.end());
  Views v = decodeRaw(raw);
  TempDir tmp;
  ASSERT_GT(TdataIO().saveLinearToFile(v.lin, tmp.path("a.kvd")), 0u);
  const std::string packed = readFile(tmp.path("a.kvd"));
  std::string badCheck = packed;
  badCheck[packed.size() - 8] = static_cast<char>(badCheck[packed.size() - 8] ^ 0x01);  // CRC-32 trailer
  std::string badLength = packed;
  badLength[packed.size() - 1] = static_cast<char>(badLength[packed.size() - 1] ^ 0x01);  // length trailer
  std::string badMiddle = packed;
  for (size_t i = 0; i < 64; ++i) badMiddle[packed.size() / 2 + i] = static_cast<char>(i * 37);
  for (const auto& [what, content] : {std::pair{"check value", badCheck}, std::pair{"length", badLength},
                                      std::pair{"64 bytes in the middle", badMiddle}}) {
    writeFile(tmp.path("bad.kvd"), content);
    Views c = filledViews();
    TdataIO io;
    EXPECT_EQ(io.swapInLinearFile(tmp.path("bad.kvd"), c.roots, c.lin), 0u) << what;
    EXPECT_TRUE(untouched(c)) << what;
    EXPECT_EQ(io.result().outcome, TfileOutcome::DAMAGED) << what;
  }
}

TEST(RandomTraffic, RoundTrips) {
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    usbenc::Bus bus(usbenc::BusConfig{4, false, false});
    usbenc::Host host(bus);
    usbenc::randomTraffic(host, seed, 100);
    expectRoundTrip(decodeRaw(bus.takeStream()), "host traffic, seed " + std::to_string(seed));
  }
  usbenc::RandomOptions opt;
  opt.faultRate = 0.2;
  opt.unpredictable = true;
  opt.oddPackets = true;
  opt.maxPayload = 64;
  for (uint64_t seed = 1; seed <= 6; ++seed)
    expectRoundTrip(decodeRaw(usbenc::encode(usbenc::randomEvents(seed, 3000, opt)).stream),
                    "odd events, seed " + std::to_string(seed));
  expectRoundTrip(decodeRaw(usbenc::largeCapture(size_t{512} << 10, 7)), "large capture, seed 7");
}
