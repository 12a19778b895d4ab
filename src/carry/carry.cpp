#include "carry/carry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "carry/held.hpp"
#include "files/files.hpp"
#include "text/text.hpp"

namespace zarvo {

using held::HeldFile;
using held::HeldName;
using held::Room;

namespace {

// The carry-over reads through a block of its own.
alignas(64) char gCarryBlock[kReadBlock];

// What the last look into the processes' descriptors found, until the room
// has noted it: too large for the stack.
held::LookFound gLookFound;

// Sums what the held files hold beyond what was carried, for the
// diagnostic of a failed carry-over.
std::uint64_t notCarried(const Room& room) {
  std::uint64_t bytes = 0;
  for (int i = 0; i < room.count(); ++i) {
    struct stat st;
    if (fstat(room.files()[i].descriptor(), &st) == 0 && st.st_size > room.files()[i].taken()) {
      bytes += static_cast<std::uint64_t>(st.st_size - room.files()[i].taken());
    }
  }
  return bytes;
}

// Hands |size| bytes and a line feed after them where |feed| to the queue
// file in one write where the system takes them so, so that lines appended
// by others meanwhile fall between carried lines, never inside one. Returns
// 0, or the error of the write that failed, after it cut off the piece it
// left where no one else has the file open (see cutBackAlone); |pieceLeft|
// says whether a piece is still there.
int writeToQueue(const Room& room, const char* bytes, std::size_t size, bool feed, bool& pieceLeft) {
  pieceLeft = false;
  static const char kFeed = '\n';
  iovec parts[2] = {{const_cast<char*>(bytes), size}, {const_cast<char*>(&kFeed), feed ? 1u : 0u}};
  const std::size_t total = size + (feed ? 1 : 0);
  std::size_t written = 0;
  while (written < total) {
    // What is left of the two parts after |written| bytes.
    iovec left[2] = {parts[0], parts[1]};
    int first = 0;
    std::size_t skip = written;
    if (skip >= left[0].iov_len) {
      skip -= left[0].iov_len;
      first = 1;
    }
    left[first].iov_base = static_cast<char*>(left[first].iov_base) + skip;
    left[first].iov_len -= skip;
    const ssize_t n = writev(room.carry().target, left + first, 2 - first);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    // A piece of a line left in the queue file would run as a command of its
    // own: it is cut off, but only while nothing follows it and nothing can
    // come after it before the cut, as what would is other writers' lines. A
    // look at the length and a cut after it would cut off a line appended
    // between the two.
    const off_t end = lseek(room.carry().target, 0, SEEK_CUR);
    pieceLeft = written > 0 && !(end >= 0 && held::cutBackAlone(room.carry().target, end,
                                                                end - static_cast<off_t>(written)));
    return error;
  }
  return 0;
}

// Whether the queue file, |size| bytes long, ends in the middle of a line:
// another writer (stdio writes in pieces) has written the first part of one
// and may still be writing the rest. Told by its last byte, read only when
// there is something to carry; where it cannot be read, as before.
bool endsMidLine(const Room& room, off_t size) {
  if (size <= 0) return false;
  char last = '\n';
  return pread(room.carry().target, &last, 1, size - 1) == 1 && last != '\n';
}

// Gives |held|'s name, under way as |carrying|, its plain form again: the
// bytes were not carried, and the next look or runner carries them. Where
// it cannot be changed back and the run goes on (|goesOn|), the name goes,
// as any that cannot say what was carried; on the way out it stays under
// way, which the next start decides on.
void takeBackUnderWayName(Room& room, HeldFile& held, const HeldName& carrying, bool goesOn) {
  char from[kMaxPath + 1];
  char to[kMaxPath + 1];
  held::noteNameChanged(room);
  if (renameat(room.directory(), held::heldPath(room, carrying, from), room.directory(),
               held::heldPath(room, held::heldNameFor(held.inode(), held.taken()), to)) == 0) {
    held::setNameState(held, held::NameState::kHeld, held.taken());
    return;
  }
  if (!goesOn) return;
  unlinkat(room.directory(), from, 0);
  held::setNameState(held, held::NameState::kGone, -1);
}

// The five steps of one carry (appendToQueueOrFail), each in a function of
// its own below, with what a stop, a kill -9 and a power cut leave after it;
// ARCHITECTURE.md's table "The carry-over as one step" lists the same. Stop
// requests (TERM, INT, HUP, QUIT) are held off from the first step of a
// carry-over to its end (held::beginCarryOrFail, held::finishCarryOrFail):
// a stop after any step waits until the fifth is done, and then takes its
// course.

// Step 1: the plain name "<I>.<T>" is renamed "<I>.<T>.w<M>.<S>.<Q>" (kCarrying,
// S the queue file's size now, |queueSize|), into |carrying|. Returns whether
// the file has that name; one without a name carries without one.
//   kill -9 after it: M not in the queue file after S: carried from T.
//   Power cut after it: either name; nothing written: carried from T.
bool nameUnderWay(Room& room, HeldFile& held, std::size_t size, bool feed, off_t queueSize,
                  HeldName& carrying) {
  if (!held::hasName(held)) return false;
  // The name says what is taken: nothing is carried while it does not.
  held::recordTaken(room, held, held.taken());
  carrying.kind = HeldName::kCarrying;
  carrying.inode = held.inode();
  carrying.taken = held.taken();
  carrying.carrying = static_cast<off_t>(size);
  carrying.feed = feed;
  carrying.queueSize = queueSize;
  carrying.queue = room.carry().targetIdentity;
  return held::hasName(held) && held::renameHeld(room, held, carrying);
}

// Step 2: the under-way name is flushed with the directory, before any of
// the bytes can reach the disk. Where the flush fails nothing is carried:
// the name goes back to "<I>.<T>" and the run fails, leaving them to the
// next runner.
//   kill -9 after it: as after step 1.
//   Power cut after it: the under-way name is on the disk.
void flushUnderWayNameOrFail(Room& room, HeldFile& held, const HeldName& carrying) {
  if (const int error = flushEntries(room.name()); error != 0) {
    takeBackUnderWayName(room, held, carrying, false);
    failFatal(kWriteFailed, kQueueChannel, room.name(), error);
  }
}

// Step 3: the queue file's end is looked at again (the directory flush of
// step 2 takes a disk's time, a millisecond or more, in which another
// writer may have begun a line), and the bytes go to it in one write. What
// remains is the moment between that look and the write, a system call's
// time; no append can close it. Returns false, the name "<I>.<T>" again and
// nothing written, where the queue file now ends in the middle of a line:
// the bytes wait for that line's end.
// A write that fails ends the run: the name goes back to "<I>.<T>", unless a
// piece of the bytes is still in the queue file, where it stays under way
// and the next start decides on it as on a write a power cut tore.
//   kill -9 after it: the bytes found whole at S or at a line's start after
//     it: counted; a first part, as after a power cut; else carried from T.
//   Power cut after it: the queue file holds none, a first part or all of
//     them; a kill or a power cut stops the one write only at a page
//     boundary of the file. A first part that ends it is cut off once no
//     one may be writing it, one that another writer's line follows is
//     left out of the next pass's copy, and they are carried again.
bool writeCarriedOrFail(Room& room, HeldFile& held, const HeldName& carrying, bool named, const char* bytes,
                        std::size_t size, bool feed, bool atLineStart) {
  struct stat st;
  if (atLineStart && named && fstat(room.carry().target, &st) == 0 && endsMidLine(room, st.st_size)) {
    takeBackUnderWayName(room, held, carrying, true);
    return false;
  }
  bool pieceLeft = false;
  if (const int error = writeToQueue(room, bytes, size, feed, pieceLeft); error != 0) {
    if (named && !pieceLeft) takeBackUnderWayName(room, held, carrying, false);
    char digits[24];
    TextBuffer out{digits};
    appendDecimal(out, static_cast<std::int64_t>(notCarried(room)));
    failFatal(kWriteFailedCarrying, kQueueChannel, room.name(), error, std::string_view(digits, out.used));
  }
  return true;
}

// Step 4: the queue file is flushed, so that the bytes are on the disk
// before any name counts them: once the file they came from is let go, the
// queue file is the only place those lines are. A flush that fails ends the
// run with the name still under way; the next start finds the bytes where
// the system still shows them.
//   kill -9 after it: as after step 3.
//   Power cut after it: the bytes are on the disk: found.
void flushCarriedOrFail(const Room& room) {
  if (const int error = flushWritten(room.carry().target); error != 0)
    failFatal(kWriteFailed, kQueueChannel, room.name(), error);
}

// Step 5: the under-way name, |carrying|, is renamed "<I>.<T + M>", |held|'s
// bytes taken already counting the M. Where it cannot be, the name goes
// and the file is held on without one: the next runner would carry on from
// the name's bytes, which this one goes on beyond.
//   Stopped: done; the request takes its course once the carry-over ends.
//   kill -9 after it: counted.
//   Power cut after it: either name; counted either way.
void nameCarried(Room& room, HeldFile& held, const HeldName& carrying) {
  char at[kMaxPath + 1];
  char to[kMaxPath + 1];
  held::heldPath(room, carrying, at);
  if (renameat(room.directory(), at, room.directory(),
               held::heldPath(room, held::heldNameFor(held.inode(), held.taken()), to)) == 0) {
    held::setNameState(held, held::NameState::kHeld, held.taken());
    held::noteNameChanged(room);
    return;
  }
  unlinkat(room.directory(), at, 0);
  held::setNameState(held, held::NameState::kGone, -1);
}

// Carries |size| bytes of |held| from what was taken on, at |bytes|, and a
// line feed after them where |feed| (to end an unfinished last line), as one
// step that either happened or did not, at any instruction: the five steps
// above. Ended between 1 and 5 (kill -9, a power cut; stop requests wait),
// the next start finds the bytes in the queue file after S or not, and
// knows (takeUpLeftFiles). A name thus never claims bytes the queue file
// may not hold, and never leaves out bytes it holds.
//
// Where the bytes begin a line (|atLineStart|) and the queue file ends in
// the middle of one, nothing is carried and it returns false (the bytes
// wait for that line's end; the caller's answer says so): appended
// there, they would make one line of the two, and the rest of the other
// writer's would run as a command of its own. They stay in the held file,
// whose name counts only what the queue file holds, until a pass has
// replaced the queue file (its unended last line ended by its writer, left
// in that file to be carried once whole, or ended by the pass once no one
// can write it) and the queue file ends with a whole line again.
bool appendToQueueOrFail(Room& room, HeldFile& held, const char* bytes, std::size_t size, bool feed,
                         bool atLineStart = true) {
  held::beginCarryOrFail(room);
  struct stat st;
  const off_t queueSize = fstat(room.carry().target, &st) == 0 ? st.st_size : 0;
  if (atLineStart && endsMidLine(room, queueSize)) return false;
  HeldName carrying;
  const bool named = nameUnderWay(room, held, size, feed, queueSize, carrying);
  if (named) flushUnderWayNameOrFail(room, held, carrying);
  if (!writeCarriedOrFail(room, held, carrying, named, bytes, size, feed, atLineStart)) return false;
  flushCarriedOrFail(room);
  held::noteCarried(held, static_cast<off_t>(size));
  if (named) nameCarried(room, held, carrying);
  return true;
}

// The offset just past the line feed that ends the line of |held| begun at
// what was taken, looked for from |from| up to |upTo|; -1 when it is not
// there yet.
off_t endOfLongLineOrFail(const Room& room, const HeldFile& held, off_t from, off_t upTo) {
  while (from < upTo) {
    std::size_t want = sizeof gCarryBlock;
    if (static_cast<std::uint64_t>(upTo - from) < want) want = static_cast<std::size_t>(upTo - from);
    const ssize_t n = pread(held.descriptor(), gCarryBlock, want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failFatal(kReadFailed, kQueueChannel, room.name(), errno);
    if (n == 0) break;
    if (const void* feed = std::memchr(gCarryBlock, '\n', static_cast<std::size_t>(n)); feed != nullptr) {
      return from + (static_cast<const char*>(feed) - gCarryBlock) + 1;
    }
    from += n;
  }
  return -1;
}

// Carries the line of |held| longer than the block that runs from what was
// taken to |end| (its line feed included, or the file's end with |feed|).
// It goes in one write, straight from the file's pages, as every carried
// line does: in pieces, a line appended by another writer between two of
// them would land inside it. Only where the file cannot be mapped does it
// go in pieces through the block. Returns false where nothing was carried
// as the queue file ends in the middle of another writer's line.
bool carryLongLineOrFail(Room& room, HeldFile& held, off_t end, bool feed) {
  // Looked up each time: a static would need a guard from the C++ library,
  // which the runner does not otherwise load.
  const long page = sysconf(_SC_PAGESIZE);
  const off_t start = page > 0 ? held.taken() - held.taken() % page : held.taken();
  const std::size_t length = static_cast<std::size_t>(end - start);
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, held.descriptor(), start);
  if (map != MAP_FAILED) {
    const bool carried =
        appendToQueueOrFail(room, held, static_cast<const char*>(map) + (held.taken() - start),
                            static_cast<std::size_t>(end - held.taken()), feed);
    munmap(map, length);
    return carried;
  }
  // Only the first piece begins the line: the queue file then ends in the
  // middle of this one, which the next pieces go on.
  const off_t began = held.taken();
  while (held.taken() < end) {
    std::size_t want = sizeof gCarryBlock;
    if (static_cast<std::uint64_t>(end - held.taken()) < want)
      want = static_cast<std::size_t>(end - held.taken());
    const ssize_t n = pread(held.descriptor(), gCarryBlock, want, held.taken());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failFatal(kReadFailed, kQueueChannel, room.name(), errno);
    if (n == 0) return true;  // cut meanwhile; the next look sees it
    if (!appendToQueueOrFail(room, held, gCarryBlock, static_cast<std::size_t>(n),
                             feed && held.taken() + n == end, held.taken() == began)) {
      return false;
    }
  }
  return true;
}

// What a carry of a held file's growth did: the bytes it carried, and
// whether it left bytes as the queue file ends in the middle of another
// writer's line, which they wait for (see appendToQueueOrFail).
struct Carried {
  std::uint64_t bytes = 0;
  bool waitsForLineEnd = false;
};

// Carries the bytes of |held| from what was taken up to |upTo|, whole lines
// only unless |last|: then the file has no writer left, and an unfinished
// last line goes too, ended by a line feed.
Carried carryUpToOrFail(Room& room, HeldFile& held, off_t upTo, bool last) {
  const off_t began = held.taken();
  bool waits = false;
  while (held.taken() < upTo) {
    std::size_t want = sizeof gCarryBlock;
    if (static_cast<std::uint64_t>(upTo - held.taken()) < want)
      want = static_cast<std::size_t>(upTo - held.taken());
    ssize_t n = pread(held.descriptor(), gCarryBlock, want, held.taken());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failFatal(kReadFailed, kQueueChannel, room.name(), errno);
    if (n == 0) break;  // cut meanwhile; the next look sees it
    const std::size_t got = static_cast<std::size_t>(n);
    if (const void* feed = memrchr(gCarryBlock, '\n', got); feed != nullptr) {
      waits = !appendToQueueOrFail(room, held, gCarryBlock,
                                   static_cast<std::size_t>(static_cast<const char*>(feed) - gCarryBlock) + 1,
                                   false);
      if (waits) break;
      continue;
    }
    // No line ends in what was read. A line still being written waits for
    // its line feed, however long it grows: taken now, it would run cut.
    const off_t end = got < sizeof gCarryBlock ? -1 : endOfLongLineOrFail(room, held, held.taken() + n, upTo);
    if (end < 0 && !last) break;
    if (end < 0 && got < sizeof gCarryBlock) {
      // The unfinished end of a file no one writes to any more.
      waits = !appendToQueueOrFail(room, held, gCarryBlock, got, true);
      if (waits) break;
      continue;
    }
    waits = !carryLongLineOrFail(room, held, end < 0 ? upTo : end, end < 0);
    if (waits) break;
  }
  return {static_cast<std::uint64_t>(held.taken() - began), waits};
}

void warnOverwritten(const Room& room) { writeWarning(kChangeOverwritten, kQueueChannel, room.name(), ""); }

// What one look at a held file came to: the bytes carried, and whether to
// let it go.
struct Growth {
  std::uint64_t bytes = 0;
  bool letGo = false;
};

// One look at |held|: carries its growth and says whether to let it go.
// A file written through the runner's own inherited descriptor is let go
// only once the run is |ending|: until then its jobs may write through it.
Growth carryGrowthOfOrFail(Room& room, HeldFile& held, bool ending) {
  struct stat st;
  if (fstat(held.descriptor(), &st) != 0) failFatal(kCannotStat, kQueueChannel, room.name(), errno);
  if (st.st_size < held.taken()) {
    // Cut and written anew since: its lines are no longer the ones read.
    warnOverwritten(room);
    return {0, true};
  }
  const bool grew = st.st_size > held.seen();
  held::noteSize(held, st.st_size, grew);
  const held::WritersSeen writers = held::noOneWrites(room, held, st, grew, ending);
  held::noteWriters(held, writers);
  // While a left carry waits for its decision, an unended end may be its
  // torn first part: it is neither carried nor let go until then.
  const Carried carried = carryUpToOrFail(room, held, st.st_size, writers.letGo && !room.undecided());
  // What waits for another writer's line to end is not let go with the file.
  const bool waits = held.taken() < st.st_size && (carried.waitsForLineEnd || room.undecided());
  return {carried.bytes, writers.letGo && !waits};
}

// Decides again on the names left under way whose decision waited, where
// there are any: before a carry-over, so that the bytes in question are
// neither carried nor let go before it is decided.
void settleUnderWay(Room& room) {
  if (room.undecided()) held::noteUndecided(room, held::takeUpLeft(room, true));
}

std::uint64_t carryAllOrFail(Room& room, bool ending) {
  settleUnderWay(room);
  if (held::lookIfDue(room, ending, gLookFound)) held::noteLook(room, gLookFound);
  std::uint64_t carried = 0;
  for (int i = 0; i < room.count();) {
    const Growth growth = carryGrowthOfOrFail(room, room.files()[i], ending);
    carried += growth.bytes;
    if (!growth.letGo) {
      ++i;
      continue;
    }
    held::letGo(room, i);
  }
  held::finishCarryOrFail(room);
  return carried;
}

}  // namespace

CarryOver::CarryOver(std::span<const char> name, std::span<const char> temporary,
                     std::span<const char> ownTemporary, int directory)
    : room_(held::makeRoom(name, temporary, ownTemporary, directory)) {}

void CarryOver::takeUpLeftFiles() {
  held::noteUndecided(room_, held::takeUpLeft(room_, false) || room_.undecided());
}

std::uint64_t CarryOver::holdReplacedOrFail(int old, std::string_view lastRead, std::size_t unended) {
  Room& room = room_;
  const bool beforeMove = held::endReplacing(room);
  if (old < 0) return 0;
  const off_t readEnd = lseek(old, 0, SEEK_CUR);
  struct stat st;
  bool kept = readEnd >= 0 && fstat(old, &st) == 0 && st.st_size >= readEnd;
  // An unended last line the pass left is carried once it is whole.
  HeldFile fresh = held::fileToHold(old, kept ? static_cast<std::uint64_t>(st.st_ino) : 0,
                                    readEnd - static_cast<off_t>(unended), readEnd);
  if (beforeMove) {
    if (room.beforeMoveName().inode == fresh.inode() && room.beforeMoveName().taken == fresh.taken()) {
      held::setNameState(fresh, held::NameState::kHeld, fresh.taken());
    } else {
      char path[kMaxPath + 1];
      unlinkat(room.directory(), held::heldPath(room, room.beforeMoveName(), path), 0);
    }
  }
  // Only what was added after the bytes the pass read is an append: a file
  // that no longer holds them there was rewritten, and its lines are not
  // the queue's.
  if (kept && st.st_size > readEnd && !lastRead.empty()) {
    const std::size_t size = lastRead.size() < sizeof gCarryBlock ? lastRead.size() : sizeof gCarryBlock;
    const off_t at = readEnd - static_cast<off_t>(size);
    kept = at >= 0 && pread(old, gCarryBlock, size, at) == static_cast<ssize_t>(size) &&
           std::memcmp(gCarryBlock, lastRead.data() + lastRead.size() - size, size) == 0;
  }
  if (!kept) {
    warnOverwritten(room);
    held::release(room, fresh);
    return 0;
  }
  // There is room: makeRoomToHoldOrFail saw to it before the pass replaced the file.
  held::hold(room, fresh);
  const int index = room.count() - 1;
  // A left carry's decision that waited, on a part of its block in the file
  // just replaced, comes before any line of it is carried: glued to another
  // writer's line there, that part would go with the line.
  settleUnderWay(room);
  const Growth growth = carryGrowthOfOrFail(room, room.files()[index], false);
  if (growth.letGo) held::letGo(room, index);
  held::finishCarryOrFail(room);
  return growth.bytes;
}

std::uint64_t CarryOver::carryHeldFilesOrFail() { return carryAllOrFail(room_, false); }

namespace {

// Which held file would go if one had to: see held::fileToPark.
int fileToParkOf(const Room& room) {
  static held::ParkView views[held::kMaxHeld];
  for (int i = 0; i < room.count(); ++i) {
    const HeldFile& f = room.files()[i];
    views[i] = {f.writers(), held::hasName(f), f.grew().tv_sec * 1'000'000'000LL + f.grew().tv_nsec};
  }
  return held::fileToPark(std::span<const held::ParkView>(views, static_cast<std::size_t>(room.count())));
}

// How long a full table waits for a quiet file to be let go before one is
// parked: its quiet time, and a look at the processes after it.
constexpr long long kWaitToLetGoNanos = (kQuietSeconds + 2) * 1'000'000'000LL;

long long nanosSince(const timespec& since) {
  const timespec t = held::now();
  return (t.tv_sec - since.tv_sec) * 1'000'000'000LL + (t.tv_nsec - since.tv_nsec);
}

}  // namespace

void CarryOver::makeRoomToHoldOrFail() {
  Room& room = room_;
  if (room.count() < room.limit()) return;
  int park = fileToParkOf(room);
  // Where no one can be shown to write (no lease), quick passes fill the
  // table with files that only wait out their quiet time; parked, each
  // would leave a whole copy of the queue on the disk under its name, one
  // a pass. The pass waits instead, carrying meanwhile, until the quietest
  // has been quiet long enough and a look saw no writer, and it goes as any
  // file no one writes to; only one still not let go by then is parked.
  const timespec waitBegan = held::now();
  while (park >= 0 && nanosSince(waitBegan) < kWaitToLetGoNanos) {
    timespec pause{0, kPollMilliseconds * 1'000'000};
    nanosleep(&pause, nullptr);
    carryAllOrFail(room, false);
    if (room.count() < room.limit()) return;
    park = fileToParkOf(room);
  }
  char digits[24];
  TextBuffer out{digits};
  appendDecimal(out, room.count());
  const std::string_view count(digits, out.used);
  // Every one is written to: letting one go would lose what its writer
  // writes next, and one more cannot be held.
  if (park < 0) failFatal(kTooManyHeld, kQueueChannel, room.name(), 0, count);
  writeWarning(kHeldLeft, kQueueChannel, room.name(), count);
  held::park(room, park);
}

bool CarryOver::awaitLastWritersOrFail(const FileIdentity& copy, off_t length) {
  Room& room = room_;
  for (;;) {
    // Beyond the carried bytes the copy grew only by others' appends.
    struct stat st;
    if (fstatat(room.directory(), room.queue(), &st, 0) == 0 &&
        (static_cast<std::uint64_t>(st.st_ino) != copy.inode ||
         static_cast<std::uint64_t>(st.st_dev) != copy.device || st.st_size != length)) {
      return true;
    }
    settleUnderWay(room);
    if (room.count() == 0 && !room.undecided()) return false;
    // A short sleep, not a busy loop.
    timespec pause{0, kPollMilliseconds * 1'000'000};
    nanosleep(&pause, nullptr);
    if (carryAllOrFail(room, true) > 0) return true;
  }
}

}  // namespace zarvo
