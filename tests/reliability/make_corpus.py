#!/usr/bin/python3
"""Writes the fuzzer's seed corpus: valid commands, uploads, time-outs and
card faults in the fuzzer's input format (see fuzz_board.cpp).

Usage: make_corpus.py FOLDER
"""
import os
import sys

import protocol_facts

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from greetbox_support import le16, le32, select_cmd as F  # noqa: E402
from greetbox_support import upload_cmd as W  # noqa: E402
from greetbox_support import upload_header as W_header  # noqa: E402

# The upload's own files: uploads under their names are refused.
PREFIX = protocol_facts.UPLOAD_FILE_PREFIX.encode()
TMP = PREFIX + b"0" + protocol_facts.UPLOAD_TMP_EXT.encode()
JOB = PREFIX + b"1" + protocol_facts.UPLOAD_JOB_EXT.encode()
CMT = PREFIX + b"0" + protocol_facts.UPLOAD_CMT_EXT.encode()


def raw(data, delay=10):
    """Segments sending `data` after `delay` (a delay code), at most 239
    bytes a segment."""
    out = b""
    for i in range(0, max(len(data), 1), 239):
        part = data[i:i + 239]
        out += bytes([delay if i == 0 else 0, len(part)]) + part
    return out


def fill(n64, byte, delay=0, counting=False):
    return bytes([delay, 0xF1 if counting else 0xF0, n64 - 1, byte])


def secs(s):
    """The delay code nearest to s seconds past 3.2 s (500 ms steps)."""
    return 192 + min(63, round(s * 2))


LETTERS = b"PGAMD1V\x00F\x01\x00xS"


def letters(n):
    return (LETTERS * (n // len(LETTERS) + 1))[:n]


CLOSE = bytes([0, 0xF2])  # the host closes the port
OPEN = bytes([0, 0xF3])   # a host opens it


def after(delay, segment):
    """`segment` (a close or an open) after `delay`, a delay code."""
    return bytes([delay]) + segment[1:]


NONE = b"\x00\x00"
REAL = b"\x08\x00"  # the card's real latencies


def fault(kind, param):
    return bytes([kind, param])


seeds = {
    "ping": NONE + raw(b"PPP"),
    "settings": NONE + raw(F(b"greeting.wav") + b"D#V\xff") + raw(b"D0V\x00", 100),
    "every-digit": NONE + b"".join(raw(b"D" + bytes([d]), 5)
                                   for d in b"0123456789*#"),
    "bad-params": NONE + raw(b"DAVa" + F(b"") + b"F\x40\x00" + b"\x00\xff\r\nXg"),
    "greeting-and-digit": REAL + raw(b"GP") + raw(b"P", secs(3)),
    "greeting-only-stop": NONE + raw(b"A") + raw(b"S", 140) + raw(b"MP", 150),
    "tones-then-greeting": NONE + raw(b"M") + raw(b"G", 135) + raw(b"S", secs(2)),
    "missing-greeting": NONE + raw(F(b"none.wav") + b"G") + raw(b"A", 150),
    "upload-small": NONE + raw(W(b"up.bin", bytes(range(100)))),
    "upload-over-greeting": REAL + raw(W_header(b"greeting.wav", 1000)) +
                            fill(16, 0x55) + raw(b"G", 150),
    "upload-into-folder": NONE + raw(W(b"sub/b.wav", b"x" * 513)),
    "upload-letters": NONE + raw(W_header(b"up.bin", 640)) + raw(letters(239)) * 2 +
                      raw(letters(162)),
    "upload-then-select-play": NONE + raw(W_header(b"hello.wav", 2048)) +
                               fill(32, 0, counting=True) +
                               raw(F(b"hello.wav") + b"AP", 100),
    "upload-while-playing": REAL + raw(b"G") + raw(W_header(b"other.bin", 4096), 130) +
                            fill(64, 0x47),
    "upload-playing-file": REAL + raw(b"G") + raw(W_header(b"greeting.wav", 1024), 130) +
                           fill(16, 0x11),
    "upload-names-refused": NONE + raw(W(b"out/x.bin", b"abc") + W(b"../canary.txt", b"abc") +
                                       W(b"canary.txt", b"abc") + W(b"ro.bin", b"abc") +
                                       W(b"sub", b"abc") + W(b"bad:name", b"abc") +
                                       W(b"nodir/x", b"abc")),
    "upload-reserved-names": NONE + raw(W(TMP, b"abc") + W(JOB.upper(), b"abc") +
                                        W(b"sub/" + CMT + b".", b"abc")),
    "upload-bad-headers": NONE + raw(W_header(b"", 1) + b"PP" + W_header(b"x", 0) +
                                     b"P" + W_header(b"x", 16777217) + b"P"),
    "upload-zero-in-name": NONE + raw(W(b"a\x00b", b"zero")),
    "upload-largest-announced": NONE + raw(W_header(b"big.bin", 16777216)) +
                                fill(64, 0x50) + raw(b"P", secs(16)),
    "stall-mid-chunk": NONE + raw(W_header(b"up.bin", 2048)) + fill(10, 0x78) +
                       raw(b"P", secs(16)),
    "stall-name": NONE + raw(b"F\x05\x00ab") + raw(b"P", secs(9)),
    "stall-digit-volume": NONE + raw(b"D") + raw(b"V", secs(1.5)) + raw(b"P", secs(1.5)),
    "slow-upload-limit": NONE + raw(W_header(b"greeting.wav", 3072)) +
                         b"".join(fill(8, 0x41 + k, delay=secs(14)) for k in range(6)),
    "fault-card-full": fault(4, 40) + raw(W_header(b"greeting.wav", 2048)) +
                       fill(32, 0x50),
    "fault-write-fails": fault(5, 2) + raw(W_header(b"greeting.wav", 2048)) +
                         fill(32, 0x47),
    "fault-create-refused": fault(6, 1) + raw(W(b"up.bin", letters(600))),
    "fault-no-card": fault(7, 0) + raw(W(b"up.bin", letters(600)) + b"GP"),
    "fault-rename": fault(7, 1) + raw(W(b"greeting.wav", b"new")),
    "fault-remove": fault(7, 2) + raw(W(b"greeting.wav", b"new") + W(b"up.bin", b"n")),
    "pings-split": NONE + b"".join(raw(b"P", d) for d in (0, 1, 127, 128, 129)),
    # A refused header's announced bytes are dropped, up to a pause longer
    # than the quiet time.
    "refused-length-drain": NONE + raw(b"W" + le16(0) + le32(300) + letters(230)) +
                            raw(letters(70) + b"P", 0) + raw(b"P", 100),
    "refused-long-name-drain": NONE + raw(b"W" + le16(64)) + fill(1, 0x47) +
                               raw(le32(100) + letters(100) + b"P"),
    "refused-size-drain-quiet": NONE + raw(W_header(b"up.bin", 16777217)) +
                                fill(16, 0x47) + raw(b"GP", secs(1.5)) +
                                raw(b"P", secs(2.5)),
    "zero-in-upload-name": NONE + raw(W_header(b"greeting.wav\x00.bak", 700)) +
                           raw(letters(239)) * 2 + raw(letters(222) + b"P"),
    # A host that leaves in the middle of a command, and the next one.
    "host-leaves-mid-upload": NONE + raw(W_header(b"greeting.wav", 4096)) +
                              fill(16, 0x78) + CLOSE + after(150, OPEN) +
                              fill(48, 0x78) + raw(b"P"),
    "host-leaves-mid-name": NONE + raw(b"F\x05\x00ab") + CLOSE +
                            after(130, OPEN) + raw(b"xyzP"),
    "host-leaves-mid-drain": NONE + raw(W_header(b"x", 16777217) + b"xx") +
                             CLOSE + after(130, OPEN) + raw(b"P"),
    "printf-upload": NONE + raw(W_header(b"up.bin", 2048)) + fill(8, 0x41) +
                     after(0, CLOSE) + after(140, OPEN) + raw(b"DP"),
    # The replace when the card refuses one step of it, and a name two files
    # on the card answer to.
    "replace-rename-refused": fault(7, 3 + 5 * 2) + raw(W(b"greeting.wav", b"new")),
    "replace-aside-refused": fault(7, 3 + 5 * 1) + raw(W(b"greeting.wav", b"new")),
    "replace-remove-refused": fault(7, 4 + 5 * 1) + raw(W(b"greeting.wav", b"new")),
    "upload-case-clash": NONE + raw(W(b"clash.bin", b"new") + W(b"Clash.Bin", b"n")),
}


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), folder))


if __name__ == "__main__":
    main()
