#include "carry/carry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

using held::gHeld;
using held::gHeldCount;
using held::HeldFile;
using held::now;
using held::recordTaken;
using held::release;
using held::roomToHold;
using held::takePendingName;
using held::Writers;

namespace {

// The carry-over reads through a block of its own.
alignas(64) char gBlock[kReadBlock];

// The queue file being appended to by one carry-over, opened at its first
// write. Its failures are those of the queue file's channel, which may be
// open for the pass's reading.
int gTarget = -1;
// Whether bytes appended by this carry-over are not yet flushed.
bool gUnflushed = false;

bool quietLongEnough(const timespec& since) {
  timespec t = now();
  return t.tv_sec - since.tv_sec > kQuietSeconds ||
         (t.tv_sec - since.tv_sec == kQuietSeconds && t.tv_nsec >= since.tv_nsec);
}

// The queue file the runner was started with, when it came with a
// descriptor of that file open for writing.
bool gInherited = false;
dev_t gInheritedDevice = 0;
ino_t gInheritedInode = 0;

bool inherited(const struct stat& st) {
  return gInherited && st.st_dev == gInheritedDevice && st.st_ino == gInheritedInode;
}

// Whether a lease on the file open on |descriptor| sees every writer: on a
// local file system it does. A FUSE view (bindfs, sshfs) or a network file
// system grants it for the writers on this side alone.
bool leaseSeesAll(int descriptor) {
  struct statfs fs;
  if (fstatfs(descriptor, &fs) != 0) return false;
  constexpr unsigned long kLocal[] = {
      0xEF53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683E,  // btrfs
      0x01021994,  // tmpfs
      0x858458F6,  // ramfs
      0xF2F52010,  // f2fs
      0x2FC12FC1,  // zfs
      0xCA451A4E,  // bcachefs
      0x3153464A,  // jfs
      0x52654973,  // reiserfs
  };
  for (const unsigned long type : kLocal) {
    if (static_cast<unsigned long>(fs.f_type) == type) return true;
  }
  return false;
}

// What the system can say of the writers of |held|, whose status is |st|.
// Where it gave no answer once, it is not asked again: it would give none.
Writers writersOf(HeldFile& held, const struct stat& st) {
  if (inherited(st)) return Writers::kOwn;
  if (held.unaskable) return Writers::kUnknown;
#ifdef F_SETLEASE
  // A read lease is granted only while no descriptor of the file is open
  // for writing, in any process; it is given back at once. A writer that
  // opens the file in between waits that moment and sends the signal set
  // with F_SETSIG, whose default action is to do nothing.
  if (leaseSeesAll(held.descriptor)) {
    if (fcntl(held.descriptor, F_SETLEASE, F_RDLCK) == 0) {
      fcntl(held.descriptor, F_SETLEASE, F_UNLCK);
      return Writers::kNone;
    }
    if (errno == EAGAIN) return Writers::kSome;
  }
#endif
  // Not the file's owner without CAP_LEASE, a file system without leases
  // (NFS among them), or one whose leases do not see every writer: the
  // system cannot tell.
  held.unaskable = true;
  return Writers::kUnknown;
}

}  // namespace

bool finishedAt(int descriptor, off_t size) {
#ifdef F_SETLEASE
  struct stat before;
  if (fstat(descriptor, &before) != 0 || inherited(before) || !leaseSeesAll(descriptor)) return false;
  // While the lease is held no one can open the file for writing; the size
  // seen under it is then the file's last word.
  if (fcntl(descriptor, F_SETLEASE, F_RDLCK) != 0) return false;
  struct stat st;
  const bool finished = fstat(descriptor, &st) == 0 && st.st_size == size;
  fcntl(descriptor, F_SETLEASE, F_UNLCK);
  return finished;
#else
  (void)descriptor;
  (void)size;
  return false;
#endif
}

namespace {

// Sums what the held files hold beyond what was carried, for the
// diagnostic of a failed carry-over.
std::uint64_t notCarried() {
  std::uint64_t bytes = 0;
  for (int i = 0; i < gHeldCount; ++i) {
    struct stat st;
    if (fstat(gHeld[i].descriptor, &st) == 0 && st.st_size > gHeld[i].taken) {
      bytes += static_cast<std::uint64_t>(st.st_size - gHeld[i].taken);
    }
  }
  return bytes;
}

// Appends the first |size| bytes of the block to the queue file |name| in
// one write where the system takes them so, so that lines appended by
// others meanwhile fall between carried lines, never inside one. |taken|
// of them are bytes of |held| from what was taken on; the rest is the line
// feed that ends an unfinished last line.
void appendToQueue(HeldFile& held, std::size_t size, std::size_t taken, std::span<const char> name) {
  if (gTarget < 0) gTarget = openAppending(kQueueChannel, name);
  // The name records the bytes as carried before they are: a runner that
  // ends between the two leaves them out, rather than having the next runner
  // carry them a second time. After a power cut too: the new name is on the
  // disk before the bytes can be.
  const off_t named = held.named;
  recordTaken(held, held.taken + static_cast<off_t>(taken), name);
  if (held.named >= 0 && held.named != named) {
    if (const int error = flushEntries(name); error != 0) {
      recordTaken(held, held.taken, name);  // not carried: the next runner carries them
      failFatal(kWriteFailed, kQueueChannel, name, error);
    }
  }
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = write(gTarget, gBlock + written, size - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    // A piece of a line left in the queue file would run as a command of its
    // own: it is cut off, but only while nothing follows it, as what follows
    // is other writers' lines.
    struct stat st;
    const off_t end = lseek(gTarget, 0, SEEK_CUR);
    if (written > 0 && end >= 0 && fstat(gTarget, &st) == 0 && st.st_size == end &&
        ftruncate(gTarget, end - static_cast<off_t>(written)) != 0) {
      // Nothing more can be done; the diagnostic still tells what was lost.
    }
    // Not carried after all: the next runner carries them.
    recordTaken(held, held.taken, name);
    char digits[24];
    TextBuffer out{digits};
    appendDecimal(out, static_cast<std::int64_t>(notCarried()));
    failFatal(kCarryFailed, kQueueChannel, name, error, std::string_view(digits, out.used));
  }
  held.taken += static_cast<off_t>(taken);
  gUnflushed = true;
}

// Puts what this carry-over appended on stable storage: once the replaced
// file it came from is let go, the queue file is the only place those
// lines are, and a power cut would take them. A failed flush ends the
// process with 38; the lines stay in the queue file, where the system may
// still show them, and the held files keep their names.
void flushCarried(std::span<const char> name) {
  if (gTarget < 0 || !gUnflushed) return;
  if (const int error = flushWritten(gTarget); error != 0)
    failFatal(kWriteFailed, kQueueChannel, name, error);
  gUnflushed = false;
}

// Lets go of a replaced file, and of its name, once what was carried from
// it is flushed.
void releaseHeld(HeldFile& held, std::span<const char> name) {
  flushCarried(name);
  release(held, name);
}

// Carries the bytes of |held| from what was taken up to |upTo|, whole lines
// only unless |last|: then the file has no writer left, and an unfinished
// last line goes too, ended by a line feed.
std::uint64_t carryUpTo(HeldFile& held, off_t upTo, bool last, std::span<const char> name) {
  std::uint64_t carried = 0;
  while (held.taken < upTo) {
    // Room is kept for the line feed that ends an unfinished last line.
    std::size_t want = sizeof gBlock - 1;
    if (static_cast<std::uint64_t>(upTo - held.taken) < want)
      want = static_cast<std::size_t>(upTo - held.taken);
    ssize_t n = pread(held.descriptor, gBlock, want, held.taken);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failFatal(kReadFailed, kQueueChannel, name, errno);
    if (n == 0) break;  // cut meanwhile; the next look sees it
    std::size_t take = static_cast<std::size_t>(n);
    const void* feed = memrchr(gBlock, '\n', take);
    if (feed != nullptr) {
      take = static_cast<std::size_t>(static_cast<const char*>(feed) - gBlock) + 1;
    } else if (take < sizeof gBlock - 1) {
      // The unfinished end of the file.
      if (!last) break;
      gBlock[take] = '\n';
      appendToQueue(held, take + 1, take, name);
      carried += take + 1;
      continue;
    }
    // A line longer than the block goes in pieces.
    appendToQueue(held, take, take, name);
    carried += take;
  }
  return carried;
}

void warnOverwritten(std::span<const char> name) {
  writeWarning(kChangeOverwritten, kQueueChannel, name, "");
}

// One look at |held|: carries its growth and says whether to let it go.
// A file written through the runner's own inherited descriptor is let go
// only once the run is |ending|: until then its jobs may write through it.
std::uint64_t carryGrowthOf(HeldFile& held, std::span<const char> name, bool ending, bool& letGo) {
  struct stat st;
  if (fstat(held.descriptor, &st) != 0) failFatal(kCannotStat, kQueueChannel, name, errno);
  const Writers writers = writersOf(held, st);
  held.writers = writers;
  if (st.st_size < held.taken) {
    // Cut and written anew since: its lines are no longer the ones read.
    warnOverwritten(name);
    letGo = true;
    return 0;
  }
  const bool grew = st.st_size > held.seen;
  held.seen = st.st_size;
  if (grew) held.grew = now();
  const bool byQuiet = writers == Writers::kUnknown || (writers == Writers::kOwn && ending);
  letGo = writers == Writers::kNone || (byQuiet && !grew && quietLongEnough(held.grew));
  return carryUpTo(held, st.st_size, letGo, name);
}

void finishCarry(std::span<const char> name) {
  flushCarried(name);
  if (gTarget < 0) return;
  const int fd = gTarget;
  gTarget = -1;
  if (close(fd) != 0 && errno != EINTR) failFatal(kCloseRefused, kQueueChannel, name, errno);
}

}  // namespace

std::uint64_t holdOldQueueFile(int descriptor, std::string_view lastRead, std::size_t unended,
                               std::span<const char> name) {
  if (descriptor < 0) return 0;
  const off_t readEnd = lseek(descriptor, 0, SEEK_CUR);
  struct stat st;
  bool kept = readEnd >= 0 && fstat(descriptor, &st) == 0 && st.st_size >= readEnd;
  // An unended last line the pass left is carried once it is whole.
  const off_t taken = readEnd - static_cast<off_t>(unended);
  const std::uint64_t inode = kept ? static_cast<std::uint64_t>(st.st_ino) : 0;
  const off_t named = takePendingName(inode, taken, name);
  // Only what was added after the bytes the pass read is an append: a file
  // that no longer holds them there was rewritten, and its lines are not
  // the queue's.
  if (kept && st.st_size > readEnd && !lastRead.empty()) {
    const std::size_t size = lastRead.size() < sizeof gBlock ? lastRead.size() : sizeof gBlock;
    const off_t at = readEnd - static_cast<off_t>(size);
    kept = at >= 0 && pread(descriptor, gBlock, size, at) == static_cast<ssize_t>(size) &&
           std::memcmp(gBlock, lastRead.data() + lastRead.size() - size, size) == 0;
  }
  HeldFile fresh{descriptor, taken, readEnd, now(), inode, named, Writers::kUnknown, false};
  if (!kept) {
    warnOverwritten(name);
    release(fresh, name);
    return 0;
  }
#ifdef F_SETSIG
  fcntl(descriptor, F_SETSIG, SIGURG);
#endif
  // There is room: makeRoomToHold saw to it before the pass replaced the file.
  gHeld[gHeldCount++] = fresh;
  bool letGo = false;
  std::uint64_t carried = carryGrowthOf(gHeld[gHeldCount - 1], name, false, letGo);
  if (letGo) releaseHeld(gHeld[--gHeldCount], name);
  finishCarry(name);
  return carried;
}

namespace {

std::uint64_t carryAll(std::span<const char> name, bool ending) {
  std::uint64_t carried = 0;
  for (int i = 0; i < gHeldCount;) {
    bool letGo = false;
    carried += carryGrowthOf(gHeld[i], name, ending, letGo);
    if (!letGo) {
      ++i;
      continue;
    }
    releaseHeld(gHeld[i], name);
    gHeld[i] = gHeld[--gHeldCount];
  }
  finishCarry(name);
  return carried;
}

}  // namespace

std::uint64_t carryHeldFiles(std::span<const char> name) { return carryAll(name, false); }

void noteInheritedWriters(std::span<const char> name) {
  const std::string_view text = trimmedName(name);
  char path[kMaxPath + 1];
  struct stat queue;
  if (text.size() > kMaxPath) return;
  std::memcpy(path, text.data(), text.size());
  path[text.size()] = '\0';
  if (stat(path, &queue) != 0) return;
  const auto check = [&](int fd) {
    const int flags = fcntl(fd, F_GETFL);
    struct stat st;
    if (fd <= STDERR_FILENO || flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &st) != 0) return;
    if (st.st_dev == queue.st_dev && st.st_ino == queue.st_ino) {
      gInherited = true;
      gInheritedDevice = st.st_dev;
      gInheritedInode = st.st_ino;
    }
  };
  // The descriptors open are listed by the system where it can; else the
  // first ones are tried, where a script's descriptors are.
  if (DIR* open = opendir("/proc/self/fd")) {
    const int own = dirfd(open);
    while (const dirent* entry = readdir(open)) {
      const int fd = std::atoi(entry->d_name);
      if (fd != own) check(fd);
    }
    closedir(open);
    return;
  }
  constexpr int kTried = 1024;
  for (int fd = STDERR_FILENO + 1; fd < kTried; ++fd) check(fd);
}

void makeRoomToHold(std::span<const char> name) {
  if (gHeldCount < roomToHold()) return;
  // A file the system cannot say anything of may be let go while its name
  // stays: what it gets is not lost, but waits for the next runner. The
  // quietest goes first; the files of fast passes never grow.
  int quietest = -1;
  for (int i = 0; i < gHeldCount; ++i) {
    if (gHeld[i].writers != Writers::kUnknown || gHeld[i].named < 0) continue;
    const timespec& a = gHeld[i].grew;
    if (quietest < 0 || a.tv_sec < gHeld[quietest].grew.tv_sec ||
        (a.tv_sec == gHeld[quietest].grew.tv_sec && a.tv_nsec < gHeld[quietest].grew.tv_nsec)) {
      quietest = i;
    }
  }
  char digits[24];
  TextBuffer out{digits};
  appendDecimal(out, gHeldCount);
  const std::string_view count(digits, out.used);
  // Every one is written to: letting one go would lose what its writer
  // writes next, and one more cannot be held.
  if (quietest < 0) failFatal(kTooManyHeld, kQueueChannel, name, 0, count);
  writeWarning(kHeldLeft, kQueueChannel, name, count);
  flushCarried(name);
  close(gHeld[quietest].descriptor);
  gHeld[quietest] = gHeld[--gHeldCount];
}

bool awaitLastWriters(std::span<const char> name, const FileIdentity& copy, off_t length) {
  for (;;) {
    // Beyond the carried bytes the copy grew only by others' appends.
    const std::string_view text = trimmedName(name);
    char path[kMaxPath + 1];
    struct stat st;
    if (text.size() <= kMaxPath) {
      std::memcpy(path, text.data(), text.size());
      path[text.size()] = '\0';
      if (stat(path, &st) == 0 &&
          (static_cast<std::uint64_t>(st.st_ino) != copy.inode ||
           static_cast<std::uint64_t>(st.st_dev) != copy.device || st.st_size != length)) {
        return true;
      }
    }
    if (gHeldCount == 0) return false;
    // A short sleep, not a busy loop.
    timespec pause{0, kPollMilliseconds * 1'000'000};
    nanosleep(&pause, nullptr);
    if (carryAll(name, true) > 0) return true;
  }
}

}  // namespace zarvo
