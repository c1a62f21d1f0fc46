#!/usr/bin/python3
"""The firmware on a real Teensy 4.0 and 4.1.

Config: the three builds of the firmware for the board agree: the Arduino
sketch (the firmware folder with firmware.ino), PlatformIO (platformio.ini)
and tools/teensy-build.sh build the same sources with the same USB type,
and every header the firmware includes by quotes resolves beside the file
that includes it, as Arduino compiles a sketch.
Fit: the image check finds each way an image can be too big for a board.

Usage: teensy_test.py [unittest arguments]
       teensy_test.py --image DEVICE OUT
With --image: builds the firmware for both boards with tools/teensy-build.sh
into OUT and checks that each image carries the USB identity that DEVICE
(greetbox-device) says the board presents and fits the board; exits 77
(skipped), saying why, when the toolchain or Teensyduino is not installed.
"""
import configparser
import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import teensy_image  # noqa: E402

BUILD = os.path.join(ROOT, "tools", "teensy-build.sh")
BOARDS = ("teensy40", "teensy41")
SKIPPED = 77


def script_config(board):
    """What tools/teensy-build.sh builds for the board, as it prints it."""
    out = subprocess.run([BUILD, "--board", board, "--print-config"],
                         check=True, capture_output=True, text=True).stdout
    return dict(line.split(": ", 1) for line in out.splitlines())


class Config(unittest.TestCase):
    def setUp(self):
        self.pio = configparser.ConfigParser()
        self.assertTrue(self.pio.read(os.path.join(ROOT, "platformio.ini")))

    def pio_get(self, board, key):
        env = "env:" + board
        if self.pio.has_option(env, key):
            return self.pio.get(env, key)
        return self.pio.get("env", key)

    def test_platformio_builds_what_the_script_builds(self):
        self.assertEqual(self.pio.get("platformio", "src_dir"), "firmware")
        for board in BOARDS:
            with self.subTest(board=board):
                cfg = script_config(board)
                self.assertEqual(self.pio_get(board, "board"), board)
                self.assertEqual(self.pio_get(board, "framework"), "arduino")
                defines = re.findall(r"-D\s*(\w+)",
                                     self.pio_get(board, "build_flags"))
                self.assertIn(cfg["usb_type"], defines)
                # Sources: the script's firmware/*.cpp, PlatformIO's filter
                # over the source folder.
                self.assertEqual(self.pio_get(board, "build_src_filter"),
                                 "+<*.cpp>")
                self.assertEqual(
                    cfg["sources"].split(),
                    sorted(os.path.relpath(p, ROOT) for p in
                           glob.glob(os.path.join(ROOT, "firmware", "*.cpp"))))

    def test_the_sketch_is_the_firmware_folder(self):
        # Arduino takes the folder whose primary .ino has its name; the .ino
        # holds no code, since the other two builds leave it out.
        sketch = os.path.join(ROOT, "firmware", "firmware.ino")
        with open(sketch) as f:
            lines = [l.strip() for l in f if l.strip()]
        self.assertTrue(lines)
        self.assertEqual([l for l in lines if not l.startswith("//")], [])

    def test_quoted_includes_resolve_beside_the_including_file(self):
        # Arduino puts only the sketch's folder on the include path, not
        # firmware/protocol as the other builds could.
        sources = glob.glob(os.path.join(ROOT, "firmware", "*.cpp")) + \
            glob.glob(os.path.join(ROOT, "firmware", "*.h"))
        self.assertTrue(sources)
        for path in sources:
            with open(path) as f:
                for name in re.findall(r'^\s*#\s*include\s*"([^"]+)"',
                                       f.read(), re.M):
                    with self.subTest(file=os.path.relpath(path, ROOT),
                                      include=name):
                        self.assertTrue(os.path.isfile(os.path.join(
                            os.path.dirname(path), name)))


def usage(**over):
    """An image's use of the memories: a small one, with `over` changed."""
    u = {"flash": 80000, "flash_code": 64000, "flash_data": 8000,
         "itcm": 61000, "itcm_banks": 2, "dtcm_data": 8000,
         "dtcm_bss": 4000, "dtcm_room": 14 * teensy_image.BANK,
         "ram2": 24000, "eram": 0}
    u.update(over)
    return u


class Fit(unittest.TestCase):
    # (case, use, board, the memories the check names; none when it fits)
    CASES = [
        ("small image", usage(), "teensy40", []),
        ("3 MB fits a 4.1's flash", usage(flash=3 << 20), "teensy41", []),
        ("3 MB is too much for a 4.0", usage(flash=3 << 20), "teensy40",
         ["FLASH"]),
        ("code in all 16 banks", usage(itcm_banks=16, dtcm_room=0),
         "teensy41", ["ITCM", "DTCM"]),
        ("variables fill DTCM", usage(dtcm_bss=14 * teensy_image.BANK),
         "teensy41", ["DTCM"]),
        ("DMA buffers beyond RAM2", usage(ram2=600 * 1024), "teensy41",
         ["RAM2"]),
        ("external RAM on a 4.0", usage(eram=1024), "teensy40",
         ["external RAM"]),
        ("external RAM on a 4.1", usage(eram=1024), "teensy41", []),
    ]

    def test_each_way_to_not_fit_is_found(self):
        for case, u, board, want in self.CASES:
            with self.subTest(case):
                found = teensy_image.problems(u, board)
                self.assertEqual([p.split(":")[0] for p in found], want,
                                 found)


def check(board, elf, hexfile, device):
    return subprocess.run(
        [sys.executable, os.path.join(ROOT, "tools", "teensy_image.py"),
         "check", "--board", board, "--describe", device, elf, hexfile],
        capture_output=True, text=True)


def without_product_string(hexfile, device, out):
    """A copy of the image whose product string differs in one letter."""
    from intelhex import IntelHex
    _, _, _, product = teensy_image.described_identity([device, "--describe"])
    ih = IntelHex(hexfile)
    start = ih.minaddr()
    image = ih.tobinstr()
    at = image.find(teensy_image.string_descriptor(product))
    if at < 0:
        return None
    ih[start + at + 2] = ord("X")  # its first letter, in UTF-16
    ih.write_hex_file(out)
    return out


def image_test(device, out):
    failed = 0
    for board in BOARDS:
        folder = os.path.join(out, board)
        r = subprocess.run([BUILD, "--board", board, "--out", folder],
                           capture_output=True, text=True)
        print(r.stdout[-3000:], end="")
        if r.returncode == 2:
            print("teensy_image skipped: " + r.stderr.strip())
            return SKIPPED
        if r.returncode != 0:
            print(r.stderr, end="")
            print("FAIL: tools/teensy-build.sh --board %s exited %d" %
                  (board, r.returncode))
            return 1
        for memory in ("FLASH", "ITCM", "DTCM", "RAM2"):
            if not re.search(r"^  %s\s+[\d,]+ " % memory, r.stdout, re.M):
                print("FAIL: the build printed no %s use" % memory)
                failed = 1
        elf = os.path.join(folder, "greetbox.elf")
        hexfile = os.path.join(folder, "greetbox.hex")
        c = check(board, elf, hexfile, device)
        print(c.stdout + c.stderr, end="")
        if c.returncode != 0:
            failed = 1
        # The check must refuse an image whose identity is not the board's.
        with tempfile.TemporaryDirectory() as tmp:
            wrong = without_product_string(hexfile, device,
                                           os.path.join(tmp, "wrong.hex"))
            if wrong is None:
                failed = 1
                continue
            c = check(board, elf, wrong, device)
            if c.returncode == 0 or "no USB string descriptor" not in c.stdout:
                print("FAIL: the check passed an image with another product "
                      "string:\n" + c.stdout)
                failed = 1
    return failed


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--image":
        sys.exit(image_test(sys.argv[2], sys.argv[3]))
    unittest.main()
