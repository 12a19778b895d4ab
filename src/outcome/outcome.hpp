#pragma once
// How a shell the runner started ended, as one value: the status system(3)
// gave and the error number that goes with it. The runner's shell step
// gives it; the history writes it down.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zarvo {

struct ShellOutcome {
  // The status of system(3); -1 when no command line could be made (|error|
  // E2BIG: too long for the system to hand to the shell; ENOMEM: no
  // storage) or system itself failed.
  std::int32_t status = 0;
  // 0, or why no shell could be started (with |status| that of a shell
  // that exited with kShellNotStarted) or no command line made.
  int error = 0;
};

/// The exit status system(3) reports for a shell that could not be started
/// (with an error number), as a shell does for a command it cannot find.
inline constexpr int kShellNotStarted = 127;

/// Whether the job's line was too long for the system to hand to the shell:
/// it never ran, and trying again would not help.
inline bool lineTooLongForShell(const ShellOutcome& outcome) {
  return outcome.status == -1 && outcome.error == E2BIG;
}

/// The longest line the shell can be handed as its command: Linux takes no
/// single argument of 32 pages or more, whatever the total room for
/// arguments. A longer job is not run (warning 62), and zarvo_add queues none.
inline std::size_t longestShellLine() {
#ifdef __linux__
  const long page = sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(page > 0 ? page : 4096) * 32 - 1;
#else
  const long room = sysconf(_SC_ARG_MAX);
  return room > 0 ? static_cast<std::size_t>(room) : SIZE_MAX;
#endif
}

/// The bytes of the command the shell is handed for a line whose first
/// |kept| bytes (trailing blanks dropped) are at |text|: one blank more
/// before a line that begins with '-' or '+', which "sh -c" would take for
/// its own options (dash: "Illegal option") and run nothing of.
inline std::size_t shellLineLength(const char* text, std::size_t kept) {
  return kept + (kept > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0);
}

/// Whether no shell ran at all. glibc reports a shell it could not start as
/// one that exited with 127, with the error number set; a shell that ran and
/// found no command says 127 too, with none.
inline bool shellNotStarted(const ShellOutcome& outcome) {
  return outcome.status == -1 ||
         (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == kShellNotStarted && outcome.error != 0);
}

}  // namespace zarvo
