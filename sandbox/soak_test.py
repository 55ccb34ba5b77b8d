#!/usr/bin/python3
"""The soak run's judging (sandbox/soak.py), on made-up runs: each case writes
the files a run leaves (the peers' events, an agent's log, run.json) and
checks what the judge finds. A judge that passes every run proves nothing, so
most cases are runs that must fail."""

import datetime
import http.client
import json
import os
import subprocess
import sys
import time
import tempfile
import threading
import types
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import soak  # noqa: E402

T0 = 1_800_000_000.0


def stamp(seconds):
    """A time `seconds` into the run, as the peers and the agent write it."""
    moment = datetime.datetime.fromtimestamp(T0 + seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


class MadeUpRun:
    """One agent, recording 1 handed out at 10 s; the events as a clean run has them, changed per case."""

    def __init__(self, work):
        self.work = work
        self.file = work / "recordings" / "rec-000001.wav"
        self.file.parent.mkdir()
        self.file.write_bytes(b"RIFF made-up audio")
        self.digest = soak.fnv1a64(self.file.read_bytes())
        self.core = [{"time": stamp(10), "event": "task", "id": 1, "file": str(self.file)},
                     {"time": stamp(16), "event": "transcription", "id": "1",
                      "transcription": {"text": self.digest}}]
        self.stt = [{"time": stamp(10.1), "event": "job", "job": "job-1", "status": 1, "recording": "1",
                     "user": "soak-agent-1"},
                    {"time": stamp(11.1), "event": "job", "job": "job-1", "status": 3, "recording": "1",
                     "user": "soak-agent-1", "text": self.digest},
                    {"time": stamp(16.1), "event": "removed", "job": "job-1", "recording": "1",
                     "user": "soak-agent-1"}]
        self.log = [(9.9, "DEBUG", "Sending [[],{}]"),
                    (10.2, "DEBUG", f"Transcription of file {self.file} requested with id job-1\n"),
                    (16.0, "INFO", "Transcription processed and handed over, clearing 1 transcriptions")]
        self.faults = []
        self.next_life = None  # the log of the agent's next life, if it was restarted
        self.ended = None
        self.end_kind = "SIGTERM at the end"
        self.status = 0
        # As a run saved before state files and failed_job_retries were the soak's defaults; cases set them.
        self.args = {}

    def judge(self, fail_on=()):
        (self.work / "core.events").write_text("".join(json.dumps(e) + "\n" for e in self.core))
        (self.work / "stt.events").write_text("".join(json.dumps(e) + "\n" for e in self.stt))
        log = self.work / "agent-1.log"
        # An entry is (time, level, msg) or (time, level, msg, "key=value ...").
        log.write_text("".join(f'time={stamp(t)} level={level} msg={json.dumps(msg)}{" " + rest[0] if rest else ""}\n'
                               for t, level, msg, *rest in self.log))
        lives = [{"log": str(log), "ended": self.ended, "end_kind": self.end_kind, "status": self.status,
                  "rss": [[T0 + 20, 13000], [T0 + 60, 13010]]}]
        if self.next_life is not None:
            log = self.work / "agent-1.2.log"
            log.write_text("".join(f'time={stamp(t)} level={level} msg={json.dumps(msg)}{" " + rest[0] if rest else ""}\n'
                                   for t, level, msg, *rest in self.next_life))
            lives.append({"log": str(log), "ended": None, "end_kind": "SIGTERM at the end", "status": 0,
                          "rss": [[T0 + 20, 13000], [T0 + 60, 13010]]})
        run = {"args": {"seed": 1, "minutes": 1, "agents": 1, "no_memory_check": False, **self.args}, "t0": T0,
               "schedule_end": T0 + 60, "drained": T0 + 70, "recording_count": 1, "use_servers": False,
               "faults": self.faults, "agents": [lives]}
        (self.work / "run.json").write_text(json.dumps(run))
        return soak.judge(soak.load_run(self.work), fail_on)


def fault(kind, start, end, target="soak-stt"):
    return {"kind": kind, "target": target, "start": T0 + start, "end": T0 + end, "detail": ""}


def job(number, status, at, recording="1", **fields):
    return {"time": stamp(at), "event": "job", "job": f"job-{number}", "status": status, "recording": recording,
            "user": "soak-agent-1", **fields}


def give_up(at, reason, recording="1", file="rec-000001.wav"):
    """The agent's give-up record; `reason` None writes one as an agent without reasons did."""
    fields = f"id={recording} file={file}" + (f" reason={reason}" if reason else " attempts=3")
    return (at, "ERROR", "Giving up upload; re-queue the recording at the core", fields)


def failed_jobs_given_up(run, failed_at, reason="failed_job", fail_windows=((9, 40),)):
    """Recording 1's jobs filed at `failed_at`, each failed; the agent gives it up after the last."""
    run.args["failed_job_retries"] = 2
    del run.core[1]
    run.stt = [e for n, at in enumerate(failed_at, 1)
               for e in (job(n, 1, at), job(n, 4, at + 1, error="failed on purpose (soak fault)"))]
    run.log[1:] = [(at + 0.1, "DEBUG", f"Transcription of file {run.file} requested with id job-{n}\n")
                   for n, at in enumerate(failed_at, 1)]
    if reason is not False:
        run.log.append(give_up(failed_at[-1] + 1.5, reason))
    run.faults += [fault("stt fail", start, end) for start, end in fail_windows]


def forgotten_at(run, at, number=1, recording="1"):
    run.stt.append({"time": stamp(at), "event": "forgotten", "job": f"job-{number}", "status": 1,
                    "recording": recording, "user": "soak-agent-1"})


class JudgeTest(unittest.TestCase):
    def judged(self, change, fail_on=()):
        with tempfile.TemporaryDirectory() as work:
            run = MadeUpRun(Path(work))
            change(run)
            return run.judge(fail_on)

    def test_the_connections_records_do_not_end_a_task_request(self):
        # A broker node killed while a task request waits: the loss and the return of the connection come
        # between the request and its time-out, and the request still failed by its time-out (a WARN taken
        # for the core's answer paired a later answer with another agent's request).
        life = types.SimpleNamespace(process=types.SimpleNamespace(ended=T0 + 30, end_kind="SIGKILL (fault)"))
        records = [{"t": T0 + 10, "level": "DEBUG", "msg": "Sending [[],{}]"},
                   {"t": T0 + 10.2, "level": "WARN", "msg": "Disconnected from NATS", "server": "nats://a"},
                   {"t": T0 + 10.3, "level": "INFO", "msg": "Reconnected to NATS", "server": "nats://b"},
                   {"t": T0 + 15, "level": "ERROR", "msg": "Timeout"}]
        attempts = soak.attempts_of(0, 1, records, life)
        self.assertEqual([(a.outcome, a.end) for a in attempts], [("fetch-failed", T0 + 15)])

    def test_clean_run_passes(self):
        report = self.judged(lambda run: None)
        self.assertEqual(report["problems"], [])
        self.assertEqual(report["handed_back"], 1)
        self.assertEqual(report["throughput_per_agent"], {"soak-agent-1": 1.0})

    def test_each_broken_invariant_is_found(self):
        def lost_without_fault(run):
            del run.core[1]
            del run.stt[1:]

        def failed_job_without_fault(run):
            del run.core[1]
            run.stt[1].update(status=4, error="no")
            del run.stt[2]

        def corrupted(run):
            run.core[1]["transcription"] = {"text": "fnv1a64:0000000000000000"}

        def removed_early(run):
            run.stt[2]["time"] = stamp(15)

        def removed_never_handed_back(run):
            del run.core[1]

        def duplicate_without_cause(run):
            run.core.append(dict(run.core[1], time=stamp(21)))

        def crashed(run):
            run.end_kind, run.status = "ended on its own", -11

        def stopped_with_an_error(run):
            run.status = 1

        def one_of_three_failed_jobs_outside_the_fail_faults(run):
            failed_jobs_given_up(run, (10.1, 16, 22), fail_windows=((9, 17),))

        def given_up_as_vanished_without_a_restart(run):
            del run.core[1]
            del run.stt[1:]
            run.log.append(give_up(30, "vanished"))
            run.faults.append(fault("stt 500", 9, 31))

        cases = [
            ("an agent that ended by itself", crashed, "ended badly"),
            ("an agent whose stop ended with status 1", stopped_with_an_error, "ended badly"),
            ("a recording lost with no fault", lost_without_fault, "lost without a fault"),
            ("a job failed while no fault was on", failed_job_without_fault, "lost without a fault"),
            ("one of three failed jobs failed while no fault was on", one_of_three_failed_jobs_outside_the_fail_faults,
             "lost without a fault"),
            ("given up as vanished with no restart", given_up_as_vanished_without_a_restart, "lost without a fault"),
            ("a transcription that is not its file's digest", corrupted, "do not match"),
            ("a removal before the core held the text", removed_early, "removed before"),
            ("a removal of a job never handed back", removed_never_handed_back, "removed before"),
            ("a second hand-over with nothing to cause it", duplicate_without_cause, "duplicates without"),
        ]
        for name, change, problem in cases:
            with self.subTest(name):
                problems = self.judged(change)["problems"]
                self.assertTrue(any(problem in p for p in problems), problems)

    def test_faults_explain_what_they_cause(self):
        def failed_job_during_fail_fault(run):
            del run.core[1]
            run.stt[1].update(status=4, error="failed on purpose")
            del run.stt[2]
            run.faults.append(fault("stt fail", 9, 12))

        def fetched_by_an_agent_killed_before_its_upload(run):
            del run.core[1]
            del run.stt[:]
            del run.log[1:]
            run.ended, run.end_kind, run.status = T0 + 10.05, "SIGKILL (fault)", -9
            run.faults.append(fault("agent SIGKILLed and restarted", 10.05, 12, "agent-1"))

        def error_reply_taken_for_a_job_id(run):
            del run.core[1]
            del run.stt[:]
            run.log[1] = (10.2, "DEBUG", f"Transcription of file {run.file} requested with id soak fault 500\n")
            run.faults.append(fault("stt 500", 9, 12))

        def upload_failed_during_reset(run):
            del run.core[1]
            del run.stt[:]
            run.log[1] = (10.2, "ERROR", "Could not read response body")
            run.faults.append(fault("stt reset", 9, 12))

        def answered_after_the_request_timed_out(run):
            run.core[0]["time"] = stamp(22)
            del run.core[1]
            del run.stt[:]
            run.log[1] = (19.9, "ERROR", "Timeout")
            run.faults.append(fault("core paused", 8, 22, "sandbox-core"))

        def answered_after_the_asking_agent_was_killed(run):
            # The core, paused, answers the request of an agent killed while
            # it waited: the reply reaches nobody.
            run.core[0]["time"] = stamp(14)
            del run.core[1]
            del run.stt[:]
            del run.log[1:]
            run.ended, run.end_kind, run.status = T0 + 12.5, "SIGKILL (fault)", -9
            run.faults.append(fault("core paused", 3, 13.9, "sandbox-core"))
            run.faults.append(fault("agent SIGKILLed and restarted", 12.5, 13, "agent-1"))

        def hand_over_repeated_after_a_time_out(run):
            run.core.append(dict(run.core[1], time=stamp(21)))
            run.log.append((20.5, "ERROR", "Could not request transcription"))
            run.faults.append(fault("core paused", 6, 16.5, "sandbox-core"))

        def removal_answered_with_503(run):
            run.stt.insert(2, {"time": stamp(16.05), "event": "faulted", "mode": "503", "path": "/remove",
                               "user": "soak-agent-1", "recording": ""})
            run.core.append(dict(run.core[1], time=stamp(21)))
            run.faults.append(fault("stt 503", 15, 18))

        cases = [
            ("a removal answered with 503, taken for done", removal_answered_with_503),
            ("a job failed while jobs were made to fail", failed_job_during_fail_fault),
            ("a task whose agent was SIGKILLed before uploading", fetched_by_an_agent_killed_before_its_upload),
            ("a 500 reply taken for a job id", error_reply_taken_for_a_job_id),
            ("an upload whose reply broke off", upload_failed_during_reset),
            ("a task answered after the request timed out", answered_after_the_request_timed_out),
            ("a task answered after its asker was killed", answered_after_the_asking_agent_was_killed),
            ("a hand-over repeated after one timed out", hand_over_repeated_after_a_time_out),
        ]
        for name, change in cases:
            with self.subTest(name):
                report = self.judged(change)
                # A made-up run of one recording has nothing else to hand back.
                problems = [p for p in report["problems"] if p != "nothing was handed back"]
                self.assertEqual(problems, [], json.dumps(report["lost"] + report["duplicates"]))
                self.assertTrue(report["lost"] or report["duplicates"])

    def test_each_loss_is_classified_and_its_class_can_fail_the_run(self):
        def failed_job(run):
            del run.core[1]
            run.stt[1].update(status=4, error="failed on purpose")
            del run.stt[2]
            run.faults.append(fault("stt fail", 9, 12))

        def given_up_after_a_4xx(run):
            del run.core[1]
            del run.stt[:]
            run.log[1:] = [(10.2, "ERROR", "Could not request transcription", 'code=422 message="no"'),
                           (10.2, "ERROR", 'Post "http://127.0.0.1:1/transcribe": status 422'),
                           (10.2, "ERROR", "Giving up upload; re-queue the recording at the core",
                            f"id=1 file={run.file} attempts=1")]
            run.faults.append(fault("stt 503", 9, 12))

        def given_up_after_a_503(run):
            given_up_after_a_4xx(run)
            run.log[1] = (10.2, "ERROR", "Could not request transcription", 'code=503 message="no"')

        def answered_by_a_slow_core_after_the_wait(run):
            run.core[0].update(time=stamp(17), delay_ms=7100)
            del run.core[1]
            del run.stt[:]
            run.log[1] = (14.9, "ERROR", "Timeout")
            run.faults.append(fault("core slow", 5, 30, "sandbox-core"))

        def answered_after_the_asking_agent_was_killed(run):
            run.core[0]["time"] = stamp(14)
            del run.core[1]
            del run.stt[:]
            del run.log[1:]
            run.ended, run.end_kind, run.status = T0 + 12.5, "SIGKILL (fault)", -9
            run.faults.append(fault("core slow", 3, 20, "sandbox-core"))
            run.faults.append(fault("agent SIGKILLed and restarted", 12.5, 13, "agent-1"))

        def killed_before_it_took_a_late_answer(run):
            # Answered at 17, while the agent was busy; killed at 25 without having taken it.
            answered_by_a_slow_core_after_the_wait(run)
            run.ended, run.end_kind, run.status = T0 + 25, "SIGKILL (fault)", -9
            run.faults.append(fault("agent SIGKILLed and restarted", 25, 25.5, "agent-1"))

        def answered_by_a_resumed_core_to_an_agent_killed_in_the_pause(run):
            # Paused from 9.5 to 17, the core answers the two requests sent meanwhile at once, in order: recording 1
            # to the first life's (killed at 12), recording 2 to the second life's, which took it late. The second
            # life's request is the nearer to the answers, but not the one recording 1 answered.
            run.core[0]["time"] = stamp(17)
            del run.core[1]
            run.core.append({"time": stamp(17), "event": "task", "id": 2, "file": str(run.file)})
            run.core.append({"time": stamp(25), "event": "transcription", "id": "2",
                             "transcription": {"text": run.digest}})
            run.stt = [{**e, "recording": "2", "time": stamp(shift)} for e, shift in zip(run.stt, (20.1, 21.1, 26.1))]
            run.log = [(9.9, "DEBUG", "Sending [[],{}]")]
            run.ended, run.end_kind, run.status = T0 + 12, "SIGKILL (fault)", -9
            run.faults.append(fault("core paused", 9.5, 17, "sandbox-core"))
            run.faults.append(fault("agent SIGKILLed and restarted", 12, 12.5, "agent-1"))
            run.next_life = [(14.5, "DEBUG", "Sending [[],{}]"), (19.5, "ERROR", "Timeout"),
                             (19.5, "INFO", "Task answered late; holding it", f"id=2 file={run.file}")]

        def answered_late_to_an_agent_restarted_since(run):
            # The core took the request at 9.9 and answered at 17.6; by then the agent had given up, been stopped
            # and started again, and its new life's request (at 16.5) is the nearest to the answer but not its own.
            answered_by_a_slow_core_after_the_wait(run)
            run.core[0].update(time=stamp(17.6), delay_ms=7700)
            run.ended, run.end_kind, run.status = T0 + 15.2, "SIGTERM (fault)", 0
            run.faults.append(fault("agent stopped and restarted", 15.2, 15.5, "agent-1"))
            run.next_life = [(16.5, "DEBUG", "Sending [[],{}]"), (21.5, "ERROR", "Timeout")]

        def fetched_by_an_agent_killed_before_its_upload(run):
            del run.core[1]
            del run.stt[:]
            del run.log[1:]
            run.ended, run.end_kind, run.status = T0 + 10.05, "SIGKILL (fault)", -9
            run.faults.append(fault("agent SIGKILLed and restarted", 10.05, 12, "agent-1"))

        def answered_just_after_its_agent_was_killed(run):
            # A core resumed after a pause answered 2 ms after the kill was sent; the process was noted gone
            # 50 ms after the answer.
            fetched_by_an_agent_killed_before_its_upload(run)
            run.faults[-1] = fault("agent SIGKILLed and restarted", 9.998, 12, "agent-1")
            run.faults.append(fault("core paused", 2, 10, "sandbox-core"))

        def answered_late_just_after_its_agent_stopped(run):
            # Stopped during a long upload, the agent finished it, stopped listening and wrote "Done" at 16.96; the
            # slow core's answer went out at 17, before the process was noted gone.
            answered_by_a_slow_core_after_the_wait(run)
            run.log.append((16.96, "INFO", "Done"))
            run.ended, run.end_kind, run.status = T0 + 17.1, "SIGTERM (fault)", 0
            run.faults.append(fault("agent stopped (SIGTERM) during an upload and restarted", 12, 18, "agent-1"))

        def answered_late_as_a_broker_node_died(run):
            answered_by_a_slow_core_after_the_wait(run)
            run.faults.append(fault("nats node killed and restarted", 16.995, 21, "nats-1"))

        def lost_without_fault(run):
            del run.core[1]
            del run.stt[1:]

        def every_job_failed_with_two_retries(run):
            failed_jobs_given_up(run, (10.1, 16, 22))

        def given_up_after_one_failed_job_of_three(run):
            failed_jobs_given_up(run, (10.1,))

        def failed_job_not_uploaded_again(run):
            # No give-up and no second job: the agent dropped it (as one without failed_job_retries does).
            failed_jobs_given_up(run, (10.1,), reason=False)

        def failed_job_with_the_retries_off(run):
            failed_jobs_given_up(run, (10.1,), reason=None)
            run.args["failed_job_retries"] = 0

        def forgotten_by_a_restart(run):
            # Filed and waiting at 10.1, forgotten at 10.6; the agent never uploads it again.
            del run.core[1]
            del run.stt[1:]
            forgotten_at(run, 10.6)
            run.faults.append(fault("stt restarted, every job forgotten", 10.5, 25))

        def forgotten_three_times_and_given_up(run):
            del run.core[1]
            run.stt = [job(n, 1, at) for n, at in ((1, 10.1), (2, 30), (3, 50))]
            for n, at in ((1, 10.6), (2, 30.6), (3, 50.6)):
                forgotten_at(run, at, n)
                run.faults.append(fault("stt restarted, every job forgotten", at - 0.1, at + 6))
            run.log[2:] = [(40, "WARN", "Job vanished from the STT service; uploading again",
                            f"id=1 job=job-1 file={run.file}"), give_up(61, "vanished")]

        def refused_as_busy_and_given_up(run):
            del run.core[1]
            del run.stt[:]
            run.stt.append({"time": stamp(10.15), "event": "faulted", "mode": "busy", "path": "/transcribe",
                            "user": "soak-agent-1", "recording": "1", "retry_after": "20"})
            run.log[1:] = [(10.2, "ERROR", "Could not request transcription", 'code=429 message="no"'),
                           give_up(10.2, "attempts")]
            run.faults.append(fault("stt busy (429)", 9, 60))

        def refused_as_busy_and_given_up_without_a_reason(run):
            # An agent that takes 429 for a refusal it may retry, and gives up after its attempts.
            refused_as_busy_and_given_up(run)
            run.log[2] = give_up(10.2, None)

        def held_while_busy_and_given_up_with_the_queue_full(run):
            del run.core[1]
            del run.stt[:]
            run.log[1:] = [(10.2, "WARN", "STT service busy; waiting", "retry_after=30"),
                           give_up(50, "queue_full")]
            run.faults.append(fault("stt busy (429)", 9, 60))

        def answered_to_a_killed_life_while_its_next_life_listened(run):
            # Killed at 12.5 while it waited on a paused core; its next life connected at 13.1 and did not take
            # the answer of 15.
            answered_after_the_asking_agent_was_killed(run)
            run.core[0]["time"] = stamp(15)
            run.args["state_files"] = True
            run.next_life = [(13.0, "INFO", "Reading configuration"), (13.1, "INFO", "Connected to NATS")]

        def answered_to_a_killed_life_before_its_next_life_connected(run):
            answered_to_a_killed_life_while_its_next_life_listened(run)
            run.next_life[1] = (15.5, "INFO", "Connected to NATS")

        def answered_to_a_killed_life_with_no_state_files(run):
            answered_to_a_killed_life_while_its_next_life_listened(run)
            run.args["state_files"] = False

        def answered_to_a_killed_life_taken_by_the_next_and_lost(run):
            answered_to_a_killed_life_while_its_next_life_listened(run)
            run.next_life.append((15.1, "INFO", "Task answered late; holding it", f"id=1 file={run.file}"))

        cases = [
            ("a job failed at the STT service", failed_job, "stt-failed"),
            ("every one of three jobs failed", every_job_failed_with_two_retries, "stt-failed"),
            ("given up after one failed job of three", given_up_after_one_failed_job_of_three, "other"),
            ("a failed job not uploaded again", failed_job_not_uploaded_again, "other"),
            ("one failed job, failed_job_retries off", failed_job_with_the_retries_off, "stt-failed"),
            ("a job forgotten by a restart", forgotten_by_a_restart, "vanished"),
            ("given up after three jobs were forgotten", forgotten_three_times_and_given_up, "vanished"),
            ("given up after 429s", refused_as_busy_and_given_up, "given-up-busy"),
            ("given up after 429s, no reason in the record", refused_as_busy_and_given_up_without_a_reason,
             "given-up-busy"),
            ("held while busy, given up with the queue full", held_while_busy_and_given_up_with_the_queue_full,
             "given-up-busy"),
            ("an answer to a killed life while its next life listened",
             answered_to_a_killed_life_while_its_next_life_listened, "answered-late"),
            ("an answer to a killed life before its next life connected",
             answered_to_a_killed_life_before_its_next_life_connected, "answered-to-dead-agent"),
            ("an answer to a killed life, without state files", answered_to_a_killed_life_with_no_state_files,
             "answered-to-dead-agent"),
            ("an answer to a killed life that its next life took, then lost",
             answered_to_a_killed_life_taken_by_the_next_and_lost, "other"),
            ("a task given up after a 422", given_up_after_a_4xx, "given-up-4xx"),
            ("a failed upload that was not a 4xx", given_up_after_a_503, "other"),
            ("a slow core's answer after the wait", answered_by_a_slow_core_after_the_wait, "answered-late"),
            ("an answer to a killed agent", answered_after_the_asking_agent_was_killed, "answered-to-dead-agent"),
            ("a paused core's answer to an agent killed in the pause",
             answered_by_a_resumed_core_to_an_agent_killed_in_the_pause, "answered-to-dead-agent"),
            ("a late answer to an agent restarted since", answered_late_to_an_agent_restarted_since,
             "answered-to-dead-agent"),
            ("a late answer not yet taken when its agent was killed", killed_before_it_took_a_late_answer,
             "killed-before-taking-late-answer"),
            ("a task that died with its agent", fetched_by_an_agent_killed_before_its_upload, "other"),
            ("an answer sent just after its agent was killed", answered_just_after_its_agent_was_killed,
             "answered-to-dead-agent"),
            ("a late answer sent just after its agent stopped", answered_late_just_after_its_agent_stopped,
             "answered-to-dead-agent"),
            ("a late answer sent as a broker node died", answered_late_as_a_broker_node_died, "lost-by-broker"),
            ("a loss with no fault", lost_without_fault, "unexplained"),
        ]
        for name, change, cause in cases:
            with self.subTest(name):
                report = self.judged(change)
                self.assertEqual([x["cause"] for x in report["lost"]], [cause], json.dumps(report["lost"]))
                self.assertEqual(report["lost_by_cause"][cause], 1)
                judged_alone = [p for p in report["problems"] if p != "nothing was handed back"]
                self.assertEqual(judged_alone != [], cause == "unexplained", judged_alone)
                # Named with fail_on, the class fails the run; another class named changes nothing.
                failing = self.judged(change, fail_on={cause})["problems"]
                self.assertTrue(any("recordings lost" in p for p in failing), failing)
                other = "other" if cause != "other" else "stt-failed"
                if cause != "unexplained":
                    self.assertEqual([p for p in self.judged(change, fail_on={other})["problems"]
                                      if p != "nothing was handed back"], [])

    def test_an_answer_to_a_killed_life_that_its_next_life_took_is_counted_not_lost(self):
        def taken_by_the_next_life(run):
            # Killed at 12.5 while it waited on a paused core; its next life (connected at 13.1) took the answer of
            # 15, uploaded it and handed it over at 21.
            run.core[0]["time"] = stamp(15)
            run.core[1]["time"] = stamp(21)
            run.stt = [{**e, "time": stamp(at)} for e, at in zip(run.stt, (15.2, 16.2, 21.1))]
            del run.log[1:]
            run.ended, run.end_kind, run.status = T0 + 12.5, "SIGKILL (fault)", -9
            run.faults.append(fault("core paused", 3, 14.9, "sandbox-core"))
            run.faults.append(fault("agent SIGKILLed and restarted", 12.5, 13, "agent-1"))
            run.args["state_files"] = True
            run.next_life = [(13.0, "INFO", "Reading configuration"), (13.1, "INFO", "Connected to NATS"),
                             (15.1, "INFO", "Task answered late; holding it", f"id=1 file={run.file}"),
                             (15.15, "DEBUG", f"Transcription of file {run.file} requested with id job-1\n"),
                             (21.0, "INFO", "Transcription processed and handed over, clearing 1 transcriptions")]

        def taken_by_the_life_that_asked(run):
            # The slow core's answer at 17 to the request of 9.9, taken by the same life.
            run.core[0].update(time=stamp(17), delay_ms=7100)
            run.core[1]["time"] = stamp(23)
            run.stt = [{**e, "time": stamp(at)} for e, at in zip(run.stt, (17.2, 18.2, 23.1))]
            run.log[1:] = [(14.9, "ERROR", "Timeout"),
                           (17.1, "INFO", "Task answered late; holding it", f"id=1 file={run.file}"),
                           (17.15, "DEBUG", f"Transcription of file {run.file} requested with id job-1\n")]
            run.faults.append(fault("core slow", 5, 30, "sandbox-core"))
            run.args["state_files"] = True

        for change, earlier in ((taken_by_the_next_life, [{"agent": 1, "life": 2, "recording": "1"}]),
                                (taken_by_the_life_that_asked, [])):
            with self.subTest(change.__name__):
                report = self.judged(change, fail_on=set(soak.LOSS_CLASSES))
                self.assertEqual((report["lost"], report["problems"]), ([], []))
                self.assertEqual(report["late_answers_taken"], 1)
                self.assertEqual(report["answered_to_earlier_life_taken"], earlier)

    def test_memory_growth_of_a_mebibyte_fails(self):
        with tempfile.TemporaryDirectory() as work:
            run = MadeUpRun(Path(work))
            run.judge()
            saved = json.loads((Path(work) / "run.json").read_text())
            saved["agents"][0][0]["rss"] = [[T0 + 20, 13000], [T0 + 60, 13000 + 1024]]
            (Path(work) / "run.json").write_text(json.dumps(saved))
            report = soak.judge(soak.load_run(Path(work)))
            self.assertIn("an agent's resident memory grew by 1 MiB or more", report["problems"])
            saved["args"]["no_memory_check"] = True
            (Path(work) / "run.json").write_text(json.dumps(saved))
            self.assertEqual(soak.judge(soak.load_run(Path(work)))["problems"], [])


@unittest.skipUnless(os.environ.get("SOAK_BUILD"), "SOAK_BUILD names the build folder holding sandbox/soak-stt")
class SoakSttTest(unittest.TestCase):
    """soak-stt as a process: its digests and each fault as the agent meets it on the wire."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        events = Path(self.work.name) / "events"
        self.process = subprocess.Popen(
            [str(Path(os.environ["SOAK_BUILD"]) / "sandbox" / "soak-stt"), "--work", self.work.name + "/up",
             "--events", str(events), "--delay-ms", "100"], stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (events.exists() and b"listening" in events.read_bytes()):
            time.sleep(0.02)
        self.events = events
        listening = json.loads(events.read_bytes().splitlines()[0])
        self.port = int(listening["url"].rsplit(":", 1)[1])
        self.control = int(listening["control"].rsplit(":", 1)[1])

    def tearDown(self):
        self.process.terminate()
        self.assertEqual(self.process.wait(10), 0)
        self.work.cleanup()

    def post(self, path, body=b"", user="u", recording="1", headers=None):
        """The reply's status and body (and its headers, with `headers`); the
        fault switch on its own port."""
        port = self.control if path == "/soak/fault" else self.port
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("POST", path, body, {"X-User": user, "X-Id": recording})
        reply = connection.getresponse()
        try:
            answer = reply.status, reply.read()
            return answer + (dict(reply.getheaders()),) if headers else answer
        finally:
            connection.close()

    def events_named(self, name):
        return [e for e in map(json.loads, self.events.read_bytes().splitlines()) if e["event"] == name]

    def poll_until_finished(self, user="u"):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            jobs = json.loads(self.post("/poll_all", user=user)[1])
            if jobs and all(job["status"] in (3, 4) for job in jobs):
                return jobs
            time.sleep(0.05)
        self.fail("jobs not finished")

    def test_transcription_is_the_digest_of_the_uploaded_bytes_per_user(self):
        self.assertEqual(self.post("/transcribe", b"hello", user="a", recording="7"), (200, b"job-1"))
        jobs = self.poll_until_finished("a")
        self.assertEqual(jobs, [{"id": "job-1", "status": 3, "external_id": "7",
                                 "transcription": {"text": soak.fnv1a64(b"hello")}}])
        self.assertEqual(self.post("/poll_all", user="b")[1], b"[]")

    def test_each_fault_as_the_agent_meets_it(self):
        cases = [("500", 500, b"soak fault 500"), ("503", 503, b"soak fault 503")]
        for mode, status, body in cases:
            with self.subTest(mode):
                self.assertEqual(self.post("/soak/fault", f"{mode} 1".encode()), (200, b"ok"))
                self.assertEqual(self.post("/transcribe", b"x"), (status, body))
                time.sleep(1.1)
                self.assertEqual(self.post("/poll_all")[0], 200)
        with self.subTest("reset"):
            self.post("/soak/fault", b"reset 1")
            with self.assertRaises(http.client.IncompleteRead):
                self.post("/poll_all")
            time.sleep(1.1)
        with self.subTest("stall"):
            self.post("/soak/fault", b"stall 0.5 1")
            start = time.monotonic()
            self.assertEqual(self.post("/poll_all")[0], 200)
            self.assertGreaterEqual(time.monotonic() - start, 0.9)
            time.sleep(0.5)
        with self.subTest("fail"):
            self.post("/soak/fault", b"fail 1")
            self.assertEqual(self.post("/transcribe", b"y", recording="9"), (200, b"job-1"))
            jobs = self.poll_until_finished()
            self.assertEqual([(job["status"], job["external_id"]) for job in jobs], [(4, "9")])
            self.assertEqual(self.post("/soak/fault", b"nonsense 1")[0], 400)

    def test_busy_answers_every_upload_429_with_its_retry_after(self):
        self.assertEqual(self.post("/transcribe", b"a", recording="3"), (200, b"job-1"))
        self.assertEqual(self.post("/soak/fault", b"busy 1 7"), (200, b"ok"))
        status, body, headers = self.post("/transcribe", b"b", recording="4", headers=True)
        self.assertEqual((status, body, headers.get("Retry-After")), (429, b"soak fault busy", "7"))
        # Polls and removals go on as usual meanwhile; the refused upload was not filed.
        self.assertEqual([job["id"] for job in self.poll_until_finished()], ["job-1"])
        self.assertEqual(self.post("/remove", b'{"ids":["job-1"]}'), (200, b"{}"))
        self.assertEqual([(e["recording"], e["retry_after"]) for e in self.events_named("faulted")], [("4", "7")])
        time.sleep(1.1)
        self.assertEqual(self.post("/transcribe", b"b", recording="4"), (200, b"job-2"))
        # Retry-After is whole seconds.
        self.assertEqual(self.post("/soak/fault", b"busy 1")[0], 400)
        self.assertEqual(self.post("/soak/fault", b"busy 1 2.5")[0], 400)

    def test_restart_refuses_connections_then_has_forgotten_every_job(self):
        self.post("/soak/fault", b"fail 1")
        self.assertEqual(self.post("/transcribe", b"x", user="a", recording="5"), (200, b"job-1"))
        time.sleep(1.1)
        self.assertEqual(self.post("/transcribe", b"y", user="b", recording="6"), (200, b"job-2"))
        self.assertEqual([job["status"] for job in self.poll_until_finished("a")], [4])
        self.assertEqual([job["status"] for job in self.poll_until_finished("b")], [3])
        self.assertEqual(self.post("/soak/fault", b"restart 1.5"), (200, b"ok"))
        # Down: the listener is closed when the switch answers; the switch still answers, and takes no second
        # restart meanwhile.
        with self.assertRaises(ConnectionRefusedError):
            self.post("/poll_all", user="a")
        self.assertEqual(self.post("/soak/fault", b"restart 1")[0], 409)
        self.assertEqual(sorted((e["job"], e["status"], e["recording"], e["user"])
                                for e in self.events_named("forgotten")),
                         [("job-1", 4, "5", "a"), ("job-2", 3, "6", "b")])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.events_named("restarted"):
            time.sleep(0.05)
        self.assertEqual(len(self.events_named("restarted")), 1)
        # Up again on the same port, with nothing kept, failed jobs included; ids go on counting.
        self.assertEqual(self.post("/poll_all", user="a"), (200, b"[]"))
        self.assertEqual(self.post("/poll_all", user="b"), (200, b"[]"))
        self.assertEqual(self.post("/transcribe", b"z", user="a", recording="7"), (200, b"job-3"))
        self.assertEqual([job["id"] for job in self.poll_until_finished("a")], ["job-3"])
        self.assertEqual(self.post("/soak/fault", b"restart 0.2"), (200, b"ok"))

    def test_restart_breaks_off_a_stalled_reply(self):
        self.post("/soak/fault", b"stall 1 20")
        outcome = []

        def stalled_poll():
            try:
                outcome.append(self.post("/poll_all"))
            except (http.client.HTTPException, OSError) as error:
                outcome.append(error)

        poll = threading.Thread(target=stalled_poll)
        poll.start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.events_named("faulted"):
            time.sleep(0.02)
        self.assertEqual(self.post("/soak/fault", b"restart 0.5"), (200, b"ok"))
        poll.join()
        self.assertIsInstance(outcome[0], (http.client.IncompleteRead, http.client.RemoteDisconnected), outcome)
        self.assertEqual([(e["mode"], e["path"]) for e in self.events_named("faulted")],
                         [("stall", "/poll_all"), ("restart", "/poll_all")])

    def test_control_answers_while_every_agent_waits_in_a_stall(self):
        # Stalled replies each hold a server thread; more of them than a small
        # pool has must not keep the next fault from being switched on.
        self.post("/soak/fault", b"stall 2 6")
        stalled = [threading.Thread(target=self.post, args=("/poll_all",), kwargs={"user": f"u{i}"})
                   for i in range(20)]
        for thread in stalled:
            thread.start()
        time.sleep(0.5)
        start = time.monotonic()
        self.assertEqual(self.post("/soak/fault", b"500 0.1"), (200, b"ok"))
        self.assertLess(time.monotonic() - start, 3)
        for thread in stalled:
            thread.join()


if __name__ == "__main__":
    unittest.main()
