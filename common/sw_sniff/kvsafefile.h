// Target of a sample-file save: a locked temporary file renamed over the target, or a device or pipe written directly.
#pragma once

#include <signal.h>

#include <optional>
#include <string>

#include "kvdataio.h"

/// Blocks SIGPIPE on the calling thread while it lives, so that a write to a pipe whose reader
/// has gone fails with EPIPE instead of ending the program. A SIGPIPE that such a write raised
/// is taken before the thread's mask is restored.
class TpipeSignalBlock {
 public:
  TpipeSignalBlock();
  ~TpipeSignalBlock();
  TpipeSignalBlock(const TpipeSignalBlock&) = delete;
  TpipeSignalBlock& operator=(const TpipeSignalBlock&) = delete;

 private:
  sigset_t previous{};
  bool blocked = false;
};

/// The target of a save. A regular file (or a path where nothing is) gets a temporary file
/// beside it that is renamed over it only once it is complete and on disk, so a save that fails
/// leaves an earlier file as it was and leaves no temporary file behind; after the rename the
/// folder is synced, so that a crash soon after cannot undo it. The save is never written in
/// place of a regular file: when the folder takes no new file, the save fails. A target that
/// exists and is not a regular file (a device, a named pipe) has no earlier content to keep and
/// is written directly; its open never waits, and a named pipe that no program reads from is
/// refused.
///
/// The temporary name is the target's name, ".tmp", the process id, "." and a serial number; a
/// name that would pass the folder's name limit so is cut, and a hash of the whole name stands
/// for its end. The save holds a lock (flock) on its temporary file for as long as the file
/// exists. Before it makes one, it removes the temporary files of earlier saves of the same
/// target (names of exactly that form) whose lock it can take: their process no longer runs.
/// One whose lock is held is kept. Used on one thread.
class TsafeFile {
 public:
  /// Looks at the target; nothing is made or opened yet. A symbolic link is followed, so that
  /// the file it names is replaced and not the link.
  explicit TsafeFile(const std::string& path);
  ~TsafeFile();

  TsafeFile(const TsafeFile&) = delete;
  TsafeFile& operator=(const TsafeFile&) = delete;

  /// True when the target exists and is not a regular file: it is opened and written directly.
  bool direct() const { return isDirect; }
  /// Opens the target or makes the temporary file. False when that fails (outcome() and
  /// error() say why): CANNOT_CREATE, or for a direct target NO_READER or CANNOT_OPEN.
  bool open();
  /// The file to write to; -1 before a successful open().
  int handle() const { return fd; }
  TfileOutcome outcome() const { return failed; }
  int error() const { return errorNumber; }

  /// Records a failure of the writing (errno error); the first one is kept.
  void fail(TfileOutcome outcome, int error);

  /// Puts the file in place of the target after a writing that did not fail, and syncs its
  /// folder. False when any step up to the rename fails; the temporary file is then removed and
  /// the target stays as it was.
  bool commit();
  /// After a commit: 0, or the errno of the folder's sync that failed (the file is in place).
  /// A folder that cannot be opened for reading, or that its file system does not sync
  /// (EINVAL), is not a failure.
  int folderSyncError() const { return folderError; }

 private:
  void openDirect(bool fifo);
  void syncFolder();

  std::string target;
  std::string folder;        ///< the target's folder
  std::string folderPrefix;  ///< the target's path up to its name, "" for a bare name
  std::string name;          ///< the target's file name
  std::string temp;    ///< the temporary file while it exists
  bool isDirect = false;
  bool isFifo = false;
  int fd = -1;
  int lockHolder = -1;  ///< a second descriptor of the temporary file: its lock outlives fd's close
  TfileOutcome failed = TfileOutcome::DONE;
  int errorNumber = 0;
  int folderError = 0;
  std::optional<TpipeSignalBlock> pipeSignal;  ///< while a direct target is written
};

namespace safefile {

/// The longest ending that a temporary name adds to its stem: ".tmp", a process id and a serial
/// of up to 10 digits each, and the dot between them.
inline constexpr size_t TEMP_TAIL_MAX = 4 + 10 + 1 + 10;

/// The start of every temporary name of a save of the file name `name` in a folder whose names
/// take at most nameMax bytes: the name itself, or where the name and the longest ending would
/// pass the limit, as much of its start as fits (cut between UTF-8 characters), "~" and the
/// CRC-32 of the whole name in 8 hex digits.
std::string tempStem(const std::string& name, size_t nameMax);

/// Test seam: the call that syncs the new file and then its folder to disk (fsync; null
/// restores it).
void setSyncCall(int (*call)(int fd));

}  // namespace safefile
