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

using held::gHeld;
using held::gHeldCount;
using held::HeldFile;
using held::lookIfDue;
using held::noOneWrites;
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

// Appends |size| bytes of |held| from what was taken on, at |bytes|, and a
// line feed after them where |feed| (to end an unfinished last line), to
// the queue file |name| in one write where the system takes them so, so
// that lines appended by others meanwhile fall between carried lines, never
// inside one.
void appendToQueueOrFail(HeldFile& held, const char* bytes, std::size_t size, bool feed,
                         std::span<const char> name) {
  if (gTarget < 0) gTarget = openAppendingOrFail(kQueueChannel, name);
  // The name records the bytes as carried before they are: a runner that
  // ends between the two leaves them out, rather than having the next runner
  // carry them a second time. After a power cut too: the new name is on the
  // disk before the bytes can be.
  const off_t named = held.named;
  recordTaken(held, held.taken + static_cast<off_t>(size), name);
  if (held.named >= 0 && held.named != named) {
    if (const int error = flushEntries(name); error != 0) {
      recordTaken(held, held.taken, name);  // not carried: the next runner carries them
      failFatal(kWriteFailed, kQueueChannel, name, error);
    }
  }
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
    const ssize_t n = writev(gTarget, left + first, 2 - first);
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
  held.taken += static_cast<off_t>(size);
  gUnflushed = true;
}

// The offset just past the line feed that ends the line of |held| begun at
// what was taken, looked for from |from| up to |upTo|; -1 when it is not
// there yet.
off_t endOfLongLineOrFail(const HeldFile& held, off_t from, off_t upTo, std::span<const char> name) {
  while (from < upTo) {
    std::size_t want = sizeof gBlock;
    if (static_cast<std::uint64_t>(upTo - from) < want) want = static_cast<std::size_t>(upTo - from);
    const ssize_t n = pread(held.descriptor, gBlock, want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failFatal(kReadFailed, kQueueChannel, name, errno);
    if (n == 0) break;
    if (const void* feed = std::memchr(gBlock, '\n', static_cast<std::size_t>(n)); feed != nullptr) {
      return from + (static_cast<const char*>(feed) - gBlock) + 1;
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
// go in pieces through the block.
void carryLongLineOrFail(HeldFile& held, off_t end, bool feed, std::span<const char> name) {
  // Looked up each time: a static would need a guard from the C++ library,
  // which the runner does not otherwise load.
  const long page = sysconf(_SC_PAGESIZE);
  const off_t start = page > 0 ? held.taken - held.taken % page : held.taken;
  const std::size_t length = static_cast<std::size_t>(end - start);
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, held.descriptor, start);
  if (map != MAP_FAILED) {
    appendToQueueOrFail(held, static_cast<const char*>(map) + (held.taken - start),
                        static_cast<std::size_t>(end - held.taken), feed, name);
    munmap(map, length);
    return;
  }
  while (held.taken < end) {
    std::size_t want = sizeof gBlock;
    if (static_cast<std::uint64_t>(end - held.taken) < want)
      want = static_cast<std::size_t>(end - held.taken);
    const ssize_t n = pread(held.descriptor, gBlock, want, held.taken);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failFatal(kReadFailed, kQueueChannel, name, errno);
    if (n == 0) return;  // cut meanwhile; the next look sees it
    appendToQueueOrFail(held, gBlock, static_cast<std::size_t>(n), feed && held.taken + n == end, name);
  }
}

// Puts what this carry-over appended on stable storage: once the replaced
// file it came from is let go, the queue file is the only place those
// lines are, and a power cut would take them. A failed flush ends the
// process with 38; the lines stay in the queue file, where the system may
// still show them, and the held files keep their names.
void flushCarriedOrFail(std::span<const char> name) {
  if (gTarget < 0 || !gUnflushed) return;
  if (const int error = flushWritten(gTarget); error != 0)
    failFatal(kWriteFailed, kQueueChannel, name, error);
  gUnflushed = false;
}

// Lets go of a replaced file, and of its name, once what was carried from
// it is flushed.
void releaseHeldOrFail(HeldFile& held, std::span<const char> name) {
  flushCarriedOrFail(name);
  release(held, name);
}

// Carries the bytes of |held| from what was taken up to |upTo|, whole lines
// only unless |last|: then the file has no writer left, and an unfinished
// last line goes too, ended by a line feed.
std::uint64_t carryUpToOrFail(HeldFile& held, off_t upTo, bool last, std::span<const char> name) {
  const off_t began = held.taken;
  while (held.taken < upTo) {
    std::size_t want = sizeof gBlock;
    if (static_cast<std::uint64_t>(upTo - held.taken) < want)
      want = static_cast<std::size_t>(upTo - held.taken);
    ssize_t n = pread(held.descriptor, gBlock, want, held.taken);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failFatal(kReadFailed, kQueueChannel, name, errno);
    if (n == 0) break;  // cut meanwhile; the next look sees it
    const std::size_t got = static_cast<std::size_t>(n);
    if (const void* feed = memrchr(gBlock, '\n', got); feed != nullptr) {
      appendToQueueOrFail(held, gBlock, static_cast<std::size_t>(static_cast<const char*>(feed) - gBlock) + 1,
                          false, name);
      continue;
    }
    // No line ends in what was read. A line still being written waits for
    // its line feed, however long it grows: taken now, it would run cut.
    const off_t end = got < sizeof gBlock ? -1 : endOfLongLineOrFail(held, held.taken + n, upTo, name);
    if (end < 0 && !last) break;
    if (end < 0 && got < sizeof gBlock) {
      // The unfinished end of a file no one writes to any more.
      appendToQueueOrFail(held, gBlock, got, true, name);
      continue;
    }
    carryLongLineOrFail(held, end < 0 ? upTo : end, end < 0, name);
  }
  return static_cast<std::uint64_t>(held.taken - began);
}

void warnOverwritten(std::span<const char> name) {
  writeWarning(kChangeOverwritten, kQueueChannel, name, "");
}

// One look at |held|: carries its growth and says whether to let it go.
// A file written through the runner's own inherited descriptor is let go
// only once the run is |ending|: until then its jobs may write through it.
std::uint64_t carryGrowthOfOrFail(HeldFile& held, std::span<const char> name, bool ending, bool& letGo) {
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
  letGo = noOneWrites(held, st, grew, ending);
  return carryUpToOrFail(held, st.st_size, letGo, name);
}

void finishCarryOrFail(std::span<const char> name) {
  flushCarriedOrFail(name);
  if (gTarget < 0) return;
  const int fd = gTarget;
  gTarget = -1;
  if (close(fd) != 0 && errno != EINTR) failFatal(kCloseRefused, kQueueChannel, name, errno);
}

}  // namespace

std::uint64_t holdOldQueueFileOrFail(int descriptor, std::string_view lastRead, std::size_t unended,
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
  // There is room: makeRoomToHoldOrFail saw to it before the pass replaced the file.
  gHeld[gHeldCount++] = fresh;
  bool letGo = false;
  std::uint64_t carried = carryGrowthOfOrFail(gHeld[gHeldCount - 1], name, false, letGo);
  if (letGo) releaseHeldOrFail(gHeld[--gHeldCount], name);
  finishCarryOrFail(name);
  return carried;
}

namespace {

std::uint64_t carryAllOrFail(std::span<const char> name, bool ending) {
  lookIfDue(ending);
  std::uint64_t carried = 0;
  for (int i = 0; i < gHeldCount;) {
    bool letGo = false;
    carried += carryGrowthOfOrFail(gHeld[i], name, ending, letGo);
    if (!letGo) {
      ++i;
      continue;
    }
    releaseHeldOrFail(gHeld[i], name);
    gHeld[i] = gHeld[--gHeldCount];
  }
  finishCarryOrFail(name);
  return carried;
}

}  // namespace

std::uint64_t carryHeldFilesOrFail(std::span<const char> name) { return carryAllOrFail(name, false); }

void makeRoomToHoldOrFail(std::span<const char> name) {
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
  flushCarriedOrFail(name);
  close(gHeld[quietest].descriptor);
  gHeld[quietest] = gHeld[--gHeldCount];
}

bool awaitLastWritersOrFail(std::span<const char> name, const FileIdentity& copy, off_t length) {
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
    if (carryAllOrFail(name, true) > 0) return true;
  }
}

}  // namespace zarvo
