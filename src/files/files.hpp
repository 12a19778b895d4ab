#pragma once
// The runner's files, known by channel number: the queue file (110, read),
// the temporary file (111, written) and standard output (6, written). Every
// failure here ends the process through failFatal; nothing returns an error.

#include <cstddef>
#include <cstdint>
#include <span>

#include "files/failures.hpp"

namespace zarvo {

inline constexpr std::int32_t kQueueChannel = 110;
inline constexpr std::int32_t kTempChannel = 111;
inline constexpr std::int32_t kStdoutChannel = 6;

/// Longest resolved path, in bytes.
inline constexpr std::size_t kMaxPath = 4096;

/// One open file of the runner.
struct Channel {
  std::int32_t number;
  bool open;
  bool readOnly;
  int descriptor;
  int savedError;  // errno of the last failed call on this channel, 0 for none
  std::size_t pathLength;
  char path[kMaxPath + 1];  // resolved at open; empty when there is none
  std::uint32_t opening;    // counts the opens, so a reader knows a fresh one
};

/// The record of channel |number| (6, 110 or 111), open or not.
Channel& channelRecord(std::int32_t number);

/// Forms in |path| the name (blank-padded; leading blanks, trailing blanks
/// and NULs dropped) as an absolute path: as it stands when it begins with
/// "/", otherwise after the working directory and a slash. False when the
/// directory cannot be had or the path would exceed kMaxPath bytes.
bool resolvePath(std::span<const char> name, char (&path)[kMaxPath + 1], std::size_t& length);

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// no file of the runner ever lands on a standard stream.
void guardStandardDescriptors();

/// Whether |name| (blank-padded) is anything but a directory, following links.
/// Never fails: a name too long to resolve is looked up relative to the
/// working directory.
bool fileExists(std::span<const char> name);

/// Opens the existing file |name| on |channel|, read-write or, when that is
/// refused, read only.
void openExisting(std::int32_t channel, std::span<const char> name);

/// Opens |name| on |channel| for writing, created when missing and emptied;
/// a file that may only be read ends the process with 47.
void openOrCreate(std::int32_t channel, std::span<const char> name);

/// Closes |channel| if it is open; the file keeps its contents.
void closeFile(std::int32_t channel);

/// Closes every channel that is open, ignoring failures: the way out of a
/// fatal failure or a signal. Async-signal-safe.
void closeOpenChannels();

/// What the queue file grew by after a pass had read it.
struct QueueTail {
  int descriptor;  // reads on from where the pass stopped; -1 for none
};

/// Closes |channel| like closeFile, keeping a descriptor that reads on where
/// the pass's reading stopped.
QueueTail closeKeepingTail(std::int32_t channel);

/// Appends to the file |name|, which must exist, whatever the old file grew
/// by beyond the bytes the pass read, then releases |tail|. Returns the
/// number of bytes carried over. Failures are those of |channel|.
std::uint64_t carryTail(QueueTail& tail, std::int32_t channel, std::span<const char> name);

/// Hands all of |bytes| to |channel|'s descriptor, completing partial writes;
/// a refused write ends the process with 38.
void writeAll(Channel& channel, const char* bytes, std::size_t size);

/// Writes the diagnostic of |failure| for |channel| (its saved system error
/// first, then the message and the trace) and ends the process with the
/// failure's number, closing the channels still open.
[[noreturn]] void failFatal(const Failure& failure, std::int32_t channel);

/// As above, naming the file |name| resolved now, for a channel that is
/// already closed.
[[noreturn]] void failFatal(const Failure& failure, std::int32_t channel, std::span<const char> name);

}  // namespace zarvo
