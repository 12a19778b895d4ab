#pragma once
// The carry-over's state, one room for the run, and the transitions that
// alone change it (room.cpp). The carry-over itself (carry.cpp), the names
// the held files keep beside the queue file (held_names.cpp) and who may
// still write to them (writers.cpp) look at the room and gather facts; what
// they find changes the room only through a transition, each of which
// checks, in Debug and sanitizer builds, that the change is one the
// protocol makes. Not for use outside this folder.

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
#define ZARVO_CARRY_CHECKS 1
#define ZARVO_CARRY_CHECK(condition) ((condition) ? (void)0 : __builtin_trap())
#else
#define ZARVO_CARRY_CHECKS 0
#define ZARVO_CARRY_CHECK(condition) ((void)sizeof(condition))
#endif

// What the name a held file keeps beside the queue file says, of the forms
// of ARCHITECTURE.md's table that a file has while this runner holds it or
// a pass replaces it (a refused one is never held):
//   kNameless    none: it could not be made (yet)
//   kGone        none any more: it could not be changed and went, or the
//                room let it go; a name gone is not made again
//   kBeforeMove  "<I>.<T>.<C>...": made before "mv" was to put the copy C in
//                place of the file (Room::replacing); made plain, from the
//                very bytes it counts, once the copy is in place
//   kHeld        "<I>.<T>": the first T bytes are in the queue file
//   kUnderWay    "<I>.<T>.w<M>...": the M bytes after T are being carried
enum class NameState { kNameless, kGone, kBeforeMove, kHeld, kUnderWay };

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
  Writers writers = Writers::kUnknown;  // as the last look found them
  Look look = Look::kByLease;           // what decides who may write it
};

// One carry-over, from its first write to its end: it begins
// (beginCarryOrFail) by holding off the stop requests and opening the queue
// file it appends to, and finishes (finishCarryOrFail) by closing that file
// and letting the requests that came meanwhile take their course. Not under
// way while |target| is -1. Bytes it leaves in a held file, as the queue
// file ends in the middle of another writer's line, are said by what the
// carry of that file returns (carry.cpp), not kept here.
struct Carry {
  int target = -1;          // the queue file appended to
  Identity targetIdentity;  // what identifies it in the names
  bool stopsHeld = false;   // the stop requests are held off, |mask| the one to go back to
  sigset_t mask{};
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
// (room.cpp): the table is too large for the stack, and a function-local
// static would need a guard from the C++ library. Its fields are written by
// the transitions below alone; everything else takes it const.
struct Room {
  bool made = false;
  std::span<const char> name;            // the queue file's name as the driver keeps it, for the file layer
  char queue[kMaxPath + 1] = {};         // the queue file's name in the working directory
  char temporary[kMaxPath + 1] = {};     // the copy's name there before "mv"
  char ownTemporary[kMaxPath + 1] = {};  // the user's own name for it, where that one is another's
  int directory = AT_FDCWD;              // the working directory's descriptor
  int limit = 0;                         // how many files may be held (heldLimit)

  // The held files.
  HeldFile files[kMaxHeld];
  int count = 0;

  // The file a pass replaces, from the name made before its "mv"
  // (nameBeforeMove: kBeforeMove, then kHeld once confirmBeforeMove saw the
  // copy in place) until it is held (endReplacing); only its name's state
  // and what it counts are kept. The name in full is |beforeMoveName|.
  HeldFile replacing;
  HeldName beforeMoveName;

  // The carry-over under way, if any (see Carry).
  Carry carry;
  // Whether a name was changed since the directory was last flushed.
  bool namesUnflushed = false;
  // Whether a name a runner before this one left under way waits for its
  // decision: the file its carry went to ends in what may be the torn first
  // part of that carry or another writer's unfinished line, and a writer
  // may still be writing it; or it holds a glued part the next pass leaves
  // out. What takeUpLeft returns, noted by noteUndecided.
  bool undecided = false;
  // The glued part the next pass leaves out of its copy of the queue file,
  // as the last decision found it, and the one the last pass left out
  // (CarryOver::tornPartOf, tornPartLeftOut; noteToLeaveOut, noteLeftOut).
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
int heldLimit();

/// The name |name| gives a held file in the room's directory.
const char* heldPath(const Room& room, const HeldName& name, char (&path)[kMaxPath + 1]);

/// Whether |held| keeps a name beside the queue file.
inline bool hasName(const HeldFile& held) {
  return held.name == NameState::kHeld || held.name == NameState::kUnderWay ||
         held.name == NameState::kBeforeMove;
}

// What is found of a held file's writers at one look (noOneWrites), for
// noteWriters: whether it may be let go, what is known of its writers, and
// what decides who may write it, as it stands now.
struct WritersSeen {
  bool letGo = false;
  Writers writers = Writers::kUnknown;
  Look look = Look::kByLease;
};

/// Whether no one can write to |held| any more, its status |st|, which
/// |grew| since the last look at it: a lease says so; where none can be
/// had, once no process the runner may look into holds it open for writing
/// and it has been quiet for kQuietSeconds. A file written through the
/// runner's own inherited descriptor goes only once the run is |ending|,
/// and quiet. Changes nothing: what it found is for noteWriters.
WritersSeen noOneWrites(const Room& room, const HeldFile& held, const struct stat& st, bool grew,
                        bool ending);

// What one look into the processes' descriptors found (lookIfDue), for
// noteLook: when it began and how long it took, and for each held file it
// was for (|index| in the table), what it saw.
struct LookFound {
  timespec began{};
  long long nanos = 0;
  int count = 0;
  int index[kMaxHeld];
  Look look[kMaxHeld];
};

/// Looks into the processes' descriptors when a held file the system gives
/// no answer for waits on it (quiet and not looked at yet), or one was seen
/// written to, unless the last look was too recent; less recent while the
/// run is |ending|. Returns whether it looked, |found| then what it saw.
bool lookIfDue(const Room& room, bool ending, LookFound& found);

// The descriptor open for writing on the queue file that the runner was
// started with, if any (see CarryOver).
struct Inherited {
  bool inherited = false;
  dev_t device = 0;
  ino_t inode = 0;
};

/// Finds the descriptor open for writing on the room's queue file that the
/// runner was started with, if any.
Inherited inheritedWriters(const Room& room);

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
/// (CarryOver::takeUpLeftFiles); |underWayOnly|: only those left under way,
/// for a name whose decision waited (Room::undecided). It gathers the facts
/// and decides for each name (decideLeft); what the decisions change of the
/// room goes through the transitions below. Returns whether a name left
/// under way waits for its decision.
bool takeUpLeft(Room& room, bool underWayOnly);

// The room's transitions (room.cpp): the only code that writes a field of
// the room or of a held file in its table. Each checks, in Debug and
// sanitizer builds, that it is a change the protocol makes, and then the
// room's invariants (checkRoom).

/// The room of the run, made once, by the one CarryOver: for the queue file
/// |name| (blank-padded, as the driver keeps it), the copy's names
/// |temporary| and |ownTemporary| and the working directory |directory|.
Room& makeRoom(std::span<const char> name, std::span<const char> temporary,
               std::span<const char> ownTemporary, int directory);

/// Checks what holds at every step (Debug and sanitizer builds; nothing in
/// others): the table within its limit; no name made before "mv" in it, and
/// none under way but while a carry-over is; a name never counts bytes the
/// queue file may not hold (more than were taken), and nothing is taken
/// that was not seen.
#if ZARVO_CARRY_CHECKS
void checkRoom(const Room& room);
#else
inline void checkRoom(const Room&) {}
#endif

/// The one change of |held|'s name state: to |to|, counting |counts| bytes
/// as taken. Only the changes the protocol makes are allowed, and a name
/// never counts more than was taken (the queue file may not hold the rest)
/// nor fewer than it counted before (those would be carried again).
void setNameState(HeldFile& held, NameState to, off_t counts);

/// Makes |held|'s name say |taken|. A name that cannot be changed goes, and
/// one that is gone (removed by hand) is not made again: the file is held on
/// without one.
void recordTaken(Room& room, HeldFile& held, off_t taken);

/// Gives |held|'s name the form |to|, from its plain form; a name that
/// cannot be changed goes. Returns whether it has the new form.
bool renameHeld(Room& room, HeldFile& held, const HeldName& to);

/// Notes that a held file's name was changed since the directory was last
/// flushed.
void noteNameChanged(Room& room);

/// Flushes the directory where a name was changed since it last was, so
/// that those names are on the disk; a failure ends the process with 38.
void flushChangedNamesOrFail(Room& room);

/// Lets go of |held|, which is not in the table, once nothing more can come
/// of it: its name goes, then its descriptor.
void release(Room& room, HeldFile& held);

/// A file open on |descriptor|, inode |inode|, to be held: |taken| bytes of
/// it in the queue file, |seen| its size as last seen, grown now; nameless
/// until setNameState names it. A value, not yet the room's (hold).
inline HeldFile fileToHold(int descriptor, std::uint64_t inode, off_t taken, off_t seen) {
  HeldFile held;
  held.descriptor = descriptor;
  held.taken = taken;
  held.seen = seen;
  held.grew = now();
  held.inode = inode;
  return held;
}

/// Enters |held| into the table, where makeRoomToHoldOrFail or the caller
/// saw to room for it; a replaced file's writers then break its leases with
/// a signal that does nothing.
void hold(Room& room, const HeldFile& held);

/// Lets go of the held file at |index| of the table (see release).
void letGo(Room& room, int index);

/// Parks the held file at |index| of the table: its descriptor goes, its
/// name stays for the next runner.
void park(Room& room, int index);

/// Passes over the held file at |index| up to |to|, a torn first part of a
/// left carry that ends it: counted as taken, never carried.
void passOver(Room& room, int index, off_t to);

/// Notes |held|'s size |size| at a look, and when it |grew|.
void noteSize(HeldFile& held, off_t size, bool grew);

/// Counts |bytes| more of |held| as taken: they are in the queue file.
void noteCarried(HeldFile& held, off_t bytes);

/// Notes what a look found of |held|'s writers (noOneWrites).
void noteWriters(HeldFile& held, const WritersSeen& seen);

/// Notes what a look into the processes' descriptors found (lookIfDue).
void noteLook(Room& room, const LookFound& found);

/// Notes whether a name left under way waits for its decision (takeUpLeft).
void noteUndecided(Room& room, bool undecided);

/// Notes the glued part |part| the next pass leaves out of its copy (none:
/// |part|.to 0), as a start decided (LeftDecision::kLeaveOut).
void noteToLeaveOut(Room& room, const TornPart& part);

/// Notes the part the last pass left out of its copy (none: |part|.to 0).
void noteLeftOut(Room& room, const TornPart& part);

/// Begins a carry-over at its first write (see Carry): holds off the stop
/// requests until it is done, as a carry is one step, and opens the queue
/// file; nothing where one is under way already.
void beginCarryOrFail(Room& room);

/// Ends the carry-over under way, if any: the queue file it appended to is
/// closed (a failure ends the process), and stop requests that came
/// meanwhile take their course.
void finishCarryOrFail(Room& room);

/// Begins the replacing of the queue file by a pass: no name made yet.
void beginReplacing(Room& room);

/// Notes the name |name| made before "mv" for the file the pass replaces.
void nameBeforeMove(Room& room, const HeldName& name);

/// Notes the name made before "mv" renamed |plain| as the copy is in place,
/// or gone (|plain| null).
void confirmBeforeMove(Room& room, const HeldName* plain);

/// Ends the replacing as the replaced file is held or not; returns whether
/// it kept a name (plain, as confirmBeforeMove left it).
bool endReplacing(Room& room);

}  // namespace zarvo::held
