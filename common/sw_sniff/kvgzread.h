// Sample-file input: the bytes and lines of a gzip file (inflated) or of a plain file.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

/// Reads a file from a descriptor as uncompressed bytes: a file that opens with the gzip magic
/// (1f 8b) is inflated, member after member; any other file is read as it is. A gzip file's data
/// ends where its last member ends (inflate reached the member's end and its CRC-32 and length
/// passed); bytes after a member that do not open another one are ignored. Input that stops
/// inside a member is a file cut short: every byte that inflate makes of the input before the
/// cut is handed out first, then the reader says CUT. Not shared between threads.
class TgzReader {
 public:
  enum Tstatus {
    MORE,         ///< bytes may follow
    END,          ///< the data ended where it should
    CUT,          ///< the compressed data ends early: what came before it is sound
    DAMAGED,      ///< inflate found a data error, or a member's check value or length does not match
    READ_FAILED,  ///< the file system reported an error (error() says which)
    NO_MEMORY,    ///< zlib could not get the memory for its state
  };

  /// Uncompressed bytes inflated at a time, and file bytes read at a time.
  static constexpr size_t OUT_SIZE = size_t{128} << 10;
  static constexpr size_t IN_SIZE = size_t{64} << 10;

  /// Takes over fd (a file opened for reading) and closes it with the reader. Throws
  /// std::bad_alloc when its buffers cannot be had (fd is closed then too).
  explicit TgzReader(int fd);
  ~TgzReader();
  TgzReader(const TgzReader&) = delete;
  TgzReader& operator=(const TgzReader&) = delete;

  /// The next byte (0..255), or -1 once the data has ended or failed (status() says which).
  int getChar() {
    if (pos == have && !refill()) return -1;
    return data[pos++];
  }

  /// Collects the bytes up to the next newline (not stored) into line, at most maxLength of
  /// them: the rest of a longer line is read past and dropped, and tooLong tells. MORE: a newline
  /// ended the line. Otherwise the data has ended (the line holds what came before) or failed.
  Tstatus getLine(std::string& line, size_t maxLength, bool& tooLong);

  Tstatus status() const { return state; }
  /// True once the data failed: DAMAGED, READ_FAILED or NO_MEMORY.
  bool failed() const { return state > CUT; }
  /// The errno of READ_FAILED.
  int error() const { return errorNumber; }
  /// Uncompressed bytes handed out so far.
  uint64_t bytesRead() const { return produced - (have - pos); }
  /// Bytes of the file itself taken so far (compressed bytes of a compressed file).
  uint64_t fileOffset() const { return fileRead - stream.avail_in; }

 private:
  enum Tmode {
    START,   ///< nothing read yet: gzip or plain
    MEMBER,  ///< a member ended: another one, trailing bytes or the end
    GZIP,    ///< inflating a member
    PLAIN,   ///< the file as it is
  };

  /// Makes the next run of bytes available in data[0, have); false when there is none because
  /// the data ended or failed (state says which).
  bool refill();
  /// At the start of the file or after a member: settles the mode from the bytes that follow.
  /// False when the data ended or failed there (state says which).
  bool look();
  /// Reads more of the file behind the input not yet taken; false on a read error (state set).
  /// At the end of the file atEof is set.
  bool readInput();
  void setFailure(Tstatus s, int error = 0);

  int fd;
  std::unique_ptr<unsigned char[]> in;
  std::unique_ptr<unsigned char[]> out;
  z_stream stream{};
  bool inflating = false;  ///< inflateInit2 succeeded: inflateEnd is due
  Tmode mode = START;
  Tstatus state = MORE;
  bool atEof = false;
  bool outputFull = false;  ///< inflate's last call filled out: it may have more without input
  const unsigned char* data = nullptr;
  size_t pos = 0;
  size_t have = 0;
  uint64_t produced = 0;  ///< bytes made available, of every run
  uint64_t fileRead = 0;  ///< bytes read from the file
  int errorNumber = 0;
};
