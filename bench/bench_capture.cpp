// Capture read-out benchmark: a saturated bus captured through the capture thread from the
// probe simulator, whose endpoint serves every read in full at once.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "kvlothrd.h"
#include "kvxo2dat.h"
#include "probesim_control.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kvbench::Workload;

/// A run request is taken at once, and the USB layer's waits of the initialisation are short:
/// only the capture's reads are timed.
const TloWaits BENCH_WAITS{1ms, 40, 2000};
constexpr uint32_t GRANULE = 1024;
constexpr auto READY_DEADLINE = 60s;

bool pollUntil(const std::function<bool()>& cond, std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!cond()) {
    if (Clock::now() > end)
      return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

/// A capture thread on a simulated probe streaming the workload's raw stream from its cache file.
struct Probe {
  std::string label;
  std::unique_ptr<TloThread> lo;
  std::vector<uint8_t> stream;
};

Probe& probe(const Workload& w) {
  static Probe p;
  if (p.label == w.label())
    return p;
  p.lo.reset();
  p.label = w.label();
  p.stream = kvbench::readWorkload(w);
  char sum[16];
  std::snprintf(sum, sizeof sum, "0x%08X", static_cast<unsigned>(fpgaConfigChecksum));
  const std::string err = ProbeSimControl::configure(std::string("reenum_delay_ms = 20\n[probe]\neeprom_checksum = ") +
                                                     sum + "\ncapture_file = " + kvbench::ensureCached(w) + "\n");
  if (!err.empty()) {
    std::fprintf(stderr, "bench_capture: %s\n", err.c_str());
    return p;
  }
  p.lo = std::make_unique<TloThread>(TloMode::library, BENCH_WAITS);
  if (!pollUntil([] { return p.lo->getHardwareStatus() == HW_STATUS_OK; }, READY_DEADLINE)) {
    p.lo.reset();
    return p;
  }
  // The simulator reads its stream file at the first capture start: not timed.
  p.lo->setNeeded(GRANULE);
  p.lo->setRun(true);
  pollUntil([] { return p.lo->consumeDone(); }, READY_DEADLINE);
  return p;
}

// One capture of the whole stream (rounded down to whole KBytes), from the run request to the
// last byte counted. Counters: the capture's MB per second and its size.
void captureSaturated(benchmark::State& st, const Workload& w) {
  Probe& p = probe(w);
  if (!p.lo) {
    st.SkipWithError("the simulated probe did not come up");
    return;
  }
  const uint32_t size = static_cast<uint32_t>(p.stream.size() / GRANULE * GRANULE);
  double total = 0;
  for (auto _ : st) {
    p.lo->setNeeded(size);
    const auto t0 = Clock::now();
    p.lo->setRun(true);
    if (!pollUntil([&] { return p.lo->getCaptureCount() >= size; }, READY_DEADLINE)) {
      st.SkipWithError("the capture did not fill its buffer");
      return;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    st.SetIterationTime(s);
    total += s;
    if (!pollUntil([&] { return p.lo->consumeDone(); }, READY_DEADLINE) ||
        std::memcmp(p.lo->pRawData().data(), p.stream.data(), size) != 0) {
      st.SkipWithError("the captured bytes differ from the stream");
      return;
    }
  }
  st.counters["capture_MB"] = kvbench::megabytes(size);
  st.counters["MB_per_s"] = kvbench::megabytes(size) * static_cast<double>(st.iterations()) / total;
}

// From the run request to the first bytes counted, with a 64 KiB buffer and with the largest:
// the buffer's room is reserved without being written, so its size should cost no time. Each
// capture is stopped at its first bytes. Counter: that time in milliseconds.
void captureStart(benchmark::State& st, const Workload& w, uint32_t size) {
  Probe& p = probe(w);
  if (!p.lo) {
    st.SkipWithError("the simulated probe did not come up");
    return;
  }
  double total = 0;
  for (auto _ : st) {
    // A capture that a stop made beforehand ends at once: the count starts again from 0.
    p.lo->setStop(true);
    p.lo->setRun(true);
    pollUntil([&] { return p.lo->consumeDone(); }, READY_DEADLINE);
    p.lo->setNeeded(size);
    const auto t0 = Clock::now();
    p.lo->setRun(true);
    bool ended = false;
    if (!pollUntil([&] { return p.lo->getCaptureCount() > 0 || (ended = p.lo->consumeDone()); }, READY_DEADLINE) ||
        ended) {
      st.SkipWithError("no bytes came: the memory check refused the buffer, or the probe sent nothing");
      return;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    st.SetIterationTime(s);
    total += s;
    p.lo->setStop(true);
    pollUntil([&] { return p.lo->consumeDone(); }, READY_DEADLINE);
  }
  st.counters["first_bytes_ms"] = total * 1e3 / static_cast<double>(st.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  // The probe is the simulator: without it in place of libusb, the program runs itself again
  // with it (before any thread starts).
  if (!ProbeSimControl::loaded() && std::getenv("KV_BENCH_SIM_EXEC") == nullptr) {
    setenv("KV_BENCH_SIM_EXEC", "1", 1);
    const char* old = std::getenv("LD_LIBRARY_PATH");
    const std::string path = ProbeSimControl::libraryDir() + (old && *old ? std::string(":") + old : "");
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("bench_capture: exec");
    return 1;
  }
  if (!ProbeSimControl::loaded()) {
    std::fprintf(stderr, "bench_capture: the probe simulator is not the libusb in use\n");
    return 1;
  }
  kvbench::registerOn("CaptureSaturated", kvbench::workload("a"), captureSaturated);
  kvbench::registerOn("CaptureStart64KiB", kvbench::workload("a"),
                      [](benchmark::State& st, const Workload& w) { captureStart(st, w, 64 * 1024); });
  kvbench::registerOn("CaptureStartLargest", kvbench::workload("a"),
                      [](benchmark::State& st, const Workload& w) { captureStart(st, w, TloThread::MAX_NEEDED); });
  const int rc = kvbench::runMain(argc, argv);
  probe(kvbench::workload("a")).lo.reset();
  return rc;
}
