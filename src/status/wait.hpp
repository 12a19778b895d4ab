#pragma once
// zarvo_status --wait: waits until the runner that holds the queue now has
// ended, and the job it left running where it was stopped while a job ran,
// then says how its run ended, where the history has it.

#include "status/output.hpp"

namespace zarvo {

/// Waits for the holder of the queue in |directory| (and for the job it
/// left running, or where none holds it, the job a stopped runner left
/// running) and answers for its run on |out|; the exit status: the run's (0 or 1), 3 where how it ended
/// is not known, 2 where no one can tell who holds the queue.
int waitForRunner(int directory, Output& out);

}  // namespace zarvo
