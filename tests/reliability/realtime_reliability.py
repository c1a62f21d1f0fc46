#!/usr/bin/python3
"""Reliability of greetbox-device in real time, through its pseudo-terminal.

  realtime_reliability.py DEVICE kill N [--seed S]
      N times: a real-time upload over an existing greeting, the device
      killed (SIGKILL) at a random moment of it; then what the kill left on
      the card, and a new start of the device on that card, after which the
      target must hold the old file or the complete new one and nothing of
      the upload's own may be left.
  realtime_reliability.py DEVICE flood MEGABYTES [--seed S]
      Random bytes at the port as fast as the device takes them; it must
      neither crash nor hang, and once the flood is over a "P" must get "p".

Each prints its figures and ends with "N passed, M failed".
"""
import os
import random
import re
import shutil
import signal
import sys
import tempfile
import threading
import time

import serial

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from greetbox_support import Device, upload_cmd as upload

import protocol_facts

PREFIX = protocol_facts.UPLOAD_FILE_PREFIX
# The device's longest wait for a byte: a chunk of an upload.
LONGEST_TIMEOUT = protocol_facts.CHUNK_TIMEOUT_MS / 1000.0


def start_device(device, folder, card, verbose=False):
    """greetbox-device on `card`, its port and stream (a WAV file) in
    `folder`, its standard error in folder/device.log (read while it runs)."""
    return Device.in_folder(device, folder, card,
                            *(["--verbose"] if verbose else []),
                            audio="audio.wav",
                            log=os.path.join(folder, "device.log"))


def ping(port, timeout=3.0):
    """True when "P" gets "p" within `timeout`."""
    port.reset_input_buffer()
    port.write(b"P")
    port.timeout = timeout
    return port.read(1) == b"p"


def card_state(card, target, old, new):
    """What the target holds and what is left of the upload's own files."""
    path = os.path.join(card, target)
    if not os.path.exists(path):
        held = "none"
    else:
        with open(path, "rb") as f:
            b = f.read()
        held = "new" if b == new else "old" if b == old else "part(%d)" % len(b)
    kinds = {protocol_facts.UPLOAD_TMP_EXT: "temp",
             protocol_facts.UPLOAD_OLD_EXT: "old",
             protocol_facts.UPLOAD_JOB_EXT: "job",
             protocol_facts.UPLOAD_CMT_EXT: "marker"}
    left = []
    for name in sorted(os.listdir(card)):
        if not name.startswith(PREFIX):
            continue
        kind = kinds.get(os.path.splitext(name)[1], name)
        if kind in ("temp", "old"):
            kind += "(%d)" % os.path.getsize(os.path.join(card, name))
        left.append(kind)
    return held, " ".join(left) or "none"


def last_card_step(log):
    """The last card operation the device logged, with the file it was on."""
    opened, step = "", "no card operation"
    for m in re.finditer(r"card: (\w+)(?: \"([^\"]*)\")?(?: (\d+) bytes)? (ok|failed)", log):
        op, name = m.group(1), m.group(2) or ""
        if op == "open":
            opened = name
        step = "%s %s" % (op, name or opened)
    return step


def kill_test(device, kills, rng):
    tmp = tempfile.mkdtemp(prefix="greetbox-kill-")
    passed = failed = 0
    phases = {}
    try:
        old = bytes(rng.getrandbits(8) for _ in range(50000))
        new = rng.randbytes(2 * 1024 * 1024)
        card = os.path.join(tmp, "card")
        target = "greeting.wav"

        def fresh_card():
            shutil.rmtree(card, ignore_errors=True)
            os.mkdir(card)
            with open(os.path.join(card, target), "wb") as f:
                f.write(old)

        # A whole upload first: how long it takes from the first byte to "D".
        fresh_card()
        dev = start_device(device, tmp, card)
        with serial.Serial(dev.port, timeout=5) as port:
            assert ping(port)
            t0 = time.monotonic()
            port.write(upload(target.encode(), new))
            port.timeout = 30
            assert port.read(1) == b"D"
            took = time.monotonic() - t0
        dev.stop()
        print("a whole upload of %d bytes takes %.3f s" % (len(new), took))

        for i in range(kills):
            fresh_card()
            dev = start_device(device, tmp, card, verbose=True)
            # A third of the kills anywhere in the upload; a third a few ms
            # after the device closed the temporary file (its log shows
            # when), where the replace happens; a third near the end.
            kind = i % 3
            at = rng.uniform(0, took * 1.05) if kind == 0 else \
                rng.uniform(0, 0.003) if kind == 1 else \
                took + rng.uniform(-0.03, 0.01)
            with serial.Serial(dev.port, timeout=5) as port:
                assert ping(port)
                writer = threading.Thread(
                    target=lambda: _write_quietly(port, upload(target.encode(), new)))
                t0 = time.monotonic()
                writer.start()
                if kind == 1:
                    _wait_for_close(dev.log, t0 + 30)
                    t0 = time.monotonic()
                time.sleep(max(0.0, at - (time.monotonic() - t0)))
                dev.proc.send_signal(signal.SIGKILL)
                dev.proc.wait()
                writer.join(5)
            dev.stop()
            log = dev.err()
            step = last_card_step(log)
            held, left = card_state(card, target, old, new)
            key = "killed after %s: target %s, left %s" % (step, held, left)
            # Grouped with the temporary file whole or in part.
            whole = "temp(%d)" % len(new)
            group = "killed after %s: target %s, left %s" % (
                step, held, re.sub(r"temp\(\d+\)", lambda m: "temp(whole)"
                                   if m.group(0) == whole else "temp(part)", left))
            phases[group] = phases.get(group, 0) + 1

            # The next start clears what the kill left.
            dev = start_device(device, tmp, card)
            with serial.Serial(dev.port, timeout=5) as port:
                answered = ping(port)
            code = dev.stop()
            held2, left2 = card_state(card, target, old, new)
            ok = (answered and code == 0 and held2 in ("old", "new")
                  and left2 == "none" and sorted(os.listdir(card)) == [target])
            print("kill %2d at %.3f s: %s; after the next start: target %s, "
                  "left %s%s" % (i + 1, at, key, held2, left2,
                                 "" if ok else "  FAILED"))
            passed += ok
            failed += not ok
        print("kill points by the last card step before the kill:")
        for k in sorted(phases):
            print("  %3d  %s" % (phases[k], k))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return passed, failed


def _wait_for_close(log, deadline):
    """Waits until the device's log shows the temporary file closed: it is
    complete, and the replace begins."""
    tail, wrote = "", False
    with open(log) as f:
        while time.monotonic() < deadline:
            chunk = f.read()
            if not chunk:
                time.sleep(0.0002)
                continue
            tail += chunk
            lines = tail.split("\n")
            tail = lines.pop()
            for line in lines:
                if "card: open" in line:
                    wrote = (PREFIX in line
                             and protocol_facts.UPLOAD_TMP_EXT in line)
                elif wrote and "card: close" in line:
                    return


def _write_quietly(port, data):
    try:
        port.write(data)
    except (serial.SerialException, OSError):
        pass  # the device is gone


def flood_test(device, megabytes, rng):
    tmp = tempfile.mkdtemp(prefix="greetbox-flood-")
    try:
        card = os.path.join(tmp, "card")
        os.mkdir(card)
        dev = start_device(device, tmp, card)
        data = rng.randbytes(int(megabytes * 1024 * 1024))
        replies = bytearray()
        with serial.Serial(dev.port, timeout=0.05) as port:
            assert ping(port)
            port.timeout = 0.05
            done = threading.Event()

            def drain():  # replies must not back up into the device
                while not done.is_set():
                    replies.extend(port.read(4096))

            reader = threading.Thread(target=drain)
            reader.start()
            t0 = time.monotonic()
            for i in range(0, len(data), 65536):
                port.write(data[i:i + 65536])
                if dev.proc.poll() is not None:
                    break
            port.flush()
            flood_end = time.monotonic()
            done.set()
            reader.join()
            alive = dev.proc.poll() is None
            print("flood: %d bytes in %.2f s (%.2f MB/s), %d replies during it, "
                  "device %s" % (len(data), flood_end - t0,
                                 len(data) / 1e6 / (flood_end - t0), len(replies),
                                 "alive" if alive else "GONE"))
            # Pings, further and further apart, so that a command the flood
            # left open gets a silence longer than its time-out.
            answered = None
            gap = 0.1
            deadline = flood_end + 2 * LONGEST_TIMEOUT + 90
            while alive and time.monotonic() < deadline:
                port.reset_input_buffer()
                port.write(b"P")
                port.timeout = gap
                got = port.read(1)
                if got == b"p":
                    first = time.monotonic() - flood_end
                    # A second one in step: not a late answer to the flood.
                    port.timeout = 1.0
                    port.write(b"P")
                    if port.read(1) == b"p" and port.read(1) == b"":
                        answered = first
                        break
                gap = min(gap * 2, LONGEST_TIMEOUT + 1)
        code = dev.stop()
        files = sorted(os.listdir(card))
        print("flood: \"P\" answered %s after the flood; device exit status "
              "%d; %d files on the card" % (
                  "%.2f s" % answered if answered is not None else "NEVER",
                  code, len(files)))
        ok = alive and answered is not None and code == 0 and not any(
            f.startswith(PREFIX) for f in files)
        return int(ok), int(not ok)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    device, mode, n = sys.argv[1], sys.argv[2], sys.argv[3]
    seed = int(sys.argv[sys.argv.index("--seed") + 1]) if "--seed" in sys.argv \
        else int(time.time())
    print("seed %d" % seed)
    rng = random.Random(seed)
    if mode == "kill":
        passed, failed = kill_test(device, int(n), rng)
    elif mode == "flood":
        passed, failed = flood_test(device, float(n), rng)
    else:
        sys.exit("unknown mode " + mode)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
