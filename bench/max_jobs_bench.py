#!/usr/bin/python3
"""max_jobs_bench: recordings handed over per minute by one agent, by stt_service.max_jobs.

Starts, all on 127.0.0.1: nats-server, soak-stt (8 workers, every job done 2 s
after a worker takes it) and sandbox-core serving more small recordings than the
runs can take. Then, for each max_jobs in turn (1, 2, 4, 8), one agent with a
user of its own: after its first hand-over, the recordings the core receives
in the next SECONDS are counted, and the agent's peak resident memory (VmHWM) is
read before it is stopped. Prints one line a run and a verdict line:

  max_jobs: 1 -> 12.0 recordings/min, peak RSS 5.1 MiB
  max_jobs: 8 vs 1: 8.0x (goal >= 7x), peak RSS 5.3 MiB (goal < 16 MiB) ok

Exit status 0 when every figure was taken (a missed goal says MISSED on its
line), 1 when a part did not start. Every process is stopped by its id.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sandbox"))
from harness import free_port  # noqa: E402

WORKERS = 8
DELAY_MS = 2000
MIB_KB = 1024


class Failure(Exception):
    """A part that did not start."""


class Process:
    """One child in a session of its own, stopped by its process id."""

    def __init__(self, argv, log, cwd=None):
        with open(log, "ab") as out:
            self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, cwd=cwd,
                                          start_new_session=True)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def stop(self, grace=15):
        if self.alive():
            os.kill(self.pid, signal.SIGTERM)
            deadline = time.monotonic() + grace
            while self.alive() and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.alive():
            os.kill(self.pid, signal.SIGKILL)
        self.popen.wait()


def wait_until(seconds, what, check):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise Failure(f"{what} did not start within {seconds} s")


def line_count(path):
    try:
        return path.read_bytes().count(b"\n")
    except FileNotFoundError:
        return 0


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise Failure(f"no VmHWM for process {pid}")


def write_recordings(folder, count):
    folder.mkdir()
    for n in range(1, count + 1):
        size = 4096 + n % 4096
        body = bytes((n * 31 + i) & 0xFF for i in range(size))
        header = b"RIFF" + (36 + size).to_bytes(4, "little") + b"WAVEfmt " + \
            (16).to_bytes(4, "little") + bytes([1, 0, 1, 0]) + (8000).to_bytes(4, "little") + \
            (16000).to_bytes(4, "little") + bytes([2, 0, 16, 0]) + b"data" + size.to_bytes(4, "little")
        (folder / f"rec-{n:06d}.wav").write_bytes(header + body)


def listening_url(events):
    for line in events.read_text().splitlines() if events.exists() else []:
        try:
            event = json.loads(line)
        except ValueError:
            continue
        if event.get("event") == "listening":
            return event["url"]
    return None


def run_agent(build, work, nats_port, stt_url, max_jobs, seconds, results):
    folder = work / f"agent-max-{max_jobs}"
    folder.mkdir()
    (folder / "config.yml").write_text(
        f"nats:\n  host: 127.0.0.1\n  port: {nats_port}\n"
        f"stt_service:\n  host: {stt_url}\n  username: bench-max-{max_jobs}\n  max_jobs: {max_jobs}\n"
        "log:\n  level: info\n")
    agent = Process([str(build / "agent"), "config.yml"], folder / "log", cwd=folder)
    try:
        before = line_count(results)
        # The first hand-over ends the warm-up: connected, first jobs done.
        wait_until(60, f"the agent with max_jobs {max_jobs}", lambda: line_count(results) > before)
        start_count = line_count(results)
        start = time.monotonic()
        time.sleep(seconds)
        handed = line_count(results) - start_count
        minutes = (time.monotonic() - start) / 60
        rss = peak_rss_kib(agent.pid)
    finally:
        agent.stop()
    return handed / minutes, rss


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(Path(__file__).resolve().parent.parent / "build"))
    parser.add_argument("--seconds", type=float, default=75, help="the measured time of each run")
    parser.add_argument("--max-jobs", default="1,2,4,8")
    parser.add_argument("--work", default=None, help="keep the run's files here")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    levels = [int(v) for v in args.max_jobs.split(",")]

    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="max-jobs-bench."))
    work.mkdir(parents=True, exist_ok=True)
    processes = []
    try:
        nats_port = free_port()
        processes.append(Process(["nats-server", "-a", "127.0.0.1", "-p", str(nats_port)], work / "nats.log"))
        # More than every run can take at its best (max_jobs recordings a
        # five-second cycle), warm-up included.
        count = int(sum(12 * level * (args.seconds + 60) / 60 for level in levels)) + 100
        write_recordings(work / "recordings", count)
        events = work / "stt.events"
        processes.append(Process([str(build / "sandbox" / "soak-stt"), "--work", str(work / "uploads"), "--events",
                                  str(events), "--delay-ms", str(DELAY_MS), "--workers", str(WORKERS)],
                                 work / "stt.log"))
        stt_url = wait_until(10, "soak-stt", lambda: listening_url(events))
        results = work / "results.jsonl"
        core_events = work / "core.events"
        processes.append(Process([str(build / "sandbox" / "sandbox-core"), "--nats", f"nats://127.0.0.1:{nats_port}",
                                  "--recordings", str(work / "recordings"), "--results", str(results), "--events",
                                  str(core_events)], work / "core.log"))
        wait_until(15, "sandbox-core", lambda: core_events.exists() and b'"serving"' in core_events.read_bytes())

        rates = {}
        peak = 0
        for level in levels:
            rate, rss = run_agent(build, work, nats_port, stt_url, level, args.seconds, results)
            rates[level] = rate
            peak = max(peak, rss)
            print(f"max_jobs: {level} -> {rate:.1f} recordings/min, peak RSS {rss / MIB_KB:.1f} MiB", flush=True)
        if 1 in rates and 8 in rates:
            ratio = rates[8] / rates[1] if rates[1] else float("inf")
            ok = ratio >= 7 and peak < 16 * MIB_KB
            print(f"max_jobs: 8 vs 1: {ratio:.1f}x (goal >= 7x), peak RSS {peak / MIB_KB:.1f} MiB (goal < 16 MiB) "
                  f"{'ok' if ok else 'MISSED'}")
    except Failure as failure:
        print(f"max_jobs_bench: {failure}", file=sys.stderr)
        return 1
    finally:
        for process in reversed(processes):
            process.stop()
    print(f"max_jobs_bench: files in {work}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
