// Runs one command with standard output on /dev/null and standard input on
// /dev/null or FILE, and prints "<wall nanoseconds> <peak resident KiB>
// <exit status>" on standard output. The peak is the largest of the command
// and the processes it waited for, as wait4 reports it; the runner is the
// largest process of its tree.
//
//   zarvo_timeit [-i FILE] COMMAND [ARGUMENT...]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

std::int64_t nanoseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const char* input = "/dev/null";
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-i") == 0) {
    input = argv[2];
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: zarvo_timeit [-i FILE] COMMAND [ARGUMENT...]\n");
    return 2;
  }
  // Opened before the clock starts, so that a missing file is not timed.
  int in = open(input, O_RDONLY | O_CLOEXEC);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || null < 0) {
    std::fprintf(stderr, "zarvo_timeit: %s: %s\n", in < 0 ? input : "/dev/null", std::strerror(errno));
    return 2;
  }
  std::int64_t begin = nanoseconds();
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "zarvo_timeit: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    dup2(in, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "zarvo_timeit: %s: %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "zarvo_timeit: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  }
  std::int64_t end = nanoseconds();
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%lld %ld %d\n", static_cast<long long>(end - begin), usage.ru_maxrss, code);
  return 0;
}
