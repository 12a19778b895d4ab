// The room's transitions: the only code that writes the carry-over's state,
// the table of held files, the file a pass replaces and the carry-over
// under way (their friends: the fields are private). The rest of the
// folder reads the room through its accessors and gathers facts; what it
// finds comes here, and each change is checked against the
// protocol (ZARVO_CARRY_CHECK, Debug and sanitizer builds) before the
// room's invariants are checked whole (checkRoom).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "carry/held.hpp"
#include "files/files.hpp"

namespace zarvo::held {

namespace {

// The one room of the run (see Room).
Room gRoom;

// The stop requests a carry holds off until it is done.
sigset_t stopRequests() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, signal);
  return set;
}

}  // namespace

Room& makeRoom(std::span<const char> name, std::span<const char> temporary,
               std::span<const char> ownTemporary, int directory) {
  Room& room = gRoom;
  // Made once: the room is the run's.
  ZARVO_CARRY_CHECK(!room.made_);
  room.made_ = true;
  room.name_ = name;
  room.directory_ = directory;
  const std::string_view queue = trimmedName(name);
  const std::string_view copy = trimmedName(temporary);
  if (queue.size() <= kMaxPath) std::memcpy(room.queue_, queue.data(), queue.size());
  if (copy.size() <= kMaxPath) std::memcpy(room.temporary_, copy.data(), copy.size());
  const std::string_view own = trimmedName(ownTemporary);
  if (own.size() <= kMaxPath) std::memcpy(room.ownTemporary_, own.data(), own.size());
  room.limit_ = heldLimit();
  const Inherited inherited = inheritedWriters(room);
  room.inherited_ = inherited.inherited;
  room.inheritedDevice_ = inherited.device;
  room.inheritedInode_ = inherited.inode;
  return room;
}

#if ZARVO_CARRY_CHECKS
void checkRoom(const Room& room) {
  ZARVO_CARRY_CHECK(room.count() >= 0 && room.count() <= kMaxHeld &&
                    (room.limit() == 0 || room.count() <= room.limit()));
  for (int i = 0; i < room.count(); ++i) {
    const HeldFile& held = room.files()[i];
    ZARVO_CARRY_CHECK(held.descriptor() >= 0 && held.name() != NameState::kBeforeMove);
    ZARVO_CARRY_CHECK(held.name() != NameState::kUnderWay || room.carry().target >= 0);
    // A name never counts bytes the queue file may not hold; nothing is
    // taken that was not seen.
    ZARVO_CARRY_CHECK(!hasName(held) || (held.named() >= 0 && held.named() <= held.taken()));
    ZARVO_CARRY_CHECK(held.taken() >= 0 && held.taken() <= held.seen());
  }
  ZARVO_CARRY_CHECK(room.replacing().name() != NameState::kUnderWay);
}
#endif

void setNameState(HeldFile& held, NameState to, off_t counts) {
  const NameState from = held.name_;
  bool allowed = false;
  switch (from) {
    case NameState::kNameless:
      allowed = to == NameState::kHeld || to == NameState::kBeforeMove;
      break;
    case NameState::kGone:
      break;
    case NameState::kBeforeMove:
      allowed = to == NameState::kGone || (to == NameState::kHeld && counts == held.named_);
      break;
    case NameState::kHeld:
      allowed = to == NameState::kHeld || to == NameState::kGone ||
                (to == NameState::kUnderWay && counts == held.named_);
      break;
    case NameState::kUnderWay:
      allowed = to == NameState::kHeld || to == NameState::kGone;
      break;
  }
  ZARVO_CARRY_CHECK(allowed);
  if (to == NameState::kGone) {
    held.name_ = to;
    held.named_ = -1;
    return;
  }
  // A name never counts bytes the queue file may not hold, and bytes it
  // counted are never left out again.
  ZARVO_CARRY_CHECK(counts <= held.taken_ && (from == NameState::kNameless || counts >= held.named_));
  held.name_ = to;
  held.named_ = counts;
}

bool renameHeld(Room& room, HeldFile& held, const HeldName& to) {
  // Only a plain name is renamed: one under way is only ever taken back.
  ZARVO_CARRY_CHECK(held.name() == NameState::kHeld);
  char from[kMaxPath + 1];
  char into[kMaxPath + 1];
  if (renameat(room.directory(), heldPath(room, heldNameFor(held.inode(), held.named()), from),
               room.directory(), heldPath(room, to, into)) == 0) {
    setNameState(held, to.kind == HeldName::kCarrying ? NameState::kUnderWay : NameState::kHeld, to.taken);
    return true;
  }
  // A name that cannot say what was carried must not stay: the next runner
  // would carry those bytes a second time.
  unlinkat(room.directory(), from, 0);
  setNameState(held, NameState::kGone, -1);
  return false;
}

void recordTaken(Room& room, HeldFile& held, off_t taken) {
  if (!hasName(held) || held.named() == taken) return;
  renameHeld(room, held, heldNameFor(held.inode(), taken));
}

void noteNameChanged(Room& room) { room.namesUnflushed_ = true; }

void flushChangedNamesOrFail(Room& room) {
  if (!room.namesUnflushed_) return;
  if (const int error = flushEntries(room.name_); error != 0)
    failFatal(kWriteFailed, kQueueChannel, room.name_, error);
  room.namesUnflushed_ = false;
}

void release(Room& room, HeldFile& held) {
  // A file is let go only between carries, its name never under way.
  ZARVO_CARRY_CHECK(held.name() != NameState::kUnderWay);
  if (hasName(held)) {
    char path[kMaxPath + 1];
    unlinkat(room.directory(), heldPath(room, heldNameFor(held.inode(), held.named()), path), 0);
  }
  close(held.descriptor());
}

void hold(Room& room, const HeldFile& held) {
  ZARVO_CARRY_CHECK(room.count_ < room.limit_ && room.count_ < kMaxHeld);
#ifdef F_SETSIG
  fcntl(held.descriptor_, F_SETSIG, SIGURG);
#endif
  room.files_[room.count_++] = held;
  checkRoom(room);
}

void letGo(Room& room, int index) {
  ZARVO_CARRY_CHECK(index >= 0 && index < room.count_);
  release(room, room.files_[index]);
  // The last takes its place, unless it is the last.
  if (index != --room.count_) room.files_[index] = room.files_[room.count_];
  checkRoom(room);
}

void park(Room& room, int index) {
  // A parked file keeps its name for the next runner: never one under way.
  ZARVO_CARRY_CHECK(index >= 0 && index < room.count_ && room.files_[index].name_ != NameState::kUnderWay);
  close(room.files_[index].descriptor_);
  if (index != --room.count_) room.files_[index] = room.files_[room.count_];
  checkRoom(room);
}

void passOver(Room& room, int index, off_t to) {
  ZARVO_CARRY_CHECK(index >= 0 && index < room.count_ && to >= room.files_[index].taken_);
  HeldFile& held = room.files_[index];
  held.taken_ = to;
  if (held.seen_ < held.taken_) held.seen_ = held.taken_;
  recordTaken(room, held, held.taken_);
  checkRoom(room);
}

void noteSize(HeldFile& held, off_t size, bool grew) {
  // Nothing taken is given back: a file cut below it is not noted, but let go.
  ZARVO_CARRY_CHECK(size >= held.taken_);
  held.seen_ = size;
  if (grew) held.grew_ = now();
}

void noteCarried(HeldFile& held, off_t bytes) {
  ZARVO_CARRY_CHECK(bytes > 0 && held.taken_ + bytes <= held.seen_);
  held.taken_ += bytes;
}

void noteWriters(HeldFile& held, const WritersSeen& seen) {
  // The system gives no answer for a file once it gave none.
  ZARVO_CARRY_CHECK(held.look_ == Look::kByLease || seen.look != Look::kByLease);
  held.writers_ = seen.writers;
  held.look_ = seen.look;
}

void noteLook(Room& room, const LookFound& found) {
  for (int i = 0; i < found.count; ++i) {
    ZARVO_CARRY_CHECK(found.index[i] >= 0 && found.index[i] < room.count_);
    room.files_[found.index[i]].look_ = found.look[i];
  }
  room.lastLook_ = found.began;
  room.looked_ = true;
  room.lookNanos_ = found.nanos;
}

void noteUndecided(Room& room, bool undecided) { room.undecided_ = undecided; }

void noteToLeaveOut(Room& room, const TornPart& part) { room.leaveOut_ = part; }

void noteLeftOut(Room& room, const TornPart& part) {
  // Only what the pass was given to leave out.
  ZARVO_CARRY_CHECK(part.to == 0 || (part.to == room.leaveOut_.to && part.from == room.leaveOut_.from));
  room.leftOut_ = part;
}

void beginCarryOrFail(Room& room) {
  if (room.carry_.target >= 0) return;
  const sigset_t requests = stopRequests();
  room.carry_.stopsHeld = sigprocmask(SIG_BLOCK, &requests, &room.carry_.mask) == 0;
  room.carry_.target = openAppendingOrFail(kQueueChannel, room.name_);
  struct stat st;
  room.carry_.targetIdentity = {};
  if (fstat(room.carry_.target, &st) == 0)
    room.carry_.targetIdentity = {static_cast<std::uint64_t>(st.st_ino), markOf(room.carry_.target)};
}

void finishCarryOrFail(Room& room) {
  if (room.carry_.target < 0) return;
  const int fd = room.carry_.target;
  room.carry_.target = -1;
  // No name stays under way past its carry-over.
  checkRoom(room);
  if (close(fd) != 0 && errno != EINTR) failFatal(kCloseRefused, kQueueChannel, room.name_, errno);
  if (room.carry_.stopsHeld) sigprocmask(SIG_SETMASK, &room.carry_.mask, nullptr);
  room.carry_.stopsHeld = false;
}

void beginReplacing(Room& room) { room.replacing_ = HeldFile{}; }

void nameBeforeMove(Room& room, const HeldName& name) {
  room.replacing_.inode_ = name.inode;
  room.replacing_.taken_ = name.taken;
  setNameState(room.replacing_, NameState::kBeforeMove, name.taken);
  room.beforeMoveName_ = name;
}

void confirmBeforeMove(Room& room, const HeldName* plain) {
  if (plain == nullptr) {
    setNameState(room.replacing_, NameState::kGone, -1);
    return;
  }
  ZARVO_CARRY_CHECK(plain->kind == HeldName::kHeld && plain->inode == room.beforeMoveName_.inode);
  room.beforeMoveName_ = *plain;
  setNameState(room.replacing_, NameState::kHeld, plain->taken);
}

bool endReplacing(Room& room) {
  // The name nameReplacedOrFail made, and confirmReplaced made plain: the
  // room's no longer, whatever becomes of it.
  const bool named = hasName(room.replacing_);
  if (named) setNameState(room.replacing_, NameState::kGone, -1);
  return named;
}

}  // namespace zarvo::held
