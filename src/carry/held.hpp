#pragma once
// The carry-over's state, one room for the run, and the transitions that
// alone change it (room.cpp). The carry-over itself (carry.cpp), the names
// the held files keep beside the queue file (held_names.cpp) and who may
// still write to them (writers.cpp) look at the room and gather facts; what
// they find changes the room only through a transition, each of which
// checks, in Debug and sanitizer builds, that the change is one the
// protocol makes. The compiler holds that: the fields of the room and of
// its held files are private, and the transitions are their friends. Not
// for use outside this folder.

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

// Room for this many held files; fewer where the process may open fewer.
constexpr int kMaxHeld = 1024;

// What is found of a held file's writers at one look (noOneWrites), for
// noteWriters: whether it may be let go, what is known of its writers, and
// what decides who may write it, as it stands now.
struct WritersSeen {
  bool letGo = false;
  Writers writers = Writers::kUnknown;
  Look look = Look::kByLease;
};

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

class Room;
struct RoomRig;

// A replaced queue file, held open read only. While it is held it keeps a
// name beside the queue file that records how much of it is in the queue
// file, so that a runner that ends any way, kill -9 included, leaves what
// writers put into it to the next runner. Read by anyone; written by the
// transitions (room.cpp) alone, its friends, which is why its fields are
// private and a whole one is assigned only there: a write from anywhere
// else does not compile.
class HeldFile {
 public:
  HeldFile() = default;
  HeldFile(const HeldFile&) = default;

  int descriptor() const { return descriptor_; }
  // Bytes of it in the queue file: read by the pass or carried since.
  off_t taken() const { return taken_; }
  // Its size at the last look.
  off_t seen() const { return seen_; }
  const timespec& grew() const { return grew_; }
  std::uint64_t inode() const { return inode_; }
  // The bytes its name records as taken (T), and what it says; changed by
  // setNameState alone.
  off_t named() const { return named_; }
  NameState name() const { return name_; }
  // As the last look found them.
  Writers writers() const { return writers_; }
  // What decides who may write it.
  Look look() const { return look_; }

 private:
  HeldFile& operator=(const HeldFile&) = default;

  friend struct RoomRig;
  friend HeldFile fileToHold(int descriptor, std::uint64_t inode, off_t taken, off_t seen);
  friend void setNameState(HeldFile& held, NameState to, off_t counts);
  friend void hold(Room& room, const HeldFile& held);
  friend void letGo(Room& room, int index);
  friend void park(Room& room, int index);
  friend void passOver(Room& room, int index, off_t to);
  friend void noteSize(HeldFile& held, off_t size, bool grew);
  friend void noteCarried(HeldFile& held, off_t bytes);
  friend void noteWriters(HeldFile& held, const WritersSeen& seen);
  friend void noteLook(Room& room, const LookFound& found);
  friend void beginReplacing(Room& room);
  friend void nameBeforeMove(Room& room, const HeldName& name);

  int descriptor_ = -1;
  off_t taken_ = 0;
  off_t seen_ = 0;
  timespec grew_{};
  std::uint64_t inode_ = 0;
  off_t named_ = -1;
  NameState name_ = NameState::kNameless;
  Writers writers_ = Writers::kUnknown;
  Look look_ = Look::kByLease;
};

// Everything the carry-over keeps between its calls. One, in static storage
// (room.cpp): the table is too large for the stack, and a function-local
// static would need a guard from the C++ library. Read by anyone; its
// fields are private, written by the transitions below alone (its
// friends), so that a write from anywhere else does not compile. What a
// reader is handed of it is const but the held files it may pass to a
// transition.
class Room {
 public:
  Room() = default;
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // The queue file's name as the driver keeps it, for the file layer.
  std::span<const char> name() const { return name_; }
  // The queue file's name in the working directory.
  const char* queue() const { return queue_; }
  // The copy's name there before "mv".
  const char* temporary() const { return temporary_; }
  // The user's own name for it, where that one is another's.
  const char* ownTemporary() const { return ownTemporary_; }
  // The working directory's descriptor.
  int directory() const { return directory_; }
  // How many files may be held (heldLimit).
  int limit() const { return limit_; }

  // The held files, as many as are held.
  int count() const { return count_; }
  std::span<const HeldFile> files() const { return {files_, static_cast<std::size_t>(count_)}; }
  std::span<HeldFile> files() { return {files_, static_cast<std::size_t>(count_)}; }

  // The file a pass replaces, from the name made before its "mv"
  // (nameBeforeMove: kBeforeMove, then kHeld once confirmBeforeMove saw the
  // copy in place) until it is held (endReplacing); only its name's state
  // and what it counts are kept. The name in full is beforeMoveName.
  const HeldFile& replacing() const { return replacing_; }
  const HeldName& beforeMoveName() const { return beforeMoveName_; }

  // The carry-over under way, if any (see Carry).
  const Carry& carry() const { return carry_; }
  // Whether a name was changed since the directory was last flushed.
  bool namesUnflushed() const { return namesUnflushed_; }
  // Whether a name a runner before this one left under way waits for its
  // decision: the file its carry went to ends in what may be the torn first
  // part of that carry or another writer's unfinished line, and a writer
  // may still be writing it; or it holds a glued part the next pass leaves
  // out. What takeUpLeft returns, noted by noteUndecided.
  bool undecided() const { return undecided_; }
  // The glued part the next pass leaves out of its copy of the queue file,
  // as the last decision found it, and the one the last pass left out
  // (CarryOver::tornPartOf, tornPartLeftOut; noteToLeaveOut, noteLeftOut).
  const TornPart& leaveOut() const { return leaveOut_; }
  const TornPart& leftOut() const { return leftOut_; }

  // The queue file the runner was started with, when it came with a
  // descriptor of that file open for writing.
  bool inherited() const { return inherited_; }
  dev_t inheritedDevice() const { return inheritedDevice_; }
  ino_t inheritedInode() const { return inheritedInode_; }

  // The looks into the processes' descriptors: when the last one began,
  // and how long it took.
  const timespec& lastLook() const { return lastLook_; }
  bool looked() const { return looked_; }
  long long lookNanos() const { return lookNanos_; }

 private:
  friend struct RoomRig;
  friend Room& makeRoom(std::span<const char> name, std::span<const char> temporary,
                        std::span<const char> ownTemporary, int directory);
  friend void noteNameChanged(Room& room);
  friend void flushChangedNamesOrFail(Room& room);
  friend void hold(Room& room, const HeldFile& held);
  friend void letGo(Room& room, int index);
  friend void park(Room& room, int index);
  friend void passOver(Room& room, int index, off_t to);
  friend void noteLook(Room& room, const LookFound& found);
  friend void noteUndecided(Room& room, bool undecided);
  friend void noteToLeaveOut(Room& room, const TornPart& part);
  friend void noteLeftOut(Room& room, const TornPart& part);
  friend void beginCarryOrFail(Room& room);
  friend void finishCarryOrFail(Room& room);
  friend void beginReplacing(Room& room);
  friend void nameBeforeMove(Room& room, const HeldName& name);
  friend void confirmBeforeMove(Room& room, const HeldName* plain);
  friend bool endReplacing(Room& room);

  bool made_ = false;
  std::span<const char> name_;
  char queue_[kMaxPath + 1] = {};
  char temporary_[kMaxPath + 1] = {};
  char ownTemporary_[kMaxPath + 1] = {};
  int directory_ = AT_FDCWD;
  int limit_ = 0;
  HeldFile files_[kMaxHeld];
  int count_ = 0;
  HeldFile replacing_;
  HeldName beforeMoveName_;
  Carry carry_;
  bool namesUnflushed_ = false;
  bool undecided_ = false;
  TornPart leaveOut_;
  TornPart leftOut_;
  bool inherited_ = false;
  dev_t inheritedDevice_ = 0;
  ino_t inheritedInode_ = 0;
  timespec lastLook_{};
  bool looked_ = false;
  long long lookNanos_ = 0;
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
  return held.name() == NameState::kHeld || held.name() == NameState::kUnderWay ||
         held.name() == NameState::kBeforeMove;
}

/// Whether no one can write to |held| any more, its status |st|, which
/// |grew| since the last look at it: a lease says so; where none can be
/// had, once no process the runner may look into holds it open for writing
/// and it has been quiet for kQuietSeconds. A file written through the
/// runner's own inherited descriptor goes only once the run is |ending|,
/// and quiet. Changes nothing: what it found is for noteWriters.
WritersSeen noOneWrites(const Room& room, const HeldFile& held, const struct stat& st, bool grew,
                        bool ending);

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
  held.descriptor_ = descriptor;
  held.taken_ = taken;
  held.seen_ = seen;
  held.grew_ = now();
  held.inode_ = inode;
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
