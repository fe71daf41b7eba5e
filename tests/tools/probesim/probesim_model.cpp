// Probe simulator: scenario, clock, call log, bus events, FX2 RAM model and the control API.
#include "probesim_internal.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace probesim {

using detail::Slot;

namespace {

// Default wait before a device that left for reenumeration comes back; it applies only when
// neither the device's reenum_delay_ms nor the global one is set.
constexpr long DEFAULT_REENUM_DELAY_MS = 1000;
// Identity and bcd defaults for [probe] sections; the vid, pid and bcd options override them in
// loadScenario and powerUp.
constexpr uint16_t PROBE_VENDOR_ID = 0x04b4;
constexpr uint16_t PROBE_PRODUCT_ID = 0x8613;
constexpr uint16_t PROBE_BCD = 0xa001;
// Defaults for plain [device] sections, overridden by the same options.
constexpr uint16_t DEVICE_VENDOR_ID = 0x1234;
constexpr uint16_t DEVICE_PRODUCT_ID = 0x5678;
constexpr uint16_t DEVICE_BCD = 0x0100;
// Direction bit of the request type: when set, the control request copies device RAM out to the
// caller; otherwise it writes RAM.
constexpr uint8_t REQTYPE_DIR_IN = 0x80;

// Names accepted in fault values and printed by errorText; parseError also strips a LIBUSB_ERROR_
// prefix, so "PIPE" and "LIBUSB_ERROR_PIPE" both map to LIBUSB_ERROR_PIPE.
const std::pair<const char*, int> ERROR_NAMES[] = {
    {"IO", LIBUSB_ERROR_IO},
    {"INVALID_PARAM", LIBUSB_ERROR_INVALID_PARAM},
    {"ACCESS", LIBUSB_ERROR_ACCESS},
    {"NO_DEVICE", LIBUSB_ERROR_NO_DEVICE},
    {"NOT_FOUND", LIBUSB_ERROR_NOT_FOUND},
    {"BUSY", LIBUSB_ERROR_BUSY},
    {"TIMEOUT", LIBUSB_ERROR_TIMEOUT},
    {"OVERFLOW", LIBUSB_ERROR_OVERFLOW},
    {"PIPE", LIBUSB_ERROR_PIPE},
    {"INTERRUPTED", LIBUSB_ERROR_INTERRUPTED},
    {"NO_MEM", LIBUSB_ERROR_NO_MEM},
    {"NOT_SUPPORTED", LIBUSB_ERROR_NOT_SUPPORTED},
    {"OTHER", LIBUSB_ERROR_OTHER},
};

// Strips spaces, tabs and carriage returns at both ends; an all-blank string gives "" rather than
// an invalid substring.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos)
    return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The whole text must be one integer, and strtol's base 0 accepts decimal, 0x hex and leading-0
// octal, so "0x10", "16" and "020" all give 16. Trailing text such as "10ms" fails, though value
// may already have been written.
bool parseLong(const std::string& text, long& value) {
  if (text.empty())
    return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 0);
  return end != nullptr && *end == '\0';
}

/// A fault value: "ERROR" or "ERROR*N". count -1 = every time.
bool parseFault(const std::string& text, int& error, long& count) {
  // With no '*', star is npos and substr(0, npos) takes the whole text, so "IO" gives error IO
  // with count -1.
  const auto star = text.find('*');
  error = parseError(trim(text.substr(0, star)));
  count = -1;
  // "PIPE*2" gives count 2, while "PIPE*x" and "PIPE*-1" fail; a count of 0 is accepted and means
  // the fault never fires.
  if (star != std::string::npos && (!parseLong(trim(text.substr(star + 1)), count) || count < 0))
    return false;
  // An unknown name makes parseError return 0, which rejects the value.
  return error != 0;
}

// Returns the error for key, or 0 when the key is absent, malformed or used up; uses counts
// firings per key and grows only when an error is returned. Example: "TIMEOUT*2" returns
// LIBUSB_ERROR_TIMEOUT on the first two calls and 0 from the third on.
int takeFault(const std::map<std::string, std::string>& options, std::map<std::string, int>& uses,
              const std::string& key) {
  const auto it = options.find(key);
  if (it == options.end())
    return 0;
  int error = 0;
  long count = -1;
  if (!parseFault(it->second, error, count))
    return 0;
  int& used = uses[key];
  if (count >= 0 && used >= count)
    return 0;
  ++used;
  return error;
}

// Bad or negative items are dropped and clear ok, but the good ones are still returned; empty text
// gives no items and leaves ok true.
std::vector<double> parseTimes(const std::string& text, bool& ok) {
  std::vector<double> times;
  std::stringstream in(text);
  std::string item;
  ok = true;
  while (std::getline(in, item, ',')) {
    long v = 0;
    if (!parseLong(trim(item), v) || v < 0)
      ok = false;
    else
      times.push_back(static_cast<double>(v));
  }
  return times;
}

/// Checks the core keys of one device; false with a message for a bad value.
bool checkDevice(const Device& dev, std::string& err) {
  // Each of these, when present, must parse as a non-negative integer; absent keys are fine and
  // take their defaults later.
  static const char* const numeric[] = {"vid", "pid", "bcd", "config", "unconfigured_sets",
                                        "kernel_driver", "claimed_elsewhere", "reenum_delay_ms",
                                        "config_after_reenum", "bcd_after_reenum",
                                        "fail_a0_write", "fail_a0_addr"};
  for (const char* key : numeric) {
    long v = 0;
    const auto it = dev.options.find(key);
    if (it != dev.options.end() && (!parseLong(it->second, v) || v < 0)) {
      err = std::string("device ") + std::to_string(dev.id) + ": " + key + " needs a number, not '" +
            it->second + "'";
      return false;
    }
  }
  // Every other fail_ key must be a fault value; fail_a0_write and fail_a0_addr are skipped here
  // because the loop above already checked them as numbers.
  for (const auto& [key, value] : dev.options) {
    int e = 0;
    long c = 0;
    if (key.rfind("fail_", 0) == 0 && key != "fail_a0_write" && key != "fail_a0_addr" &&
        !parseFault(value, e, c)) {
      err = "device " + std::to_string(dev.id) + ": " + key + " needs ERROR or ERROR*N, not '" +
            value + "'";
      return false;
    }
  }
  const std::string reenum = dev.option("reenum", "normal");
  if (reenum != "normal" && reenum != "never" && reenum != "none") {
    err = "device " + std::to_string(dev.id) + ": reenum is normal, never or none, not '" + reenum + "'";
    return false;
  }
  // Checks added through registerScenarioCheck run after the core keys; the first non-empty
  // message rejects the device.
  for (const auto& check : detail::sim().scenarioChecks) {
    if (const std::string wrong = check(dev); !wrong.empty()) {
      err = "device " + std::to_string(dev.id) + ": " + wrong;
      return false;
    }
  }
  // The time lists are only validated here; parseScenario turns them into the slot's schedule.
  for (const char* key : {"unplug_at_ms", "replug_at_ms"}) {
    bool ok = true;
    parseTimes(dev.option(key), ok);
    if (!ok) {
      err = "device " + std::to_string(dev.id) + ": " + key + " needs a list of milliseconds";
      return false;
    }
  }
  return true;
}

/// Parses scenario text into slots and globals; false with a message.
bool parseScenario(const std::string& text, std::vector<Slot>& slots,
                   std::map<std::string, std::string>& globals, std::string& err) {
  // Semicolons count as line breaks so a whole scenario fits in one environment variable, e.g.
  // "[probe];vid=0x1234"; lineNo in messages counts these pieces.
  std::string normalised = text;
  std::replace(normalised.begin(), normalised.end(), ';', '\n');
  std::stringstream in(normalised);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    // Everything after '#' is dropped, including a '#' inside a value.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty())
      continue;
    // Each section header starts a new slot whose id is its position, which is the id the control
    // API takes.
    if (line == "[probe]" || line == "[device]") {
      Slot slot;
      slot.dev = std::make_unique<Device>();
      slot.dev->id = static_cast<int>(slots.size());
      slot.dev->isProbe = line == "[probe]";
      slots.push_back(std::move(slot));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || trim(line.substr(0, eq)).empty()) {
      err = "line " + std::to_string(lineNo) + ": expected [probe], [device] or key = value: '" + line + "'";
      return false;
    }
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    // Keys before the first section are globals; later keys belong to the latest section, and a
    // repeated key keeps its last value.
    if (slots.empty())
      globals[key] = value;
    else
      slots.back().dev->options[key] = value;
  }
  // Only these two globals are checked as numbers here; other numeric globals go through
  // globalInt, which falls back to its default on bad text.
  for (const auto& key : {"reenum_delay_ms", "interrupt_idle_ms"}) {
    long v = 0;
    if (globals.count(key) && (!parseLong(globals[key], v) || v < 0)) {
      err = std::string(key) + " needs a number";
      return false;
    }
  }
  for (const auto& [key, value] : globals) {
    int e = 0;
    long c = 0;
    if (key.rfind("fail_", 0) == 0 && !parseFault(value, e, c)) {
      err = key + " needs ERROR or ERROR*N, not '" + value + "'";
      return false;
    }
  }
  for (auto& slot : slots) {
    if (!checkDevice(*slot.dev, err))
      return false;
    // Times were already validated by checkDevice, so ok is not checked again.
    for (const auto& [key, plug] : {std::pair{"unplug_at_ms", false}, std::pair{"replug_at_ms", true}}) {
      bool ok = true;
      for (double t : parseTimes(slot.dev->option(key), ok))
        slot.schedule.push_back({t, plug});
    }
    // Unplugs (plug=false) are added before replugs, and stable_sort keeps that order at equal
    // times. Example: unplug_at_ms=500 with replug_at_ms=500,200 gives replug@200, unplug@500,
    // replug@500.
    std::stable_sort(slot.schedule.begin(), slot.schedule.end(),
                     [](const detail::TimedEvent& a, const detail::TimedEvent& b) { return a.atMs < b.atMs; });
  }
  return true;
}

// Each line gets a stamp in milliseconds since the scenario started, goes to the in-memory log
// read by probesim_log and, when PROBESIM_LOG opened a file, is written and flushed there at once.
void writeLog(detail::Sim& s, const std::string& text) {
  char stamp[32];
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s.start).count();
  std::snprintf(stamp, sizeof stamp, "%10.3f ", ms);
  std::string line = stamp + text + "\n";
  s.log += line;
  if (s.logFile != nullptr) {
    std::fputs(line.c_str(), s.logFile);
    std::fflush(s.logFile);
  }
}

/// Takes a new scenario: the devices of the old one leave for good (their handles then fail
/// with "no device"), the clock and the log start afresh.
bool loadScenario(detail::Sim& s, const std::string& text, std::string& err) {
  // Parsing comes first, so a rejected scenario leaves the current devices, log and clock
  // untouched.
  std::vector<Slot> slots;
  std::map<std::string, std::string> globals;
  if (!parseScenario(text, slots, globals, err))
    return false;
  // Old devices are parked here rather than freed, because appearances made by appear() keep a
  // pointer to them; clearing present and bumping generation marks those holders as stale.
  static std::vector<std::unique_ptr<Device>> retired;
  for (auto& slot : s.slots) {
    slot.dev->present = false;
    ++slot.dev->generation;
    retired.push_back(std::move(slot.dev));
  }
  s.slots = std::move(slots);
  s.globals = std::move(globals);
  // Global fault counts restart with the new globals; per-device counts start fresh with the new
  // Device objects.
  s.globalFaultUses.clear();
  s.start = std::chrono::steady_clock::now();
  s.log.clear();
  for (auto& slot : s.slots) {
    Device& d = *slot.dev;
    // vid and pid are fixed once per scenario, whereas bcd and config are set in powerUp and so
    // are re-read on every replug.
    d.vid = static_cast<uint16_t>(d.optionInt("vid", d.isProbe ? PROBE_VENDOR_ID : DEVICE_VENDOR_ID));
    d.pid = static_cast<uint16_t>(d.optionInt("pid", d.isProbe ? PROBE_PRODUCT_ID : DEVICE_PRODUCT_ID));
    // powerUp puts each device on the bus, held in reset, at a new address before hooks see
    // ScenarioLoaded.
    detail::powerUp(slot);
    detail::raise(d, Event::ScenarioLoaded);
  }
  return true;
}

} // namespace

// ---- Device -----------------------------------------------------------------------------------

std::string Device::option(const std::string& key, const std::string& dflt) const {
  // A missing key gives dflt; a key set to an empty value gives "".
  const auto it = options.find(key);
  return it == options.end() ? dflt : it->second;
}

// A present but non-numeric value also gives dflt, e.g. config=abc yields 1 when dflt is 1.
long Device::optionInt(const std::string& key, long dflt) const {
  long v = 0;
  return parseLong(option(key), v) ? v : dflt;
}

// Per-device counterpart of globalFault; takeFault counts the firings.
int Device::fault(const std::string& key) {
  return takeFault(options, faultUses, key);
}

// ---- Registration and helpers ------------------------------------------------------------------

bool registerVendorHandler(VendorHandler handler) {
  // Registration takes the same recursive mutex as the control API; the result is always true.
  std::lock_guard lock(stateMutex());
  detail::sim().vendorHandlers.push_back(std::move(handler));
  return true;
}

bool setInterruptSource(InterruptSource source) {
  std::lock_guard lock(stateMutex());
  // Only one interrupt source is kept; a later call replaces the earlier one.
  detail::sim().interruptSource = std::move(source);
  return true;
}

bool registerEventHook(EventHook hook) {
  std::lock_guard lock(stateMutex());
  detail::sim().eventHooks.push_back(std::move(hook));
  return true;
}

bool registerScenarioCheck(ScenarioCheck check) {
  std::lock_guard lock(stateMutex());
  detail::sim().scenarioChecks.push_back(std::move(check));
  return true;
}

// The mutex is recursive, so code already holding it can call logLine or the control API without
// deadlocking.
std::recursive_mutex& stateMutex() {
  return detail::sim().mutex;
}

void logLine(const std::string& text) {
  std::lock_guard lock(stateMutex());
  writeLog(detail::sim(), text);
}

// Measured from the current scenario's start, which each load resets, so schedule times are
// relative to that load; it takes no lock.
double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                   detail::sim().start)
      .count();
}

// Lower-case hex, two digits per byte with no separators; len 0 gives "".
std::string hexBytes(const unsigned char* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

bool isFaultValue(const std::string& text) {
  int error = 0;
  long count = 0;
  return parseFault(text, error, count);
}

// Names match after dropping an optional LIBUSB_ERROR_ prefix; otherwise the original text may be
// a number from LIBUSB_ERROR_OTHER up to -1, used as is. Example: "-7" gives -7, while "5" or "0"
// give 0, meaning no error.
int parseError(const std::string& text) {
  std::string name = text;
  if (name.rfind("LIBUSB_ERROR_", 0) == 0)
    name = name.substr(13);
  for (const auto& [n, code] : ERROR_NAMES)
    if (name == n)
      return code;
  long v = 0;
  if (parseLong(text, v) && v < 0 && v >= LIBUSB_ERROR_OTHER)
    return static_cast<int>(v);
  return 0;
}

// ---- Core model ---------------------------------------------------------------------------------

namespace detail {

// Created on first use, so calls made during static initialisation also find it.
Sim& sim() {
  // Never destroyed: programs may call libusb from static destructors.
  static Sim* const s = new Sim;
  return *s;
}

namespace {

/// The scenario of the environment, taken on the first call unless a test configured one.
void ensureScenario(Sim& s) {
  // Runs once per process; once probesim_configure has set scenarioTaken, the environment is never
  // read.
  if (s.scenarioTaken)
    return;
  s.scenarioTaken = true;
  // The log file is opened for appending, so several runs can share one file.
  if (const char* path = std::getenv("PROBESIM_LOG"); path != nullptr && *path != '\0')
    s.logFile = std::fopen(path, "a");
  std::string text;
  std::string origin = "PROBESIM_SCENARIO";
  // PROBESIM_CONFIG wins over PROBESIM_SCENARIO; with neither set the text is empty and the
  // scenario has no devices. An unreadable file is reported, but its empty content is still
  // loaded.
  if (const char* path = std::getenv("PROBESIM_CONFIG"); path != nullptr && *path != '\0') {
    origin = path;
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    text = content.str();
    if (!file)
      std::fprintf(stderr, "probesim: cannot read PROBESIM_CONFIG file %s\n", path);
  } else if (const char* inlineText = std::getenv("PROBESIM_SCENARIO"); inlineText != nullptr) {
    text = inlineText;
  }
  std::string err;
  // On failure loadScenario changes nothing, so the state stays as it was; the error goes to
  // stderr and into the log.
  if (!loadScenario(s, text, err)) {
    std::fprintf(stderr, "probesim: %s: %s\n", origin.c_str(), err.c_str());
    writeLog(s, "scenario error: " + err);
  }
}

} // namespace

// Counted in globalFaultUses, which each scenario load clears.
int globalFault(const std::string& key) {
  Sim& s = sim();
  return takeFault(s.globals, s.globalFaultUses, key);
}

// A missing or non-numeric value gives dflt.
long globalInt(const std::string& key, long dflt) {
  const auto it = sim().globals.find(key);
  long v = 0;
  return it != sim().globals.end() && parseLong(it->second, v) ? v : dflt;
}

// Linear search; devices retired by an earlier scenario are not in slots and give null.
Slot* slotOf(const Device* dev) {
  for (auto& slot : sim().slots)
    if (slot.dev.get() == dev)
      return &slot;
  return nullptr;
}

// Hooks run in registration order on the calling thread, while that caller still holds any lock it
// took.
void raise(Device& dev, Event event) {
  for (const auto& hook : sim().eventHooks)
    hook(dev, event);
}

// Known codes carry their name, e.g. LIBUSB_ERROR_PIPE prints as its number followed by "(PIPE)";
// any other code prints as a bare number.
std::string errorText(int code) {
  for (const auto& [n, c] : ERROR_NAMES)
    if (c == code)
      return std::to_string(code) + "(" + n + ")";
  return std::to_string(code);
}

// Bumping generation makes appearances made before leaving no longer match the device; the claim,
// driver binding and any pending reenumeration return are cleared too.
void leaveBus(Slot& slot) {
  Device& d = *slot.dev;
  d.present = false;
  ++d.generation;
  d.claimedBy = nullptr;
  d.driverBound = false;
  slot.current = nullptr;
  slot.returnAtMs = -1;
  slot.neverReturns = false;
}

void appear(Slot& slot) {
  Sim& s = sim();
  Device& d = *slot.dev;
  // Each appearance is a new libusb_device that records the device's generation and bcd at this
  // moment and is owned by s.appearances.
  auto appearance = std::make_unique<libusb_device>();
  appearance->dev = &d;
  appearance->generation = d.generation;
  appearance->address = s.nextAddress;
  appearance->bcd = d.bcd;
  // Addresses cycle through 1..127: after 127, 127 % 127 + 1 gives 1.
  s.nextAddress = static_cast<uint8_t>(s.nextAddress % 127 + 1);
  d.address = appearance->address;
  d.present = true;
  slot.current = appearance.get();
  s.appearances.push_back(std::move(appearance));
}

// Models a cold start: RAM cleared, CPU held through the CPUCS byte, no firmware, and bcd, config,
// foreign claim and kernel driver read afresh from the options.
void powerUp(Slot& slot) {
  Device& d = *slot.dev;
  std::fill(d.ram.begin(), d.ram.end(), 0);
  d.inReset = true;
  d.ram[FX2_CPUCS] = 1;
  d.firmwareRunning = false;
  d.bcd = static_cast<uint16_t>(d.optionInt("bcd", d.isProbe ? PROBE_BCD : DEVICE_BCD));
  d.config = static_cast<int>(d.optionInt("config", 1));
  d.claimedElsewhere = d.optionInt("claimed_elsewhere", 0) != 0;
  d.claimedBy = nullptr;
  // The kernel driver counts as bound only in configuration 1.
  d.driverBound = d.optionInt("kernel_driver", 0) != 0 && d.config == 1;
  slot.downloaded = false;
  // unconfigured_sets is refilled on each power-up and each reenumeration.
  slot.unconfiguredSetsLeft = static_cast<int>(d.optionInt("unconfigured_sets", 0));
  slot.returnAtMs = -1;
  slot.neverReturns = false;
  appear(slot);
}

namespace {

/// Back on the bus with the new firmware running.
void reenumerate(Slot& slot) {
  Device& d = *slot.dev;
  // config_after_reenum falls back to config, and bcd_after_reenum to the current bcd.
  d.config = static_cast<int>(d.optionInt("config_after_reenum", d.optionInt("config", 1)));
  d.bcd = static_cast<uint16_t>(d.optionInt("bcd_after_reenum", d.bcd));
  // Any claim by another program is cleared when the device comes back.
  d.claimedElsewhere = false;
  d.driverBound = d.optionInt("kernel_driver", 0) != 0 && d.config == 1;
  slot.unconfiguredSetsLeft = static_cast<int>(d.optionInt("unconfigured_sets", 0));
  slot.returnAtMs = -1;
  appear(slot);
  writeLog(sim(), "event reenumerated dev=" + std::to_string(d.id));
  raise(d, Event::Reenumerated);
}

// Only transitions count: holding while already in reset, or releasing while running, changes just
// the RAM byte and raises no event.
void setCpucs(Slot& slot, bool hold) {
  Device& d = *slot.dev;
  d.ram[FX2_CPUCS] = hold ? 1 : 0;
  if (hold) {
    if (!d.inReset) {
      d.inReset = true;
      d.firmwareRunning = false;
      // Entering reset discards an earlier download, so firmware must be written again after each
      // hold.
      slot.downloaded = false;
      raise(d, Event::ResetHeld);
    }
    return;
  }
  if (!d.inReset)
    return;
  d.inReset = false;
  // Releasing runs firmware only if RAM was written while the CPU was held.
  d.firmwareRunning = slot.downloaded;
  raise(d, Event::ResetReleased);
  const std::string mode = d.option("reenum", "normal");
  // With reenum=none the firmware runs on the same appearance without leaving the bus.
  if (!slot.downloaded || mode == "none")
    return;
  // The new firmware disconnects and comes back with its own descriptors.
  leaveBus(slot);
  if (mode == "never") {
    slot.neverReturns = true;
  } else {
    // The device's reenum_delay_ms wins over the global one, which wins over 1000 ms. Example: a
    // global value of 250 with no device key schedules the return 250 ms after release; advance()
    // performs it.
    const long delay = d.optionInt("reenum_delay_ms", globalInt("reenum_delay_ms", DEFAULT_REENUM_DELAY_MS));
    slot.returnAtMs = nowMs() + static_cast<double>(delay);
  }
  writeLog(sim(), "event left_bus_for_reenumeration dev=" + std::to_string(d.id));
  raise(d, Event::LeftForReenumeration);
}

} // namespace

void unplug(Slot& slot) {
  // The log line is written on every call, but Unplugged is raised only if the device was present.
  const bool wasPresent = slot.dev->present;
  leaveBus(slot);
  writeLog(sim(), "event unplug dev=" + std::to_string(slot.dev->id));
  if (wasPresent)
    raise(*slot.dev, Event::Unplugged);
}

void replug(Slot& slot) {
  // Replugging a present device does nothing; otherwise it is a full power-up, so downloaded
  // firmware and claims are lost.
  if (slot.dev->present)
    return;
  powerUp(slot);
  writeLog(sim(), "event replug dev=" + std::to_string(slot.dev->id));
  raise(*slot.dev, Event::Replugged);
}

// Runs every due event in time order, one per pass, until none is left. when shrinks to the
// earliest time found; ties go to the later check, so a schedule entry beats a return at the same
// time and a later slot beats an earlier one.
void advance() {
  Sim& s = sim();
  ensureScenario(s);
  // now is taken once, so events timed after it wait for a later call.
  const double now = nowMs();
  for (;;) {
    Slot* due = nullptr;
    double when = now;
    bool isReturn = false;
    for (auto& slot : s.slots) {
      if (slot.returnAtMs >= 0 && slot.returnAtMs <= when) {
        due = &slot;
        when = slot.returnAtMs;
        isReturn = true;
      }
      if (slot.nextEvent < slot.schedule.size() && slot.schedule[slot.nextEvent].atMs <= when) {
        due = &slot;
        when = slot.schedule[slot.nextEvent].atMs;
        isReturn = false;
      }
    }
    if (due == nullptr)
      return;
    if (isReturn) {
      reenumerate(*due);
    } else if (due->schedule[due->nextEvent++].plug) {
      replug(*due);
    } else {
      unplug(*due);
    }
  }
}

// Models RAM access by control request: value is the start address and length the byte count. A
// range past FX2_RAM_SIZE or a missing buffer gives PIPE; reads copy out and return the length.
int fx2RamRequest(Slot& slot, const ControlRequest& req, unsigned char* data) {
  Device& d = *slot.dev;
  const size_t address = req.value;
  const size_t length = req.length;
  if (address + length > FX2_RAM_SIZE || (length > 0 && data == nullptr))
    return LIBUSB_ERROR_PIPE;
  if (req.requestType & REQTYPE_DIR_IN) {
    std::copy_n(d.ram.begin() + static_cast<long>(address), length, data);
    return static_cast<int>(length);
  }
  // Every write attempt counts, failed ones included, so fail_a0_write=3 fails only the third
  // write to this device.
  ++d.ramWrites;
  const long failNth = d.optionInt("fail_a0_write", 0);
  // fail_a0_addr fails every write starting at that address; the -1 default cannot match an
  // address.
  const bool failAddress = d.options.count("fail_a0_addr") != 0 &&
                           d.optionInt("fail_a0_addr", -1) == static_cast<long>(address);
  if ((failNth > 0 && static_cast<long>(d.ramWrites) == failNth) || failAddress) {
    // fail_a0_error picks the code, PIPE by default; an unrecognised name also gives PIPE.
    const int error = parseError(d.option("fail_a0_error", "PIPE"));
    return error != 0 ? error : LIBUSB_ERROR_PIPE;
  }
  // RAM is stored before bit 0 of the CPUCS byte is applied; e.g. 16 bytes starting 4 below
  // FX2_CPUCS use data[4]. Writes that miss CPUCS while held mark firmware downloaded; while
  // running they change RAM only.
  std::copy_n(data, length, d.ram.begin() + static_cast<long>(address));
  if (address <= FX2_CPUCS && FX2_CPUCS < address + length)
    setCpucs(slot, (data[FX2_CPUCS - address] & 1) != 0);
  else if (d.inReset && length > 0)
    slot.downloaded = true;
  return static_cast<int>(length);
}

} // namespace detail
} // namespace probesim

// ---- Control API ----------------------------------------------------------------------------------

using probesim::detail::sim;

extern "C" {

const char* probesim_version(void) {
  return "probesim 1";
}

// Blocks the environment scenario for good even if loading fails; on failure the old scenario
// stays and the message is cut to errLen-1 bytes. A null scenario loads empty text.
int probesim_configure(const char* scenario, char* err, size_t errLen) {
  std::lock_guard lock(probesim::stateMutex());
  sim().scenarioTaken = true;
  std::string message;
  if (probesim::loadScenario(sim(), scenario != nullptr ? scenario : "", message))
    return 0;
  if (err != nullptr && errLen > 0) {
    std::strncpy(err, message.c_str(), errLen - 1);
    err[errLen - 1] = '\0';
  }
  return -1;
}

// Returns the size needed including the terminator and copies only when the buffer holds all of
// it, so a null buffer asks for the size. Due events run first, so their log lines are included.
size_t probesim_log(char* buf, size_t len) {
  std::lock_guard lock(probesim::stateMutex());
  probesim::detail::advance();
  const std::string& log = sim().log;
  if (buf != nullptr && len > log.size())
    std::memcpy(buf, log.c_str(), log.size() + 1);
  return log.size() + 1;
}

void probesim_clear_log(void) {
  std::lock_guard lock(probesim::stateMutex());
  // Only the text is cleared; the clock keeps running from the scenario start.
  sim().log.clear();
}

int probesim_unplug(int id) {
  std::lock_guard lock(probesim::stateMutex());
  // Due scheduled events apply before the manual unplug; an unknown id gives -1.
  probesim::detail::advance();
  auto& slots = sim().slots;
  if (id < 0 || static_cast<size_t>(id) >= slots.size())
    return -1;
  probesim::detail::unplug(slots[static_cast<size_t>(id)]);
  return 0;
}

int probesim_replug(int id) {
  std::lock_guard lock(probesim::stateMutex());
  probesim::detail::advance();
  auto& slots = sim().slots;
  if (id < 0 || static_cast<size_t>(id) >= slots.size())
    return -1;
  // A present device is left alone and the call still returns 0.
  probesim::detail::replug(slots[static_cast<size_t>(id)]);
  return 0;
}

// Reads model RAM directly, without counting as a device write or triggering faults.
int probesim_read_ram(int id, unsigned address, unsigned char* buf, size_t len) {
  std::lock_guard lock(probesim::stateMutex());
  probesim::detail::advance();
  auto& slots = sim().slots;
  if (id < 0 || static_cast<size_t>(id) >= slots.size() || buf == nullptr ||
      address + len > probesim::FX2_RAM_SIZE)
    return -1;
  std::copy_n(slots[static_cast<size_t>(id)].dev->ram.begin() + address, len, buf);
  return 0;
}

// Flags come back as 0 or 1; an unknown id or name gives -1.
long probesim_state(int id, const char* name) {
  std::lock_guard lock(probesim::stateMutex());
  probesim::detail::advance();
  auto& slots = sim().slots;
  if (id < 0 || static_cast<size_t>(id) >= slots.size() || name == nullptr)
    return -1;
  const auto& slot = slots[static_cast<size_t>(id)];
  const probesim::Device& d = *slot.dev;
  const std::string n = name;
  if (n == "present") return d.present;
  if (n == "config") return d.config;
  if (n == "driver_bound") return d.driverBound;
  if (n == "claimed") return d.claimedBy != nullptr;
  if (n == "in_reset") return d.inReset;
  if (n == "firmware_running") return d.firmwareRunning;
  if (n == "generation") return d.generation;
  if (n == "ram_writes") return d.ramWrites;
  if (n == "open_handles") {
    // Counts unclosed handles opened on any appearance of this device, earlier generations
    // included.
    long count = 0;
    for (const auto& h : sim().handles)
      count += !h->closed && h->device->dev == &d;
    return count;
  }
  // References on the current appearance only, 0 while the device is off the bus.
  if (n == "refs") return slot.current != nullptr ? slot.current->refs : 0;
  return -1;
}

int probesim_queue_interrupt(int id, int endpoint, const unsigned char* data, size_t len, int result) {
  std::lock_guard lock(probesim::stateMutex());
  probesim::detail::advance();
  auto& slots = sim().slots;
  if (id < 0 || static_cast<size_t>(id) >= slots.size() || (len > 0 && data == nullptr))
    return -1;
  // Each call appends one read with its endpoint, bytes and result code; the bytes are copied, so
  // the caller may reuse its buffer at once.
  probesim::detail::QueuedRead read;
  read.endpoint = endpoint;
  read.data.assign(data, data + len);
  read.result = result;
  slots[static_cast<size_t>(id)].reads.push_back(std::move(read));
  return 0;
}

} // extern "C"
