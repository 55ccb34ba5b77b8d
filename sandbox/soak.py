#!/usr/bin/python3
"""soak: many agents on a three-node NATS cluster under faults drawn from a seed.

Starts, all on 127.0.0.1: a three-node nats-server cluster, sandbox-core (hands
out M small recordings, each once, and records every hand-over), soak-stt (one
STT service for every agent's user; "transcribes" into a digest of the bytes and
misbehaves on request) and K agents, each with its own STT user and its own
broker node (the core's node is never an agent's). Then, for the given minutes,
one fault every few seconds, drawn from the seed: a broker node killed and
restarted, the core paused past a hand-over's time-out, the STT service
answering 500 or 503, breaking replies off, stalling them, failing jobs, busy
(every upload answered 429 with a Retry-After) or restarted (refusing
connections for a while, then with every job forgotten), an agent SIGKILLed and
restarted, an agent stopped with SIGTERM during an upload and restarted. A
quiet period lets the work drain, everything is stopped by its process id, and
the run is judged:

  lost         handed out, never handed back, and no fault explains it
  corrupted    a transcription that is not the digest of its recording
  removed      a job removed at the STT service before the core held its text
  duplicates   handed back more than once with no fault to explain it
  memory       an agent's resident memory grew by 1 MiB or more in one life

Each lost recording gets a cause (LOSS_CLASSES); --fail-on names the causes
that fail the run even where a fault explains them. --slow-core adds the fault
of a core that answers task requests late (off by default). Every agent has a
state file (--no-state-files: none) and stt_service.failed_job_retries 2
(--failed-job-retries N; 0 leaves the key out).

Exit status: 0 when every invariant holds, 1 when one does not (or a part did
not start), 2 for a wrong argument. The run's files (logs, events, report.json
with the verdict and the figures) go to --work, which is kept, or to a new
folder under $TMPDIR, which is removed after a run that passed.

Needs only Python's standard library; scripts/soak builds and runs it.
"""

import argparse
import dataclasses
import heapq
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

from harness import Follower, free_port, group_members, parse_logfmt, parse_time, port_open

DONE, FAILED = 3, 4
POLL_SECONDS = 5  # the agent's poll period
HAND_OVER_TIMEOUT = 10  # the agent's time-out of a request to the core
SLOW_CORE_SECONDS = (6, 15)  # a slow core's delay of a task reply: longer than the agent's 5 s wait
MIB_KB = 1024
STT_RESTART_DOWN = (5, 20)  # a restarted STT service refuses connections this long, then has forgotten every job
STT_BUSY_SPELL, STT_BUSY_RETRY_AFTER = (30, 120), (5, 30)  # a busy spell's length and its replies' Retry-After
# A restarted agent takes the answers to its earlier lives' requests that come from its subscription (its
# connection, and this long for the broker to learn of it) until this long after its start.
LATE_TAKE_SUBSCRIBED, LATE_TAKE_WINDOW = 1.0, 120
GIVE_UP = "Giving up upload; re-queue the recording at the core"

UPLOADED_PREFIX = "Transcription of file "
UPLOAD_ERRORS = ("Could not request transcription", "Could not read response body",
                 GIVE_UP,
                 "Recording not uploaded; re-queue it at the core")


class Failure(Exception):
    """A part that did not start; the text says which and why."""


def fnv1a64(data):
    h = 0xcbf29ce484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"fnv1a64:{h:016x}"


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# ---------------------------------------------------------------- processes

class Process:
    """One child in a session of its own, stopped by its process id."""

    def __init__(self, name, argv, out, err, cwd=None):
        self.name = name
        self.started = time.time()
        self.ended = None
        self.end_kind = None
        self.status = None
        with open(out, "ab") as o, open(err, "ab") as e:
            self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=o, stderr=e, cwd=cwd,
                                          start_new_session=True)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def reap(self, kind):
        if self.ended is None and not self.alive():
            self.ended = time.time()
            self.end_kind = self.end_kind or kind
            self.status = self.popen.returncode

    def stop(self, grace):
        """SIGTERM, up to `grace` seconds, then SIGKILL for the whole group."""
        if self.alive():
            self.end_kind = self.end_kind or "SIGTERM at the end"
            os.kill(self.pid, signal.SIGCONT)
            os.kill(self.pid, signal.SIGTERM)
            deadline = time.monotonic() + grace
            while self.alive() and time.monotonic() < deadline:
                time.sleep(0.05)
        if self.alive() or group_members(self.pid):
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.popen.wait()
        self.reap("ended on its own")


@dataclasses.dataclass
class Fault:
    kind: str
    target: str
    start: float
    end: float = None
    detail: str = ""

    def covers(self, t, before=0.0, after=0.0):
        end = self.end if self.end is not None else float("inf")
        return self.start - before <= t <= end + after


@dataclasses.dataclass
class Life:
    """One incarnation of an agent."""
    process: Process
    log: Path
    rss: list = dataclasses.field(default_factory=list)  # (time, kB)


class Soak:
    def __init__(self, args, build, work):
        self.args = args
        self.build = build
        self.work = work
        self.rng = random.Random(args.seed)
        self.t0 = time.time()
        self.nodes = []  # (client port, cluster port)
        self.node_procs = [None, None, None]
        self.node_starts = [0, 0, 0]
        self.core = None
        self.stt = None
        self.stt_url = None
        self.stt_control = None
        self.agents = []  # list of lists of Life
        self.agent_node = []
        self.faults = []
        self.planned_end = None  # the schedule's end, set when it starts
        self.busy = set()
        self.use_servers = False
        self.stt_events = Follower(work / "stt.events")
        self.stt_seen = []  # parsed STT events, as read
        self.stopped = False
        self.trial = None

    # ------------------------------------------------------------ starting

    def start_node(self, i):
        client, cluster = self.nodes[i]
        routes = ",".join(f"nats://127.0.0.1:{c}" for j, (_, c) in enumerate(self.nodes) if j != i)
        self.node_starts[i] += 1
        log = self.work / f"nats-{i}.log"
        self.node_procs[i] = Process(f"nats-{i}", [
            "nats-server", "-a", "127.0.0.1", "-p", str(client), "--cluster", f"nats://127.0.0.1:{cluster}",
            "--cluster_name", "soak", "--routes", routes], log, log)

    def wait_until(self, seconds, ready, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if ready():
                return
            time.sleep(0.05)
        raise Failure(f"{what} did not come up within {seconds} s")

    def write_recordings(self, count):
        folder = self.work / "recordings"
        folder.mkdir()
        data_rng = random.Random(self.args.seed * 7919 + 1)
        for n in range(1, count + 1):
            size = data_rng.randrange(2048, 16384)
            body = bytes(data_rng.getrandbits(8) for _ in range(size))
            header = b"RIFF" + (36 + size).to_bytes(4, "little") + b"WAVEfmt " + \
                (16).to_bytes(4, "little") + bytes([1, 0, 1, 0]) + (8000).to_bytes(4, "little") + \
                (16000).to_bytes(4, "little") + bytes([2, 0, 16, 0]) + b"data" + size.to_bytes(4, "little")
            (folder / f"rec-{n:06d}.wav").write_bytes(header + body)
        return folder

    def agent_config(self, i):
        client = self.nodes[self.agent_node[i]][0]
        text = f"nats:\n  host: 127.0.0.1\n  port: {client}\n"
        if self.use_servers:
            # Every node, the agent's own first.
            order = [self.agent_node[i]] + [j for j in range(3) if j != self.agent_node[i]]
            text += "  servers:\n" + "".join(f"    - nats://127.0.0.1:{self.nodes[j][0]}\n" for j in order)
        text += f"stt_service:\n  host: {self.stt_url}\n  username: soak-agent-{i + 1}\n"
        if self.args.max_jobs is not None:
            text += f"  max_jobs: {self.args.max_jobs}\n"
        if self.args.failed_job_retries:
            text += f"  failed_job_retries: {self.args.failed_job_retries}\n"
        if self.args.state_files:
            # In the agent's folder, kept across its lives.
            text += f"state:\n  file: {self.work / f'agent-{i + 1}' / 'state.json'}\n"
        return text

    def try_servers(self):
        """Whether this agent takes nats.servers: a trial whose host and port name a closed port and whose
        server list names a live node; it connects only when it reads the list."""
        trial = self.work / "trial"
        trial.mkdir()
        (trial / "config.yml").write_text(
            f"nats:\n  host: 127.0.0.1\n  port: {free_port()}\n  servers:\n"
            f"    - nats://127.0.0.1:{self.nodes[1][0]}\n"
            f"stt_service:\n  host: {self.stt_url}\n  username: soak-trial\n")
        process = self.trial = Process("trial", [str(self.build / "agent"), "config.yml"], trial / "out",
                                       trial / "log", cwd=trial)
        follower = Follower(trial / "log")
        connected = None
        deadline = time.monotonic() + 10
        while connected is None and time.monotonic() < deadline:
            for line in follower.new_lines():
                record = parse_logfmt(line) or {}
                if record.get("msg") == "Connected to NATS":
                    connected = True
                elif record.get("level") == "ERROR":
                    connected = False
            if not process.alive() and connected is None:
                connected = False
            time.sleep(0.05)
        process.stop(30)
        return bool(connected)

    def start_agent(self, i):
        folder = self.work / f"agent-{i + 1}"
        folder.mkdir(mode=0o755, exist_ok=True)  # refused as a state folder if others may write it
        (folder / "config.yml").write_text(self.agent_config(i))
        life_no = len(self.agents[i]) + 1
        log = folder / f"log.{life_no}"
        process = Process(f"agent-{i + 1}", [str(self.build / "agent"), "config.yml"], folder / "out", log,
                          cwd=folder)
        self.agents[i].append(Life(process, log))

    def agent(self, i):
        return self.agents[i][-1].process

    def start(self):
        for _ in range(3):
            self.nodes.append((free_port(), free_port()))
        for i in range(3):
            self.start_node(i)
        for i in range(3):
            self.wait_until(15, lambda: port_open(self.nodes[i][0]), f"nats node {i}")

        count = self.args.recordings
        if count is None:
            # More than the run can take: every agent max_jobs recordings per poll period, and some.
            per_period = self.args.agents * (self.args.max_jobs or 1)
            count = int(self.args.minutes * 60 / POLL_SECONDS * per_period * 1.2) + 20
        recordings = self.write_recordings(count)
        self.recording_count = count

        # A port below the ephemeral range: a restart fault closes it for a while, and no outgoing connection
        # may take it meanwhile.
        self.stt = Process("soak-stt", [str(self.build / "sandbox" / "soak-stt"), "--work", str(self.work / "uploads"),
                                        "--events", str(self.work / "stt.events"), "--delay-ms",
                                        str(self.args.stt_delay_ms), "--workers", "4",
                                        "--listen", f"127.0.0.1:{free_port()}"],
                           self.work / "stt.out", self.work / "stt.err")
        self.wait_until(10, lambda: self.read_stt() or self.stt_url is not None, "soak-stt")

        self.core = Process("sandbox-core", [
            str(self.build / "sandbox" / "sandbox-core"), "--nats", f"nats://127.0.0.1:{self.nodes[0][0]}",
            "--recordings", str(recordings), "--results", str(self.work / "results.jsonl"), "--events",
            str(self.work / "core.events"), "--drain-file", str(self.work / "drain"),
            "--slow-file", str(self.work / "slow")],
            self.work / "core.out", self.work / "core.err")
        core_events = self.work / "core.events"
        self.wait_until(15, lambda: core_events.exists() and b'"serving"' in core_events.read_bytes(),
                        "sandbox-core")

        self.use_servers = self.try_servers()
        for i in range(self.args.agents):
            self.agent_node.append(1 + i % 2)
            self.agents.append([])
            self.start_agent(i)

    def read_stt(self):
        for line in self.stt_events.new_lines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            self.stt_seen.append(event)
            if event.get("event") == "listening":
                self.stt_url, self.stt_control = event["url"], event["control"]
        return False

    def stt_fault(self, mode, seconds, arg=""):
        body = f"{mode} {seconds:.1f} {arg}".strip().encode()
        request = urllib.request.Request(self.stt_control + "/soak/fault", data=body, method="POST")
        try:
            # A restart answers once the replies under way have ended.
            with urllib.request.urlopen(request, timeout=15) as reply:
                reply.read()
        except OSError as error:
            raise Failure(f"soak-stt did not take the fault \"{body.decode()}\": {error}") from error

    # ------------------------------------------------------------ faults

    def now(self):
        return time.time()

    def fault_node(self, i):
        fault = Fault("nats node killed and restarted", f"nats-{i}", self.now())
        self.faults.append(fault)
        node = self.node_procs[i]
        node.end_kind = "SIGKILL (fault)"
        node.signal(signal.SIGKILL)
        node.popen.wait()
        node.reap("SIGKILL (fault)")
        yield self.rng.uniform(2, 6)
        self.start_node(i)
        deadline = self.now() + 15
        while not port_open(self.nodes[i][0]) and self.now() < deadline:
            yield 0.1
        fault.end = self.now()

    def fault_core_pause(self):
        seconds = self.rng.uniform(HAND_OVER_TIMEOUT + 1, HAND_OVER_TIMEOUT + 5)
        fault = Fault("core paused", "sandbox-core", self.now(), detail=f"{seconds:.1f} s")
        self.faults.append(fault)
        self.core.signal(signal.SIGSTOP)
        yield seconds
        self.core.signal(signal.SIGCONT)
        fault.end = self.now()

    def fault_core_slow(self):
        """The core answers every task request after 6 to 15 s (past the
        request's 5 s wait) for a while; its other requests as usual."""
        seconds = self.rng.uniform(15, 30)
        fault = Fault("core slow", "sandbox-core", self.now(), detail=f"{seconds:.1f} s")
        self.faults.append(fault)
        slow = self.work / "slow"
        slow.write_text(f"{SLOW_CORE_SECONDS[0]} {SLOW_CORE_SECONDS[1]}\n")
        yield seconds
        slow.unlink(missing_ok=True)
        # The answers still on their way count as the fault's too.
        yield SLOW_CORE_SECONDS[1]
        fault.end = self.now()

    def fault_stt(self, mode):
        seconds = self.rng.uniform(3, 8)
        arg = ""
        if mode == "stall":
            arg = str(self.rng.randrange(12, 25))  # below the agent's stall bound of 60 s
        fault = Fault(f"stt {mode}", "soak-stt", self.now(), detail=f"{seconds:.1f} s" + (f", {arg} s" if arg else ""))
        self.faults.append(fault)
        self.stt_fault(mode, seconds, arg)
        yield seconds
        # A stalled reply still waits out its stall after the window.
        fault.end = self.now() + (int(arg) if arg else 0)

    def fault_stt_restart(self):
        """The STT service restarts: connections refused for a while, then an empty job list. soak-stt
        writes a "forgotten" event for each job it dropped."""
        seconds = self.rng.uniform(*STT_RESTART_DOWN)
        fault = Fault("stt restarted, every job forgotten", "soak-stt", self.now(), detail=f"down {seconds:.1f} s")
        self.faults.append(fault)
        seen = len(self.stt_seen)
        self.stt_fault("restart", seconds)
        yield seconds
        deadline = self.now() + 15
        while self.now() < deadline:
            self.read_stt()
            if any(e.get("event") == "restarted" for e in self.stt_seen[seen:]):
                break
            yield 0.1
        fault.end = self.now()

    def fault_stt_busy(self):
        """Every upload answered 429 with a Retry-After for a while; polls and removals as usual."""
        seconds = self.rng.uniform(*STT_BUSY_SPELL)
        retry_after = self.rng.randint(*STT_BUSY_RETRY_AFTER)
        # Over by the schedule's end, as the other faults nearly are, unless that leaves less than the shortest.
        seconds = min(seconds, max(STT_BUSY_SPELL[0], self.planned_end - self.now()))
        fault = Fault("stt busy (429)", "soak-stt", self.now(), detail=f"{seconds:.1f} s, Retry-After {retry_after} s")
        self.faults.append(fault)
        self.stt_fault("busy", seconds, str(retry_after))
        # The last refusal's Retry-After runs past the spell.
        yield seconds + retry_after
        fault.end = self.now()

    def fault_agent_kill(self, i):
        fault = Fault("agent SIGKILLed and restarted", f"agent-{i + 1}", self.now())
        self.faults.append(fault)
        process = self.agent(i)
        process.end_kind = "SIGKILL (fault)"
        process.signal(signal.SIGKILL)
        process.popen.wait()
        process.reap("SIGKILL (fault)")
        yield self.rng.uniform(1, 3)
        self.start_agent(i)
        fault.end = self.now()

    def fault_agent_term(self, i):
        user = f"soak-agent-{i + 1}"
        window = 3 * POLL_SECONDS
        fault = Fault("agent stopped (SIGTERM) during an upload and restarted", f"agent-{i + 1}", self.now())
        self.faults.append(fault)
        seen = len(self.stt_seen)
        self.stt_fault("upload-stall", window, user)
        deadline = self.now() + window
        caught = None
        while caught is None and self.now() < deadline:
            self.read_stt()
            for event in self.stt_seen[seen:]:
                if event.get("event") == "faulted" and event.get("mode") == "upload-stall" and \
                        event.get("user") == user:
                    caught = event.get("recording")
            seen = len(self.stt_seen)
            if caught is None:
                yield 0.05
        process = self.agent(i)
        if caught is None:
            fault.detail = "no upload came in its window; not stopped"
            fault.end = self.now()
            return
        fault.detail = f"upload of recording {caught}"
        process.end_kind = "SIGTERM (fault)"
        process.signal(signal.SIGTERM)
        deadline = self.now() + 90
        while process.alive() and self.now() < deadline:
            yield 0.1
        if process.alive():
            fault.detail += "; still running 90 s after SIGTERM, killed"
            process.end_kind = "SIGKILL (fault)"
            process.signal(signal.SIGKILL)
        process.popen.wait()
        process.reap("SIGTERM (fault)")
        yield 1
        self.start_agent(i)
        fault.end = self.now()

    def draw_fault(self):
        """The next fault, a generator of waits, or None when every target is busy."""
        choices = []
        for i in range(3):
            if f"nats-{i}" not in self.busy and not any(n.startswith("nats-") for n in self.busy):
                choices.append((f"nats-{i}", lambda i=i: self.fault_node(i), 1))
        if "core" not in self.busy:
            choices.append(("core", self.fault_core_pause, 3))
            if self.args.slow_core:
                choices.append(("core", self.fault_core_slow, 2))
        if "stt" not in self.busy:
            for mode in ("500", "503", "reset", "stall", "fail"):
                choices.append(("stt", lambda mode=mode: self.fault_stt(mode), 1.2))
            choices.append(("stt", self.fault_stt_restart, 1.2))
            # A long spell: drawn less often.
            choices.append(("stt", self.fault_stt_busy, 0.5))
        for i in range(self.args.agents):
            if f"agent-{i}" not in self.busy:
                choices.append((f"agent-{i}", lambda i=i: self.fault_agent_kill(i), 1.0))
                choices.append((f"agent-{i}", lambda i=i: self.fault_agent_term(i), 1.0))
        if not choices:
            return None
        target, make, _ = self.rng.choices(choices, weights=[c[2] for c in choices])[0]
        return target, make()

    # ------------------------------------------------------------ the run

    def sample_rss(self):
        t = self.now()
        for lives in self.agents:
            life = lives[-1]
            if life.process.alive():
                kb = rss_kb(life.process.pid)
                if kb is not None:
                    life.rss.append((t, kb))

    def run(self):
        schedule_end = self.planned_end = self.t0 + self.args.minutes * 60
        running = []  # (wake time, seq, target, generator)
        seq = 0
        next_fault = self.now() + self.rng.uniform(3, 6)
        next_sample = 0
        while self.now() < schedule_end or running:
            t = self.now()
            self.read_stt()
            if t >= next_sample:
                self.sample_rss()
                next_sample = t + 2
            if t >= next_fault and t < schedule_end:
                drawn = None if self.args.no_faults else self.draw_fault()
                next_fault = t + self.rng.uniform(3, 6)
                if drawn:
                    target, generator = drawn
                    self.busy.add(target)
                    heapq.heappush(running, (t, seq, target, generator))
                    seq += 1
            while running and running[0][0] <= self.now():
                _, s, target, generator = heapq.heappop(running)
                try:
                    wait = next(generator)
                    heapq.heappush(running, (self.now() + wait, s, target, generator))
                except StopIteration:
                    self.busy.discard(target)
            for i, lives in enumerate(self.agents):
                process = lives[-1].process
                if not process.alive() and f"agent-{i}" not in self.busy and process.ended is None:
                    process.reap("ended on its own")
            time.sleep(0.05)
        self.schedule_end = self.now()
        (self.work / "drain").touch()
        self.drain()

    def pending_at_stt(self):
        jobs = {}
        for event in self.stt_seen:
            if event.get("event") == "job":
                jobs[event["job"]] = event.get("status")
            elif event.get("event") in ("removed", "forgotten"):
                jobs.pop(event["job"], None)
        return [j for j, status in jobs.items() if status != FAILED]

    def drain(self):
        deadline = self.now() + self.args.quiet
        quiet_since = None
        while self.now() < deadline:
            self.read_stt()
            self.sample_rss()
            idle = not self.pending_at_stt()
            if idle and quiet_since is None:
                quiet_since = self.now()
            elif not idle:
                quiet_since = None
            # Three poll periods with nothing at the service: every agent has seen "no task left", and has found
            # a job a restart forgot (two polls without it) and uploaded it again.
            if quiet_since is not None and self.now() - quiet_since >= 3 * POLL_SECONDS + 1:
                break
            time.sleep(0.5)
        self.drained = self.now()

    def stop(self):
        if self.stopped:
            return
        self.stopped = True
        self.sample_rss()
        for lives in self.agents:
            lives[-1].process.stop(90)
        for process in (self.trial, self.core, self.stt, *self.node_procs):
            if process is not None:
                process.stop(15)
        self.read_stt()


# ---------------------------------------------------------------- judging

def read_events(path):
    events = []
    if not path.exists():
        return events
    for line in path.read_bytes().splitlines():
        try:
            events.append(json.loads(line))
        except ValueError:
            pass
    return events


def read_records(path):
    records = []
    for line in path.read_bytes().splitlines():
        record = parse_logfmt(line)
        if record is not None and "msg" in record:
            record["t"] = parse_time(record.get("time"))
            records.append(record)
    return records


@dataclasses.dataclass
class Attempt:
    """One task request of one agent's life, and what came of it."""
    agent: int
    life: int
    start: float
    end: float = None
    outcome: str = "died"  # uploaded, upload-failed, held (the service busy), fetch-failed, no-task, died
    file: str = None
    job: str = None
    text: str = ""
    code: int = None  # the STT service's status, where it refused the upload
    given_up: bool = False  # the agent gave the task up after this attempt
    reason: str = None  # the give-up's reason, where its record names one

    @property
    def refused_4xx(self):
        """Given up as refused for good: by its reason, or (a record without one) by a 4xx that is not a
        time-out (408) or a busy service (429)."""
        if not self.given_up:
            return False
        if self.reason is not None:
            return self.reason == "refused"
        return self.code is not None and 400 <= self.code < 500 and self.code not in (408, 429)


# Records the agent writes from the broker client's thread whenever the connection drops or
# comes back: they say nothing of the task request under way.
CONNECTION_RECORDS = {"Disconnected from NATS", "Reconnected to NATS"}


def attempts_of(agent, life_no, records, life):
    attempts = []
    current = None
    for record in records:
        msg = record["msg"]
        if msg in CONNECTION_RECORDS:
            continue
        if msg.startswith("Giving up upload") and current is not None and current.outcome == "upload-failed":
            current.given_up, current.reason = True, record.get("reason")
        if msg.startswith("Sending "):
            current = Attempt(agent, life_no, record["t"])
            attempts.append(current)
            continue
        if current is None or current.outcome != "died":
            continue
        if msg.startswith(UPLOADED_PREFIX):
            body = msg[len(UPLOADED_PREFIX):].rstrip("\n")
            path, _, job = body.partition(" requested with id ")
            current.outcome, current.file, current.job, current.end = "uploaded", path, job, record["t"]
        elif msg in UPLOAD_ERRORS:
            current.outcome, current.end, current.text = "upload-failed", record["t"], msg
            if record.get("code", "").isdigit():
                current.code = int(record["code"])
        elif msg == "STT service busy; waiting":
            # Kept, to be uploaded once the service takes uploads again (or given up, by its id).
            current.outcome, current.end, current.text = "held", record["t"], msg
        elif msg == "VEK has no more recordings to transcribe" or record.get("level") == "WARN":
            current.outcome, current.end = "no-task", record["t"]
        elif record.get("level") == "ERROR":
            current.outcome, current.end, current.text = "fetch-failed", record["t"], msg
        elif msg == "Checking results":
            current.outcome, current.end = "no-task", record["t"]
    if current is not None and current.outcome == "died":
        current.end = life.process.ended
        current.text = life.process.end_kind or ""
    return attempts


# The longest a cycle runs under the soak's faults (a stalled exchange, hand-overs timing out): a late answer
# that came during it waits that long at most to be taken.
LONGEST_CYCLE = 60

# A broker node killed up to this long after an answer went out (it was still on its way), or before it (its
# asker had not yet resubscribed on another node), may have taken the answer with it: the broker delivers at
# most once.
NODE_LOSS_IN_FLIGHT, NODE_LOSS_RESUBSCRIBE = 0.5, 1.0


# Each lost recording's cause, as the judge classifies it. The run fails on an
# unexplained loss always, and on an explained one whose class is named with
# --fail-on.
LOSS_CLASSES = {
    "stt-failed": "every job the agent gives it (1 + failed_job_retries) failed at the STT service",
    "given-up-4xx": "its upload was given up after the STT service refused it with a 4xx",
    "given-up-busy": "its upload was given up while or after the STT service was busy (429)",
    "vanished": "its job was forgotten by a restart of the STT service, and it never reached the core",
    "answered-to-dead-agent": "the core answered while the agent that asked was dead",
    "answered-late": "the core answered after the living agent that asked had given up waiting",
    "killed-before-taking-late-answer": "the core answered late while the agent that asked was busy in a "
                                        "cycle, and the agent was SIGKILLed before it took the answer",
    "lost-by-broker": "the answer went out as a broker node died, and the broker lost it",
    "other": "another fault: an upload that failed, an agent that died holding the task, a task given up "
             "after fewer failed jobs than it takes",
    "unexplained": "no fault explains it",
}


@dataclasses.dataclass
class RunFacts:
    """What a finished run left, read once: the core's and the STT service's
    events, and every agent life's records."""
    soak: object
    handed_out: dict  # recording id -> (time, path, time the core took the request)
    received: dict  # recording id -> [(time, transcription)]
    jobs: dict  # job id -> {"recording", "user", "status", "filed", "error", "removed"}
    by_recording: dict  # recording id -> [job id]
    removals_faulted: list  # (time, user, mode) of removals answered by a fault
    attempts: list  # every Attempt of every life
    records_of: dict  # (agent, life) -> records
    uploads: dict  # file -> [uploaded Attempt]
    uploads_stalled: dict = dataclasses.field(default_factory=dict)  # recording id -> [time an upload stalled]
    late_taken: dict = dataclasses.field(default_factory=dict)  # (agent, life) -> recording ids taken late
    claimed: set = dataclasses.field(default_factory=set)  # ids of the Attempts a late answer was taken for
    taken_from_earlier_life: list = dataclasses.field(default_factory=list)  # (agent, life, recording id)
    give_ups: dict = dataclasses.field(default_factory=dict)  # recording id -> [give-up record, with agent, life]
    busy_refused: dict = dataclasses.field(default_factory=dict)  # recording id -> [time of a 429]

    def fault_near(self, t, kinds=None, before=2.0, after=2.0, target=None):
        for fault in self.soak.faults:
            if kinds and not any(fault.kind.startswith(k) for k in kinds):
                continue
            if target and fault.target != target:
                continue
            if fault.covers(t, before, after):
                return fault
        return None

    def describe(self, fault):
        return f"{fault.kind} ({fault.target}{', ' + fault.detail if fault.detail else ''}) at " \
               f"{fault.start - self.soak.t0:.1f} s"


def read_run(soak):
    work = soak.work
    handed_out, received = {}, {}
    for event in read_events(work / "core.events"):
        t = parse_time(event.get("time"))
        if event.get("event") == "task":
            # A late answer carries its delay: the request was taken that long before.
            handed_out[str(event["id"])] = (t, event["file"], t - event.get("delay_ms", 0) / 1000)
        elif event.get("event") == "transcription":
            received.setdefault(event["id"], []).append((t, event.get("transcription")))

    jobs, by_recording, removals_faulted, uploads_stalled, busy_refused = {}, {}, [], {}, {}
    for event in read_events(work / "stt.events"):
        kind = event.get("event")
        t = parse_time(event.get("time"))
        if kind == "job":
            job = jobs.setdefault(event["job"], {"recording": event["recording"], "user": event["user"]})
            job["status"] = event["status"]
            job.setdefault("filed", t)
            if event["status"] == FAILED:
                job["error"] = event.get("error")
            by_recording.setdefault(event["recording"], [])
            if event["job"] not in by_recording[event["recording"]]:
                by_recording[event["recording"]].append(event["job"])
        elif kind == "removed":
            jobs.setdefault(event["job"], {"recording": event["recording"], "user": event["user"]})["removed"] = t
        elif kind == "forgotten":
            # A restart of the service dropped it, whatever its status.
            jobs.setdefault(event["job"], {"recording": event["recording"], "user": event["user"],
                                           "status": event.get("status"), "filed": t})["forgotten"] = t
        elif kind == "faulted" and event.get("path") == "/remove":
            removals_faulted.append((t, event.get("user"), event.get("mode")))
        elif kind == "faulted" and event.get("path") == "/transcribe" and event.get("mode") == "stall":
            uploads_stalled.setdefault(event.get("recording"), []).append(t)
        elif kind == "faulted" and event.get("mode") == "busy":
            busy_refused.setdefault(event.get("recording"), []).append(t)

    attempts, records_of = [], {}
    for i, lives in enumerate(soak.agents):
        for n, life in enumerate(lives, 1):
            records_of[(i, n)] = read_records(life.log)
            attempts += attempts_of(i, n, records_of[(i, n)], life)
    uploads = {}
    for attempt in attempts:
        if attempt.outcome == "uploaded":
            uploads.setdefault(attempt.file, []).append(attempt)
    run = RunFacts(soak, handed_out, received, jobs, by_recording, removals_faulted, attempts, records_of, uploads,
                   uploads_stalled, busy_refused=busy_refused)
    # Each task a life took late answered one of its own requests that timed out (the one sent when the core
    # took the request), or, with a state file, one of an earlier life's: one asked for before the life started,
    # or for which the life has no request of its own left. The requests of its own are accounted for.
    for (agent, life), records in records_of.items():
        taken = [r["id"] for r in records if r["msg"] == "Task answered late; holding it" and r.get("id")]
        run.late_taken[(agent, life)] = set(taken)
        started = next((r["t"] for r in records if r["t"]), None)
        own = [a for a in attempts if a.agent == agent and a.life == life and a.outcome == "fetch-failed"]
        for rid in sorted((r for r in taken if r in handed_out), key=lambda r: handed_out[r][2]):
            asked = handed_out[rid][2]
            earlier = life > 1 and started is not None and asked < started
            mine = [] if earlier else [a for a in own if id(a) not in run.claimed and a.start <= asked + 0.2]
            if mine:
                run.claimed.add(id(min(mine, key=lambda a: abs(a.start - asked))))
            elif life > 1:
                run.taken_from_earlier_life.append((agent, life, rid))
        for record in records:
            if record["msg"] == GIVE_UP and record.get("id"):
                run.give_ups.setdefault(record["id"], []).append(dict(record, agent=agent, life=life))
    return run


def upload_record_counts(run):
    counts = {"retrying": 0, "already_there": 0, "given_up": 0, "not_uploaded_at_stop": 0, "vanished": 0,
              "failed_again": 0, "busy_waits": 0, "given_up_by_reason": {}}
    for records in run.records_of.values():
        for record in records:
            counts["retrying"] += record["msg"] == "Retrying upload"
            counts["already_there"] += record["msg"] == "Upload already at the STT service"
            counts["given_up"] += record["msg"].startswith("Giving up upload")
            counts["not_uploaded_at_stop"] += record["msg"].startswith("Recording not uploaded")
            counts["vanished"] += record["msg"] == "Job vanished from the STT service; uploading again"
            counts["failed_again"] += record["msg"] == "Uploading again after a failed transcription"
            counts["busy_waits"] += record["msg"] == "STT service busy; waiting"
            if record["msg"] == GIVE_UP:
                reason = record.get("reason", "(none)")
                counts["given_up_by_reason"][reason] = counts["given_up_by_reason"].get(reason, 0) + 1
    return counts


def _failed_job_retries(run):
    return getattr(run.soak.args, "failed_job_retries", 0) or 0


def _job_cause(run, rid):
    """What became of the recording's jobs at the STT service, and of the agent's last give-up of it (its
    record's reason), where that explains the loss: every job it takes failed during the faults that fail
    jobs (stt-failed), fewer of them (other), a job forgotten by a restart (vanished), an upload given up while
    or after the service was busy (given-up-busy)."""
    jobs = [(j, run.jobs[j]) for j in run.by_recording.get(rid, [])]
    failed = [(j, job) for j, job in jobs if job.get("status") == FAILED]
    windows = [run.fault_near(job["filed"], ["stt fail"], 1, 1) for _, job in failed]
    failed_in_faults = bool(failed) and all(windows)
    takes = 1 + _failed_job_retries(run)
    if failed_in_faults and len(failed) >= takes:
        return "stt-failed", (f"all {len(failed)} of its jobs failed at the STT service "
                              f"({', '.join(j for j, _ in failed)}: {failed[-1][1].get('error')}); "
                              f"{run.describe(windows[-1])}")
    gives = run.give_ups.get(rid, [])
    give_up = gives[-1] if gives else None
    reason = give_up.get("reason") if give_up else None
    who = f"agent-{give_up['agent'] + 1} gave it up ({reason or 'no reason given'})" if give_up else None
    # A failed job that a restart dropped counts as failed: the agent had its verdict.
    forgotten = [(j, job) for j, job in jobs if "forgotten" in job and job.get("status") != FAILED]
    if forgotten and (give_up is None or reason == "vanished"):
        j, job = forgotten[-1]
        restart = run.fault_near(job["forgotten"], ["stt restarted"], 1, 1)
        if restart is not None:
            return "vanished", (f"{j} forgotten by the STT service's restart "
                                f"{'and ' + who if who else 'and never uploaded again'}; {run.describe(restart)}")
    if give_up is not None and reason not in ("failed_job", "vanished", "bad_name", "refused"):
        busy = run.fault_near(give_up["t"], ["stt busy"], 0, LONGEST_CYCLE)
        refused = [t for t in run.busy_refused.get(rid, []) if t <= give_up["t"]]
        fault = busy or (run.fault_near(refused[-1], ["stt busy"], 1, 1) if refused else None)
        if fault is not None:
            return "given-up-busy", (f"{who}{'; uploads answered 429: ' + str(len(refused)) if refused else ''}"
                                     f"; {run.describe(fault)}")
    if failed_in_faults and (give_up is None or reason == "failed_job"):
        return "other", (f"{len(failed)} of its jobs failed at the STT service ({', '.join(j for j, _ in failed)}), "
                         f"fewer than the {takes} it takes, and "
                         f"{who if who else 'it was not uploaded again'}; {run.describe(windows[-1])}")
    return None


def _error_reply_cause(run, path):
    """An upload whose 500 or 503 reply the agent took for a job id."""
    for attempt in run.uploads.get(path, []):
        if not attempt.job.startswith("job-"):
            fault = run.fault_near(attempt.end, ["stt 500", "stt 503"], 1, 1)
            if fault is not None:
                return "other", (f"agent-{attempt.agent + 1} took the STT service's error reply "
                                 f"\"{attempt.job}\" for a job id ({run.describe(fault)})")
    return None


def _paused_burst_request(run, rid, t):
    """The request that a paused core's answer at `t` went to, or None. Resumed,
    the core answers the requests that queued while it was paused in the order
    they came, all at once: the burst's answers, in id order, go to the requests
    sent during the pause, in time order. Taken only when every answer of the
    burst that an agent took late agrees with that order."""
    pause = run.fault_near(t, ["core paused"], 1, 0.5)
    if pause is None:
        return None
    burst = sorted((int(other) for other, (u, _, asked) in run.handed_out.items()
                    if abs(u - t) < 0.005 and asked == u))
    sent = sorted((a for a in run.attempts if pause.start <= a.start < t), key=lambda a: a.start)
    if len(burst) < 2 or int(rid) not in burst:
        return None
    pairs = dict(zip(burst, sent))
    for (agent, life), taken in run.late_taken.items():
        for other in taken:
            if other.isdigit() and int(other) in pairs and \
                    (pairs[int(other)].agent, pairs[int(other)].life) != (agent, life):
                return None
    return pairs.get(int(rid))


def _died_at(run, agent, life):
    """When a life stopped listening, or None while it lived to the end: a SIGKILL's fault starts as the signal
    is sent; a stopping agent has stopped listening by its "Done"; the life's end is noted once the process is
    gone."""
    life_ended = run.soak.agents[agent][life - 1].process.ended
    kill = run.fault_near(life_ended, ["agent SIGKILLed"], 1, 2, f"agent-{agent + 1}") \
        if life_ended is not None else None
    done = next((r["t"] for r in run.records_of.get((agent, life), []) if r.get("msg") == "Done" and r.get("t")), None)
    return min((x for x in (kill.start if kill else None, done, life_ended) if x is not None), default=None)


def _listening_life(run, agent, life, t):
    """With state files, a life of `agent` after `life` that listened at `t` on the reply subjects its lives
    share: from its connection (and the broker's learning of it) to LATE_TAKE_WINDOW after its start, while it
    lived. As (life, time it connected), or None."""
    if not getattr(run.soak.args, "state_files", False):
        return None
    for n in range(life + 1, len(run.soak.agents[agent]) + 1):
        records = run.records_of.get((agent, n), [])
        started = next((r["t"] for r in records if r["t"]), None)
        connected = next((r["t"] for r in records if r["msg"] == "Connected to NATS" and r["t"]), None)
        if started is None or connected is None:
            continue
        until = min(x for x in (started + LATE_TAKE_WINDOW, _died_at(run, agent, n)) if x is not None)
        if connected + LATE_TAKE_SUBSCRIBED <= t <= until:
            return n, connected
    return None


def _task_request_cause(run, t, asked, rid=None):
    """The task request that the core's reply at `t` answered (the core took it
    at `asked`, which is `t` unless the core says it answered late), and why no
    upload followed it."""
    paired = _paused_burst_request(run, rid, t) if rid is not None and asked == t else None
    if paired is not None:
        candidates = [paired] if paired.outcome in ("upload-failed", "fetch-failed", "died") else []
        if not candidates:
            return None
    elif asked < t:
        # The core says when it took the request: the request is the one sent then, whatever its agent did
        # while the core held the answer.
        candidates = [a for a in run.attempts if a.outcome in ("upload-failed", "fetch-failed", "died")
                      and asked - 1.0 <= a.start <= asked + 0.2 and id(a) not in run.claimed]
    else:
        candidates = [a for a in run.attempts if a.outcome in ("upload-failed", "fetch-failed", "died")
                      and a.start - 0.2 <= t and (a.end is None or a.end + 0.2 >= t)]
    if not candidates:
        # The core answered after the agent gave up waiting (it was paused or slow, or the broker lost
        # the reply): the request that timed out started up to the time-out before. Or its agent was
        # killed while it waited, and the core answered later still.
        candidates = [a for a in run.attempts if a.start - 0.2 <= t <= a.start + HAND_OVER_TIMEOUT + 60
                      and (a.outcome == "fetch-failed" or
                           (a.outcome == "died" and a.end is not None and a.end - a.start <= HAND_OVER_TIMEOUT))]
    delays = ["core paused", "core slow", "nats node"]
    for attempt in sorted(candidates, key=lambda a: abs(a.start - asked)):
        agent = f"agent-{attempt.agent + 1}"
        life_ended = run.soak.agents[attempt.agent][attempt.life - 1].process.ended
        # The core writes its task event as it sends the answer (before it, or a late one right after): a life
        # killed, stopped or ended before the event was dead when the answer went out.
        died_at = _died_at(run, attempt.agent, attempt.life)
        asker_dead = attempt.outcome in ("died", "fetch-failed") and died_at is not None and died_at < t
        if asker_dead:
            killed = run.fault_near(life_ended, ["agent SIGKILLed", "agent stopped"], 1, 2, agent)
            delayed = run.fault_near(t, delays, HAND_OVER_TIMEOUT + 2, 5)
            fault = killed and delayed
            cause = "answered-to-dead-agent"
            how = "while it waited" if attempt.outcome == "died" else f"after it gave up waiting ({attempt.text})"
            text = (f"asked for by {agent}, which ended ({run.soak.agents[attempt.agent][attempt.life - 1].process.end_kind}) "
                    f"{how}; answered later" + (f" ({run.describe(killed)})" if killed else ""))
            taker = next((n for n in range(attempt.life + 1, len(run.soak.agents[attempt.agent]) + 1)
                          if rid in run.late_taken.get((attempt.agent, n), ())), None)
            listening = _listening_life(run, attempt.agent, attempt.life, t)
            if taker is not None:
                # Its next life took the answer: what became of the task after is the cause.
                cause, fault = "other", killed or delayed
                text += f"; {agent}'s life {taker} took it late, and lost it"
            elif listening is not None:
                # A later life listened on the reply subjects the lives share: it should have taken it.
                cause, fault = "answered-late", delayed or killed
                text += (f", while {agent}'s life {listening[0]} listened (connected "
                         f"{t - listening[1]:.1f} s before), and no life took it")
        elif attempt.outcome == "died":
            fault = run.fault_near(attempt.end or t, ["agent SIGKILLed", "agent stopped"], 1, 2, agent)
            cause = "other"
            text = f"fetched by {agent}, which ended ({attempt.text}) before its upload"
        elif attempt.outcome == "upload-failed":
            fault = run.fault_near(attempt.end, ["stt", "agent stopped"], 2, 2)
            cause = "given-up-4xx" if attempt.refused_4xx else "other"
            text = f"{agent} could not upload it: {attempt.text}"
        else:
            fault = run.fault_near(t, delays, HAND_OVER_TIMEOUT + 2, 5) or \
                run.fault_near(attempt.end, delays, HAND_OVER_TIMEOUT + 2, 5)
            life = run.soak.agents[attempt.agent][attempt.life - 1].process
            node = next((f for f in run.soak.faults if f.kind.startswith("nats node killed")
                         and -NODE_LOSS_RESUBSCRIBE <= f.start - t <= NODE_LOSS_IN_FLIGHT), None)
            if node is not None:
                fault = node
                cause = "lost-by-broker"
                text = (f"handed out after the task request it answered was given up ({agent}: {attempt.text}); "
                        f"the answer went out {t - node.start:+.3f} s from the kill of {node.target}")
            # A reply that came during a long cycle waits for the cycle's end; a kill meanwhile takes it along.
            elif life_ended is not None and life_ended - t <= LONGEST_CYCLE and "SIGKILL" in (life.end_kind or ""):
                cause = "killed-before-taking-late-answer"
                text = (f"handed out after the task request it answered was given up ({agent}: {attempt.text}); "
                        f"{agent} was SIGKILLed {life_ended - t:.1f} s after the answer without having taken it")
            else:
                cause = "answered-late"
                text = f"handed out after the task request it answered was given up ({agent}: {attempt.text})"
        if fault is not None:
            return cause, f"{text}; {run.describe(fault)}"
    return None


def lost_recordings(run):
    """Every recording handed out but never handed back, with its cause."""
    lost = []
    for rid, (t, path, asked) in sorted(run.handed_out.items(), key=lambda kv: int(kv[0])):
        if rid in run.received:
            continue
        cause, why = _job_cause(run, rid) or _error_reply_cause(run, path) or \
            _task_request_cause(run, t, asked, rid) or ("unexplained", None)
        lost.append({"recording": rid, "file": os.path.basename(path), "handed_out_at": round(t - run.soak.t0, 3),
                     "cause": cause, "explanation": why})
    return lost


def corrupted_transcriptions(run):
    """Every transcription the core received that is not the digest of its recording."""
    corrupted = []
    digests = {}
    for rid, hand_overs in run.received.items():
        path = run.handed_out.get(rid, (None, None, None))[1]
        if path is None:
            corrupted.append({"recording": rid, "why": "never handed out"})
            continue
        if path not in digests:
            digests[path] = fnv1a64(Path(path).read_bytes())
        for _, transcription in hand_overs:
            text = transcription.get("text") if isinstance(transcription, dict) else None
            if text != digests[path]:
                corrupted.append({"recording": rid, "got": text, "want": digests[path]})
    return corrupted


def removed_before_hand_over(run):
    """Every job removed at the STT service before the core held its transcription."""
    removed_early = []
    for job_id, job in run.jobs.items():
        if "removed" not in job:
            continue
        first = min((t for t, _ in run.received.get(job["recording"], [])), default=None)
        if first is None or first > job["removed"]:
            removed_early.append({"job": job_id, "recording": job["recording"],
                                  "removed_at": round(job["removed"] - run.soak.t0, 3)})
    return removed_early


def duplicate_hand_overs(run):
    """Every recording handed back twice or more, each with what caused it."""
    duplicates = []
    for rid, hand_overs in sorted(run.received.items(), key=lambda kv: int(kv[0]) if kv[0].isdigit() else 0):
        if len(hand_overs) < 2:
            continue
        first, last = hand_overs[0][0], hand_overs[-1][0]
        users = {run.jobs[j]["user"] for j in run.by_recording.get(rid, [])}
        why = None
        for i, lives in enumerate(run.soak.agents):
            if f"soak-agent-{i + 1}" not in users:
                continue
            for n, life in enumerate(lives, 1):
                # A life that ended while its hand-over waited on the core, or before the removal.
                if life.process.ended and first - HAND_OVER_TIMEOUT - 2 <= life.process.ended <= last:
                    why = f"agent-{i + 1} restarted in between ({life.process.end_kind})"
                for record in run.records_of[(i, n)]:
                    if why is None and record.get("level") == "ERROR" and record["t"] and \
                            first - HAND_OVER_TIMEOUT - 1 <= record["t"] <= last:
                        why = f"agent-{i + 1} logged ERROR \"{record['msg']}\" in between"
        for t, user, mode in run.removals_faulted:
            if why is None and user in users and first - 1 <= t <= last:
                why = f"its removal was answered by the STT fault \"{mode}\""
        fault = run.fault_near(first, None, HAND_OVER_TIMEOUT + 2, 2) or \
            run.fault_near(last, None, POLL_SECONDS * 2, 1)
        # An upload the service held in a stall outlived the agent that sent it: the agent's next life, holding
        # the task, uploaded it again before the service filed the stalled one, and both jobs were handed over.
        for stalled in run.uploads_stalled.get(rid, []):
            ended = [life.process.ended for i, lives in enumerate(run.soak.agents)
                     if f"soak-agent-{i + 1}" in users for life in lives
                     if life.process.ended and stalled <= life.process.ended <= first]
            if why is None and ended and len(run.by_recording.get(rid, [])) >= 2:
                why = "an upload stalled at the service outlived its agent, whose next life uploaded it again"
                fault = run.fault_near(stalled, ["stt stall"], 1, 1) or fault
        if why is not None and fault is not None:
            why = f"{why}; {run.describe(fault)}"
        elif fault is None:
            why = None
        duplicates.append({"recording": rid, "times": len(hand_overs), "explanation": why})
    return duplicates


def throughput_per_agent(run):
    """Recordings handed back within the schedule, by the STT user that filed their last job."""
    per_agent = {}
    for rid, hand_overs in run.received.items():
        users = [run.jobs[j]["user"] for j in run.by_recording.get(rid, [])]
        if hand_overs[0][0] <= run.soak.schedule_end and users:
            per_agent[users[-1]] = per_agent.get(users[-1], 0) + 1
    return per_agent


def memory_growth(run):
    """Each agent life's resident memory, from its first hand-over to its end."""
    memory = []
    for i, lives in enumerate(run.soak.agents):
        for n, life in enumerate(lives, 1):
            samples = life.rss
            # From the first hand-over of this life on: the client's buffers are all in place by then.
            warm = next((r["t"] for r in run.records_of[(i, n)]
                         if r["msg"].startswith("Transcription processed and handed over")), None)
            start = next(((t, kb) for t, kb in samples if warm is not None and t >= warm + 1), None)
            end = samples[-1] if samples else None
            growth = end[1] - start[1] if start and end and end[0] > start[0] else None
            memory.append({"agent": i + 1, "life": n, "start_kb": start[1] if start else None,
                           "end_kb": end[1] if end else None, "growth_kb": growth,
                           "seconds": round(end[0] - start[0], 1) if growth is not None else None,
                           "ended": life.process.end_kind})
    return memory


def bad_stops(soak):
    """A SIGTERM, the run's or a fault's, must end an agent in order, with
    status 0; nothing else but a fault's SIGKILL may end one."""
    problems = []
    for i, lives in enumerate(soak.agents):
        for n, life in enumerate(lives, 1):
            kind, status = life.process.end_kind or "", life.process.status
            if kind.startswith("SIGKILL (fault)"):
                continue
            if not kind.startswith("SIGTERM") or status != 0:
                problems.append(f"agent-{i + 1} life {n} ended badly ({kind or 'still running'}, status {status})")
    return problems


def loss_counts(lost):
    counts = {cause: 0 for cause in LOSS_CLASSES}
    for x in lost:
        counts[x["cause"]] += 1
    return counts


def judge(soak, fail_on=()):
    """The run's report: its figures and, under "problems", every invariant
    that does not hold. `fail_on` names the loss classes that fail the run
    even where a fault explains them."""
    run = read_run(soak)
    lost = lost_recordings(run)
    corrupted = corrupted_transcriptions(run)
    removed_early = removed_before_hand_over(run)
    duplicates = duplicate_hand_overs(run)
    memory = memory_growth(run)
    per_agent = throughput_per_agent(run)
    minutes = (soak.schedule_end - soak.t0) / 60
    report = {
        "seed": soak.args.seed, "minutes": soak.args.minutes, "agents": soak.args.agents,
        "max_jobs": getattr(soak.args, "max_jobs", None),
        "state_files": bool(getattr(soak.args, "state_files", False)),
        "failed_job_retries": getattr(soak.args, "failed_job_retries", 0) or 0,
        "recordings": soak.recording_count, "nats_servers_in_config": soak.use_servers,
        "handed_out": len(run.handed_out), "handed_back": len(run.received),
        "throughput_per_minute": round(sum(per_agent.values()) / minutes, 2) if minutes else 0,
        "throughput_per_agent": {u: round(c / minutes, 2) for u, c in sorted(per_agent.items())},
        "drain_seconds": round(soak.drained - soak.schedule_end, 1),
        "faults": [{"at": round(f.start - soak.t0, 1), "kind": f.kind, "target": f.target, "detail": f.detail}
                   for f in soak.faults],
        "lost": lost, "lost_by_cause": loss_counts(lost), "fail_on": sorted(fail_on),
        "corrupted": corrupted, "removed_before_hand_over": removed_early,
        "duplicates": duplicates, "memory": memory, "upload_records": upload_record_counts(run),
        # Not lost: answers taken late by the life that asked, and by a later life of its agent.
        "late_answers_taken": sum(len(taken) for taken in run.late_taken.values()),
        "answered_to_earlier_life_taken": [{"agent": a + 1, "life": n, "recording": rid}
                                           for a, n, rid in run.taken_from_earlier_life],
        "jobs_forgotten": sum(1 for job in run.jobs.values() if "forgotten" in job),
    }
    problems = []
    unexplained = report["lost_by_cause"]["unexplained"]
    if unexplained:
        problems.append(f"{unexplained} recordings lost without a fault to explain it")
    for cause in sorted(fail_on):
        if cause != "unexplained" and report["lost_by_cause"].get(cause):
            problems.append(f"{report['lost_by_cause'][cause]} recordings lost: {LOSS_CLASSES[cause]}")
    if corrupted:
        problems.append(f"{len(corrupted)} transcriptions do not match their recordings")
    if removed_early:
        problems.append(f"{len(removed_early)} jobs removed before the core held their transcriptions")
    if any(d["explanation"] is None for d in duplicates):
        problems.append("duplicates without a fault to explain them")
    if not soak.args.no_memory_check and \
            any(m["growth_kb"] is not None and m["growth_kb"] >= MIB_KB for m in memory):
        problems.append("an agent's resident memory grew by 1 MiB or more")
    problems += bad_stops(soak)
    if not run.received:
        problems.append("nothing was handed back")
    report["problems"] = problems
    return report


def save_run(soak):
    """What judging needs beyond the files, so that a finished run can be judged again (--judge)."""
    run = {"args": vars(soak.args), "t0": soak.t0, "schedule_end": soak.schedule_end, "drained": soak.drained,
           "recording_count": soak.recording_count, "use_servers": soak.use_servers,
           "faults": [dataclasses.asdict(f) for f in soak.faults],
           "agents": [[{"log": str(life.log), "ended": life.process.ended, "end_kind": life.process.end_kind,
                        "status": life.process.status, "rss": life.rss} for life in lives] for lives in soak.agents]}
    (soak.work / "run.json").write_text(json.dumps(run) + "\n")


def load_run(work):
    run = json.loads((work / "run.json").read_text())
    # A run saved before these options ran its agents without them.
    args = {"state_files": False, "failed_job_retries": 0, **run["args"]}
    soak = argparse.Namespace(args=argparse.Namespace(**args), work=work, t0=run["t0"],
                              schedule_end=run["schedule_end"], drained=run["drained"],
                              recording_count=run["recording_count"], use_servers=run["use_servers"],
                              faults=[Fault(**f) for f in run["faults"]])
    soak.agents = [[Life(argparse.Namespace(ended=life["ended"], end_kind=life["end_kind"], status=life.get("status")),
                         Path(life["log"]),
                         [tuple(x) for x in life["rss"]]) for life in lives] for lives in run["agents"]]
    return soak


def print_report(report, out):
    p = lambda text="": print(text, file=out)  # noqa: E731
    p(f"soak: seed {report['seed']}, {report['minutes']} min, {report['agents']} agents"
      f"{' with max_jobs ' + str(report['max_jobs']) if report.get('max_jobs') else ''}"
      f"{', state files' if report.get('state_files') else ''}"
      f"{', failed_job_retries ' + str(report['failed_job_retries']) if report.get('failed_job_retries') else ''}, "
      f"{len(report['faults'])} faults, nats.servers in the configuration: "
      f"{'yes' if report['nats_servers_in_config'] else 'no (one node each, cluster discovery)'}")
    kinds = {}
    for fault in report["faults"]:
        kinds[fault["kind"]] = kinds.get(fault["kind"], 0) + 1
    for kind, n in sorted(kinds.items()):
        p(f"  fault: {n:3d} x {kind}")
    p(f"handed out {report['handed_out']}, handed back {report['handed_back']}; "
      f"drained in {report['drain_seconds']} s")
    p(f"throughput: {report['throughput_per_minute']} recordings/min overall; per agent: " +
      ", ".join(f"{u} {v}" for u, v in report["throughput_per_agent"].items()))
    lost = report["lost"]
    p(f"lost: {len(lost)} ({sum(1 for x in lost if x['explanation'] is None)} unexplained); by cause: " +
      ", ".join(f"{cause} {n}" for cause, n in report["lost_by_cause"].items()) +
      (f"; failing the run: {', '.join(report['fail_on'])}" if report["fail_on"] else ""))
    for x in lost:
        p(f"  recording {x['recording']} ({x['file']}, out at {x['handed_out_at']} s): {x['cause']}: "
          f"{x['explanation'] or 'UNEXPLAINED'}")
    p(f"corrupted: {len(report['corrupted'])}")
    for x in report["corrupted"]:
        p(f"  {x}")
    p(f"removed before hand-over: {len(report['removed_before_hand_over'])}")
    for x in report["removed_before_hand_over"]:
        p(f"  {x}")
    dups = report["duplicates"]
    p(f"duplicates: {len(dups)} ({sum(1 for d in dups if d['explanation'] is None)} unexplained)")
    for d in dups:
        p(f"  recording {d['recording']} x{d['times']}: {d['explanation'] or 'UNEXPLAINED'}")
    p("memory (resident, kB, from the first hand-over of each life to its end):")
    for m in report["memory"]:
        p(f"  agent-{m['agent']} life {m['life']}: {m['start_kb']} -> {m['end_kb']} "
          f"(growth {m['growth_kb']} over {m['seconds']} s; ended: {m['ended']})")
    earlier = report.get("answered_to_earlier_life_taken", [])
    p(f"late answers taken: {report.get('late_answers_taken', 0)}, {len(earlier)} of them to an earlier life's "
      f"request (answered-to-earlier-life-taken, not lost)" +
      "".join(f"\n  recording {x['recording']}: agent-{x['agent']} life {x['life']}" for x in earlier))
    c = report["upload_records"]
    reasons = ", ".join(f"{n} {reason}" for reason, n in sorted(c.get("given_up_by_reason", {}).items()))
    p(f"upload records: {c['retrying']} retrying, {c['already_there']} already at the service, "
      f"{c['given_up']} given up{' (' + reasons + ')' if reasons else ''}, "
      f"{c['not_uploaded_at_stop']} not uploaded at a stop, {c.get('vanished', 0)} vanished and uploaded again, "
      f"{c.get('failed_again', 0)} uploaded again after a failed transcription, "
      f"{c.get('busy_waits', 0)} waits for a busy service; {report.get('jobs_forgotten', 0)} jobs forgotten "
      f"by restarts")
    if report["problems"]:
        p("FAILED: " + "; ".join(report["problems"]))
    else:
        p("PASSED: every invariant holds")


def main():
    parser = argparse.ArgumentParser(description="Many agents on a NATS cluster under faults drawn from a seed.")
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--agents", type=int, default=4)
    parser.add_argument("--recordings", type=int, default=None,
                        help="how many the core hands out (default: more than the run can take)")
    parser.add_argument("--seed", type=int, default=None, help="the fault schedule's seed (default: random)")
    parser.add_argument("--build", default=None, help="the build folder (default: build/ of this tree)")
    parser.add_argument("--work", default=None, help="keep the run's files in this folder")
    parser.add_argument("--quiet-seconds", dest="quiet", type=float, default=120,
                        help="longest drain after the schedule")
    parser.add_argument("--stt-delay-ms", type=int, default=1000)
    parser.add_argument("--no-faults", action="store_true", help="the same workload, without faults")
    parser.add_argument("--no-memory-check", action="store_true",
                        help="report the agents' memory without judging it (a sanitizer's build)")
    parser.add_argument("--judge", metavar="WORK", default=None,
                        help="judge the finished run in WORK again, starting nothing")
    parser.add_argument("--report", default=None, help="also write the report (JSON) here")
    parser.add_argument("--slow-core", action="store_true",
                        help="also the fault of a slow core: task requests answered after "
                             f"{SLOW_CORE_SECONDS[0]} to {SLOW_CORE_SECONDS[1]} s for a while")
    parser.add_argument("--state-files", action=argparse.BooleanOptionalAction, default=True,
                        help="give every agent a state file (state.file in its folder), kept across its lives "
                             "(default: on)")
    parser.add_argument("--failed-job-retries", type=int, default=2, metavar="N",
                        help="stt_service.failed_job_retries of every agent (default 2; 0 leaves the key out); "
                             "a recording is lost as stt-failed when all its 1 + N jobs failed")
    parser.add_argument("--max-jobs", type=int, default=None, metavar="N",
                        help="stt_service.max_jobs of every agent (default: the key unset)")
    parser.add_argument("--fail-on", default="", metavar="CLASS,...",
                        help="loss classes that fail the run even where a fault explains them "
                             f"(default: none; an unexplained loss always fails): {', '.join(LOSS_CLASSES)}")
    args = parser.parse_args()
    if args.minutes <= 0 or args.agents < 1 or (args.recordings is not None and args.recordings < 1):
        parser.error("--minutes, --agents and --recordings must be positive")
    if not 0 <= args.failed_job_retries <= 10:
        parser.error("--failed-job-retries must be 0 to 10")
    fail_on = {c for c in args.fail_on.split(",") if c}
    if fail_on - LOSS_CLASSES.keys():
        parser.error(f"--fail-on: unknown class {', '.join(sorted(fail_on - LOSS_CLASSES.keys()))}")
    if args.judge:
        report = judge(load_run(Path(args.judge)), fail_on)
        print_report(report, sys.stdout)
        return 1 if report["problems"] else 0
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2**31)
    build = Path(args.build).resolve() if args.build else Path(__file__).resolve().parent.parent / "build"
    work = Path(args.work) if args.work else Path(tempfile.mkdtemp(prefix="soak."))
    work.mkdir(parents=True, exist_ok=True)
    if any(work.iterdir()):
        parser.error(f"{work} is not empty")
    print(f"soak: seed {args.seed}; the run's files are in {work}", flush=True)

    soak = Soak(args, build, work)
    def interrupted(_signal, _frame):
        raise KeyboardInterrupt()

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    try:
        soak.start()
        soak.run()
    except (Failure, OSError) as failure:
        print(f"soak: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("soak: interrupted; stopping everything", file=sys.stderr)
        return 130
    finally:
        # Whatever happened, nothing started here outlives the run.
        soak.stop()
    save_run(soak)
    report = judge(soak, fail_on)
    (work / "report.json").write_text(json.dumps(report, indent=1) + "\n")
    if args.report:
        Path(args.report).write_text(json.dumps(report, indent=1) + "\n")
    print_report(report, sys.stdout)
    if report["problems"] or args.work:
        print(f"soak: the run's files are kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if report["problems"] else 0


if __name__ == "__main__":
    sys.exit(main())
