#pragma once
// How a shell the runner started ended, as one value: the status system(3)
// gave and the error number that goes with it. The runner's shell step
// gives it; the history writes it down.

#include <sys/wait.h>

#include <cerrno>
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

/// Whether no shell ran at all. glibc reports a shell it could not start as
/// one that exited with 127, with the error number set; a shell that ran and
/// found no command says 127 too, with none.
inline bool shellNotStarted(const ShellOutcome& outcome) {
  return outcome.status == -1 ||
         (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == kShellNotStarted && outcome.error != 0);
}

}  // namespace zarvo
