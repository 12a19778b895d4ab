#pragma once
// The runner's files, known by channel number: the queue file (110, read),
// the temporary file (111, written), standard output (6, written) and any
// other file a layer above opens and hands in. A call whose name ends in
// OrFail ends the process through failFatal where it fails, and returns only
// where it did its work; failFatal never returns; every other call returns,
// and says in its result where it failed (flushWritten, flushEntries,
// openNamed, removeNamed).

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "files/failures.hpp"

// Every call of failFatal keeps a call site of its own, so that the trace
// names the line it came from: clang otherwise merges alike calls that end a
// routine into one, whose line is unknown. g++ keeps them apart without it.
#if defined(__has_attribute)
#if __has_attribute(nomerge)
#define ZARVO_OWN_CALL_SITE __attribute__((nomerge))
#endif
#endif
#ifndef ZARVO_OWN_CALL_SITE
#define ZARVO_OWN_CALL_SITE
#endif

namespace zarvo {

// The channels of the program, each number the one its diagnostics name
// ("unit %d"): standard output, the queue file, the temporary file, the
// lock file (src/lock) and the history (src/history, which opens its file
// apart for each line and names the channel in its warning only).
inline constexpr std::int32_t kStdoutChannel = 6;
inline constexpr std::int32_t kQueueChannel = 110;
inline constexpr std::int32_t kTempChannel = 111;
inline constexpr std::int32_t kLockChannel = 112;
inline constexpr std::int32_t kHistoryChannel = 113;
inline constexpr std::int32_t kChannels[] = {kStdoutChannel, kQueueChannel, kTempChannel, kLockChannel,
                                             kHistoryChannel};

/// Longest resolved path, in bytes.
inline constexpr std::size_t kMaxPath = 4096;

/// Bytes taken from a file by one read: the record reader's block, and the
/// carry-over's.
inline constexpr std::size_t kReadBlock = 64 * 1024;

/// Which file a name stood for: its device and inode.
struct FileIdentity {
  std::uint64_t device;
  std::uint64_t inode;
};

/// One file of the runner, open or not.
struct Channel {
  std::int32_t number = 0;
  bool open = false;
  bool readOnly = false;
  int descriptor = -1;
  std::size_t pathLength = 0;
  char path[kMaxPath + 1] = {};  // resolved at open, for messages; empty when there is none
  std::size_t nameAt = 0;        // where in path the name begins that the file is opened by
  std::uint32_t opening = 0;     // counts the opens, so a reader knows a fresh one
  // The opened file as fstat saw it at open.
  FileIdentity identity = {};
  std::uint32_t mode = 0;  // permission bits
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t links = 0;   // names the file had at open
  bool removeAtEnd = false;  // removed by its name on the way out, while still open
  // For a file flushed before it is put in place: the bytes written since it
  // opened, and how many of them have been handed to write-back.
  bool flushAhead = false;
  std::uint64_t written = 0;
  std::uint64_t writtenBack = 0;
};

/// The record of channel |number|, one of kChannels, open or not.
Channel& channelRecord(std::int32_t number);

/// Forms in |path| the name (blank-padded; leading blanks, trailing blanks
/// and NULs dropped) as an absolute path: as it stands when it begins with
/// "/", otherwise after the working directory and a slash. False when the
/// directory cannot be had or the path would exceed kMaxPath bytes.
bool resolvePath(std::span<const char> name, char (&path)[kMaxPath + 1], std::size_t& length);

/// |name| (blank-padded) without its leading blanks and its trailing blanks
/// and NULs: the name the file is known by in the working directory.
std::string_view trimmedName(std::span<const char> name);

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// no file of the runner ever lands on a standard stream.
void guardStandardDescriptors();

/// Takes, once at start, a descriptor of the working directory: from then
/// on every file of the runner is opened, made, looked at and removed by
/// its name relative to that directory, never by a path, so that whoever
/// moves or swaps the directory's name, or a name above it, takes the
/// runner nowhere else. The full path is formed for messages only. The
/// process never changes its working directory, so the shell's rm, mv and
/// the jobs work in the same directory. Where no descriptor can be had
/// (no descriptor left), the working directory itself serves as well.
void holdWorkingDirectory();

/// The descriptor holdWorkingDirectory took (AT_FDCWD before it, or where
/// none could be had), for openat and the like; it may have been opened
/// without read permission (O_PATH). Never closed.
int workingDirectory();

/// Whether the descriptor of workingDirectory may be read, locked and
/// synced (it was not opened as a bare path).
bool workingDirectoryReadable();

/// Whether the queue file |name| (blank-padded) is there as anything but a
/// directory, following links. A path that may not be searched ends the
/// process with 9 for |channel|: the file may well be there.
bool fileExistsOrFail(std::int32_t channel, std::span<const char> name);

/// Whether |name| is there as anything but a directory, a link itself
/// counting (not followed). Never fails.
bool nameIsTaken(std::span<const char> name);

/// Whether |name| is there and is neither a directory nor a symbolic link
/// (not followed). Never fails.
bool nameIsPlainFile(std::span<const char> name);

/// What stands at |name| (not followed), for a file the runner makes there:
/// nothing; another user's entry that this runner may not remove (the
/// directory is sticky and neither the runner's nor the entry's, the runner
/// not root); else a directory, or anything else.
enum class NameUse { kFree, kAnothers, kDirectory, kTaken };
/// Looks at |name| as NameUse says, with one look at it. Never fails.
NameUse nameUse(std::span<const char> name);

/// Removes |name| where it is still the very file |identity| (not
/// followed): one put at the name since is left alone. Whether it was
/// removed; never fails.
bool removeIfNameOf(std::span<const char> name, const FileIdentity& identity);

/// Opens the existing queue file |name| on |channel| for reading. Anything
/// but a regular file (after links) ends the process with 44, before a byte
/// is read: a FIFO would never end, a device never stop.
void openExistingOrFail(std::int32_t channel, std::span<const char> name);

/// Opens the existing queue file |name| for appending and returns the
/// descriptor, which the caller closes; failures are those of |channel|,
/// open or not. It is never made: a queue file that is gone stays gone.
/// The descriptor also reads where the file may be read.
int openAppendingOrFail(std::int32_t channel, std::span<const char> name);

/// Creates |name| on |channel| for writing, with the permission bits and,
/// where the runner may, the owner and group of the file open on |model|.
/// Never through a link: a name that is there still (a stale file "rm"
/// could not remove) is used, emptied, only when it is a plain file of the
/// runner's own with no other link (else 45) that may be written (else 47).
void openOrCreateOrFail(std::int32_t channel, std::span<const char> name, std::int32_t model);

/// Puts what was written to |descriptor| on stable storage: its data and
/// its size (fdatasync, fsync where that is missing). Returns 0, or the
/// error of a flush that failed; one the file system does not support
/// counts as done.
int flushWritten(int descriptor);

/// Flushes the file open on |channel| as flushWritten does. A flush that
/// fails is a failure of the writes it completes: it ends the process with
/// 38 for that file.
void flushFileOrFail(std::int32_t channel);

/// Puts the entries of the working directory, where the queue file and
/// its copy are, on stable storage, so that a name just changed there
/// survives a power cut; a directory that may not be read is flushed with
/// its whole file system, through the file |name| in it. Returns 0, or the
/// error of a flush that failed.
int flushEntries(std::span<const char> name);

/// Flushes the working directory as flushEntries does; a flush that fails
/// ends the process with 38 for |channel| and the file |name|.
void flushDirectoryOrFail(std::int32_t channel, std::span<const char> name);

/// Closes |channel| if it is open; the file keeps its contents.
void closeFileOrFail(std::int32_t channel);

/// Closes every channel that is open, ignoring failures, and first removes
/// the file of each one marked removeAtEnd (by its name in the working
/// directory): the way out of the normal stop, a fatal failure or a signal.
/// Async-signal-safe.
void closeOpenChannels();

/// Closes |channel| as closeOpenChannels does, its file removed first where
/// it is marked removeAtEnd, failures ignored: for a lock let go before the
/// end, whose name must be gone before its lock is.
void closeChannelAsAtEnd(std::int32_t channel);

/// Names |channel| for an open made by the caller: the record is cleared
/// and |name| resolved into it, or the process ends with 43 (a path beyond
/// kMaxPath bytes, named "Unknown", as for every channel).
void nameChannelOrFail(std::int32_t channel, std::span<const char> name);

/// Opens |name| relative to the working directory with |flags|, retrying on
/// EINTR (|mode| for a file made); returns the descriptor or -1 with errno.
/// For a file of no channel. Inline: the history opens its file for each
/// line.
inline int openRetrying(const char* name, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = openat(workingDirectory(), name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

/// Opens the file |channel| is named for, in the working directory, with
/// |flags| (retrying on EINTR, |mode| for a file made) and returns the
/// descriptor or -1 with errno.
int openNamed(std::int32_t channel, int flags, unsigned mode = 0666);

/// Takes the result |descriptor| of openNamed into |channel| as its open
/// file: a refused open (-1) ends the process with the open's number, a
/// file that cannot be looked at with 108, anything but a regular file
/// with 44.
void attachRegularFileOrFail(std::int32_t channel, int descriptor);

/// Removes the file |channel| is named for from the working directory;
/// false, with errno, where it cannot be removed.
bool removeNamed(std::int32_t channel);

/// Closes |channel| without a word, failures ignored, and clears its record:
/// for a file let go before it was ever used.
void releaseChannel(std::int32_t channel);

/// Closes |channel| like closeFileOrFail and returns a descriptor of the same
/// open file, at the same place (-1 when it was not open): for the queue
/// file, read only, where the pass's reading stopped.
int closeKeepingDuplicateOrFail(std::int32_t channel);

/// Whether |name| now leads to the file |identity|, links followed, and,
/// where |length| is not -1, the file is that long; false when it leads
/// nowhere or cannot be looked up.
bool nameLeadsTo(std::span<const char> name, const FileIdentity& identity, off_t length = -1);

/// Hands all of |bytes| to |channel|'s descriptor, completing partial writes;
/// a refused write ends the process with 38.
void writeAllOrFail(Channel& channel, const char* bytes, std::size_t size);

/// Writes the diagnostic of |failure| for |channel| and ends the process
/// with the failure's number, closing the channels still open: first the
/// system's text for |error| on a line of its own, unless |error| is 0,
/// then the message with |detail| in place of "%x", and the trace. The one
/// way the process ends on a failure.
[[noreturn]] ZARVO_OWN_CALL_SITE void failFatal(const Failure& failure, std::int32_t channel, int error = 0,
                                                std::string_view detail = {});

/// As above, naming the file |name| resolved now, unless |channel| is open.
[[noreturn]] ZARVO_OWN_CALL_SITE void failFatal(const Failure& failure, std::int32_t channel,
                                                std::span<const char> name, int error = 0,
                                                std::string_view detail = {});

/// Writes one line "zarvo: warning (<number>): <message>" for |channel| and
/// the file |name|, |detail| in place of "%x"; the run goes on.
void writeWarning(const Warning& warning, std::int32_t channel, std::span<const char> name,
                  std::string_view detail);

}  // namespace zarvo
