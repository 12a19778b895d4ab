#pragma once
// What signals do to the runner: the signals of the handler table in
// runner/exit_status.hpp write their diagnostic and end the process as the
// table says; every other signal keeps the action the process started with.

namespace zarvo {

/// Installs the runner's handler for the signals of the handler table and
/// unblocks every signal; called once at start, after prepareDiagnostics and
/// before the driver's first step. SIGINT and SIGQUIT stay ignored when the
/// process was started with them ignored, for the runner and every job.
void installSignalHandling();

}  // namespace zarvo
