#!/usr/bin/env bash
# The whole chain on this machine: scripts/demo runs the agent between a real
# nats-server, sandbox-core and sandbox-stt over two spoken recordings and one
# text file posing as an MP3, and its JSON summary is checked: both recordings
# must reach the core, the text file must fail at the STT service and be
# reported by the agent, the agent must stop in order, the peers must write
# nothing on standard error (a sanitizer's report goes there), and nothing the
# demo started may be left running. The synthetic voice must come back
# recognisably (at most 2 word errors in the 13 spoken words).
#
# usage: tests/sandbox_test.sh BUILD_DIR   (the folder holding agent and sandbox/)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "${1:?usage: sandbox_test.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/sandbox-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

rec=$tmp/recordings
work=$tmp/work
mkdir -p "$rec"
speak() {  # speak FILE SENTENCE
  flite -voice slt -t "$2" -o "$tmp/speech.wav"
  sox "$tmp/speech.wav" "$rec/$1"
  printf '%s\t%s\n' "$1" "$2" >>"$rec/sentences.tsv"
}
speak 1-weather.mp3 "The weather will be sunny tomorrow."
echo "This is a text file, not audio." >"$rec/2-not-audio.mp3"
speak 3-park.mp3 "We are going to the park today."

status=0
"$root/scripts/demo" --no-build --build-dir "$build_dir" --recordings "$rec" --work "$work" \
  --summary "$tmp/summary.json" --quiet --time-limit 100 >"$tmp/demo.out" 2>&1 || status=$?

failed=0
/usr/bin/python3 - "$tmp/summary.json" "$status" "$work/results.jsonl" <<'EOF' || failed=1
import json, os, sys

summary_file, status, results_file = sys.argv[1], int(sys.argv[2]), sys.argv[3]
checks = []

def check(what, passed):
    checks.append(passed)
    print(f"{'ok' if passed else 'not ok'} - {what}")

try:
    summary = json.load(open(summary_file))
except (OSError, ValueError) as error:
    check(f"the demo wrote its summary ({error})", False)
    sys.exit(1)

recordings = summary["recordings"]
by_file = {r["file"]: r for r in recordings}
agent = summary["agent"]
processes = {p["name"]: p for p in summary["processes"]}

check(f"demo ends with status 0 (was {status}, summary says {summary['exit_status']}) "
      f"within the time limit ({summary['seconds']}s)", status == 0 and summary["exit_status"] == 0)
check(f"every recording is through (outcome {summary['outcome']})", summary["outcome"] == "done")
check("the core served the three files, in name order",
      [r["file"] for r in recordings] == ["1-weather.mp3", "2-not-audio.mp3", "3-park.mp3"])
for name in ("1-weather.mp3", "3-park.mp3"):
    r = by_file.get(name, {})
    check(f"{name} was transcribed and handed over once ({r.get('state')}, {r.get('handed_over')})",
          r.get("state") == "transcribed" and r.get("handed_over") == 1 and r.get("transcription") is not None)
failure = by_file.get("2-not-audio.mp3", {})
wer = summary.get("word_error_rate") or {}
check(f"the two spoken recordings came back recognisably: word error rate {wer}",
      wer.get("words") == 13 and wer.get("errors", 99) <= 2)
check(f"the STT service failed the text file ({failure.get('state')}: {failure.get('error')})",
      failure.get("state") == "failed"
      and (failure.get("error") or "").startswith("sox could not read the upload as audio"))
results = [json.loads(line) for line in open(results_file)] if os.path.exists(results_file) else []
check("the core's results hold recordings 1 and 3, each with a text",
      [r["id"] for r in results] == ["1", "3"] and all(isinstance(r["transcription"]["text"], str) for r in results))
check(f"the agent reported the failure (warnings: {agent['warnings']})",
      "Transcription resulted with error" in agent["warnings"])
check(f"the agent logged no ERROR record ({agent['errors']})", agent["errors"] == [])
check(f"every line of the agent's log is a record ({agent['malformed_lines'][:3]})", agent["malformed_lines"] == [])
check(f"the agent stopped in order ({agent['last_info']})", agent["stopped_in_order"])
check("the peers' events were all well formed", summary["peer_events_malformed"] == [])
check(f"the demo started four processes ({list(processes)})",
      list(processes) == ["nats-server", "sandbox-stt", "sandbox-core", "agent"])
for name in ("sandbox-stt", "sandbox-core"):
    check(f"{name} wrote nothing on standard error ({processes.get(name, {}).get('stderr')!r})",
          processes.get(name, {}).get("stderr") == "")
for name in ("sandbox-stt", "sandbox-core", "agent"):
    p = processes.get(name, {})
    check(f"{name} stopped on SIGTERM with status 0 ({p.get('stopped_by')}, {p.get('exit_status')})",
          p.get("stopped_by") == "SIGTERM" and p.get("exit_status") == 0)
def process_groups():
    """The process group of every process that has not ended, as /proc shows it."""
    groups = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            stat = open(f"/proc/{pid}/stat").read()
        except OSError:
            continue
        state, _ppid, pgrp = stat[stat.rindex(")") + 2:].split()[:3]
        if state != "Z":
            groups.add(int(pgrp))
    return groups

running = process_groups()
for p in summary["processes"]:
    # The demo's own view, and one from outside: each ran in a process group of
    # its own, with whatever it started, and none of that is left.
    check(f"{p['name']} (pid {p['pid']}) is gone, with everything it started",
          p["pid"] not in running and not p["left_running"])
print(f"{checks.count(True)} passed, {checks.count(False)} failed")
sys.exit(0 if all(checks) else 1)
EOF

if ((failed)); then
  echo "--- demo output"
  cat "$tmp/demo.out"
  for f in peers.out peers.events agent.log core.err stt.err nats.log; do
    echo "--- $f (last 30 lines)"
    tail -n 30 "$work/$f" 2>/dev/null || true
  done
fi
((failed == 0))
