// Target of a sample-file save: a locked temporary file renamed over the target, or a device or pipe written directly.
#include "kvsafefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

/// Names tried for a temporary file before the save gives up.
constexpr int MAX_ATTEMPTS = 100;
/// What follows the stem of a temporary name, before the process id.
constexpr std::string_view TEMP_MARK = ".tmp";

int (*syncCall)(int) = nullptr;

int syncToDisk(int fd) {
  int r = 0;
  do {
    r = syncCall ? syncCall(fd) : fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// A symbolic link is followed, so that the file it names is replaced and not the link.
std::string resolve(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  std::free(real);
  return out;
}

size_t nameLimit(const std::string& folder) {
  const long n = pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// True for stem + ".tmp" + digits + "." + digits: a temporary name that a save of the stem's
/// target makes, and no other.
bool isTempName(std::string_view name, std::string_view stem) {
  if (name.substr(0, stem.size()) != stem) return false;
  name.remove_prefix(stem.size());
  if (name.substr(0, TEMP_MARK.size()) != TEMP_MARK) return false;
  name.remove_prefix(TEMP_MARK.size());
  auto digits = [&name] {
    size_t n = 0;
    while (n < name.size() && name[n] >= '0' && name[n] <= '9') ++n;
    name.remove_prefix(n);
    return n > 0;
  };
  if (!digits() || name.empty() || name.front() != '.') return false;
  name.remove_prefix(1);
  return digits() && name.empty();
}

/// Removes the temporary file `name` of folder dir when no process holds its lock. The lock is
/// taken on a descriptor of its own and held until the name is gone, and the name must still
/// lead to the file locked: a save that made the file and has not locked it yet then fails to
/// lock it, or finds its name gone, and makes another.
void removeIfUnlocked(int dir, const char* name) {
  const int f = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f < 0) return;  // a symbolic link, or a file this user may not read: kept
  struct stat held {}, named {};
  if (fstat(f, &held) == 0 && S_ISREG(held.st_mode) && flock(f, LOCK_EX | LOCK_NB) == 0 &&
      fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named)) {
    unlinkat(dir, name, 0);
  }
  close(f);
}

/// Removes the temporary files of earlier saves of the stem's target in folder whose lock can be
/// taken. A folder that cannot be listed keeps them.
void removeLeftovers(const std::string& folder, const std::string& stem) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    if (isTempName(e->d_name, stem)) names.emplace_back(e->d_name);
  }
  for (const auto& name : names) removeIfUnlocked(dirfd(dir), name.c_str());
  closedir(dir);
}

/// Locks a temporary file just made as the file of a save in progress. False when a cleaner took
/// it before the lock: it holds the lock, or has removed or replaced the name.
bool lockAsOwn(int f, const std::string& name) {
  // Where the file system takes no lock, no cleaner can take one either: the file is kept.
  if (flock(f, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  struct stat own {}, named {};
  return fstat(f, &own) == 0 && lstat(name.c_str(), &named) == 0 && sameFile(own, named);
}

}  // namespace

namespace safefile {

std::string tempStem(const std::string& name, size_t nameMax) {
  constexpr size_t HASH_LEN = 9;  // "~" and 8 hex digits
  if (name.size() + TEMP_TAIL_MAX <= nameMax) return name;
  size_t keep = nameMax > TEMP_TAIL_MAX + HASH_LEN ? nameMax - TEMP_TAIL_MAX - HASH_LEN : 0;
  // keep < name.size() here. A UTF-8 continuation byte there would split a character.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  char hash[HASH_LEN + 1];
  std::snprintf(hash, sizeof hash, "~%08lx",
                crc32(0, reinterpret_cast<const Bytef*>(name.data()), static_cast<uInt>(name.size())));
  return name.substr(0, keep) + hash;
}

void setSyncCall(int (*call)(int fd)) { syncCall = call; }

}  // namespace safefile

TpipeSignalBlock::TpipeSignalBlock() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  blocked = pthread_sigmask(SIG_BLOCK, &pipe, &previous) == 0;
}

TpipeSignalBlock::~TpipeSignalBlock() {
  if (!blocked) return;
  if (!sigismember(&previous, SIGPIPE)) {
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now{0, 0};
      sigtimedwait(&pipe, nullptr, &now);
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TsafeFile::TsafeFile(const std::string& path) : target(resolve(path)) {
  const size_t slash = target.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  folderPrefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  name = slash == std::string::npos ? target : target.substr(slash + 1);
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    isDirect = true;
    isFifo = S_ISFIFO(st.st_mode);
  }
}

TsafeFile::~TsafeFile() {
  if (fd >= 0) close(fd);
  if (!temp.empty()) unlink(temp.c_str());
  if (lockHolder >= 0) close(lockHolder);  // the lock goes after the name
}

void TsafeFile::fail(TfileOutcome outcome, int error) {
  if (failed != TfileOutcome::DONE) return;  // the first failure is the one to tell
  failed = outcome;
  errorNumber = error != 0 ? error : EIO;
}

bool TsafeFile::open() {
  if (fd >= 0 || failed != TfileOutcome::DONE) return fd >= 0;
  if (isDirect) {
    openDirect(isFifo);
    return fd >= 0;
  }
  const std::string stem = safefile::tempStem(name, nameLimit(folder));
  if (!name.empty()) removeLeftovers(folder, stem);

  static std::atomic<unsigned> serial{0};
  int lastError = EEXIST;
  for (int attempt = 0; fd < 0 && attempt < MAX_ATTEMPTS; ++attempt) {
    temp = folderPrefix + stem + std::string(TEMP_MARK) + std::to_string(getpid()) + "." + std::to_string(serial++);
    // Mode 0666 less the umask, as a new file gets; an earlier file's mode below.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      lastError = errno;
      if (errno == EEXIST) continue;
      break;
    }
    if (lockAsOwn(fd, temp)) break;
    close(fd);  // taken by a cleaner, which removes it
    fd = -1;
  }
  if (fd >= 0) {
    lockHolder = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lockHolder < 0) {
      lastError = errno;
      close(fd);
      fd = -1;
      unlink(temp.c_str());
    }
  }
  if (fd < 0) {
    fail(TfileOutcome::CANNOT_CREATE, lastError);
    temp.clear();
    return false;
  }
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) (void)fchmod(fd, st.st_mode & 07777);
  return true;
}

void TsafeFile::openDirect(bool fifo) {
  // The open never waits (for a reader of a named pipe, or a device that is not ready); the
  // writes then block as usual. A named pipe without a reader gives ENXIO.
  fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fail(fifo && errno == ENXIO ? TfileOutcome::NO_READER : TfileOutcome::CANNOT_OPEN, errno);
    return;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fail(TfileOutcome::CANNOT_OPEN, errno);
    close(fd);
    fd = -1;
    return;
  }
  pipeSignal.emplace();
}

bool TsafeFile::commit() {
  if (failed != TfileOutcome::DONE || fd < 0) return false;
  // On disk before the rename, so that a crash cannot leave an empty file in place of both.
  if (!temp.empty() && syncToDisk(fd) != 0) fail(TfileOutcome::WRITE_FAILED, errno);
  // The lock stays with lockHolder, so no cleaner takes the file between the close and the rename.
  if (close(fd) != 0) fail(TfileOutcome::WRITE_FAILED, errno);
  fd = -1;
  if (failed != TfileOutcome::DONE) return false;
  if (temp.empty()) return true;
  if (rename(temp.c_str(), target.c_str()) != 0) {
    fail(TfileOutcome::WRITE_FAILED, errno);
    return false;
  }
  temp.clear();
  syncFolder();
  return true;
}

void TsafeFile::syncFolder() {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;  // the rename reaches the disk as the system writes the folder
  if (syncToDisk(dir) != 0 && errno != EINVAL) folderError = errno != 0 ? errno : EIO;
  close(dir);
}
