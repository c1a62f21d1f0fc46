#!/usr/bin/python3
"""Runs the benchmarks against a release build and prints the table; also
writes it as markdown with the machine it ran on. tools/bench.sh builds and
then runs this.

Usage: benchmarks.py --build DIR [--md FILE] [--board-md FILE] [--quick]
                     [--many N] [--many-only]

Every figure that counts is a ratio to a baseline measured in the same run,
and each is the median of several runs (their spread is shown beside it).
"""
import argparse
import datetime
import json
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tty

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from greetbox_support import Device, Reader  # noqa: E402
import many_devices  # noqa: E402
UPLOAD_BYTES = 16 * 1024 * 1024
PINGS = 10000


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class Figure:
    """One row: a value beside its baseline, the ratio, and the goal."""

    def __init__(self, name, value, unit, base=None, base_unit="",
                 ratio=None, ratio_fmt="", goal="", met=None, spread=""):
        self.name, self.value, self.unit = name, value, unit
        self.base, self.base_unit = base, base_unit
        self.ratio, self.ratio_fmt = ratio, ratio_fmt
        self.goal, self.met, self.spread = goal, met, spread

    def cells(self):
        def num(v, unit):
            if v is None:
                return ""
            if v >= 100:
                s = "%.0f" % v
            elif v >= 10:
                s = "%.1f" % v
            else:
                s = "%.2f" % v
            return s + (" " + unit if unit else "")
        ratio = "" if self.ratio is None else self.ratio_fmt % self.ratio
        verdict = "" if self.met is None else ("met" if self.met else "MISSED")
        return [self.name, num(self.value, self.unit),
                num(self.base, self.base_unit), ratio, self.goal, verdict,
                self.spread]


HEADER = ["figure", "device", "baseline", "ratio", "goal", "",
          "runs: min-max"]


def spread(values, fmt):
    return "%d: %s-%s" % (len(values), fmt % min(values), fmt % max(values))


# ---------------------------------------------------------------- machine


def machine_info(build):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    compiler = "?"
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            m = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", f.read(), re.M)
        if m:
            out = subprocess.run([m.group(1), "--version"],
                                 capture_output=True, text=True).stdout
            compiler = out.splitlines()[0] if out else m.group(1)
    commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short",
                             "HEAD"], capture_output=True, text=True)
    dirty = subprocess.run(["git", "-C", ROOT, "status", "--porcelain",
                            "--untracked-files=no"],
                           capture_output=True, text=True)
    rev = commit.stdout.strip() or "?"
    if dirty.stdout.strip():
        rev += " with local changes"
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return {
        "CPU": cpu,
        "cores": str(os.cpu_count()),
        "kernel": platform.system() + " " + platform.release(),
        "compiler": compiler + " (CMake Release: -O3 -DNDEBUG)",
        "date": datetime.datetime.now(datetime.timezone.utc)
        .strftime("%Y-%m-%d %H:%M UTC"),
        "commit": rev,
        "load average at the start": load,
    }


# ---------------------------------------------------------------- tools


def start_device(build, folder):
    """A real-time greetbox-device with its own port, FIFO and card."""
    card = os.path.join(folder, "card")
    os.mkdir(card)
    return Device.in_folder(os.path.join(build, "host/device/greetbox-device"),
                            folder, card,
                            log=os.path.join(folder, "device.log"))


def pty_link(build, *args):
    exe = os.path.join(build, "bench/pty_link")
    out = subprocess.run([exe] + [str(a) for a in args], capture_output=True,
                         text=True, timeout=300)
    if out.returncode != 0:
        raise RuntimeError("pty_link %s failed: %s" %
                           (" ".join(map(str, args)), out.stderr.strip()))
    return json.loads(out.stdout)


# ---------------------------------------------------------------- figures


MODEL = "platform/board_model/board_model.h"


def model_constants():
    """The board's timing constants that bound the serial link, read from
    its description so that the notes follow them."""
    def grab(path, pattern):
        with open(os.path.join(ROOT, path)) as f:
            m = re.search(pattern, f.read())
        if not m:
            raise RuntimeError("%s: no match for %s" % (path, pattern))
        return int(m.group(1))
    return {
        "packet_us": grab(MODEL, r"RX_PACKET_US\s*=\s*(\d+)"),
        "flush_us": grab(MODEL, r"REPLY_FLUSH_US\s*=\s*(\d+)"),
        "write_us": grab(MODEL, r"write512\s*=\s*(\d+)"),
        "read_us": grab(MODEL, r"read512\s*=\s*(\d+)"),
        # How far the real-time device lets virtual time run ahead of the
        # wall clock rather than sleep.
        "ahead_us": grab("host/device/realtime_host.cpp",
                         r"kSpinUs\s*=\s*(\d+)"),
        # The longest wait it keeps by polling rather than sleeping.
        "busy_us": grab("host/device/realtime_host.cpp",
                        r"kBusyWaitUs\s*=\s*(\d+)"),
    }


def serial_link(build, dev, runs, pings, notes):
    """Upload and ping through the device, each run beside its baseline."""
    up, raw, ping_dev, ping_echo, cpu = [], [], [], [], []
    for i in range(runs):
        log("  upload run %d/%d" % (i + 1, runs))
        raw.append(UPLOAD_BYTES / pty_link(build, "raw", UPLOAD_BYTES)
                   ["seconds"] / 1e6)
        c0, t0 = dev.cpu_seconds(), time.monotonic()
        up.append(UPLOAD_BYTES / pty_link(build, "upload", dev.port,
                                          UPLOAD_BYTES)["seconds"] / 1e6)
        cpu.append(100 * (dev.cpu_seconds() - c0) / (time.monotonic() - t0))
    for i in range(runs):
        log("  ping run %d/%d" % (i + 1, runs))
        both = pty_link(build, "ping", dev.port, pings)
        ping_echo.append(both["echo"])
        ping_dev.append(both["device"])
    med = statistics.median
    up_ratios = [u / r for u, r in zip(up, raw)]
    figures = [Figure(
        "Upload of 16 MiB over the pty (vs raw pty)",
        med(up), "MB/s", med(raw), "MB/s", 100 * med(up) / med(raw), "%.1f %%",
        ">= 25 %", med(up) / med(raw) >= 0.25,
        spread([100 * r for r in up_ratios], "%.1f %%")),
        Figure("Device CPU over the upload run, % of a core", med(cpu), "%",
               spread=spread(cpu, "%.0f"))]
    notes.update(up=med(up), raw=med(raw), up_cpu=med(cpu))
    for key, label, goal in (("median_us", "median", "<= 3x"),
                             ("p99_us", "99th percentile", "")):
        d = [p[key] for p in ping_dev]
        e = [p[key] for p in ping_echo]
        ratio = med(d) / med(e)
        figures.append(Figure(
            "Ping round trip, %s of %d (vs pty echo)" % (label, pings),
            med(d), "µs", med(e), "µs", ratio, "%.2fx", goal,
            ratio <= 3 if goal else None,
            spread([a / b for a, b in zip(d, e)], "%.2fx")))
        notes["ping_" + key] = (med(d), med(e))
    return figures


# What the device may take while it only keeps its board running: with a
# client holding the port open and no reader, and while a reader records.
IDLE_GOAL_PERCENT = 2.0
READING_GOAL_PERCENT = 5.0


def idle_cpu(dev, seconds, runs):
    """The device's own CPU time over `seconds`, in % of one core: with a
    client holding the port open and no reader, then while a reader records
    the stream."""
    fd = os.open(dev.port, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    os.write(fd, b"P")
    if os.read(fd, 1) != b"p":
        raise RuntimeError("the device did not answer the ping")

    def span():
        c0, t0 = dev.cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        return 100 * (dev.cpu_seconds() - c0) / (time.monotonic() - t0)

    idle, reading = [], []
    try:
        for i in range(runs):
            log("  idle CPU run %d/%d" % (i + 1, runs))
            time.sleep(0.5)  # past the device's wakes for the ping
            idle.append(span())
            reader = Reader(dev.audio)
            reader.start()
            time.sleep(0.3)
            reading.append(span())
            reader.stop()
            if reader.received == 0:
                raise RuntimeError("the reader got no stream")
    finally:
        os.close(fd)
    med = statistics.median
    return [
        Figure("Idle CPU, port open, no reader, %% of a core over %g s"
               % seconds, med(idle), "%", goal="< %g %%" % IDLE_GOAL_PERCENT,
               met=med(idle) < IDLE_GOAL_PERCENT,
               spread=spread(idle, "%.2f")),
        Figure("Idle CPU while a reader records, %% of a core over %g s"
               % seconds, med(reading), "%",
               goal="< %g %%" % READING_GOAL_PERCENT,
               met=med(reading) < READING_GOAL_PERCENT,
               spread=spread(reading, "%.2f")),
    ]


SEQUENCE_SCRIPT = """\
# The host configures the device at 100 ms and opens the port at 150 ms.
1000 send "G"   # greeting (1.5 s), 1 s pause, three DTMF bursts of the digit
"""
SEQUENCE_UNTIL_MS = 6000  # the last burst ends at 5540 ms


def scenario(build, folder, runs):
    """A whole greetbox-device --script run of one greeting-with-digit
    sequence, as a user runs it: wall time of the process, start to exit."""
    exe = os.path.join(build, "host/device/greetbox-device")
    script = os.path.join(folder, "sequence.script")
    with open(script, "w") as f:
        f.write(SEQUENCE_SCRIPT)
    trace = os.path.join(folder, "trace.jsonl")
    wav = os.path.join(folder, "sequence.wav")
    card = os.path.join(ROOT, "card")
    base = [exe, "--script", script, "--card", card,
            "--until", str(SEQUENCE_UNTIL_MS)]
    variants = [("--trace --record", base + ["--trace", trace,
                                             "--record", wav]),
                ("no files", base),
                ("process start alone (--describe)", [exe, "--describe"])]
    walls = {name: [] for name, _ in variants}
    cpus = {name: [] for name, _ in variants}
    for _ in range(runs):
        for name, cmd in variants:
            if "--trace" in cmd:
                # New files, as on a first run: a file that is overwritten
                # (truncated) is flushed by ext4 when it is closed.
                for path in (trace, wav):
                    if os.path.exists(path):
                        os.unlink(path)
            r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
            t0 = time.perf_counter()
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
            walls[name].append(time.perf_counter() - t0)
            r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpus[name].append(r1.ru_utime + r1.ru_stime - r0.ru_utime -
                              r0.ru_stime)
    # The run did what it claims: the greeting played and three bursts sounded.
    with open(trace) as f:
        events = [json.loads(line) for line in f]
    plays = [e for e in events if e["ev"] == "play" and e["ok"]]
    bursts = [e for e in events if e["ev"] == "tones" and e["on"]]
    if len(plays) != 1 or len(bursts) != 3:
        raise RuntimeError("the sequence did not run as expected: %s" % trace)
    if os.path.getsize(wav) < SEQUENCE_UNTIL_MS * 44100 * 4 // 1000:
        raise RuntimeError("the recording is short: %s" % wav)

    med = statistics.median
    device_s = SEQUENCE_UNTIL_MS / 1000
    figures = []
    for name, _ in variants[:2]:
        speeds = [device_s / w for w in walls[name]]
        figures.append(Figure(
            "Scenario, greeting and digit (%g s), %s: device s per wall s"
            % (device_s, name),
            med(speeds), "x", goal=">= 1000x", met=med(speeds) >= 1000,
            spread=spread(speeds, "%.0f")))
    start = med(walls[variants[2][0]])
    sim_wall = med(walls[variants[1][0]]) - start
    notes = {
        "start_ms": 1000 * start,
        "start_cpu_ms": 1000 * med(cpus[variants[2][0]]),
        "plain_ms": 1000 * med(walls[variants[1][0]]),
        "plain_cpu_ms": 1000 * med(cpus[variants[1][0]]),
        "files_ms": 1000 * med(walls[variants[0][0]]),
        "files_cpu_ms": 1000 * med(cpus[variants[0][0]]),
        "beyond_start": device_s / sim_wall if sim_wall > 0 else float("inf"),
    }
    return figures, notes


def google_benchmark(exe, filt, reps):
    """Medians of a Google Benchmark program's runs, by benchmark name."""
    with tempfile.NamedTemporaryFile(suffix=".json") as f:
        out = subprocess.run(
            [exe, "--benchmark_filter=" + filt,
             "--benchmark_repetitions=%d" % reps,
             "--benchmark_out=" + f.name, "--benchmark_out_format=json"],
            capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError("%s failed: %s" % (exe, out.stderr.strip()))
        data = json.load(f)
    runs, medians = {}, {}
    for b in data["benchmarks"]:
        name = b["run_name"]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = b
        else:
            runs.setdefault(name, []).append(b)
    return medians, runs


def audio_update(build, reps):
    exe = os.path.join(build, "bench/platform_bench")
    medians, runs = google_benchmark(
        exe, "BM_AudioUpdateOfTheDeviceGraph|BM_CopyTheSameSamples", reps)
    upd = medians["BM_AudioUpdateOfTheDeviceGraph"]["real_time"]
    cp = medians["BM_CopyTheSameSamples"]["real_time"]
    ratios = [a["real_time"] / b["real_time"] for a, b in zip(
        runs["BM_AudioUpdateOfTheDeviceGraph"],
        runs["BM_CopyTheSameSamples"])]
    return Figure(
        "Audio update of the device's graph, per block (vs copying the "
        "samples)", upd, "ns", cp, "ns",
        upd / cp, "%.1fx", spread=spread(ratios, "%.1fx"))


def board_alone(build, reps):
    """The simulated board without a process or a pty around it: virtual
    time speed with a greeting playing, and an upload's cost per byte."""
    _, runs = google_benchmark(
        os.path.join(build, "bench/platform_bench"),
        "BM_VirtualTimeWithAGreetingPlaying", reps)
    figures = []
    for arg, what in (("0", "stream discarded"), ("1", "stream kept")):
        key = "BM_VirtualTimeWithAGreetingPlaying/capture:%s/real_time" % arg
        speeds = [r["device_s_per_wall_s"] for r in runs[key]]
        figures.append(Figure(
            "Board alone, greeting playing, %s: device s per wall s" % what, statistics.median(speeds), "x",
            spread=spread(speeds, "%.0f")))
    exe = os.path.join(build, "bench/upload_bench")
    medians, runs = google_benchmark(exe, ".", reps)
    up = medians["BM_Upload/1048576/manual_time"]["real_time"]
    cp = medians["BM_CopyBaseline/1048576/manual_time"]["real_time"]
    # real_time is in each benchmark's own unit: ms for the upload, µs for
    # the copy.
    up_ns, cp_ns = up * 1e6 / 1048576, cp * 1e3 / 1048576
    figures.append(Figure(
        "Board alone, upload: wall time per byte (vs chunked copy)", up_ns,
        "ns", cp_ns, "ns",
        up_ns / cp_ns, "%.0fx"))
    return figures


# ---------------------------------------------------------------- output


def table(rows, header):
    widths = [max(len(r[i]) for r in rows + [header])
              for i in range(len(header))]
    line = lambda r: "  ".join(c.ljust(w) for c, w in zip(r, widths))
    return "\n".join([line(header), line(["-" * w for w in widths])] +
                     [line(r) for r in rows])


def markdown_table(rows, header, right=()):
    out = ["| " + " | ".join(header) + " |",
           "|" + "|".join("---:" if i in right else "---"
                          for i in range(len(header))) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(out)


def model_text(m):
    ceiling = 512 / max(m["packet_us"], m["write_us"])
    return """\
## The timing model behind the upload figure

The real-time device paces the simulated board's virtual time to the wall
clock, so an upload through it goes no faster than the board's timing model
allows: each 512-byte USB packet takes `board_model::RX_PACKET_US`
({packet_us} µs) and each 512-byte card write `CardLatency::write512`
({write_us} µs), the two overlapping (the USB controller fills the eight
receive buffers while the firmware waits on the card). The model's ceiling
is 512 bytes per max(RX_PACKET_US, write512): {ceiling:.1f} MB/s, so a 16 MiB
upload takes at least {floor_s:.2f} s of device time.

Why these figures, for a Teensy 4.x with USB 2.0 high-speed CDC and an SD
card on the 4-bit SDIO bus driven by SdFat:

- USB, {packet_us} µs per 512-byte packet. A high-speed bulk endpoint
  moves at most 13 packets of 512 bytes per 125 µs microframe: 9.6 µs a
  packet, 53 MB/s. {packet_us} µs is that ceiling, rounded.
- Card writes, {write_us} µs per 512 bytes; card reads, {read_us} µs. On the
  4-bit bus at 50 MHz (25 MB/s) one 512-byte block with its CRC and
  turn-around takes about 21 µs. An upload writes one file front to
  back, so the file system streams consecutive sectors into the card, whose
  buffer absorbs the flash programming; what is left is the command
  overhead and, once per cluster, the update of the allocation table.
  {write_us} µs makes the sustained write rate {write_rate:.0f} MB/s: below
  the 20-odd MB/s that 512-byte sequential writes reach on this bus into a
  pre-allocated file, above the 10 MB/s that an SD card of speed class 10
  guarantees as a floor. Reads move the same bytes with no allocation:
  {read_us} µs. Single-block writes that each wait for the card to program
  the block would give 4.3 MB/s; sequential writes do not wait.
- The other card operations (open, close, exists, remove, rename) cost a
  few single-block directory and table updates each, and the port sends a
  reply that does not fill a buffer {flush_us} µs after the last write into
  it.
""".format(ceiling=ceiling, floor_s=UPLOAD_BYTES / ceiling / 1e6,
           write_rate=512 / m["write_us"], **m)


def notes_text(n, m):
    ceiling = 512 / max(m["packet_us"], m["write_us"])
    goal_rate = 0.25 * n["raw"]
    out = ["## What the figures say", ""]
    up = ("- **Upload.** %.1f MB/s is %.0f %% of the timing model's ceiling "
          "of %.1f MB/s (next section), with the device using %.0f %% of a "
          "core meanwhile. The raw pty moved %.0f MB/s; 25 %% of it, %.1f "
          "MB/s, " % (n["up"], 100 * n["up"] / ceiling, ceiling, n["up_cpu"],
                      n["raw"], goal_rate))
    if goal_rate > ceiling:
        up += ("is above that ceiling, which is what the board itself "
               "takes with its card behind USB 2.0 high speed: a device that "
               "keeps the board's timing cannot meet the goal.")
    else:
        up += "is within the model's ceiling."
    out.append(up)
    floor = m["packet_us"] + m["flush_us"]
    wall_floor = floor - m["ahead_us"]
    dev_med, echo_med = n["ping_median_us"]
    ping = ("- **Ping.** The board takes a `P` when its USB packet has "
            "arrived (%d µs) and sends the one-byte reply when its %d µs "
            "flush timer runs out: %d µs of device time. The device lets "
            "virtual time run at most %d µs ahead of the wall clock, so a "
            "reply leaves at least %d µs after the device read its command, "
            "%.1fx the echo's whole round trip on its own. The echo "
            "(%.0f µs) is two pty transits and a wake-up of the echoing "
            "process; the device took %.0f µs, %.0f µs beyond its %d µs: "
            "the two transits and no wake-up, as "
            "while a command is with the firmware it waits for a reply that "
            "is due within %d µs by polling the port instead of sleeping." %
            (m["packet_us"], m["flush_us"], floor, m["ahead_us"], wall_floor,
             wall_floor / echo_med, echo_med, dev_med, dev_med - wall_floor,
             wall_floor, m["busy_us"]))
    out.append(ping)
    out.append(
        "- **Scenario mode.** One short sequence is mostly the process "
        "starting: `greetbox-device --describe`, which simulates nothing, "
        "takes {start_ms:.1f} ms wall ({start_cpu_ms:.1f} ms CPU); the "
        "sequence without files {plain_ms:.1f} ms ({plain_cpu_ms:.1f} ms "
        "CPU), with trace and recording {files_ms:.1f} ms ({files_cpu_ms:.1f} "
        "ms CPU). Beyond the process start the sequence runs at about "
        "{beyond_start:.0f}x; the last rows give the simulated board's own "
        "speed, with no process around it. Where wall time is well above "
        "CPU time, the process waited for a core on the shared machine."
        .format(**n))
    out.append(
        "- **Idle CPU.** The device's own user and system time while it only "
        "keeps its board running: it wakes on a 10 ms grid with the port "
        "open and nothing to do, on a 2 ms grid while a reader takes the "
        "stream (one device alone; `--count` devices every 20 ms, next "
        "section).")
    return "\n".join(out) + "\n"


HOW_TEXT = """\
## How each figure is measured

- Upload: `bench/pty_link upload` sends 16 MiB of pseudo-random bytes with
  the client's own upload code (`greetbox::Client::upload`, 16 KiB writes)
  to a real-time `greetbox-device` and times it from the first byte written
  to the `D` read. Baseline: `bench/pty_link raw`, the same client code
  writing the same bytes into a pty whose other end is read, as the device
  reads its port (`device::PtyPort`, 4 KiB reads in packet mode), by a
  process of its own; timed from the first byte written to the last byte
  read. Runs alternate between the two.
- Ping: `bench/pty_link ping`, {pings:,} round trips of `P` with the
  client's own `greetbox::Client::ping` (which drops stale input first) to
  the device, and {pings:,} to a process of its own that answers each `P`
  on a pty with `p`, in turns of 100 so that both see the same load.
- Scenario: the wall time of `greetbox-device --script` from start to exit
  for a script that sends `G` at 1 s, run to {until} ms (the last burst ends
  at 5540 ms); the trace is checked for the greeting and three bursts.
- Audio update: `bench/platform_bench` (Google Benchmark): one pass of the
  audio interrupt over the device's graph (player on a stereo file, two
  sines, two mixers, USB output) beside copying the same 128 frames from
  the file's bytes to the stream.
- Idle CPU: utime + stime of the device from /proc over {cpu_s} s, with a
  client holding the port open (after one ping), then with a reader on the
  audio FIFO.
"""


class Plan:
    """How many runs of what: the full set, or --quick for trying out."""

    def __init__(self, quick, many):
        self.quick = quick
        # Many devices at once: how many, for how long, how often.
        self.many = many or (16 if quick else 256)
        self.many_s = 10.0 if quick else 60.0
        self.many_baseline_s = 5.0 if quick else 20.0
        self.many_runs = 1 if quick else 3
        self.runs = 1 if quick else 5  # of the upload and the pings
        self.cpu_runs = 1 if quick else 3
        self.pings = 1000 if quick else PINGS
        self.cpu_s = 2.0 if quick else 10.0
        self.scenario_runs = 3 if quick else 9
        self.reps = 3 if quick else 5  # of the Google Benchmark programs

    def text(self):
        if self.quick:
            return "quick mode, single runs"
        return ("%d runs of the upload and the pings, %d of idle CPU, %d of "
                "the scenario, %d of the Google Benchmark programs, %d of "
                "the many devices" % (self.runs, self.cpu_runs,
                                      self.scenario_runs, self.reps,
                                      self.many_runs))

    def measure_many(self, build):
        log("many devices at once")
        return many_devices.measure(build, self.many, self.many_s,
                                    self.many_runs, many_devices.PERIOD_MS,
                                    self.many_baseline_s, pulse=True,
                                    quick=self.quick)


def measure(build, plan, notes):
    """Every figure, in the table's order; the many devices' section in
    `notes`."""
    tmp = tempfile.mkdtemp(prefix="greetbox-bench-")
    try:
        log("serial link: upload and ping through the device")
        dev = start_device(build, tmp)
        try:
            link = serial_link(build, dev, plan.runs, plan.pings, notes)
            log("idle CPU")
            cpu = idle_cpu(dev, plan.cpu_s, plan.cpu_runs)
        finally:
            dev.stop()
        log("scenario mode")
        scen, scen_notes = scenario(build, tmp, plan.scenario_runs)
        notes.update(scen_notes)
        log("audio update")
        audio = [audio_update(build, plan.reps)]
        log("the simulated board alone")
        alone = board_alone(build, plan.reps)
        notes["many"] = many_devices.markdown(plan.measure_many(build))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return link + scen + audio + cpu + alone


def markdown(a, plan, info, model, notes, cells, took):
    md = ["# Benchmarks", "",
          "Made by `tools/bench.sh` (a release build, then "
          "`bench/benchmarks.py`); %s. Figures are medians of several runs; "
          "the ones that count are ratios to a baseline measured in the "
          "same run on the same machine, which was shared with other work "
          "while it ran." % plan.text(),
          "", "## Machine", "",
          markdown_table([[k, v] for k, v in info.items()], ["", ""]),
          "", "## Figures", "",
          markdown_table(cells, HEADER, right=(1, 2, 3)), "",
          "The benchmarks took %.0f s after the build." % took, "",
          notes_text(notes, model),
          notes["many"],
          model_text(model),
          HOW_TEXT.format(until=SEQUENCE_UNTIL_MS, cpu_s="%g" % plan.cpu_s,
                          pings=plan.pings)]
    if a.board_md and os.path.exists(a.board_md):
        with open(a.board_md) as f:
            md.append(f.read().rstrip() + "\n")
    elif a.board_note:
        md.append("## Board build\n\n" + a.board_note + "\n")
    return "\n".join(md)


def replace_section(md, section):
    """Puts `section` (its own "## " heading first) in place of the page's
    section of that heading, or before the timing model's."""
    with open(md) as f:
        page = f.read()
    heading = section.split("\n", 1)[0] + "\n"
    if heading in page:
        start = page.index(heading)
        end = page.find("\n## ", start + len(heading))
        end = len(page) if end < 0 else end + 1
    else:
        start = end = page.index("## The timing model")
    with open(md, "w") as f:
        f.write(page[:start] + section + "\n" + page[end:].lstrip("\n"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--md", default=os.path.join(ROOT, "docs/benchmarks.md"))
    ap.add_argument("--board-md", default="",
                    help="the board build's report, to include")
    ap.add_argument("--board-note", default="",
                    help="said instead when there is no board report")
    ap.add_argument("--quick", action="store_true",
                    help="fewer and shorter runs, for trying the command out")
    ap.add_argument("--many", type=int, default=0,
                    help="devices at once (default 256, 16 with --quick)")
    ap.add_argument("--many-only", action="store_true",
                    help="only the many devices, their section replaced in "
                    "the page")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    plan = Plan(a.quick, a.many)
    if a.many_only:
        section = many_devices.markdown(plan.measure_many(build))
        print(section)
        replace_section(a.md, section)
        print("markdown: %s" % a.md)
        return
    info = machine_info(build)
    model = model_constants()
    notes = {}

    started = time.monotonic()
    rows = measure(build, plan, notes)
    took = time.monotonic() - started

    cells = [r.cells() for r in rows]
    print()
    for k, v in info.items():
        print("%-26s %s" % (k + ":", v))
    print()
    print(table(cells, HEADER))
    print("\n(benchmarks took %.0f s)" % took)

    os.makedirs(os.path.dirname(os.path.abspath(a.md)), exist_ok=True)
    with open(a.md, "w") as f:
        f.write(markdown(a, plan, info, model, notes, cells, took))
    print("markdown: %s" % a.md)


if __name__ == "__main__":
    main()
