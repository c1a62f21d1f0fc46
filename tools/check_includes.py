#!/usr/bin/env python3
"""Checks that the tree's includes follow the arrows between its rooms.

- firmware/ includes only its own headers, the board's API
  (platform/include) and headers of the C library.
- host/ includes none of the firmware's headers but the shared protocol
  header (firmware/protocol), except the state reader (host/firmware_state),
  which may include firmware/greetbox.h as well.
- Nothing outside platform/sim includes the simulated board's insides
  (platform/sim/internal).
- Only the boards (platform/<board>) include the audio library's port
  (platform/audio/audio_port.h).
- platform/ includes none of the firmware's headers, except the emulated
  board's probe (platform/qemu/firmware_probe.cpp), which is linked into
  the firmware's image to report its state and reads firmware/greetbox.h.
- Nothing outside platform/qemu includes the emulated board's insides but
  the programs built for that board (its port check in tests/qemu); the
  files it shares with its runner (platform/qemu/session.h) are included
  by the board, the runner (host/qemu) and the board's tests (tests/qemu)
  alone.

Usage: check_includes.py [--self-test] ROOT
Prints each include that breaks a rule and exits 1 when there is one.
--self-test first runs the rules over a small tree of breaking and keeping
files and exits 1 unless they find exactly the breaking ones.
"""

import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.MULTILINE)
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp")
C_HEADERS = {"stddef.h", "stdint.h", "stdbool.h", "string.h", "stdlib.h",
             "math.h", "limits.h"}
STATE_READER = "host/firmware_state/"
PROTOCOL_HEADER = "firmware/protocol/greetbox_protocol.h"
QEMU_PROBE = "platform/qemu/firmware_probe.cpp"
QEMU_SESSION = "platform/qemu/session.h"
# Programs built for the emulated board outside its own folder.
QEMU_BOARD_PROGRAMS = ("tests/qemu/port_check.cpp",)
QEMU_SESSION_USERS = ("platform/qemu/", "host/qemu/", "tests/qemu/")


def headers_under(root, folder):
    """{name as included: path} of the headers below folder, by file name
    and by path relative to folder."""
    found = {}
    top = os.path.join(root, folder)
    for dirpath, _, files in os.walk(top):
        for f in files:
            if f.endswith((".h", ".hpp")):
                path = os.path.relpath(os.path.join(dirpath, f), root)
                found[f] = path
                found[os.path.relpath(os.path.join(dirpath, f), top)] = path
    return found


def sources(root, folder):
    top = os.path.join(root, folder)
    for dirpath, _, files in os.walk(top):
        for f in sorted(files):
            if f.endswith(SOURCES):
                yield os.path.relpath(os.path.join(dirpath, f), root)


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def resolve(name, path, known):
    """The repository path an include names, or None when it is not the
    repository's (a system header)."""
    beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
    if beside in known.values():
        return beside
    return known.get(name)


def breaks(root):
    firmware = headers_under(root, "firmware")
    api = headers_under(root, "platform/include")
    sim_internal = headers_under(root, "platform/sim/internal")
    audio = headers_under(root, "platform/audio")
    qemu = headers_under(root, "platform/qemu")
    known = {**firmware, **api, **sim_internal, **audio, **qemu}
    found = []

    for path in sources(root, "firmware"):
        for name in includes(root, path):
            target = resolve(name, path, known)
            own = target and target.startswith("firmware/")
            board_api = target and target.startswith("platform/include/")
            if not (own or board_api or (target is None and name in C_HEADERS)):
                found.append((path, name, "firmware includes only its own "
                              "files, the board's API and the C library"))

    for folder in ("host", "platform", "tests", "bench"):
        for path in sources(root, folder):
            for name in includes(root, path):
                target = resolve(name, path, known)
                if not target:
                    continue
                if (folder == "host" and target.startswith("firmware/") and
                        target != PROTOCOL_HEADER and
                        not (path.startswith(STATE_READER) and
                             target == "firmware/greetbox.h")):
                    found.append((path, name, "host code reads the firmware "
                                  "only through " + STATE_READER))
                if (target.startswith("platform/sim/internal/") and
                        not path.startswith("platform/sim/")):
                    found.append((path, name, "the simulated board's insides "
                                  "are its own"))
                if (target == "platform/audio/audio_port.h" and
                        not re.match(r"platform/(?!audio/|include/)[^/]+/", path)
                        and not path.startswith("platform/audio/")):
                    found.append((path, name, "only boards implement the "
                                  "audio library's port"))
                if (folder == "platform" and target.startswith("firmware/")
                        and not (path == QEMU_PROBE and
                                 target == "firmware/greetbox.h")):
                    found.append((path, name, "the boards run the firmware "
                                  "without reading it; only the emulated "
                                  "board's probe reads its state"))
                found.extend((path, name, rule)
                             for rule in qemu_breaks(path, target))
    return found


def qemu_breaks(path, target):
    """The rules the emulated board's headers break when path includes
    target."""
    if not target.startswith("platform/qemu/"):
        return []
    if target == QEMU_SESSION:
        if path.startswith(QEMU_SESSION_USERS):
            return []
        return ["the emulated board's session files are its runner's "
                "business"]
    if path.startswith("platform/qemu/") or path in QEMU_BOARD_PROGRAMS:
        return []
    return ["the emulated board's insides are its own and its programs'"]


FIXTURE = {
    # path: (contents, breaks a rule)
    "firmware/greetbox.h": ('#include <Arduino.h>\n#include "protocol/greetbox_protocol.h"\n', False),
    "firmware/protocol/greetbox_protocol.h": ("#include <stdint.h>\n", False),
    "firmware/main.cpp": ('#include <string.h>\n#include "greetbox.h"\n', False),
    "firmware/bad_sim.cpp": ('#include "machine.h"\n', True),
    "firmware/bad_std.cpp": ("#include <vector>\n", True),
    "firmware/bad_port.cpp": ('#include "audio_port.h"\n', True),
    "platform/include/Arduino.h": ("#include <stdint.h>\n", False),
    "platform/audio/audio_port.h": ("", False),
    "platform/audio/engine.cpp": ('#include "audio_port.h"\n', False),
    "platform/sim/internal/machine.h": ('#include "board.h"\n', False),
    "platform/sim/kernel.cpp": ('#include "machine.h"\n#include "audio_port.h"\n', False),
    "platform/qemu/board.cpp": ('#include "audio_port.h"\n', False),
    "host/firmware_state/reader.cpp": ('#include "greetbox.h"\n', False),
    "host/device/trace.cpp": ('#include "greetbox_protocol.h"\n', False),
    "host/device/bad_state.cpp": ('#include "greetbox.h"\n', True),
    "host/device/bad_internal.cpp": ('#include "machine.h"\n', True),
    "host/firmware_state/bad_internal.cpp": ('#include "internal.h"\n', True),
    "tests/firmware/white_box.cpp": ('#include "greetbox.h"\n', False),
    "tests/platform/bad_port.cpp": ('#include "audio_port.h"\n', True),
    "platform/qemu/session.h": ("#include <stdint.h>\n", False),
    "platform/qemu/emulated_board.h": ('#include "session.h"\n', False),
    "platform/qemu/firmware_probe.cpp":
        ('#include "emulated_board.h"\n#include "greetbox.h"\n', False),
    "platform/qemu/bad_firmware.cpp": ('#include "internal.h"\n', True),
    "platform/sim/bad_firmware.cpp": ('#include "greetbox.h"\n', True),
    "host/qemu/results.h": ('#include "session.h"\n', False),
    "host/qemu/bad_board.cpp": ('#include "emulated_board.h"\n', True),
    "host/device/bad_session.cpp": ('#include "session.h"\n', True),
    "tests/qemu/port_check.cpp": ('#include "emulated_board.h"\n', False),
    "tests/qemu/bad_board.cpp": ('#include "emulated_board.h"\n', True),
    "firmware/internal.h": ('#include "greetbox.h"\n', False),
}


def self_test():
    with tempfile.TemporaryDirectory() as root:
        for path, (text, _) in FIXTURE.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        got = sorted({p for p, _, _ in breaks(root)})
        want = sorted(p for p, (_, bad) in FIXTURE.items() if bad)
        if got != want:
            print("self-test FAILED: the rules found %s, not %s" % (got, want))
            return False
        print("self-test: the rules find the %d breaking fixtures and no other"
              % len(want))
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
