#include "history/internal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "history/fields.hpp"

namespace zarvo {
namespace {

// The kinds of line that may follow a job's start whose end was never
// written: the ends and starts of runs, at most one of each a run.
constexpr int kLinesAfterAnOpenStart = 3;

// The job start among the last lines of |text|, the whole history, where
// only run starts and ends follow it; empty where a job end or any other
// line comes first.
std::string_view openStartAtEnd(std::string_view text) {
  if (text.size() < 2 || text.back() != '\n') return {};
  std::size_t end = text.size() - 1;
  for (int n = 0; n <= kLinesAfterAnOpenStart; ++n) {
    const std::size_t begin = end == 0 ? 0 : text.rfind('\n', end - 1);
    const std::size_t from = begin == std::string_view::npos ? 0 : begin + 1;
    const std::string_view line(text.data() + from, end - from);
    const HistoryLine fields = parseHistoryLine(line);
    if (fields.kind == "job-start") return line;
    if (fields.kind != "run-start" && fields.kind != "run-end") break;
    if (from == 0) break;
    end = from - 1;
  }
  return {};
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
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) {
    close(fd);
    return;
  }
  const std::string_view open = openStartAtEnd(std::string_view(static_cast<const char*>(mapped), size));
  if (!open.empty()) writeGoneEnd(fd, open);
  munmap(mapped, size);
  close(fd);
}

}  // namespace zarvo
