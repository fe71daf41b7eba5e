// Sample-file input: inflate driven directly, so that input that stops inside a member is
// always told apart from a member that ended.
#include "kvgzread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr unsigned char GZIP_MAGIC[2] = {0x1f, 0x8b};
/// inflate's window bits for a gzip member only (no zlib or raw stream).
constexpr int GZIP_WINDOW_BITS = 15 + 16;

}  // namespace

TgzReader::TgzReader(int file) : fd(file) {
  try {
    in.reset(new unsigned char[IN_SIZE]);
    out.reset(new unsigned char[OUT_SIZE]);
  } catch (...) {
    close(fd);
    throw;
  }
  stream.next_in = in.get();
}

TgzReader::~TgzReader() {
  if (inflating) inflateEnd(&stream);
  close(fd);
}

void TgzReader::setFailure(Tstatus s, int error) {
  state = s;
  errorNumber = error;
  pos = have = 0;
}

bool TgzReader::readInput() {
  if (stream.avail_in > 0 && stream.next_in != in.get()) std::memmove(in.get(), stream.next_in, stream.avail_in);
  stream.next_in = in.get();
  for (;;) {
    const ssize_t n = read(fd, in.get() + stream.avail_in, IN_SIZE - stream.avail_in);
    if (n > 0) {
      stream.avail_in += static_cast<uInt>(n);
      fileRead += static_cast<uint64_t>(n);
      return true;
    }
    if (n == 0) {
      atEof = true;
      return true;
    }
    if (errno != EINTR) {
      setFailure(READ_FAILED, errno != 0 ? errno : EIO);
      return false;
    }
  }
}

bool TgzReader::look() {
  // Enough input to see the magic, unless the file ends first.
  while (stream.avail_in < sizeof GZIP_MAGIC && !atEof) {
    if (!readInput()) return false;
  }
  const bool magic = stream.avail_in >= sizeof GZIP_MAGIC && std::memcmp(stream.next_in, GZIP_MAGIC, sizeof GZIP_MAGIC) == 0;
  if (magic) {
    const int rc = inflating ? inflateReset(&stream) : inflateInit2(&stream, GZIP_WINDOW_BITS);
    if (rc != Z_OK) {
      setFailure(rc == Z_MEM_ERROR ? NO_MEMORY : DAMAGED);
      return false;
    }
    inflating = true;
    mode = GZIP;
    outputFull = false;
    return true;
  }
  if (mode == START) {
    // Not compressed: the bytes as they are, starting with those already read.
    mode = PLAIN;
    return true;
  }
  // After a member: a lone first byte of the magic is the start of a member that was cut; other
  // bytes that open no member are ignored, as gzip does with trailing bytes.
  state = stream.avail_in == 1 && stream.next_in[0] == GZIP_MAGIC[0] ? CUT : END;
  return false;
}

bool TgzReader::refill() {
  pos = have = 0;
  while (state == MORE) {
    if (mode == START || mode == MEMBER) {
      if (!look()) return false;
      continue;
    }
    if (mode == PLAIN) {
      if (stream.avail_in == 0) {
        if (atEof) {
          state = END;
          return false;
        }
        if (!readInput()) return false;
        continue;
      }
      data = stream.next_in;
      have = stream.avail_in;
      stream.next_in += stream.avail_in;
      stream.avail_in = 0;
      produced += have;
      return true;
    }
    // GZIP. The end of the input is judged only after inflate has given every byte it can make
    // of the input before it: when its last call stopped for want of input, not of room.
    if (stream.avail_in == 0 && !atEof && !readInput()) return false;
    if (stream.avail_in == 0 && atEof && !outputFull) {
      state = CUT;
      return false;
    }
    stream.next_out = out.get();
    stream.avail_out = static_cast<uInt>(OUT_SIZE);
    const int rc = inflate(&stream, Z_NO_FLUSH);
    outputFull = stream.avail_out == 0;
    const size_t made = OUT_SIZE - stream.avail_out;
    switch (rc) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress: more input is needed
        break;
      case Z_STREAM_END:  // the member ended and its check value and length passed
        mode = MEMBER;
        break;
      case Z_MEM_ERROR:
        setFailure(NO_MEMORY);
        return false;
      default:  // a data error, or a check value or length that does not match
        setFailure(DAMAGED);
        return false;
    }
    if (made > 0) {
      data = out.get();
      have = made;
      produced += made;
      return true;
    }
  }
  return false;
}

TgzReader::Tstatus TgzReader::getLine(std::string& line, size_t maxLength, bool& tooLong) {
  line.clear();
  tooLong = false;
  for (;;) {
    if (pos == have && !refill()) return state;
    const unsigned char* start = data + pos;
    const size_t left = have - pos;
    const auto* newline = static_cast<const unsigned char*>(std::memchr(start, '\n', left));
    const size_t length = newline ? static_cast<size_t>(newline - start) : left;
    const size_t room = maxLength - std::min(maxLength, line.size());
    if (length > room) tooLong = true;
    line.append(reinterpret_cast<const char*>(start), std::min(length, room));
    pos += length;
    if (newline) {
      ++pos;
      return MORE;
    }
  }
}
