#pragma once
// The table of held files, shared by the carry-over (carry.cpp) and the
// names the held files keep beside the queue file (held_names.cpp). Not for
// use outside this folder.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "files/files.hpp"

namespace zarvo::held {

// What the system can say of a held file's writers. kOwn: it is open for
// writing through a descriptor the runner was started with, which keeps any
// lease off and which its jobs inherit.
enum class Writers { kNone, kSome, kUnknown, kOwn };

// What the last look into the processes' descriptors found of a held file
// that the system gives no answer for. kNotYet: no look since it was held,
// or since it grew after one that saw no writer. kWriting: a process holds
// it open for writing. kNoneSeen: none of those the runner may look into.
enum class Look { kNotYet, kWriting, kNoneSeen };

// A replaced queue file, held open read only. While it is held it keeps a
// name beside the queue file that records how much of it was carried, so
// that a runner that ends any way, kill -9 included, leaves what writers put
// into it to the next runner.
struct HeldFile {
  int descriptor;
  off_t taken;  // bytes of it read by the pass or carried since
  off_t seen;   // its size at the last look
  timespec grew;
  std::uint64_t inode;
  off_t named;                // the bytes its name records as taken; -1 when it has no name
  Writers writers;            // as the last look found them
  bool unaskable;             // the system was found to give no answer for it
  bool local = false;         // on a local file system
  Look look = Look::kNotYet;  // when unaskable
};

// Room for this many held files; fewer where the process may open fewer.
constexpr int kMaxHeld = 1024;
extern HeldFile gHeld[kMaxHeld];
extern int gHeldCount;

/// The monotonic clock now.
timespec now();

/// How many files may be held: as many as the table has room for, and as
/// the process may open, less those it needs for everything else.
int roomToHold();

/// The name that the held file |inode| has when |taken| bytes of it are
/// carried: "<queue file>.held.<inode>.<taken>", beside the queue file.
const char* heldName(std::span<const char> name, std::uint64_t inode, off_t taken, char (&path)[kMaxPath + 1],
                     std::uint64_t copy = 0);

/// Makes |held|'s name record |taken|. A name that cannot be changed goes,
/// and one that is gone (removed by hand) is not made again: the file is
/// held on without one.
void recordTaken(HeldFile& held, off_t taken, std::span<const char> name);

/// Lets go of |held| once nothing more can come of it: its name goes, then
/// its descriptor.
void release(HeldFile& held, std::span<const char> name);

/// Whether no one can write to |held| any more, its status |st|, which
/// |grew| since the last look at it: a lease says so; where none can be
/// had, once no process the runner may look into holds it open for writing
/// and it has been quiet for kQuietSeconds. Sets |held|'s writers as found. A file written
/// through the runner's own inherited descriptor goes only once the run is
/// |ending|, and quiet.
bool noOneWrites(HeldFile& held, const struct stat& st, bool grew, bool ending);

/// Looks into the processes' descriptors when a held file the system gives
/// no answer for waits on it (quiet and not looked at yet), or one was seen
/// written to, unless the last look was too recent; less recent while the
/// run is |ending|.
void lookIfDue(bool ending);

/// The bytes taken that the name made by nameOldQueueFile records, when it
/// was made for the file |inode| with |taken| bytes taken; -1 otherwise, and
/// a name made for anything else goes.
off_t takePendingName(std::uint64_t inode, off_t taken, std::span<const char> name);

}  // namespace zarvo::held
