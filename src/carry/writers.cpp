// Who may still write to a held file. The system says so, through a lease,
// for a file on a local file system that the runner may lease. Where it
// gives no answer, the runner looks into the descriptors of the processes
// on this host, and holds a file any of them has open for writing; the
// writers that look cannot see (processes of other users, other hosts, the
// far side of a FUSE view) leave only how long the file has been quiet to
// go by.

#include <dirent.h>
#include <fcntl.h>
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

// The queue file the runner was started with, when it came with a
// descriptor of that file open for writing.
bool gInherited = false;
dev_t gInheritedDevice = 0;
ino_t gInheritedInode = 0;

bool inherited(const struct stat& st) {
  return gInherited && st.st_dev == gInheritedDevice && st.st_ino == gInheritedInode;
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
// Where it gave no answer once, it is not asked again: it would give none.
Writers leaseSays(HeldFile& held, const struct stat& st) {
  if (inherited(st)) return Writers::kOwn;
  if (held.unaskable) return Writers::kUnknown;
#ifdef F_SETLEASE
  // A read lease is granted only while no descriptor of the file is open
  // for writing, in any process; it is given back at once. A writer that
  // opens the file in between waits that moment and sends the signal set
  // with F_SETSIG, whose default action is to do nothing.
  if (localFileSystem(held.descriptor)) {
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

// The looks into the processes' descriptors: when the last one began, and
// how long it took. A look costs about a system call for each descriptor
// open on the host, so looks are kept apart by fifty times that, and by
// kLookApart at least while the run goes on; kLookApartEnding while it
// waits for its last writers, whose end a quiet file not looked at yet
// would otherwise hold up.
timespec gLastLook{};
bool gLooked = false;
long long gLookNanos = 0;
constexpr long long kLookApart = 1'000'000'000;
constexpr long long kLookApartEnding = 100'000'000;

// One held file the look is for.
struct Target {
  dev_t device;
  ino_t inode;
  int index;  // in gHeld
};

bool before(const Target& a, const Target& b) {
  return a.inode < b.inode || (a.inode == b.inode && a.device < b.device);
}

// Looks into the descriptors of every process that may be looked into, for
// one open for writing on a held file the system gives no answer for, and
// notes on each what was found. Where the system keeps no such list (no
// /proc), nothing is seen. A look never shows that no one writes: a
// process may be closed to it (another user's; even root's look is refused
// by some), and writers on other hosts or beneath a FUSE view are not
// processes of this host's at all.
void lookAtProcesses() {
  static Target targets[kMaxHeld];
  int count = 0;
  for (int i = 0; i < gHeldCount; ++i) {
    struct stat st;
    if (!gHeld[i].unaskable || fstat(gHeld[i].descriptor, &st) != 0 || inherited(st)) continue;
    targets[count++] = {st.st_dev, st.st_ino, i};
    gHeld[i].look = Look::kNoneSeen;
  }
  if (count == 0) return;
  std::sort(targets, targets + count, before);
  const timespec start = now();
  gLastLook = start;
  gLooked = true;
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* processes = proc >= 0 ? fdopendir(proc) : nullptr;
  if (processes == nullptr) {
    if (proc >= 0) close(proc);
    gLookNanos = nanosBetween(start, now());
    return;
  }
  const pid_t self = getpid();
  bool writing[kMaxHeld] = {};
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
      const Target* found = std::lower_bound(targets, targets + count, key, before);
      if (found == targets + count || found->inode != st.st_ino || found->device != st.st_dev) continue;
      struct stat link;
      if (fstatat(fds, fd->d_name, &link, AT_SYMLINK_NOFOLLOW) == 0 && (link.st_mode & S_IWUSR) != 0)
        writing[found->index] = true;
    }
    closedir(open);
  }
  closedir(processes);
  for (int i = 0; i < count; ++i) {
    if (writing[targets[i].index]) gHeld[targets[i].index].look = Look::kWriting;
  }
  gLookNanos = nanosBetween(start, now());
}

}  // namespace

void lookIfDue(bool ending) {
  bool due = false;
  bool unlooked = false;
  for (int i = 0; i < gHeldCount; ++i) {
    const HeldFile& held = gHeld[i];
    if (!held.unaskable) continue;
    // A file no look has covered yet is held until one has; one seen
    // written to is looked at again, to see it closed.
    if (held.look == Look::kNotYet && quietLongEnough(held.grew)) {
      due = unlooked = true;
    } else if (held.look == Look::kWriting) {
      due = true;
    }
  }
  if (!due) return;
  const long long apart = std::max(unlooked && ending ? kLookApartEnding : kLookApart, 50 * gLookNanos);
  if (gLooked && nanosBetween(gLastLook, now()) < apart) return;
  lookAtProcesses();
}

bool noOneWrites(HeldFile& held, const struct stat& st, bool grew, bool ending) {
  const Writers lease = leaseSays(held, st);
  held.writers = lease;
  switch (lease) {
    case Writers::kNone:
      return true;
    case Writers::kSome:
      return false;
    case Writers::kOwn:
      // Until the run ends its jobs may write through the runner's own descriptor.
      return ending && !grew && quietLongEnough(held.grew);
    case Writers::kUnknown:
      break;
  }
  // A file that grew after a look showed no writer was opened since (by its
  // held name), or has a writer the look cannot see: it is looked at again.
  if (grew && held.look == Look::kNoneSeen) held.look = Look::kNotYet;
  switch (held.look) {
    case Look::kWriting:
      held.writers = Writers::kSome;
      return false;
    case Look::kNoneSeen:
      // A writer the look cannot see may still write to it: it goes once it
      // has been quiet.
      return !grew && quietLongEnough(held.grew);
    case Look::kNotYet:
      break;
  }
  return false;
}

}  // namespace held

bool finishedAt(int descriptor, off_t size) {
#ifdef F_SETLEASE
  struct stat before;
  if (fstat(descriptor, &before) != 0 || held::inherited(before) || !held::localFileSystem(descriptor))
    return false;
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
      held::gInherited = true;
      held::gInheritedDevice = st.st_dev;
      held::gInheritedInode = st.st_ino;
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

}  // namespace zarvo
