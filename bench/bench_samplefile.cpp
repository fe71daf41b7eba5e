// Sample-file benchmark: saving and loading a decoded capture. The save as built
// (TdataIO::saveLinearToFile), the save on one core through gzwrite (main's path before the
// parallel writer, copied here as the reference), the save through the parallel gzip writer, and
// `gzip -6` of the same body as a command; then the load of the files written both ways.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench_common.h"
#include "kvdataio.h"
#include "kvexthrd.h"
#include "kvgzpar.h"
#include "kvrowutils.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kvbench::Workload;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The decoded views of one workload at a time.
struct Decoded {
  std::string label;
  std::unique_ptr<TexThread> ex;
};

Decoded& decoded(const Workload& w) {
  static Decoded d;
  if (d.label != w.label()) {
    d.ex.reset();
    d.ex = std::make_unique<TexThread>();
    d.ex->startDecode(&kvbench::loaded(w).raw);
    kvbench::dropLoaded();
    d.label = w.label();
  }
  return d;
}

std::string filePath(const Workload& w, const char* suffix) { return kvbench::ensureCached(w) + suffix; }

/// The sample file's head and body as saveLinearToFile builds them.
struct Text {
  std::string head, body;
  uint32_t rows = 0;
};
Text sampleText(const TlinRowVec& lin) {
  Text t;
  for (const auto& entry : lin) {
    if (!entry.row) continue;
    t.body += rowutils::toString(entry.row);
    ++t.rows;
  }
  t.head = std::string(TdataIO::FILE_MAGIC, TdataIO::FILE_MAGIC_LEN) + std::to_string(t.body.size()) + "\n";
  return t;
}

/// Peak resident memory of a step above what the process held when it began.
class PeakMemory {
 public:
  PeakMemory() {
    kvbench::trimHeap();
    reset = kvbench::resetPeakRss();
    base = kvbench::peakRss();
  }
  double extraMB() const {
    const size_t peak = kvbench::peakRss();
    return kvbench::megabytes(peak > base ? static_cast<double>(peak - base) : 0.0);
  }
  bool reset = false;

 private:
  size_t base = 0;
};

/// Figures one benchmark hands to a later one, by workload label.
std::map<std::string, double>& gzip6Seconds() {
  static std::map<std::string, double> m;
  return m;
}
std::map<std::string, double>& gzwriteSeconds() {
  static std::map<std::string, double> m;
  return m;
}

// ---- the save as built -------------------------------------------------------------------

void saveAsBuilt(benchmark::State& st, const Workload& w) {
  const auto lin = decoded(w).ex->pLinearRowVec();
  const std::string path = filePath(w, ".kvd");
  double t = 0, peak = 0;
  uint32_t rows = 0;
  bool peakReset = true;
  for (auto _ : st) {
    const PeakMemory mem;
    TdataIO io;
    const auto t0 = Clock::now();
    rows = io.saveLinearToFile(lin, path);
    const double s = since(t0);
    st.SetIterationTime(s);
    t += s;
    peak = mem.extraMB();
    peakReset = mem.reset;
  }
  const double it = static_cast<double>(st.iterations());
  st.counters["rows"] = rows;
  st.counters["file_MB"] = kvbench::megabytes(static_cast<double>(std::filesystem::file_size(path)));
  st.counters["rows_per_s"] = rows * it / t;
  st.counters["peak_extra_MB"] = peak;
  if (!peakReset) st.SetLabel("peak of the whole process (cannot reset it here)");
}

// ---- the two save paths compared: the text, its compression and write, fsync, rename ------

/// REFERENCE ONLY: main's TdataIO::saveLinearToFile before the parallel writer (gzdopen on a
/// temporary file, gzwrite in pieces below 2^31 bytes on this thread, gzclose, fsync), kept here
/// to measure the save as it was. Seconds of the compression and write; below 0 on a failure.
double writeGzwrite(const Text& text, const std::string& tmp) {
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  const int syncFd = fd >= 0 ? dup(fd) : -1;
  gzFile f = syncFd >= 0 ? gzdopen(fd, "wb") : nullptr;
  if (!f) return -1;
  const auto t0 = Clock::now();
  bool ok = true;
  constexpr size_t PIECE = size_t{1} << 30;
  for (const std::string* s : {&text.head, &text.body})
    for (size_t i = 0; ok && i < s->size(); i += PIECE) {
      const auto n = static_cast<unsigned>(std::min(PIECE, s->size() - i));
      ok = gzwrite(f, s->data() + i, n) == static_cast<int>(n);
    }
  ok = gzclose(f) == Z_OK && ok;
  const double s = since(t0);
  ok = fsync(syncFd) == 0 && ok;
  ok = close(syncFd) == 0 && ok;
  return ok ? s : -1;
}

/// The same with the parallel gzip writer on every core.
double writeParallel(const Text& text, const std::string& tmp) {
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  const std::string_view pieces[] = {text.head, text.body};
  const auto t0 = Clock::now();
  bool ok = gzipWriteParallel(fd, pieces, {}) == 0;
  const double s = since(t0);
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  return ok ? s : -1;
}

void saveWith(benchmark::State& st, const Workload& w, const char* suffix,
              double (*write)(const Text&, const std::string&)) {
  const auto lin = decoded(w).ex->pLinearRowVec();
  const std::string path = filePath(w, suffix);
  const std::string tmp = path + ".tmp";
  double tSave = 0, tWrite = 0, peak = 0, bodyMB = 0;
  bool peakReset = true;
  for (auto _ : st) {
    const PeakMemory mem;
    const auto t0 = Clock::now();
    const Text text = sampleText(*lin);
    const double w1 = write(text, tmp);
    if (w1 < 0) {
      st.SkipWithError(("cannot write " + tmp).c_str());
      return;
    }
    tWrite += w1;
    std::filesystem::rename(tmp, path);
    const double s = since(t0);
    st.SetIterationTime(s);
    tSave += s;
    peak = mem.extraMB();
    peakReset = mem.reset;
    bodyMB = kvbench::megabytes(static_cast<double>(text.body.size()));
  }
  const double it = static_cast<double>(st.iterations());
  st.counters["body_MB"] = bodyMB;
  st.counters["file_MB"] = kvbench::megabytes(static_cast<double>(std::filesystem::file_size(path)));
  st.counters["compress_s"] = tWrite / it;
  st.counters["peak_extra_MB"] = peak;
  if (!peakReset) st.SetLabel("peak of the whole process (cannot reset it here)");
  if (write == writeGzwrite) {
    gzwriteSeconds()[w.label()] = tWrite / it;
  } else {
    st.counters["threads"] = std::thread::hardware_concurrency();
    if (gzwriteSeconds().count(w.label())) st.counters["vs_gzwrite"] = tWrite / it / gzwriteSeconds()[w.label()];
    if (gzip6Seconds().count(w.label())) {
      st.counters["vs_gzip6"] = tWrite / it / gzip6Seconds()[w.label()];
      st.counters["save_vs_gzip6"] = tSave / it / gzip6Seconds()[w.label()];
    }
  }
}

void saveGzwrite(benchmark::State& st, const Workload& w) { saveWith(st, w, ".gzwrite.kvd", writeGzwrite); }
void saveParallel(benchmark::State& st, const Workload& w) { saveWith(st, w, ".parallel.kvd", writeParallel); }

// ---- gzip -6 of the same body, as a command ------------------------------------------------

/// A "kB" figure of a /proc status file, in bytes; 0 when it cannot be read (the process ended).
size_t statusBytes(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return static_cast<size_t>(std::strtoull(line.c_str() + key.size() + 1, nullptr, 10)) * 1024;
  return 0;
}

void gzip6(benchmark::State& st, const Workload& w) {
  const std::string bodyPath = filePath(w, ".body.txt");
  const std::string outPath = filePath(w, ".body.txt.gz");
  {
    const Text text = sampleText(*decoded(w).ex->pLinearRowVec());
    const int fd = open(bodyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write(fd, text.body.data(), text.body.size()) == static_cast<ssize_t>(text.body.size());
    if ((fd >= 0 && close(fd) != 0) || !ok) {
      st.SkipWithError(("cannot write " + bodyPath).c_str());
      return;
    }
  }
  double t = 0, peakMB = 0;
  for (auto _ : st) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string a0 = "gzip", a1 = "-6", a2 = "-c";
    std::string a3 = bodyPath;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "gzip", &fa, nullptr, argv, environ) != 0) {
      st.SkipWithError("cannot run gzip");
      posix_spawn_file_actions_destroy(&fa);
      return;
    }
    // The child's own high-water mark, read while it runs: the rusage of wait4 would also count
    // this process's memory, which the spawned child shares until its exec.
    std::atomic<bool> ended{false};
    size_t hwm = 0;
    std::thread watch([&] {
      const std::string status = "/proc/" + std::to_string(pid) + "/status";
      while (!ended.load()) {
        if (const size_t b = statusBytes(status, "VmHWM")) hwm = std::max(hwm, b);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = since(t0);
    ended = true;
    watch.join();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      st.SkipWithError("gzip failed");
      return;
    }
    st.SetIterationTime(s);
    t += s;
    peakMB = kvbench::megabytes(static_cast<double>(hwm));
  }
  const double it = static_cast<double>(st.iterations());
  gzip6Seconds()[w.label()] = t / it;
  st.counters["body_MB"] = kvbench::megabytes(static_cast<double>(std::filesystem::file_size(bodyPath)));
  st.counters["file_MB"] = kvbench::megabytes(static_cast<double>(std::filesystem::file_size(outPath)));
  st.counters["peak_MB"] = peakMB;  // of the gzip process
  std::filesystem::remove(bodyPath);
  std::filesystem::remove(outPath);
}

// ---- the load ----------------------------------------------------------------------------

void loadFile(benchmark::State& st, const Workload& w, const char* suffix) {
  const std::string path = filePath(w, suffix);
  if (!std::filesystem::exists(path)) {
    st.SkipWithError("no file to load: its save did not run");
    return;
  }
  double t = 0, peak = 0;
  uint32_t rows = 0;
  bool peakReset = true;
  for (auto _ : st) {
    auto roots = std::make_shared<TrowVec>();
    auto lin = std::make_shared<TlinRowVec>();
    const PeakMemory mem;
    TdataIO io;
    const auto t0 = Clock::now();
    rows = io.loadLinearFile(path, roots, lin);
    const double s = since(t0);
    st.SetIterationTime(s);
    t += s;
    peak = mem.extraMB();
    peakReset = mem.reset;
    lin.reset();  // freeing the rows is not part of the load
    roots.reset();
  }
  const double it = static_cast<double>(st.iterations());
  const double fileMB = kvbench::megabytes(static_cast<double>(std::filesystem::file_size(path)));
  st.counters["rows"] = rows;
  st.counters["file_MB"] = fileMB;
  st.counters["rows_per_s"] = rows * it / t;
  st.counters["file_MB_per_s"] = fileMB * it / t;
  st.counters["peak_extra_MB"] = peak;
  if (!peakReset) st.SetLabel("peak of the whole process (cannot reset it here)");
}

void loadGzwrite(benchmark::State& st, const Workload& w) { loadFile(st, w, ".gzwrite.kvd"); }
void loadParallel(benchmark::State& st, const Workload& w) { loadFile(st, w, ".parallel.kvd"); }

/// Workload c sized to about 5 M rows (a 175 MB body, a long capture of a desktop session),
/// unless KV_BENCH_MB sets every workload's size.
const Workload& fiveMillionRows() {
  static std::deque<Workload> keep;
  const Workload& c = kvbench::workload("c");
  const char* mb = std::getenv("KV_BENCH_MB");
  if (mb && *mb) return c;
  Workload w = c;
  w.bytes = 36'000'000;
  keep.push_back(w);
  return keep.back();
}

}  // namespace

int main(int argc, char** argv) {
  // The figures that have targets are those of (a); the ~5 M-row file of (c) is the one the
  // parallel writer is measured on against gzip -6.
  for (const Workload* w : {&kvbench::workload("a"), &fiveMillionRows()}) {
    kvbench::registerOn("SaveSampleFile", *w, saveAsBuilt);
    kvbench::registerOn("SaveGzwriteReference", *w, saveGzwrite);
    kvbench::registerOn("Gzip6Command", *w, gzip6);
    kvbench::registerOn("SaveParallel", *w, saveParallel);
    kvbench::registerOn("LoadSampleFile/gzwrite", *w, loadGzwrite);
    kvbench::registerOn("LoadSampleFile/parallel", *w, loadParallel);
  }
  return kvbench::runMain(argc, argv);
}
