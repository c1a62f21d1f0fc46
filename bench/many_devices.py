#!/usr/bin/python3
"""Many devices at once.

FIFOs: `greetbox-device --count N`, one reader on every stream
(bench/stream_reader), pings to every device in turn, and halfway through
a "G" to all, each device with a digit of its own; every recording is then
checked with `greetbox analyze`. Beside it, in the same run, the least a
process can do to feed as many FIFOs: bench/paced_writer, silence on one
timer, read by the same reader.

Desktop (--pulse): N devices as recording sources of a PulseAudio server
of the benchmark's own, one `parecord` on each of as many as the server
takes, "G" to all, every recording checked the same way.

Usage: many_devices.py --build DIR [--count N] [--seconds S] [--runs R]
                       [--period MS] [--pulse] [--json FILE]

benchmarks.py runs the same through measure() and puts markdown() on the
benchmark page.
"""
import argparse
import concurrent.futures
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from greetbox_support import Device, SoundServer, die_with_parent  # noqa

DIGITS = "0123456789*#"
BYTES_PER_S = 44100 * 4
# The sequence after "G": the sample greeting (1.5 s), a 1 s pause, three
# bursts of 600 ms with 120 ms between them; recorded with room around it.
RECORD_S = 6.0
BURST_S, BURST_GAP_S, FIRST_BURST_S = 0.600, 0.120, 2.5
TOLERANCE_S = 0.010
PINGS_PER_S = 100
# The devices' CPU for the "G" to all: the 100 ms after it less the 100 ms
# before (pings and streams in both).
G_WINDOW_S = 0.1
# How often the devices hand their streams over: --count's default.
PERIOD_MS = 20
# Where the ports, FIFOs and recordings go: a file system in memory. On a
# disk's, the reader's writes of 256 recordings (45 MB/s) are throttled to
# the disk's pace for tens of ms at a time, and every write into a FIFO
# updates its inode's time through the journal.
SCRATCH = "/dev/shm" if os.path.isdir("/dev/shm") else None


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def clk_tck():
    return os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of a process so far; None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / clk_tck()


def cpu_ns(pid):
    """CPU time a process has run so far, in ns (0 once it is gone)."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0])
    except OSError:
        return 0


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


class StreamReader:
    """bench/stream_reader on the given FIFOs, driven line by line."""

    def __init__(self, build, fifos):
        self.proc = subprocess.Popen(
            [os.path.join(build, "bench/stream_reader")] + fifos,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            preexec_fn=die_with_parent)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stats(self):
        self.send("stats")
        return json.loads(self.proc.stdout.readline())

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Ports:
    """The client's side of every device's serial port, held open (a host
    that configured each device) and raw."""

    def __init__(self, paths):
        self.fds = []
        for p in paths:
            fd = os.open(p, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            self.fds.append(fd)

    def close(self):
        for fd in self.fds:
            os.close(fd)

    @staticmethod
    def read_reply(fd, timeout=5.0):
        r, _, _ = select.select([fd], [], [], timeout)
        return os.read(fd, 1) if r else b""

    def ask_all(self, requests, expect):
        """Sends each device its request, then reads every reply."""
        for fd, req in zip(self.fds, requests):
            os.write(fd, req)
        got = [self.read_reply(fd) for fd in self.fds]
        bad = [i for i, g in enumerate(got) if g != expect]
        if bad:
            raise RuntimeError("no %r from devices %s" % (expect, bad[:10]))

    def ping(self, i):
        """Round trip of one "P" to device i, in ms."""
        fd = self.fds[i]
        t0 = time.perf_counter()
        os.write(fd, b"P")
        got = self.read_reply(fd)
        t1 = time.perf_counter()
        if got != b"p":
            raise RuntimeError("device %d did not answer a ping" % i)
        return 1000 * (t1 - t0)


def percentile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def perfect(events, digit):
    """Whether a recording's timeline is one greeting and three bursts of
    `digit`, each burst and gap within 10 ms of its length."""
    if [e["type"] for e in events] != ["sound", "dtmf", "dtmf", "dtmf"]:
        return False
    bursts = events[1:]
    return (all(b["digit"] == digit for b in bursts) and
            all(abs(b["length"] - BURST_S) <= TOLERANCE_S for b in bursts) and
            all(abs(b["gap"] - BURST_GAP_S) <= TOLERANCE_S
                for b in bursts[1:]) and
            abs(bursts[0]["start"] - events[0]["start"] - FIRST_BURST_S)
            <= TOLERANCE_S)


def analyze(build, path, digit):
    out = subprocess.run([os.path.join(build, "host/client/greetbox"),
                          "analyze", "--json", path],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        return False, out.stderr.strip()
    events = json.loads(out.stdout)["events"]
    return perfect(events, digit), events


FIGURES = re.compile(r"(\d+) devices (running|stopped.*?): (\d+) frames of "
                     r"the streams dropped \(on (\d+)\), (\d+) skips? of "
                     r"([\d.]+) ms")


def fleet_figures(dev):
    """The launcher's sums so far (frames dropped, skips), which it says on
    SIGUSR1."""
    before = len(FIGURES.findall(dev.err()))
    dev.proc.send_signal(signal.SIGUSR1)
    deadline = time.monotonic() + 10
    while True:
        found = FIGURES.findall(dev.err())
        if len(found) > before:
            return int(found[-1][2]), int(found[-1][4])
        if time.monotonic() > deadline:
            raise RuntimeError("the launcher did not say its figures")
        time.sleep(0.02)


class Run:
    """One run: the devices, their readers and pings, then the baseline."""

    def __init__(self, build, n, seconds, period, folder):
        self.build, self.n, self.seconds = build, n, seconds
        self.period, self.folder = period, folder
        self.exe = os.path.join(build, "host/device/greetbox-device")

    def start_devices(self):
        self.ports = [os.path.join(self.folder, "tty%d" % i)
                      for i in range(self.n)]
        self.fifos = [os.path.join(self.folder, "audio%d" % i)
                      for i in range(self.n)]
        self.log = os.path.join(self.folder, "devices.log")
        dev = Device(self.exe, ["--count", str(self.n), "--port",
                                self.ports[0], "--audio", self.fifos[0],
                                "--card", os.path.join(ROOT, "card"),
                                "--period", str(self.period)], log=self.log)
        deadline = time.monotonic() + 60
        while "stops them all" not in dev.err():
            if dev.proc.poll() is not None or time.monotonic() > deadline:
                dev.stop(signal.SIGKILL)
                raise RuntimeError("the devices did not start: " + dev.err())
            time.sleep(0.1)
        return dev

    def devices(self):
        load = loadavg()
        dev = self.start_devices()
        reader = ports = None
        try:
            pids = children(dev.proc.pid)
            reader = StreamReader(self.build, self.fifos)
            ports = Ports(self.ports)
            digits = [DIGITS[i % len(DIGITS)] for i in range(self.n)]
            ports.ask_all([b"D" + d.encode() for d in digits], b"d")
            time.sleep(1.0)  # every stream flows
            rec = os.path.join(self.folder, "rec")
            os.mkdir(rec)
            dropped0, skips0 = fleet_figures(dev)
            pings, g_at, around_g = self.measure(dev, reader, ports, pids,
                                                 rec)
            stats = reader.stats()
            dropped1, skips1 = fleet_figures(dev)
            cpu = self.cpu
        finally:
            if ports:
                ports.close()
            status = dev.stop(signal.SIGTERM, timeout=60)
            if reader:
                reader.stop()
        if status != 0:
            raise RuntimeError("the devices ended with status %s: %s" %
                               (status, dev.err()[-2000:]))
        dropped, skips = dropped1 - dropped0, skips1 - skips0
        results = self.check_recordings(rec, digits)
        short = [s["bytes"] < BYTES_PER_S * (stats["seconds"] - 0.1)
                 for s in stats["streams"]]
        return {
            "load": load,
            "cpu_per_device": 100 * cpu / stats["seconds"] / self.n,
            "reader_cpu": 100 * stats["cpu_seconds"] / stats["seconds"],
            "ping_p50_ms": statistics.median(pings),
            "ping_p99_ms": percentile(pings, 0.99),
            "pings": len(pings),
            "frames_dropped": dropped,
            "skips": skips,
            "streams_short": sum(short),
            "longest_wait_ms": max(s["longest_wait_ms"]
                                   for s in stats["streams"]),
            "perfect": sum(ok for ok, _ in results),
            "recordings": len(results),
            "g_to_all_ms": g_at,
            # Each device's CPU in the 100 ms after the "G" less that of the
            # 100 ms before it (pings and the stream in both).
            "g_cpu_ms": around_g["cpu_ms"],
            "skips_second_before_g": around_g["skips_before"],
            "skips_second_after_g": around_g["skips_after"],
            "failures": [ev for ok, ev in results if not ok][:3],
        }

    def measure(self, dev, reader, ports, pids, rec):
        """Pings in turn for the run's seconds; "G" to all halfway, with
        the devices' CPU and skips in the second before it and the second
        after."""
        reader.send("start")
        c0 = sum(cpu_seconds(p) or 0 for p in pids)
        t0 = time.monotonic()
        pings = []
        g_at = None
        k = 0
        # Halfway, or early enough for the recording to end within the run.
        g_time = min(self.seconds / 2, self.seconds - RECORD_S - 0.5)
        # The devices' CPU (ns) 100 ms before the "G", at it and 100 ms
        # after; their skips a second before, at it and a second after.
        cpu, skips = [], []
        sample = lambda: cpu.append(sum(cpu_ns(p) for p in pids))
        while time.monotonic() - t0 < self.seconds:
            elapsed = time.monotonic() - t0
            if not skips and elapsed >= g_time - 1:
                skips.append(fleet_figures(dev)[1])
            if not cpu and elapsed >= g_time - G_WINDOW_S:
                sample()
            if g_at is None and elapsed >= g_time:
                reader.send("record %g %s" % (RECORD_S, rec))
                skips.append(fleet_figures(dev)[1])
                sample()
                g0 = time.perf_counter()
                for fd in ports.fds:
                    os.write(fd, b"G")
                g_at = 1000 * (time.perf_counter() - g0)
            if len(cpu) == 2 and elapsed >= g_time + G_WINDOW_S:
                sample()
            if len(skips) == 2 and elapsed >= g_time + 1:
                skips.append(fleet_figures(dev)[1])
            pings.append(ports.ping(k % self.n))
            k += 1
            next_at = t0 + k / PINGS_PER_S
            time.sleep(max(0, next_at - time.monotonic()))
        self.cpu = sum(cpu_seconds(p) or 0 for p in pids) - c0
        around_g = {
            "cpu_ms": ((cpu[2] - cpu[1]) - (cpu[1] - cpu[0])) / 1e6 / self.n,
            "skips_before": skips[1] - skips[0],
            "skips_after": skips[2] - skips[1]}
        return pings, g_at, around_g

    def check_recordings(self, rec, digits):
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            return list(pool.map(
                lambda i: analyze(self.build, os.path.join(rec, "%d.wav" % i),
                                  digits[i]), range(self.n)))

    def baseline(self, seconds):
        """bench/paced_writer on as many FIFOs, read by the same reader."""
        folder = os.path.join(self.folder, "paced")
        os.mkdir(folder)
        fifos = [os.path.join(folder, "audio%d" % i) for i in range(self.n)]
        for f in fifos:
            os.mkfifo(f)
        reader = StreamReader(self.build, fifos)
        writer = None
        try:
            time.sleep(0.2)
            writer = subprocess.Popen(
                [os.path.join(self.build, "bench/paced_writer"),
                 str(self.period)] + fifos, stdout=subprocess.PIPE, text=True,
                preexec_fn=die_with_parent)
            time.sleep(1.0)
            reader.send("start")
            c0 = cpu_seconds(writer.pid)
            r0 = reader.stats()["cpu_seconds"]
            time.sleep(seconds)
            stats = reader.stats()
            cpu = cpu_seconds(writer.pid) - c0
        finally:
            if writer:
                writer.send_signal(signal.SIGTERM)
                out = json.loads(writer.communicate(timeout=10)[0])
            reader.stop()
        return {
            "cpu_per_stream": 100 * cpu / stats["seconds"] / self.n,
            "reader_cpu": 100 * (stats["cpu_seconds"] - r0) /
            stats["seconds"],
            "frames_dropped": out["frames_dropped"],
        }


class PulseRun:
    """N devices as sources of a sound server of the run's own, each of
    the first `recorders` recorded by a parecord of its own, "G" to all."""

    def __init__(self, build, n, recorders, nofile, folder):
        self.build, self.n, self.recorders = build, n, recorders
        self.nofile, self.folder = nofile, folder
        self.exe = os.path.join(build, "host/device/greetbox-device")

    def server(self):
        home = os.path.join(self.folder, "pulse")
        os.mkdir(home)
        return SoundServer(home, nofile=self.nofile)

    def run(self):
        server = self.server()
        dev = None
        recorders = []
        try:
            t0 = time.monotonic()
            dev = Device(self.exe, [
                "--count", str(self.n), "--port",
                os.path.join(self.folder, "tty0"), "--audio", "pulse:gb0",
                "--card", os.path.join(ROOT, "card")], env=server.env,
                log=os.path.join(self.folder, "devices.log"))
            while "stops them all" not in dev.err():
                if dev.proc.poll() is not None or \
                        time.monotonic() - t0 > 120:
                    return {"count": self.n, "started": False,
                            "error": dev.err().strip().splitlines()[-1]}
                time.sleep(0.1)
            up_s = time.monotonic() - t0
            rec = os.path.join(self.folder, "rec")
            os.mkdir(rec)
            for i in range(self.recorders):
                recorders.append(subprocess.Popen(
                    ["parecord", "-d", "gb%d" % i, "--file-format=wav",
                     "--format=s16le", "--rate=44100", "--channels=2",
                     "--latency-msec=20", os.path.join(rec, "%d.wav" % i)],
                    env=server.env, stderr=subprocess.DEVNULL,
                    preexec_fn=die_with_parent))
                time.sleep(0.02)  # the server takes a few connections at once
            time.sleep(1.0)
            result = self.sequence(dev, server, recorders, rec)
            result["up_s"] = up_s
            return result
        finally:
            for p in recorders:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            if dev:
                dev.stop(signal.SIGTERM, timeout=60)
            server.stop()

    def sequence(self, dev, server, recorders, rec):
        pids = children(dev.proc.pid)
        ports = Ports([os.path.join(self.folder, "tty%d" % i)
                       for i in range(self.n)])
        try:
            digits = [DIGITS[i % len(DIGITS)] for i in range(self.n)]
            ports.ask_all([b"D" + d.encode() for d in digits], b"d")
            dropped0, skips0 = fleet_figures(dev)
            c0 = sum(cpu_seconds(p) or 0 for p in pids)
            s0 = cpu_seconds(server.proc.pid)
            t0 = time.monotonic()
            for fd in ports.fds:
                os.write(fd, b"G")
            time.sleep(RECORD_S)
            span = time.monotonic() - t0
            cpu = sum(cpu_seconds(p) or 0 for p in pids) - c0
            server_cpu = cpu_seconds(server.proc.pid) - s0
            dropped1, skips1 = fleet_figures(dev)
        finally:
            ports.close()
        for p in recorders:
            p.send_signal(signal.SIGINT)
        for p in recorders:
            p.wait(timeout=10)
        results = [analyze(self.build, os.path.join(rec, "%d.wav" % i),
                           digits[i])[0] for i in range(self.recorders)]
        return {
            "count": self.n, "started": True, "recorders": self.recorders,
            "nofile": self.nofile,
            "cpu_per_device": 100 * cpu / span / self.n,
            "server_cpu": 100 * server_cpu / span,
            "frames_dropped": dropped1 - dropped0, "skips": skips1 - skips0,
            "perfect": sum(results), "load": loadavg(),
        }


def summarize(runs):
    med = statistics.median
    keys = ["cpu_per_device", "reader_cpu", "ping_p50_ms", "ping_p99_ms",
            "load"]
    out = {k: med(r["devices"][k] for r in runs) for k in keys}
    out["g_cpu_ms"] = med(r["devices"]["g_cpu_ms"] for r in runs)
    out.update({
        "g_cpu_ms_runs": [r["devices"]["g_cpu_ms"] for r in runs],
        "skips_around_g": [(r["devices"]["skips_second_before_g"],
                            r["devices"]["skips_second_after_g"])
                           for r in runs],
        "spread": {k: [min(r["devices"][k] for r in runs),
                       max(r["devices"][k] for r in runs)] for k in keys},
        "frames_dropped": [r["devices"]["frames_dropped"] for r in runs],
        "skips": [r["devices"]["skips"] for r in runs],
        "streams_short": [r["devices"]["streams_short"] for r in runs],
        "perfect": [r["devices"]["perfect"] for r in runs],
        "recordings": runs[0]["devices"]["recordings"],
        "pings": [r["devices"]["pings"] for r in runs],
        "paced_cpu_per_stream": med(r["paced"]["cpu_per_stream"]
                                    for r in runs),
        "paced_reader_cpu": med(r["paced"]["reader_cpu"] for r in runs),
        "paced_frames_dropped": [r["paced"]["frames_dropped"] for r in runs],
    })
    return out


# The desktop's sound server: a few devices with the file descriptors a
# desktop's PulseAudio has (256), then more with the limit raised. One
# server takes at most 64 clients, so at most 60 of the sources are
# recorded, each by a program of its own.
PULSE_PLAN = [(16, 16, 0), (24, 24, 0), (32, 32, 0), (64, 60, 16384),
              (128, 60, 16384), (256, 60, 16384)]
PULSE_PLAN_QUICK = [(8, 8, 0)]


def measure(build, count, seconds, runs, period, baseline_seconds,
            pulse=False, quick=False):
    """Every run of the FIFO benchmark and, with `pulse`, the desktop's."""
    if seconds < RECORD_S + 1:
        raise ValueError("seconds: at least %g, to hold the recording" %
                         (RECORD_S + 1))
    out = {"count": count, "seconds": seconds, "period_ms": period,
           "baseline_seconds": baseline_seconds, "runs": []}
    for i in range(runs):
        folder = tempfile.mkdtemp(prefix="greetbox-many-", dir=SCRATCH)
        try:
            run = Run(build, count, seconds, period, folder)
            log("  many devices, run %d/%d: %d devices for %g s (load %.2f)" %
                (i + 1, runs, count, seconds, loadavg()))
            devices = run.devices()
            log("    " + json.dumps({k: v for k, v in devices.items()
                                     if k != "failures"}))
            for f in devices["failures"]:
                log("    not perfect: %s" % json.dumps(f)[:600])
            log("  many devices, run %d/%d: paced writer, %d FIFOs for %g s"
                % (i + 1, runs, count, baseline_seconds))
            paced = run.baseline(baseline_seconds)
            log("    " + json.dumps(paced))
            out["runs"].append({"devices": devices, "paced": paced})
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    out["summary"] = summarize(out["runs"])
    if pulse:
        out["pulse"] = []
        for n, recorders, nofile in (PULSE_PLAN_QUICK if quick
                                     else PULSE_PLAN):
            folder = tempfile.mkdtemp(prefix="greetbox-many-pulse-",
                                      dir=SCRATCH)
            try:
                log("  desktop: %d sources, %d recorded (load %.2f)" %
                    (n, recorders, loadavg()))
                r = PulseRun(build, n, recorders, nofile, folder).run()
                log("    " + json.dumps(r))
                out["pulse"].append(r)
            finally:
                shutil.rmtree(folder, ignore_errors=True)
    return out


def spread(pair, fmt):
    return (fmt + "-" + fmt) % tuple(pair)


def markdown(m):
    """The benchmark page's section for a measure() result."""
    s = m["summary"]
    n, runs = m["count"], len(m["runs"])
    rows = [
        ["devices, each its own process, port, FIFO and card", "%d" % n, ""],
        ["device CPU, % of a core each (median of runs; their range)",
         "%.3f %%" % s["cpu_per_device"],
         spread(s["spread"]["cpu_per_device"], "%.3f")],
        ["paced writer's CPU per stream, same reader (baseline)",
         "%.3f %%" % s["paced_cpu_per_stream"], ""],
        ["device CPU / paced writer's, per stream",
         "%.1fx" % (s["cpu_per_device"] / s["paced_cpu_per_stream"]), ""],
        ["reader of all %d streams, %% of a core" % n,
         "%.1f %%" % s["reader_cpu"], spread(s["spread"]["reader_cpu"],
                                             "%.1f")],
        ["ping round trip, p50 / p99 (ms)",
         "%.2f / %.2f" % (s["ping_p50_ms"], s["ping_p99_ms"]),
         "p99 " + spread(s["spread"]["ping_p99_ms"], "%.2f")],
        ["frames dropped over %g s, per run" % m["seconds"],
         ", ".join(map(str, s["frames_dropped"])), ""],
        ["skips (fell behind the wall clock), per run",
         ", ".join(map(str, s["skips"])), ""],
        ["\"G\" to all: skips in the second before it / after it, per run",
         ", ".join("%d / %d" % tuple(p) for p in s["skips_around_g"]), ""],
        ["\"G\" to all: each device's CPU in the 100 ms after it, less "
         "the 100 ms before (ms)", "%.3f" % s["g_cpu_ms"],
         spread([min(s["g_cpu_ms_runs"]), max(s["g_cpu_ms_runs"])], "%.3f")],
        ["streams short at the reader by over 100 ms, per run",
         ", ".join(map(str, s["streams_short"])), ""],
        ["recordings perfect after \"G\" to all, per run",
         ", ".join("%d/%d" % (p, s["recordings"]) for p in s["perfect"]),
         ""],
        ["paced writer's frames dropped, per run",
         ", ".join(map(str, s["paced_frames_dropped"])), ""],
        ["load average at the start of each run (median)",
         "%.2f" % s["load"], spread(s["spread"]["load"], "%.2f")],
    ]
    out = ["## Many devices at once", "",
           "`bench/many_devices.py`, %d run%s: `greetbox-device --count %d` "
           "(the stream handed over every %d ms), one process reading every "
           "FIFO (`bench/stream_reader`, epoll), pings (%s a run) sent to the "
           "devices in turn, %d a second over %g s, and halfway through a "
           "\"G\" to every device, each set to a digit of its own "
           "beforehand; each device's next %g s are recorded and checked "
           "with `greetbox analyze` (one greeting, then three bursts of its "
           "digit, each burst and gap within 10 ms). Frames dropped and "
           "skips are the devices' own counts over the %g s, read from the "
           "launcher (SIGUSR1). Ports, FIFOs and recordings are in %s. "
           "The baseline, in the same run: "
           "`bench/paced_writer`, one process writing silence into %d FIFOs "
           "on one timer every %d ms, read by the same reader for %g s." % (
               runs, "" if runs == 1 else "s", n, m["period_ms"],
               "/".join(map(str, s["pings"])), PINGS_PER_S, m["seconds"],
               RECORD_S, m["seconds"], SCRATCH or "the system's temporary "
               "folder", n, m["period_ms"], m["baseline_seconds"]), "",
           "| | | runs: min-max |", "|---|---:|---|"]
    out += ["| %s | %s | %s |" % tuple(r) for r in rows]
    if m.get("pulse"):
        out += ["", "On the desktop (`--audio pulse:gb0`, sources gb0, gb1, "
                "...), a PulseAudio server of the run's own, each recorded "
                "source read by a `parecord` of its own; the server's file "
                "descriptor limit as a desktop has it (256), or raised in "
                "its daemon.conf:", "",
                "| sources | recorded | fd limit | started in | device CPU "
                "each | server CPU | frames dropped | skips | recordings "
                "perfect | load |", "|---:|---:|---:|---:|---:|---:|---:|"
                "---:|---:|---:|"]
        for r in m["pulse"]:
            limit = str(r.get("nofile") or 256)
            if not r.get("started"):
                out.append("| %d | | | did not start: %s | | | | | | |" %
                           (r["count"], r["error"].replace("|", "/")))
                continue
            out.append("| %d | %d | %s | %.1f s | %.2f %% | %.1f %% | %d | "
                       "%d | %d/%d | %.2f |" % (
                           r["count"], r["recorders"], limit, r["up_s"],
                           r["cpu_per_device"], r["server_cpu"],
                           r["frames_dropped"], r["skips"], r["perfect"],
                           r["recorders"], r["load"]))
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--count", type=int, default=256)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--baseline-seconds", type=float, default=20)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--period", type=int, default=PERIOD_MS)
    ap.add_argument("--pulse", action="store_true",
                    help="also the desktop's sound server")
    ap.add_argument("--json", default="")
    a = ap.parse_args()
    try:
        m = measure(os.path.abspath(a.build), a.count, a.seconds, a.runs,
                    a.period, a.baseline_seconds, a.pulse)
    except ValueError as e:
        ap.error(str(e))
    print(markdown(m))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(m, f, indent=2)


if __name__ == "__main__":
    main()
