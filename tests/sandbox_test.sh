#!/usr/bin/env bash
# The whole chain on this machine: scripts/demo runs the agent between a real
# nats-server, sandbox-core and sandbox-stt over two spoken recordings and one
# text file posing as an MP3. Both recordings must reach the core, the text
# file must fail at the STT service and be reported by the agent, the agent
# must stop in order, and nothing the demo started may be left running.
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
  espeak-ng -v en-us -s 140 -w "$tmp/speech.wav" "$2"
  sox "$tmp/speech.wav" "$rec/$1"
  printf '%s\t%s\n' "$1" "$2" >>"$rec/sentences.tsv"
}
speak 1-weather.mp3 "The weather will be sunny tomorrow."
echo "This is a text file, not audio." >"$rec/2-not-audio.mp3"
speak 3-park.mp3 "We are going to the park today."

started=$SECONDS
status=0
"$root/scripts/demo" --no-build --build-dir "$build_dir" --recordings "$rec" --work "$work" \
  --quiet --time-limit 100 >"$tmp/demo.out" 2>&1 || status=$?
elapsed=$((SECONDS - started))

passed=0
failed=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $what"
  else
    failed=$((failed + 1))
    echo "not ok - $what"
  fi
}

not() { ! "$@"; }

results=$work/results.jsonl
log=$work/agent.log
check "demo ends with status 0 (was $status) within the time limit (${elapsed}s)" test "$status" -eq 0
check "the core received two transcriptions" test "$(wc -l <"$results" 2>/dev/null || echo 0)" -eq 2
check "they are recordings 1 and 3, each with a text" \
  test "$(sed 's/^{"id":"\([0-9]*\)","transcription":{"text":".*"}}$/\1/' "$results" 2>/dev/null | paste -sd,)" = "1,3"
check "the STT service failed the text file with status 4" \
  grep -q '^[0-9:.]* stt: job-2 status 4 (failed): sox could not read the upload as audio' "$work/peers.out"
check "the agent reported the failure" grep -q ' level=WARN msg="Transcription resulted with error"$' "$log"
check "the agent logged no ERROR record" not grep -q " level=ERROR " "$log"
check "the agent stopped in order" \
  test "$(sed -n 's/^time=[^ ]* level=INFO msg=//p' "$log" | tail -n 3 | paste -sd'|')" = \
  '"Stopping polling"|Done|"Closing NATS connection"'
check "the peers reported no trouble on standard error" test ! -s "$work/core.err" -a ! -s "$work/stt.err"
check "the demo started four processes" test "$(wc -l <"$work/pids" 2>/dev/null || echo 0)" -eq 4
while read -r name pid; do
  check "$name (pid $pid) is gone" not kill -0 "$pid" 2>/dev/null
done <"$work/pids"

if ((failed)); then
  echo "--- demo output"
  cat "$tmp/demo.out"
  for f in peers.out agent.log core.err stt.err nats.log; do
    echo "--- $f (last 30 lines)"
    tail -n 30 "$work/$f" 2>/dev/null || true
  done
fi
echo "$passed passed, $failed failed"
((failed == 0))
