// Memory of a decode: heap bytes per packet row of the three views, peak resident memory, and the
// memory estimate of the decode's checks against that peak.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "bench_common.h"
#include "kvexthrd.h"
#include "kvmemory.h"

namespace {

using kvbench::Workload;

// One decode per iteration into a fresh pipeline object. Heap per packet row, by mallinfo2:
// (heap after the decode - heap before it - raw buffer - payload bytes) / packet rows, so
// allocator overhead, vector slack and the group rows all count. Peak RSS is the high-water
// mark from just before the decode (raw buffer loaded) to its end.
void decodeMemory(benchmark::State& st, const Workload& w) {
  kvbench::ensureCached(w);
  kvbench::dropLoaded();
  double perRow = 0, peak = 0, heapMB = 0, rawMB = 0, payloadMB = 0, packets = 0;
  bool peakReset = false;
  for (auto _ : st) {
    kvbench::trimHeap();
    const size_t before = kvbench::heapInUse();
    auto raw = std::make_unique<std::vector<uint8_t>>(kvbench::readWorkload(w));
    auto ex = std::make_unique<TexThread>();
    peakReset = kvbench::resetPeakRss();
    const auto t0 = std::chrono::steady_clock::now();
    ex->startDecode(raw.get());
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    const size_t after = kvbench::heapInUse();
    peak = static_cast<double>(kvbench::peakRss());
    const kvbench::RowCounts c = kvbench::countRows(*ex->pEventVec());
    const double rows = static_cast<double>(c.packets);
    const double grown = static_cast<double>(after) - static_cast<double>(before);
    perRow = (grown - static_cast<double>(raw->capacity()) - static_cast<double>(c.payloadBytes)) / rows;
    heapMB = kvbench::megabytes(grown);
    rawMB = kvbench::megabytes(static_cast<double>(raw->size()));
    payloadMB = kvbench::megabytes(static_cast<double>(c.payloadBytes));
    packets = rows;
    ex.reset();
    raw.reset();
  }
  st.counters["size_MB"] = rawMB;
  st.counters["packet_rows"] = packets;
  st.counters["payload_MB"] = payloadMB;
  st.counters["heap_grown_MB"] = heapMB;
  st.counters["heap_B_per_packet_row"] = perRow;
  st.counters["peak_RSS_MB"] = kvbench::megabytes(peak);
  if (!peakReset)
    st.SetLabel("peak RSS of the whole process (cannot reset it here)");
}

/// Resident memory of the process now (VmRSS), in bytes.
size_t rssNow() {
  unsigned long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2)
      resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The system as the decode's memory checks see it through the seam: `freeAtStart` bytes free when
// the decode began, less the resident memory the decode has taken since.
uint64_t freeAtStart = 0;
size_t rssAtStart = 0;
uint64_t shrinkingFree() {
  const size_t rss = rssNow();
  const uint64_t taken = rss > rssAtStart ? rss - rssAtStart : 0;
  return freeAtStart > taken ? freeAtStart - taken : 0;
}

// Whether the memory checks let a decode of raw run with `free` bytes free at its start.
bool decodeRunsWith(const std::vector<uint8_t>& raw, uint64_t free) {
  kvbench::trimHeap();
  auto ex = std::make_unique<TexThread>();
  freeAtStart = free;
  rssAtStart = rssNow();
  utils::setMemorySource(&shrinkingFree);
  ex->startDecode(&raw);
  utils::setMemorySource(nullptr);
  return ex->getSucceeded();
}

// The memory estimate against the real peak. The real peak is the resident memory that an
// unchecked decode takes beyond what the process held before it (the raw stream loaded). The
// estimate is the least memory free at the start with which the decode's checks let it run (to
// 1 % or 1 MiB, by bisection through the memory seam, which reports that memory less what the
// decode has taken since it began); it includes the headroom that the checks keep free. A ratio
// a little above 1 is a close estimate; far above it, decodes that would fit are refused; below
// 1, a decode can run the system out of memory.
void decodeEstimate(benchmark::State& st, const Workload& w) {
  constexpr uint64_t MiB = uint64_t{1} << 20;
  const std::vector<uint8_t> raw = kvbench::readWorkload(w);
  double peak = 0, least = 0;
  for (auto _ : st) {
    const auto t0 = std::chrono::steady_clock::now();
    kvbench::trimHeap();
    const size_t before = rssNow();
    if (!kvbench::resetPeakRss())
      st.SetLabel("peak RSS of the whole process (cannot reset it here)");
    {
      auto ex = std::make_unique<TexThread>();
      ex->startDecode(&raw);
      const size_t high = kvbench::peakRss();
      peak = static_cast<double>(high > before ? high - before : 0);
    }
    uint64_t lo = 0, hi = MiB;
    while (!decodeRunsWith(raw, hi))
      hi *= 2;
    while (hi - lo > std::max(hi / 100, MiB)) {
      const uint64_t mid = lo + (hi - lo) / 2;
      (decodeRunsWith(raw, mid) ? hi : lo) = mid;
    }
    least = static_cast<double>(hi);
    st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  st.counters["size_MB"] = kvbench::megabytes(static_cast<double>(raw.size()));
  st.counters["peak_MB"] = kvbench::megabytes(peak);
  st.counters["estimate_MB"] = kvbench::megabytes(least);
  st.counters["headroom_MB"] = kvbench::megabytes(static_cast<double>(utils::MEMORY_HEADROOM));
  st.counters["estimate_per_peak"] = least / peak;
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& w : kvbench::workloads())
    kvbench::registerOn("DecodeMemory", w, decodeMemory);
  kvbench::registerOn("DecodeEstimate", kvbench::workload("a"), decodeEstimate);
  return kvbench::runMain(argc, argv);
}
