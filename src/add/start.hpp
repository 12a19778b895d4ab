#pragma once
// Starting a runner for a queue no runner holds: zarvo_executor, found
// beside zarvo_add's own binary first and on PATH after, in the queue's
// directory, detached from zarvo_add's session and terminal, its output
// appended to a log beside the queue.

#include <limits.h>
#include <sys/types.h>

namespace zarvo {

/// The log the runner's standard output and error are appended to, in the
/// queue's directory.
inline constexpr char kLogName[] = "zarvo_batch.log";

/// How long a start is watched for the runner's first pass (its copy of
/// the queue file put in place) or its end, in milliseconds: a runner that
/// got that far started; one still before it then is taken to run.
inline constexpr long kStartWatchMilliseconds = 5000;

struct Start {
  enum class How : char {
    kRunning,    // it runs (its first pass is done, or it is still at it)
    kWaiting,    // it holds the queue and waits for the left job first (warning 71)
    kRanAll,     // it ran the queue to its end (status 0) while watched
    kRefused,    // another runner took the queue first (52): that one runs it
    kFailed,     // it ended with |status|, its diagnostic in the log from |logFrom|
    kNoProgram,  // no zarvo_executor to be found
    kNoLog,      // the log cannot be opened (|error|, or |what| stands there)
    kOthersLog,  // the log is |owner|'s, another user's: not written
    kNotStarted  // the system would not start it (|error|)
  };
  How how = How::kNotStarted;
  pid_t pid = 0;
  int status = 0;  // as waitpid gives it
  int error = 0;
  const char* what = nullptr;
  uid_t owner = 0;
  off_t logFrom = 0;
  char program[PATH_MAX] = "";
};

/// Starts a runner in the directory open on |directory|, whose queue file
/// |queue| is the file (|device|, |inode|, permission bits |mode|) the line
/// went into, and watches it until its first pass has replaced that file,
/// it has ended, or kStartWatchMilliseconds have passed; with |leftJob|, the
/// process of a job a stopped runner left running (0 for none), also until
/// it has taken the queue and its claim names that job, which it then waits
/// for before its first pass (kWaiting). The log is this user's own regular
/// file, made with |mode| and narrowed to it where it is more open, or no
/// runner is started.
Start startRunner(int directory, const char* queue, dev_t device, ino_t inode, mode_t mode, long leftJob);

/// Reaps any runner this process started that has ended since, so that a
/// long-lived zarvo_add (standard input from a producer) leaves none
/// behind as a zombie.
void reapEndedRunners();

}  // namespace zarvo
