#include "runner/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "files/files.hpp"
#include "runner/exit_status.hpp"
#include "text/text.hpp"
#include "trace/trace.hpp"

namespace zarvo {
namespace {

// The handler's diagnostic is composed here, apart from failFatal's, which
// it may have interrupted.
char gReport[kDiagnosticRoom];

// The handler runs on a stack of its own, so that a fault from an
// overflowed stack still gets its diagnostic.
alignas(16) char gHandlerStack[256 * 1024];

// Set by the first fault that strikes while a diagnostic is on its way; a
// fault after that ends the process with no word, as writing may be what
// faults.
std::atomic<bool> gFaultWhileEnding{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in the handler");

// The handler's own frame and the return path into it that the signal
// frame sets up, so that the trace begins at the interrupted routine.
constexpr int kHandlerFrames = 2;

// The handler is installed for the signals of the table alone.
const SignalReport& reportFor(int signal) {
  for (const SignalReport& report : kSignalReports) {
    if (report.signal == signal) return report;
  }
  __builtin_unreachable();
}

void setAction(int signal, void (*handler)(int), int flags = 0) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

// Whether |signal| was ignored when the process started.
bool startedIgnored(int signal) {
  struct sigaction started {};
  return sigaction(signal, nullptr, &started) == 0 && started.sa_handler == SIG_IGN;
}

[[noreturn]] void endProcess(const SignalReport& report) {
  if (report.end == SignalEnd::kAbort) {
    setAction(SIGABRT, SIG_DFL);
    std::abort();
  }
  _exit(report.status);
}

bool isFault(int signal) { return signal == SIGSEGV || signal == SIGILL || signal == SIGFPE; }

__attribute__((noinline)) void handleSignal(int signal) {
  const SignalReport& report = reportFor(signal);
  if (!beginEnding()) {
    // Another diagnostic is being written, by failFatal or by this handler
    // for an earlier signal; it finishes and ends the process its way.
    if (!isFault(signal)) return;
    // A fault cannot be returned from: the instruction would strike again.
    // Its line is written without the trace, whose tables may be what broke.
    if (gFaultWhileEnding.exchange(true)) _exit(report.status);
    char line[256];
    TextBuffer out{line};
    appendDiagnosticLine(out, report.severity, report.number, report.message);
    writeEndingText(std::string_view(line, out.used));
    closeOpenChannels();
    endProcess(report);
  }
  // A further SIGABRT is ignored until the end: the one that std::abort()
  // raises below is the one that ends the process.
  if (report.end == SignalEnd::kAbort) setAction(SIGABRT, SIG_IGN);
  writeDiagnostic(gReport, report.severity, report.number, report.message, kHandlerFrames);
  runEndingHook({report.number, report.status, report.end == SignalEnd::kAbort ? SIGABRT : 0});
  closeOpenChannels();
  endProcess(report);
}

// The write that went over the limit fails with EFBIG, which says it all.
void noteFileTooLarge(int) {}

}  // namespace

void installSignalHandling() {
  stack_t stack{};
  stack.ss_sp = gHandlerStack;
  stack.ss_size = sizeof gHandlerStack;
  sigaltstack(&stack, nullptr);

  for (const SignalReport& report : kSignalReports) {
    // A shell starts a background command with both ignored, so that the
    // terminal's keys reach only the foreground; an ignored action is
    // inherited by every job the runner starts.
    if ((report.signal == SIGINT || report.signal == SIGQUIT) && startedIgnored(report.signal)) continue;
    // Not deferred: a fault inside the handler must reach it again at once.
    setAction(report.signal, handleSignal, SA_RESTART | SA_NODEFER | SA_ONSTACK);
  }

  // Over the file size limit a write then fails and ends the run with its
  // diagnostic, instead of the signal ending it silently, perhaps in the
  // middle of a line. A handler, unlike an ignored signal, is not inherited
  // by the jobs; one started ignored stays ignored.
  if (!startedIgnored(SIGXFSZ)) setAction(SIGXFSZ, noteFileTooLarge, SA_RESTART);

  // A mask inherited from the parent would hold back the signals above.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace zarvo
