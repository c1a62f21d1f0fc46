#!/usr/bin/python3
"""`greetbox analyze` against `sox | multimon-ng` on one hour of the virtual
device's own recording (stereo 16-bit 44.1 kHz, 600 greetings each followed
by its digit), timed side by side in the same run, alternating, and written
as a section of the benchmark page.

Usage: analyze_bench.py --build DIR [--md FILE] [--runs N] [--quick]
  --quick: six minutes of recording, one run each
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import tempfile
import time

BEGIN, END = "<!-- analyze-bench -->", "<!-- /analyze-bench -->"


def make_recording(build, folder, minutes):
    script = os.path.join(folder, "greetings.script")
    digits = "0123456789*#"
    with open(script, "w") as f:
        for k in range(minutes * 10):  # one greeting every 6 s
            t = 1000 + 6000 * k
            f.write(f'{t} send "D{digits[k % 12]}"\n{t + 100} send "G"\n')
    wav = os.path.join(folder, "greetings.wav")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    subprocess.run([os.path.join(build, "host/device/greetbox-device"),
                    "--script", script, "--card", os.path.join(root, "card"),
                    "--until", str(minutes * 60000 + 1000), "--record", wav],
                   check=True, capture_output=True)
    return wav, minutes * 10 * 3


def baseline(wav):
    return ("sox {} -t raw -r 22050 -e signed -b 16 -c 1 - 2>/dev/null | "
            "multimon-ng -q -a DTMF -t raw -").format(wav)


def timed(cmd, shell=False):
    start = time.monotonic()
    out = subprocess.run(cmd, shell=shell, check=True, capture_output=True,
                         text=True).stdout
    return time.monotonic() - start, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--md")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    minutes, runs = (6, 1) if a.quick else (60, a.runs)
    greetbox = os.path.join(a.build, "host/client/greetbox")
    with tempfile.TemporaryDirectory(prefix="greetbox-analyze-bench-") as d:
        wav, bursts = make_recording(a.build, d, minutes)
        size = os.path.getsize(wav)
        # Both must hear every burst before their times mean anything.
        _, out = timed([greetbox, "analyze", "--json", wav])
        ours_digits = len(json.loads(out)["digits"])
        _, out = timed(baseline(wav), shell=True)
        mm_digits = len(re.findall(r"^DTMF: ", out, re.M))
        ours, mm = [], []
        load = [os.getloadavg()[0]]
        for _ in range(runs):
            ours.append(timed([greetbox, "analyze", wav])[0])
            mm.append(timed(baseline(wav), shell=True)[0])
        load.append(os.getloadavg()[0])
    o, m = statistics.median(ours), statistics.median(mm)
    lines = [
        BEGIN,
        "## `greetbox analyze` beside `sox | multimon-ng`",
        "",
        f"{minutes} minutes of the virtual device's own recording (stereo "
        f"16-bit 44.1 kHz, {size / 1e6:.0f} MB, {minutes * 10} greetings "
        f"each followed by its digit's three bursts), made by "
        "`greetbox-device --script ... --record`; each command run "
        f"{runs} times, alternating, in the same run "
        "(`bench/analyze_bench.py`, from `tools/bench.sh`). Both use two "
        "processors: sox and multimon-ng as two processes, greetbox as a "
        "reading and a detecting thread. The machine's load average (1 min) "
        f"was {load[0]:.1f} before the runs and {load[1]:.1f} after.",
        "",
        "| command | bursts found | median s | runs (s) |",
        "| --- | --- | --- | --- |",
        f"| `greetbox analyze FILE` | {ours_digits} of {bursts} | {o:.2f} | "
        + ", ".join(f"{x:.2f}" for x in ours) + " |",
        "| `sox FILE -t raw -r 22050 -e signed -b 16 -c 1 - \\| multimon-ng "
        f"-q -a DTMF -t raw -` | {mm_digits} of {bursts} | {m:.2f} | "
        + ", ".join(f"{x:.2f}" for x in mm) + " |",
        "",
        f"greetbox is **{m / o:.2f} times** as fast as the baseline "
        "(ratio of the medians).",
        END,
    ]
    section = "\n".join(lines) + "\n"
    print(section)
    if a.md:
        text = open(a.md).read() if os.path.exists(a.md) else ""
        if BEGIN in text:
            text = (text[:text.index(BEGIN)] + section +
                    text[text.index(END) + len(END) + 1:])
        else:
            text = text.rstrip("\n") + "\n\n" + section
        with open(a.md, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
