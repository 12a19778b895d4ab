// The refusal's words: who holds the queue's lock, and what to do about it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "lock/claim.hpp"
#include "lock/holder.hpp"
#include "lock/internal.hpp"
#include "text/text.hpp"

namespace zarvo {
namespace {

// Whether this runner may signal process |pid| of this host: never process 1,
// whose end would be the system's, nor another user's process.
bool maySignal(long pid) { return pid > 1 && kill(static_cast<pid_t>(pid), 0) == 0; }

// Says what to do about the holder of the lock, process |pid| (empty when
// no kill is to be advised) on host |host| (empty when not named): wait, or
// stop it there.
void appendHolderAdvice(TextBuffer& out, std::string_view pid, std::string_view host) {
  appendText(out, "; wait for it to end");
  if (pid.empty()) return;
  appendText(out, ", or stop it");
  if (!host.empty()) {
    // A process ID means nothing on another host: the kill is to be run there.
    appendText(out, " on host ");
    appendText(out, host);
  }
  appendText(out, " with kill ");
  appendText(out, pid);
}

// Whether |host| is this host's name.
bool isThisHost(std::string_view host) {
  char ours[256];
  return gethostname(ours, sizeof ours) == 0 && std::string_view(ours, strnlen(ours, sizeof ours)) == host;
}

void appendProcess(TextBuffer& out, long pid, bool withHost) {
  char digits[24];
  TextBuffer number{digits};
  appendDecimal(number, pid);
  const std::string_view id(digits, number.used);
  appendText(out, "process ");
  appendText(out, id);
  char host[256] = "";
  if (withHost && gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    appendText(out, " on host ");
    appendHarmless(out, host);
  }
  appendHolderAdvice(out, maySignal(pid) ? id : "", "");
}

}  // namespace

bool claimedHolderProven(const struct stat& st, const QueuePlace& place, long pid) {
  const bool directory = S_ISDIR(st.st_mode);
  // The lock that names a runner: its flock of the directory, or its record
  // lock on the lock file's second byte.
  const ListedLock lock{directory, true, pid};
  ListedProcess facts;
  return heldForARunner(lock, directory ? LockedObject::kDirectory : LockedObject::kLockFile, st, place,
                        listReadAt(), &facts) &&
         facts.descriptors == ListedProcess::Descriptors::kLockFound;
}

namespace {

// The holder as the system names it: proven by its look at the list, or,
// where there is no list, by a probe of the lock (a record lock names its
// process, of this host or, on a network file system, of any; the host is
// not known). False where neither names one.
bool appendListedHolder(TextBuffer& out, int locked, const struct stat* st, const QueuePlace& place) {
  long pid = 0;
  const Listed listed = st != nullptr ? listedHolder(*st, place, pid) : Listed::kNoList;
  if (listed == Listed::kByProcess) {
    appendProcess(out, pid, true);
    return true;
  }
  if (listed != Listed::kNoList) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(locked, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0) return false;
  appendProcess(out, probe.l_pid, false);
  return true;
}

// The holder as the lock file open on |claim| names it: a process of this
// host proven to hold the lock on |st| (nullptr where not known) is named
// as the system's, so that the words do not depend on whether the list
// showed its lock at the moment it was read; any other is quoted. False
// where there is no claim.
bool appendClaimedHolder(TextBuffer& out, int claim, bool claimTrusted, const struct stat* st,
                         const QueuePlace& place) {
  char held[256];
  const ssize_t n = claim >= 0 ? pread(claim, held, sizeof held - 1, 0) : -1;
  std::string_view id, host;
  if (!parseClaim(std::string_view(held, n > 0 ? static_cast<std::size_t>(n) : 0), id, host)) return false;
  // A kill is advised only for what reads as a process ID, in a lock file
  // a runner wrote, and on this host only for a process this runner may
  // signal.
  bool number = claimTrusted;
  long value = 0;
  for (const char c : id) {
    number = number && c >= '0' && c <= '9' && value < 1'000'000'000;
    value = value * 10 + (c - '0');
  }
  const bool here = isThisHost(host);
  if (number && here && st != nullptr && claimedHolderProven(*st, place, value)) {
    appendProcess(out, value, true);
    return true;
  }
  appendText(out, "the lock file names process ");
  appendHarmless(out, id);
  appendText(out, " on host ");
  appendHarmless(out, host);
  char shownHost[256];
  TextBuffer hostOut{shownHost};
  appendHarmless(hostOut, host);
  if (here && !maySignal(value)) number = false;
  appendHolderAdvice(out, number ? id : "", here ? "" : std::string_view(shownHost, hostOut.used));
  return true;
}

}  // namespace

std::string_view describeHolder(int locked, long holder, const QueuePlace& place, int claim,
                                bool claimTrusted, char (&text)[640]) {
  TextBuffer out{text};
  struct stat st;
  const struct stat* file = fstat(locked, &st) == 0 ? &st : nullptr;
  if (holder > 0) {
    appendProcess(out, holder, true);
  } else if (!appendListedHolder(out, locked, file, place) &&
             !appendClaimedHolder(out, claim, claimTrusted, file, place)) {
    appendText(out, "holder unknown");
    appendHolderAdvice(out, "", "");
  }
  return std::string_view(text, out.used);
}

}  // namespace zarvo
