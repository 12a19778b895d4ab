#pragma once
// The diagnostic that ends the process: composed in fixed storage and handed
// to standard error in one write, with a trace of the active routines. Both
// failFatal and the signal handler write through here; see trace.cpp for
// what the handler relies on.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "text/text.hpp"

namespace zarvo {

/// Appends the routine named by the linker symbol |symbol|: the common
/// mangled forms ("_ZN5zarvo9failFatalERKNS_7FailureEi", "_Z3fooi") as "zarvo::failFatal"
/// and "foo", without obtaining storage; anything else as it stands.
void appendRoutineName(TextBuffer& out, const char* symbol);

/// Room enough for one diagnostic with its trace.
inline constexpr std::size_t kDiagnosticRoom = 64 * 1024;

/// The word that begins every line the runner writes to standard error.
inline constexpr std::string_view kDiagnosticTag = "zarvo";

/// Notes, once at start, the list of loaded modules and makes the state that
/// the trace reads the symbol and line tables through when it is first
/// needed. Never fails; what cannot be had shows as "Unknown".
void prepareDiagnostics();

/// Appends the trace heading and one line per active routine, innermost
/// first, leaving out the |skip| innermost frames of the diagnostic itself.
void appendTrace(TextBuffer& out, int skip);

/// Appends "zarvo: <severity> (<number>): <message>\n", the first line of
/// every diagnostic.
void appendDiagnosticLine(TextBuffer& out, std::string_view severity, std::int32_t number,
                          std::string_view message);

/// Marks the process as ending with a diagnostic; writeDiagnostic and
/// writeEndingText do so too. Returns false when it was so marked
/// already: a signal arrived while another diagnostic was being written,
/// and that one is to finish. Async-signal-safe.
bool beginEnding();

/// Marks the process as ending and writes "zarvo: <severity> (<number>):
/// <message>\n" and the trace to standard error in one write, using
/// |scratch| as the only storage.
void writeDiagnostic(std::span<char> scratch, std::string_view severity, std::int32_t number,
                     std::string_view message, int skip);

/// Marks the process as ending (beginEnding) and hands the whole of |text|
/// to standard error, completing partial writes: the words of a process on
/// its way out, which does not end it itself. A failure here has nowhere
/// to be reported and is dropped.
void writeEndingText(std::string_view text);

/// As writeEndingText, for a warning after which the run goes on: the
/// process is not marked as ending.
void writeWarningLine(std::string_view text);

/// How a process that has written its diagnostic ends: the diagnostic's
/// number, and the exit status, or the signal that ends it (0 for none).
struct ProcessEnd {
  std::int32_t diagnostic;
  std::int32_t status;
  int signal;
};

/// Registers |hook| (nullptr for none), which the ways out of a diagnostic,
/// failFatal and the signal handler, call once the diagnostic is written and
/// before any file is closed: so that a layer above them can note the end
/// without their knowing it. The hook must be async-signal-safe.
void setEndingHook(void (*hook)(const ProcessEnd& end));

/// Calls the hook registered, if any. Async-signal-safe.
void runEndingHook(const ProcessEnd& end);

}  // namespace zarvo
