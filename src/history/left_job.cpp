#include "history/internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "history/fields.hpp"
#include "outcome/outcome.hpp"

namespace zarvo {
namespace {

// The kinds of line that may follow a job's start whose end was never
// written: the ends and starts of runs, at most one of each a run.
constexpr int kLinesAfterAnOpenStart = 3;

// The first look at the history's end, on the stack: the last lines of an
// ordinary history are in it.
constexpr std::size_t kFirstLook = 4096;

// Room beside the longest command for the rest of the last lines: the job
// start's head and the run lines after it, each a time, a process ID and a
// host of at most 255 bytes.
constexpr std::size_t kRoomBesideTheCommand = 16 * 1024;

// What the last lines of a look at the history's end hold.
enum class Look : char {
  kOpenStart,  // a job start that only run starts and ends follow
  kNone,       // no such start: a job end or any other line comes first
  kCut,        // a line it needs begins before the look: a wider one tells
};

// The job start among the last lines of |text|, the end of the history,
// whole where |whole| (else it begins somewhere in the history), into
// |start|: where only run starts and ends follow it.
Look openStartAtEnd(std::string_view text, bool whole, std::string_view& start) {
  if (text.size() < 2 || text.back() != '\n') return Look::kNone;
  std::size_t end = text.size() - 1;
  for (int n = 0; n <= kLinesAfterAnOpenStart; ++n) {
    const std::size_t begin = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    if (begin == std::string_view::npos && !whole) return Look::kCut;
    const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
    const std::string_view line(text.data() + from, end - from);
    const HistoryLine fields = parseHistoryLine(line);
    if (fields.kind == "job-start") {
      start = line;
      return Look::kOpenStart;
    }
    if (fields.kind != "run-start" && fields.kind != "run-end") break;
    if (from == 0) break;
    end = from - 1;
  }
  return Look::kNone;
}

// Reads the last |room| bytes (all of them where the history is shorter) of
// the history of |size| bytes open on |fd| into |to|, and looks there for
// the open start, into |start|; 0, or why they could not be read (EIO for
// a history cut short meanwhile).
int lookAtEnd(int fd, std::uint64_t size, char* to, std::size_t room, Look& look, std::string_view& start) {
  const std::size_t n = size < room ? static_cast<std::size_t>(size) : room;
  const std::uint64_t at = size - n;
  for (std::size_t got = 0; got < n;) {
    const ssize_t r = pread(fd, to + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r < 0 ? errno : EIO;
    got += static_cast<std::size_t>(r);
  }
  look = openStartAtEnd(std::string_view(to, n), at == 0, start);
  return 0;
}

// Appends to the history open on |fd| the end of the job whose start is
// |start|, its ending unknown.
void writeGoneEnd(int fd, std::string_view start) {
  const HistoryLine fields = parseHistoryLine(start);
  char head[160];
  TextBuffer out{head};
  appendNow(out);
  appendText(out, "\tjob-end\t");
  appendText(out, fields.number);
  appendText(out, "\tunknown (runner gone)\t-\t");
  iovec parts[] = {{head, out.used},
                   {const_cast<char*>(fields.last.data()), fields.last.size()},
                   {const_cast<char*>("\n"), 1}};
  noteAppended(appendWhole(fd, parts), true);
}

}  // namespace

// Where a runner before this one stopped without writing its job's end
// (killed with -9, by a signal it does not report, or between the job's
// start and the note of it), the job's start is the last job line of the
// history: this run's start writes the end that was never written, its
// ending unknown, so that every start has one end. Only by the holder of
// the queue's lock, whom no other runner writes beside.
void closeLeftJob() {
  Refusal why{nullptr, 0};
  // Read and appended to on one descriptor; a history this runner may
  // append to but not read is left as it is.
  const int fd = openHistory(why, O_RDWR);
  if (fd < 0) {
    // Said here, where the run takes the queue, as a run that finds
    // nothing to do writes no line that would say it.
    const bool absent = why.text == nullptr && why.error == ENOENT;
    if (!absent && !(why.text == nullptr && why.error == EACCES)) warnNotWritten(why);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 2) {
    close(fd);
    return;
  }
  // Read through a window from the end, never mapped: a history of any
  // size, a sparse one of gigabytes included, costs a few KiB, and no
  // address-space limit keeps the end from being written. The start of a
  // job that ran is at most as long as the longest line the shell takes,
  // and a second look, as wide as that, finds it; a longer line is none a
  // runner left open.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  char first[kFirstLook];
  Look look = Look::kNone;
  std::string_view start;
  int error = lookAtEnd(fd, size, first, sizeof first, look, start);
  char* wider = nullptr;
  if (error == 0 && look == Look::kCut) {
    const std::size_t room = longestShellLine() + kRoomBesideTheCommand;
    wider = static_cast<char*>(std::malloc(size < room ? static_cast<std::size_t>(size) : room));
    error = wider == nullptr ? ENOMEM : lookAtEnd(fd, size, wider, room, look, start);
  }
  if (error != 0) {
    // Said, as the end it would have written is not.
    char text[160];
    TextBuffer out{text};
    appendText(out, "its last lines cannot be read to end a job a runner before left: ");
    appendText(out, std::strerror(error));
    text[out.used < sizeof text ? out.used : sizeof text - 1] = '\0';
    warnNotWritten({text, 0});
  } else if (look == Look::kOpenStart) {
    writeGoneEnd(fd, start);
  }
  std::free(wider);
  close(fd);
}

}  // namespace zarvo
