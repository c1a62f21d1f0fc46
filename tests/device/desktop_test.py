#!/usr/bin/python3
"""greetbox-device on a desktop: its serial port served over RFC 2217 to
pyserial's rfc2217:// client, and its audio stream as a recording source of
a PulseAudio server that the test starts headless and stops again.

Usage: desktop_test.py DEVICE CLIENT SAMPLE_CARD [unittest args...]
       desktop_test.py DEVICE CLIENT SAMPLE_CARD --measure SECONDS
The second form records from the source for SECONDS while the digit's
bursts are started now and then, and prints the delay from the request to
the sound reaching the recorder, and its drift.
"""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import wave

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from greetbox_support import (RATE, Device, SoundServer, die_with_parent,
                              sounds, upload_cmd)

DEVICE = CLIENT = SAMPLE_CARD = None


def board_time(line_match):
    """Board seconds of a --verbose line matched with group 't'."""
    return float(line_match.group("t"))


def wav_frames(path):
    """(left, right) sample lists of a 16-bit PCM WAV (any header)."""
    with wave.open(path) as w:
        n, ch = w.getnframes(), w.getnchannels()
        assert w.getsampwidth() == 2 and w.getframerate() == RATE, path
        s = struct.unpack("<%dh" % (n * ch), w.readframes(n))
    return (list(s[0::ch]), list(s[ch - 1::ch]))


class Rfc2217(unittest.TestCase):
    """The serial port as an RFC 2217 server, pyserial as the client."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="greetbox-desktop-")
        self.card = os.path.join(self.tmp, "card")
        os.mkdir(self.card)
        shutil.copy(os.path.join(SAMPLE_CARD, "greeting.wav"), self.card)
        self.devices = []

    def tearDown(self):
        for d in self.devices:
            d.stop(signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def device(self, *extra):
        d = Device(DEVICE, ["--port", "rfc2217:0", "--audio",
                    os.path.join(self.tmp, "audio-%d" % len(self.devices)),
                    "--card", self.card] + list(extra))
        self.devices.append(d)
        d.url = "rfc2217://127.0.0.1:" + d.wait_line(
            r"rfc2217://127\.0\.0\.1:(\d+)").group(1)
        d.port = int(d.url.rsplit(":", 1)[1])
        return d

    def connect(self, d, dtr=True, timeout=3):
        s = serial.serial_for_url(d.url, do_not_open=True, timeout=timeout)
        s.dtr = dtr
        s.open()
        return s

    def test_begin_waits_for_dtr_from_the_client(self):
        # The client connects at once (the device is configured) with DTR
        # off. Held off, start-up waits out its limit of 2000 ms; raised at
        # 0.8 s, start-up ends once DTR has been steady for 15 ms. Times are
        # the board's own (--verbose), so a busy machine does not move them.
        setup = r"\[\s*(?P<t>[\d.]+)\] setup done"
        for raise_at in (None, 0.8):
            with self.subTest(raise_dtr_at=raise_at):
                d = self.device("--verbose")
                with self.connect(d, dtr=False) as s:
                    conn = board_time(d.wait_line(
                        r"\[\s*(?P<t>[\d.]+)\] port: a client connected"))
                    self.assertLess(conn, 0.7, "connected too late to test")
                    if raise_at is not None:
                        time.sleep(max(0.0, raise_at - conn))
                        s.dtr = True
                        dtr_on = board_time(d.wait_line(
                            r"\[\s*(?P<t>[\d.]+)\] port: DTR on"))
                        done = board_time(d.wait_line(setup))
                        self.assertGreaterEqual(done - dtr_on, 0.015)
                        self.assertLess(done - dtr_on, 0.020)
                    else:
                        done = board_time(d.wait_line(setup))
                        # Begin starts at 300 ms and waits more than 2000.
                        self.assertGreater(done, 2.300)
                        self.assertLess(done, 2.310)
                        s.dtr = True
                    # Both ways, the device then answers.
                    s.write(b"P")
                    self.assertEqual(s.read(1), b"p")
                self.assertEqual(d.stop(), 0, d.err())

    def test_replies_follow_dtr_and_the_connection(self):
        d = self.device("--verbose")
        with self.connect(d) as s:
            s.write(b"P")
            self.assertEqual(s.read(1), b"p")
            # DTR off: the host does not read; the reply waits in the
            # device and comes when DTR is back.
            s.dtr = False
            s.write(b"P")
            s.timeout = 0.4
            self.assertEqual(s.read(1), b"")
            s.dtr = True
            s.timeout = 3
            self.assertEqual(s.read(1), b"p")
            # A reply still waiting when the client leaves is lost with the
            # configuration: the next client does not get it.
            s.dtr = False
            s.write(b"P")
            d.wait_count(r"serial in  50 \|P\|", 3)
        d.wait_line(r"the client .* closed the connection")
        with self.connect(d) as s:
            s.timeout = 0.4
            self.assertEqual(s.read(1), b"")
            s.timeout = 3
            s.write(b"PP")
            self.assertEqual(s.read(2), b"pp")
            # One client at a time: a second one is told why and closed.
            with socket.create_connection(("127.0.0.1", d.port), 3) as other:
                other.settimeout(3)
                said = b""
                while True:
                    b = other.recv(256)
                    if not b:
                        break
                    said += b
            self.assertIn(b"in use by another client", said)
            s.write(b"P")
            self.assertEqual(s.read(1), b"p")
        self.assertEqual(d.stop(signal.SIGINT), 0, d.err())
        self.assertIn("refused a second client", d.err())

    def test_upload_with_every_byte_value_and_134_baud(self):
        # 0xFF is Telnet's escape and CR NUL its end of line: the link must
        # carry both untouched.
        data = bytes(range(256)) * 8 + b"\r\0\r\n\xff\xff"
        name = b"all.bin"
        d = self.device()
        with self.connect(d) as s:
            s.write(upload_cmd(name, data))
            self.assertEqual(s.read(1), b"D")
            with open(os.path.join(self.card, "all.bin"), "rb") as f:
                self.assertEqual(f.read(), data)
            # A second device cannot have the same TCP port.
            other = subprocess.run(
                [DEVICE, "--port", "rfc2217:%d" % d.port, "--audio",
                 os.path.join(self.tmp, "other"), "--no-card"],
                capture_output=True, text=True, timeout=10)
            self.assertEqual(other.returncode, 2)
            self.assertIn("cannot listen on 127.0.0.1:%d" % d.port,
                          other.stderr)
            s.write(b"P")
            self.assertEqual(s.read(1), b"p")
            # 134 baud: the board restarts into its loader; the connection
            # goes with it (as a board leaves the bus), which pyserial
            # reports as a time-out or a broken pipe, as it comes.
            try:
                s.baudrate = 134
            except OSError:  # serial.SerialException among them
                pass
            d.proc.wait(timeout=5)
        self.assertEqual(d.stop(), 4)
        self.assertIn("134 baud", d.err())
        self.assertIn("loader", d.err())
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", d.port), 1).close()


class Pulse(unittest.TestCase):
    """The stream as a recording source of a sound server started here."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="greetbox-desktop-")
        self.devices = []
        self.procs = []
        self.server = None
        # Runs however the test ends, even when setUp fails part way.
        self.addCleanup(self.cleanup)
        folder = os.path.join(self.tmp, "pulse")
        os.mkdir(folder)
        self.server = SoundServer(folder)

    def cleanup(self):
        for d in self.devices:
            if d.proc.poll() is None:
                d.stop(signal.SIGKILL)
        # For the record (ctest shows it when a test fails).
        for d in self.devices:
            print("device %s:\n  " % " ".join(d.proc.args[1:]) + "\n  ".join(
                l for l in d.err().splitlines()
                if re.search(r"stream:|dropped|skipped|port:|tones|play", l)))
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        for d in self.devices:
            d.stop(signal.SIGKILL)
        if self.server:
            self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def device(self, audio, tag, card=True):
        port = os.path.join(self.tmp, "tty-" + tag)
        args = ["--port", port, "--audio", audio, "--verbose"]
        if card:
            folder = os.path.join(self.tmp, "card-" + tag)
            os.mkdir(folder)
            shutil.copy(os.path.join(SAMPLE_CARD, "greeting.wav"), folder)
            args += ["--card", folder]
        else:
            args += ["--no-card"]
        d = Device(DEVICE, args, env=self.server.env)
        self.devices.append(d)
        d.port = port
        return d

    def start(self, args):
        p = subprocess.Popen(args, env=self.server.env,
                             stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=die_with_parent)
        self.procs.append(p)
        return p

    def wait_recording(self, timeout=10):
        """Until a program records from a source of the server."""
        deadline = time.monotonic() + timeout
        while not self.server.pactl("list", "short",
                                    "source-outputs").stdout.strip():
            if time.monotonic() > deadline:
                raise AssertionError("parecord never started recording")
            time.sleep(0.05)

    def reference(self):
        """The stream the device writes for "G" after power-up, from its
        own scenario mode: greeting and bursts, sample for sample."""
        script = os.path.join(self.tmp, "ref.script")
        with open(script, "w") as f:
            f.write('200 send "G"\n')
        ref = os.path.join(self.tmp, "ref.wav")
        subprocess.run([DEVICE, "--script", script, "--card", SAMPLE_CARD,
                        "--until", "6000", "--record", ref], check=True,
                       timeout=60, capture_output=True)
        return wav_frames(ref)

    def test_recording_holds_the_greeting_and_the_digit(self):
        d = self.device("pulse", "a")
        self.server.wait_source("greetbox")
        fifo = re.search(r"file=(\S+)", self.server.pipe_modules()[0]).group(1)
        self.assertTrue(os.path.exists(fifo))
        desc = self.server.pactl("list", "sources").stdout
        self.assertIn("Description: greetbox virtual device (USB audio)", desc)
        # A while with no recorder: the stream is discarded meanwhile.
        time.sleep(0.5)
        rec = os.path.join(self.tmp, "rec.wav")
        parecord = self.start(["parecord", "-d", "greetbox",
                               "--file-format=wav", "--format=s16le",
                               "--rate=44100", "--channels=2", rec])
        self.wait_recording()
        play = subprocess.run([CLIENT, "--port", d.port, "play"],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(play.returncode, 0, play.stderr)
        time.sleep(1.5 + 1.0 + 3 * 0.72 + 0.5)
        parecord.send_signal(signal.SIGINT)
        parecord.wait(timeout=10)

        # The timeline as the client's analyser sees it.
        out = subprocess.run([CLIENT, "analyze", "--json", rec],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        events = json.loads(out.stdout)["events"]
        self.assertEqual([e["type"] for e in events],
                         ["sound", "dtmf", "dtmf", "dtmf"], events)
        self.assertEqual([e.get("digit") for e in events[1:]], ["9"] * 3)
        # The greeting's quiet tail is the segmenter's to place; its samples
        # are checked one by one below.
        self.assertAlmostEqual(events[0]["length"], 1.5, delta=0.02)
        # Bursts 1000 ms after the greeting's 1.5 s (from its start, which
        # is sharp), 600 ms on, 120 ms off; their edges lie on 128-frame
        # audio blocks (2.9 ms).
        self.assertAlmostEqual(events[1]["start"] - events[0]["start"], 2.5,
                               delta=0.008)
        for e in events[1:]:
            self.assertAlmostEqual(e["length"], 0.6, delta=0.005)
        for e in events[2:]:
            self.assertAlmostEqual(e["gap"], 0.12, delta=0.005)

        # Level and timing, sample for sample, against the stream the
        # device writes: the greeting exactly, each burst's edges where the
        # device puts them.
        left, right = wav_frames(rec)
        self.assertEqual(left, right)
        ref_left, _ = self.reference()
        got, want = sounds(left), sounds(ref_left)
        self.assertEqual(len(got), 4, got)
        self.assertEqual(len(want), 4, want)
        g0, r0 = got[0][0], want[0][0]
        self.assertEqual(left[g0:got[0][1] + 1], ref_left[r0:want[0][1] + 1])
        for (a, b), (ra, rb) in zip(got[1:], want[1:]):
            # A burst starts and stops at the audio update after the
            # sequencer's step: each edge within one 128-frame block of the
            # reference's.
            self.assertLessEqual(abs((a - g0) - (ra - r0)), 128)
            self.assertLessEqual(abs((b - g0) - (rb - r0)), 128)
            # The same level; the peak sample depends on where in the
            # tones' phases the burst begins.
            for got_peak, ref_peak in ((max(left[a:b + 1]),
                                        max(ref_left[ra:rb + 1])),
                                       (min(left[a:b + 1]),
                                        min(ref_left[ra:rb + 1]))):
                self.assertAlmostEqual(got_peak, ref_peak,
                                       delta=abs(ref_peak) / 100)

        # Ending the device removes its source and its FIFO.
        self.assertEqual(d.stop(signal.SIGINT), 0, d.err())
        self.assertNotIn("dropped", d.err())
        self.assertNotIn("greetbox", self.server.sources())
        self.assertEqual(self.server.pipe_modules(), [])
        self.assertFalse(os.path.exists(fifo))
        self.assertFalse(os.path.exists(os.path.dirname(fifo)))

    def test_sources_side_by_side_and_one_left_behind(self):
        a = self.device("pulse:gb-a", "a", card=False)
        b = self.device("pulse:gb-b", "b", card=False)
        self.server.wait_source("gb-a")
        self.server.wait_source("gb-b")
        # A name in use by a running device is refused.
        dup = subprocess.run([DEVICE, "--no-card", "--port",
                              os.path.join(self.tmp, "tty-dup"),
                              "--audio", "pulse:gb-a"],
                             env=self.server.env, capture_output=True,
                             text=True, timeout=20)
        self.assertEqual(dup.returncode, 1)
        self.assertIn("has that source", dup.stderr)
        self.assertEqual(sorted(self.server.sources()), ["gb-a", "gb-b"])
        # Killed, a device cannot unload its source; the next device of
        # that name removes it and takes the name.
        b.stop(signal.SIGKILL)
        self.assertIn("gb-b", self.server.sources())
        c = self.device("pulse:gb-b", "c", card=False)
        c.wait_line("removed the source gb-b that greetbox-device")
        self.server.wait_source("gb-b")
        self.assertEqual(len(self.server.pipe_modules()), 2)
        self.assertEqual(a.stop(signal.SIGTERM), 0, a.err())
        self.server.wait_source("gb-a", present=False, timeout=1)
        self.assertEqual(c.stop(signal.SIGINT), 0, c.err())
        self.assertEqual(self.server.sources(), [])
        self.assertEqual(self.server.pipe_modules(), [])

    def test_many_sources_on_a_server_short_of_file_descriptors(self):
        # Devices of --count reach the server together as they start and
        # as they stop. A server out of file descriptors drops connections
        # it cannot take; each device tries again, so that every source is
        # loaded and, at the end, unloaded rather than left behind.
        # Forty sources on a server with a desktop's limit of 256.
        n = 40
        folder = os.path.join(self.tmp, "pulse-few-files")
        os.mkdir(folder)
        server = SoundServer(folder, nofile=256)
        self.addCleanup(server.stop)
        dev = Device(DEVICE, ["--count", str(n), "--no-card", "--audio",
                              "pulse:gbm0", "--port",
                              os.path.join(self.tmp, "ttym0")],
                     env=server.env)
        self.devices.append(dev)
        dev.wait_line("stops them all", timeout=60)
        self.assertEqual(sorted(server.sources()),
                         sorted("gbm%d" % i for i in range(n)))
        self.assertEqual(dev.stop(signal.SIGTERM, timeout=30), 0, dev.err())
        self.assertNotIn("cannot", dev.err())
        self.assertEqual(server.sources(), [])
        self.assertEqual(server.pipe_modules(), [])

    def test_no_sound_server_is_a_clear_failure(self):
        env = dict(self.server.env,
                   PULSE_SERVER="unix:" + os.path.join(self.tmp, "none"))
        r = subprocess.run([DEVICE, "--no-card", "--port",
                            os.path.join(self.tmp, "tty"), "--audio", "pulse"],
                           env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no sound server answers", r.stderr)
        self.assertFalse(os.path.lexists(os.path.join(self.tmp, "tty")))


def measure(seconds):
    """Records from the source with parec for `seconds`; starts the digit's
    bursts ("M") every 10 s and notes, for each, the wall time from the
    request to the first sample of the burst reaching the recorder."""
    tmp = tempfile.mkdtemp(prefix="greetbox-measure-")
    os.mkdir(os.path.join(tmp, "pulse"))
    server = SoundServer(os.path.join(tmp, "pulse"))
    dev = parec = None
    try:
        port = os.path.join(tmp, "tty")
        dev = Device(DEVICE, ["--port", port, "--audio", "pulse", "--no-card"],
                     env=server.env)
        server.wait_source("greetbox")
        parec = subprocess.Popen(
            ["parec", "-d", "greetbox", "--raw", "--format=s16le",
             "--rate=44100", "--channels=2", "--latency-msec=20"],
            env=server.env, stdout=subprocess.PIPE)
        chunks = []  # (wall time after the read, bytes)

        def read():
            while True:
                b = parec.stdout.read1(65536)
                if not b:
                    return
                chunks.append((time.monotonic(), b))

        t = threading.Thread(target=read, daemon=True)
        t.start()
        requests = []
        with serial.Serial(port, timeout=3) as s:
            s.write(b"P")
            assert s.read(1) == b"p"
            start = time.monotonic()
            k = 0
            while time.monotonic() - start < seconds:
                if time.monotonic() >= start + 1 + 10 * k:
                    requests.append(time.monotonic())
                    s.write(b"M")
                    k += 1
                time.sleep(0.01)
        parec.terminate()
        t.join(timeout=5)
        data = b"".join(c for _, c in chunks)
        n = len(data) // 4
        left = struct.unpack("<%dh" % (2 * n), data[:4 * n])[0::2]
        # Wall time at which each frame reached the recorder: the end of
        # its chunk's read.
        arrival = []
        for when, c in chunks:
            arrival += [when] * (len(c) // 4)
        bursts = [r for r in sounds(left, RATE // 5)]
        delays = []
        for req in requests:
            onset = next((a for a, _ in bursts if arrival[a] >= req), None)
            if onset is not None:
                delays.append((arrival[onset] - req) * 1000)
        # The stream's rate against the wall clock: a straight line through
        # (frames so far, arrival time) of every read.
        xs, ys, total = [], [], 0
        for when, c in chunks:
            total += len(c) // 4
            xs.append(total)
            ys.append(when)
        mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
        slope = (sum((x - mx) * (y - my) for x, y in zip(xs, ys)) /
                 sum((x - mx) ** 2 for x in xs))
        resid = [y - (my + slope * (x - mx)) for x, y in zip(xs, ys)]
        print("recorded %.1f s: %d frames; fitted rate %.2f frames/s of wall "
              "time (%+.0f ppm); reads within %.1f ms of the line" %
              (n / RATE, n, 1 / slope, 1e6 * (1 / slope / RATE - 1),
               1000 * max(abs(r) for r in resid)))
        print("request to recorder, per burst (ms): " +
              " ".join("%.1f" % x for x in delays) +
              (" (from %.1f to %.1f)" % (min(delays), max(delays))
               if delays else ""))
        if delays:
            print("first %.1f ms, last %.1f ms: drift %+.1f ms over %.0f s" %
                  (delays[0], delays[-1], delays[-1] - delays[0],
                   requests[len(delays) - 1] - requests[0]))
        code = dev.stop(signal.SIGINT)
        print("device exit status %d; sources left: %s" %
              (code, server.sources()))
    finally:
        if parec and parec.poll() is None:
            parec.kill()
        if dev:
            dev.stop(signal.SIGKILL)
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    DEVICE, CLIENT, SAMPLE_CARD = sys.argv[1:4]
    if len(sys.argv) > 5 and sys.argv[4] == "--measure":
        measure(float(sys.argv[5]))
        sys.exit(0)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
