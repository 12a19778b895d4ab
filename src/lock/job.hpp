#pragma once
// The job a runner runs, as its lock file's claim names it: its process,
// told from any later process that gets the same ID by the start time the
// kernel keeps for it and by the boot it started in, so that a runner
// started after a stop waits for that job and for no other process, and
// zarvo_status can name it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zarvo {

/// How much of the job's line the claim keeps, to say which line it is.
inline constexpr std::size_t kJobTextRoom = 160;

struct JobProcess {
  long pid = 0;
  long runner = 0;  // the runner that started it
  // The process's start in clock ticks after boot (/proc/<pid>/stat, field
  // 22); 0 where the system does not say.
  std::uint64_t startTicks = 0;
  // The boot it started in (/proc/sys/kernel/random/boot_id); empty where
  // the system does not say.
  char boot[40] = "";
  std::int64_t startedMs = 0;  // when it started, in milliseconds of CLOCK_REALTIME
  std::int64_t line = 0;       // its line's number in the queue file
  char text[kJobTextRoom] = {};
  std::size_t textLength = 0;  // how much of the line |text| holds
  // The queue it is a job of: the device and inode of the directory of the
  // runner that started it. A record that names none (as runners before
  // wrote it) may be of any queue.
  bool queueNamed = false;
  std::uint64_t queueDevice = 0;
  std::uint64_t queueInode = 0;
};

/// What the text of /proc/<pid>/stat says of a process, as far as telling
/// it from another goes: its program's name (a view of the text), its state
/// ('Z' or 'X': ended, and waiting only to be reaped) and its start time
/// (field 22, clock ticks since the system started).
struct ProcessStat {
  std::string_view name;
  char state = '\0';
  std::uint64_t startTicks = 0;
};
/// Reads |stat| into |process|; false where the text lacks those fields.
bool parseProcessStat(std::string_view stat, ProcessStat& process);

/// Process |pid| as it runs now, to be told from a later process of that
/// ID: its start time and boot as the system gives them (left 0 and empty
/// where it does not), and the time now.
JobProcess runningProcess(pid_t pid);

/// The job this runner has just started as process |pid| for line |line|,
/// whose text is |text| (kept in part): its start time and boot as the
/// system gives them (left 0 and empty where it does not) and the time now.
JobProcess startedJob(pid_t pid, std::int64_t line, std::string_view text);

/// Whether the very process |job| names still runs on this host.
/// kUnknown where the system cannot tell it from a later process of that
/// ID (no start time to compare).
enum class JobState : char { kRuns, kGone, kUnknown };
JobState jobState(const JobProcess& job);

/// The record of |job| as a lock file keeps it after the claim's line,
/// "job <pid> <runner> <start ticks> <boot> <started ms> <line> <text>\n" (boot "-"
/// where none is known; the text cut at kJobTextRoom), and where it names its
/// queue, "queue <device> <inode>\n" on the line after it, which runners
/// before read past; the bytes used.
std::size_t formatJobRecord(const JobProcess& job, std::span<char> out);

/// The line of a record that names its queue, the directory |device|,
/// |inode|: "queue <device> <inode>\n"; the bytes used.
std::size_t formatQueueLine(std::uint64_t device, std::uint64_t inode, std::span<char> out);

/// Reads the record of a job from the text of a lock file |text|: the line
/// that begins with "job " after its first line, and its queue from the line
/// after it where that is whole. False where no job line is there or it is
/// not whole.
bool parseJobRecord(std::string_view text, JobProcess& job);

/// Whether |job| may be a job of the queue in the directory |device|,
/// |inode|: false only where its record names another directory of that
/// file system, as a lock file moved there from another queue's directory
/// says (a rename keeps a file on its file system). A record that names no
/// queue, or one of another file system (the same directory reached through
/// a FUSE view has a device of its own), may be of this queue: one job at a
/// time is kept.
bool jobMayBeOfQueue(const JobProcess& job, std::uint64_t device, std::uint64_t inode);

struct TextBuffer;
/// Appends what a runner that waits for |job|, left running by a stopped
/// runner, says of it, as zarvo_add repeats it: "process 4242 since
/// 2027-01-04T20:15:02.123Z, line 3, \"sleep 100\"; stop it with kill
/// 4242" (the line's first 60 bytes without the blanks that pad it, each
/// harmless to a terminal).
void appendLeftJobDetail(TextBuffer& out, const JobProcess& job);

/// Waits until the process |job| names no longer runs: on a descriptor of
/// the process where the system gives one (pidfd_open and poll, which work
/// for a process of any parent), else by looking at /proc every
/// kJobPollMilliseconds. Returns at once for one that is not running, and
/// for kUnknown. Signals take their course meanwhile.
void awaitJobEnd(const JobProcess& job);
inline constexpr long kJobPollMilliseconds = 100;

}  // namespace zarvo
