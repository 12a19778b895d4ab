// Who holds the queue's lock, asked without taking it: for the runner that
// meets a held directory, and for a reader that must keep no runner off.

#include "lock/holder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lock/claim.hpp"
#include "lock/internal.hpp"

namespace zarvo {

short lockOnFirstByte(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_len = 1;
#ifdef F_OFD_GETLK
  if (fcntl(fd, F_OFD_GETLK, &probe) == 0) return probe.l_type;
  probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_len = 1;
#endif
  return fcntl(fd, F_GETLK, &probe) == 0 ? probe.l_type : static_cast<short>(F_WRLCK);
}

bool writeLockedByAnother(int fd) { return lockOnFirstByte(fd) == F_WRLCK; }

bool directoryHeldByRunner(int dir, const QueuePlace& place, long& holder) {
  holder = 0;
  struct stat st;
  if (fstat(dir, &st) != 0) return true;
  const long long listedAt = listReadAt();
  bool listed = false;
  auto each = [&](const ListedLock& lock) {
    listed = true;
    if (heldForARunner(lock, LockedObject::kDirectory, st, place, listedAt)) holder = lock.pid;
    return holder == 0;
  };
  const Listed list = forEachListedLock(st, each);
  // Let go of meanwhile, or in no list: taken as a runner's, to be tried again.
  return list == Listed::kNoList || !listed || holder != 0;
}

namespace {

// What a reader found of the queue's lock so far.
struct Found {
  bool known = false;  // whether it can be told to be held or free
  bool held = false;
  long pid = 0;  // the holder, as the system names it; 0 when not named
  // The lock file's claim, where it has one.
  bool claimed = false;
  std::string_view id;
  std::string_view host;
  // The claim's line, and the record of a job past it.
  char text[kJobRecordAt + 512];
  bool jobRuns = false;
  JobProcess job;
};

// Who could run the queue in the directory |dir| (open on |directory|)
// decides whose locks count, as for a runner. Not through a link: one at
// the queue's name may lead anywhere, a mount that hangs included, and a
// runner refuses it anyway.
QueuePlace placeOfQueue(int directory, const struct stat& dir, const char* queueName) {
  struct stat queue;
  const bool queueThere = fstatat(directory, queueName, &queue, AT_SYMLINK_NOFOLLOW) == 0;
  return QueuePlace{dir.st_uid,
                    dir.st_gid,
                    dir.st_mode,
                    queueThere ? queue.st_uid : dir.st_uid,
                    static_cast<std::uint64_t>(dir.st_dev),
                    static_cast<std::uint64_t>(dir.st_ino)};
}

// The directory's lock, held where it is held for a runner, as a runner
// judges it; what the list is (kNoList: no list to tell by).
Listed lookAtDirectory(const struct stat& dir, const QueuePlace& place, Found& found) {
  const long long listedAt = listReadAt();
  auto each = [&](const ListedLock& lock) {
    if (heldForARunner(lock, LockedObject::kDirectory, dir, place, listedAt)) {
      found.pid = lock.pid;
      found.held = true;
    }
    return !found.held;
  };
  const Listed list = forEachListedLock(dir, each);
  found.known = list != Listed::kNoList;
  return list;
}

// Opens the lock file |lockName| in |directory| for reading where it is a
// regular file, else -1, with |absent| where nothing is at the name. An
// open of a FIFO would let a writer waiting at it go on, and one of a
// device may act on the device.
int openLockFileToRead(int directory, const char* lockName, bool& absent) {
  struct stat st;
  if (fstatat(directory, lockName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    absent = errno == ENOENT;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) return -1;
  const int fd = openat(directory, lockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  absent = fd < 0 && errno == ENOENT;
  return fd;
}

// The process ID a claim names, 0 where it names none.
long claimedProcess(std::string_view id) {
  long pid = 0;
  if (id.empty() || id.size() >= 12) return 0;
  for (const char c : id) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// The lock file's lock is what a runner on another host meets; a probe
// sees it, and the system's list names a holder of this host. A file of
// one who could not run the queue holds no runner's lock, and its claim
// is not read. A held lock whose holder the list did not show (the list is
// read a block at a time, and a line can be passed over while other locks
// come and go) is the claimed process's where that process of this host is
// proven to hold it, the directory's lock (|dir|) or this file's, by its
// own descriptors: the system's word, as the list would have given it.
void lookAtLockFile(int fd, const struct stat& dir, const QueuePlace& place, Found& found) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ownerCouldRunQueue(st.st_uid, place)) return;
  found.known = true;
  if (writeLockedByAnother(fd)) {
    found.held = true;
    if (found.pid == 0) listedHolder(st, place, found.pid);
  }
  const ssize_t n = pread(fd, found.text, sizeof found.text - 1, 0);
  const std::string_view text(found.text, n > 0 ? static_cast<std::size_t>(n) : 0);
  found.claimed = parseClaim(text, found.id, found.host);
  // A job is told only on its own host, where its process can be looked at.
  char ours[256];
  const bool here = found.claimed && gethostname(ours, sizeof ours) == 0 &&
                    found.host == std::string_view(ours, strnlen(ours, sizeof ours));
  // A record moved here from another queue's directory is that queue's.
  found.jobRuns = here && parseJobRecord(text, found.job) &&
                  jobMayBeOfQueue(found.job, place.directoryDevice, place.directoryInode) &&
                  jobState(found.job) == JobState::kRuns;
  if (found.held && found.pid == 0 && here) {
    const long claimed = claimedProcess(found.id);
    if (claimed > 1 && (claimedHolderProven(dir, place, claimed) || claimedHolderProven(st, place, claimed)))
      found.pid = claimed;
  }
}

// The holder as the reader tells it: named by the system (this host), else
// by the lock file's claim (a runner of another host, or of this one where
// the system keeps no list).
QueueHolder holderOf(const Found& found) {
  QueueHolder holder;
  holder.jobRuns = found.jobRuns;
  if (found.jobRuns) holder.job = found.job;
  holder.state = found.held    ? QueueHolder::State::kHeld
                 : found.known ? QueueHolder::State::kFree
                               : QueueHolder::State::kUnknown;
  if (!found.held) return holder;
  if (found.pid > 0) {
    holder.pid = found.pid;
    if (gethostname(holder.host, sizeof holder.host - 1) != 0) holder.host[0] = '\0';
    return holder;
  }
  if (!found.claimed) return holder;
  holder.pid = claimedProcess(found.id);
  const std::size_t n =
      found.host.size() < sizeof holder.host - 1 ? found.host.size() : sizeof holder.host - 1;
  std::memcpy(holder.host, found.host.data(), n);
  holder.host[n] = '\0';
  holder.claimed = true;
  return holder;
}

}  // namespace

QueueHolder findQueueHolder(int directory, const char* queueName, const char* lockName) {
  struct stat dir;
  if (fstat(directory, &dir) != 0) return QueueHolder{};
  const QueuePlace place = placeOfQueue(directory, dir, queueName);
  Found found;
  const Listed list = lookAtDirectory(dir, place, found);
  bool absent = false;
  if (const int fd = openLockFileToRead(directory, lockName, absent); fd >= 0) {
    lookAtLockFile(fd, dir, place, found);
    close(fd);
  } else if (absent) {
    // A runner removes its lock file as it ends.
    found.known = found.known || list == Listed::kNotListed;
  }
  return holderOf(found);
}

}  // namespace zarvo
