// Who may still write to a held file. The system says so, through a lease,
// for a file on a local file system that the runner may lease. Where it
// gives no answer, the runner looks into the descriptors of the processes
// on this host, and holds a file any of them has open for writing; the
// writers that look cannot see (processes of other users, other hosts, the
// far side of a FUSE view) leave only how long the file has been quiet to
// go by.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "carry/carry.hpp"
#include "carry/held.hpp"
#include "files/files.hpp"

namespace zarvo {
namespace held {

namespace {

bool inherited(const Room& room, const struct stat& st) {
  return room.inherited() && st.st_dev == room.inheritedDevice() && st.st_ino == room.inheritedInode();
}

bool quietLongEnough(const timespec& since) {
  timespec t = now();
  return t.tv_sec - since.tv_sec > kQuietSeconds ||
         (t.tv_sec - since.tv_sec == kQuietSeconds && t.tv_nsec >= since.tv_nsec);
}

long long nanosBetween(const timespec& from, const timespec& to) {
  return (to.tv_sec - from.tv_sec) * 1'000'000'000LL + (to.tv_nsec - from.tv_nsec);
}

// Whether a lease on the file open on |descriptor| sees every writer: on a
// local file system it does. A FUSE view (bindfs, sshfs) or a network file
// system grants it for the writers on this side alone.
bool localFileSystem(int descriptor) {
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

// What a lease says of the writers of |held|, whose status is |st|.
// Where it gave no answer once, it is not asked again: it would give none
// (kUnknown: the looks decide from then on).
Writers leaseSays(const Room& room, const HeldFile& held, const struct stat& st) {
  if (inherited(room, st)) return Writers::kOwn;
  if (held.look() != Look::kByLease) return Writers::kUnknown;
#ifdef F_SETLEASE
  // A read lease is granted only while no descriptor of the file is open
  // for writing, in any process; it is given back at once. A writer that
  // opens the file in between waits that moment and sends the signal set
  // with F_SETSIG, whose default action is to do nothing.
  if (localFileSystem(held.descriptor())) {
    if (fcntl(held.descriptor(), F_SETLEASE, F_RDLCK) == 0) {
      // |st| was taken before the lease: a writer may have ended its line
      // and closed the file in between. Only the size seen under the lease
      // is the file's last word; one that moved was written meanwhile, and
      // the next look carries it whole.
      struct stat now;
      const bool still = fstat(held.descriptor(), &now) == 0 && now.st_size == st.st_size;
      fcntl(held.descriptor(), F_SETLEASE, F_UNLCK);
      return still ? Writers::kNone : Writers::kSome;
    }
    if (errno == EAGAIN) return Writers::kSome;
  }
#endif
  // Not the file's owner without CAP_LEASE, a file system without leases
  // (NFS among them), or one whose leases do not see every writer: the
  // system cannot tell.
  return Writers::kUnknown;
}

// A look costs about a system call for each descriptor open on the host, so
// looks are kept apart by fifty times that, and by kLookApart at least while
// the run goes on; kLookApartEnding while it waits for its last writers,
// whose end a quiet file not looked at yet would otherwise hold up.
constexpr long long kLookApart = 1'000'000'000;
constexpr long long kLookApartEnding = 100'000'000;

// One held file the look is for.
struct Target {
  dev_t device;
  ino_t inode;
  int index;  // in what the look found (LookFound)
};

bool before(const Target& a, const Target& b) {
  return a.inode < b.inode || (a.inode == b.inode && a.device < b.device);
}

// Looks into the descriptors of every process that may be looked into, for
// one open for writing on a held file the system gives no answer for, and
// tells in |found| what was found of each; false where there is none to
// look for. Where the system keeps no such list (no /proc), nothing is
// seen. A look never shows that no one writes: a
// process may be closed to it (another user's; even root's look is refused
// by some), and writers on other hosts or beneath a FUSE view are not
// processes of this host's at all.
bool lookAtProcesses(const Room& room, LookFound& found) {
  static Target targets[kMaxHeld];
  int count = 0;
  for (int i = 0; i < room.count(); ++i) {
    struct stat st;
    const HeldFile& held = room.files()[i];
    if (held.look() == Look::kByLease || fstat(held.descriptor(), &st) != 0 || inherited(room, st)) continue;
    found.index[count] = i;
    found.look[count] = Look::kNoneSeen;
    targets[count] = {st.st_dev, st.st_ino, count};
    ++count;
  }
  found.count = count;
  if (count == 0) return false;
  std::sort(targets, targets + count, before);
  const timespec start = now();
  found.began = start;
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* processes = proc >= 0 ? fdopendir(proc) : nullptr;
  if (processes == nullptr) {
    if (proc >= 0) close(proc);
    found.nanos = nanosBetween(start, now());
    return true;
  }
  const pid_t self = getpid();
  while (const dirent* entry = readdir(processes)) {
    const char* pid = entry->d_name;
    if (*pid < '1' || *pid > '9' || std::atoi(pid) == self) continue;
    char path[40];
    const std::size_t length = std::strlen(pid);
    if (length > sizeof path - 4) continue;
    std::memcpy(path, pid, length);
    std::memcpy(path + length, "/fd", 4);
    const int fds = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;  // ended meanwhile, or not ours to look into
    DIR* open = fdopendir(fds);
    if (open == nullptr) {
      close(fds);
      continue;
    }
    while (const dirent* fd = readdir(open)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st;
      // The descriptor's file; the link itself has the write bit where the
      // descriptor was opened for writing.
      if (fstatat(fds, fd->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      const Target key{st.st_dev, st.st_ino, 0};
      const Target* target = std::lower_bound(targets, targets + count, key, before);
      if (target == targets + count || target->inode != st.st_ino || target->device != st.st_dev) continue;
      struct stat link;
      if (fstatat(fds, fd->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 && (link.st_mode & S_IWUSR) != 0)
        found.look[target->index] = Look::kWriting;
    }
    closedir(open);
  }
  closedir(processes);
  found.nanos = nanosBetween(start, now());
  return true;
}

}  // namespace

bool lookIfDue(const Room& room, bool ending, LookFound& found) {
  bool due = false;
  bool unlooked = false;
  for (int i = 0; i < room.count(); ++i) {
    const HeldFile& held = room.files()[i];
    if (held.look() == Look::kByLease) continue;
    // A file no look has covered yet is held until one has; one seen
    // written to is looked at again, to see it closed.
    if (held.look() == Look::kNotYet && quietLongEnough(held.grew())) {
      due = unlooked = true;
    } else if (held.look() == Look::kWriting) {
      due = true;
    }
  }
  if (!due) return false;
  const long long apart = std::max(unlooked && ending ? kLookApartEnding : kLookApart, 50 * room.lookNanos());
  if (room.looked() && nanosBetween(room.lastLook(), now()) < apart) return false;
  return lookAtProcesses(room, found);
}

WritersSeen noOneWrites(const Room& room, const HeldFile& held, const struct stat& st, bool grew,
                        bool ending) {
  WritersSeen seen;
  const Writers lease = leaseSays(room, held, st);
  seen.look = held.look();
  seen.letGo = mayLetGo(lease, seen.look, grew, quietLongEnough(held.grew()), ending, seen.writers);
  return seen;
}

Inherited inheritedWriters(const Room& room) {
  Inherited found;
  struct stat queue;
  if (fstatat(room.directory(), room.queue(), &queue, 0) != 0) return found;
  const auto check = [&](int fd) {
    const int flags = fcntl(fd, F_GETFL);
    struct stat st;
    if (fd <= STDERR_FILENO || flags < 0 || (flags & O_ACCMODE) == O_RDONLY || fstat(fd, &st) != 0) return;
    if (st.st_dev == queue.st_dev && st.st_ino == queue.st_ino) found = {true, st.st_dev, st.st_ino};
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
    return found;
  }
  constexpr int kTried = 1024;
  for (int fd = STDERR_FILENO + 1; fd < kTried; ++fd) check(fd);
  return found;
}

}  // namespace held

bool held::noOneWritesNow(const Room& room, int descriptor, off_t size) {
#ifdef F_SETLEASE
  struct stat before;
  if (fstat(descriptor, &before) != 0 || held::inherited(room, before) || !held::localFileSystem(descriptor))
    return false;
  // While the lease is held no one can open the file for writing; the size
  // seen under it is then the file's last word.
  if (fcntl(descriptor, F_SETLEASE, F_RDLCK) != 0) return false;
  struct stat st;
  const bool whole = fstat(descriptor, &st) == 0 && st.st_size == size;
  fcntl(descriptor, F_SETLEASE, F_UNLCK);
  return whole;
#else
  (void)room;
  (void)descriptor;
  (void)size;
  return false;
#endif
}

bool held::cutBackAlone(int descriptor, off_t end, off_t to) {
#ifdef F_SETLEASE
  if (!held::localFileSystem(descriptor)) return false;
#ifdef F_SETSIG
  // A writer's open meanwhile breaks the lease; the signal it then sends
  // does nothing.
  fcntl(descriptor, F_SETSIG, SIGURG);
#endif
  // A write lease is granted only while no other descriptor of the file is
  // open, and while it is held no one can open it: the length seen under it
  // is all this runner's, and nothing can come after it until the cut.
  if (fcntl(descriptor, F_SETLEASE, F_WRLCK) != 0) return false;
  struct stat st;
  const bool cut = fstat(descriptor, &st) == 0 && st.st_size == end && ftruncate(descriptor, to) == 0;
  fcntl(descriptor, F_SETLEASE, F_UNLCK);
  return cut;
#else
  (void)descriptor;
  (void)end;
  (void)to;
  return false;
#endif
}

bool CarryOver::lastLineIsWhole(int descriptor, off_t size) {
  // While a left carry waits for its decision, the queue file's unended
  // last line may be the torn first part of that carry: it stays out of
  // the copy, in the replaced file, until that is decided.
  if (room_.undecided()) return false;
  return held::noOneWritesNow(room_, descriptor, size);
}

}  // namespace zarvo
