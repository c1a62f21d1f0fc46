#!/usr/bin/python3
"""greetbox-device --count N in real time: N devices under one launcher,
each with its own port, stream, card and digit, driven by independent
clients (pyserial, a reader on each FIFO) and checked with the client's
`greetbox analyze`.

Usage: many_test.py DEVICE CLIENT SAMPLE_CARD [unittest args...]
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from greetbox_support import RATE, Device, Reader, sounds, upload_cmd

DEVICE = CLIENT = SAMPLE_CARD = None
DIGITS = "0123456789*#"
SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") else None
# After "G": the sample greeting (1.5 s), a 1 s pause, then three bursts of
# 600 ms with 120 ms between them.
SEQUENCE_S = 1.5 + 1.0 + 3 * 0.6 + 2 * 0.12


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def write_wav(path, samples):
    """Interleaved stereo samples as a 16-bit WAV file."""
    import struct
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


class Many(unittest.TestCase):
    def setUp(self):
        # In memory, as the README advises for many devices: on a disk's
        # file system every write into a FIFO goes through its journal,
        # which a busy disk stalls.
        self.tmp = tempfile.mkdtemp(prefix="greetbox-many-", dir=SCRATCH)
        self.fleet = None
        self.addCleanup(self.cleanup)

    def cleanup(self):
        if self.fleet and self.fleet.proc.poll() is None:
            self.fleet.stop(signal.SIGKILL)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, n, *extra, card=True):
        """`greetbox-device --count n` with its ports tty0.. and streams
        audio0.. in the test's folder, once the launcher says they are up;
        each device's card a copy of the sample card, or none."""
        args = ["--count", str(n), "--port", os.path.join(self.tmp, "tty0"),
                "--audio", os.path.join(self.tmp, "audio0")]
        args += ["--card", SAMPLE_CARD] if card else ["--no-card"]
        self.fleet = Device(DEVICE, args + list(extra))
        self.fleet.wait_line("stops them all", timeout=30)
        return ([os.path.join(self.tmp, "tty%d" % i) for i in range(n)],
                [os.path.join(self.tmp, "audio%d" % i) for i in range(n)])

    def cards_dir(self):
        return self.fleet.wait_line(r"a copy of .* in (\S+)/0 \.\.\.").group(1)

    def test_sixteen_devices_play_each_its_own_digit(self):
        n = 16
        ports, fifos = self.start(n)
        cards = self.cards_dir()
        readers = [Reader(f) for f in fifos]
        for r in readers:
            r.start()
        clients = [serial.Serial(p, timeout=3) for p in ports]
        try:
            digits = [DIGITS[i % len(DIGITS)] for i in range(n)]
            for c, d in zip(clients, digits):
                c.write(b"D" + d.encode())
            self.assertEqual([c.read(1) for c in clients], [b"d"] * n)
            for c in clients:
                c.write(b"P")
            self.assertEqual([c.read(1) for c in clients], [b"p"] * n)
            for r in readers:
                self.assertTrue(r.opened.wait(3))
            time.sleep(0.3)
            # "G" to all, as fast as one client can; each command's wall
            # time and the stream position the reader was at then.
            sent = []
            for c, r in zip(clients, readers):
                sent.append((time.monotonic(), r.received // 4))
                c.write(b"G")
            time.sleep(SEQUENCE_S + 0.6)
        finally:
            for c in clients:
                c.close()
            for r in readers:
                r.stop()
        self.assertEqual(self.fleet.stop(signal.SIGINT), 0, self.fleet.err())
        err = self.fleet.err()
        self.assertIn("16 devices stopped (Interrupt): 0 frames of the "
                      "streams dropped (on 0), 0 skips", err)
        self.assertNotIn("fell behind", err)

        starts = []
        for i, (r, (t_sent, frame_sent)) in enumerate(zip(readers, sent)):
            samples, arrival = r.frames()
            path = os.path.join(self.tmp, "rec%d.wav" % i)
            write_wav(path, samples[2 * frame_sent:])
            out = subprocess.run([CLIENT, "analyze", "--json", path],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            events = json.loads(out.stdout)["events"]
            with self.subTest(device=i, events=events):
                self.assertEqual([e["type"] for e in events],
                                 ["sound", "dtmf", "dtmf", "dtmf"])
                self.assertEqual([e["digit"] for e in events[1:]],
                                 [digits[i]] * 3)
                self.assertAlmostEqual(
                    events[1]["start"] - events[0]["start"], 2.5, delta=0.01)
                for e in events[1:]:
                    self.assertAlmostEqual(e["length"], 0.6, delta=0.01)
                for e in events[2:]:
                    self.assertAlmostEqual(e["gap"], 0.12, delta=0.01)
            # Where the greeting begins in the stream against when "G" was
            # sent: the wall time of each frame is taken from the chunk
            # that came soonest after it was due (the stream is steady;
            # later chunks only waited longer in the pipe).
            left = samples[0::2]
            g0 = sounds(left)[0][0]
            offset = min(t - k / RATE for k, t in enumerate(arrival)
                         if k % 64 == 0)
            starts.append(offset + g0 / RATE - t_sent)
        print("greeting starts after its command (ms): " +
              " ".join("%.1f" % (1000 * s) for s in starts))
        # Handed over every 20 ms, the stream still places each greeting
        # where its command reached the device: never before it was sent,
        # and within a few ms (the card's open, a busy machine's wake).
        for s in starts:
            self.assertGreater(s, -0.002)
            self.assertLess(s, 0.030)
        # Everything made for the devices is gone.
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         sorted("rec%d.wav" % i for i in range(n)))
        self.assertFalse(os.path.exists(cards))

    def test_each_device_has_its_own_card_and_a_lost_one_is_reported(self):
        ports, fifos = self.start(3, "--serial", "100")
        cards = self.cards_dir()
        self.assertEqual(sorted(os.listdir(cards)), ["0", "1", "2"])
        with serial.Serial(ports[1], timeout=3) as c:
            c.write(upload_cmd(b"only-on-1.txt", b"one"))
            self.assertEqual(c.read(1), b"D")
        for i in range(3):
            self.assertEqual(sorted(os.listdir(os.path.join(cards, str(i)))),
                             ["greeting.wav", "only-on-1.txt"] if i == 1
                             else ["greeting.wav"])
        self.assertEqual(os.listdir(SAMPLE_CARD).count("only-on-1.txt"), 0)
        self.fleet.wait_line(r"serial numbers 100 \.\.\. 102")

        # A device that is killed is said to be gone; the others go on.
        pids = children(self.fleet.proc.pid)
        self.assertEqual(len(pids), 3)
        os.kill(pids[0], signal.SIGKILL)
        m = self.fleet.wait_line(r"device #(\d) \((\S+)\) was killed "
                                 r"\(Killed\); 2 go on")
        lost = int(m.group(1))
        self.assertEqual(m.group(2), ports[lost])
        # What it could not remove itself is gone: its link would lead to a
        # pseudo-terminal number the system gives the next program.
        self.assertFalse(os.path.lexists(ports[lost]))
        self.assertFalse(os.path.lexists(fifos[lost]))
        others = [i for i in range(3) if i != lost]
        for i in others:
            with serial.Serial(ports[i], timeout=3) as c:
                c.write(b"P")
                self.assertEqual(c.read(1), b"p")
        # Stopped (Ctrl-\\ as any stop), it ends with status 1 for the lost
        # device; the others remove what they made, and the cards' copies go.
        self.assertEqual(self.fleet.stop(signal.SIGQUIT), 1, self.fleet.err())
        self.assertIn("3 devices stopped (Quit)", self.fleet.err())
        for i in others:
            self.assertFalse(os.path.lexists(ports[i]), ports[i])
            self.assertFalse(os.path.lexists(fifos[i]), fifos[i])
        self.assertFalse(os.path.exists(cards))

    def test_a_killed_launcher_leaves_nothing_behind(self):
        ports, fifos = self.start(3)
        cards = self.cards_dir()
        with serial.Serial(ports[0], timeout=3) as c:
            c.write(upload_cmd(b"upload.txt", b"up"))
            self.assertEqual(c.read(1), b"D")
        self.fleet.stop(signal.SIGKILL)
        # Each device stops by itself and removes what it made; the last one
        # takes the folder of the cards' copies with it.
        made = ports + fifos + [cards]
        deadline = time.monotonic() + 10
        while (any(os.path.lexists(p) for p in made) and
               time.monotonic() < deadline):
            time.sleep(0.05)
        for p in made:
            self.assertFalse(os.path.lexists(p), p)

    def test_one_device_that_cannot_start_stops_them_all(self):
        # Device #2's port is taken by a file that is not a link.
        with open(os.path.join(self.tmp, "tty2"), "w") as f:
            f.write("in the way")
        args = ["--count", "4", "--port", os.path.join(self.tmp, "tty0"),
                "--audio", os.path.join(self.tmp, "audio0"), "--no-card"]
        r = subprocess.run([DEVICE] + args, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertRegex(r.stderr, r"greetbox-device #2: --port \S*tty2 "
                                   r"exists and is not a link")
        self.assertNotIn("stops them all", r.stderr)
        self.assertEqual(os.listdir(self.tmp), ["tty2"])

    def test_a_first_greeting_faults_in_no_memory(self):
        # A page fault costs 10 us and more on a virtual machine, and a
        # device's first "G" faulted in the card's read-ahead (16 pages)
        # just as every device given it at once wanted the processor.
        with open(DEVICE, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("a sanitizer's allocator faults in memory of "
                              "its own")
        n = 4
        ports, fifos = self.start(n)
        readers = [Reader(f) for f in fifos]
        for r in readers:
            r.start()
        clients = [serial.Serial(p, timeout=3) for p in ports]
        pids = children(self.fleet.proc.pid)

        def faults():
            out = []
            for p in pids:
                with open("/proc/%d/stat" % p) as f:
                    out.append(int(f.read().rsplit(")", 1)[1].split()[7]))
            return out

        try:
            for c in clients:
                c.write(b"P")
            self.assertEqual([c.read(1) for c in clients], [b"p"] * n)
            for r in readers:
                self.assertTrue(r.opened.wait(3))
            time.sleep(0.3)
            before = faults()
            for c in clients:
                c.write(b"GP")
            self.assertEqual([c.read(1) for c in clients], [b"p"] * n)
            time.sleep(0.3)  # the greeting plays
            after = faults()
        finally:
            for c in clients:
                c.close()
            for r in readers:
                r.stop()
        self.assertEqual(self.fleet.stop(signal.SIGINT), 0, self.fleet.err())
        for i, (b, a) in enumerate(zip(before, after)):
            self.assertLessEqual(a - b, 2, "device #%d" % i)

    def test_a_command_to_every_device_costs_each_little_cpu(self):
        # A command used to keep a device waking for each of its board's
        # events for 100 ms (1.3 to 5.5 ms of CPU); now it wakes for them
        # only until the firmware has dealt with the command.
        n, rounds = 8, 40
        ports, fifos = self.start(n, card=None)
        readers = [Reader(f) for f in fifos]
        for r in readers:
            r.start()
        clients = [serial.Serial(p, timeout=3) for p in ports]
        pids = children(self.fleet.proc.pid)

        def cpu():
            total = 0
            for p in pids:
                with open("/proc/%d/schedstat" % p) as f:
                    total += int(f.read().split()[0])
            return total / 1e9

        try:
            time.sleep(0.5)
            c0, t0 = cpu(), time.monotonic()
            time.sleep(1.0)
            idle = (cpu() - c0) / (time.monotonic() - t0)
            c0, t0 = cpu(), time.monotonic()
            for _ in range(rounds):
                for c in clients:
                    c.write(b"P")
                for c in clients:
                    self.assertEqual(c.read(1), b"p")
                time.sleep(0.025)
            busy = cpu() - c0 - idle * (time.monotonic() - t0)
        finally:
            for c in clients:
                c.close()
            for r in readers:
                r.stop()
        per_command = busy / (n * rounds)
        print("device CPU per ping: %.3f ms (idle: %.2f %% of a core per "
              "device)" % (1000 * per_command, 100 * idle / n))
        self.assertLess(per_command, 0.0008)
        self.assertEqual(self.fleet.stop(signal.SIGINT), 0, self.fleet.err())


if __name__ == "__main__":
    DEVICE, CLIENT, SAMPLE_CARD = sys.argv[1], sys.argv[2], sys.argv[3]
    sys.setswitchinterval(0.0005)
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
