#pragma once
// What signals do to the runner.

namespace zarvo {

/// Installs the runner's handler for the signals it reports; called once at
/// start, before the driver's first step.
void installSignalHandling();

}  // namespace zarvo
