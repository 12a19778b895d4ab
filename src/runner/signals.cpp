#include "runner/signals.hpp"

namespace zarvo {

void installSignalHandling() {}

}  // namespace zarvo
