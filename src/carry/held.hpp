#pragma once
// The carry-over's state, one room for the run, shared by the carry-over
// itself (carry.cpp), the names the held files keep beside the queue file
// (held_names.cpp) and who may still write to them (writers.cpp). Not for
// use outside this folder.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "carry/held_name.hpp"
#include "files/files.hpp"

namespace zarvo::held {

// Checks of the carry-over's states and invariants, in Debug and sanitizer
// builds: one that fails stops the process at once, at the instruction that
// broke it. Nothing in other builds.
#if !defined(NDEBUG) || defined(ZARVO_CHECKS)
#define ZARVO_CARRY_CHECK(condition) ((condition) ? (void)0 : __builtin_trap())
#else
#define ZARVO_CARRY_CHECK(condition) ((void)sizeof(condition))
#endif

// What the name a held file keeps beside the queue file says, of the forms
// of ARCHITECTURE.md's table that a file has while this runner holds it or
// a pass replaces it (a refused one is never held):
//   kNameless    none: it could not be made, or could not be changed and
//                went; a name gone is not made again
//   kBeforeMove  "<I>.<T>.<C>...": made before "mv" was to put the copy C in
//                place of the file (Room::replacing); made plain, from the
//                very bytes it counts, once the copy is in place
//   kHeld        "<I>.<T>": the first T bytes are in the queue file
//   kUnderWay    "<I>.<T>.w<M>...": the M bytes after T are being carried
enum class NameState { kNameless, kBeforeMove, kHeld, kUnderWay };

// A replaced queue file, held open read only. While it is held it keeps a
// name beside the queue file that records how much of it is in the queue
// file, so that a runner that ends any way, kill -9 included, leaves what
// writers put into it to the next runner.
struct HeldFile {
  int descriptor = -1;
  off_t taken = 0;  // bytes of it in the queue file: read by the pass or carried since
  off_t seen = 0;   // its size at the last look
  timespec grew{};
  std::uint64_t inode = 0;
  // The bytes its name records as taken (T), and what it says; changed by
  // setNameState alone.
  off_t named = -1;
  NameState name = NameState::kNameless;
  bool nameLost = false;                // it had one, which went
  Writers writers = Writers::kUnknown;  // as the last look found them
  bool unaskable = false;               // the system was found to give no answer for it
  bool local = false;                   // on a local file system
  Look look = Look::kNotYet;            // when unaskable
};

// One carry-over, from its first write to its end: it begins
// (beginCarryOrFail, carry.cpp) by holding off the stop requests and opening
// the queue file it appends to, and finishes (finishCarryOrFail) by closing
// that file and letting the requests that came meanwhile take their course.
// Not under way while |target| is -1.
struct Carry {
  int target = -1;          // the queue file appended to
  Identity targetIdentity;  // what identifies it in the names
  bool stopsHeld = false;   // the stop requests are held off, |mask| the one to go back to
  sigset_t mask{};
  // It left bytes in a held file as the queue file ended in the middle of
  // another writer's line: they wait for that line's end.
  bool waitsForLineEnd = false;
};

// A first part of a left carry's block glued to another writer's bytes in
// a queue file (LeftDecision::kLeaveOut): that file, and its bytes from
// |from| to |to|. None while |to| is 0.
struct TornPart {
  std::uint64_t device = 0;
  Identity file;
  off_t from = 0;
  off_t to = 0;
};

// Room for this many held files; fewer where the process may open fewer.
constexpr int kMaxHeld = 1024;

// Everything the carry-over keeps between its calls. One, in static storage
// (carry.cpp): the table is too large for the stack, and a function-local
// static would need a guard from the C++ library.
struct Room {
  bool made = false;
  std::span<const char> name;            // the queue file's name as the driver keeps it, for the file layer
  char queue[kMaxPath + 1] = {};         // the queue file's name in the working directory
  char temporary[kMaxPath + 1] = {};     // the copy's name there before "mv"
  char ownTemporary[kMaxPath + 1] = {};  // the user's own name for it, where that one is another's
  int directory = AT_FDCWD;              // the working directory's descriptor
  int limit = 0;                         // how many files may be held, once known

  // The held files.
  HeldFile files[kMaxHeld];
  int count = 0;

  // The file a pass replaces, from the name made before its "mv"
  // (nameReplacedOrFail: kBeforeMove, then kHeld once confirmReplaced saw
  // the copy in place) until it is held (holdReplacedOrFail); only its
  // name's state and what it counts are kept. The name in full is
  // |beforeMoveName|.
  HeldFile replacing;
  HeldName beforeMoveName;

  // The carry-over under way, if any (see Carry).
  Carry carry;
  // Whether a name was changed since the directory was last flushed.
  bool namesUnflushed = false;
  // Whether a name a runner before this one left under way waits for its
  // decision: the file its carry went to ends in what may be the torn first
  // part of that carry or another writer's unfinished line, and a writer
  // may still be writing it (takeUpLeft, settleUnderWay).
  bool undecided = false;
  // The glued part the next pass leaves out of its copy of the queue file,
  // as the last decision found it, and the one the last pass left out
  // (CarryOver::tornPartOf, tornPartLeftOut).
  TornPart leaveOut;
  TornPart leftOut;

  // The queue file the runner was started with, when it came with a
  // descriptor of that file open for writing.
  bool inherited = false;
  dev_t inheritedDevice = 0;
  ino_t inheritedInode = 0;

  // The looks into the processes' descriptors: when the last one began,
  // and how long it took.
  timespec lastLook{};
  bool looked = false;
  long long lookNanos = 0;
};

/// The monotonic clock now.
timespec now();

/// What tells the file open on |descriptor| from one that gets its inode
/// number later (see Mark); none where the file system keeps nothing.
Mark markOf(int descriptor);

/// The identity of the file |name| in the room's directory, links followed;
/// false where there is none.
bool identityAt(const Room& room, const char* name, struct stat& st, Identity& identity);

/// How many files may be held: as many as the table has room for, and as
/// the process may open, less those it needs for everything else.
int roomToHold(Room& room);

/// The name |name| gives a held file in the room's directory.
const char* heldPath(const Room& room, const HeldName& name, char (&path)[kMaxPath + 1]);

/// The one change of |held|'s name state: to |to|, counting |counts| bytes
/// as taken. Only the changes the protocol makes are allowed, and a name
/// never counts more than was taken (the queue file may not hold the rest)
/// nor fewer than it counted before (those would be carried again):
/// checked in Debug and sanitizer builds (ZARVO_CARRY_CHECK).
void setNameState(HeldFile& held, NameState to, off_t counts);

/// Whether |held| keeps a name beside the queue file.
inline bool hasName(const HeldFile& held) { return held.name != NameState::kNameless; }

/// Makes |held|'s name say |taken|. A name that cannot be changed goes, and
/// one that is gone (removed by hand) is not made again: the file is held on
/// without one.
void recordTaken(Room& room, HeldFile& held, off_t taken);

/// Gives |held|'s name the form |to|, from its plain form; a name that
/// cannot be changed goes. Returns whether it has the new form.
bool renameHeld(Room& room, HeldFile& held, const HeldName& to);

/// Lets go of |held| once nothing more can come of it: its name goes, then
/// its descriptor.
void release(Room& room, HeldFile& held);

/// Whether no one can write to |held| any more, its status |st|, which
/// |grew| since the last look at it: a lease says so; where none can be
/// had, once no process the runner may look into holds it open for writing
/// and it has been quiet for kQuietSeconds. Sets |held|'s writers as found.
/// A file written through the runner's own inherited descriptor goes only
/// once the run is |ending|, and quiet.
bool noOneWrites(Room& room, HeldFile& held, const struct stat& st, bool grew, bool ending);

/// Looks into the processes' descriptors when a held file the system gives
/// no answer for waits on it (quiet and not looked at yet), or one was seen
/// written to, unless the last look was too recent; less recent while the
/// run is |ending|.
void lookIfDue(Room& room, bool ending);

/// Notes the descriptor open for writing on the queue file that the runner
/// was started with, if any (see CarryOver).
void noteInheritedWriters(Room& room);

/// Whether the file open on |descriptor| is |size| bytes long while no one
/// holds it open for writing, both at one moment, as a lease says; false
/// where the system cannot say.
bool noOneWritesNow(const Room& room, int descriptor, off_t size);

/// Cuts the file open for writing on |descriptor|, |end| bytes long, back
/// to |to| bytes, where no one else has it open, under a write lease that
/// keeps everyone off until it is done; false where that cannot be shown
/// (another descriptor open, no lease on this file system), and nothing is
/// cut.
bool cutBackAlone(int descriptor, off_t end, off_t to);

/// Takes up the names runners before this one left beside the queue file
/// (CarryOver::takeUpLeftFiles); |underWayOnly|: only those left
/// under way, for a name whose decision waited (Room::undecided).
void takeUpLeft(Room& room, bool underWayOnly);

/// Decides again on the names left under way whose decision waited, where
/// there are any: before a carry-over, so that the bytes in question are
/// neither carried nor let go before it is decided.
void settleUnderWay(Room& room);

}  // namespace zarvo::held
