// The job in the lock file's claim. While a job runs, the claim names it
// after the runner's own line, and the lock file stays when the runner is
// stopped: a kill, a kill -9 or a hang-up of the runner alone leaves the job
// running and the lock file naming it, so that the next runner to take the
// lock waits for that job before it runs a line. That runner's own claim
// names the job as well until it has ended, so that a kill -9 of the waiting
// runner leaves it named still.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "files/files.hpp"
#include "lock/claim.hpp"
#include "lock/internal.hpp"
#include "lock/job.hpp"
#include "lock/lock.hpp"

namespace zarvo {
namespace {

// The lock file's channel once its lock and claim are this runner's; -1
// before, and where the directory's lock alone keeps others off.
std::int32_t gClaimChannel = -1;
// The bytes of the runner's own line, which the claim keeps when it names
// no job.
std::size_t gClaimLength = 0;
// The job of a stopped runner that still ran when the lock was taken.
JobProcess gLeftJob;
bool gJobLeft = false;
// The queue's directory, which every job the claim names is said to be of,
// so that a lock file moved into another queue's directory keeps no runner
// there waiting for it: the record's line for it, made once a run, which
// follows the record of each job (whose own names no queue).
char gQueueLine[64];
std::size_t gQueueLineLength = 0;

// Whether the claim's line |text| names a runner of this host.
bool claimOfThisHost(std::string_view text) {
  std::string_view pid;
  std::string_view host;
  char ours[256];
  if (!parseClaim(text, pid, host) || gethostname(ours, sizeof ours) != 0) return false;
  return host == std::string_view(ours, strnlen(ours, sizeof ours));
}

// Appends to |text| after its |used| bytes, the claim's, the record of
// |job|: blanks up to where the record begins (a runner reads no more of a
// claim than the bytes before it, and its claim ends in blanks then), a
// line feed and the record; the bytes used in all.
std::size_t appendJobRecord(std::span<char> text, std::size_t used, const JobProcess& job) {
  const std::size_t gap = used < kJobRecordAt ? kJobRecordAt - 1 - used : 0;
  std::memset(text.data() + used, ' ', gap);
  used += gap;
  text[used++] = '\n';
  used += formatJobRecord(job, text.subspan(used));
  std::memcpy(text.data() + used, gQueueLine, gQueueLineLength);
  return used + gQueueLineLength;
}

// Room for a claim and the record of a job after it.
constexpr std::size_t kClaimAndJobRoom = kClaimRoom + kJobRecordAt + 400;

}  // namespace

void writeClaimOrFail(std::int32_t channel, int fd, const QueuePlace& place) {
  gQueueLineLength = formatQueueLine(place.directoryDevice, place.directoryInode, gQueueLine);
  // What the lock file said before this runner's claim replaces it: the job
  // of a stopped runner of this host, if it may be of this queue and that
  // very process still runs.
  char before[kJobRecordAt + 400];
  const ssize_t n = pread(fd, before, sizeof before, 0);
  const std::string_view said(before, n > 0 ? static_cast<std::size_t>(n) : 0);
  JobProcess job;
  gJobLeft = parseJobRecord(said, job) && claimOfThisHost(said) &&
             jobMayBeOfQueue(job, place.directoryDevice, place.directoryInode) &&
             jobState(job) == JobState::kRuns;
  if (gJobLeft) {
    gLeftJob = job;
    // This queue's, as the claim says of every job it names.
    gLeftJob.queueNamed = false;
  }
  char claim[kClaimRoom];
  gClaimLength = formatClaim(claim);
  char text[kClaimAndJobRoom];
  std::memcpy(text, claim, gClaimLength);
  const std::size_t size = gJobLeft ? appendJobRecord(text, gClaimLength, gLeftJob) : gClaimLength;
  if (pwrite(fd, text, size, 0) != static_cast<ssize_t>(size) ||
      ftruncate(fd, static_cast<off_t>(size)) != 0) {
    failFatal(kWriteFailed, channel, errno != 0 ? errno : EIO);
  }
  gClaimChannel = channel;
  // Kept at the end while it names a job that runs.
  if (gJobLeft) channelRecord(channel).removeAtEnd = false;
}

const JobProcess* leftJob() { return gJobLeft ? &gLeftJob : nullptr; }

int claimJob(const JobProcess& job) {
  if (gClaimChannel < 0) return 0;
  Channel& ch = channelRecord(gClaimChannel);
  if (!ch.open) return 0;
  // Kept first, so that no stop after the write removes what names the job.
  ch.removeAtEnd = false;
  // The claim's line stands as written; the record goes after it, in one
  // write that leaves the file as a claim naming a left job.
  char text[kClaimAndJobRoom];
  const std::size_t size = appendJobRecord(text, gClaimLength, job) - gClaimLength;
  const ssize_t written = pwrite(ch.descriptor, text + gClaimLength, size, static_cast<off_t>(gClaimLength));
  return written == static_cast<ssize_t>(size) ? 0 : written < 0 ? errno : EIO;
}

void unclaimJob() {
  gJobLeft = false;
  if (gClaimChannel < 0) return;
  Channel& ch = channelRecord(gClaimChannel);
  if (!ch.open) return;
  // The runner's own line stays; a lock file cut short of the record names
  // no job, whatever the cut left.
  if (ftruncate(ch.descriptor, static_cast<off_t>(gClaimLength)) == 0) ch.removeAtEnd = true;
}

}  // namespace zarvo
