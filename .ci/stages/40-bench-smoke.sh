# The benchmark still builds, runs and plots: a few small cases, figures
# printed but never judged.
set -euo pipefail
bench/run --smoke
