#include "carry/carry.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "files/files.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// What the system can say of a held file's writers.
enum class Writers { kNone, kSome, kUnknown };

// A replaced queue file, held open read only. While it is held it keeps a
// name beside the queue file that records how much of it was carried, so
// that a runner that ends any way, kill -9 included, leaves what writers put
// into it to the next runner.
struct Replaced {
  int descriptor;
  off_t taken;  // bytes of it read by the pass or carried since
  off_t seen;   // its size at the last look
  timespec grew;
  std::uint64_t inode;
  off_t named;  // the bytes its name records as taken; -1 when it has no name
  Writers writers;  // as the last look found them
};

// Room for this many held files; fewer where the process may open fewer.
constexpr int kMaxHeld = 1024;
Replaced gHeld[kMaxHeld];
int gHeldCount = 0;

// The name made for the queue file before the pass's "mv", for holdReplaced.
std::uint64_t gPendingInode = 0;
off_t gPendingTaken = -1;

// The carry-over reads through a block of its own.
alignas(64) char gBlock[64 * 1024];

// The queue file being appended to by one carry-over, opened at its first
// write. Its failures are those of the queue file's channel, which may be
// open for the pass's reading.
int gTarget = -1;

constexpr std::string_view kHeldInfix = ".held.";

// The queue file's name without the blanks that pad it.
std::string_view trimmedName(std::span<const char> name) {
  std::size_t begin = 0;
  std::size_t end = name.size();
  while (begin < end && name[begin] == ' ') ++begin;
  while (end > begin && (name[end - 1] == ' ' || name[end - 1] == '\0')) --end;
  return std::string_view(name.data() + begin, end - begin);
}

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

bool quietLongEnough(const timespec& since) {
  timespec t = now();
  return t.tv_sec - since.tv_sec > kQuietSeconds ||
         (t.tv_sec - since.tv_sec == kQuietSeconds && t.tv_nsec >= since.tv_nsec);
}

// The name that the held file |inode| has when |taken| bytes of it are
// carried: "<queue file>.held.<inode>.<taken>", beside the queue file.
const char* heldName(std::span<const char> name, std::uint64_t inode, off_t taken, char (&path)[kMaxPath + 1]) {
  TextBuffer out{std::span<char>(path, kMaxPath)};
  appendText(out, trimmedName(name));
  appendText(out, kHeldInfix);
  appendDecimal(out, static_cast<std::int64_t>(inode));
  appendText(out, ".");
  appendDecimal(out, static_cast<std::int64_t>(taken));
  path[out.used] = '\0';
  return path;
}

// Makes |held|'s name record |taken|. A name that is gone (removed by hand)
// is not made again: the file is held on without one.
void recordTaken(Replaced& held, off_t taken, std::span<const char> name) {
  if (held.named < 0 || held.named == taken) return;
  char from[kMaxPath + 1];
  char to[kMaxPath + 1];
  if (rename(heldName(name, held.inode, held.named, from), heldName(name, held.inode, taken, to)) == 0) {
    held.named = taken;
  } else {
    held.named = -1;
  }
}

// Lets go of |held| once nothing more can come of it: its name goes, then
// its descriptor.
void release(Replaced& held, std::span<const char> name) {
  if (held.named >= 0) {
    char path[kMaxPath + 1];
    unlink(heldName(name, held.inode, held.named, path));
  }
  close(held.descriptor);
}

Writers writersOf(int descriptor) {
#ifdef F_SETLEASE
  // A read lease is granted only while no descriptor of the file is open
  // for writing, in any process; it is given back at once. A writer that
  // opens the file in between waits that moment and sends the signal set
  // with F_SETSIG, whose default action is to do nothing.
  if (fcntl(descriptor, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(descriptor, F_SETLEASE, F_UNLCK);
    return Writers::kNone;
  }
  if (errno == EAGAIN) return Writers::kSome;
#else
  (void)descriptor;
#endif
  // Not the file's owner without CAP_LEASE, or a file system without
  // leases (NFS among them): the system cannot tell.
  return Writers::kUnknown;
}

}  // namespace

bool finishedAt(int descriptor, off_t size) {
#ifdef F_SETLEASE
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
void appendToQueue(Replaced& held, std::size_t size, std::size_t taken, std::span<const char> name) {
  if (gTarget < 0) gTarget = openAppending(kQueueChannel, name);
  // The name records the bytes as carried before they are: a runner that
  // ends between the two leaves them out, rather than having the next runner
  // carry them a second time.
  recordTaken(held, held.taken + static_cast<off_t>(taken), name);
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
}

// Carries the bytes of |held| from what was taken up to |upTo|, whole lines
// only unless |last|: then the file has no writer left, and an unfinished
// last line goes too, ended by a line feed.
std::uint64_t carryFrom(Replaced& held, off_t upTo, bool last, std::span<const char> name) {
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

// Reads "<inode>.<taken>", the end of a held file's name.
bool parseHeld(std::string_view text, std::uint64_t& inode, std::uint64_t& taken) {
  const std::size_t dot = text.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == text.size()) return false;
  std::uint64_t* into = &inode;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == dot) {
      into = &taken;
      continue;
    }
    if (text[i] < '0' || text[i] > '9' || *into > (UINT64_MAX - 9) / 10) return false;
    *into = *into * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return taken <= static_cast<std::uint64_t>(INT64_MAX);
}

// How many files may be held: as many as the table has room for, and as
// the process may open, less those it needs for everything else.
int roomToHold() {
  static int room = 0;
  if (room > 0) return room;
  constexpr rlim_t kOthers = 16;
  room = kMaxHeld;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(kMaxHeld) + kOthers) {
    room = limit.rlim_cur > kOthers ? static_cast<int>(limit.rlim_cur - kOthers) : 1;
  }
  return room;
}

void warnOverwritten(std::span<const char> name) {
  writeWarning(kChangeOverwritten, kQueueChannel, name, "");
}

// One look at |held|: carries its growth and says whether to let it go.
std::uint64_t look(Replaced& held, std::span<const char> name, bool& letGo) {
  const Writers writers = writersOf(held.descriptor);
  held.writers = writers;
  struct stat st;
  if (fstat(held.descriptor, &st) != 0) failFatal(kCannotStat, kQueueChannel, name, errno);
  if (st.st_size < held.taken) {
    // Cut and written anew since: its lines are no longer the ones read.
    warnOverwritten(name);
    letGo = true;
    return 0;
  }
  const bool grew = st.st_size > held.seen;
  held.seen = st.st_size;
  if (grew) held.grew = now();
  letGo = writers == Writers::kNone || (writers == Writers::kUnknown && !grew && quietLongEnough(held.grew));
  return carryFrom(held, st.st_size, letGo, name);
}

void finishCarry(std::span<const char> name) {
  if (gTarget < 0) return;
  const int fd = gTarget;
  gTarget = -1;
  if (close(fd) != 0 && errno != EINTR) failFatal(kCloseRefused, kQueueChannel, name, errno);
}

}  // namespace

void nameReplaced(int descriptor, std::size_t unended, std::span<const char> name) {
  gPendingTaken = -1;
  struct stat st;
  const off_t readEnd = lseek(descriptor, 0, SEEK_CUR);
  if (descriptor < 0 || readEnd < 0 || fstat(descriptor, &st) != 0) return;
  const off_t taken = readEnd - static_cast<off_t>(unended);
  char held[kMaxPath + 1];
  char queue[kMaxPath + 1];
  const std::string_view text = trimmedName(name);
  if (text.size() > kMaxPath) return;
  std::memcpy(queue, text.data(), text.size());
  queue[text.size()] = '\0';
  heldName(name, static_cast<std::uint64_t>(st.st_ino), taken, held);
  // Made by the queue file's name, so it is the second name of whatever
  // that stands for now: unless that is the file the pass read, it goes.
  if (link(queue, held) != 0) return;  // a file system without links: held without a name
  struct stat made;
  if (stat(held, &made) != 0 || made.st_ino != st.st_ino || made.st_dev != st.st_dev) {
    unlink(held);
    return;
  }
  gPendingInode = static_cast<std::uint64_t>(st.st_ino);
  gPendingTaken = taken;
}

void unnameReplaced(std::span<const char> name) {
  if (gPendingTaken < 0) return;
  char held[kMaxPath + 1];
  heldName(name, gPendingInode, gPendingTaken, held);
  gPendingTaken = -1;
  // Only while it is a second name of the queue file: a file replaced after
  // all keeps its name, for the next runner to carry from.
  struct stat named;
  if (stat(held, &named) == 0 && standsFor(name, {static_cast<std::uint64_t>(named.st_dev),
                                                   static_cast<std::uint64_t>(named.st_ino)})) {
    unlink(held);
  }
}

std::uint64_t holdReplaced(int descriptor, std::string_view lastRead, std::size_t unended,
                           std::span<const char> name) {
  if (descriptor < 0) return 0;
  const off_t readEnd = lseek(descriptor, 0, SEEK_CUR);
  struct stat st;
  bool kept = readEnd >= 0 && fstat(descriptor, &st) == 0 && st.st_size >= readEnd;
  // An unended last line the pass left is carried once it is whole.
  const off_t taken = readEnd - static_cast<off_t>(unended);
  const std::uint64_t inode = kept ? static_cast<std::uint64_t>(st.st_ino) : 0;
  const off_t named = gPendingTaken >= 0 && gPendingInode == inode && gPendingTaken == taken ? taken : -1;
  if (named < 0 && gPendingTaken >= 0) {
    char path[kMaxPath + 1];
    unlink(heldName(name, gPendingInode, gPendingTaken, path));
  }
  gPendingTaken = -1;
  // Only what was added after the bytes the pass read is an append: a file
  // that no longer holds them there was rewritten, and its lines are not
  // the queue's.
  if (kept && st.st_size > readEnd && !lastRead.empty()) {
    const std::size_t size = lastRead.size() < sizeof gBlock ? lastRead.size() : sizeof gBlock;
    const off_t at = readEnd - static_cast<off_t>(size);
    kept = at >= 0 && pread(descriptor, gBlock, size, at) == static_cast<ssize_t>(size) &&
           std::memcmp(gBlock, lastRead.data() + lastRead.size() - size, size) == 0;
  }
  Replaced fresh{descriptor, taken, readEnd, now(), inode, named, Writers::kUnknown};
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
  std::uint64_t carried = look(gHeld[gHeldCount - 1], name, letGo);
  if (letGo) release(gHeld[--gHeldCount], name);
  finishCarry(name);
  return carried;
}

std::uint64_t drainReplaced(std::span<const char> name) {
  std::uint64_t carried = 0;
  for (int i = 0; i < gHeldCount;) {
    bool letGo = false;
    carried += look(gHeld[i], name, letGo);
    if (!letGo) {
      ++i;
      continue;
    }
    release(gHeld[i], name);
    gHeld[i] = gHeld[--gHeldCount];
  }
  finishCarry(name);
  return carried;
}

void adoptLeftReplaced(std::span<const char> name) {
  const std::string_view queue = trimmedName(name);
  const std::size_t slash = queue.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? queue : queue.substr(slash + 1);
  char directory[kMaxPath + 1] = ".";
  if (slash != std::string_view::npos && slash < kMaxPath) {
    std::memcpy(directory, queue.data(), slash == 0 ? 1 : slash);
    directory[slash == 0 ? 1 : slash] = '\0';
  }
  DIR* entries = opendir(directory);
  if (entries == nullptr) return;
  char queuePath[kMaxPath + 1];
  struct stat current {};
  if (queue.size() <= kMaxPath) {
    std::memcpy(queuePath, queue.data(), queue.size());
    queuePath[queue.size()] = '\0';
    if (stat(queuePath, &current) != 0) current = {};
  }
  while (const dirent* entry = readdir(entries)) {
    std::string_view left(entry->d_name);
    if (left.size() <= base.size() + kHeldInfix.size() || left.substr(0, base.size()) != base ||
        left.substr(base.size(), kHeldInfix.size()) != kHeldInfix) {
      continue;
    }
    std::uint64_t inode = 0;
    std::uint64_t taken = 0;
    if (!parseHeld(left.substr(base.size() + kHeldInfix.size()), inode, taken)) continue;
    char path[kMaxPath + 1];
    heldName(name, inode, static_cast<off_t>(taken), path);
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Only a file that is what its name says is taken: anything else is
    // not this runner's to carry from or remove.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != inode) {
      close(fd);
      continue;
    }
    Replaced held{fd, static_cast<off_t>(taken), static_cast<off_t>(taken), now(), inode,
                  static_cast<off_t>(taken), Writers::kUnknown};
    if (st.st_dev == current.st_dev && st.st_ino == current.st_ino) {
      // Named by a pass that never put its copy in place: the queue file itself.
      release(held, name);
      continue;
    }
    if (gHeldCount == roomToHold()) {
      close(fd);  // left for a later runner
      continue;
    }
#ifdef F_SETSIG
    fcntl(fd, F_SETSIG, SIGURG);
#endif
    gHeld[gHeldCount++] = held;
  }
  closedir(entries);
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
  close(gHeld[quietest].descriptor);
  gHeld[quietest] = gHeld[--gHeldCount];
}

bool holdingReplaced() { return gHeldCount > 0; }

void awaitReplaced() {
  // A short sleep, not a busy loop: a writer's next line or its close is
  // seen within this long.
  timespec pause{0, 20'000'000};
  nanosleep(&pause, nullptr);
}

}  // namespace zarvo
