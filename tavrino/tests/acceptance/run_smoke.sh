#!/usr/bin/env bash
# The built program's headless self-test, run as scripts/run.sh runs it but
# without any display: into a fresh folder, one line of compact JSON on
# standard output equal to the report it wrote, and a second run into the
# same folder refused. The folder stays for the readers' check.
set -euo pipefail
exe="$1"
out="$2"
rm -rf "$out" "$out.stdout"
mkdir -p "$out"
env -u DISPLAY -u WAYLAND_DISPLAY "$exe" --acceptance-smoke --output-dir "$out" >"$out.stdout"
/usr/bin/python3 - "$out/report.json" "$out.stdout" <<'PY'
import json, sys
report = json.load(open(sys.argv[1], encoding="utf-8"))
text = open(sys.argv[2], encoding="utf-8").read()
lines = text.split("\n")
assert len(lines) == 2 and lines[1] == "", "standard output is not exactly one line"
assert json.loads(lines[0]) == report, "standard output differs from report.json"
assert report["schema"] == "tavrino.acceptance-smoke.v1", report["schema"]
assert report["healthy"] is True
PY
set +e
second=$(env -u DISPLAY -u WAYLAND_DISPLAY "$exe" --acceptance-smoke --output-dir "$out" 2>&1 >/dev/null)
rc=$?
set -e
if [ "$rc" -ne 1 ] || [[ "$second" != *"Evidence output must be an existing empty directory"* ]]; then
  echo "a second run into the same folder was not refused (exit $rc): $second" >&2
  exit 1
fi
echo "acceptance smoke: report written to $out"
