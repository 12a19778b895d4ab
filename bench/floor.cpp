// The floor of the runner's work: what a pass over the queue cannot avoid,
// done with no checks and no parsing, so that the runner's own cost can be
// told apart from the cost of the shell and the file system it drives.
//
//   zarvo_floor line N          N jobs, each: a fresh one-line copy of the
//                               queue, system("mv ..."), system(":")
//   zarvo_floor queue N         N jobs queued at once in zarvo_batch.lst:
//                               every pass reads the queue in large blocks and
//                               writes a fresh copy of all N lines, one write
//                               per line, then "mv" and ":"; the last pass
//                               finds nothing pending and only rewrites
//   zarvo_floor records K P     P times: K 201-byte lines, one write(2) each,
//                               then the same bytes read back in large blocks,
//                               each time in place of the file before; prints
//                               the nanoseconds this took, the last file's
//                               removal included
//
// It works in the current directory, like the runner.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

constexpr std::size_t kWidth = 200;
constexpr std::size_t kBlock = 64 * 1024;
constexpr char kQueue[] = "zarvo_batch.lst";
constexpr char kTemp[] = "tmp_zarvo_batch.lst";
constexpr char kReplace[] = "mv tmp_zarvo_batch.lst zarvo_batch.lst";
constexpr char kJob[] = ":";

char gBlock[kBlock];

// The lines as the runner leaves them: a done line is 200 columns and a line
// feed, the line marked in this pass keeps its two marker columns more.
struct Lines {
  char done[kWidth + 1];
  char marked[kWidth + 3];
  char pending[kWidth + 1];
};

Lines makeLines() {
  Lines l;
  std::memset(&l, ' ', sizeof l);
  std::memcpy(l.done, "**:", 3);
  l.done[kWidth] = '\n';
  std::memcpy(l.marked, "**:", 3);
  l.marked[kWidth + 2] = '\n';
  l.pending[0] = ':';
  l.pending[kWidth] = '\n';
  return l;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "zarvo_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

int openTemp(const char* name) {
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail(name);
  return fd;
}

void writeLine(int fd, const char* bytes, std::size_t size) {
  if (write(fd, bytes, size) != static_cast<ssize_t>(size)) fail("write");
}

void closeFd(int fd) {
  if (close(fd) != 0) fail("close");
}

// The command's status is the work's own; only a shell that could not be
// started at all ends the floor.
void shell(const char* command) {
  if (std::system(command) == -1) fail(command);
}

// Reads the whole file in large blocks and drops the bytes.
void readThrough(const char* name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(name);
  for (;;) {
    ssize_t n = read(fd, gBlock, sizeof gBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read");
    if (n == 0) break;
  }
  closeFd(fd);
}

void oneLineJobs(long n, const Lines& l) {
  for (long job = 0; job < n; ++job) {
    int fd = openTemp(kTemp);
    writeLine(fd, l.marked, sizeof l.marked);
    closeFd(fd);
    shell(kReplace);
    shell(kJob);
  }
}

void queuedJobs(long n, const Lines& l) {
  for (long pass = 0; pass <= n; ++pass) {
    readThrough(kQueue);
    int fd = openTemp(kTemp);
    for (long line = 0; line < n; ++line) {
      if (line < pass) {
        writeLine(fd, l.done, sizeof l.done);
      } else if (line == pass) {
        writeLine(fd, l.marked, sizeof l.marked);
      } else {
        writeLine(fd, l.pending, sizeof l.pending);
      }
    }
    closeFd(fd);
    shell(kReplace);
    if (pass < n) shell(kJob);
  }
}

std::int64_t nanoseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void records(long k, long passes, const Lines& l) {
  constexpr char kName[] = "floor_records.tmp";
  std::int64_t begin = nanoseconds();
  for (long pass = 0; pass < passes; ++pass) {
    // Truncating lets go the file of the pass before, as each "mv" of the
    // runner lets go the queue file its copy replaces.
    int fd = openTemp(kName);
    for (long line = 0; line < k; ++line) writeLine(fd, l.done, sizeof l.done);
    closeFd(fd);
    readThrough(kName);
  }
  // A run of the runner lets go one file a pass: the queue it found, then
  // each copy but the last. Truncating let go all but one of them, and
  // freeing a file's pages grows with its length as writing them does.
  if (unlink(kName) != 0) fail(kName);
  std::int64_t end = nanoseconds();
  std::printf("%lld\n", static_cast<long long>(end - begin));
}

long count(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    std::fprintf(stderr, "zarvo_floor: not a count: %s\n", text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const Lines lines = makeLines();
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc == 3 && mode == "line") {
    oneLineJobs(count(argv[2]), lines);
  } else if (argc == 3 && mode == "queue") {
    queuedJobs(count(argv[2]), lines);
  } else if (argc == 4 && mode == "records") {
    records(count(argv[2]), count(argv[3]), lines);
  } else {
    std::fprintf(stderr, "usage: zarvo_floor line N | queue N | records K PASSES\n");
    return 2;
  }
  return 0;
}
