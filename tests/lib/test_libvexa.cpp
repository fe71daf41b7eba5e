// Tests of libvexacore's exports on the probe simulator: version, a handle without a probe, row
// read-out of a loaded sample file, and captures decoded through the library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kvboxes.h"
#include "kvexthrd.h"
#include "kvlothrd.h"
#include "kvmemory.h"
#include "libvexa.h"
#include "probesim_control.h"
#include "sw_sniff/child_helpers.h"
#include "sw_sniff/pipe_helpers.h"
#include "workloads.h"

using namespace kvtest;

namespace {

constexpr uint32_t NO_IX = std::numeric_limits<uint32_t>::max();

/// Polls cond until it holds or the deadline (a guard against hangs, wide for the sanitizers).
bool pollUntil(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// A golden capture of the test data: its raw stream and its row lines.
std::string goldenRows(const std::string& name) { return readFile(captureDir() + "/" + name + ".rows.txt"); }

/// Writes the golden rows of a capture as a sample file; returns its path.
std::string writeSampleFile(const TempDir& tmp, const std::string& name) {
  const std::string rows = goldenRows(name);
  const std::string path = tmp.path(name + ".kvd");
  writeFile(path, "KVFMT01\n" + std::to_string(rows.size()) + "\n" + rows, true);
  return path;
}

/// Every row of a handle as its row line, through getPacketDataRow's two-call pattern.
std::string rowLines(void* h) {
  std::string text;
  for (uint32_t i = 0, n = getPacketDataRowCount(h); i < n; ++i) {
    std::vector<char> buf(getPacketDataRow(h, i, nullptr, 0));
    EXPECT_EQ(getPacketDataRow(h, i, buf.data(), static_cast<uint32_t>(buf.size())), buf.size());
    text += buf.data();
  }
  return text;
}

/// A handle on a probe whose captures stream `stream` (written to a file in tmp), with extra
/// scenario keys; null on failure. Returns once the probe is ready.
void* handleStreaming(const TempDir& tmp, const std::vector<uint8_t>& stream, const std::string& keys = "") {
  const std::string streamFile = tmp.path("stream.raw");
  writeFile(streamFile, std::string(stream.begin(), stream.end()));
  if (ProbeSimControl::configure("[probe]\n" + keys + "capture_file=" + streamFile) != "") return nullptr;
  void* h = sniffInit();
  if (h && !pollUntil([h] { return getHardwareStatus(h) == LIBVEXA_HW_STATUS_OK; })) {
    sniffEnd(h);
    return nullptr;
  }
  return h;
}

/// The handle's raw buffer: what the capture thread left behind the front pad.
std::span<const uint8_t> rawBuffer(void* h) { return static_cast<TloThread*>(loh(h))->pRawData(); }

/// The row lines of a direct decode of the first n bytes of stream.
std::string decodedLines(const std::vector<uint8_t>& stream, size_t n) {
  return linText(*decodeRaw(std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n))).lin);
}

/// A handle on a bus without a probe, shared by the suite (sniffInit takes 2 seconds).
class LibNoProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(ProbeSimControl::loaded()) << "libusb is " << ProbeSimControl::libusbPath();
    ASSERT_EQ(ProbeSimControl::configure(""), "");
    h = sniffInit();
  }
  static void TearDownTestSuite() {
    sniffEnd(h);
    h = nullptr;
  }
  void SetUp() override { ASSERT_NE(h, nullptr); }

  static void* h;
};
void* LibNoProbe::h = nullptr;

}  // namespace

// The version array is 41 bytes: the text and two zero bytes; the X form is the text alone.
TEST(LibVersion, SizesAndText) {
  char buf[48];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(version(nullptr, 0), 41u);
  EXPECT_EQ(version(nullptr, 41), 41u);
  EXPECT_EQ(version(buf, 40), 41u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(version(buf, 41), 41u);
  EXPECT_EQ(buf[39], '\0');
  EXPECT_EQ(buf[40], '\0');
  EXPECT_EQ(buf[41], 'x');
  const std::string text(buf);
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "libvexacore DLL/SO,[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4},[0-9]{2}:[0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(text.size(), 39u);
  EXPECT_STREQ(versionX(), text.c_str());
  sniffEnd(nullptr);  // ignored
}

// Without a probe the handle reports status -1 and the serial "unavailable", never raises
// hardware changed, and keeps a run request pending.
TEST_F(LibNoProbe, StatusSerialAndRequests) {
  EXPECT_EQ(getHardwareStatus(h), LIBVEXA_HW_STATUS_NOT_FOUND);
  EXPECT_EQ(getHardwareChanged(h), 0);
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(getSerial(h, nullptr, 0), 12u);
  EXPECT_EQ(getSerial(h, nullptr, 100), 12u);
  EXPECT_EQ(getSerial(h, buf, 11), 12u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(getSerial(h, buf, 12), 12u);
  EXPECT_STREQ(buf, "unavailable");
  EXPECT_EQ(buf[12], 'x');
  EXPECT_STREQ(getSerialX(h), "unavailable");

  EXPECT_EQ(setConnect(h, 1), 0);
  EXPECT_EQ(getRun(h), 0);
  setRun(h, 1);
  EXPECT_EQ(getRun(h), 1);  // nobody takes it up without a probe
  setRun(h, 0);
  EXPECT_EQ(getRun(h), 0);
  setStop(h, 7);
  EXPECT_EQ(getStop(h), 1);
  setStop(h, 0);
  EXPECT_EQ(getStop(h), 0);
  EXPECT_EQ(getCaptureDone(h), 0);
  EXPECT_EQ(getCaptureCount(h), 0u);
  EXPECT_EQ(getHardwareChanged(h), 0);
}

// Rows of a sample file read out as row lines, box strings and row pointers; every form of
// the index and buffer boundaries.
TEST_F(LibNoProbe, RowReadOut) {
  TempDir tmp;
  const std::string name = "olimex_stm32-h103_usb_hid";
  const std::string golden = goldenRows(name);
  const auto lines = splitLines(golden);
  ASSERT_EQ(sampleFileRead(h, writeSampleFile(tmp, name).c_str()), lines.size());
  const uint32_t n = getPacketDataRowCount(h);
  ASSERT_EQ(n, lines.size());
  EXPECT_EQ(rowLines(h), golden) << firstDifference(golden, rowLines(h));

  const auto lin = static_cast<TexThread*>(exh(h))->pLinearRowVec();
  for (uint32_t i = 0; i < n; ++i) {
    const char* x = getPacketDataRowX(h, i);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x, lines[i] + "\n");
    const char* boxes = getBoxStrX(h, i);
    ASSERT_NE(boxes, nullptr);
    EXPECT_EQ(boxes, Tboxes().getBoxesString((*lin)[i].row)) << "row " << i;
    const auto* row = static_cast<const Tbase*>(linix2rowptr(h, i));
    ASSERT_EQ(row, (*lin)[i].row.get());
    EXPECT_EQ(row->handle, static_cast<int>(i));
  }

  // Exact and one-short buffers: the text with its zero, or nothing at all.
  const std::string line0 = lines[0] + "\n";
  const uint32_t need = getPacketDataRow(h, 0, nullptr, 0);
  ASSERT_EQ(need, line0.size() + 1);
  std::vector<char> buf(need + 4, 'x');
  EXPECT_EQ(getPacketDataRow(h, 0, buf.data(), need - 1), need);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(getPacketDataRow(h, 0, buf.data(), need), need);
  EXPECT_EQ(std::string(buf.data()), line0);
  EXPECT_EQ(buf[need], 'x');

  // Out of range: 0 and an empty buffer, null from the X and pointer exports, and the X text
  // of the call before stays in place.
  const char* before = getBoxStrX(h, 1);
  ASSERT_NE(before, nullptr);
  const std::string beforeText = before;
  for (uint32_t ix : {n, n + 1, NO_IX}) {
    std::fill(buf.begin(), buf.end(), 'x');
    EXPECT_EQ(getPacketDataRow(h, ix, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    buf[0] = 'x';
    EXPECT_EQ(getPacketDataRow(h, ix, buf.data(), 0), 0u);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(getPacketDataRow(h, ix, nullptr, 10), 0u);
    EXPECT_EQ(getPacketDataRowX(h, ix), nullptr);
    EXPECT_EQ(getBoxStrX(h, ix), nullptr);
    EXPECT_EQ(linix2rowptr(h, ix), nullptr);
  }
  EXPECT_EQ(std::string(before), beforeText);

  // An entry that holds no row (only C++ code can make one): no boxes, no pointer.
  lin->emplace_back(nullptr, 0);
  EXPECT_EQ(getBoxStrX(h, n), nullptr);
  EXPECT_EQ(linix2rowptr(h, n), nullptr);
  EXPECT_STREQ(getPacketDataRowX(h, n), "");
  lin->pop_back();
}

// A transfer row's box string names a standard request; a class or vendor request gets its type
// and number: the default sample's HID SET_REPORT is "Class 9", no standard SET_CONFIGURATION.
TEST_F(LibNoProbe, TransferBoxesNameOnlyStandardRequests) {
  TempDir tmp;
  // The request box of every transfer, keyed by the first two setup bytes ("21,09").
  const auto requests = [](void* handle) {
    std::map<std::string, std::set<std::string>> out;
    for (uint32_t i = 0, n = getPacketDataRowCount(handle); i < n; ++i) {
      const auto* t = dynamic_cast<const Ttransfer*>(static_cast<const Tbase*>(linix2rowptr(handle, i)));
      const auto setup = t ? t->findSetupTransax() : nullptr;
      const auto data = setup ? setup->findDataPkt() : nullptr;
      if (!data || data->data.size() != 8) continue;
      const std::string boxes = getBoxStrX(handle, i);
      const std::string label = "bRequest|s0xff000000,0xffffffff,";
      const size_t at = boxes.find(label);
      if (at == std::string::npos) continue;
      char key[8];
      std::snprintf(key, sizeof key, "%02x,%02x", data->data[0], data->data[1]);
      out[key].insert(boxes.substr(at + label.size(), boxes.find(';', at) - at - label.size()));
    }
    return out;
  };
  ASSERT_GT(sampleFileRead(h, (std::string(KV_TEST_DATA_DIR) + "/../../default.kvd").c_str()), 0u);
  auto sample = requests(h);
  EXPECT_EQ(sample["21,09"], std::set<std::string>{"Class 9"});
  EXPECT_EQ(sample["80,06"], std::set<std::string>{"Get Descriptor"});
  ASSERT_GT(sampleFileRead(h, writeSampleFile(tmp, "cp2102_setup_with_outdata_nak").c_str()), 0u);
  auto vendor = requests(h);
  EXPECT_EQ(vendor["41,00"], std::set<std::string>{"Vendor 0"});
  EXPECT_EQ(vendor["41,1e"], std::set<std::string>{"Vendor 30"});
}

// A load that yields no rows keeps the rows there were, pointers included; a good load replaces them.
TEST_F(LibNoProbe, FailedSampleFileReadKeepsRows) {
  TempDir tmp;
  const std::string first = "usb_failed_setup_fullspeed";
  const std::string second = "cp2102_setup_with_outdata_nak";
  const uint32_t n = sampleFileRead(h, writeSampleFile(tmp, first).c_str());
  ASSERT_GT(n, 0u);
  const void* row0 = linix2rowptr(h, 0);
  writeFile(tmp.path("plain.kvd"), "not a sample file\n");
  writeFile(tmp.path("norows.kvd"), "KVFMT01\n0\n", true);
  const std::string missing = tmp.path("missing.kvd"), plain = tmp.path("plain.kvd"),
                    norows = tmp.path("norows.kvd"), dir = tmp.path("");
  for (const char* path : {missing.c_str(), plain.c_str(), norows.c_str(), dir.c_str(), "",
                           static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(sampleFileRead(h, path), 0u) << (path ? path : "(null)");
    EXPECT_EQ(getPacketDataRowCount(h), n);
    EXPECT_EQ(linix2rowptr(h, 0), row0);
  }
  EXPECT_EQ(rowLines(h), goldenRows(first));
  const uint32_t m = sampleFileRead(h, writeSampleFile(tmp, second).c_str());
  EXPECT_EQ(m, splitLines(goldenRows(second)).size());
  EXPECT_EQ(getPacketDataRowCount(h), m);
  EXPECT_EQ(rowLines(h), goldenRows(second));
}

// A real capture's sample file with 64 bytes changed in its middle is refused whole, the rows
// shown before kept; the shipped sample file cut short gives exactly the complete rows that
// zlib's inflate makes of the bytes before the cut (among the cuts those where zlib's gz
// functions fill their output buffer just as the input ends), and one cut before its first
// complete row gives 0 with the rows shown before kept; a file of more rows than one memory
// check step whose length line reads 999999999999 loads whole.
TEST_F(LibNoProbe, DamagedCutAndOverstatedSampleFiles) {
  TempDir tmp;
  const std::string first = "usb_failed_setup_fullspeed";
  const std::string big = "cp2110_serial_over_hid_ut612";
  const uint32_t n = sampleFileRead(h, writeSampleFile(tmp, first).c_str());
  ASSERT_GT(n, 0u);
  const void* row0 = linix2rowptr(h, 0);
  const std::string packed = readFile(writeSampleFile(tmp, big));

  std::string damaged = packed;
  for (size_t i = 0; i < 64; ++i) damaged[packed.size() / 2 + i] = static_cast<char>(0x55 ^ i);
  writeFile(tmp.path("damaged.kvd"), damaged);
  EXPECT_EQ(sampleFileRead(h, tmp.path("damaged.kvd").c_str()), 0u);
  EXPECT_EQ(getPacketDataRowCount(h), n);
  EXPECT_EQ(linix2rowptr(h, 0), row0);

  const std::string shipped = readFile(std::string(KV_TEST_DATA_DIR) + "/../../default.kvd");
  ASSERT_GT(shipped.size(), 28266u);
  // 100: inside the first row.
  for (const size_t cut : {size_t{100}, size_t{8995}, size_t{26145}, size_t{28266}, shipped.size() - 4}) {
    const std::string prefix = shipped.substr(0, cut);
    writeFile(tmp.path("cut.kvd"), prefix);
    const std::string complete = completeRows(inflated(prefix));
    ASSERT_EQ(complete.empty(), cut == 100) << "cut at " << cut;
    const size_t before = getPacketDataRowCount(h);
    const uint32_t rows = sampleFileRead(h, tmp.path("cut.kvd").c_str());
    EXPECT_EQ(rows, splitLines(complete).size()) << "cut at " << cut;
    EXPECT_EQ(getPacketDataRowCount(h), rows > 0 ? rows : before) << "cut at " << cut;
    if (rows > 0) {
      EXPECT_EQ(withoutCounts(rowLines(h)), withoutCounts(complete)) << "cut at " << cut;
    }
  }

  const std::string twice = goldenRows(big) + goldenRows(big);
  ASSERT_GT(splitLines(twice).size(), 16384u);
  writeFile(tmp.path("overstated.kvd"), "KVFMT01\n999999999999\n" + twice, true);
  EXPECT_EQ(sampleFileRead(h, tmp.path("overstated.kvd").c_str()), splitLines(twice).size());
  EXPECT_EQ(rowLines(h), twice);
}

// Decoding before any capture decodes nothing: no rows, done, and done stays readable.
TEST_F(LibNoProbe, DecodeWithoutCapture) {
  TempDir tmp;
  ASSERT_GT(sampleFileRead(h, writeSampleFile(tmp, "olimex_stm32-h103_usb_hid").c_str()), 0u);
  EXPECT_EQ(startDecode(h), 1);
  EXPECT_EQ(getPacketDataRowCount(h), 0u);
  EXPECT_EQ(getDecodedCount(h), 0u);
  EXPECT_EQ(getDecodeDone(h), 1);
  EXPECT_EQ(getDecodeDone(h), 1);
  EXPECT_EQ(linix2rowptr(h, 0), nullptr);
}

// The library decodes without changing its client's malloc settings: a block this large is
// still a mapping of its own afterwards (as the desktop program's heap placement would not have it).
TEST_F(LibNoProbe, DecodeLeavesTheClientsMallocSettingsAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring a malloc of their own";
#else
  EXPECT_EQ(startDecode(h), 1);
  constexpr size_t LARGE = size_t{64} << 20;
  const size_t mappedBefore = mallinfo2().hblks;
  void* block = std::malloc(LARGE);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mappedBefore + 1);
  std::free(block);
#endif
}

// A capture through the exports, polled from another thread than the one that started it;
// done is reported once, the decode's done stays, a setNeeded keeps the capture decodable, and a
// second capture of the same size that
// a pending stop ends at once keeps the first capture's bytes beyond its count of 0, where they
// stood, and decodes to nothing.
TEST(LibCapture, CaptureDecodeAndSecondCapture) {
  ASSERT_TRUE(ProbeSimControl::loaded()) << "libusb is " << ProbeSimControl::libusbPath();
  TempDir tmp;
  const std::vector<uint8_t> stream = usbenc::enumerationMix(32 * 1024, 7);
  void* h = handleStreaming(tmp, stream);
  ASSERT_NE(h, nullptr);
  constexpr uint32_t SIZE = 8192;

  // One capture: run on this thread, polled to its end on another.
  setNeeded(h, SIZE);
  setRun(h, 1);
  bool done = false;
  uint64_t lastCount = 0;
  std::thread poller([&] {
    done = pollUntil([&] {
      lastCount = getCaptureCount(h);
      return getCaptureDone(h) != 0;
    });
  });
  poller.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(getCaptureDone(h), 0);
  EXPECT_EQ(getRun(h), 0);
  ASSERT_EQ(getCaptureCount(h), SIZE);
  EXPECT_EQ(lastCount, SIZE);
  const std::vector<uint8_t> first(stream.begin(), stream.begin() + SIZE);
  ASSERT_TRUE(std::ranges::equal(rawBuffer(h), first));

  EXPECT_EQ(startDecode(h), 1);
  EXPECT_EQ(getDecodeDone(h), 1);
  EXPECT_EQ(getDecodeDone(h), 1);
  EXPECT_GT(getDecodedCount(h), 0u);
  EXPECT_LE(getDecodedCount(h), SIZE);
  const std::string expected = linText(*decodeRaw(first).lin);
  EXPECT_GT(splitLines(expected).size(), 10u);
  EXPECT_EQ(rowLines(h), expected) << firstDifference(expected, rowLines(h));

  // setNeeded sets the size only: the count stays, and the capture decodes again to the same rows.
  setNeeded(h, SIZE);
  EXPECT_EQ(getCaptureCount(h), SIZE);
  EXPECT_EQ(startDecode(h), 1);
  EXPECT_EQ(rowLines(h), expected) << firstDifference(expected, rowLines(h));

  // The second capture: a stop made while idle ends it before its first read.
  setStop(h, 1);
  setRun(h, 1);
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  EXPECT_EQ(getStop(h), 0);
  EXPECT_EQ(getCaptureCount(h), 0u);
  EXPECT_TRUE(std::ranges::equal(rawBuffer(h), first));
  EXPECT_EQ(startDecode(h), 1);
  EXPECT_EQ(getPacketDataRowCount(h), 0u);
  EXPECT_EQ(getDecodeDone(h), 1);
  sniffEnd(h);
}

// A second capture, larger than the first, requested from another thread while startDecode
// reads the first: the capture thread leaves the buffer alone until the decode has ended (the
// run request stays pending meanwhile), so the decode gives the first capture's rows, and the
// second capture follows.
TEST(LibCapture, SecondCaptureRequestedDuringADecodeWaitsForIt) {
  ASSERT_TRUE(ProbeSimControl::loaded()) << "libusb is " << ProbeSimControl::libusbPath();
  constexpr uint32_t FIRST = 8u << 20;
  constexpr uint32_t SECOND = 2 * FIRST;  // a larger buffer moves to new memory
  TempDir tmp;
  const std::vector<uint8_t> stream = usbenc::enumerationMix(FIRST, 3);
  void* h = handleStreaming(tmp, stream);
  ASSERT_NE(h, nullptr);
  setNeeded(h, FIRST);
  setRun(h, 1);
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  ASSERT_EQ(getCaptureCount(h), FIRST);
  const std::string expected = decodedLines(stream, FIRST);

  bool requested = false, takenDuringDecode = false, decodeEndedFirst = false;
  std::thread other([&] {
    if (!pollUntil([h] { return getDecodedCount(h) > 0; })) return;
    setNeeded(h, SECOND);
    setRun(h, 1);
    requested = true;
    // Until the run is taken or the decode has ended; a run taken while the decode still runs
    // would resize the buffer under it.
    pollUntil([h] { return getRun(h) == 0 || getDecodeDone(h) != 0; });
    takenDuringDecode = getRun(h) == 0 && getDecodeDone(h) == 0;
    decodeEndedFirst = getDecodeDone(h) != 0;
  });
  const int decoded = startDecode(h);
  other.join();
  ASSERT_TRUE(requested) << "the decode ended before the other thread saw it run";
  EXPECT_EQ(decoded, 1);
  EXPECT_FALSE(takenDuringDecode);
  EXPECT_TRUE(decodeEndedFirst);
  EXPECT_EQ(rowLines(h), expected) << firstDifference(expected, rowLines(h));
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  EXPECT_EQ(getCaptureCount(h), SECOND);
  sniffEnd(h);
}

// What a client gets when the probe is unplugged mid-capture: the capture is reported done with
// the count of the bytes captured before, which decode; then the change to "not found".
TEST(LibCapture, UnplugMidCapture) {
  ASSERT_TRUE(ProbeSimControl::loaded()) << "libusb is " << ProbeSimControl::libusbPath();
  TempDir tmp;
  const std::vector<uint8_t> stream = usbenc::enumerationMix(1 << 20, 5);
  void* h = handleStreaming(tmp, stream, "capture_rate=262144\n");
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(pollUntil([h] { return getHardwareChanged(h) != 0; }));
  setNeeded(h, 1 << 20);
  setRun(h, 1);
  ASSERT_TRUE(pollUntil([h] { return getCaptureCount(h) >= 65536; }));
  ASSERT_TRUE(ProbeSimControl::unplug(0));
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  const uint64_t count = getCaptureCount(h);
  EXPECT_GE(count, 65536u);
  EXPECT_LT(count, 1u << 20);
  EXPECT_EQ(startDecode(h), 1);
  const std::string expected = decodedLines(stream, count);
  EXPECT_GT(getPacketDataRowCount(h), 0u);
  EXPECT_EQ(rowLines(h), expected) << firstDifference(expected, rowLines(h));
  ASSERT_TRUE(pollUntil([h] { return getHardwareChanged(h) != 0; }));
  EXPECT_EQ(getHardwareStatus(h), LIBVEXA_HW_STATUS_NOT_FOUND);
  EXPECT_EQ(getCaptureCount(h), count);
  sniffEnd(h);
}

// A quiet bus (3,000 bytes a second, an idle bus with start-of-frame packets): the capture count
// moves several times a second, a stop is reported done within a second, and the bytes and rows
// are those of the same stream captured at full speed.
TEST(LibCapture, QuietBusCountMovesAndStopIsPrompt) {
  ASSERT_TRUE(ProbeSimControl::loaded()) << "libusb is " << ProbeSimControl::libusbPath();
  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  TempDir tmp;
  const std::string file = readFile(captureDir() + "/cp2110_serial_over_hid_ut612.raw");
  const std::vector<uint8_t> stream(file.begin(), file.end());
  void* h = handleStreaming(tmp, stream, "capture_rate=3000\n");
  ASSERT_NE(h, nullptr);
  setNeeded(h, 1 << 20);
  const auto t0 = Clock::now();
  setRun(h, 1);
  std::vector<uint64_t> counts;
  while (msSince(t0) < 3000) {
    const uint64_t n = getCaptureCount(h);
    if (n > 0 && (counts.empty() || counts.back() != n)) counts.push_back(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RecordProperty("count_changes_in_3s", static_cast<int>(counts.size()));
  EXPECT_GE(counts.size(), 4u) << "the count changed " << counts.size() << " times in 3 s";

  const auto stopAt = Clock::now();
  setStop(h, 1);
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  const long long stopToDone = msSince(stopAt);
  RecordProperty("stop_to_done_ms", static_cast<int>(stopToDone));
  EXPECT_LT(stopToDone, 1000);
  const uint64_t count = getCaptureCount(h);
  ASSERT_GT(count, 0u);
  ASSERT_LT(count, stream.size());
  EXPECT_EQ(startDecode(h), 1);
  const std::string slowRows = rowLines(h);
  const std::vector<uint8_t> slowBytes(rawBuffer(h).begin(), rawBuffer(h).begin() + static_cast<std::ptrdiff_t>(count));
  sniffEnd(h);

  // The same stream at full speed, in whole KBytes covering the slow capture.
  h = handleStreaming(tmp, stream);
  ASSERT_NE(h, nullptr);
  setNeeded(h, static_cast<uint32_t>((count + 1023) / 1024 * 1024));
  setRun(h, 1);
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  const std::vector<uint8_t> fast(rawBuffer(h).begin(), rawBuffer(h).end());
  ASSERT_GE(fast.size(), count);
  EXPECT_TRUE(std::equal(slowBytes.begin(), slowBytes.end(), fast.begin())) << "a byte was lost or doubled";
  const std::string fastRows = decodedLines(fast, count);
  EXPECT_GT(splitLines(fastRows).size(), 5u);
  EXPECT_EQ(slowRows, fastRows) << firstDifference(fastRows, slowRows);
  sniffEnd(h);
}

// The largest buffer costs nothing before its bytes arrive: its capture starts as soon as a
// 64 KiB one does (the count first moves as soon after the run request was taken up), a stop
// ends it within a second, and the process grows by the bytes captured, not by the buffer.
TEST(LibCapture, LargestBufferStartsAtOnceAndTakesMemoryAsBytesArrive) {
  ASSERT_TRUE(ProbeSimControl::loaded()) << "libusb is " << ProbeSimControl::libusbPath();
  constexpr uint32_t LARGEST = TloThread::MAX_NEEDED;
  if (!utils::memoryFits(LARGEST)) GTEST_SKIP() << "this machine's memory check refuses a 4 GiB capture buffer";
  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  TempDir tmp;
  const std::vector<uint8_t> stream = usbenc::enumerationMix(256 * 1024, 11);
  void* h = handleStreaming(tmp, stream, "capture_rate=262144\n");
  ASSERT_NE(h, nullptr);
  // From the capture thread's take-up of the run request (just before the capture begins), so
  // that the idle loop's sleep does not count, to the first move of the count.
  const auto firstMove = [h, &msSince](uint32_t bytes) -> long long {
    setNeeded(h, bytes);
    setRun(h, 1);
    if (!pollUntil([h] { return getRun(h) == 0; })) return -1;
    const auto taken = Clock::now();
    if (!pollUntil([h] { return getCaptureCount(h) > 0; })) return -1;
    return msSince(taken);
  };

  const long long small = firstMove(64 * 1024);
  ASSERT_GE(small, 0);
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  // A capture that a stop made beforehand ends at once sets the count back to 0.
  setStop(h, 1);
  setRun(h, 1);
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  ASSERT_EQ(getCaptureCount(h), 0u);
  const size_t rssBefore = procStatusBytes("VmRSS");
  const long long large = firstMove(LARGEST);
  ASSERT_GE(large, 0);
  const auto stopAt = Clock::now();
  setStop(h, 1);
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  const long long stopToDone = msSince(stopAt);
  const size_t rssAfter = procStatusBytes("VmRSS");
  const size_t rssGrowth = rssAfter - std::min(rssAfter, rssBefore);
  const uint64_t count = getCaptureCount(h);
  RecordProperty("first_move_64KiB_ms", static_cast<int>(small));
  RecordProperty("first_move_largest_ms", static_cast<int>(large));
  RecordProperty("stop_to_done_ms", static_cast<int>(stopToDone));
  RecordProperty("rss_growth_KiB", static_cast<int>(rssGrowth >> 10));
  RecordProperty("captured_KiB", static_cast<int>(count >> 10));
  EXPECT_LT(large, small + 300);
  EXPECT_LT(stopToDone, 1000);
  EXPECT_LT(rssGrowth, count + (size_t{8} << 20)) << count << " bytes captured";
  ASSERT_LE(count, stream.size());
  EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(count), rawBuffer(h).begin()));
  sniffEnd(h);
}

// A capture buffer that cannot be allocated (the process's data limit leaves no room for it,
// which the capture checks before it allocates): the capture ends empty with status -5 reported
// as a change, and a client that follows the header's calling order (poll the change and the
// status until 0, then capture) captures again without the probe being set up anew.
TEST(LibCapture, AfterAFailedBufferAllocationTheClientCapturesAgain) {
  ASSERT_TRUE(ProbeSimControl::loaded()) << "libusb is " << ProbeSimControl::libusbPath();
  TempDir tmp;
  const std::vector<uint8_t> stream = usbenc::enumerationMix(32 * 1024, 9);
  void* h = handleStreaming(tmp, stream);
  ASSERT_NE(h, nullptr);
  while (getHardwareChanged(h) != 0) {
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &old), 0);
  const rlim_t room = procStatusBytes("VmData") + (rlim_t{256} << 20);
  const rlimit limited{std::min(room, old.rlim_max), old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &limited), 0);
  setNeeded(h, 1u << 30);
  setRun(h, 1);
  // The status stays -5 until the capture's done has been read.
  const bool refused = pollUntil([h] { return getHardwareStatus(h) == LIBVEXA_HW_STATUS_NO_MEMORY; });
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &old), 0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(getHardwareChanged(h), 1) << "-5 is reported as a change";
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  EXPECT_EQ(getCaptureCount(h), 0u);

  // The calling order: poll the change and the status until the status is 0.
  int changes = 0;
  ASSERT_TRUE(pollUntil([&] {
    changes += getHardwareChanged(h);
    return getHardwareStatus(h) == LIBVEXA_HW_STATUS_OK;
  }));
  changes += getHardwareChanged(h);
  EXPECT_EQ(changes, 1) << "the return to 0 is reported as a change";
  setNeeded(h, 8192);
  setRun(h, 1);
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  EXPECT_EQ(getCaptureCount(h), 8192u);
  EXPECT_EQ(getHardwareStatus(h), LIBVEXA_HW_STATUS_OK);
  EXPECT_EQ(startDecode(h), 1);
  EXPECT_EQ(rowLines(h), decodedLines(stream, 8192));
  sniffEnd(h);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

/// Runs in a fresh process: with the address space limited to little more than is mapped now,
/// the capture thread's stack cannot be mapped, so sniffInit gives NULL at once, having released
/// what it took (its libusb reference and its memory).
[[noreturn]] void sniffInitWithoutThreadChild() {
  constexpr int ROUNDS = 20;
  if (!ProbeSimControl::configure("[probe]\n").empty()) std::_Exit(2);
  rlimit old{};
  if (getrlimit(RLIMIT_AS, &old) != 0) std::_Exit(2);
  const rlimit rl{procStatusBytes("VmSize") + (rlim_t{1} << 20), old.rlim_max};
  if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(2);
  const auto t0 = std::chrono::steady_clock::now();
  if (sniffInit() != nullptr) std::_Exit(3);
  if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(1)) std::_Exit(4);
  if (ProbeSimControl::calls("libusb_init").size() != 1 || ProbeSimControl::calls("libusb_exit").size() != 1)
    std::_Exit(5);
  // Once more, many times: the heap in use stays as it was (a handle left behind each time
  // would hold hundreds of bytes). The simulator's log is emptied in place, keeping its room.
  ProbeSimControl::clearLog();
  const size_t heapBefore = mallinfo2().uordblks;
  for (int i = 0; i < ROUNDS; ++i) {
    if (sniffInit() != nullptr) std::_Exit(3);
    ProbeSimControl::clearLog();
  }
  const size_t heapAfter = mallinfo2().uordblks;
  if (setrlimit(RLIMIT_AS, &old) != 0) std::_Exit(2);
  std::_Exit(heapAfter <= heapBefore + 1024 ? 0 : 6);
}

}  // namespace
#endif

// sniffInit gives NULL, leaking nothing, when the handle's capture thread cannot be started: such
// a handle would report "probe not found" for ever and never take up a run request.
TEST(LibHandle, SniffInitGivesNullWhenItsThreadCannotStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
  ASSERT_TRUE(ProbeSimControl::loaded()) << "libusb is " << ProbeSimControl::libusbPath();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sniffInitWithoutThreadChild(), ::testing::ExitedWithCode(0), "");
#endif
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

/// Runs in a child process: with the address space limited to what is mapped now, the decode
/// thread's stack cannot be mapped, so the decode fails and leaves no rows; the capture's bytes
/// stay, and once the limit is lifted the same handle decodes them.
[[noreturn]] void failingDecodeChild(void* h) {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  rlimit old{};
  if (pages == 0 || getrlimit(RLIMIT_AS, &old) != 0) std::_Exit(2);
  const rlimit rl{static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)), old.rlim_max};
  if (setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(2);
  const bool failed = startDecode(h) == 0 && getDecodeDone(h) == 0 && getPacketDataRowCount(h) == 0;
  if (setrlimit(RLIMIT_AS, &old) != 0) std::_Exit(2);
  const bool again = startDecode(h) == 1 && getDecodeDone(h) == 1 && getPacketDataRowCount(h) > 0;
  std::_Exit(failed && again ? 0 : 1);
}

}  // namespace
#endif

// A decode that fails (no memory) is reported as failed by startDecode and getDecodeDone, and a
// later startDecode decodes the same capture.
TEST(LibCapture, FailedDecodeReportsZero) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
  ASSERT_TRUE(ProbeSimControl::loaded());
  ASSERT_EQ(ProbeSimControl::configure("[probe]\ncapture_traffic=enumerateHid"), "");
  void* h = sniffInit();
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(pollUntil([h] { return getHardwareStatus(h) == LIBVEXA_HW_STATUS_OK; }));
  setNeeded(h, 2048);
  setRun(h, 1);
  ASSERT_TRUE(pollUntil([h] { return getCaptureDone(h) != 0; }));
  ASSERT_EQ(getCaptureCount(h), 2048u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failingDecodeChild(h), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(startDecode(h), 1);  // here, without the limit
  EXPECT_GT(getPacketDataRowCount(h), 0u);
  sniffEnd(h);
#endif
}
