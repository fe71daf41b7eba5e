// Flat row list, the decode steps between the three views of a capture, and sample files.
#include "kvdataio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "kvgzpar.h"
#include "kvgzread.h"
#include "kvmemory.h"
#include "kvrawevt.h"
#include "kvrawgrp.h"
#include "kvrowpool.h"
#include "kvrowutils.h"
#include "kvsafefile.h"

std::string TfileResult::errorText(int error) {
  switch (error) {
    case EROFS: return "read-only file system";
    case EACCES:
    case EPERM: return "permission denied";
    case ENOSPC: return "no space left on the device";
    case EDQUOT: return "the disk quota is used up";
    case EFBIG: return "file too large (beyond the file size limit)";
    case ENOENT: return "no such file or folder";
    case ENOTDIR: return "a part of the path is not a folder";
    case EISDIR: return "it is a folder";
    case ENAMETOOLONG: return "the name is too long";
    case EIO: return "input/output error";
    case ENOMEM: return "not enough memory";
    case EPIPE: return "the program reading from it stopped reading";
    case ECANCELED: return "the save was stopped";
    default: return std::strerror(error);
  }
}

std::string TfileResult::reason() const {
  switch (outcome) {
    case TfileOutcome::DONE: return "";
    case TfileOutcome::CANNOT_OPEN: return "it cannot be opened: " + errorText(error);
    case TfileOutcome::NOT_REGULAR: return "it is not a regular file";
    case TfileOutcome::EMPTY: return "the file is empty";
    case TfileOutcome::NOT_SAMPLE: return "it is not a sample file";
    case TfileOutcome::NO_ROWS: return "the sample file holds no rows";
    case TfileOutcome::CUT_SHORT:
      if (rows == 0) return "the file ends early (it was cut short), before its first complete row";
      return "the file ends early (it was cut short): the " + std::to_string(rows) +
             (rows == 1 ? " complete row" : " complete rows") + " before the end " + (rows == 1 ? "was" : "were") + " read";
    case TfileOutcome::DAMAGED: return "the file is damaged: its compressed data does not pass its check";
    case TfileOutcome::READ_FAILED: return "it could not be read: " + errorText(error);
    case TfileOutcome::NO_MEMORY: return "there is not enough free memory for it";
    case TfileOutcome::CANNOT_CREATE: return "no new file can be made in its folder: " + errorText(error);
    case TfileOutcome::WRITE_FAILED: return "it could not be written: " + errorText(error);
    case TfileOutcome::NO_READER: return "no program is reading from it";
    case TfileOutcome::NOT_SYNCED: return "it was saved, but its folder could not be synced to disk: " + errorText(error);
  }
  return "";
}

namespace {

/// A read reports its progress after every this many lines.
constexpr uint64_t PROGRESS_LINES = 4096;
/// A raw stream file must be smaller than this.
constexpr uint64_t MAX_RAW_FILE = uint64_t{1} << 32;
/// Room reserved once for a line of a sample file.
constexpr size_t LINE_RESERVE = 1024;

/// The outcome of a read whose data failed.
TfileOutcome readFailure(const TgzReader& in) {
  switch (in.status()) {
    case TgzReader::READ_FAILED: return TfileOutcome::READ_FAILED;
    case TgzReader::NO_MEMORY: return TfileOutcome::NO_MEMORY;
    default: return TfileOutcome::DAMAGED;
  }
}

/// Opens a sample file for reading; -1 with outcome (and errno in error) when it cannot be
/// read. Only a regular file is read: a FIFO or a device could block the reader for ever or never
/// end. The open itself does not block (a FIFO without a writer would hold it). size: the
/// file's size.
int openRegularFile(const std::string& path, TfileOutcome& outcome, int& error, uint64_t& size) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    outcome = errno == EISDIR ? TfileOutcome::NOT_REGULAR : TfileOutcome::CANNOT_OPEN;
    error = errno;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
    outcome = TfileOutcome::READ_FAILED;
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    outcome = TfileOutcome::NOT_REGULAR;
  } else {
    size = static_cast<uint64_t>(st.st_size);
    return fd;
  }
  close(fd);
  return -1;
}

bool isGroupKind(int kind) {
  return kind == ROW_SOFGROUP || kind == ROW_TRANSAX || kind == ROW_TRANSFER;
}

/// The number of rows that flattening the trees appends (at most INT_MAX), so the flat list is
/// allocated once: the rows of the kinds that treeRow2Linear appends, descending into the same
/// groups.
size_t flatCount(const TrowVec& rows) {
  size_t n = 0;
  for (const auto& row : rows) {
    if (!row || row->kind < ROW_RESET || row->kind > ROW_TRANSFER) continue;
    ++n;
    if (isGroupKind(row->kind)) n += flatCount(static_cast<const Tgrouper&>(*row).children);
    if (n >= static_cast<size_t>(INT_MAX)) return static_cast<size_t>(INT_MAX);
  }
  return n;
}

/// Memory of a row of each kind (indexed by kind) in the row pool, without what every row adds.
constexpr uint64_t ROW_SIZE[] = {sizeof(Treset),     sizeof(Tsof),      sizeof(Ttoken),   sizeof(Tdata),
                                 sizeof(Thandshake), sizeof(TsofGroup), sizeof(Ttransax), sizeof(Ttransfer)};
constexpr uint64_t LARGEST_ROW = *std::max_element(std::begin(ROW_SIZE), std::end(ROW_SIZE));
static_assert(std::all_of(std::begin(ROW_SIZE), std::end(ROW_SIZE), [](uint64_t n) { return n % alignof(void*) == 0; }),
              "a row fills its control block without padding");
/// What the row pool adds to a row object: the shared pointer's control block around it (its
/// vtable pointer, its use and weak counts, the pool's allocator) and, under AddressSanitizer,
/// the red zone after it.
constexpr uint64_t POOL_BLOCK = sizeof(void*) + 2 * sizeof(int) + sizeof(TrowAlloc<Tbase>) + TrowArena::REDZONE;
/// What every row of a load adds at most: its block in the pool, its entry in its parent's list
/// with the slack of a doubling vector, and its entry in the flat list.
constexpr uint64_t ROW_OVERHEAD = POOL_BLOCK + 2 * sizeof(TrowPtr) + sizeof(TlinRow);
/// The heap's own cost of a data packet's byte vector.
constexpr uint64_t MALLOC_OVERHEAD = 16;
/// The memory of a load is checked against what the system can give after this many rows, or
/// this much memory, since the last check.
constexpr uint64_t CHECK_ROWS = 16384;
constexpr uint64_t CHECK_BYTES = uint64_t{16} << 20;
/// What a load may take between two checks: the rows and bytes above, one chunk of the row
/// pool and the longest line.
constexpr uint64_t GROWTH_ALLOWANCE = CHECK_ROWS * (LARGEST_ROW + ROW_OVERHEAD) + CHECK_BYTES +
                                       TrowArena::MAX_CHUNK + TdataIO::MAX_LINE_LENGTH;

/// The longest row line the writer makes for a row without payload bytes (a token at depth 2
/// with every number at its widest).
constexpr uint64_t LONGEST_PLAIN_LINE = 96;
static_assert(*std::min_element(std::begin(ROW_SIZE), std::end(ROW_SIZE)) + ROW_OVERHEAD >= LONGEST_PLAIN_LINE,
              "only payload bytes make a line longer than its row's memory");
/// An estimate at least this large cannot fit anywhere; larger ones are cut to it.
constexpr double HOPELESS = 9e18;

/// x times f, cut to HOPELESS.
uint64_t scaled(uint64_t x, double f) {
  const double v = static_cast<double>(x) * f;
  return v >= HOPELESS ? static_cast<uint64_t>(HOPELESS) : static_cast<uint64_t>(v);
}

/// Keeps a sample-file load within the memory that the system can give, without a pass of its
/// own over the file. The need is judged from what was read: at each check the memory of the
/// rows so far per byte of the file read, times the bytes of the file still to come. The
/// length line is never used: it only says what the writer meant to write. A file that grows
/// while it is read is checked all the same against what is still free at each check.
class TloadMemory {
 public:
  explicit TloadMemory(uint64_t fileBytes) : fileSize(fileBytes) {}

  /// Counts a row of rowBytes of memory (0 for a line that gave none). Every CHECK_ROWS rows
  /// or CHECK_BYTES of memory: false when the rest of the load would not fit; fileRead gives
  /// the bytes of the file read so far. lists: the reader's open lists, which may double before
  /// the next check.
  template <typename F>
  bool add(uint64_t rowBytes, const F& fileRead, const std::vector<TrowVec*>& lists) {
    if (rowBytes > 0) ++rows;
    committed += rowBytes;
    if (rows - rowsChecked < CHECK_ROWS && committed - bytesChecked < CHECK_BYTES) return true;
    rowsChecked = rows;
    bytesChecked = committed;
    uint64_t need = GROWTH_ALLOWANCE + remainingRows(fileRead()) + flatListBytes();
    for (const TrowVec* list : lists) {
      // A doubling allocates twice the list beside the list.
      if (list && list->size() + CHECK_ROWS > list->capacity()) need += 2 * list->capacity() * sizeof(TrowPtr);
    }
    return utils::memoryFits(need);
  }

  /// Before the flat list is made: false when it does not fit (asked from CHECK_ROWS rows on).
  bool flatListFits() const { return rows < CHECK_ROWS || utils::memoryFits(flatListBytes()); }

 private:
  uint64_t flatListBytes() const { return rows * sizeof(TlinRow); }

  /// The memory that the rest of the file will take, at the memory per file byte so far.
  uint64_t remainingRows(uint64_t fileRead) const {
    if (fileRead == 0 || fileSize <= fileRead) return 0;
    return scaled(fileSize - fileRead, static_cast<double>(committed) / static_cast<double>(fileRead));
  }

  const uint64_t fileSize;
  uint64_t rows = 0;
  uint64_t committed = 0;
  uint64_t rowsChecked = 0;
  uint64_t bytesChecked = 0;
};

/// The memory that a row just read takes, a data packet's bytes included.
uint64_t rowMemory(const Tbase& row) {
  const auto* data = row.kind == ROW_DATA ? dynamic_cast<const Tdata*>(&row) : nullptr;
  const uint64_t bytes = data && data->data.capacity() > 0 ? data->data.capacity() + MALLOC_OVERHEAD : 0;
  const bool known = row.kind >= ROW_RESET && row.kind <= ROW_TRANSFER;
  return (known ? ROW_SIZE[row.kind] : LARGEST_ROW) + ROW_OVERHEAD + bytes;
}

/// Payload bytes of a data packet at most (1027 bytes with PID and CRC).
constexpr uint64_t MAX_PAYLOAD = 1024;
/// The least an event row costs: the smallest event row kind in its pool block.
constexpr uint64_t LEAST_EVENT_ROW =
    std::min({sizeof(Treset), sizeof(Tsof), sizeof(Ttoken), sizeof(Tdata), sizeof(Thandshake)}) + POOL_BLOCK;
/// What grouping and flattening need per event at least: its entry among the roots (reserved
/// for every event) and its entry in the flat list.
constexpr uint64_t LATER_PER_EVENT = sizeof(TrowPtr) + sizeof(TlinRow);
/// Per token: the transaction that the grouper opens for it (its block in the pool and its
/// child list of up to three rows) and the transaction's flat row.
constexpr uint64_t LATER_PER_TOKEN =
    sizeof(Ttransax) + POOL_BLOCK + 3 * sizeof(TrowPtr) + MALLOC_OVERHEAD + sizeof(TlinRow);
/// Per SOF: its entry in the child list of its SOF group.
constexpr uint64_t LATER_PER_SOF = sizeof(TrowPtr);
/// A decode asks the system after its first CHECK_BYTES of rows, then after every this much: a
/// question costs a few hundred microseconds, so that a few dozen per GB of rows leave the
/// decode speed as it was.
constexpr uint64_t DECODE_CHECK_BYTES = uint64_t{64} << 20;
/// Event rows made between two checks of a decode at most.
constexpr uint64_t ROWS_PER_CHECK = DECODE_CHECK_BYTES / LEAST_EVENT_ROW + HEAP_CHECK_EVERY;
/// The events vector doubles unasked only below this capacity; from it on the decode asks for
/// the doubling before it happens.
constexpr uint64_t GROWTH_CHECK_ENTRIES = CHECK_BYTES / (2 * sizeof(TrowPtr));
/// What a decode may take between two checks: the rows of one check step, the rows made
/// before they are next counted, their entries in the events vector, one chunk of the row pool
/// and a doubling of the events vector that is not asked for.
constexpr uint64_t DECODE_GROWTH_ALLOWANCE = DECODE_CHECK_BYTES +
                                             HEAP_CHECK_EVERY * (LARGEST_ROW + POOL_BLOCK + MAX_PAYLOAD + MALLOC_OVERHEAD) +
                                             ROWS_PER_CHECK * sizeof(TrowPtr) + TrowArena::MAX_CHUNK +
                                             2 * GROWTH_CHECK_ENTRIES * sizeof(TrowPtr);

/// Keeps a decode within the memory that the system can give, so that a capture too large for
/// it fails as a decode instead of the process being killed when the pages are touched. Before
/// the first row it asks for the events reservation and the least that the estimated rows cost;
/// then, as rows come, for the rest of the stream at the memory per stream byte seen so far,
/// with what grouping and flattening will need for the rows so far and to come; after the last
/// row, for what those two steps need for the rows made. The rows are counted in steps of
/// HEAP_CHECK_EVERY; the system is asked after the first CHECK_BYTES of rows, early enough to
/// stop a capture far too large before it has taken much, then every DECODE_CHECK_BYTES, and
/// before the events vector, once large, doubles. A decode of fewer rows never asks. A question
/// that finds too little throws utils::TmemoryRefused with its figures.
class TdecodeMemory {
 public:
  explicit TdecodeMemory(uint64_t streamBytes) : stream(streamBytes) {}

  /// Before any row, for a reservation of reserved events: refused when it and the least that
  /// as many rows cost cannot fit. Smaller needs than one check step are left to the checks.
  static void requireAtStart(size_t reserved) {
    const uint64_t least = reserved * (sizeof(TrowPtr) + LEAST_EVENT_ROW);
    if (least >= CHECK_BYTES) utils::requireMemory(least);
  }

  /// Counts the rows appended to events since the last call; pos: the stream bytes decoded.
  /// At each check: refused when the rest of the decode would not fit.
  void add(const TrowVec& events, uint64_t pos) {
    countRows(events);
    if (committed - bytesChecked < (bytesChecked == 0 ? CHECK_BYTES : DECODE_CHECK_BYTES)) return;
    check(events, pos, false);
  }

  /// Before a row is appended to events: when that doubles a large vector, refused when the
  /// doubling and the rest of the decode would not fit.
  void beforeAppend(const TrowVec& events, uint64_t pos) {
    if (events.size() < events.capacity() || events.capacity() < GROWTH_CHECK_ENTRIES) return;
    countRows(events);
    check(events, pos, true);
  }

  /// After the last row: refused when grouping and flattening the rows would not fit (asked
  /// from CHECK_ROWS rows on).
  void requireLaterSteps(const TrowVec& events) {
    countRows(events);
    if (counted >= CHECK_ROWS) utils::requireMemory(laterSteps(1.0));
  }

 private:
  /// Asks for the rest of the decode, with the doubling of the events vector when the rows to
  /// come outgrow it or when it is about to double (growing).
  void check(const TrowVec& events, uint64_t pos, bool growing) {
    bytesChecked = committed;
    const double left = pos > 0 && pos < stream ? static_cast<double>(stream - pos) / static_cast<double>(pos) : 0.0;
    uint64_t need = DECODE_GROWTH_ALLOWANCE + scaled(committed, left) + laterSteps(1.0 + left);
    // The reserved entries that the rows to come will fill are touched only then. A vector that
    // outgrows its room allocates twice that room beside itself; before it does so unasked, it
    // is asked for here (beforeAppend).
    const uint64_t expected = scaled(counted, 1.0 + left);
    const uint64_t toFill = std::min<uint64_t>(expected, events.capacity());
    if (toFill > events.size()) need += (toFill - events.size()) * sizeof(TrowPtr);
    if (growing || expected > events.capacity()) need += 2 * events.capacity() * sizeof(TrowPtr);
    utils::requireMemory(need);
  }

  void countRows(const TrowVec& events) {
    for (; counted < events.size(); ++counted) {
      const Tbase* row = events[counted].get();
      if (!row) continue;
      uint64_t bytes = (row->kind >= ROW_RESET && row->kind <= ROW_TRANSFER ? ROW_SIZE[row->kind] : LARGEST_ROW) + POOL_BLOCK;
      if (row->kind == ROW_DATA) {
        // The data kind is set only by the data row class.
        const size_t payload = static_cast<const Tdata*>(row)->data.capacity();
        if (payload > 0) bytes += payload + MALLOC_OVERHEAD;
      } else if (row->kind == ROW_TOKEN) {
        ++tokens;
      } else if (row->kind == ROW_SOF) {
        ++sofs;
      }
      committed += bytes;
    }
  }

  /// What grouping and flattening need for the rows counted, times f.
  uint64_t laterSteps(double f) const {
    return scaled(counted * LATER_PER_EVENT + tokens * LATER_PER_TOKEN + sofs * LATER_PER_SOF, f);
  }

  const uint64_t stream;
  uint64_t counted = 0;  ///< rows of the events counted so far
  uint64_t committed = 0;
  uint64_t tokens = 0;
  uint64_t sofs = 0;
  uint64_t bytesChecked = 0;
};

}  // namespace

void TdataIO::rawDataToEventVec(std::span<const uint8_t> raw,
                                const std::shared_ptr<TrowVec>& events,
                                const std::function<void(size_t)>& progress) {
  events->clear();
  if (raw.empty()) return;
  // Room for every event at once: growing the vector step by step would copy it and touch
  // about twice its memory.
  const size_t estimate = Tevents::estimateEvents(raw);
  // With overcommit the memory is granted now and found missing when it is touched, which
  // ends the process: a decode that will not fit is refused before, as out of memory.
  TdecodeMemory memory(raw.size());
  TdecodeMemory::requireAtStart(estimate);
  events->reserve(estimate);
  adviseHugePages(events->data(), events->capacity() * sizeof(TrowPtr));
  adviseHeapGrowth();
  Tevents decoder(raw);
  uint64_t pos = 0;
  for (size_t n = 1;; ++n) {
    // A call appends one event at most.
    memory.beforeAppend(*events, pos);
    if (!decoder.getNextEvent(*events, pos)) break;
    if (progress) progress(static_cast<size_t>(pos));
    if (n % HEAP_CHECK_EVERY == 0) {
      adviseHeapGrowth();
      memory.add(*events, pos);
    }
  }
  memory.requireLaterSteps(*events);
}

void TdataIO::eventVecToTreeRootVec(const std::shared_ptr<TrowVec>& events,
                                    const std::shared_ptr<TrowVec>& roots) {
  roots->clear();
  // The roots are reserved for every event and the flat list takes at least a row per event.
  if (events->size() >= CHECK_ROWS) utils::requireMemory(events->size() * LATER_PER_EVENT);
  // There are never more roots than events: one reservation instead of a vector that grows.
  roots->reserve(events->size());
  adviseHugePages(roots->data(), roots->capacity() * sizeof(TrowPtr));
  adviseHeapGrowth();
  TrawTree tree(*events, *roots);
}

void TdataIO::treeRootVecToLinVec(const std::shared_ptr<TrowVec>& roots,
                                  const std::shared_ptr<TlinRowVec>& lin) {
  lin->clear();
  const size_t rows = flatCount(*roots);
  if (rows >= CHECK_ROWS) utils::requireMemory(rows * sizeof(TlinRow));
  lin->reserve(rows);
  adviseHugePages(lin->data(), lin->capacity() * sizeof(TlinRow));
  for (const auto& root : *roots) treeRow2Linear(root, -1, lin, 0);
}

void TdataIO::treeRow2Linear(const TrowPtr& row, int parentHandle,
                             const std::shared_ptr<TlinRowVec>& lin, uint8_t flags) {
  if (!row) return;
  // The handle is an int: a flat list holds at most INT_MAX rows.
  if (lin->size() >= static_cast<size_t>(INT_MAX)) return;
  row->handle = static_cast<int>(lin->size());
  row->parent = parentHandle;

  uint8_t bits = 0;
  uint32_t* counter = nullptr;
  switch (row->kind) {
    case ROW_RESET:
      counter = &resets;
      break;
    case ROW_SOF:
      bits = LINROW_SOF | LINROW_PACKET;
      counter = &packets;
      break;
    case ROW_TOKEN:
    case ROW_DATA:
    case ROW_HANDSHAKE:
      bits = LINROW_PACKET;
      counter = &packets;
      break;
    case ROW_SOFGROUP:
      bits = LINROW_SOF | LINROW_PACKET;
      counter = &sofGroups;
      break;
    case ROW_TRANSAX:
      counter = &transactions;
      break;
    case ROW_TRANSFER:
      counter = &transfers;
      break;
    default:
      return;
  }
  const auto rowFlags = static_cast<uint8_t>(flags | bits);
  lin->emplace_back(row, rowFlags);
  row->ordinal = ++*counter;

  if (isGroupKind(row->kind)) {
    // The group kinds are set only by the group row classes.
    const auto& group = static_cast<const Tgrouper&>(*row);
    const int handle = row->handle;
    for (const auto& child : group.children) treeRow2Linear(child, handle, lin, rowFlags);
  }
}

unsigned TdataIO::loadRawData(const std::vector<uint8_t>& raw,
                              const std::shared_ptr<TrowVec>& events,
                              const std::shared_ptr<TrowVec>& roots,
                              const std::shared_ptr<TlinRowVec>& lin) {
  events->clear();
  roots->clear();
  lin->clear();
  if (raw.empty()) return 0;
  Tevents decoder(raw);
  decoder.getEvents(*events);
  if (events->empty()) return 0;
  eventVecToTreeRootVec(events, roots);
  if (roots->empty()) return 0;
  treeRootVecToLinVec(roots, lin);
  return static_cast<unsigned>(lin->size());
}

void TdataIO::addToParent(const TrowPtr& row) {
  if (!row || row->depth >= Fparents.size()) return;  // no open level: dropped
  Fparents[row->depth]->push_back(row);
}

bool TdataIO::setParentList(TrowVec* list, int level) {
  if (!list || level < 0 || level >= MAX_LEVELS) return false;
  const auto lvl = static_cast<size_t>(level);
  if (lvl < Fparents.size()) {
    Fparents[lvl] = list;
    return true;
  }
  if (lvl == Fparents.size()) {
    Fparents.push_back(list);
    return true;
  }
  return false;
}

uint32_t TdataIO::fail(TfileOutcome outcome, int error) {
  fileResult.outcome = outcome;
  fileResult.error = error;
  fileResult.rows = 0;
  return 0;
}

uint32_t TdataIO::loadLinearFile(const std::string& path, const std::shared_ptr<TrowVec>& roots,
                                 const std::shared_ptr<TlinRowVec>& lin) {
  fileResult = {};
  if (!roots || !lin) return fail(TfileOutcome::NO_ROWS);
  // Nothing leaves here as an exception (the desktop reads its default file through this at
  // start-up): a load that fails, out of memory say, gives 0 and the caller's rows stay.
  try {
    return readLinearFile(path, *roots, *lin);
  } catch (const std::exception&) {
    Fparents.clear();
    return fail(TfileOutcome::NO_MEMORY);
  }
}

uint32_t TdataIO::readLinearFile(const std::string& path, TrowVec& roots, TlinRowVec& lin) {
  TfileOutcome openFailure = TfileOutcome::DONE;
  int openError = 0;
  uint64_t fileSize = 0;
  const int fd = openRegularFile(path, openFailure, openError, fileSize);
  if (fd < 0) return fail(openFailure, openError);
  // Held apart so that the file is closed before the flat list is made.
  std::optional<TgzReader> reader;
  TgzReader& in = reader.emplace(fd);
  // The data ended, or failed, within the header.
  auto headerEnds = [&] {
    if (in.failed()) return fail(readFailure(in), in.error());
    if (in.status() == TgzReader::CUT) return fail(TfileOutcome::CUT_SHORT);
    return fail(in.bytesRead() == 0 ? TfileOutcome::EMPTY : TfileOutcome::NOT_SAMPLE);
  };

  // The magic's content is not compared; only its length counts.
  for (size_t i = 0; i < FILE_MAGIC_LEN; ++i) {
    if (in.getChar() < 0) return headerEnds();
  }
  // The length line: digits and a newline. Its value is not used.
  for (int i = 0; i < MAX_LENGTH_DIGITS; ++i) {
    const int c = in.getChar();
    if (c == '\n') break;
    if (c < 0) return headerEnds();
    if (c < '0' || c > '9') return fail(TfileOutcome::NOT_SAMPLE);
  }
  // A file whose rows cannot fit is refused as a whole, like a damaged one: what the caller
  // shows stays, where running out of memory would end the program.
  TloadMemory memory(fileSize);
  auto fileRead = [&in] { return in.fileOffset(); };

  // The rows are built apart and handed over whole at the end, once the stream has been found
  // sound to its end, so a failure on the way leaves the caller's vectors as they were.
  auto newRoots = std::make_shared<TrowVec>();
  auto newLin = std::make_shared<TlinRowVec>();
  Fparents.clear();
  Fparents.push_back(newRoots.get());

  TrowPool pool;
  uint32_t count = 0;
  uint64_t lines = 0;
  std::string line;
  line.reserve(LINE_RESERVE);
  for (;;) {
    bool tooLong = false;
    const TgzReader::Tstatus st = in.getLine(line, MAX_LINE_LENGTH, tooLong);
    if (in.failed()) {
      Fparents.clear();
      return fail(readFailure(in), in.error());
    }
    // A line that a cut ended may be cut short: it is not used, the rows before it are. A line
    // longer than any row line is damage: skipped whole, like a line that gives no row.
    uint64_t rowBytes = 0;
    if (st != TgzReader::CUT && !line.empty() && !tooLong) {
      if (TrowPtr row = rowutils::fromString(line, &pool)) {
        ++count;
        rowBytes = rowMemory(*row);
        if (isGroupKind(row->kind)) {
          auto* group = dynamic_cast<Tgrouper*>(row.get());
          // A group whose level would skip one (or nest too deep) gets no list and is dropped.
          if (group && row->depth < static_cast<uint32_t>(MAX_LEVELS) &&
              setParentList(&group->children, static_cast<int>(row->depth) + 1)) {
            addToParent(row);
          }
        } else {
          addToParent(row);
        }
      }
    }
    if (!memory.add(rowBytes, fileRead, Fparents)) {
      Fparents.clear();
      return fail(TfileOutcome::NO_MEMORY);
    }
    if (st != TgzReader::MORE || count >= MAX_FILE_ROWS) break;
    if (fileProgress && ++lines % PROGRESS_LINES == 0) fileProgress(fileRead(), fileSize);
  }
  const bool cut = in.status() == TgzReader::CUT;
  reader.reset();
  Fparents.clear();  // it points into the rows just built

  if (count > 0) {
    if (!memory.flatListFits()) return fail(TfileOutcome::NO_MEMORY);
    newLin->reserve(flatCount(*newRoots));
    adviseHugePages(newLin->data(), newLin->capacity() * sizeof(TlinRow));
    for (const auto& root : *newRoots) treeRow2Linear(root, -1, newLin, 0);
  }
  // A file that gives no row still empties the vectors.
  roots.swap(*newRoots);
  lin.swap(*newLin);
  fileResult.outcome = cut ? TfileOutcome::CUT_SHORT : lin.empty() ? TfileOutcome::NO_ROWS : TfileOutcome::DONE;
  fileResult.rows = lin.size();
  return count;
}

size_t TdataIO::swapInLinearFile(const std::string& path, std::shared_ptr<TrowVec>& roots,
                                 std::shared_ptr<TlinRowVec>& lin) {
  // A load that fails on the way (out of memory) gives 0 and changes nothing, like a file that
  // gives no rows.
  try {
    auto newLin = std::make_shared<TlinRowVec>();
    auto newRoots = std::make_shared<TrowVec>();
    loadLinearFile(path, newRoots, newLin);
    if (newLin->empty()) {
      if (fileResult.outcome == TfileOutcome::DONE) fileResult.outcome = TfileOutcome::NO_ROWS;
      return 0;
    }
    lin.swap(newLin);
    roots.swap(newRoots);
    return lin->size();
  } catch (const std::exception&) {
    return fail(TfileOutcome::NO_MEMORY);
  }
}

namespace {

/// A save reports its progress in these units: rendering the rows takes the first RENDER_SHARE,
/// compressing and writing them the rest.
constexpr uint64_t SAVE_PROGRESS = 1'000'000;
constexpr uint64_t RENDER_SHARE = SAVE_PROGRESS / 5;
/// Rows rendered into one piece of the body.
constexpr size_t PIECE_ROWS = 32768;

/// Writes the pieces to fd as one gzip stream at zlib's default level, compressed on every core;
/// 0, or the errno of the first failure. progress gets RENDER_SHARE up to SAVE_PROGRESS.
int writeCompressed(int fd, const std::vector<std::string_view>& pieces, const TfileProgress& progress) {
  if (!progress) return gzipWriteParallel(fd, pieces, nullptr);
  return gzipWriteParallel(fd, pieces, [&progress](uint64_t done, uint64_t total) {
    progress(RENDER_SHARE + (total > 0 ? done * (SAVE_PROGRESS - RENDER_SHARE) / total : SAVE_PROGRESS - RENDER_SHARE),
             SAVE_PROGRESS);
  });
}

/// Renders the row lines of a flat list into pieces of text, PIECE_ROWS rows each, on every core
/// (the calling thread included). progress gets the rows rendered of all, on the calling
/// thread; one that throws stops the rendering.
class TbodyRenderer {
 public:
  /// Progress goes from 0 to share of SAVE_PROGRESS.
  TbodyRenderer(const TlinRowVec& rows, const TfileProgress& prog, uint64_t progressShare)
      : lin(rows), progress(prog), share(progressShare), pieces((rows.size() + PIECE_ROWS - 1) / PIECE_ROWS) {}

  /// 0 with the pieces in body; ECANCELED when the progress threw, ENOMEM when memory ran out
  /// on any thread. Every worker thread has been joined when it returns.
  int run(std::vector<std::string>& body) {
    std::vector<std::thread> workers;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t wanted = std::min<size_t>(cores, pieces.size()) - (pieces.empty() ? 0 : 1);
    try {
      for (size_t i = 0; i < wanted; ++i) workers.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      // Fewer threads than cores (none at worst): the calling thread renders what is left.
    }
    work();
    try {
      std::unique_lock<std::mutex> lock(mutex);
      while (finished < workers.size()) {
        changed.wait_for(lock, PROGRESS_PERIOD);
        lock.unlock();
        report();
        lock.lock();
      }
    } catch (...) {  // std::system_error of the lock: the workers stop, and are joined below
      failed.store(true);
    }
    for (auto& t : workers) t.join();
    if (cancelled) return ECANCELED;
    if (failed.load()) return ENOMEM;
    body = std::move(pieces);
    return 0;
  }

  /// Rows counted in the rows rendered.
  uint64_t rowsWritten() const { return written.load(); }

 private:
  void work() {
    const bool caller = std::this_thread::get_id() == callerId;
    try {
      for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < pieces.size();) {
        std::string& text = pieces[i];
        const size_t end = std::min(lin.size(), (i + 1) * PIECE_ROWS);
        uint64_t n = 0;
        for (size_t r = i * PIECE_ROWS; r < end; ++r) {
          if (!lin[r].row) continue;
          rowutils::appendLine(text, *lin[r].row);
          ++n;
        }
        written.fetch_add(n);
        rendered.fetch_add(end - i * PIECE_ROWS);
        if (caller) report();
      }
    } catch (...) {
      failed.store(true);
    }
    if (caller) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++finished;
    changed.notify_one();
  }

  /// Calling thread only.
  void report() {
    if (!progress || lin.empty() || cancelled) return;
    try {
      progress(rendered.load() * share / lin.size(), SAVE_PROGRESS);
    } catch (...) {
      cancelled = true;
      failed.store(true);  // the workers take no further piece
    }
  }

  static constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(40);

  const TlinRowVec& lin;
  const TfileProgress& progress;
  const uint64_t share;
  const std::thread::id callerId = std::this_thread::get_id();
  std::vector<std::string> pieces;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> rendered{0};
  std::atomic<uint64_t> written{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::condition_variable changed;
  size_t finished = 0;
  bool cancelled = false;  ///< the progress threw; calling thread only
};

}  // namespace

uint32_t TdataIO::saveLinearToFile(const std::shared_ptr<TlinRowVec>& lin, const std::string& path) {
  fileResult = {};
  try {
    TsafeFile out(path);
    fileResult.direct = out.direct();
    // The body goes first into memory: its length is written before it. It is built before
    // the file is made, so running out of memory here touches no file.
    const TlinRowVec none;
    TbodyRenderer renderer(lin ? *lin : none, fileProgress, RENDER_SHARE);
    std::vector<std::string> body;
    if (const int error = renderer.run(body)) {
      return error == ECANCELED ? fail(TfileOutcome::WRITE_FAILED, ECANCELED) : fail(TfileOutcome::NO_MEMORY);
    }
    const uint64_t count64 = renderer.rowsWritten();
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(count64, UINT32_MAX));
    uint64_t bodySize = 0;
    for (const auto& piece : body) bodySize += piece.size();
    const std::string head = std::string(FILE_MAGIC, FILE_MAGIC_LEN) + std::to_string(bodySize) + "\n";
    std::vector<std::string_view> pieces;
    pieces.reserve(body.size() + 1);
    pieces.emplace_back(head);
    for (const auto& piece : body) pieces.emplace_back(piece);

    if (!out.open()) return fail(out.outcome(), out.error());
    const int error = writeCompressed(out.handle(), pieces, fileProgress);
    if (error != 0) out.fail(TfileOutcome::WRITE_FAILED, error);
    if (!out.commit()) return fail(out.outcome(), out.error());
    fileResult.rows = count64;
    if (out.folderSyncError() != 0) {
      fileResult.outcome = TfileOutcome::NOT_SYNCED;
      fileResult.error = out.folderSyncError();
    }
    return count;
  } catch (const std::exception&) {
    return fail(TfileOutcome::NO_MEMORY);
  }
}

uint32_t TdataIO::loadRawFile(const std::string& path, const std::shared_ptr<TrowVec>& events,
                              const std::shared_ptr<TrowVec>& roots,
                              const std::shared_ptr<TlinRowVec>& lin) {
  std::vector<uint8_t> bytes;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A file of 4 GiB or more is refused whole rather than read in part.
    if (size > 0 && static_cast<uint64_t>(size) < MAX_RAW_FILE) {
      bytes.resize(static_cast<size_t>(size));
      in.seekg(0, std::ios::beg);
      in.read(reinterpret_cast<char*>(bytes.data()), size);
      if (!in) bytes.clear();
    }
  }
  return loadRawData(bytes, events, roots, lin);
}

size_t TdataIO::saveEventsToFile(const std::shared_ptr<TrowVec>& events, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return 0;
  size_t count = 0;
  if (events) {
    for (const auto& row : *events) {
      if (!row) continue;
      out << rowutils::toString(row);
      ++count;
    }
  }
  out.close();
  return out ? count : 0;
}
