# The benchmark still builds, runs and plots: a few small cases, figures
# printed but never judged.
set -euo pipefail
# From the top of the clone, wherever the stage is started from.
cd "$(dirname "$0")/../.."
bench/run --smoke
