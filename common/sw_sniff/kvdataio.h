// Flat row list, the decode steps between the three views of a capture, and sample files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kvgroup.h"

/// Flag bits of a flat row.
inline constexpr uint8_t LINROW_SOF = 0x01;        ///< a SOF, a SOF group or a row below one
inline constexpr uint8_t LINROW_PACKET = 0x04;     ///< a packet, a SOF group or a row below one
inline constexpr uint8_t LINROW_USER = 0x08;       ///< the user's mark
inline constexpr uint8_t LINROW_VIS_KNOWN = 0x40;  ///< LINROW_VISIBLE is up to date
inline constexpr uint8_t LINROW_VISIBLE = 0x80;    ///< the row passes the filter settings

/// One entry of the flat row list: a row shared with the tree and its flag bits.
struct TlinRow {
  TlinRow(TrowPtr r, uint8_t f) : row(std::move(r)), flags(f) {}

  TrowPtr row;
  uint8_t flags;
};

using TlinRowVec = std::vector<TlinRow>;

/// How a sample-file read or save ended.
enum class TfileOutcome {
  DONE,           ///< read or saved whole
  CANNOT_OPEN,    ///< read, or save onto a target that is not a regular file: it could not be opened (error)
  NOT_REGULAR,    ///< read: a folder, a FIFO or a device, not a file
  EMPTY,          ///< read: the file holds no byte
  NOT_SAMPLE,     ///< read: too short, or no length line after the magic
  NO_ROWS,        ///< read: a sample file without a row
  CUT_SHORT,      ///< read: the compressed data ends early; the complete rows before the end are read
  DAMAGED,        ///< read: the compressed data is damaged (a data error or a check mismatch)
  READ_FAILED,    ///< read: the file system reported an error (error says which)
  NO_MEMORY,      ///< read or save: the work does not fit into the memory the system can give
  CANNOT_CREATE,  ///< save: the new file cannot be made (error says why)
  WRITE_FAILED,   ///< save: writing, syncing or putting the new file in place failed (error);
                  ///< ECANCELED when the progress callback threw
  NO_READER,      ///< save: a named pipe that no program reads from; nothing was written
  NOT_SYNCED,     ///< save: the new file is in place, but its folder could not be synced (error)
};

/// The outcome of the last sample-file read or save of a TdataIO.
struct TfileResult {
  TfileOutcome outcome = TfileOutcome::DONE;
  int error = 0;      ///< the errno of CANNOT_OPEN, READ_FAILED, CANNOT_CREATE, WRITE_FAILED and NOT_SYNCED
  uint64_t rows = 0;  ///< flat rows read (also those of a file cut short) or written
  /// Save: the target is not a regular file (a device, a named pipe) and is written directly,
  /// so there is no earlier file to keep, and what reached it before a failure stays there.
  bool direct = false;

  /// True for a read that brought rows (whole or cut short) and a save that was written.
  bool good() const {
    return outcome == TfileOutcome::DONE || outcome == TfileOutcome::NOT_SYNCED ||
           (outcome == TfileOutcome::CUT_SHORT && rows > 0);
  }
  /// Why a read or save did not end whole, in plain words, from a lower-case letter and without a
  /// full stop; "" for DONE. A cut-short file's text says how many rows were read, or that it
  /// ends before its first complete row.
  std::string reason() const;
  /// A system error's text: the common ones in plain words, the rest as the C library says them.
  static std::string errorText(int error);
};

/// Progress of a long read or save: done of total units (bytes), called on the caller's thread
/// now and then, and once with done == total at the end of a save's writing. May run the GUI
/// event loop.
using TfileProgress = std::function<void(uint64_t done, uint64_t total)>;

/// The steps from raw bytes to events, events to tree roots and roots to the flat list, and
/// the sample-file reader and writer. Use a fresh object per decode, load or save: the running
/// numbers continue from the counters. Not shared between threads.
class TdataIO {
 public:
  /// Magic that opens a sample file, newline included.
  static constexpr const char* FILE_MAGIC = "KVFMT01\n";
  static constexpr size_t FILE_MAGIC_LEN = 8;
  /// Digits of the length line read at most.
  static constexpr int MAX_LENGTH_DIGITS = 12;
  /// The reader stops after this many rows.
  static constexpr uint32_t MAX_FILE_ROWS = 4294967195u;
  /// Longest line the reader takes (a row line is at most a few KiB); longer lines are skipped.
  static constexpr size_t MAX_LINE_LENGTH = size_t{64} << 10;
  /// Open levels of the reader. The grouper builds three (depth 0 to 2); rows nested deeper
  /// than this are dropped, which bounds the recursion of flattening and of freeing the tree.
  static constexpr int MAX_LEVELS = 64;

  TdataIO() = default;
  ~TdataIO() = default;
  TdataIO(const TdataIO&) = delete;
  TdataIO& operator=(const TdataIO&) = delete;

  /// Clears events, then decodes the raw stream into them; progress (if set) gets the raw byte
  /// position after each event. The bytes are read in place, never copied. Throws
  /// utils::TmemoryRefused (a std::bad_alloc) with the figures of the check, the rows made so
  /// far in events, when the decode and the grouping and flattening after it would not fit into
  /// the memory the system can give (checked before the first row, as the rows come, before the
  /// events vector doubles and after the last row, see utils::memoryFits; a small decode never
  /// asks).
  void rawDataToEventVec(std::span<const uint8_t> raw, const std::shared_ptr<TrowVec>& events,
                         const std::function<void(size_t)>& progress);
  /// Clears roots, then groups the events into them. Throws utils::TmemoryRefused, before any
  /// root, when the roots and the least flat list of the events would not fit.
  void eventVecToTreeRootVec(const std::shared_ptr<TrowVec>& events,
                             const std::shared_ptr<TrowVec>& roots);
  /// Clears the flat list, then flattens every root into it. Throws utils::TmemoryRefused,
  /// before any row, when the flat list would not fit.
  void treeRootVecToLinVec(const std::shared_ptr<TrowVec>& roots,
                           const std::shared_ptr<TlinRowVec>& lin);
  /// Appends the row and its subtree in pre-order; sets handle, parent and ordinal of each row.
  void treeRow2Linear(const TrowPtr& row, int parentHandle, const std::shared_ptr<TlinRowVec>& lin,
                      uint8_t flags);
  /// The three steps in one call on this thread; the size of the flat list, 0 as soon as a
  /// view comes out empty.
  unsigned loadRawData(const std::vector<uint8_t>& raw, const std::shared_ptr<TrowVec>& events,
                       const std::shared_ptr<TrowVec>& roots, const std::shared_ptr<TlinRowVec>& lin);

  /// Reads a sample file into roots and the flat list. Returns the rows read (rows without a
  /// parent included), 0 when the file is rejected (vectors untouched) or holds no row (vectors
  /// emptied); result() tells which. Rejected: not a regular file (a FIFO or a device is not
  /// opened for reading), not a sample file, damaged compressed data (a data error or a check
  /// mismatch, found at the latest at the end of the stream: no row is handed over before), a
  /// read error, or rows that would not fit into the memory the system can give (judged as the
  /// load goes from the rows made per byte of the file read, see utils::memoryFits; the length
  /// line is never trusted). A gzip file ends where its gzip stream ends (see TgzReader); one
  /// whose data stops before that gives every complete line that inflate makes of it as rows
  /// (the line the cut split is never a row), and result() says CUT_SHORT. A plain file, and a
  /// whole stream, also give a last line without a newline. Lines longer than MAX_LINE_LENGTH
  /// are skipped. Throws nothing.
  uint32_t loadLinearFile(const std::string& path, const std::shared_ptr<TrowVec>& roots,
                          const std::shared_ptr<TlinRowVec>& lin);
  /// Reads a sample file into fresh vectors and swaps them into roots and lin only when it
  /// yields flat rows (holders of the old pointers keep the old vectors). The new number of
  /// flat rows, or 0 when nothing changed; result() says why.
  size_t swapInLinearFile(const std::string& path, std::shared_ptr<TrowVec>& roots,
                          std::shared_ptr<TlinRowVec>& lin);
  /// Writes the flat list as a sample file: a new file beside the path, renamed over it once it
  /// is complete and on disk, so that an earlier file stays as it was when anything fails, and
  /// the folder synced after the rename (see TsafeFile: an existing target that is not a
  /// regular file, a device or a named pipe, is written directly; a named pipe that no program
  /// reads from is refused at once; temporary files that killed saves of the same target left
  /// are removed). The rows are rendered and compressed on every core, as one gzip stream at
  /// zlib's default level. Returns the rows written, also when only the folder's sync failed
  /// (NOT_SYNCED); 0 when the save failed (result() says why). A progress callback that throws
  /// stops the save at any step: WRITE_FAILED with ECANCELED, every thread joined, no temporary
  /// file left. Throws nothing.
  uint32_t saveLinearToFile(const std::shared_ptr<TlinRowVec>& lin, const std::string& path);

  /// How the last loadLinearFile, swapInLinearFile or saveLinearToFile ended.
  const TfileResult& result() const { return fileResult; }
  /// Progress of the sample-file reads and saves that follow (none by default). A read reports
  /// the bytes of the file read of its size; a save the bytes rendered and compressed.
  void setProgress(TfileProgress p) { fileProgress = std::move(p); }
  /// Reads a raw capture stream file (below 4 GiB) and decodes it with loadRawData.
  uint32_t loadRawFile(const std::string& path, const std::shared_ptr<TrowVec>& events,
                       const std::shared_ptr<TrowVec>& roots, const std::shared_ptr<TlinRowVec>& lin);
  /// Writes the row line of every event row to a plain text file. Returns the rows written,
  /// 0 when the file cannot be created or written.
  size_t saveEventsToFile(const std::shared_ptr<TrowVec>& events, const std::string& path);

  /// Reader: appends the row to the open list of its depth, or drops it when there is none.
  void addToParent(const TrowPtr& row);
  /// Reader: makes list the one that receives rows of level. A level up to the number of open
  /// levels (and below MAX_LEVELS) is taken; false for any other, and nothing changes.
  bool setParentList(TrowVec* list, int level);

  std::vector<TrowVec*> Fparents;  ///< reader only: the list receiving rows of each depth
  uint32_t resets = 0;
  uint32_t packets = 0;
  uint32_t transactions = 0;
  uint32_t transfers = 0;
  uint32_t sofGroups = 0;

 private:
  uint32_t readLinearFile(const std::string& path, TrowVec& roots, TlinRowVec& lin);
  uint32_t fail(TfileOutcome outcome, int error = 0);

  TfileResult fileResult;
  TfileProgress fileProgress;
};
