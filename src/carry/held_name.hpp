#pragma once
// The carry-over's pure decisions, apart from the system calls that feed
// them: the names held files keep beside the queue file, read and written;
// what a start does with each kind of name a runner before it left; whether
// the queue file holds lines, or one carried block; who may still write to a
// held file; and which held file to park when the table is full. Nothing
// here touches a file, so the unit tests (held_name_test.cpp) hold each to a
// table of cases. Not for use outside this folder.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "text/text.hpp"

namespace zarvo::held {

// What tells a file from a later one that got its inode number after it was
// removed: its birth time where the file system keeps one, else the
// generation the file system gives each inode it hands out, else nothing
// (the inode number alone, as older runners named files).
struct Mark {
  char kind = 0;  // 'b' the birth time in nanoseconds, 'g' the generation, 0 none
  std::uint64_t value = 0;
};

struct Identity {
  std::uint64_t inode = 0;
  Mark mark;
};

/// Whether the file seen as |seen| is the one a name recorded as |named|: the
/// same inode number and, where the name has a mark, the same mark.
bool sameFile(const Identity& named, const Identity& seen);

/// A held file's name, after "<queue>.held.". The forms:
///   <I>.<T>                      kHeld: T bytes of the file I are in the queue file
///   <I>.<T>.<C>[.<mark>]         kBeforeMove: made before "mv" was to put the copy C in place
///   <I>.<T>.w<M>.<S>.<Q>[.<mark>] kCarrying: the M bytes after T being appended to the
///                                queue file Q, which was S bytes long just before;
///                                f<M> in place of w<M>: a line feed added after them
///   <I>.<T>.x<N>                 kRefused: a start could not tell, with warning N
/// A <mark> is b<birth> or g<generation>. <I>.<T>.<C> is also how runners
/// before marks named a file before "mv".
struct HeldName {
  enum Kind { kHeld, kBeforeMove, kCarrying, kRefused };
  Kind kind = kHeld;
  std::uint64_t inode = 0;
  off_t taken = 0;
  Identity copy;        // kBeforeMove
  off_t carrying = 0;   // kCarrying: bytes of the held file
  bool feed = false;    // kCarrying: a line feed added after them
  off_t queueSize = 0;  // kCarrying: the queue file's size before the write
  Identity queue;       // kCarrying
  int warning = 0;      // kRefused
};

/// The name of a held file |inode| of which |taken| bytes are in the queue file.
inline HeldName heldNameFor(std::uint64_t inode, off_t taken) {
  HeldName name;
  name.inode = inode;
  name.taken = taken;
  return name;
}

/// Reads |text|, a name after "<queue>.held."; false for anything that is
/// not one of the forms above (then the name is none of the runner's).
bool parseHeldName(std::string_view text, HeldName& name);

/// Appends |name| after "<queue>.held." to |out|.
void appendHeldName(TextBuffer& out, const HeldName& name);

/// How the queue file holds a run of whole lines: none of them, all of them
/// (as many times as the run has each), or some.
enum class LinesHeld { kNoLines, kAll, kNone, kSome };

/// How lines are compared: byte for byte, as they were written (a queue
/// file made by hand from the old file holds them so; the copy a pass makes
/// pads each to its record width), or without trailing blanks.
enum class Compared { kAsWritten, kWithoutTrailingBlanks };

/// Which of the lines of |lines| the queue file's bytes |queue| hold, as
/// many times as |lines| has each.
LinesHeld linesHeldIn(std::string_view queue, std::string_view lines, Compared compared);

/// Where a block a runner was appending when it ended is in the queue file:
/// whole at a line's start, a first part of it ending the file (the rest of
/// the write did not reach the disk), a first part of it that its write
/// left at a page boundary with another writer's bytes after it (kGlued:
/// see gluedPartIn), or not there.
enum class BlockFound { kWhole, kTorn, kGlued, kAbsent };

/// Looks for |block|, and a line feed after it where |feed|, in |queue|: the
/// queue file from where it ended before the write, so that the block may
/// begin right there or at any line's start after it. |tornAt| gets the
/// offset within |queue| of a torn first part that ends the file.
BlockFound blockIn(std::string_view queue, std::string_view block, bool feed, std::size_t& tornAt);

/// Where the block is not in |queue| as blockIn sees it: whether a first
/// part of it begins a line there and ends at a boundary of |page| bytes of
/// the file (|queue| begins at its byte |base|), exactly where the bytes
/// stop being the block's, another writer's bytes after it. The carry's one
/// write stops only there when a kill or a power cut cuts it short: within
/// one write the system grows the file page by page and writes a page back
/// whole, so a part that ends anywhere else is no torn write of the
/// runner's, but another writer's line that begins as the block does.
/// |tornAt| gets the part's offset within |queue|, |length| its bytes.
bool gluedPartIn(std::string_view queue, off_t base, std::string_view block, bool feed, long page,
                 std::size_t& tornAt, std::size_t& length);

/// Whether |queue| holds |line| as a line of its own, marked done or not,
/// blanks at the end aside (as a pass writes each line into its copy).
bool lineCopiedIn(std::string_view queue, std::string_view line);

/// What is seen at a start of a held file a runner before this one left.
struct LeftFacts {
  bool queueIsHeld = false;                // the queue's name leads to the held file itself
  bool queueIsCopy = false;                // kBeforeMove: the queue file is the copy the name records
  bool copyAtTemp = false;                 // kBeforeMove: the temporary file's name still leads to that copy
  bool queueIsTarget = false;              // kCarrying: the queue file is the one the carry went to
  BlockFound block = BlockFound::kAbsent;  // kCarrying with the queue the target
  LinesHeld lines = LinesHeld::kNoLines;   // the lines in question, as the queue file holds them
  bool writtenSinceQueueMade = true;  // the held file was written after the queue file was made, or unknown
  // kCarrying, the block torn in the file it went to: whether that torn
  // part can be the carry's own write alone.
  bool targetHeld = false;         // that file is a replaced one this runner holds (its pass came since)
  bool takenPastTorn = false;      // targetHeld: bytes from the torn part on were carried from it already
  bool noOneWritesTarget = false;  // no one may write that file now (and, held, it is as it was looked
                                   // at, every whole line before the part carried)
  // kCarrying, the block glued in a held file: a pass of this runner left
  // that very part out of the copy it put in place of that file, or left it
  // there at the start of an unended last line, the bytes before it taken
  // (or a start passed over it already).
  bool partLeftOut = false;
  bool takenUpToPart = false;
};

/// What a start does with a left file. kWait: nothing yet; the name stays
/// under way and is decided again before the next carry-over. kLeaveOut:
/// the same, and the next pass leaves the glued part out of its copy of the
/// queue file.
struct LeftDecision {
  enum Action { kTakeUp, kRemoveName, kRefuse, kStayRefused, kWait, kLeaveOut };
  Action action = kTakeUp;
  off_t from = 0;         // kTakeUp: the bytes already in the queue file
  bool cutTorn = false;   // kTakeUp: cut the torn part off the queue file first
  int warning = 0;        // kRefuse, kStayRefused
  bool passOver = false;  // kTakeUp: pass over the torn or glued part in the held file it is in, not carried
};

/// The one place a start decides, and a carry-over that decides again on a
/// name that waited. |wholeEnd| is where the held file's
/// whole lines after the name's bytes end (kBeforeMove), or the name's bytes
/// plus those being carried (kCarrying). The lines in question are those
/// between: added to the old file during the pass, or the block carried.
LeftDecision decideLeft(const HeldName& name, const LeftFacts& facts, off_t wholeEnd, int beforeMoveWarning,
                        int carryingWarning);

// What the system can say of a held file's writers. kOwn: it is open for
// writing through a descriptor the runner was started with, which keeps any
// lease off and which its jobs inherit.
enum class Writers { kNone, kSome, kUnknown, kOwn };

// What decides who may write a held file: kByLease, the system answers (a
// lease), and no look is needed; once it gave no answer, never again, and
// the looks into the processes' descriptors decide: kNotYet, no look since
// then, or since it grew after one that saw no writer; kWriting, a process
// holds it open for writing; kNoneSeen, none of those the runner may look
// into.
enum class Look { kByLease, kNotYet, kWriting, kNoneSeen };

/// Who may still write, decided: whether a held file may be let go, given
/// what a lease says (|lease|), the last look (|look|, updated: a file the
/// lease gives no answer for is to be looked at from then on, and one that
/// |grew| after a look that saw no writer is to be looked at again), whether
/// it has been quiet for the quiet time, and whether the run is |ending|.
/// |writers| gets what is known of its writers.
bool mayLetGo(Writers lease, Look& look, bool grew, bool quiet, bool ending, Writers& writers);

/// One held file, as the choice of the one to park sees it.
struct ParkView {
  Writers writers;
  bool named;
  long long grewNanos;  // when it last grew, on the monotonic clock
};

/// Which held file goes when the table is full: the quietest of those the
/// system says nothing of that keep a name (the next runner carries what
/// it gets); -1 when every one is written to or has no name.
int fileToPark(std::span<const ParkView> files);

}  // namespace zarvo::held
