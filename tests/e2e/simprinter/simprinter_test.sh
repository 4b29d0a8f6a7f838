#!/usr/bin/env bash
# Usage: simprinter_test.sh SIMPRINTER BUILD_DIR
set -uo pipefail
simprinter="$1"
export SIMPRINTER_BUILD="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Piped lines: every reply comes out before the script ends, and nothing of its own
# end-of-input marker does.
printf 'M115\nM114\n' | timeout 280 "$simprinter" >"$dir/piped.out" 2>"$dir/piped.err"
rc=$?
[ $rc -eq 0 ] || fail "piped: exit status $rc"
grep -q 'FIRMWARE_NAME:' "$dir/piped.out" || fail "piped: no M115 reply"
grep -qE '^X:0\.000 Y:0\.000 Z:0\.000 E:0\.000' "$dir/piped.out" || fail "piped: no M114 reply"
grep -q 'SIMPRINTER' "$dir/piped.out" && fail "piped: the marker is shown"

# A file: its last reply is shown and a refused line makes the exit status 1.
printf 'G28\nG1 X20 Y20 F6000\nM114\n' >"$dir/good.gcode"
timeout 280 "$simprinter" -i "$dir/good.gcode" >"$dir/good.out" 2>&1
rc=$?
[ $rc -eq 0 ] || fail "file: exit status $rc"
grep -qE '^X:20\.000 Y:20\.000' "$dir/good.out" || fail "file: no M114 reply at the commanded position"
grep -q 'SIMPRINTER' "$dir/good.out" && fail "file: the marker is shown"

printf 'G1 X10\n' >"$dir/bad.gcode"
timeout 280 "$simprinter" -i "$dir/bad.gcode" >"$dir/bad.out" 2>&1
rc=$?
[ $rc -eq 1 ] || fail "refused line: exit status $rc, want 1"
grep -q '^!! Must home axis first' "$dir/bad.out" || fail "refused line: no refusal shown"

# A refused line read together with the end-of-input marker: the job dwells while the
# rest of the file and the marker arrive, so the host runs them as one batch and the
# refusal drops the marker with the rest of it.
{ printf 'G4 P2000\n; '; head -c 4200 /dev/zero | tr '\0' 'x'; printf '\nG1 X10\n'; } >"$dir/late.gcode"
timeout 280 "$simprinter" -i "$dir/late.gcode" >"$dir/late.out" 2>&1
rc=$?
[ $rc -eq 1 ] || fail "refused line read with the marker: exit status $rc, want 1"
grep -q '^!! Must home axis first' "$dir/late.out" || fail "refused line read with the marker: no refusal shown"

if [ $failures -ne 0 ]; then
  for f in "$dir"/*.out "$dir"/*.err; do echo "== $f"; cat "$f"; done >&2
  exit 1
fi
echo "simprinter: all checks passed"
