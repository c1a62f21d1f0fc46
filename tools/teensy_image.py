#!/usr/bin/env python3
"""A Teensy 4.x image of the firmware: its use of the board's memories, and
whether it is one a board owner can flash.

report --board B ELF
    Prints the image's use of FLASH, ITCM, DTCM and RAM2 against the
    board's sizes (what tools/teensy-build.sh shows after a build).
check --board B --describe "DEVICE --describe" ELF HEX
    Fails unless the image fits the board (its sections and the .hex's
    extent) and the .hex carries the USB identity the virtual device says
    the board presents: the device descriptor's vendor and product ids and
    the manufacturer and product strings.

The sections are read with the toolchain's own objdump; the .hex with
python3-intelhex.
"""

import argparse
import re
import subprocess
import sys

KB = 1024
BANK = 32 * KB  # FlexRAM is 16 banks of 32 KB, each ITCM or DTCM
FLEXRAM_BANKS = 16
# The boards as the core's linker scripts (imxrt1062.ld, imxrt1062_t41.ld)
# lay them out: flash for the program, OCRAM (RAM2) for DMA buffers and the
# heap.
BOARDS = {
    "teensy40": {"name": "Teensy 4.0", "flash": 1984 * KB, "ram2": 512 * KB},
    "teensy41": {"name": "Teensy 4.1", "flash": 7936 * KB, "ram2": 512 * KB},
}
# Where the memories lie in the processor's address space.
ITCM, DTCM, RAM2, FLASH_ORIGIN, ERAM = (0x00000000, 0x20000000, 0x20200000,
                                        0x60000000, 0x70000000)

SECTION = re.compile(
    r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+"
    r"\S+\s+(.*)$")


def sections(elf):
    """{name: (size, vma, lma, flags)} of the image's allocated sections."""
    text = subprocess.run(["arm-none-eabi-objdump", "-h", "-w", elf],
                          check=True, capture_output=True, text=True).stdout
    found = {}
    for line in text.splitlines():
        m = SECTION.match(line)
        if m and "ALLOC" in m.group(5):
            found[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16),
                                 int(m.group(4), 16), m.group(5))
    return found


def use(elf):
    """The image's use of each memory, in bytes, by where its sections lie."""
    s = sections(elf)
    within = lambda lo, hi, names=None: sum(
        v[0] for n, v in s.items()
        if lo <= v[1] < hi and (names is None or n in names))
    flash = sum(v[0] for v in s.values()
                if "LOAD" in v[3] and v[2] >= FLASH_ORIGIN)
    itcm = within(ITCM, DTCM)
    banks = -(-itcm // BANK)
    dtcm_data = sum(v[0] for v in s.values()
                    if DTCM <= v[1] < RAM2 and "LOAD" in v[3])
    dtcm_all = within(DTCM, RAM2)
    return {
        "flash": flash,
        "flash_code": sum(v[0] for v in s.values() if "LOAD" in v[3] and
                          v[2] >= FLASH_ORIGIN and "CODE" in v[3]),
        "flash_data": dtcm_data,
        "itcm": itcm,
        "itcm_banks": banks,
        "dtcm_data": dtcm_data,
        "dtcm_bss": dtcm_all - dtcm_data,
        "dtcm_room": (FLEXRAM_BANKS - banks) * BANK,
        "ram2": within(RAM2, RAM2 + 0x100000),
        "eram": within(ERAM, ERAM + 0x10000000),
    }


def problems(u, board):
    """Why the image does not fit the board; empty when it does."""
    b = BOARDS[board]
    found = []
    if u["flash"] > b["flash"]:
        found.append("FLASH: %d bytes, the board has %d" % (u["flash"],
                                                            b["flash"]))
    if u["itcm_banks"] >= FLEXRAM_BANKS:
        found.append("ITCM: %d banks of 32 KB leave none for DTCM" %
                     u["itcm_banks"])
    if u["dtcm_data"] + u["dtcm_bss"] >= u["dtcm_room"]:
        found.append("DTCM: %d bytes of data and variables, %d left beside "
                     "ITCM" % (u["dtcm_data"] + u["dtcm_bss"], u["dtcm_room"]))
    if u["ram2"] > b["ram2"]:
        found.append("RAM2: %d bytes, the board has %d" % (u["ram2"],
                                                           b["ram2"]))
    if u["eram"] and board != "teensy41":
        found.append("external RAM: %d bytes, the board has none" % u["eram"])
    return found


def pct(part, whole):
    return 100.0 * part / whole if whole else 0.0


def report(args):
    b = BOARDS[args.board]
    u = use(args.elf)
    dtcm = u["dtcm_data"] + u["dtcm_bss"]
    print("%s image %s:" % (b["name"], args.elf))
    print("  FLASH  %9s of %9s bytes (%4.1f %%): code %s, initial data %s, "
          "headers and constants %s"
          % (f"{u['flash']:,}", f"{b['flash']:,}", pct(u["flash"], b["flash"]),
             f"{u['flash_code']:,}", f"{u['flash_data']:,}",
             f"{u['flash'] - u['flash_code'] - u['flash_data']:,}"))
    print("  ITCM   %9s bytes of code in %d of %d banks of 32 KB (%s bytes; "
          "%s of padding)"
          % (f"{u['itcm']:,}", u["itcm_banks"], FLEXRAM_BANKS,
             f"{u['itcm_banks'] * BANK:,}",
             f"{u['itcm_banks'] * BANK - u['itcm']:,}"))
    print("  DTCM   %9s of %9s bytes (%4.1f %%): data %s, variables %s; the "
          "stack has the %s bytes left"
          % (f"{dtcm:,}", f"{u['dtcm_room']:,}", pct(dtcm, u["dtcm_room"]),
             f"{u['dtcm_data']:,}", f"{u['dtcm_bss']:,}",
             f"{u['dtcm_room'] - dtcm:,}"))
    print("  RAM2   %9s of %9s bytes (%4.1f %%): DMA buffers; the heap has "
          "the %s bytes left"
          % (f"{u['ram2']:,}", f"{b['ram2']:,}", pct(u["ram2"], b["ram2"]),
             f"{b['ram2'] - u['ram2']:,}"))
    if u["eram"]:
        print("  ERAM   %9s bytes" % f"{u['eram']:,}")
    found = problems(u, args.board)
    for p in found:
        print("does not fit: " + p, file=sys.stderr)
    return 1 if found else 0


def described_identity(describe_cmd):
    """Vendor and product ids and the manufacturer and product strings, as
    the virtual device describes the board."""
    text = subprocess.run(describe_cmd, check=True, capture_output=True,
                          text=True).stdout
    field = lambda name: re.search(r"^\s*%s\s+(.+?)\s*$" % name, text, re.M)
    found = [field(n) for n in ("idVendor", "idProduct", "iManufacturer",
                                "iProduct")]
    if not all(found):
        raise SystemExit("cannot read the USB identity from:\n" + text)
    vendor, product, manufacturer, name = (m.group(1) for m in found)
    return int(vendor, 16), int(product, 16), manufacturer, name


def string_descriptor(s):
    data = s.encode("utf-16-le")
    return bytes([2 + len(data), 3]) + data


def check(args):
    from intelhex import IntelHex  # Debian's python3-intelhex

    b = BOARDS[args.board]
    found = problems(use(args.elf), args.board)

    hexfile = IntelHex(args.hex)
    start, end = hexfile.minaddr(), hexfile.maxaddr() + 1
    if start < FLASH_ORIGIN or end > FLASH_ORIGIN + b["flash"]:
        found.append(".hex spans 0x%08X-0x%08X, beyond the board's flash "
                     "0x%08X-0x%08X" % (start, end, FLASH_ORIGIN,
                                        FLASH_ORIGIN + b["flash"]))
    image = hexfile.tobinstr(start=start, end=end - 1)

    vendor, product, manufacturer, name = described_identity(args.describe)
    device = re.compile(b"\x12\x01..(?s:....)" +
                        bytes([vendor & 0xFF, vendor >> 8,
                               product & 0xFF, product >> 8]))
    if not device.search(image):
        found.append("no USB device descriptor with id %04x:%04x" %
                     (vendor, product))
    for s in (manufacturer, name):
        if string_descriptor(s) not in image:
            found.append("no USB string descriptor \"%s\"" % s)

    print("%s: %d bytes at 0x%08X; USB %04x:%04x \"%s\" \"%s\" %s" %
          (args.hex, end - start, start, vendor, product, manufacturer, name,
           "not all found" if found else "found"))
    for p in found:
        print("FAIL: " + p)
    return 1 if found else 0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = p.add_subparsers(dest="what", required=True)
    r = sub.add_parser("report")
    r.add_argument("--board", choices=BOARDS, required=True)
    r.add_argument("elf")
    c = sub.add_parser("check")
    c.add_argument("--board", choices=BOARDS, required=True)
    c.add_argument("--describe", required=True,
                   help="the virtual device's program, run with --describe")
    c.add_argument("elf")
    c.add_argument("hex")
    args = p.parse_args()
    if args.what == "check":
        args.describe = [args.describe, "--describe"]
        return check(args)
    return report(args)


if __name__ == "__main__":
    sys.exit(main())
