#!/usr/bin/python3
"""greetbox-device on a desktop: its serial port served over RFC 2217 to
pyserial's rfc2217:// client, and its audio stream as a recording source of
a PulseAudio server that the test starts headless and stops again; the
same source under PipeWire's PulseAudio server; and a SIP call between two
of Debian's baresip with the source as the caller's microphone.

Usage: desktop_test.py DEVICE CLIENT SAMPLE_CARD [unittest args...]
       desktop_test.py DEVICE CLIENT SAMPLE_CARD --measure SECONDS
The second form records from the source for SECONDS while the digit's
bursts are started now and then, and prints the delay from the request to
the sound reaching the recorder, and its drift.
"""
import json
import math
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

import numpy as np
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

    def test_dtr_off_and_on_in_one_packet_ends_the_command(self):
        # A client drops DTR part way through an upload and raises it again
        # in the same packet, with its next command behind: the drop still
        # reaches the firmware before the bytes after it, so the upload is
        # undone and the command after it is one of its own. The upload's
        # "E" waits in the device while DTR is off, as any reply does.
        with open(os.path.join(self.card, "greeting.wav"), "rb") as f:
            old = f.read()
        d = self.device()
        sb = lambda v: bytes([255, 250, 44, 5, v, 255, 240])  # SET-CONTROL
        dtr_off, dtr_on = sb(9), sb(8)
        cmd = upload_cmd(b"greeting.wav", bytes(range(100)) * 30)
        with self.connect(d) as s:
            s.write(b"P")
            self.assertEqual(s.read(1), b"p")
            sock = s._socket
            for attempt in range(3):
                with self.subTest(attempt=attempt):
                    sock.sendall(cmd[:-3])
                    time.sleep(0.3)
                    sock.sendall(dtr_off + dtr_on + b"D5P")
                    self.assertEqual(s.read(3), b"Edp")
                    with open(os.path.join(self.card, "greeting.wav"),
                              "rb") as f:
                        self.assertEqual(f.read(), old)
                    self.assertEqual(os.listdir(self.card), ["greeting.wav"])
        self.assertEqual(d.stop(signal.SIGINT), 0, d.err())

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

    def check_timeline(self, events):
        """The greeting, then three bursts of "9" where the device puts
        them."""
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

    def record_play(self, d, *parecord_args):
        """Records from the source while d plays "G"; returns the
        recording's path and its events as the client's analyser sees
        them."""
        rec = os.path.join(self.tmp, "rec.wav")
        parecord = self.start(["parecord", "-d", "greetbox",
                               "--file-format=wav", "--format=s16le",
                               "--rate=44100", "--channels=2", *parecord_args,
                               rec])
        self.wait_recording()
        play = subprocess.run([CLIENT, "--port", d.port, "play"],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(play.returncode, 0, play.stderr)
        time.sleep(1.5 + 1.0 + 3 * 0.72 + 0.5)
        parecord.send_signal(signal.SIGINT)
        parecord.wait(timeout=10)

        out = subprocess.run([CLIENT, "analyze", "--json", rec],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        events = json.loads(out.stdout)["events"]
        return rec, events

    def test_recording_holds_the_greeting_and_the_digit(self):
        d = self.device("pulse", "a")
        self.server.wait_source("greetbox")
        fifo = re.search(r"file=(\S+)", self.server.pipe_modules()[0]).group(1)
        self.assertTrue(os.path.exists(fifo))
        desc = self.server.pactl("list", "sources").stdout
        self.assertIn("Description: greetbox virtual device (USB audio)", desc)
        # A while with no recorder: the stream is discarded meanwhile.
        time.sleep(0.5)
        rec, events = self.record_play(d)
        self.check_timeline(events)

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


def free_port():
    """A loopback port free for both TCP and UDP (SIP listens on both)."""
    while True:
        t = socket.socket()
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            t.bind(("127.0.0.1", 0))
            u.bind(("127.0.0.1", t.getsockname()[1]))
            return t.getsockname()[1]
        except OSError:
            continue
        finally:
            t.close()
            u.close()


class Process:
    """A program of the test's own, its output in a log file, stopped by its
    process id."""

    def __init__(self, args, env, log):
        self.log = log
        self._out = open(log, "w")
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._out,
                                     stderr=subprocess.STDOUT,
                                     start_new_session=True,
                                     preexec_fn=die_with_parent)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def wait_text(self, pattern, timeout=15):
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.text()):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("no %r from %s:\n%s" % (
                    pattern, self.proc.args[0], self.text()[-3000:]))
            time.sleep(0.05)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        return self.proc.returncode


class PipeWireServer:
    """PipeWire with its session manager (WirePlumber) and its PulseAudio
    server (pipewire-pulse), headless, on a D-Bus session bus of their own,
    all in a private folder. The same face as SoundServer."""

    def __init__(self, folder):
        self.folder = folder
        bus = "unix:path=" + os.path.join(folder, "bus")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=folder, HOME=folder,
                        DBUS_SESSION_BUS_ADDRESS=bus, LC_ALL="C",
                        PULSE_SERVER="unix:" + os.path.join(folder, "pulse",
                                                           "native"))
        self.env.pop("DISPLAY", None)
        self.procs = []
        try:
            self._start(["dbus-daemon", "--session", "--nofork",
                         "--address=" + bus], "bus")
            self._start(["pipewire"], "pipewire")
            self._start(["wireplumber"], "wireplumber")
            self._start(["pipewire-pulse"], "pipewire-pulse")
            # Up once the session manager has made its stand-in sink.
            deadline = time.monotonic() + 15
            while "auto_null" not in self.pactl("list", "short",
                                                "sinks").stdout:
                if (time.monotonic() > deadline or
                        any(p.proc.poll() is not None for p in self.procs)):
                    raise RuntimeError("PipeWire did not start:\n" + "\n".join(
                        p.text()[-1500:] for p in self.procs))
                time.sleep(0.1)
        except BaseException:
            self.stop()
            raise

    def _start(self, args, name):
        if name != "bus":
            deadline = time.monotonic() + 5
            while not os.path.exists(os.path.join(self.folder, "bus")):
                if time.monotonic() > deadline:
                    raise RuntimeError("the D-Bus session bus did not start")
                time.sleep(0.02)
        self.procs.append(Process(args, self.env,
                                  os.path.join(self.folder, name + ".log")))

    pactl = SoundServer.pactl
    sources = SoundServer.sources
    pipe_modules = SoundServer.pipe_modules
    wait_source = SoundServer.wait_source

    def stop(self):
        for p in reversed(self.procs):
            p.stop()


def wav_array(path):
    """(rate, samples as frames x channels floats, full scale 1.0)."""
    with wave.open(path) as w:
        rate, ch = w.getframerate(), w.getnchannels()
        assert w.getsampwidth() == 2, path
        s = np.frombuffer(w.readframes(w.getnframes()), "<i2")
    return rate, s.reshape(-1, ch) / 32768.0


def greeting_snr(got, rate, greeting, near):
    """SNR in dB over 100-3400 Hz of the greeting heard in `got` (mono, at
    `rate`) against the greeting file resampled to that rate, found within
    50 ms of `near` seconds, aligned to a fiftieth of a sample and scaled
    to it by least squares. Also the scale."""
    from scipy.signal import resample_poly
    g_rate, g = wav_array(greeting)
    k = math.gcd(rate, g_rate)
    ref = resample_poly(g[:, 0], rate // k, g_rate // k)
    n, lead = len(ref), int(0.050 * rate)
    seg = got[max(0, int(near * rate) - lead):int(near * rate) + lead + n]
    lag = int(np.argmax(np.correlate(seg, ref, "valid")))
    seg = seg[lag:lag + n]
    f = np.fft.rfftfreq(n, 1 / rate)
    inband = (f >= 100) & (f <= 3400)
    R, S = np.fft.rfft(ref), np.fft.rfft(seg)
    best = None
    for d in np.arange(-1, 1, 0.02):
        Rd = R * np.exp(-2j * np.pi * f * d / rate)
        scale = np.real(np.vdot(Rd[inband], S[inband])) / np.vdot(
            Rd[inband], Rd[inband]).real
        err = np.sum(np.abs(S[inband] - scale * Rd[inband]) ** 2)
        sig = np.sum(np.abs(scale * Rd[inband]) ** 2)
        snr = 10 * np.log10(sig / err)
        if best is None or snr > best[0]:
            best = (snr, scale)
    return best


def multimon_digits(path):
    """The digits multimon-ng hears in the file (first channel)."""
    raw = subprocess.run(["sox", path, "-t", "raw", "-r", "22050", "-e",
                          "signed", "-b", "16", "-c", "1", "-", "remix", "1"],
                         check=True, capture_output=True).stdout
    out = subprocess.run(["multimon-ng", "-q", "-a", "DTMF", "-t", "raw", "-"],
                         input=raw, capture_output=True, check=True)
    return "".join(l.split(": ")[1].strip()
                   for l in out.stdout.decode().splitlines()
                   if l.startswith("DTMF: "))


BARESIP_CONFIG = """poll_method epoll
sip_listen 127.0.0.1:{port}
audio_source {source}
audio_player alsa,null
audio_alert alsa,null
statmode_default off
rtp_ports 30000-40000
opus_bitrate 64000
module_path /usr/lib/baresip/modules
module g711.so
module g722.so
module opus.so
module alsa.so
module aufile.so
{extra}
module_app account.so
module_app menu.so
"""


class Softphone(unittest.TestCase):
    """A SIP call between two of Debian's baresip on 127.0.0.1: the caller's
    microphone is the device's source, recorded through ALSA's pulse
    plugin; the callee answers by itself and keeps what it decodes. "G"
    during the call: the callee must hear the greeting and the digit."""

    def setUp(self):
        if not shutil.which("baresip"):
            self.skipTest("baresip is not installed (Debian's baresip-core)")
        self.tmp = tempfile.mkdtemp(prefix="greetbox-call-")
        self.procs = []
        self.server = self.device = None
        self.addCleanup(self.cleanup)
        os.mkdir(os.path.join(self.tmp, "pulse"))
        self.server = SoundServer(os.path.join(self.tmp, "pulse"))
        self.port = os.path.join(self.tmp, "tty")
        self.device = Device(DEVICE, ["--port", self.port, "--audio", "pulse",
                                      "--card", SAMPLE_CARD],
                             env=self.server.env)
        self.server.wait_source("greetbox")

    def cleanup(self):
        for p in reversed(self.procs):
            p.stop(signal.SIGKILL)
        if self.device:
            self.device.stop(signal.SIGKILL)
        if self.server:
            self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def baresip(self, name, account, source, extra=""):
        folder = os.path.join(self.tmp, name)
        os.mkdir(folder)
        port = free_port()
        with open(os.path.join(folder, "config"), "w") as f:
            f.write(BARESIP_CONFIG.format(port=port, source=source,
                                          extra=extra))
        with open(os.path.join(folder, "accounts"), "w") as f:
            f.write("<sip:%s@127.0.0.1:%d>;regint=0;%s\n" % (name, port,
                                                             account))
        return folder, port

    def call(self, codec):
        """A call with `codec` ("PCMU/8000/1"): "G" once it is established;
        returns the callee's decoded recording."""
        start = time.monotonic()
        _, rate, channels = codec.split("/")
        # The callee says nothing: silence in its codec's format.
        silence = os.path.join(self.tmp, "silence.wav")
        subprocess.run(["sox", "-n", "-r", rate, "-c", channels, "-b", "16",
                        silence, "trim", "0", "60"], check=True)
        rec = os.path.join(self.tmp, "rec")
        os.mkdir(rec)
        callee, callee_port = self.baresip(
            "callee", "answermode=auto;audio_codecs=" + codec,
            "aufile," + silence, "module sndfile.so\nsnd_path " + rec)
        caller, _ = self.baresip("caller", "audio_codecs=" + codec,
                                 "alsa,pulse:greetbox")
        b = Process(["baresip", "-f", callee], self.server.env,
                    os.path.join(callee, "log"))
        self.procs.append(b)
        b.wait_text("baresip is ready")
        a = Process(["baresip", "-f", caller, "-e",
                     "/dial sip:callee@127.0.0.1:%d" % callee_port],
                    self.server.env, os.path.join(caller, "log"))
        self.procs.append(a)
        a.wait_text("Call established")
        b.wait_text("incoming rtp for 'audio' established")
        play = subprocess.run([CLIENT, "--port", self.port, "play"],
                              capture_output=True, text=True, timeout=20)
        self.assertEqual(play.returncode, 0, play.stderr)
        # The greeting (1.5 s), the pause (1 s), three bursts (2.04 s).
        time.sleep(1.5 + 1.0 + 2.04 + 0.5)
        self.assertEqual(a.stop(signal.SIGTERM), 0, a.text()[-2000:])
        b.wait_text("terminated")
        self.assertEqual(b.stop(signal.SIGTERM), 0, b.text()[-2000:])
        self.assertIn("Set audio decoder: " + codec.split("/")[0],
                      b.text())
        dec = [f for f in os.listdir(rec) if f.endswith("-dec.wav")]
        self.assertEqual(len(dec), 1, os.listdir(rec))
        return os.path.join(rec, dec[0]), time.monotonic() - start

    def check_call(self, codec, min_snr):
        path, took = self.call(codec)
        out = subprocess.run([CLIENT, "analyze", "--json", path],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        events = json.loads(out.stdout)["events"]
        bursts = [e for e in events if e["type"] == "dtmf"]
        sounds_before = [e for e in events if e["type"] == "sound" and
                         bursts and e["end"] <= bursts[0]["start"]]
        self.assertEqual([e["digit"] for e in bursts], ["9"] * 3, events)
        self.assertEqual(len(sounds_before), 1, events)
        greeting = sounds_before[0]
        self.assertAlmostEqual(greeting["length"], 1.5, delta=0.02)
        # The greeting's start is sharp: the bursts begin 1.5 s + 1 s
        # after it, last 600 ms and stand 120 ms apart.
        self.assertAlmostEqual(bursts[0]["start"] - greeting["start"], 2.5,
                               delta=0.010)
        for e in bursts:
            self.assertAlmostEqual(e["length"], 0.6, delta=0.010)
        for e, f in zip(bursts, bursts[1:]):
            self.assertAlmostEqual(f["start"] - e["end"], 0.12, delta=0.010)
        self.assertEqual(multimon_digits(path), "999")
        rate, got = wav_array(path)
        snr, scale = greeting_snr(got[:, 0], rate,
                                  os.path.join(SAMPLE_CARD, "greeting.wav"),
                                  greeting["start"])
        print("%s: greeting SNR %.1f dB over 100-3400 Hz at %.2f of the "
              "file's level; bursts %s ms, gaps %s ms; multimon-ng 999; "
              "call test %.1f s" % (
                  codec, snr, scale,
                  "/".join("%.0f" % (1000 * e["length"]) for e in bursts),
                  "/".join("%.0f" % (1000 * (f["start"] - e["end"]))
                           for e, f in zip(bursts, bursts[1:])), took))
        self.assertGreater(snr, min_snr)
        # The greeting plays at the device's volume, 0.7.
        self.assertAlmostEqual(scale, 0.7, delta=0.05)

    def test_call_with_pcmu(self):
        self.check_call("PCMU/8000/1", 30)

    def test_call_with_g722(self):
        self.check_call("G722/16000/1", 25)

    def test_call_with_opus(self):
        self.check_call("opus/48000/2", 20)


class PipeWire(unittest.TestCase):
    """The stream as a recording source of PipeWire's PulseAudio server,
    started here headless with its session manager."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="greetbox-pipewire-")
        self.devices, self.procs, self.server = [], [], None
        self.addCleanup(self.cleanup)
        folder = os.path.join(self.tmp, "pw")
        os.mkdir(folder, 0o700)
        self.server = PipeWireServer(folder)

    def cleanup(self):
        for d in self.devices:
            if d.proc.poll() is None:
                d.stop(signal.SIGKILL)
            # For the record (ctest shows it when a test fails).
            print("device: " + "\n  ".join(
                l for l in d.err().splitlines()
                if re.search(r"stream:|dropped|skipped", l)))
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if self.server:
            self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    device = Pulse.device
    start = Pulse.start
    def wait_recording(self, timeout=10):
        """Until the recorder is linked to the device's source: the session
        manager links it, and might pick another source."""
        deadline = time.monotonic() + timeout
        while True:
            ids = [l.split("\t")[0] for l in self.server.pactl(
                "list", "short", "sources").stdout.splitlines()
                   if l.split("\t")[1:2] == ["greetbox"]]
            linked = [l.split("\t")[1] for l in self.server.pactl(
                "list", "short", "source-outputs").stdout.splitlines()]
            if ids and ids[0] in linked:
                return
            if time.monotonic() > deadline:
                raise AssertionError("the recorder was not linked to the "
                                     "source greetbox: %s" % linked)
            time.sleep(0.05)

    record_play = Pulse.record_play

    def test_recording_holds_the_greeting_and_the_digit(self):
        d = self.device("pulse", "a")
        self.server.wait_source("greetbox")
        # A recorder that comes before the session manager knows the source
        # is left unlinked: wait until WirePlumber lists it.
        deadline = time.monotonic() + 10
        while "greetbox" not in subprocess.run(
                ["wpctl", "status"], env=self.server.env, capture_output=True,
                text=True, timeout=10).stdout:
            self.assertLess(time.monotonic(), deadline,
                            "WirePlumber never listed the source")
            time.sleep(0.05)
        # A short latency: parecord keeps the end of the stream at SIGINT.
        rec, events = self.record_play(d, "--latency-msec=20")
        # The greeting and the digit get through, but not always intact:
        # in some runs PipeWire's pipe source dropped or put in some 10 ms
        # of the stream (the digit 9 to 11 ms early or late, the greeting's
        # level off where the gap fell) while PulseAudio's, beside it, kept
        # every sample. So what is asserted is what gets through; the rest
        # is printed.
        bursts = [e for e in events if e["type"] == "dtmf"]
        self.assertTrue(events and events[0]["type"] == "sound", events)
        self.assertAlmostEqual(events[0]["length"], 1.5, delta=0.05)
        self.assertGreaterEqual(len(bursts), 3, events)
        self.assertEqual({e["digit"] for e in bursts}, {"9"}, events)
        # PipeWire's graph runs at 48 kHz: the stream is resampled on its
        # way, so the greeting is compared with the file.
        rate, got = wav_array(rec)
        self.assertEqual(rate, RATE)
        self.assertTrue(np.array_equal(got[:, 0], got[:, 1]))
        snr, scale = greeting_snr(got[:, 0], rate,
                                  os.path.join(SAMPLE_CARD, "greeting.wav"),
                                  events[0]["start"])
        print("PipeWire: the first burst %.3f s after the greeting's start "
              "(2.5 s written), bursts %s s; greeting SNR %.1f dB over "
              "100-3400 Hz at %.3f of the file's level" % (
                  bursts[0]["start"] - events[0]["start"],
                  ", ".join("%.3f" % e["length"] for e in bursts), snr,
                  scale))

        # Ending the device removes its source.
        self.assertEqual(d.stop(signal.SIGINT), 0, d.err())
        self.assertNotIn("greetbox", self.server.sources())
        self.assertEqual(self.server.pipe_modules(), [])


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
