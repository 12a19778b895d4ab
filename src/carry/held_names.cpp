// The names the held files keep beside the queue file: made before a pass
// replaces the queue file, changed as lines are carried, removed when a
// file is let go, and taken up again by the next runner after any end of
// this one. What each name says, and what a start does with each, is
// decided in held_name.cpp; here are the system calls.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <linux/fs.h>
#endif

#include "carry/carry.hpp"
#include "carry/held.hpp"
#include "files/files.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace held {

namespace {

constexpr std::string_view kHeldInfix = ".held.";

Identity identityOf(const struct stat& st, int descriptor) {
  return {static_cast<std::uint64_t>(st.st_ino), markOf(descriptor)};
}

}  // namespace

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

Mark markOf(int descriptor) {
#if defined(STATX_BTIME)
  struct statx sx;
  if (statx(descriptor, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0) {
    return {'b', static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000u + sx.stx_btime.tv_nsec};
  }
#endif
#if defined(FS_IOC_GETVERSION)
  // Where no birth time is kept: the generation, which the file system
  // changes each time it hands an inode number out again.
  int generation = 0;
  if (ioctl(descriptor, FS_IOC_GETVERSION, &generation) == 0 && generation != 0) {
    return {'g', static_cast<std::uint32_t>(generation)};
  }
#endif
  (void)descriptor;
  return {};
}

bool identityAt(const Room& room, const char* name, struct stat& st, Identity& identity) {
  const int fd = openat(room.directory(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool seen = fstat(fd, &st) == 0;
  if (seen) identity = identityOf(st, fd);
  close(fd);
  return seen;
}

int heldLimit() {
  constexpr rlim_t kOthers = 16;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(kMaxHeld) + kOthers) {
    return limit.rlim_cur > kOthers ? static_cast<int>(limit.rlim_cur - kOthers) : 1;
  }
  return kMaxHeld;
}

const char* heldPath(const Room& room, const HeldName& name, char (&path)[kMaxPath + 1]) {
  TextBuffer out{std::span<char>(path, kMaxPath)};
  appendText(out, room.queue());
  appendText(out, kHeldInfix);
  appendHeldName(out, name);
  path[out.used] = '\0';
  return path;
}

}  // namespace held

using namespace held;

namespace {

// Ends the process with 74 where the queue's name is a symbolic link, before
// "mv" replaces the link and leaves the file it leads to without a name
// beside the queue file.
void refuseLinkedQueueOrFail(const Room& room) {
  struct stat queue;
  if (fstatat(room.directory(), room.queue(), &queue, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(queue.st_mode))
    failFatal(kQueueIsLink, kQueueChannel, room.name(), 0);
}

}  // namespace

int CarryOver::nameReplacedOrFail(int old, std::size_t unended, int copy) {
  Room& room = room_;
  beginReplacing(room);
  // A carry's last name on the disk before the copy can be: else a power
  // cut could show the copy in place of the queue file the carry went to,
  // with a name that says the carry was still under way.
  flushChangedNamesOrFail(room);
  struct stat st;
  struct stat copied;
  const off_t readEnd = old < 0 ? -1 : lseek(old, 0, SEEK_CUR);
  if (old < 0 || readEnd < 0 || fstat(old, &st) != 0 || copy < 0 || fstat(copy, &copied) != 0) return 0;
  HeldName name;
  name.kind = HeldName::kBeforeMove;
  name.inode = static_cast<std::uint64_t>(st.st_ino);
  name.taken = readEnd - static_cast<off_t>(unended);
  name.copy = identityOf(copied, copy);
  char path[kMaxPath + 1];
  heldPath(room, name, path);
  // Made by the queue file's name, so it is the second name of whatever
  // that stands for now: unless that is the file the pass read, it goes.
  if (linkat(room.directory(), room.queue(), room.directory(), path, 0) != 0) {
    // No runner makes this name twice: what is there was put there to keep
    // the old file nameless, and a kill would then lose what it gets.
    if (errno == EEXIST) return EEXIST;
    refuseLinkedQueueOrFail(room);
    return 0;  // a file system without links: held without a name
  }
  struct stat made;
  if (fstatat(room.directory(), path, &made, AT_SYMLINK_NOFOLLOW) != 0 || made.st_ino != st.st_ino ||
      made.st_dev != st.st_dev) {
    unlinkat(room.directory(), path, 0);
    refuseLinkedQueueOrFail(room);
    return 0;
  }
  nameBeforeMove(room, name);
  return 0;
}

void CarryOver::confirmReplaced(bool inPlace) {
  Room& room = room_;
  if (room.replacing().name() != NameState::kBeforeMove) return;
  char made[kMaxPath + 1];
  heldPath(room, room.beforeMoveName(), made);
  if (!inPlace) {
    confirmBeforeMove(room, nullptr);
    // Only while it is a second name of the queue file: a file replaced
    // after all keeps its name, for the next runner to carry from.
    struct stat named;
    if (fstatat(room.directory(), made, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        nameLeadsTo(room.name(),
                    {static_cast<std::uint64_t>(named.st_dev), static_cast<std::uint64_t>(named.st_ino)})) {
      unlinkat(room.directory(), made, 0);
    }
    return;
  }
  HeldName replaced = room.beforeMoveName();
  replaced.kind = HeldName::kHeld;
  char plain[kMaxPath + 1];
  if (renameat(room.directory(), made, room.directory(), heldPath(room, replaced, plain)) == 0) {
    confirmBeforeMove(room, &replaced);
    return;
  }
  // Left as it was, the name would outlive what this runner carries from
  // the file, and the next runner would carry those bytes a second time.
  unlinkat(room.directory(), made, 0);
  confirmBeforeMove(room, nullptr);
}

namespace {

// A file's bytes, mapped to be read where a start must look at them; empty
// where there are none or they cannot be mapped. Plain procedures, not a
// destructor: a destructor's cleanup would link the C++ library's
// exception support into the runner.
struct Mapped {
  void* area = MAP_FAILED;
  std::size_t length = 0;
  std::string_view bytes;
};

Mapped mapFile(int descriptor, off_t size) {
  Mapped mapped;
  if (descriptor < 0 || size <= 0) return mapped;
  mapped.length = static_cast<std::size_t>(size);
  mapped.area = mmap(nullptr, mapped.length, PROT_READ, MAP_PRIVATE, descriptor, 0);
  if (mapped.area != MAP_FAILED)
    mapped.bytes = std::string_view(static_cast<const char*>(mapped.area), mapped.length);
  return mapped;
}

void unmapFile(Mapped& mapped) {
  if (mapped.area != MAP_FAILED) munmap(mapped.area, mapped.length);
  mapped = Mapped{};
}

// The bytes of |mapped| from |from| to |to|, as far as they are there.
std::string_view part(const Mapped& mapped, off_t from, off_t to) {
  const std::string_view bytes = mapped.bytes;
  if (from < 0 || to <= from || static_cast<std::size_t>(from) >= bytes.size()) return {};
  const std::size_t end =
      static_cast<std::size_t>(to) < bytes.size() ? static_cast<std::size_t>(to) : bytes.size();
  return std::string_view(bytes.data() + from, end - static_cast<std::size_t>(from));
}

// What the queue file is at a start, for the decisions on left files.
struct QueueSeen {
  bool there = false;
  struct stat st {};
  Identity identity;
  int descriptor = -1;
};

// Whether the time |t| is not before |nanos|. Equal counts: file systems
// stamp times from a clock that moves in ticks of some milliseconds, so a
// write just after the queue file was born may bear its very birth time,
// and a line written then must not be taken for one an edit left out.
bool notBefore(const struct timespec& t, std::uint64_t nanos) {
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec) >=
         nanos;
}

// Where the file a left carry went to was found at a start: the queue file
// (|held| -1) or a replaced one this runner holds, which a pass of its own
// put in place of it since (|held| its index in the table); for a torn or
// glued first part of the block, where it begins and ends in that file and
// where the file ended; and where a held one was asked who may write it
// (|asked|), what that found, for the room to note.
struct TargetSeen {
  int held = -1;
  off_t tornAt = 0;
  off_t partEnd = 0;
  off_t end = 0;
  bool asked = false;
  WritersSeen writers;
};

// The index of the held file that is the file |name|'s carry went to, on
// |device|; -1 where none is.
int heldTarget(const Room& room, const HeldName& name, dev_t device) {
  for (int i = 0; i < room.count(); ++i) {
    const HeldFile& held = room.files()[i];
    struct stat st;
    if (held.inode() != name.queue.inode || fstat(held.descriptor(), &st) != 0 || st.st_dev != device)
      continue;
    if (sameFile(name.queue, identityOf(st, held.descriptor()))) return i;
  }
  return -1;
}

// Who may still write the file a left carry went to, whose block is torn
// there (see decideLeft). Whole lines of a held one before the part are
// carried first, and it must not have changed since it was looked at.
void gatherTornFacts(const Room& room, const QueueSeen& queue, TargetSeen& target, LeftFacts& facts) {
  if (target.held < 0) {
    facts.noOneWritesTarget = noOneWritesNow(room, queue.descriptor, queue.st.st_size);
    return;
  }
  const HeldFile& holding = room.files()[target.held];
  struct stat now {};
  facts.targetHeld = true;
  facts.takenPastTorn = holding.taken() > target.tornAt;
  target.asked =
      holding.taken() == target.tornAt && fstat(holding.descriptor(), &now) == 0 && now.st_size == target.end;
  if (target.asked) target.writers = noOneWrites(room, holding, now, false, true);
  facts.noOneWritesTarget = target.asked && target.writers.letGo;
}

// The facts of a name made before "mv", for the left file open on |fd| with
// status |st|, where the queue file is not that file; |wholeEnd| gets where
// its whole lines after the name's bytes end.
void gatherBeforeMoveFacts(const Room& room, const HeldName& name, int fd, const struct stat& st,
                           const QueueSeen& queue, LeftFacts& facts, off_t& wholeEnd) {
  facts.queueIsCopy = queue.there && queue.st.st_dev == st.st_dev && sameFile(name.copy, queue.identity);
  struct stat temp;
  Identity tempIdentity;
  // The copy was made under one of its two names.
  for (const char* at : {room.temporary(), room.ownTemporary()}) {
    facts.copyAtTemp = facts.copyAtTemp || (identityAt(room, at, temp, tempIdentity) &&
                                            temp.st_dev == st.st_dev && sameFile(name.copy, tempIdentity));
  }
  if (facts.queueIsCopy) return;
  Mapped held = mapFile(fd, st.st_size);
  Mapped current = mapFile(queue.descriptor, queue.st.st_size);
  const std::string_view added = part(held, name.taken, st.st_size);
  const std::size_t lastFeed = added.rfind('\n');
  wholeEnd = name.taken + (lastFeed == std::string_view::npos ? 0 : static_cast<off_t>(lastFeed) + 1);
  facts.lines = linesHeldIn(current.bytes, part(held, name.taken, wholeEnd), Compared::kAsWritten);
  facts.writtenSinceQueueMade =
      queue.identity.mark.kind != 'b' || notBefore(st.st_mtim, queue.identity.mark.value);
  unmapFile(held);
  unmapFile(current);
}

// The facts of a name left under way, as gatherBeforeMoveFacts; |wholeEnd|
// gets the end of the block as far as the file still holds it: after a
// power cut, what its writer did not flush may be gone from it, and only
// what is left is looked for. |target| gets where the file the carry went
// to was found.
void gatherUnderWayFacts(const Room& room, const HeldName& name, int fd, const struct stat& st,
                         const QueueSeen& queue, LeftFacts& facts, off_t& wholeEnd, TargetSeen& target) {
  Mapped held = mapFile(fd, st.st_size);
  const std::string_view block = part(held, name.taken, name.taken + name.carrying);
  const bool feed = name.feed && static_cast<off_t>(block.size()) == name.carrying;
  wholeEnd = name.taken + static_cast<off_t>(block.size());
  facts.queueIsTarget = queue.there && queue.st.st_dev == st.st_dev && sameFile(name.queue, queue.identity) &&
                        queue.st.st_size >= name.queueSize;
  int targetFd = queue.descriptor;
  off_t targetSize = queue.st.st_size;
  struct stat replaced;
  if (!facts.queueIsTarget) {
    // A decision that waited: a pass of this runner has put a copy in
    // place of the file the carry went to since, and holds that file.
    target.held = heldTarget(room, name, st.st_dev);
    if (target.held >= 0 && fstat(room.files()[target.held].descriptor(), &replaced) == 0 &&
        replaced.st_size >= name.queueSize) {
      facts.queueIsTarget = true;
      targetFd = room.files()[target.held].descriptor();
      targetSize = replaced.st_size;
    } else {
      target.held = -1;
    }
  }
  Mapped current = mapFile(targetFd, targetSize);
  if (facts.queueIsTarget) {
    const std::string_view after = part(current, name.queueSize, targetSize);
    std::size_t tornAt = 0;
    facts.block = blockIn(after, block, feed, tornAt);
    // A first part of the block that another writer's line follows is not
    // taken for this carry's torn write, though a kill -9 in the middle of a
    // write that crosses a page boundary, or a power cut, can leave one
    // there: its bytes cannot tell it from a writer's own line that begins
    // as the block does and parts from it at a page boundary, and where
    // queued lines begin alike (commands that differ in an argument) one
    // such line in 4,096 would lose its head and run the rest. A torn write
    // needs a kill within the write itself, microseconds, where a line
    // queued while the carry was under way needs only the carry's flush of
    // the directory, milliseconds: the line runs as written.
    target.tornAt = name.queueSize + static_cast<off_t>(tornAt);
    target.end = targetSize;
    target.partEnd = targetSize;
    if (facts.block == BlockFound::kTorn) gatherTornFacts(room, queue, target, facts);
  } else {
    facts.lines = linesHeldIn(current.bytes, block, Compared::kWithoutTrailingBlanks);
  }
  unmapFile(held);
  unmapFile(current);
}

// Gathers what the directory holds that tells what became of the left file
// |name|, open on |fd| with status |st|, and decides; |target| gets where
// the file a carry went to was found.
LeftDecision decide(const Room& room, const HeldName& name, int fd, const struct stat& st,
                    const QueueSeen& queue, TargetSeen& target) {
  LeftFacts facts;
  facts.queueIsHeld = queue.there && queue.st.st_dev == st.st_dev && queue.st.st_ino == st.st_ino;
  off_t wholeEnd = name.taken;
  target = TargetSeen{};
  if (name.kind == HeldName::kBeforeMove && !facts.queueIsHeld) {
    gatherBeforeMoveFacts(room, name, fd, st, queue, facts, wholeEnd);
  } else if (name.kind == HeldName::kCarrying && !facts.queueIsHeld) {
    gatherUnderWayFacts(room, name, fd, st, queue, facts, wholeEnd, target);
  }
  return decideLeft(name, facts, wholeEnd, kLeftWhileReplaced.number, kLeftWhileCarried.number);
}

// Cuts the torn first part of a block a runner was carrying when it ended
// off the end of the queue file, where it is still the end: it would run as
// a line of its own, and the block goes whole again.
void cutTorn(const Room& room, const HeldName& name, int fd, const struct stat& st, const QueueSeen& queue) {
  Mapped held = mapFile(fd, st.st_size);
  Mapped current = mapFile(queue.descriptor, queue.st.st_size);
  const std::string_view block = part(held, name.taken, name.taken + name.carrying);
  const bool feed = name.feed && static_cast<off_t>(block.size()) == name.carrying;
  std::size_t tornAt = 0;
  const BlockFound found = blockIn(part(current, name.queueSize, queue.st.st_size), block, feed, tornAt);
  unmapFile(held);
  unmapFile(current);
  if (found != BlockFound::kTorn) return;
  const int writable = openat(room.directory(), room.queue(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (writable < 0) return;
  struct stat again;
  if (fstat(writable, &again) == 0 && again.st_ino == queue.st.st_ino && again.st_size == queue.st.st_size &&
      ftruncate(writable, name.queueSize + static_cast<off_t>(tornAt)) == 0) {
    flushWritten(writable);
  }
  close(writable);
}

void warnLeft(const Room& room, int warning, const char* path) {
  writeWarning(warning == kLeftWhileCarried.number ? kLeftWhileCarried : kLeftWhileReplaced, kQueueChannel,
               room.name(), path);
}

}  // namespace

bool CarryOver::tornPartOf(int descriptor, off_t& from, off_t& to) {
  Room& room = room_;
  noteLeftOut(room, TornPart{});
  if (room.leaveOut().to == 0) return false;
  struct stat st;
  // Only from the very file the decision looked at, while it holds the part.
  if (fstat(descriptor, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != room.leaveOut().device ||
      !sameFile(room.leaveOut().file, identityOf(st, descriptor)) || st.st_size < room.leaveOut().to) {
    return false;
  }
  from = room.leaveOut().from;
  to = room.leaveOut().to;
  return true;
}

void CarryOver::tornPartLeftOut(bool leftOut) {
  if (leftOut) noteLeftOut(room_, room_.leaveOut());
}

namespace held {
namespace {

// The queue file as a start sees it, open to read where it is there.
QueueSeen seeQueue(const Room& room) {
  QueueSeen queue;
  queue.descriptor = openat(room.directory(), room.queue(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  queue.there = queue.descriptor >= 0 && fstat(queue.descriptor, &queue.st) == 0 && S_ISREG(queue.st.st_mode);
  if (queue.there) queue.identity = identityOf(queue.st, queue.descriptor);
  return queue;
}

// Whether the directory entry |entry| is a name a runner left beside the
// queue file (|underWayOnly|: one left under way), read into |name|, its
// entry name copied to |path|.
bool leftNameOf(const Room& room, const dirent& entry, bool underWayOnly, HeldName& name,
                char (&path)[kMaxPath + 1]) {
  std::string_view left(entry.d_name);
  if (!left.starts_with(room.queue())) return false;
  left.remove_prefix(std::strlen(room.queue()));
  if (!left.starts_with(kHeldInfix)) return false;
  left.remove_prefix(kHeldInfix.size());
  if (!parseHeldName(left, name)) return false;
  if (underWayOnly && name.kind != HeldName::kCarrying) return false;
  const std::size_t length = std::strlen(entry.d_name);
  if (length > kMaxPath) return false;
  std::memcpy(path, entry.d_name, length + 1);
  return true;
}

// Opens the left file |path|, into |st|, where it is what its name says;
// -1 else. Anything else is not this runner's to carry from or remove. Its
// lines are run, so it must belong to someone who decides what runs here
// already: this runner's user, the queue file's owner or the directory's
// (|directoryOwner|). Another user who may only add names to the directory
// (a sticky one, as /tmp) could otherwise plant commands, or a second name
// of an old file that would have its lines run again. A replaced file has
// no name but this one.
int openLeft(const Room& room, const HeldName& name, const char* path, uid_t directoryOwner,
             const QueueSeen& queue, struct stat& st) {
  const int fd = openat(room.directory(), path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != name.inode ||
      (st.st_uid != geteuid() && st.st_uid != directoryOwner &&
       (!queue.there || st.st_uid != queue.st.st_uid)) ||
      (st.st_nlink != 1 && !(queue.there && st.st_dev == queue.st.st_dev && st.st_ino == queue.st.st_ino))) {
    close(fd);
    return -1;
  }
  return fd;
}

// Applies a decision not to take the left file |path| up: its name goes,
// stays refused, or is marked refused for good, so that no later start
// takes it up, whatever file then gets the numbers it recorded.
void setAsideLeft(const Room& room, const HeldName& name, const char* path, const LeftDecision& decision) {
  if (decision.action == LeftDecision::kRemoveName) unlinkat(room.directory(), path, 0);
  if (decision.action == LeftDecision::kStayRefused) warnLeft(room, decision.warning, path);
  if (decision.action != LeftDecision::kRefuse) return;
  HeldName refused = name;
  refused.kind = HeldName::kRefused;
  refused.warning = decision.warning;
  char marked[kMaxPath + 1];
  const char* shown = renameat(room.directory(), path, room.directory(), heldPath(room, refused, marked)) == 0
                          ? marked
                          : path;
  warnLeft(room, decision.warning, shown);
}

// Takes the left file |path|, open on |fd|, up as the decision says: its
// torn part cut off the queue file first where so decided, its name made
// plain, counting the bytes the queue file holds, and the file held where
// there is room (else left for a later runner). Closes |fd| where it is not
// held.
void takeUpLeftFile(Room& room, const HeldName& name, const char* path, int fd, const struct stat& st,
                    const QueueSeen& queue, const LeftDecision& decision) {
  if (decision.cutTorn && queue.there) cutTorn(room, name, fd, st, queue);
  HeldFile held = fileToHold(fd, name.inode, decision.from, decision.from);
  // From here on its name says what it says of a file taken up.
  if (name.kind != HeldName::kHeld || name.taken != decision.from) {
    char plain[kMaxPath + 1];
    if (renameat(room.directory(), path, room.directory(),
                 heldPath(room, heldNameFor(name.inode, decision.from), plain)) != 0) {
      close(fd);
      return;
    }
  }
  setNameState(held, NameState::kHeld, decision.from);
  if (room.count() == room.limit()) {
    close(fd);
    return;
  }
  hold(room, held);
}

// Applies the decision on the left file |path|, open on |fd|, and notes
// what was found of the writers of a held file its carry went to. Returns
// whether the name waits for its decision: while a writer may be writing
// the file a carry went to, a torn part there may be its unfinished line,
// and the next carry-over decides again (settleUnderWay, carry.cpp), once
// the writer has ended its line or closed the file. Meanwhile no unended
// end of the queue file or a held one is taken (lastLineIsWhole,
// carryGrowthOfOrFail).
bool applyLeft(Room& room, const HeldName& name, const char* path, int fd, const struct stat& st,
               const QueueSeen& queue, const TargetSeen& target, const LeftDecision& decision) {
  if (target.asked) noteWriters(room.files()[target.held], target.writers);
  // A glued part goes from the queue file with the next pass's copy
  // (tornPartOf); one part at a time, any other waits.
  if (decision.action == LeftDecision::kLeaveOut && room.leaveOut().to == 0)
    noteToLeaveOut(
        room, {static_cast<std::uint64_t>(queue.st.st_dev), queue.identity, target.tornAt, target.partEnd});
  if (decision.action != LeftDecision::kTakeUp) {
    setAsideLeft(room, name, path, decision);
    close(fd);
    return decision.action == LeftDecision::kWait || decision.action == LeftDecision::kLeaveOut;
  }
  if (decision.passOver) passOver(room, target.held, target.partEnd);
  takeUpLeftFile(room, name, path, fd, st, queue, decision);
  return false;
}

// A runner killed alone while its "mv" ran (kill -9 of its process, not of
// its group) left that "mv" running, which may put the copy a name made
// before "mv" records in place of the queue file at any moment: after this
// start has found the old file still at the queue's name and let that name
// go, the old file's later lines were lost with it, and a line appended to
// the copy went with it when the next pass replaced it. Where the old file
// is still the queue file, the copy is taken from the temporary name first,
// so that no "mv" can put it in place any more; whether one did before is
// told by the queue file, which the caller looks at anew.
void takeLeftCopiesAway(const Room& room, DIR* entries, uid_t directoryOwner) {
  QueueSeen queue;
  bool seen = false;
  while (const dirent* entry = readdir(entries)) {
    HeldName name;
    char path[kMaxPath + 1];
    if (!leftNameOf(room, *entry, false, name, path) || name.kind != HeldName::kBeforeMove) continue;
    if (!seen) queue = seeQueue(room);
    seen = true;
    struct stat st;
    const int fd = openLeft(room, name, path, directoryOwner, queue, st);
    if (fd < 0) continue;
    close(fd);
    if (!queue.there || queue.st.st_dev != st.st_dev || queue.st.st_ino != st.st_ino) continue;
    for (const char* at : {room.temporary(), room.ownTemporary()}) {
      struct stat temp;
      Identity tempIdentity;
      if (identityAt(room, at, temp, tempIdentity) && temp.st_dev == st.st_dev &&
          sameFile(name.copy, tempIdentity)) {
        unlinkat(room.directory(), at, 0);
      }
    }
  }
  if (queue.descriptor >= 0) close(queue.descriptor);
  rewinddir(entries);
}

}  // namespace
}  // namespace held

// For each name left beside the queue file: gather the facts (openLeft,
// decide), decide (decideLeft, pure), apply (applyLeft).
bool held::takeUpLeft(Room& room, bool underWayOnly) {
  const int listing = openat(room.directory(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
  if (entries == nullptr) {
    if (listing >= 0) close(listing);
    return false;
  }
  struct stat here {};
  if (fstat(listing, &here) != 0) here.st_uid = geteuid();
  // Decided afresh below, as the queue file is now.
  noteToLeaveOut(room, TornPart{});
  if (!underWayOnly) takeLeftCopiesAway(room, entries, here.st_uid);
  const QueueSeen queue = seeQueue(room);
  bool waits = false;
  while (const dirent* entry = readdir(entries)) {
    HeldName name;
    char path[kMaxPath + 1];
    if (!leftNameOf(room, *entry, underWayOnly, name, path)) continue;
    // At a start, names left under way are decided once the others are
    // taken up: the file a carry went to, replaced by a pass since, is then
    // held as its own name counts it, whatever order the directory lists
    // them in (see gatherUnderWayFacts).
    if (!underWayOnly && name.kind == HeldName::kCarrying) continue;
    struct stat st;
    const int fd = openLeft(room, name, path, here.st_uid, queue, st);
    if (fd < 0) continue;
    TargetSeen target;
    const LeftDecision decision = decide(room, name, fd, st, queue, target);
    waits = applyLeft(room, name, path, fd, st, queue, target, decision) || waits;
  }
  closedir(entries);
  if (queue.descriptor >= 0) close(queue.descriptor);
  if (!underWayOnly) waits = takeUpLeft(room, true) || waits;
  return waits;
}

}  // namespace zarvo
