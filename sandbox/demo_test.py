#!/usr/bin/python3
"""sandbox/demo.py's parts on their own: reading the agent's log, telling the
story in time order and judging it, stopping processes. The whole program runs
in the sandbox_demo test."""

import contextlib
import io
import json
import os
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import demo  # noqa: E402
import harness  # noqa: E402


class ParseLogfmt(unittest.TestCase):
    def test_reads_the_records_as_the_agent_writes_them(self):
        cases = [
            ("bare and quoted",
             b'time=2026-12-15T17:27:22.486Z level=INFO msg="Reading configuration"',
             {"time": "2026-12-15T17:27:22.486Z", "level": "INFO", "msg": "Reading configuration"}),
            ("bare brackets", b"time=2026-12-15T17:27:27.508Z level=DEBUG msg=[]",
             {"time": "2026-12-15T17:27:27.508Z", "level": "DEBUG", "msg": "[]"}),
            ("trailing line feed",
             b'time=t level=DEBUG msg="Transcription of file /r/a b.mp3 requested with id job-1\\n"',
             {"time": "t", "level": "DEBUG", "msg": "Transcription of file /r/a b.mp3 requested with id job-1\n"}),
            ("poll body",
             b'time=t level=DEBUG msg="[{\\"id\\":\\"job-1\\",\\"status\\":3}]"',
             {"time": "t", "level": "DEBUG", "msg": '[{"id":"job-1","status":3}]'}),
            ("attributes", b'time=t level=ERROR msg="Invalid response from poll" code=401 message="no such user"',
             {"time": "t", "level": "ERROR", "msg": "Invalid response from poll", "code": "401",
              "message": "no such user"}),
            ("short escapes", b'msg="\\"\\\\\\n\\r\\t\\a\\b\\f\\v"', {"msg": "\"\\\n\r\t\a\b\f\v"}),
            ("byte escapes form UTF-8", b'msg="\\xc3\\xa9 \\x01"', {"msg": "\u00e9 \x01"}),
            ("a broken byte", b'msg="a\\xffb"', {"msg": "a\ufffdb"}),
            ("code points", b'msg="\\u200b\\U0001f600"', {"msg": "\u200b\U0001f600"}),
            ("UTF-8 as written", "msg=h\u00e9 k=\u65e5".encode(), {"msg": "h\u00e9", "k": "\u65e5"}),
            ("empty quoted", b'msg=""', {"msg": ""}),
        ]
        for name, line, fields in cases:
            with self.subTest(name):
                self.assertEqual(harness.parse_logfmt(line), fields)

    def test_refuses_what_is_not_a_record(self):
        cases = [
            ("sanitizer report", b"==12==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020"),
            ("no closing quote", b'msg="Reading'),
            ("empty bare value", b"msg= level=INFO"),
            ("no key", b"=x"),
            ("key with a dash", b"a-b=x"),
            ("two spaces", b"a=x  b=y"),
            ("trailing space", b"a=x "),
            ("quote in a bare value", b'a=x"y'),
            ("equals in a bare value", b"a=x=y"),
            ("unknown escape", b'a="\\q"'),
            ("short hex", b'a="\\x4"'),
            ("hex with a sign", b'a="\\u+041"'),
            ("surrogate", b'a="\\ud800"'),
            ("beyond Unicode", b'a="\\U00110000"'),
            ("text after the quote", b'a="x"y'),
        ]
        for name, line in cases:
            with self.subTest(name):
                self.assertIsNone(harness.parse_logfmt(line))

    def test_reads_a_poll_body_of_a_megabyte(self):
        body = '{"id":"job-1","status":3,"transcription":{"text":"a \\"b\\" c"}},' * 15_000
        quoted = body.replace('\\', '\\\\').replace('"', '\\"')
        fields = harness.parse_logfmt(b'time=t level=DEBUG msg="[' + quoted.encode() + b']"')
        self.assertEqual(fields["msg"], "[" + body + "]")

    def test_reads_times_with_any_offset_as_one_instant(self):
        utc = harness.parse_time("2026-12-15T17:27:22.486Z")
        self.assertEqual(harness.parse_time("2026-12-15T18:27:22.486+01:00"), utc)
        self.assertEqual(harness.parse_time("2026-12-15T12:57:22.486-04:30"), utc)
        for wrong in ("2026-12-15T17:27:22Z", "2026-12-15 17:27:22.486Z", "", None, 5):
            with self.subTest(wrong):
                self.assertIsNone(harness.parse_time(wrong))


def stamp(seconds):
    """A time as the agent and the peers write it, in UTC."""
    whole = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))
    return f"{whole}.{int(round(seconds * 1000)) % 1000:03d}Z"


class StoryTest(unittest.TestCase):
    T0 = round(time.time()) - 1000.0  # the run's start: far enough back for every line to have settled

    def setUp(self):
        self.story = demo.Story(demo.Output(quiet=False), {"a.mp3": "Said a."})
        self.story.t0 = self.T0

    def event(self, at, peer, name, **fields):
        self.story.add_event_line(json.dumps({"time": stamp(self.T0 + at), "peer": peer, "event": name, **fields})
                                  .encode())

    def record(self, at, msg, level="DEBUG"):
        quoted = json.dumps(msg)  # the same quoting as the logger's for these texts
        self.story.add_agent_line(f"time={stamp(self.T0 + at)} level={level} msg={quoted}".encode())

    def told(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.story.release(settle=False)
        return out.getvalue().splitlines()

    def run_of_two_recordings(self):
        """One recording transcribed, one failed at the STT service."""
        self.event(0, "core", "serving", recordings=["/r/a.mp3", "/r/b.mp3"])
        self.record(0.05, "Connected to NATS", "INFO")
        self.event(5.0, "core", "task", id=1, file="/r/a.mp3")
        self.event(5.001, "stt", "job", job="job-1", status=1, recording="1", user="u", bytes=10)
        self.event(5.001, "stt", "job", job="job-1", status=2, recording="1")
        self.record(5.001, "Transcription of file /r/a.mp3 requested with id job-1\n")
        self.event(7.5, "stt", "job", job="job-1", status=3, recording="1", text="said a")
        self.event(10.0, "core", "transcription", id="1", file="a.mp3", again=False, text="said a",
                   transcription={"text": "said a"})
        self.record(10.0, "Transcription handed over, ordering transcription job-1 to be deleted")
        self.event(10.0, "stt", "removed", job="job-1")
        self.event(10.002, "core", "task", id=2, file="/r/b.mp3")
        self.event(10.003, "stt", "job", job="job-2", status=1, recording="2", user="u", bytes=3)
        self.event(10.003, "stt", "job", job="job-2", status=2, recording="2")
        self.record(10.004, "Transcription of file /r/b.mp3 requested with id job-2\n")
        self.event(10.05, "stt", "job", job="job-2", status=4, recording="2", error="sox could not read it")
        self.record(15.0, "Transcription resulted with error", "WARN")
        self.event(15.001, "core", "no-task-left")
        self.record(15.001, "VEK has no more recordings to transcribe")
        self.record(15.001, "VEK has no more recordings to transcribe")

    def test_tells_each_step_in_time_order_with_what_was_spoken(self):
        self.run_of_two_recordings()
        self.assertEqual(self.told(), [
            "[  0.0s] agent  connected to NATS",
            "[  5.0s] core   hands out task 1: a.mp3",
            "[  5.0s] stt    job-1 status 1 (waiting): recording 1 uploaded by u, 10 bytes",
            "[  5.0s] stt    job-1 status 2 (in progress)",
            "[  5.0s] agent  uploaded a.mp3; the STT service calls it job-1",
            '[  7.5s] stt    job-1 status 3 (done): "said a"',
            "[ 10.0s] core   receives the transcription of recording 1 (a.mp3)",
            "                  spoken:      Said a.",
            "                  transcribed: said a",
            "[ 10.0s] stt    job-1 removed",
            "[ 10.0s] agent  handed job-1 over to the core; asks the STT service to remove it",
            "[ 10.0s] core   hands out task 2: b.mp3",
            "[ 10.0s] stt    job-2 status 1 (waiting): recording 2 uploaded by u, 3 bytes",
            "[ 10.0s] stt    job-2 status 2 (in progress)",
            "[ 10.0s] agent  uploaded b.mp3; the STT service calls it job-2",
            "[ 10.0s] stt    job-2 status 4 (failed): sox could not read it",
            "[ 15.0s] agent  WARN Transcription resulted with error",
            "[ 15.0s] core   no recording left",
            "[ 15.0s] agent  the core has no more recordings",
        ])

    def test_lines_read_late_still_go_in_time_order_once_settled(self):
        self.record(2.0, "Connected to NATS", "INFO")
        self.event(1.0, "core", "no-task-left")
        self.story.add_event_line(b"not an event")
        lines = self.told()
        self.assertEqual(lines[:2], ["[  1.0s] core   no recording left", "[  2.0s] agent  connected to NATS"])
        self.assertTrue(lines[2].endswith("peers  not an event"), lines[2])
        self.assertEqual(self.story.peer_malformed, ["not an event"])

    def test_recent_lines_wait_to_settle(self):
        now = time.time()
        self.story.add_event_line(json.dumps({"time": stamp(now - 5), "peer": "core", "event": "no-task-left"})
                                  .encode())
        self.story.add_event_line(json.dumps({"time": stamp(now + 5), "peer": "core", "event": "stopped"}).encode())
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.story.release()
        self.assertIn("no recording left", out.getvalue())
        self.assertNotIn("stopped", out.getvalue())
        self.assertEqual(len(self.story.pending), 1)

    def test_judges_the_run_and_sums_it_up(self):
        self.run_of_two_recordings()
        self.told()
        self.assertTrue(self.story.all_through())
        recordings = self.story.recordings_summary()
        self.assertEqual([(r["file"], r["state"], r["job"], r["transcription"], r["error"], r["spoken"])
                          for r in recordings],
                         [("a.mp3", "transcribed", "job-1", "said a", None, "Said a."),
                          ("b.mp3", "failed", "job-2", None, "sox could not read it", None)])
        self.assertEqual(self.story.agent_summary()["warnings"], ["Transcription resulted with error"])
        self.assertFalse(self.story.agent_summary()["stopped_in_order"])
        # Only the transcribed recording with a known sentence counts towards the word error rate.
        self.assertEqual([(r.get("word_errors"), r.get("words")) for r in recordings], [(0, 2), (None, None)])
        self.assertEqual(demo.word_error_rate(recordings), {"errors": 0, "words": 2, "rate": 0.0})

    def test_not_through_while_a_done_job_has_not_reached_the_core(self):
        cases = [
            ("before no-more", [(1, "job", "job-1", 3)], False, False),
            ("done job not handed over", [(1, "job", "job-1", 3)], True, False),
            ("nothing done", [(1, "job", "job-1", 4)], True, True),
        ]
        for name, jobs, no_more, through in cases:
            with self.subTest(name):
                self.setUp()
                self.event(0, "core", "serving", recordings=["/r/a.mp3"])
                self.event(0.1, "core", "task", id=1, file="/r/a.mp3")
                for at, event, job, status in jobs:
                    self.event(at, "stt", event, job=job, status=status, recording="1")
                if no_more:
                    self.record(3, "VEK has no more recordings to transcribe")
                self.told()
                self.assertEqual(self.story.all_through(), through)

    def test_an_event_without_its_fields_is_told_as_written_and_odd_names_on_one_line(self):
        self.event(1, "core", "task", id=3)  # no file
        self.story.add_event_line(b'{"time":"' + stamp(self.T0 + 2).encode() + b'","peer":"core","event":"task",'
                                  b'"id":4,"file":"/r/\xff\\n.mp3"}')
        self.assertEqual(self.told(), ['[  1.0s] core   task {"id": 3}', "[  2.0s] core   hands out task 4: \ufffd\\n.mp3"])
        self.assertEqual(len(self.story.peer_malformed), 1)

    def test_a_line_that_is_no_record_is_told_as_written_and_kept(self):
        self.story.add_agent_line(b"==7==ERROR: AddressSanitizer: SEGV")
        self.assertTrue(self.told()[0].endswith("agent  ==7==ERROR: AddressSanitizer: SEGV"))
        self.assertEqual(self.story.agent_summary()["malformed_lines"], ["==7==ERROR: AddressSanitizer: SEGV"])


class WordErrorRateTest(unittest.TestCase):
    def test_counts_substitutions_deletions_and_insertions_over_words(self):
        cases = [
            # spoken, transcribed, word errors, spoken words
            ("The weather will be sunny tomorrow.", "the weather will be sunny tomorrow", 0, 6),
            ("The meeting starts at ten o'clock.", "The Meeting starts at ten O'Clock", 0, 6),
            ("The weather will be sunny tomorrow.", "well be sorry tomorrow", 4, 6),  # 2 deleted, 2 substituted
            ("We are going to the park today.", "we are going to the park to do", 2, 7),  # 1 substituted, 1 inserted
            ("We are going.", "", 3, 3),
            ("", "noise", 1, 0),
            ("a b c", "c b a", 2, 3),  # order matters: not a bag of words
        ]
        for spoken, transcribed, errors, words in cases:
            with self.subTest(spoken=spoken, transcribed=transcribed):
                self.assertEqual(demo.word_errors(spoken, transcribed), (errors, words))

    def test_sums_over_the_recordings_with_a_known_sentence(self):
        recordings = [{"word_errors": 4, "words": 6}, {"word_errors": None}, {}, {"word_errors": 1, "words": 7}]
        self.assertEqual(demo.word_error_rate(recordings), {"errors": 5, "words": 13, "rate": 0.3846})
        self.assertIsNone(demo.word_error_rate([{}, {"word_errors": None}]))
        self.assertIsNone(demo.word_error_rate([{"word_errors": 1, "words": 0}]))


class SupervisorTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(os.environ.get("TMPDIR", "/tmp")) / f"demo-test.{os.getpid()}"
        self.work.mkdir()
        self.supervisor = demo.Supervisor(self.work, demo.Output(quiet=True))

    def tearDown(self):
        for child in self.supervisor.children:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.process.pid, signal.SIGKILL)
            child.process.wait()
        for f in self.work.iterdir():
            f.unlink()
        self.work.rmdir()

    def start(self, name, script, grace):
        return self.supervisor.start(name, ["sh", "-c", script], grace, self.work / "out", self.work / "err")

    def test_stops_each_way_and_says_what_is_left(self):
        cases = [
            # name, script, how it is stopped, whether something of it is left
            ("ends on SIGTERM", "exec sleep 30", "SIGTERM", False),
            ("ignores SIGTERM", "trap '' TERM; sleep 30 & wait", "SIGKILL", False),
            ("leaves a child behind", "sleep 30 & exit 0", "ended on its own", True),
        ]
        for name, script, stopped_by, left in cases:
            with self.subTest(name):
                child = self.start(name, script, grace=0.5)
                time.sleep(0.3)
                self.supervisor.stop(child, lambda: time.sleep(0.05))
                self.assertEqual(child.stopped_by, stopped_by)
                self.assertEqual(self.supervisor.left_running(child), left)
        self.assertEqual([line.split()[0] for line in (self.work / "pids").read_text().splitlines()],
                         ["ends", "ignores", "leaves"])

    def test_children_are_out_of_reach_of_the_terminals_ctrl_c(self):
        child = self.start("sleeper", "exec sleep 30", grace=1)
        self.assertEqual(os.getpgid(child.process.pid), child.process.pid)
        self.assertNotEqual(os.getsid(child.process.pid), os.getsid(0))


if __name__ == "__main__":
    unittest.main()
