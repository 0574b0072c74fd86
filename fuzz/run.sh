#!/usr/bin/env bash
# Fuzz FittedGam.deserialize for a bounded time from the seed corpus in fuzz/corpus.
#
#   fuzz/run.sh SECONDS
#
# By default the package is built with AddressSanitizer and UBSan into build/fuzz by
# fuzz/sanitized_env.sh (a few minutes on two cores, not counted in SECONDS), so an
# out-of-bounds read in the reader stops the run; the C++ runtime is preloaded with the
# sanitizer's, so a C++ exception inside the module no longer aborts the interpreter. That
# build also reports the core's coverage to libFuzzer (the cov: and ft: figures of its log),
# which keeps the inputs that reach new code. VOREL_FUZZ_PKG=<folder holding an importable
# vorel> skips that build and fuzzes the given package without sanitizers or coverage.
# Exits non-zero on any finding: a crash, a sanitizer report, an exception other than
# ValueError, a hang (-timeout) or memory past -rss_limit_mb.
set -euo pipefail
secs=${1:?usage: fuzz/run.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
py=${PYTHON:-python3}

"$py" -c "import atheris" 2>/dev/null || "$py" -m pip install --quiet "atheris==3.0.0"

preload=""
if [[ -n "${VOREL_FUZZ_PKG:-}" ]]; then
  pkg=$VOREL_FUZZ_PKG
  rss=2048
else
  source "$root/fuzz/sanitized_env.sh"
  pkg=$VOREL_SAN_PKG
  preload=$VOREL_SAN_PRELOAD
  rss=4096
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$root"/fuzz/corpus/* "$work/"   # libFuzzer adds new inputs here; the repository stays as it is
mkdir -p "$work/findings"

cd "$work"
status=0
env PYTHONPATH="$pkg" ${preload:+LD_PRELOAD="$preload"} \
  "$py" "$root/fuzz/fuzz_deserialize.py" "$work" \
  -max_total_time="$secs" -timeout=10 -rss_limit_mb="$rss" -max_len=65536 \
  -artifact_prefix="$work/findings/" -print_final_stats=1 || status=$?

if compgen -G "$work/findings/*" >/dev/null; then
  mkdir -p "$root/build/fuzz-findings"
  cp "$work"/findings/* "$root/build/fuzz-findings/"
  echo "fuzz: findings copied to $root/build/fuzz-findings" >&2
  status=${status/#0/1}
fi
exit "$status"
