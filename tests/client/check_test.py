#!/usr/bin/python3
"""`greetbox check` against the virtual device in real time: every row
passes on a device as it should be, over its FIFO, a sound server's source
and ALSA's pulse plugin; each faulty device of the table (made with the
device's own means) fails exactly its rows and exits 1. The devices of a
test run side by side, so that a test takes about one check's time.

And how `record` finds its stream: from the port alone, from
$GREETBOX_AUDIO, and `record --play` letting go of the port while it
records.

Usage: check_test.py GREETBOX GREETBOX_DEVICE SAMPLE_CARD [unittest args]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from greetbox_support import Device, SoundServer, die_with_parent  # noqa: E402

GREETBOX = DEVICE = SAMPLE_CARD = ""
ROW = re.compile(r"^(PASS|FAIL|SKIP)  (.{26})")
# A full check against the virtual device takes under this.
CHECK_SECONDS = 60


def tone_wav(path, seconds, hz):
    """A mono 16-bit 44100 Hz WAV of a sine at a third of full scale."""
    import math
    import struct
    n = int(seconds * 44100)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(44100)
        w.writeframes(b"".join(
            struct.pack("<h", int(10000 * math.sin(2 * math.pi * hz * i /
                                                   44100)))
            for i in range(n)))


class Run:
    """`greetbox --port PORT check ARGS` in the background; its standard
    error lines go to `on_line` as they come."""

    def __init__(self, port, args, env=None, on_line=None, stagger=0.3):
        time.sleep(stagger)
        self.started = time.monotonic()
        self.proc = subprocess.Popen(
            [GREETBOX, "--port", port, "check"] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=env, preexec_fn=die_with_parent)
        self.err_lines = []
        self.reader = threading.Thread(target=self._read, args=(on_line,),
                                       daemon=True)
        self.reader.start()

    def _read(self, on_line):
        for line in self.proc.stderr:
            self.err_lines.append(line)
            if on_line:
                on_line(line)

    def wait(self, timeout=150):
        self.out = self.proc.stdout.read()
        self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        self.seconds = time.monotonic() - self.started
        self.err = "".join(self.err_lines)
        return self

    def rows(self):
        """{check: result} of the text output, in order."""
        rows = {}
        for line in self.out.splitlines():
            m = ROW.match(line)
            if m:
                rows[m.group(2).strip()] = m.group(1)
        return rows


class CheckTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="greetbox-check-")
        self.devices = []
        self.server = None

    def tearDown(self):
        for d in self.devices:
            if d.proc.poll() is None:
                d.proc.send_signal(signal.SIGCONT)
            d.stop()
        if self.server:
            self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def card(self, name, greeting=None):
        """A card folder with the sample greeting, or `greeting` made by
        tone_wav's arguments in its place."""
        card = os.path.join(self.tmp, name + "-card")
        os.mkdir(card)
        if greeting:
            tone_wav(os.path.join(card, "greeting.wav"), *greeting)
        else:
            shutil.copy(os.path.join(SAMPLE_CARD, "greeting.wav"), card)
        return card

    def device(self, name, *extra, greeting=None, audio=None):
        """A device with its port and card in a folder of its own; its
        stream a FIFO there, or `audio` (a sound server's source)."""
        folder = os.path.join(self.tmp, name)
        os.mkdir(folder)
        port = os.path.join(folder, "ttyGB")
        stream = audio or os.path.join(folder, "audio")
        args = ["--port", port, "--card", self.card(name, greeting),
                "--audio", stream] + list(extra)
        d = Device(DEVICE, args, env=self.server.env if audio else None,
                   wait_for=[port] + ([] if audio else [stream]))
        d.port, d.audio = port, stream
        self.devices.append(d)
        return d

    @staticmethod
    def skipped(run, device, located=True):
        """The rows that losses the device itself reported explain. A
        device that the machine starves for 100 ms skips the time, and one
        whose reader the machine holds up for more than the pipe's 93 ms
        drops what does not fit; it says so (the drops when it stops). The
        stream row then fails and names the checks measured around each gap,
        which may fail too. Anything else must pass."""
        said = device.err()
        if ("fell behind the wall clock" not in said and
                "because the reader did not keep up" not in said):
            return set()
        # A sound server keeps its own time: a loss upstream of it shows in
        # the checks it falls in, not where the frames arrived.
        if not located:
            return set(run.rows())
        rows = {"stream"}
        for line in run.out.splitlines():
            for gap in line.strip().split("; "):
                if " lost at " in gap and "(around " in gap:
                    around = gap.split("(around ", 1)[1][:-1]
                    rows |= set(around.split(", "))
        return rows

    def assert_all_pass(self, run, device, what, located=True):
        self.assertIn(run.proc.returncode, (0, 1), what + ":\n" + run.out +
                      run.err)
        rows = run.rows()
        self.assertGreaterEqual(len(rows), 30, run.out)
        failed = {c for c, res in rows.items() if res != "PASS"}
        self.assertLessEqual(failed, self.skipped(run, device, located),
                             what + ":\n" + run.out + device.err())
        self.assertEqual(run.proc.returncode, 1 if failed else 0)
        m = re.search(r"^(\d+) passed, (\d+) failed in ([\d.]+) s$", run.out,
                      re.M)
        self.assertTrue(m, run.out)
        self.assertEqual(int(m.group(1)) + int(m.group(2)), len(rows))
        self.assertLess(float(m.group(3)), CHECK_SECONDS, what)

    def test_good_devices_pass_and_faulty_ones_fail_their_rows(self):
        # All at once: eight devices, eight checks, one sound server.
        os.mkdir(os.path.join(self.tmp, "server"))
        self.server = SoundServer(os.path.join(self.tmp, "server"))
        good = self.device("good")
        as_json = self.device("json")
        by_pulse = self.device("pulse", audio="pulse:gbcheckp")
        by_alsa = self.device("alsa", audio="pulse:gbcheckq")
        self.server.wait_source("gbcheckp")
        self.server.wait_source("gbcheckq")
        slow = self.device("slow", "--slow-card", "100")
        wrong = self.device("wrong", greeting=(1.0, 440))
        stalled = self.device("stalled")
        silent = self.device("silent")
        silent.proc.send_signal(signal.SIGSTOP)

        def stall(line):
            # While the check puts the settings back, the machine stops
            # the device for 400 ms; it skips the time and the stream
            # loses it.
            if "restoring the settings" in line:
                stalled.proc.send_signal(signal.SIGSTOP)
                time.sleep(0.4)
                stalled.proc.send_signal(signal.SIGCONT)

        # Started a little apart, so that eight programs loading at once do
        # not starve the devices.
        env = self.server.env
        runs = {
            "good": Run(good.port, []),
            "json": Run(as_json.port, ["--json"]),
            # The source found from the port; another recorded through
            # ALSA's pulse plugin.
            "pulse": Run(by_pulse.port, [], env=env),
            "alsa": Run(by_alsa.port, ["--audio", "alsa:pulse:gbcheckq"],
                        env=env),
            "slow": Run(slow.port, []),
            "wrong": Run(wrong.port, [
                "--greeting", os.path.join(SAMPLE_CARD, "greeting.wav"),
                "--keep", os.path.join(self.tmp, "kept")]),
            "stalled": Run(stalled.port, ["--verbose"], on_line=stall),
            # A device that does not answer cannot say where its stream
            # is: the user names it.
            "silent": Run(silent.port, ["--audio", silent.audio]),
        }
        for r in runs.values():
            r.wait()
        # Stopped, the devices say what they lost.
        silent.proc.send_signal(signal.SIGCONT)
        for d in self.devices:
            d.stop()

        self.assert_all_pass(runs["good"], good, "the good device")
        text_rows = runs["good"].rows()
        self.assert_all_pass(runs["pulse"], by_pulse,
                             "the sound server's source", located=False)
        self.assertIn("pulse:gbcheckp (the virtual device at",
                      runs["pulse"].out)
        self.assert_all_pass(runs["alsa"], by_alsa, "ALSA's pulse plugin",
                             located=False)
        self.assertIn("alsa:pulse:gbcheckq (--audio", runs["alsa"].out)

        # --json: the same rows.
        j = runs["json"]
        doc = json.loads(j.out)
        self.assertEqual([r["check"] for r in doc["rows"]], list(text_rows))
        failed = {r["check"] for r in doc["rows"] if r["result"] != "PASS"}
        explained = set()
        if ("fell behind the wall clock" in as_json.err() or
                "because the reader did not keep up" in as_json.err()):
            explained = {"stream"} | {
                c for g in doc["rows"][-1]["values"]["gap_list"]
                for c in g["during"].split(", ")}
        self.assertLessEqual(failed, explained, j.out + as_json.err())
        self.assertEqual(j.proc.returncode, 1 if failed else 0, j.err)
        self.assertEqual(doc["failed"], len(failed))
        self.assertEqual(doc["passed"], len(text_rows) - len(failed))
        self.assertLess(doc["seconds"], CHECK_SECONDS)
        self.assertEqual(doc["stream"]["audio"], as_json.audio)
        self.assertTrue(doc["stream"]["exact"])

        table = {
            # The upload takes 3 ms a chunk: slower than a 16 MiB file
            # needs to pass the device's 60 s limit.
            "slow": {"upload"},
            # The card's greeting is not the one the user has.
            "wrong": {"greeting (A)", "G: greeting"},
            # 400 ms missing from the stream.
            "stalled": {"stream"},
            # Nothing works.
            "silent": set(text_rows),
        }
        devices = {"slow": slow, "wrong": wrong, "stalled": stalled,
                   "silent": silent}
        for name, failing in table.items():
            with self.subTest(device=name):
                r = runs[name]
                self.assertEqual(r.proc.returncode, 1, r.out + r.err)
                rows = r.rows()
                self.assertEqual(list(rows), list(text_rows), r.out)
                failed = {c for c, res in rows.items() if res == "FAIL"}
                self.assertLessEqual(failing, failed, r.out + r.err)
                # Beyond its own rows, only what a skip of the machine's
                # explains (the stalled device's is the 400 ms stop).
                self.assertLessEqual(
                    failed - failing,
                    self.skipped(r, devices[name]) if name != "silent"
                    else set(), r.out + devices[name].err())
        # Each device is left as it was found, its test greeting removed
        # from the card.
        for d in (good, by_pulse, by_alsa, slow, wrong, stalled):
            card = d.proc.args[d.proc.args.index("--card") + 1]
            self.assertEqual(os.listdir(card), ["greeting.wav"])
        # --keep: each check's recording with its plot, and the whole run's.
        kept = sorted(os.listdir(os.path.join(self.tmp, "kept")))
        self.assertIn("02-greeting-a.wav", kept)
        self.assertIn("02-greeting-a.png", kept)
        self.assertTrue(kept[-1].endswith("whole-run.wav"), kept)
        with wave.open(os.path.join(self.tmp, "kept", kept[-1])) as w:
            self.assertGreater(w.getnframes(), 40 * 44100)
        m = re.search(r"gaps? .*the largest ([\d.]+) ms", runs["stalled"].out)
        self.assertTrue(m, runs["stalled"].out)
        self.assertGreater(float(m.group(1)), 350)


class RecordTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="greetbox-record-")
        card = os.path.join(self.tmp, "card")
        os.mkdir(card)
        shutil.copy(os.path.join(SAMPLE_CARD, "greeting.wav"), card)
        # --verbose: the device says when "G" arrives.
        self.d = Device.in_folder(DEVICE, self.tmp, card, "--verbose")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("GREETBOX_")}

    def tearDown(self):
        self.d.stop(signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def gb(self, *args, env=None):
        return subprocess.run([GREETBOX] + list(args), capture_output=True,
                              text=True, timeout=30, env=env or self.env)

    def test_record_finds_the_stream_from_the_port_and_lets_go_of_it(self):
        out = os.path.join(self.tmp, "out.wav")
        rec = subprocess.Popen(
            [GREETBOX, "--port", self.d.port, "record", "5", out, "--play"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=self.env, preexec_fn=die_with_parent)
        # Once "G" is sent the port is free: another command gets it while
        # the recording goes on (until then it is refused as busy). Asked
        # only after the device has the "G", so it cannot take the port
        # before the recording does.
        self.d.wait_line(r"serial in +47\b")
        deadline = time.monotonic() + 4
        while True:
            r = self.gb("--port", self.d.port, "digit", "5")
            if r.returncode == 0 or time.monotonic() > deadline:
                break
            self.assertEqual(r.returncode, 3, r.stderr)
            time.sleep(0.05)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIsNone(rec.poll(), "the recording ended first")
        rec_out, rec_err = rec.communicate(timeout=30)
        self.assertEqual(rec.returncode, 0, rec_err)
        self.assertIn("from %s to" % self.d.audio, rec_out)
        a = json.loads(self.gb("analyze", out, "--json").stdout)
        # The greeting, then the digit the second command set.
        self.assertEqual(a["digits"], "555")
        self.assertEqual(a["events"][0]["type"], "sound")

    def test_greetbox_audio_names_the_stream(self):
        out = os.path.join(self.tmp, "out.wav")
        env = dict(self.env, GREETBOX_AUDIO=self.d.audio)
        r = self.gb("record", "0.5", out, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("from %s to" % self.d.audio, r.stdout)
        # --audio comes first; a $GREETBOX_AUDIO that names nothing fails.
        env["GREETBOX_AUDIO"] = os.path.join(self.tmp, "nothing")
        r = self.gb("record", "0.5", out, "--audio", self.d.audio, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.gb("record", "0.5", out, env=env)
        self.assertEqual(r.returncode, 3)
        self.assertIn("no audio stream at %s" % env["GREETBOX_AUDIO"],
                      r.stderr)


if __name__ == "__main__":
    GREETBOX, DEVICE, SAMPLE_CARD = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
