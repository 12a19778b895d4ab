// The table of held files and the names they keep beside the queue file:
// made before a pass replaces the queue file, brought up to date as lines
// are carried, removed when a file is let go, and taken up again by the
// next runner after any end of this one.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "carry/carry.hpp"
#include "carry/held.hpp"
#include "files/files.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace held {

HeldFile gHeld[kMaxHeld];
int gHeldCount = 0;

namespace {

constexpr std::string_view kHeldInfix = ".held.";

// The name made for the queue file before the pass's "mv", for holdOldQueueFileOrFail,
// and the copy that "mv" is to put in its place.
std::uint64_t gPendingInode = 0;
off_t gPendingTaken = -1;
std::uint64_t gPendingCopy = 0;

// Reads "<inode>.<taken>", the end of a held file's name, or
// "<inode>.<taken>.<copy>" for a name its pass made before "mv" and never
// saw through (|copy| 0 otherwise).
bool parseHeld(std::string_view text, std::uint64_t& inode, std::uint64_t& taken, std::uint64_t& copy) {
  std::uint64_t* fields[] = {&inode, &taken, &copy};
  std::size_t field = 0;
  bool digits = false;
  for (const char c : text) {
    if (c == '.') {
      if (!digits || ++field == std::size(fields)) return false;
      digits = false;
      continue;
    }
    std::uint64_t& into = *fields[field];
    if (c < '0' || c > '9' || into > (UINT64_MAX - 9) / 10) return false;
    into = into * 10 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  return digits && field >= 1 && taken <= static_cast<std::uint64_t>(INT64_MAX) && (field == 1 || copy != 0);
}

}  // namespace

timespec now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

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

const char* heldName(std::span<const char> name, std::uint64_t inode, off_t taken, char (&path)[kMaxPath + 1],
                     std::uint64_t copy) {
  TextBuffer out{std::span<char>(path, kMaxPath)};
  appendText(out, trimmedName(name));
  appendText(out, kHeldInfix);
  appendDecimal(out, static_cast<std::int64_t>(inode));
  appendText(out, ".");
  appendDecimal(out, static_cast<std::int64_t>(taken));
  if (copy != 0) {
    appendText(out, ".");
    appendDecimal(out, static_cast<std::int64_t>(copy));
  }
  path[out.used] = '\0';
  return path;
}

// Makes |held|'s name record |taken|. A name that is gone (removed by hand)
// is not made again: the file is held on without one.
void recordTaken(HeldFile& held, off_t taken, std::span<const char> name) {
  if (held.named < 0 || held.named == taken) return;
  char from[kMaxPath + 1];
  char to[kMaxPath + 1];
  if (rename(heldName(name, held.inode, held.named, from), heldName(name, held.inode, taken, to)) == 0) {
    held.named = taken;
    return;
  }
  // A name that cannot say what was carried must not stay: the next runner
  // would carry those bytes a second time.
  unlink(from);
  held.named = -1;
}

// Lets go of |held| once nothing more can come of it: its name goes, then
// its descriptor.
void release(HeldFile& held, std::span<const char> name) {
  if (held.named >= 0) {
    char path[kMaxPath + 1];
    unlink(heldName(name, held.inode, held.named, path));
  }
  close(held.descriptor);
}

off_t takePendingName(std::uint64_t inode, off_t taken, std::span<const char> name) {
  const off_t pending = gPendingTaken;
  gPendingTaken = -1;
  if (pending < 0) return -1;
  if (gPendingInode == inode && pending == taken) return taken;
  char path[kMaxPath + 1];
  unlink(heldName(name, gPendingInode, pending, path));
  return -1;
}

}  // namespace held

using namespace held;

int nameOldQueueFile(int descriptor, std::size_t unended, std::uint64_t copy, std::span<const char> name) {
  gPendingTaken = -1;
  struct stat st;
  const off_t readEnd = lseek(descriptor, 0, SEEK_CUR);
  if (descriptor < 0 || readEnd < 0 || fstat(descriptor, &st) != 0) return 0;
  const off_t taken = readEnd - static_cast<off_t>(unended);
  char held[kMaxPath + 1];
  char queue[kMaxPath + 1];
  const std::string_view text = trimmedName(name);
  if (text.size() > kMaxPath) return 0;
  std::memcpy(queue, text.data(), text.size());
  queue[text.size()] = '\0';
  heldName(name, static_cast<std::uint64_t>(st.st_ino), taken, held, copy);
  // Made by the queue file's name, so it is the second name of whatever
  // that stands for now: unless that is the file the pass read, it goes.
  if (link(queue, held) != 0) {
    // No runner makes this name twice: what is there was put there to keep
    // the old file nameless, and a kill would then lose what it gets.
    if (errno == EEXIST) return EEXIST;
    return 0;  // a file system without links: held without a name
  }
  struct stat made;
  if (stat(held, &made) != 0 || made.st_ino != st.st_ino || made.st_dev != st.st_dev) {
    unlink(held);
    return 0;
  }
  gPendingInode = static_cast<std::uint64_t>(st.st_ino);
  gPendingTaken = taken;
  gPendingCopy = copy;
  return 0;
}

void confirmOldQueueFileName(std::span<const char> name) {
  if (gPendingTaken < 0 || gPendingCopy == 0) return;
  char made[kMaxPath + 1];
  char replaced[kMaxPath + 1];
  heldName(name, gPendingInode, gPendingTaken, made, gPendingCopy);
  gPendingCopy = 0;
  if (rename(made, heldName(name, gPendingInode, gPendingTaken, replaced)) == 0) return;
  // Left as it was, the name would outlive what this runner carries from
  // the file, and the next runner would carry those bytes a second time.
  unlink(made);
  gPendingTaken = -1;
}

void unnameOldQueueFile(std::span<const char> name) {
  if (gPendingTaken < 0) return;
  char held[kMaxPath + 1];
  heldName(name, gPendingInode, gPendingTaken, held, gPendingCopy);
  gPendingTaken = -1;
  gPendingCopy = 0;
  // Only while it is a second name of the queue file: a file replaced after
  // all keeps its name, for the next runner to carry from.
  struct stat named;
  if (stat(held, &named) == 0 && nameLeadsTo(name, {static_cast<std::uint64_t>(named.st_dev),
                                                    static_cast<std::uint64_t>(named.st_ino)})) {
    unlink(held);
  }
}

namespace {

// A name its pass made before "mv" and never saw through: its runner ended
// in between. Where the queue file is the copy the name records, "mv" had
// put it in place, and the name is taken up as its pass would have renamed
// it. Where the queue file is another file again (an editor's or
// "sed -i"'s, made after that runner ended), there is no telling whether
// it was made from the old file, lines that pass missed included, or from
// the copy: carried, those lines could run twice, so they stay in the
// file, not run, and warning 68 names it at every start until it goes.
bool takeUpUnconfirmed(const char* path, std::uint64_t inode, std::uint64_t taken, std::uint64_t copy,
                       const struct stat& st, const struct stat& current, std::span<const char> name) {
  if (current.st_dev == st.st_dev && static_cast<std::uint64_t>(current.st_ino) == copy) {
    char replaced[kMaxPath + 1];
    return rename(path, heldName(name, inode, static_cast<off_t>(taken), replaced)) == 0;
  }
  writeWarning(kLeftWhileReplaced, kQueueChannel, name, path);
  return false;
}

}  // namespace

void adoptLeftHeldFiles(std::span<const char> name) {
  const std::string_view queue = trimmedName(name);
  const std::size_t slash = queue.rfind('/');
  // The views are cut with remove_prefix and compared with starts_with,
  // which never throw: a substr would link the C++ library into the runner
  // for its out-of-range exception alone, and cost every start its loading.
  std::string_view base = queue;
  if (slash != std::string_view::npos) base.remove_prefix(slash + 1);
  char directory[kMaxPath + 1] = ".";
  if (slash != std::string_view::npos && slash < kMaxPath) {
    std::memcpy(directory, queue.data(), slash == 0 ? 1 : slash);
    directory[slash == 0 ? 1 : slash] = '\0';
  }
  DIR* entries = opendir(directory);
  if (entries == nullptr) return;
  struct stat here {};
  if (fstat(dirfd(entries), &here) != 0) here.st_uid = geteuid();
  char queuePath[kMaxPath + 1];
  struct stat current {};
  if (queue.size() <= kMaxPath) {
    std::memcpy(queuePath, queue.data(), queue.size());
    queuePath[queue.size()] = '\0';
    if (stat(queuePath, &current) != 0) current = {};
  }
  while (const dirent* entry = readdir(entries)) {
    std::string_view left(entry->d_name);
    if (!left.starts_with(base)) continue;
    left.remove_prefix(base.size());
    if (!left.starts_with(kHeldInfix)) continue;
    left.remove_prefix(kHeldInfix.size());
    std::uint64_t inode = 0;
    std::uint64_t taken = 0;
    std::uint64_t copy = 0;
    if (!parseHeld(left, inode, taken, copy)) continue;
    char path[kMaxPath + 1];
    heldName(name, inode, static_cast<off_t>(taken), path, copy);
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Only a file that is what its name says is taken: anything else is
    // not this runner's to carry from or remove. Its lines are run, so it
    // must belong to someone who decides what runs here already: this
    // runner's user, the queue file's owner or the directory's. Another
    // user who may only add names to the directory (a sticky one, as /tmp)
    // could otherwise plant commands, or a second name of an old file that
    // would have its lines run again. A replaced file has no name but this
    // one.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_ino) != inode ||
        (st.st_uid != geteuid() && st.st_uid != here.st_uid &&
         (current.st_ino == 0 || st.st_uid != current.st_uid)) ||
        (st.st_nlink != 1 && !(st.st_dev == current.st_dev && st.st_ino == current.st_ino))) {
      close(fd);
      continue;
    }
    HeldFile held{fd,    static_cast<off_t>(taken), static_cast<off_t>(taken), now(),
                  inode, static_cast<off_t>(taken), Writers::kUnknown,         false};
    if (st.st_dev == current.st_dev && st.st_ino == current.st_ino) {
      // Named by a pass that never put its copy in place: the queue file itself.
      unlink(path);
      close(fd);
      continue;
    }
    if (copy != 0 && !takeUpUnconfirmed(path, inode, taken, copy, st, current, name)) {
      close(fd);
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

}  // namespace zarvo
