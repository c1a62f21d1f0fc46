#!/usr/bin/env python3
"""Checks that the tree's includes follow the arrows between its rooms, as
docs/architecture.md draws them: each room includes its own headers, the
rooms its arrows point to (and of some rooms only their public face), and
headers of the system, and nothing else of the repository. The firmware
takes only headers of the C library from the system.

Usage: check_includes.py [--self-test] ROOT
Prints each include that breaks a rule and exits 1 when there is one.
--self-test first runs the rules over a small tree and exits 1 unless they
find exactly its breaking files, each by the rule it breaks, with every
rule breaking at least once.
"""

import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")
C_HEADERS = {"stddef.h", "stdint.h", "stdbool.h", "string.h", "stdlib.h",
             "math.h", "limits.h"}
SCANNED = ("firmware", "platform", "host", "tests", "bench")

# What a room may include besides its own files. A target is a folder
# ("host/wav/") or one header ("platform/audio/wav_rules.h"); a face is a
# room's public headers: of the simulated board all but internal/, of the
# emulated board its session files alone, of the firmware its protocol
# header.
SIM_FACE = "platform/sim/ (board.h, firmware_image.h)"
QEMU_SESSION = "platform/qemu/session.h"
PROTOCOL = "firmware/protocol/"
MODEL = "platform/board_model/"
ARROWS = {
    "firmware/": ["platform/include/", PROTOCOL],
    PROTOCOL: [],
    "platform/include/": [],
    MODEL: [],
    "platform/audio/": ["platform/include/", MODEL],
    "platform/sim/": ["platform/include/", "platform/audio/", MODEL],
    "platform/board/": ["platform/include/", "platform/audio/", MODEL],
    "platform/qemu/": ["platform/include/", "platform/audio/", MODEL],
    "host/common/": [PROTOCOL],
    "host/wav/": [MODEL],
    "host/firmware_state/": [SIM_FACE, MODEL, "firmware/greetbox.h"],
    "host/device/": ["host/firmware_state/", SIM_FACE, PROTOCOL,
                     "host/common/", "host/wav/", MODEL],
    "host/client/": [PROTOCOL, "host/common/", "host/wav/", MODEL,
                     "platform/audio/wav_rules.h"],
    "host/qemu/": [QEMU_SESSION, "host/device/", "host/firmware_state/",
                   SIM_FACE, "host/common/", "host/wav/", MODEL],
}
# One file's own arrows beyond its room's.
FILE_ARROWS = {
    # Linked into the firmware's image, it reads the firmware's state.
    "platform/qemu/firmware_probe.cpp": ["firmware/greetbox.h"],
}
# Tests and benchmarks see the public face of every room; the firmware's
# white-box tests see its own headers, and the emulated board's programs
# its insides.
WHITE_BOX = ("tests/firmware/", "tests/reliability/", "tests/smoke_test.cpp")
QEMU_PROGRAMS = ("tests/qemu/port_check.cpp",)


def room_of(path):
    """The room a path belongs to: the longest room prefix of ARROWS, or
    tests/ and bench/, or None."""
    best = None
    for room in ARROWS:
        if path.startswith(room) and (best is None or len(room) > len(best)):
            best = room
    if best is None and path.startswith(("tests/", "bench/")):
        best = path.split("/", 1)[0] + "/"
    return best


def allows(target_spec, target):
    if target_spec == SIM_FACE:
        return (target.startswith("platform/sim/") and
                not target.startswith("platform/sim/internal/"))
    if target_spec.endswith("/"):
        return target.startswith(target_spec)
    return target == target_spec


def rule_for(path, target):
    """The rule that path including the repository's target breaks, or
    None."""
    room = room_of(path)
    own = room_of(target)
    if room in ("tests/", "bench/"):
        if target.startswith("platform/sim/internal/"):
            return "tests see the simulated board's public face only"
        if target == "platform/audio/audio_port.h":
            return "only boards implement the audio library's port"
        if (target.startswith("firmware/") and
                not target.startswith(PROTOCOL) and
                not path.startswith(WHITE_BOX)):
            return ("only the firmware's white-box tests see its own "
                    "headers")
        if target.startswith("platform/qemu/") and target != QEMU_SESSION:
            if path not in QEMU_PROGRAMS:
                return "the emulated board's insides are its programs' only"
        if target == QEMU_SESSION and not path.startswith("tests/qemu/"):
            return "the emulated board's session files are its tests' only"
        return None
    if room is None:
        return None
    if own == room:
        return None
    arrows = ARROWS[room] + FILE_ARROWS.get(path, [])
    if any(allows(spec, target) for spec in arrows):
        return None
    return "%s includes only %s" % (
        room, ", ".join(arrows) if arrows else "its own files")


def repository_headers(root):
    """{name as it may be included: path} for every header of the scanned
    rooms: by file name, and by each trailing part of its path."""
    found = {}
    for folder in SCANNED:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for f in files:
                if not f.endswith((".h", ".hpp")):
                    continue
                path = os.path.relpath(os.path.join(dirpath, f), root)
                parts = path.split("/")
                for i in range(len(parts)):
                    found.setdefault("/".join(parts[i:]), path)
    return found


def sources(root):
    for folder in SCANNED:
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for f in sorted(files):
                if f.endswith(SOURCES):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8",
              errors="replace") as f:
        return INCLUDE.findall(f.read())


def resolve(name, path, known):
    """The repository path an include names, or None when it is not the
    repository's (a system header)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
    if beside in known.values():
        return beside
    return known.get(name)


def breaks(root):
    """(path, include, rule) for each include that breaks a rule."""
    known = repository_headers(root)
    found = []
    for path in sources(root):
        for name in includes(root, path):
            target = resolve(name, path, known)
            if target is None:
                if room_of(path) == "firmware/" and name not in C_HEADERS:
                    found.append((path, name, "firmware/ includes only its "
                                  "own files, the board's API and the C "
                                  "library"))
                continue
            rule = rule_for(path, target)
            if rule:
                found.append((path, name, rule))
    return found


# path: (contents, the rule it breaks or None). Every rule above breaks in
# at least one file here.
FIXTURE = {
    "firmware/greetbox.h": ('#include <Arduino.h>\n#include "greetbox_protocol.h"\n', None),
    "firmware/internal.h": ('#include "greetbox.h"\n', None),
    "firmware/protocol/greetbox_protocol.h": ("#include <stdint.h>\n", None),
    "firmware/main.cpp": ('#include <string.h>\n#include "internal.h"\n', None),
    "firmware/bad_std.cpp": ("#include <vector>\n", "firmware/ includes only its own files, the board's API and the C library"),
    "firmware/bad_sim.cpp": ('#include "board.h"\n', "firmware/ includes only"),
    "firmware/protocol/bad.h": ('#include "greetbox.h"\n', "firmware/protocol/ includes only its own files"),
    "platform/include/Arduino.h": ("#include <stdint.h>\n", None),
    "platform/include/bad.h": ('#include "board_model.h"\n', "platform/include/ includes only its own files"),
    "platform/board_model/board_model.h": ("#include <stdint.h>\n", None),
    "platform/board_model/bad.h": ('#include "Arduino.h"\n', "platform/board_model/ includes only its own files"),
    "platform/audio/audio_port.h": ("", None),
    "platform/audio/wav_rules.h": ('#include "board_model.h"\n', None),
    "platform/audio/engine.cpp": ('#include "Arduino.h"\n#include "audio_port.h"\n', None),
    "platform/audio/bad_sim.cpp": ('#include "board.h"\n', "platform/audio/ includes only"),
    "platform/sim/board.h": ('#include "board_model.h"\n', None),
    "platform/sim/internal/machine.h": ('#include "board.h"\n', None),
    "platform/sim/kernel.cpp": ('#include "machine.h"\n#include "audio_port.h"\n', None),
    "platform/sim/bad_firmware.cpp": ('#include "greetbox.h"\n', "platform/sim/ includes only"),
    "platform/sim/bad_qemu.cpp": ('#include "emulated_board.h"\n', "platform/sim/ includes only"),
    "platform/board/stub.cpp": ('#include "audio_port.h"\n#include "board_model.h"\n', None),
    "platform/board/bad.cpp": ('#include "machine.h"\n', "platform/board/ includes only"),
    "platform/qemu/session.h": ('#include "board_model.h"\n', None),
    "platform/qemu/emulated_board.h": ('#include "session.h"\n', None),
    "platform/qemu/firmware_probe.cpp": ('#include "emulated_board.h"\n#include "greetbox.h"\n', None),
    "platform/qemu/bad_firmware.cpp": ('#include "internal.h"\n', "platform/qemu/ includes only"),
    "host/common/clock.h": ("#include <chrono>\n", None),
    "host/common/bad.h": ('#include "wav.h"\n', "host/common/ includes only firmware/protocol/"),
    "host/wav/wav.h": ('#include "board_model.h"\n', None),
    "host/wav/bad.cpp": ('#include "clock.h"\n', "host/wav/ includes only"),
    "host/firmware_state/reader.cpp": ('#include "greetbox.h"\n#include "board.h"\n', None),
    "host/firmware_state/reader.h": ('#include "board_model.h"\n', None),
    "host/firmware_state/bad_internal.cpp": ('#include "internal.h"\n', "host/firmware_state/ includes only"),
    "host/device/trace.cpp": ('#include "greetbox_protocol.h"\n#include "reader.h"\n#include "wav.h"\n#include "board.h"\n', None),
    "host/device/options.h": ('#include "greetbox_protocol.h"\n', None),
    "host/device/bad_client.cpp": ('#include "port.h"\n', "host/device/ includes only"),
    "host/device/bad_state.cpp": ('#include "greetbox.h"\n', "host/device/ includes only"),
    "host/device/bad_internal.cpp": ('#include "machine.h"\n', "host/device/ includes only"),
    "host/device/bad_session.cpp": ('#include "session.h"\n', "host/device/ includes only"),
    "host/client/port.h": ('#include "greetbox_protocol.h"\n', None),
    "host/client/inspect.cpp": ('#include "wav_rules.h"\n#include "wav.h"\n#include "clock.h"\n', None),
    "host/client/bad_sim.cpp": ('#include "../../platform/sim/board.h"\n', "host/client/ includes only"),
    "host/client/bad_device.cpp": ('#include "options.h"\n', "host/client/ includes only"),
    "host/client/bad_port.cpp": ('#include "audio_port.h"\n', "host/client/ includes only"),
    "host/qemu/results.h": ('#include "session.h"\n#include "trace.h"\n', None),
    "host/qemu/bad_board.cpp": ('#include "emulated_board.h"\n', "host/qemu/ includes only"),
    "tests/firmware/white_box.cpp": ('#include "internal.h"\n#include "board.h"\n', None),
    "tests/device/bad_firmware.cpp": ('#include "greetbox.h"\n', "only the firmware's white-box tests see its own headers"),
    "bench/bad_firmware.cpp": ('#include "internal.h"\n', "only the firmware's white-box tests see its own headers"),
    "tests/platform/bad_internal.cpp": ('#include "machine.h"\n', "tests see the simulated board's public face only"),
    "tests/platform/bad_port.cpp": ('#include "audio_port.h"\n', "only boards implement the audio library's port"),
    "tests/qemu/port_check.cpp": ('#include "emulated_board.h"\n', None),
    "tests/qemu/runs.cpp": ('#include "session.h"\n', None),
    "tests/qemu/bad_board.cpp": ('#include "emulated_board.h"\n', "the emulated board's insides are its programs' only"),
    "tests/device/bad_session.cpp": ('#include "session.h"\n', "the emulated board's session files are its tests' only"),
}


def self_test():
    with tempfile.TemporaryDirectory() as root:
        for path, (text, _) in FIXTURE.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)),
                        exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        got = {p: rule for p, _, rule in breaks(root)}
        want = {p: rule for p, (_, rule) in FIXTURE.items() if rule}
        wrong = []
        for path in sorted(set(got) | set(want)):
            if path not in got:
                wrong.append("%s: no rule caught it" % path)
            elif path not in want:
                wrong.append("%s: caught, but keeps the rules: %s"
                             % (path, got[path]))
            elif not got[path].startswith(want[path]):
                wrong.append("%s: caught as '%s', not '%s'"
                             % (path, got[path], want[path]))
        rooms = {room for room in ARROWS}
        broken = {room_of(p) for p in want}
        for room in sorted(rooms - broken):
            wrong.append("the rule of %s breaks in no fixture" % room)
        for rule in ("tests see", "only boards", "only the firmware's",
                     "the emulated board's insides",
                     "the emulated board's session"):
            if not any(r.startswith(rule) for r in want.values()):
                wrong.append("the rule '%s...' breaks in no fixture" % rule)
        if wrong:
            print("self-test FAILED:\n  " + "\n  ".join(wrong))
            return False
        print("self-test: every rule catches its breaking fixtures (%d), "
              "and none the others" % len(want))
        return True


def main():
    args = sys.argv[1:]
    if args and args[0] == "--self-test":
        args = args[1:]
        if not self_test():
            return 1
    if len(args) != 1:
        print("usage: check_includes.py [--self-test] ROOT", file=sys.stderr)
        return 2
    found = breaks(args[0])
    for path, name, rule in found:
        print("%s: includes %s: %s" % (path, name, rule))
    print("%d includes break the rooms' arrows" % len(found) if found
          else "includes follow the rooms' arrows")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
