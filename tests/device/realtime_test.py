#!/usr/bin/python3
"""Real-time tests of greetbox-device, through an independent client
(pyserial) and a reader on the audio FIFO.

Usage: realtime_test.py DEVICE SAMPLE_CARD [unittest args...]
"""
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from greetbox_support import (RATE, Device, Reader, le16, le32, sounds,
                              upload_cmd)

DEVICE = None
SAMPLE_CARD = None


def f32(x):
    """x rounded to single precision, as the firmware's floats hold it."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def wav_bytes(samples, channels=1):
    data = struct.pack("<%dh" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 1, channels, RATE, RATE * 2 * channels,
                      2 * channels, 16)
    return (b"RIFF" + le32(36 + len(data)) + b"WAVE" + b"fmt " + le32(16) +
            fmt + b"data" + le32(len(data)) + data)


def wav_samples(path):
    """Samples of a 16-bit PCM WAV with a plain 44-byte header."""
    with open(path, "rb") as f:
        b = f.read()
    assert b[:4] == b"RIFF" and b[36:40] == b"data", path
    n = struct.unpack("<I", b[40:44])[0] // 2
    return list(struct.unpack("<%dh" % n, b[44:44 + 2 * n]))


def goertzel(x, hz):
    k = 2 * math.cos(2 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    for v in x:
        s1, s2 = v + k * s1 - s2, s1
    return math.sqrt(max(s1 * s1 + s2 * s2 - k * s1 * s2, 0)) * 2 / len(x)


def request(port, data, expect):
    port.write(data)
    got = port.read(len(expect))
    return got


class RealTime(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="greetbox-rt-")
        self.devices = []

    def tearDown(self):
        for d in self.devices:
            d.stop(signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def card(self, name, with_greeting=True):
        path = os.path.join(self.tmp, name)
        os.mkdir(path)
        if with_greeting:
            shutil.copy(os.path.join(SAMPLE_CARD, "greeting.wav"), path)
        return path

    def device(self, name, card):
        folder = os.path.join(self.tmp, name)
        os.mkdir(folder)
        d = Device.in_folder(DEVICE, folder, card)
        self.devices.append(d)
        return d

    def test_client_uploads_selects_and_plays_with_edges_on_time(self):
        card = self.card("card")
        dev = self.device("dev", card)
        reader = Reader(dev.audio)
        reader.start()
        # A greeting that is never zero, so that its ends show exactly.
        upload = [int(9000 + 8000 * math.sin(2 * math.pi * 440 * i / RATE))
                  for i in range(int(0.8 * RATE))]
        wav = wav_bytes(upload)
        # The machine is shared: a sequence whose edges a busy moment made
        # late is played once more, and both are reported.
        worsts = []
        with serial.Serial(dev.port, 115200, timeout=3) as port:
            self.assertEqual(request(port, b"P", b"p"), b"p")
            name = b"hello.wav"
            self.assertEqual(request(port, upload_cmd(name, wav), b"D"), b"D")
            self.assertEqual(request(port, b"F" + le16(len(name)) + name, b"f"), b"f")
            self.assertEqual(request(port, b"D5", b"d"), b"d")
            self.assertEqual(request(port, b"V" + bytes([200]), b"v"), b"v")
            self.assertTrue(reader.opened.wait(2))
            time.sleep(0.2)
            with open(os.path.join(card, "hello.wav"), "rb") as f:
                self.assertEqual(f.read(), wav)
            for attempt in range(2):
                start = reader.received // 4
                self.assertEqual(request(port, b"GP", b"p"), b"p")
                time.sleep(0.8 + 1.0 + 2.04 + 0.4)
                try:
                    worsts.append(self.check_sequence(reader, start, upload))
                except AssertionError as e:
                    reader.stop()
                    dev.stop()
                    raise AssertionError("%s\ndevice: %s" % (e, dev.err()))
                if worsts[-1] < 0.005:
                    break
        reader.stop()
        self.assertEqual(dev.stop(), 0, dev.err())
        self.assertLess(min(worsts), 0.005)
        self.assertFalse(os.path.lexists(dev.port))
        self.assertFalse(os.path.lexists(dev.audio))

    def check_sequence(self, reader, start, upload):
        """Checks the greeting and bursts recorded from frame `start` on and
        returns the worst wall-clock error of their edges, in seconds."""
        samples, arrival = reader.frames()
        left, right = samples[0::2][start:], samples[1::2][start:]
        arrival = arrival[start:]
        self.assertEqual(left, right)
        runs = sounds(left)
        self.assertEqual(len(runs), 4, runs)
        g0, g1 = runs[0]
        # The greeting, sample for sample at the volume's 16.16 gain.
        gain = int(f32(200 / 255) * 65536)
        self.assertEqual(list(left[g0:g1 + 1]), [(s * gain) >> 16 for s in upload])
        # Three bursts of the digit 5: 770 Hz and 1336 Hz.
        for a, b in runs[1:]:
            x = left[a:b + 1]
            for hz in (770, 1336):
                self.assertGreater(goertzel(x, hz), 12000)
            for hz in (697, 852, 941, 1209, 1477):
                self.assertLess(goertzel(x, hz), 1000)

        # Edges: where each lies in the stream, and when it reached the
        # reader, against the nominal sequence: in the stream from the
        # greeting's first sample, on the wall clock placed where it fits
        # the edges best (their median offset), so that no single edge that
        # a busy moment delayed sets the scale for the others.
        length = len(upload) / RATE
        nominal = [0, length]
        for k in range(3):
            t = length + 1.0 + k * 0.720
            nominal += [t, t + 0.600]
        edges = [g0, g1 + 1]
        for a, b in runs[1:]:
            edges += [a, b + 1]
        stream_err = [(e - g0) / RATE - n for e, n in zip(edges, nominal)]
        print("edge errors in the stream (ms): " +
              " ".join("%+.2f" % (1000 * x) for x in stream_err))
        self.assertLess(max(abs(x) for x in stream_err), 0.005)
        offsets = sorted(arrival[min(e, len(arrival) - 1)] - n
                         for e, n in zip(edges, nominal))
        fit = (offsets[3] + offsets[4]) / 2
        wall_err = [arrival[min(e, len(arrival) - 1)] - n - fit
                    for e, n in zip(edges, nominal)]
        worst = max(abs(x) for x in wall_err)
        spread = max(wall_err) - min(wall_err)
        print("edge errors at the reader (ms): " +
              " ".join("%+.2f" % (1000 * x) for x in wall_err))
        print("wall-clock edges: worst %.2f ms, spread %.2f ms" %
              (1000 * worst, 1000 * spread))
        return worst

    def test_a_stall_is_said_at_once_and_counted_as_dropped(self):
        # A device the machine stops for longer than it catches up with
        # skips the time: said on standard error as it happens (no
        # --verbose), and counted in the frames its reader lost.
        dev = self.device("dev", self.card("card"))
        reader = Reader(dev.audio)
        reader.start()
        self.assertTrue(reader.opened.wait(3))
        time.sleep(0.3)
        t0, got0 = time.monotonic(), reader.received
        dev.proc.send_signal(signal.SIGSTOP)
        time.sleep(0.4)
        dev.proc.send_signal(signal.SIGCONT)
        m = dev.wait_line(r"greetbox-device: fell behind the wall clock at "
                          r"device time (?P<t>[\d.]+) s and skipped "
                          r"(?P<ms>[\d.]+) ms: (?P<frames>\d+) frames of "
                          r"the stream lost$", timeout=3)
        time.sleep(0.3)
        span, got = time.monotonic() - t0, reader.received - got0
        reader.stop()
        self.assertEqual(dev.stop(), 0, dev.err())
        skipped_s = float(m.group("ms")) / 1000
        self.assertGreater(skipped_s, 0.25)
        self.assertLess(skipped_s, 0.45)
        # The length is said to 0.1 ms: 2.2 frames either way.
        self.assertAlmostEqual(int(m.group("frames")), skipped_s * RATE,
                               delta=3)
        # The board's time when it happened: after start-up, before now.
        self.assertGreater(float(m.group("t")), 0.3)
        # The reader is short by the skip, as counted.
        self.assertAlmostEqual(span - got / 4 / RATE, skipped_s, delta=0.06)
        summary = re.search(r"(\d+) frames of the stream were dropped: 0 "
                            r"because the reader did not keep up, (\d+) "
                            r"because the device fell behind the wall clock",
                            dev.err())
        self.assertIsNotNone(summary, dev.err())
        self.assertEqual(summary.group(1), m.group("frames"))
        self.assertIn("fell behind the wall clock 1 time and skipped",
                      dev.err())

    def test_two_devices_side_by_side(self):
        a = self.device("a", self.card("card-a"))
        b = self.device("b", self.card("card-b", with_greeting=False))
        readers = [Reader(a.audio), Reader(b.audio)]
        for r in readers:
            r.start()
        with serial.Serial(a.port, timeout=3) as pa, \
                serial.Serial(b.port, timeout=3) as pb:
            self.assertEqual(request(pa, b"D1", b"d"), b"d")
            self.assertEqual(request(pb, b"D#", b"d"), b"d")
            data = b"only on b"
            self.assertEqual(request(pb, upload_cmd(b"b.txt", data), b"D"),
                             b"D")
            for r in readers:
                self.assertTrue(r.opened.wait(2))
            pa.write(b"M")
            pb.write(b"M")
            time.sleep(0.3)
        for r in readers:
            r.stop()
        self.assertEqual(sorted(os.listdir(os.path.dirname(b.port))),
                         ["audio", "ttyGB"])
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "card-a", "b.txt")))
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "card-b", "b.txt")))
        for r, (row, col) in zip(readers, [(697, 1209), (941, 1477)]):
            left = r.frames()[0][0::2]
            runs = sounds(left)
            self.assertEqual(len(runs), 1)
            x = left[runs[0][0]:runs[0][0] + RATE // 10]
            self.assertGreater(goertzel(x, row), 12000)
            self.assertGreater(goertzel(x, col), 12000)
        # A third device cannot take a port or a FIFO that one of them has.
        for args in (["--port", a.port, "--audio", os.path.join(self.tmp, "c")],
                     ["--port", os.path.join(self.tmp, "c"), "--audio", b.audio]):
            third = subprocess.run([DEVICE, "--no-card"] + args, timeout=5,
                                   capture_output=True, text=True)
            self.assertEqual(third.returncode, 2)
            self.assertIn("in use by another greetbox-device", third.stderr)
        self.assertFalse(os.path.lexists(os.path.join(self.tmp, "c")))
        for d in (a, b):
            self.assertEqual(d.stop(signal.SIGINT), 0, d.err())
            self.assertFalse(os.path.lexists(d.port))

    def test_134_baud_restarts_into_the_loader(self):
        dev = self.device("dev", self.card("card"))
        with serial.Serial(dev.port, timeout=3) as port:
            self.assertEqual(request(port, b"P", b"p"), b"p")
            port.baudrate = 134
            dev.proc.wait(timeout=5)
        self.assertEqual(dev.stop(), 4)
        self.assertIn("134 baud", dev.err())
        self.assertIn("loader", dev.err())
        self.assertFalse(os.path.lexists(dev.port))
        self.assertFalse(os.path.lexists(dev.audio))

    def test_line_rate_seen_after_a_client_clears_extproc(self):
        # A client that writes its own local modes clears EXTPROC; the
        # device sets it again, so the next change still shows.
        dev = self.device("dev", self.card("card"))
        fd = os.open(dev.port, os.O_RDWR | os.O_NOCTTY)
        try:
            attrs = termios.tcgetattr(fd)
            attrs[3] = 0  # lflag: raw, EXTPROC cleared
            attrs[4] = attrs[5] = termios.B9600
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            time.sleep(0.2)
            attrs[4] = attrs[5] = termios.B134
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            dev.proc.wait(timeout=5)
        finally:
            os.close(fd)
        self.assertEqual(dev.stop(), 4, dev.err())

    def test_a_client_that_leaves_mid_upload_is_no_one_elses(self):
        card = self.card("card")
        with open(os.path.join(card, "greeting.wav"), "rb") as f:
            old = f.read()
        folder = os.path.join(self.tmp, "dev")
        os.mkdir(folder)
        log = os.path.join(folder, "device.log")
        dev = Device.in_folder(DEVICE, folder, card, "--verbose", log=log)
        self.devices.append(dev)
        cmd = upload_cmd(b"greeting.wav", os.urandom(2 * 1024 * 1024))
        with serial.Serial(dev.port, timeout=3) as first:
            self.assertEqual(request(first, b"P", b"p"), b"p")
            first.write(cmd[:len(cmd) // 2])
            first.flush()
        left = time.monotonic()
        # The device drops the upload once it has the bytes the client sent
        # and sees it gone; a client that opened the port before that would
        # be taken for the same one.
        abandoned = 'card: remove "~greetbox-upload0.job" ok'
        while abandoned not in dev.err() and time.monotonic() < left + 5:
            time.sleep(0.005)
        self.assertIn(abandoned, dev.err())
        with serial.Serial(dev.port, timeout=1) as second:
            self.assertEqual(request(second, b"P", b"p"), b"p")
            # Not 15 s, when the next chunk would have timed out.
            self.assertLess(time.monotonic() - left, 1.0)
            with open(os.path.join(card, "greeting.wav"), "rb") as f:
                self.assertEqual(f.read(), old)
            self.assertEqual(os.listdir(card), ["greeting.wav"])
            new = os.urandom(100000)
            second.timeout = 10
            self.assertEqual(
                request(second, upload_cmd(b"greeting.wav", new), b"D"), b"D")
        with open(os.path.join(card, "greeting.wav"), "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertEqual(os.listdir(card), ["greeting.wav"])

    def test_a_client_that_opens_at_once_after_one_that_left_is_another(self):
        # A client leaves part way through an upload and the next opens the
        # port at once (pyserial's close() then open()), before the device
        # has looked: the close still reaches the firmware before the next
        # client's bytes, which are commands of its own.
        card = self.card("card")
        with open(os.path.join(card, "greeting.wav"), "rb") as f:
            old = f.read()
        dev = self.device("dev", card)
        cmd = upload_cmd(b"greeting.wav", os.urandom(3000))
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                first = serial.Serial(dev.port, timeout=3)
                self.assertEqual(request(first, b"P", b"p"), b"p")
                first.write(cmd[:-3])
                first.flush()
                time.sleep(0.3)
                first.close()
                first.open()
                self.assertEqual(request(first, b"D5P", b"dp"), b"dp")
                first.close()
                with open(os.path.join(card, "greeting.wav"), "rb") as f:
                    self.assertEqual(f.read(), old)
                self.assertEqual(os.listdir(card), ["greeting.wav"])

    def test_a_command_after_a_stall_is_served_at_once(self):
        # A client comes and goes while the device is stopped (SIGSTOP, as
        # a loaded machine starves it); the device skips the lost time, and
        # the next client's ping is answered as soon as it runs again, not
        # as late as the time it skipped.
        dev = self.device("dev", self.card("card"))
        for _ in range(2):
            with serial.Serial(dev.port, timeout=3) as port:
                self.assertEqual(request(port, b"P", b"p"), b"p")
            dev.proc.send_signal(signal.SIGSTOP)
            try:
                with open(dev.port, "wb") as f:
                    f.write(b"P")
                time.sleep(1.5)
            finally:
                dev.proc.send_signal(signal.SIGCONT)
            time.sleep(0.2)
            t0 = time.monotonic()
            with serial.Serial(dev.port, timeout=3) as port:
                self.assertEqual(request(port, b"P", b"p"), b"p")
            self.assertLess(time.monotonic() - t0, 0.5)
        dev.wait_line("skipped")

    def test_shell_redirect_and_replies_only_to_an_open_port(self):
        card = self.card("card")
        dev = self.device("dev", card)
        with serial.Serial(dev.port, timeout=3) as port:
            self.assertEqual(request(port, b"P", b"p"), b"p")  # set up
        # Open, write, close at once, as "printf ... > port" does: the upload
        # is taken, and its reply, sent while no client has the port open,
        # is lost instead of waiting for the next client.
        with open(dev.port, "wb") as f:
            f.write(upload_cmd(b"a.txt", b"hi"))
        path = os.path.join(card, "a.txt")
        deadline = time.monotonic() + 3
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), b"hi")
        with serial.Serial(dev.port, timeout=0.3) as port:
            self.assertEqual(port.read(1), b"")
            # The replies themselves may be late on a busy machine.
            port.timeout = 3
            self.assertEqual(request(port, b"PP", b"pp"), b"pp")
            port.timeout = 0.3
            self.assertEqual(port.read(1), b"")


if __name__ == "__main__":
    DEVICE, SAMPLE_CARD = sys.argv[1], sys.argv[2]
    # The reader thread notes arrival times; let it have the interpreter
    # soon after its read returns.
    sys.setswitchinterval(0.0005)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
