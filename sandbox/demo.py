#!/usr/bin/python3
"""sandbox-demo: the agent at work on this machine, end to end.

Speaks three sentences into recordings (or takes the audio files of a folder),
starts a NATS broker, sandbox-stt (transcribes with sox and pocketsphinx),
sandbox-core (hands the recordings out as tasks) and the agent between them,
and follows each recording as it is uploaded, transcribed and handed over.
When every recording is through, on Ctrl-C, or at the time limit, it stops
what it started, the agent first, and prints a summary; the summary is also
written as JSON (summary.json in the work folder, and --summary FILE).

What it follows: the peers' events (JSON lines, their --events option) and the
agent's log (logfmt on the agent's standard error). It reads no prose.

Exit status: 0 when every recording was either transcribed and handed over or
reported failed by the STT service; 1 when not (time limit, a process ended
on its own, something did not start); 2 for a wrong argument; 130 after
Ctrl-C (or SIGTERM, SIGHUP).

Needs only Python's standard library; scripts/demo installs, builds and runs it.
"""

import argparse
import dataclasses
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import Follower, describe_status, free_port, group_members, parse_logfmt, parse_time, port_open

SENTENCES = (
    "The weather will be sunny tomorrow.",
    "The meeting starts at ten o'clock.",
    "We are going to the park today.",
)

# flite's built-in voice that speaks the sentences.
VOICE = "slt"

# The STT service's job statuses, as its poll reply and sandbox-stt's events number them.
STATUS_NAMES = {1: "waiting", 2: "in progress", 3: "done", 4: "failed"}
DONE = 3
FAILED = 4

# The agent's records that the story follows, by their message.
CONNECTED = "Connected to NATS"
UPLOADED = re.compile(r"Transcription of file (.*) requested with id (.*?)\n?", re.S)
HANDED_OVER = re.compile(r"Transcription handed over, ordering transcription (.*) to be deleted")
NO_MORE = "VEK has no more recordings to transcribe"
CLOSING = "Closing NATS connection"
# The last three INFO records of an orderly stop.
ORDERLY_STOP = ["Stopping polling", "Done", CLOSING]

# A line younger than this waits before it is shown, so that a line of another
# source stamped a little earlier, but read a little later, still goes first.
SETTLE_SECONDS = 0.3
TICK_SECONDS = 0.1

# The files of one run in the work folder; a kept work folder is cleared of them first.
RUN_FILES = ("pids", "peers.out", "peers.events", "core.err", "stt.err", "nats.log", "agent.log", "agent.out",
             "results.jsonl", "config.yml", "summary.json")


class Failure(Exception):
    """A step of the start that did not work; the text says which and why."""


# ---------------------------------------------------------------- output

class Output:
    """What the user sees: events and notes unless quiet, the summary and
    problems always."""

    def __init__(self, quiet):
        self.quiet = quiet

    def say(self, text=""):
        if not self.quiet:
            self._print(text, sys.stdout)

    def tell(self, text=""):
        self._print(text, sys.stdout)

    def problem(self, text):
        self._print(f"demo: {text}", sys.stderr)

    @staticmethod
    def _print(text, stream):
        # A terminal that went away (SIGHUP) must not keep the demo from stopping what it started.
        try:
            print(text, file=stream, flush=True)
        except OSError:
            pass


# ---------------------------------------------------------------- processes

@dataclasses.dataclass
class Child:
    name: str
    process: subprocess.Popen
    grace: float  # seconds between SIGTERM and SIGKILL
    stderr: Path = None  # a peer's standard error, which should stay empty
    log: Path = None  # where a program's log goes (its standard error)
    stopped_by: str = ""


class Supervisor:
    """Starts processes, each in a session of its own (the terminal's Ctrl-C
    reaches only the demo, which then stops everything in order), and stops
    them in the reverse order by their process ids: SIGTERM, a grace period,
    then SIGKILL for the process group."""

    def __init__(self, work, output):
        self.work = work
        self.output = output
        self.children = []

    def start(self, name, argv, grace, stdout, stderr, cwd=None, peer=False):
        try:
            with open(stdout, "ab") as out, open(stderr, "ab") as err:
                process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=cwd,
                                           start_new_session=True)
        except OSError as error:
            raise Failure(f"cannot start {name}: {error}") from error
        child = Child(name, process, grace, stderr=stderr if peer else None, log=None if peer else stderr)
        self.children.append(child)
        with open(self.work / "pids", "a") as pids:
            pids.write(f"{name} {process.pid}\n")
        return child

    def ended(self):
        """The children that ended without being stopped."""
        return [c for c in self.children if not c.stopped_by and c.process.poll() is not None]

    def stop(self, child, wait):
        """Stops one child and reaps it; `wait` passes a short while."""
        process = child.process
        if process.poll() is not None:
            child.stopped_by = child.stopped_by or "ended on its own"
        else:
            child.stopped_by = "SIGTERM"
            process.send_signal(signal.SIGTERM)
            deadline = time.monotonic() + child.grace
            while process.poll() is None and time.monotonic() < deadline:
                wait()
            if process.poll() is None:
                self.output.problem(f"{child.name} (pid {process.pid}) still runs {child.grace:g}s after SIGTERM; "
                                    "killing it")
                child.stopped_by = "SIGKILL"
                self._kill_group(process.pid)
                process.wait()
                deadline = time.monotonic() + 1  # the rest of the group dies as quickly, but not at once
                while group_members(process.pid) and time.monotonic() < deadline:
                    time.sleep(0.01)
        # nats-server ends a SIGTERM with status 1; ours end every stop with 0, or
        # by the signal itself when it came before they were ready for it.
        stopped = child.stopped_by == "SIGTERM" and process.returncode == -signal.SIGTERM
        if process.returncode != 0 and child.name != "nats-server" and not stopped:
            self.output.problem(f"{child.name} (pid {process.pid}) {describe_status(process.returncode)}")

    def stop_all(self, wait):
        for child in reversed(self.children):
            self.stop(child, wait)

    @staticmethod
    def _kill_group(pgid):
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    @staticmethod
    def left_running(child):
        """True while anything of the child's process group still runs (its
        own programs, such as sox under sandbox-stt, included)."""
        return child.process.poll() is None or bool(group_members(child.process.pid))


class StopRequest:
    """Ctrl-C, SIGTERM and SIGHUP ask for an orderly stop; the handler only
    notes it, and the demo's loops look."""

    def __init__(self):
        self.signal = None
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, self._note)

    def _note(self, number, _frame):
        self.signal = self.signal or number

    def __bool__(self):
        return self.signal is not None


# ---------------------------------------------------------------- the story

@dataclasses.dataclass
class Job:
    recording: str  # the task's id, as the agent sent it (X-Id)
    status: int = 1
    text: str = None
    error: str = None


def words_of(text):
    """The words of a sentence as the recogniser writes them: lower case,
    apostrophes kept ("o'clock"), any other punctuation a space."""
    return re.sub(r"[^\w']+", " ", text.lower()).split()


def word_errors(spoken, transcribed):
    """The number of words substituted, deleted or inserted (the edit distance
    over words) to turn `spoken` into `transcribed`, and the number of spoken
    words."""
    reference, hypothesis = words_of(spoken), words_of(transcribed)
    row = list(range(len(hypothesis) + 1))
    for i, word in enumerate(reference, 1):
        previous, row[0] = row[0], i
        for j, heard in enumerate(hypothesis, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (word != heard))
    return row[-1], len(reference)


def word_error_rate(recordings):
    """The word error rate over the transcribed recordings whose sentence is
    known: all their word errors over all their spoken words; None when no
    such recording has a word."""
    errors = words = 0
    for r in recordings:
        if r.get("word_errors") is not None:
            errors += r["word_errors"]
            words += r["words"]
    if words == 0:
        return None
    return {"errors": errors, "words": words, "rate": round(errors / words, 4)}


def printable(text):
    """`text` with control characters written as escapes, so that a file name
    holding a line feed stays on its line."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def shown_value(value):
    """An attribute's value as a person reads it: bare, or quoted when it holds
    white space, `=` or quotes."""
    return json.dumps(value, ensure_ascii=False) if re.search(r'[\s="]', value) or not value else value


class Story:
    """What happened, put together from the peers' events and the agent's
    records in time order, and told as it happens."""

    def __init__(self, output, spoken):
        self.output = output
        self.spoken = spoken  # file name -> the sentence in it
        self.t0 = time.time()  # events are timed from the agent's start
        self.pending = []  # (time, source rank, sequence, handler, payload)
        self.sequence = 0
        self.recordings = []  # the paths sandbox-core serves; task id N is recordings[N - 1]
        self.core_serving = False
        self.stt_url = None
        self.tasks = {}  # task id -> path handed out
        self.jobs = {}  # STT job id -> Job
        self.received = {}  # task id -> {"text": ..., "times": n}, as the core received it
        self.no_more = False
        self.agent_records = []  # every record of the agent's log, as dicts
        self.agent_malformed = []  # lines of the agent's standard error that are no record
        self.peer_malformed = []  # lines of the events file that are no event
        self.handlers = {
            ("core", "serving"): self._core_serving,
            ("core", "task"): self._core_task,
            ("core", "transcription"): self._core_transcription,
            ("core", "no-task-left"): lambda at, _: self._event(at, "core", "no recording left"),
            ("core", "stopping"): lambda _at, _event: None,
            ("core", "stopped"): lambda at, _: self._event(at, "core", "stopped"),
            ("stt", "listening"): self._stt_listening,
            ("stt", "job"): self._stt_job,
            ("stt", "removed"): lambda at, e: self._event(at, "stt", f"{e['job']} removed"),
            ("stt", "dropped"): lambda at, e: self._event(at, "stt", f"{e['job']} finished after it was removed; "
                                                                     "result dropped"),
            ("stt", "stopping"): lambda _at, _event: None,
            ("stt", "stopped"): lambda at, _: self._event(at, "stt", "stopped"),
        }

    # -- reading

    def add_event_line(self, line):
        """One line of the peers' events file."""
        try:
            # A file name need not be UTF-8; the peers pass its bytes on as they are.
            event = json.loads(line.decode("utf-8", "replace"))
        except ValueError:
            event = None
        at = parse_time(event.get("time")) if isinstance(event, dict) else None
        if at is None:
            self.peer_malformed.append(line.decode("utf-8", "replace"))
            self._queue(time.time(), 0, self._tell_raw, ("peers", line))
            return
        self._queue(at, 0, self._take_event, event)

    def add_agent_line(self, line):
        """One line of the agent's standard error."""
        record = parse_logfmt(line)
        at = parse_time(record.get("time")) if record else None
        if at is None or "level" not in record or "msg" not in record:
            self.agent_malformed.append(line.decode("utf-8", "replace"))
            self._queue(time.time(), 1, self._tell_raw, ("agent", line))
            return
        self._queue(at, 1, self._take_record, record)

    def _queue(self, at, rank, handler, payload):
        # On equal times the peer's line goes first: the agent writes about an
        # exchange after the peer has answered it.
        self.pending.append((at, rank, self.sequence, handler, payload))
        self.sequence += 1

    def release(self, settle=True):
        """Takes in, in time order, the lines that have settled (all unless `settle`)."""
        self.pending.sort(key=lambda item: item[:3])
        upto = time.time() - SETTLE_SECONDS if settle else float("inf")
        ready = 0
        while ready < len(self.pending) and self.pending[ready][0] <= upto:
            ready += 1
        taken, self.pending = self.pending[:ready], self.pending[ready:]
        for at, _rank, _sequence, handler, payload in taken:
            handler(at, payload)

    # -- telling

    def _event(self, at, who, text, details=()):
        if self.output.quiet:
            return
        ms = max(0, int((at - self.t0) * 1000))
        self.output.say(f"[{ms // 1000:3d}.{ms // 100 % 10}s] {who:<6} {printable(text)}")
        for detail in details:
            self.output.say(f"{'':18}{printable(detail)}")

    def _tell_raw(self, at, payload):
        who, line = payload
        self._event(at, who, line.decode("utf-8", "replace"))

    def _take_event(self, at, event):
        peer, name = event.get("peer"), event.get("event")
        handler = self.handlers.get((peer, name))
        try:
            if handler is not None:
                handler(at, event)
                return
        except (KeyError, TypeError, ValueError):
            self.peer_malformed.append(json.dumps(event, ensure_ascii=False))
        fields = {k: v for k, v in event.items() if k not in ("time", "peer", "event")}
        self._event(at, str(peer), f"{name} {json.dumps(fields, ensure_ascii=False)}")

    def _core_serving(self, _at, event):
        self.recordings = list(event.get("recordings", []))
        self.core_serving = True

    def _core_task(self, at, event):
        task = str(event["id"])
        self.tasks[task] = event["file"]
        self._event(at, "core", f"hands out task {task}: {os.path.basename(event['file'])}")

    def _core_transcription(self, at, event):
        task = str(event["id"])
        text = event["text"] if "text" in event else json.dumps(event.get("transcription"), ensure_ascii=False)
        received = self.received.setdefault(task, {"text": text, "times": 0})
        received["times"] += 1
        file = event.get("file", "unknown recording")
        again = " again" if event.get("again") else ""
        self._event(at, "core", f"receives the transcription of recording {task} ({file}){again}",
                    [f"spoken:      {self.spoken.get(file, '(not known)')}", f"transcribed: {text}"])

    def _stt_listening(self, _at, event):
        self.stt_url = event["url"]

    def _stt_job(self, at, event):
        job_id, status = event["job"], event["status"]
        job = self.jobs.setdefault(job_id, Job(str(event.get("recording"))))
        job.status = status
        said = f"{job_id} status {status} ({STATUS_NAMES.get(status, 'unknown')})"
        if status == 1:
            said += f": recording {job.recording} uploaded by {event.get('user')}, {event.get('bytes')} bytes"
        elif status == DONE:
            job.text = event.get("text")
            said += f': "{job.text}"'
        elif status == FAILED:
            job.error = event.get("error")
            said += f": {job.error}"
        self._event(at, "stt", said)

    def _take_record(self, at, record):
        self.agent_records.append(record)
        level, msg = record["level"], record["msg"]
        if msg == CONNECTED:
            self._event(at, "agent", "connected to NATS")
        elif m := UPLOADED.fullmatch(msg):
            self._event(at, "agent", f"uploaded {os.path.basename(m[1])}; the STT service calls it {m[2]}")
        elif m := HANDED_OVER.fullmatch(msg):
            self._event(at, "agent", f"handed {m[1]} over to the core; asks the STT service to remove it")
        elif msg == NO_MORE:
            if not self.no_more:
                self._event(at, "agent", "the core has no more recordings")
            self.no_more = True
        elif msg == CLOSING:
            self._event(at, "agent", "stopped")
        if level in ("WARN", "ERROR"):
            attributes = [f"{k}={shown_value(v)}" for k, v in record.items() if k not in ("time", "level", "msg")]
            self._event(at, "agent", " ".join([level, msg, *attributes]))

    # -- judging

    def all_through(self):
        """True once the core had nothing left to hand out and every job the STT
        service finished has reached the core: the agent asks for a task only
        when the service holds nothing unfinished, and hears "no more" only once
        every task was handed out."""
        done = {job.recording for job in self.jobs.values() if job.status == DONE}
        return self.no_more and done <= self.received.keys()

    def recordings_summary(self):
        entries = []
        for number, path in enumerate(self.recordings, 1):
            task = str(number)
            name = os.path.basename(path)
            jobs = [job_id for job_id, job in self.jobs.items() if job.recording == task]
            job = self.jobs[jobs[-1]] if jobs else None
            entry = {"id": number, "file": name, "path": path, "spoken": self.spoken.get(name),
                     "job": jobs[-1] if jobs else None, "state": None, "transcription": None, "handed_over": 0,
                     "error": None}
            if task in self.received:
                entry.update(state="transcribed", transcription=self.received[task]["text"],
                             handed_over=self.received[task]["times"])
                if entry["spoken"] is not None and isinstance(entry["transcription"], str):
                    entry["word_errors"], entry["words"] = word_errors(entry["spoken"], entry["transcription"])
            elif job is not None and job.status == FAILED:
                entry.update(state="failed", error=job.error)
            elif task in self.tasks:
                entry.update(state="unfinished")
            else:
                entry.update(state="not handed out")
            entries.append(entry)
        return entries

    def agent_summary(self):
        def messages(level):
            return [r["msg"] for r in self.agent_records if r["level"] == level]

        info = messages("INFO")
        return {
            "records": len(self.agent_records),
            "malformed_lines": self.agent_malformed,
            "warnings": messages("WARN"),
            "errors": messages("ERROR"),
            "last_info": info[-3:],
            "stopped_in_order": info[-3:] == ORDERLY_STOP,
        }


# ---------------------------------------------------------------- the run

def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="sandbox-demo",
        description="Runs the agent between a local nats-server, sandbox-core and sandbox-stt and shows each "
                    "recording being uploaded, transcribed and handed over.")
    parser.add_argument("--build-dir", type=Path, metavar="DIR", default=Path(__file__).resolve().parent.parent / "build",
                        help="where the agent and sandbox/sandbox-{core,stt} are built (default: build)")
    parser.add_argument("--recordings", type=Path, metavar="DIR",
                        help="use the audio files in DIR instead of spoken ones; a file DIR/sentences.tsv "
                             "(\"file<TAB>sentence\" lines) names what was said")
    parser.add_argument("--work", type=Path, metavar="DIR",
                        help="keep the run's files (logs, events, configuration, results, summary) in DIR; by "
                             "default a temporary folder is used and removed after a good run")
    parser.add_argument("--time-limit", type=int, default=300, metavar="SECONDS",
                        help="stop after this many seconds of running at the latest (default 300)")
    parser.add_argument("--summary", type=Path, metavar="FILE", help="also write the summary, as JSON, to FILE")
    parser.add_argument("--quiet", action="store_true", help="print only the summary and problems, not each event")
    args = parser.parse_args(argv)
    if args.time_limit < 0:
        parser.error("--time-limit wants whole seconds")
    if args.recordings is not None and not args.recordings.is_dir():
        parser.error(f"{args.recordings} is not a folder")
    if args.summary is not None and not args.summary.resolve().parent.is_dir():
        parser.error(f"{args.summary.parent} is not a folder")
    return args


def make_work_folder(args):
    if args.work is None:
        return Path(tempfile.mkdtemp(prefix="transcription-demo.", dir=os.environ.get("TMPDIR"))), False
    work = args.work.resolve()
    work.mkdir(parents=True, exist_ok=True)
    for name in RUN_FILES:
        (work / name).unlink(missing_ok=True)
    shutil.rmtree(work / "stt", ignore_errors=True)
    return work, True


def speak_recordings(folder, stop):
    """Speaks SENTENCES into recording-N.mp3 (WAV where sox cannot write MP3)
    with flite's voice "slt" (a clear one, which pocketsphinx's general en-us
    model recognises word for word); writes folder/sentences.tsv."""
    if shutil.which("flite") is None:
        raise Failure("flite is missing: run scripts/install-deps as root")
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("recording-*.*"):  # an earlier run's, in a kept work folder
        old.unlink()
    lines = []
    for number, sentence in enumerate(SENTENCES, 1):
        wav = folder / f"recording-{number}.wav"
        mp3 = wav.with_suffix(".mp3")
        spoken = subprocess.run(["flite", "-voice", VOICE, "-t", sentence, "-o", str(wav)],
                                stdin=subprocess.DEVNULL, capture_output=True)
        if stop:
            return
        if spoken.returncode != 0:
            raise Failure(f"flite failed: {spoken.stderr.decode(errors='replace').strip()}")
        # MP3 is what the agent declares; keep the WAV where sox cannot write MP3.
        if subprocess.run(["sox", str(wav), str(mp3)], stdin=subprocess.DEVNULL, capture_output=True).returncode == 0:
            wav.unlink()
            lines.append(f"{mp3.name}\t{sentence}\n")
        else:
            mp3.unlink(missing_ok=True)
            lines.append(f"{wav.name}\t{sentence}\n")
    (folder / "sentences.tsv").write_text("".join(lines))


def read_sentences(folder):
    spoken = {}
    try:
        with open(folder / "sentences.tsv", encoding="utf-8", errors="replace") as tsv:
            for line in tsv:
                file, _, sentence = line.rstrip("\n").partition("\t")
                if file:
                    spoken[file] = sentence
    except FileNotFoundError:
        pass
    return spoken


class Demo:
    def __init__(self, args):
        self.args = args
        self.output = Output(args.quiet)
        self.stop = StopRequest()
        self.work, self.keep_work = make_work_folder(args)
        self.supervisor = Supervisor(self.work, self.output)
        self.story = Story(self.output, {})
        self.events = Follower(self.work / "peers.events")
        self.agent_log = Follower(self.work / "agent.log")
        self.started = time.monotonic()
        self.recordings = None

    def pump(self, settle=True, final=False):
        """Reads what the peers and the agent wrote and tells what has settled
        (everything unless `settle`; `final` takes unfinished last lines too)."""
        for line in self.events.new_lines(final):
            self.story.add_event_line(line)
        for line in self.agent_log.new_lines(final):
            self.story.add_agent_line(line)
        self.story.release(settle)

    def wait(self, settle=True):
        """Passes a short while, telling what happened meanwhile."""
        time.sleep(TICK_SECONDS)
        self.pump(settle)

    def wait_for(self, seconds, condition, child):
        """Waits until `condition` holds; False after `seconds`, on a stop
        request, or when `child` has ended. Only the peers are running yet, so
        their events need no settling."""
        deadline = time.monotonic() + seconds
        while not condition():
            if self.stop or child.process.poll() is not None or time.monotonic() >= deadline:
                return False
            self.wait(settle=False)
        return True

    def start_everything(self):
        build = self.args.build_dir.resolve()
        agent, core, stt = build / "agent", build / "sandbox" / "sandbox-core", build / "sandbox" / "sandbox-stt"
        for program in (agent, core, stt):
            if not os.access(program, os.X_OK):
                raise Failure(f"{program} is missing: build first (scripts/build)")
        for tool in ("nats-server", "sox", "pocketsphinx_continuous"):
            if shutil.which(tool) is None:
                raise Failure(f"{tool} is missing: run scripts/install-deps as root")

        if self.args.recordings is not None:
            self.recordings = self.args.recordings.resolve()
        else:
            self.recordings = self.work / "recordings"
            speak_recordings(self.recordings, self.stop)
            if self.stop:
                return
        self.story.spoken = read_sentences(self.recordings)

        work = self.work
        self.started = time.monotonic()  # the time limit counts from here
        nats_port = None
        for _ in range(3):
            port = free_port()
            nats = self.supervisor.start("nats-server", ["nats-server", "-a", "127.0.0.1", "-p", str(port)], 5,
                                         work / "nats.log", work / "nats.log")
            if self.wait_for(10, lambda: port_open(port), nats):
                nats_port = port
                break
            if self.stop:
                return
            self.supervisor.stop(nats, self.wait)  # lost the port to someone else: try another
        if nats_port is None:
            raise Failure(f"nats-server did not start; see {work / 'nats.log'}")

        events = str(work / "peers.events")
        stt_child = self.supervisor.start(
            "sandbox-stt", [str(stt), "--listen", "127.0.0.1:0", "--work", str(work / "stt"), "--events", events],
            10, work / "peers.out", work / "stt.err", peer=True)
        if not self.wait_for(10, lambda: self.story.stt_url is not None, stt_child):
            if self.stop:
                return
            raise Failure(f"sandbox-stt did not start: {(work / 'stt.err').read_text(errors='replace').strip()}")

        core_child = self.supervisor.start(
            "sandbox-core", [str(core), "--nats", f"nats://127.0.0.1:{nats_port}", "--recordings",
                             str(self.recordings), "--results", str(work / "results.jsonl"), "--events", events],
            10, work / "peers.out", work / "core.err", peer=True)
        if not self.wait_for(10, lambda: self.story.core_serving, core_child):
            if self.stop:
                return
            raise Failure(f"sandbox-core did not start: {(work / 'core.err').read_text(errors='replace').strip()}")

        (work / "config.yml").write_text(f"nats:\n  host: 127.0.0.1\n  port: {nats_port}\n"
                                         f"stt_service:\n  host: {self.story.stt_url}\n  username: demo-agent\n")
        self.story.t0 = time.time()
        # From the work folder, so that no config.local.yml elsewhere can take over.
        # A stop is served once the running cycle ends, hence the long grace.
        self.supervisor.start("agent", [str(agent), "config.yml"], 60, work / "agent.out", work / "agent.log",
                              cwd=work)

        say = self.output.say
        say(f"Recordings ({len(self.story.recordings)}) in {self.recordings}:")
        for path in self.story.recordings:
            name = os.path.basename(path)
            sentence = self.story.spoken.get(name)
            say(f"  {printable(name):<20} {json.dumps(sentence, ensure_ascii=False) if sentence else ''}".rstrip())
        pids = " ".join(f"{c.name} {c.process.pid}" for c in self.supervisor.children)
        say(f"Started nats-server on 127.0.0.1:{nats_port}, sandbox-stt on {self.story.stt_url}, sandbox-core and "
            "the agent")
        say(f"(pids: {pids}). The agent polls every 5 seconds; Ctrl-C stops everything.")
        say()

    def follow(self):
        """Tells what happens until every recording is through, a stop
        request, the time limit, or a process ending on its own."""
        while True:
            self.pump()
            if self.story.all_through():
                return "done"
            if self.stop:
                return "interrupted"
            if time.monotonic() - self.started >= self.args.time_limit:
                return "time-limit"
            ended = self.supervisor.ended()
            for child in ended:
                self.output.problem(f"{child.name} (pid {child.process.pid}) ended on its own")
            if ended:
                return "process-ended"
            time.sleep(TICK_SECONDS)

    def run(self):
        outcome = "start-failed"
        try:
            self.start_everything()
            outcome = "interrupted" if self.stop else self.follow()
        except Failure as failure:
            self.output.problem(str(failure))
        finally:
            if outcome != "start-failed":
                self.output.say()
            if outcome == "done":
                self.output.say("Every recording is through; stopping.")
            elif outcome == "interrupted":
                self.output.tell("Interrupted; stopping.")
            elif outcome == "time-limit":
                self.output.problem(f"time limit of {self.args.time_limit}s reached; stopping")
            self.supervisor.stop_all(self.wait)
            self.pump(settle=False, final=True)  # what happened while stopping
        return outcome

    def summarise(self, outcome):
        story = self.story
        recordings = story.recordings_summary()
        counts = {state: sum(1 for r in recordings if r["state"] == state)
                  for state in ("transcribed", "failed", "unfinished", "not handed out")}
        through = counts["transcribed"] + counts["failed"]
        if outcome == "interrupted":
            status = 130
        elif outcome == "done" and through >= len(recordings):
            status = 0
        else:
            status = 1
        processes = []
        for child in self.supervisor.children:
            entry = {"name": child.name, "pid": child.process.pid, "exit_status": child.process.returncode,
                     "stopped_by": child.stopped_by, "left_running": self.supervisor.left_running(child)}
            if child.stderr is not None:
                entry["stderr"] = child.stderr.read_text(errors="replace") if child.stderr.exists() else ""
            else:
                entry["log"] = str(child.log)
            processes.append(entry)
        summary = {
            "outcome": outcome,
            "exit_status": status,
            "seconds": round(time.monotonic() - self.started, 1),
            "work": str(self.work),
            "recordings": recordings,
            "counts": {"recordings": len(recordings), **{k.replace(" ", "_"): v for k, v in counts.items()}},
            "word_error_rate": word_error_rate(recordings),
            "agent": story.agent_summary(),
            "peer_events_malformed": story.peer_malformed,
            "processes": processes,
        }
        self.tell_summary(summary)
        text = json.dumps(summary, indent=2, ensure_ascii=False) + "\n"
        for file in filter(None, (self.work / "summary.json", self.args.summary)):
            try:
                file.write_text(text)
            except OSError as error:
                self.output.problem(f"cannot write the summary to {file}: {error.strerror}")
                status = status or 1
        return status

    def tell_summary(self, summary):
        tell = self.output.tell
        counts = summary["counts"]
        if summary["outcome"] != "start-failed":
            if not self.output.quiet:
                tell()
            tell(f"Summary: {counts['recordings']} recordings, {counts['transcribed']} transcribed and handed "
                 f"over, {counts['failed']} failed at the STT service.")
            wer = summary["word_error_rate"]
            if wer is not None:
                errors = f"{wer['errors']} error" + ("" if wer["errors"] == 1 else "s")
                tell(f"Word error rate: {wer['rate']:.1%} ({errors} in {wer['words']} spoken words of the "
                     "transcribed recordings).")
        for r in summary["recordings"]:
            tell(f"  {r['id']}. {printable(r['file'])}")
            tell(f"       spoken:      {r['spoken'] or '(not known)'}")
            if r["state"] == "transcribed":
                tell(f"       transcribed: {r['transcription']}")
            elif r["state"] == "failed":
                tell(f"       failed: {r['error']}")
            elif r["state"] == "unfinished" and summary["outcome"] == "done":
                tell(f"       not transcribed (see {self.work / 'agent.log'})")
            elif r["state"] == "unfinished":
                tell("       not finished")
            else:
                tell("       not handed out")
        for p in summary["processes"]:
            if p.get("stderr"):
                self.output.problem(f"{p['name']} wrote on standard error:\n{p['stderr'].rstrip()}")
        if summary["agent"]["malformed_lines"]:
            self.output.problem(f"the agent wrote {len(summary['agent']['malformed_lines'])} lines that are not "
                                f"log records; see {self.work / 'agent.log'}")
        left = [f"{p['name']}({p['pid']})" for p in summary["processes"] if p["left_running"]]
        if left:
            self.output.problem(f"still running: {' '.join(left)}")
        elif summary["processes"]:
            self.output.say("All processes stopped.")


def main(argv=None):
    sys.stdout.reconfigure(line_buffering=True)
    args = parse_arguments(argv)
    demo = Demo(args)
    outcome = demo.run()
    status = demo.summarise(outcome)
    if status == 0 and not demo.keep_work:
        shutil.rmtree(demo.work, ignore_errors=True)
    else:
        demo.output.tell(f"The run's files (logs, events, configuration, results, summary) are in {demo.work}")
    return status


if __name__ == "__main__":
    sys.exit(main())
