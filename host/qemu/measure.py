#!/usr/bin/env python3
"""Measures the firmware on the emulated Cortex-M7 board and prints a
markdown section: instructions per audio update (counted by the emulator,
one instruction per 2^3 ns of virtual time) with the share of the 2.9025 ms
block period they would take at 600 MHz and one instruction per cycle, and
the deepest use of each painted stack beside the board build's static
figure.

Usage: measure.py --runner greetbox-qemu --image greetbox.elf --card DIR
                  [--board-md docs/board-build.md] [--md OUT.md]
"""
import argparse
import csv
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BLOCK_US = 128 / 44100 * 1e6
CLOCK_HZ = 600e6


def run(args, tmp, name, script, until_ms, card):
    path = os.path.join(tmp, name)
    with open(path + ".script", "w") as f:
        f.write(script)
    shutil.copytree(args.card, os.path.join(tmp, name + "-card"))
    started = time.monotonic()
    subprocess.run([args.runner, "--script", path + ".script", "--image",
                    args.image, "--card", os.path.join(tmp, name + "-card"),
                    "--until", str(until_ms), "--trace", path + ".jsonl",
                    "--stats", path + ".json", "--costs", path + ".csv"],
                   check=True)
    wall = time.monotonic() - started
    with open(path + ".json") as f:
        stats = json.load(f)
    with open(path + ".jsonl") as f:
        trace = [json.loads(line) for line in f]
    with open(path + ".csv") as f:
        costs = [(int(r["block"]), int(r["instructions"]))
                 for r in csv.DictReader(f)]
    return {"stats": stats, "trace": trace, "costs": costs, "wall": wall,
            "until": until_ms}


def block_us(r, block):
    return r["stats"]["audio_start_us"] + block * BLOCK_US


def state_spans(r):
    """[(state, from_us, to_us)] from the trace's state changes."""
    spans, state, since = [], "IDLE", 0
    for e in r["trace"]:
        if e["ev"] == "state":
            spans.append((state, since, e["t_us"]))
            state, since = e["state"], e["t_us"]
    spans.append((state, since, r["until"] * 1000))
    return spans


def costs_in(r, pred):
    return [c for b, c in r["costs"] if pred(block_us(r, b))]


def row(label, costs):
    med, top = statistics.median(costs), max(costs)
    share = lambda n: "%.2f %%" % (100 * n / CLOCK_HZ / (BLOCK_US / 1e6))
    return "| %s | %d | %d | %d | %s | %s |" % (
        label, len(costs), med, top, share(med), share(top))


def parse_args():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runner", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--card", required=True)
    ap.add_argument("--board-md", default=os.path.join(
        os.path.dirname(__file__), "../../docs/board-build.md"))
    ap.add_argument("--md")
    return ap.parse_args()


def measure(args):
    """The three runs: the greeting and digit, the greeting with the tones
    at once, and an upload."""
    tmp = tempfile.mkdtemp(prefix="greetbox-measure.")
    try:
        seq = run(args, tmp, "sequence", "400 send \"P\"\n450 send \"G\"\n",
                  5200, args.card)
        both = run(args, tmp, "both", "450 send \"G\"\n700 send \"M\"\n",
                   1500, args.card)
        upload = run(args, tmp, "upload",
                     "400 send hex 57 06 00 75 70 2e 62 69 6e 00 20 00 00\n"
                     "450 send repeat 8192 \"U\"\n", 1500, args.card)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return seq, both, upload


def update_cases(seq, both, upload):
    """[(while, instructions of each update then)] of the runs."""
    spans = state_spans(seq)
    setup_us = next(e["t_us"] for e in seq["trace"] if e["ev"] == "setup_done")

    def during(states):
        return lambda t: any(s in states and a <= t < b for s, a, b in spans)

    return [
        ("nothing sounding (after setup, before the greeting)",
         costs_in(seq, lambda t: setup_us <= t < 450000)),
        ("the greeting playing",
         costs_in(seq, during({"PLAYING_GREETING"}))),
        ("both tones of the digit", costs_in(seq, during({"DTMF_ON"}))),
        ("the greeting and both tones at once",
         costs_in(both, lambda t: 710000 <= t < 1400000)),
        ("every update of the runs",
         [c for r in (seq, both, upload) for _, c in r["costs"]]),
    ]


def static_stack(board_md):
    """The board build's deepest chain from loop(), in bytes, as text."""
    if os.path.exists(board_md):
        with open(board_md) as f:
            m = re.search(r"Deepest chain from loop\(\): (\d+) bytes",
                          f.read())
        if m:
            return m.group(1)
    return "not found"


def tool_versions():
    qemu = subprocess.run(["qemu-system-arm", "--version"], capture_output=True,
                          text=True).stdout.splitlines()[0]
    gcc = subprocess.run(["arm-none-eabi-g++", "-dumpversion"],
                         capture_output=True, text=True).stdout.strip()
    return qemu, gcc


def markdown(runs, names, cases, static, versions):
    seq = runs[0]
    deepest_run = max(runs, key=lambda r: r["stats"]["main_stack_bytes"])
    main_stack = deepest_run["stats"]["main_stack_bytes"]
    handler_stack = max(r["stats"]["handler_stack_bytes"] for r in runs)
    device_s = sum(r["until"] for r in runs) / 1000
    wall_s = sum(r["wall"] for r in runs)
    conflicts = sum(r["stats"]["conflicts"] for r in runs)
    lost = sum(r["stats"]["lost_updates"] for r in runs)
    qemu, gcc = versions
    md = ["## The firmware on the emulated Cortex-M7 (QEMU)", "",
          "Made by `host/qemu/measure.py` (%s, `-M mps2-an500 -icount "
          "shift=3,sleep=off`; arm-none-eabi-g++ %s, `-mcpu=cortex-m7 "
          "-mfloat-abi=hard -O2`): three runs of the unchanged firmware, "
          "%.1f s of device time in %.1f s of wall time. The emulator "
          "counts instructions, not cycles: each instruction is 8 ns of "
          "virtual time, and an update's count is its ticks of the 25 MHz "
          "clock times 5 (a resolution of 5 instructions). The share of the "
          "block assumes 600 MHz and one instruction per cycle; the M7 is "
          "dual-issue but waits on memory, so take it as an order of "
          "magnitude, not a cycle count." % (qemu, gcc, device_s, wall_s), "",
          "### Instructions per audio update of the graph", "",
          "| while | updates | median | max | share of the block, median "
          "| share, max |",
          "|---|---:|---:|---:|---:|---:|"]
    md += [row(label, c) for label, c in cases if c]
    md += ["",
           "An update runs every node of the graph in the audio interrupt: "
           "the player (and its 512-byte card reads, which the board serves "
           "through semihosting in one instruction, so a real card's time is "
           "not in these counts), both sines, both mixers and the USB "
           "output, whose block the board writes out. Card conflicts in "
           "the runs: %d; updates lost to the interrupt being held off: %d."
           % (conflicts, lost), "",
           "### Deepest stack, painted", "",
           "| stack | deepest use (bytes) | reserved | board build's static "
           "figure |", "|---|---:|---:|---|",
           "| main loop (process stack) | %d | %d | %s bytes: the deepest "
           "chain from loop() |" % (main_stack,
                                    seq["stats"]["main_stack_size"], static),
           "| interrupts (main stack) | %d | %d | not figured |" % (
               handler_stack, seq["stats"]["handler_stack_size"]), "",
           "Both stacks are painted at reset and the deepest word written "
           "is found at each run's end; the table gives the largest of the "
           "three runs (%s took the main loop deepest). The main "
           "loop's figure holds what the static one leaves out: the "
           "platform's frames under the firmware's calls (this board's "
           "serial port and card) and the frame each interrupt's entry "
           "pushes onto the interrupted stack (up to 104 bytes with the "
           "floating-point registers). The interrupts' stack holds the "
           "audio update with the whole graph, and the 1 kHz tick when it "
           "preempts the update." % names[id(deepest_run)], ""]
    return "\n".join(md)


def main():
    args = parse_args()
    seq, both, upload = measure(args)
    runs = (seq, both, upload)
    names = {id(seq): "the greeting and digit", id(both):
             "the greeting with the tones", id(upload): "the upload"}
    text = markdown(runs, names, update_cases(seq, both, upload),
                    static_stack(args.board_md), tool_versions())
    print(text)
    if args.md:
        with open(args.md, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
