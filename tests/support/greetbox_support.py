"""What the Python tests and benchmarks of greetbox-device share: the device
as a process of their own, the bytes of the commands (the one home of the
little-endian numbers and the request frames of the Python tests), the stream as a
reader of its FIFO takes it, and a sound server of their own.

Import it after putting this folder on sys.path.
"""
import ctypes
import os
import re
import signal
import struct
import subprocess
import threading
import time

RATE = 44100
_libc = ctypes.CDLL(None, use_errno=True)


def die_with_parent():
    """In a child before it runs: SIGTERM when the process that started it
    ends, so nothing outlives a test that was killed (a time-out)."""
    _libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def le16(v):
    return struct.pack("<H", v)


def le32(v):
    return struct.pack("<I", v)


def select_cmd(name):
    """The "F" command that makes `name` (bytes) the active greeting."""
    return b"F" + le16(len(name)) + name


def upload_header(name, size):
    """The "W" command's header: `name` (bytes) and the size announced."""
    return b"W" + le16(len(name)) + name + le32(size)


def upload_cmd(name, data):
    """The "W" command that stores `data` under `name` (both bytes)."""
    return upload_header(name, len(data)) + data


def sounds(left, min_gap=RATE // 20):
    """(first, last) frame index of each run of non-zero samples, runs
    closer than min_gap joined."""
    out = []
    start = last = None
    for i, v in enumerate(left):
        if v == 0:
            continue
        if start is None:
            start = i
        elif i - last > min_gap:
            out.append((start, last))
            start = i
        last = i
    if start is not None:
        out.append((start, last))
    return out


class Device:
    """A greetbox-device running in real time, as a user starts it.

    Its standard error is collected as it comes (wait_line, wait_count,
    err), or with `log` written to that file instead: a device that writes
    much (--verbose under load) then never waits for the test to read.
    With `wait_for`, the start waits until each of those paths exists (a
    link counts, wherever it points)."""

    def __init__(self, exe, args, env=None, log=None, wait_for=()):
        self.log = log
        self.lines = []
        self.cond = threading.Condition()
        self.reader = None
        self._log_file = open(log, "w") if log else None
        self.proc = subprocess.Popen(
            [exe] + list(args), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=self._log_file or subprocess.PIPE, text=True, env=env,
            preexec_fn=die_with_parent)
        if not log:
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()
        deadline = time.monotonic() + 10
        while not all(os.path.lexists(p) for p in wait_for):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop(signal.SIGKILL)
                raise RuntimeError("the device did not start: " + self.err())
            time.sleep(0.005)

    @classmethod
    def in_folder(cls, exe, folder, card, *extra, audio="audio", log=None):
        """The device with its port (folder/ttyGB) and its stream
        (folder/`audio`) in `folder`; `card` None for --no-card. Started
        once both are there: a port link that a killed device left behind
        is removed first."""
        port = os.path.join(folder, "ttyGB")
        stream = os.path.join(folder, audio)
        if os.path.lexists(port):
            os.unlink(port)
        args = ["--port", port, "--audio", stream]
        args += ["--card", card] if card else ["--no-card"]
        d = cls(exe, args + list(extra), log=log, wait_for=(port, stream))
        d.port, d.audio = port, stream
        return d

    def _read(self):
        for line in self.proc.stderr:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)  # end of output
            self.cond.notify_all()

    def err(self):
        """Standard error so far."""
        if self.log:
            if self._log_file and not self._log_file.closed:
                self._log_file.flush()
            with open(self.log) as f:
                return f.read()
        with self.cond:
            return "\n".join(l for l in self.lines if l is not None)

    def wait_line(self, pattern, timeout=10):
        """The first match of `pattern` in a line of standard error."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines:
                    if line is None:
                        raise AssertionError("device ended: " + self.err())
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line matching %r in: %s" %
                                         (pattern, self.err()))
                self.cond.wait(left)

    def wait_count(self, pattern, n, timeout=10):
        """Until `n` lines of standard error match `pattern`."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while sum(1 for l in self.lines
                      if l is not None and re.search(pattern, l)) < n:
                left = deadline - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] is None):
                    raise AssertionError("fewer than %d lines matching %r in:"
                                         " %s" % (n, pattern, self.err()))
                self.cond.wait(left)

    def cpu_seconds(self):
        """The device's own user and system time so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Signals the device (unless it ended), waits for it (killing it
        after `timeout`) and returns its exit status. Again, it only
        returns the status."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        if self.reader:
            self.reader.join(timeout=5)
            self.proc.stderr.close()
        if self._log_file:
            self._log_file.close()
        return self.proc.returncode


class Reader(threading.Thread):
    """Reads the audio FIFO as a recording host would, noting the wall time
    at which each piece arrived."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.chunks = []  # (monotonic seconds after the read, bytes)
        self.received = 0  # bytes so far
        self.opened = threading.Event()
        self.done = False

    def run(self):
        fd = os.open(self.path, os.O_RDONLY)
        self.opened.set()
        try:
            while not self.done:
                b = os.read(fd, 65536)
                if not b:
                    break
                self.chunks.append((time.monotonic(), b))
                self.received += len(b)
        finally:
            os.close(fd)

    def stop(self):
        self.done = True
        self.join(timeout=5)

    def frames(self):
        """Interleaved samples and, per frame, the wall time it arrived."""
        data = b"".join(c for _, c in self.chunks)
        n = len(data) // 4
        samples = struct.unpack("<%dh" % (2 * n), data[:4 * n])
        arrival = []
        for t, c in self.chunks:
            arrival += [t] * (len(c) // 4)
        return samples, arrival


class SoundServer:
    """A PulseAudio daemon of the test's own: its runtime folder and home in
    a private folder, no configuration read, clients without a cookie on
    its socket. Stopped, with everything it made, by stop(). `nofile`
    sets the server's limit of open files (a desktop's is 256), as a user
    would in ~/.config/pulse/daemon.conf."""

    def __init__(self, folder, nofile=None):
        self.folder = folder
        if nofile:
            conf = os.path.join(folder, ".config", "pulse")
            os.makedirs(conf)
            with open(os.path.join(conf, "daemon.conf"), "w") as f:
                f.write("rlimit-nofile = %d\n" % nofile)
        self.socket = os.path.join(folder, "native")
        self.env = dict(os.environ, XDG_RUNTIME_DIR=folder, HOME=folder,
                        PULSE_SERVER="unix:" + self.socket, LC_ALL="C")
        self.env.pop("DISPLAY", None)
        self.log = open(os.path.join(folder, "pulseaudio.log"), "w")
        self.proc = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
             "--disallow-exit", "--use-pid-file=no",
             "--load=module-native-protocol-unix socket=%s auth-anonymous=1"
             % self.socket],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=subprocess.STDOUT, start_new_session=True,
            preexec_fn=die_with_parent)
        deadline = time.monotonic() + 15
        while self.pactl("info").returncode != 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                with open(os.path.join(folder, "pulseaudio.log")) as f:
                    raise RuntimeError("the sound server did not start:\n" +
                                       f.read())
            time.sleep(0.1)

    def pactl(self, *args):
        return subprocess.run(["pactl"] + list(args), env=self.env,
                              capture_output=True, text=True, timeout=10)

    def sources(self):
        out = self.pactl("list", "short", "sources").stdout
        return [l.split("\t")[1] for l in out.splitlines() if l]

    def pipe_modules(self):
        out = self.pactl("list", "short", "modules").stdout
        return [l for l in out.splitlines() if "module-pipe-source" in l]

    def wait_source(self, name, present=True, timeout=10):
        deadline = time.monotonic() + timeout
        while (name in self.sources()) != present:
            if time.monotonic() > deadline:
                raise AssertionError("source %s %s: %s" % (
                    name, "never came" if present else "still there",
                    self.sources()))
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()
