#!/usr/bin/env bash
# Runs every fuzz_* target in BUILD/bin for a share of SECONDS, seeded from tests/fuzz/corpus/<target>.
set -euo pipefail
BUILD="$1"; TOTAL="${2:-60}"
HERE="$(cd "$(dirname "$0")" && pwd)"
mapfile -t targets < <(find "$BUILD/bin" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets built"; exit 0
fi
per=$(( TOTAL / ${#targets[@]} )); [ "$per" -lt 5 ] && per=5
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  work="$BUILD/fuzz-work/$name"; mkdir -p "$work"
  seeds=()
  [ -d "$HERE/corpus/$name" ] && seeds+=("$HERE/corpus/$name")
  echo "== $name for ${per}s"
  "$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" "${seeds[@]}" 2>&1 | tail -n 15
  rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then echo "$name failed ($rc)"; exit 1; fi
done
echo "fuzz: ${#targets[@]} targets ran clean"
