#!/usr/bin/env python3
"""Measures the firmware's board build and enforces its allocation rule.

The firmware allocates nothing at run time and is built without exceptions
or RTTI. `report` prints what the build costs (flash and RAM of each firmware
object and of the linked image, the stack of each command handler, the static
RAM beside the audio pool and the node objects) and fails when the firmware
pulls in heap allocation, exception machinery or RTTI. `check` applies only
the rule, to any objects or image; tools/board-build.sh uses it on fixtures
that break the rule to show that the check catches them.
"""

import argparse
import os
import re
import subprocess
import sys

HANDLERS = [
    "handleSerial", "cmdSetActive", "cmdSetDigit", "cmdSetVolume",
    "cmdWriteFile", "startGreeting", "startDtmfOnly", "stopAll",
    "sequencerStep",
]
NODE_OBJECTS = ["greeting", "dtmfRow", "dtmfCol", "mixL", "mixR", "usbOut"]
STACK_GOAL = 1024
STATIC_RAM_GOAL = 256

FLASH_SECTIONS = [".text", ".ARM.exidx", ".init_array", ".fastrun", ".data"]
RAM_SECTIONS = {".data": "DTCM", ".bss": "DTCM", ".dmabuffers": "OCRAM",
                ".fastrun": "ITCM"}

# --- The rule: which symbols and sections mean heap, exceptions or RTTI.

HEAP_FUNCS = {
    "malloc", "free", "calloc", "realloc", "reallocf", "memalign",
    "aligned_alloc", "posix_memalign", "valloc", "pvalloc", "strdup",
    "strndup", "_malloc_r", "_free_r", "_calloc_r", "_realloc_r",
    "_memalign_r", "_strdup_r", "_strndup_r", "_sbrk", "_sbrk_r",
}
EXCEPTION_FUNCS = {
    "__cxa_throw", "__cxa_allocate_exception", "__cxa_free_exception",
    "__cxa_begin_catch", "__cxa_end_catch", "__cxa_rethrow",
    "__cxa_end_cleanup", "__cxa_call_unexpected", "__cxa_get_exception_ptr",
    "__cxa_current_exception_type", "_ZSt9terminatev",
}
RTTI_FUNCS = {"__dynamic_cast", "__cxa_bad_cast", "__cxa_bad_typeid"}


def rule_category(sym):
    """The rule a symbol's presence breaks, or None."""
    if sym in HEAP_FUNCS or re.match(r"_Z(n[wa]|d[la])", sym):
        return "heap"
    if (sym in EXCEPTION_FUNCS or sym.startswith("_Unwind_")
            or sym.startswith("__gxx_personality")
            or sym.startswith("__aeabi_unwind_cpp_pr")):
        return "exceptions"
    if (sym in RTTI_FUNCS or sym.startswith("_ZTI") or sym.startswith("_ZTS")
            or sym.startswith("_ZTVN10__cxxabiv1")):
        return "rtti"
    return None


def section_category(name):
    """Sections that exist only for exception handling."""
    if name.startswith(".ARM.extab") or name.startswith(".gcc_except_table"):
        return "exceptions"
    return None


# --- Tools.

class Tools:
    def __init__(self, prefix):
        self.prefix = prefix

    def run(self, tool, *args):
        return subprocess.run([self.prefix + tool, *args], check=True,
                              capture_output=True, text=True).stdout

    def symbols(self, path):
        """(name, type, value, size) of every symbol, names mangled."""
        out = []
        for line in self.run("nm", "--format=posix", path).splitlines():
            parts = line.split()
            if len(parts) < 2 or parts[0].endswith(":"):
                continue
            value = int(parts[2], 16) if len(parts) > 2 else 0
            size = int(parts[3], 16) if len(parts) > 3 else 0
            out.append((parts[0], parts[1], value, size))
        return out

    def sections(self, path):
        """name -> (size, vma, lma, flags) from the section headers."""
        out = {}
        lines = self.run("objdump", "-h", path).splitlines()
        for i, line in enumerate(lines):
            m = re.match(r"\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
            if m and i + 1 < len(lines):
                out[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16),
                                   int(m.group(4), 16), lines[i + 1].strip())
        return out

    def demangle(self, names):
        text = subprocess.run([self.prefix + "c++filt"], input="\n".join(names),
                              check=True, capture_output=True, text=True).stdout
        return dict(zip(names, text.splitlines()))

    def berkeley(self, path):
        line = self.run("size", "-B", path).splitlines()[1].split()
        return int(line[0]), int(line[1]), int(line[2])


def defined(sym_type):
    return sym_type not in ("U", "w", "v")


def short(path):
    """An archive member as lib.a(member.o), any other file by its base name."""
    m = re.match(r"(.*)\((.*)\)$", path)
    if m:
        return "%s(%s)" % (os.path.basename(m.group(1)), m.group(2))
    return os.path.basename(path)


# --- The linker's map.

class LinkMap:
    def __init__(self, path):
        self.included = {}  # archive member -> (requester, symbol)
        self.defined_in = {}  # symbol -> input file
        self.placed = []  # (output section, input file, size)
        with open(path) as f:
            lines = f.read().splitlines()
        self._read_inclusions(lines)
        self._read_memory_map(lines)

    def _read_inclusions(self, lines):
        try:
            start = lines.index("Archive member included to satisfy reference by file (symbol)")
        except ValueError:
            return
        member = None
        for line in lines[start + 1:]:
            if line.startswith("Discarded input sections") or line.startswith("Memory Configuration"):
                break
            if not line.strip():
                continue
            if not line[0].isspace():
                parts = line.split(None, 1)
                member = parts[0]
                rest = parts[1] if len(parts) > 1 else ""
            else:
                rest = line.strip()
            m = re.match(r"(.*\S)\s+\((\S+)\)$", rest)
            if member and m:
                self.included[member] = (m.group(1), m.group(2))
                member = None

    def _read_memory_map(self, lines):
        try:
            start = lines.index("Linker script and memory map")
        except ValueError:
            return
        out_section = None
        pending = None  # input section name on a line of its own
        current = None  # file of the input section being listed
        for line in lines[start + 1:]:
            m = re.match(r"^(\.\S+)(\s+0x[0-9a-f]+\s+0x[0-9a-f]+.*)?$", line)
            if m:
                out_section = m.group(1)
                current = None
                continue
            m = re.match(r"^ (\S+)\s*$", line)
            if m and not line.startswith(" *"):
                pending = m.group(1)
                continue
            m = re.match(r"^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if m and (m.group(1) or pending) and not line.startswith(" *"):
                pending = None
                current = m.group(4).strip()
                self.placed.append((out_section, current, int(m.group(3), 16)))
                continue
            m = re.match(r"^\s+0x[0-9a-f]+\s+(\S+)$", line)
            if m and current and "=" not in line:
                self.defined_in.setdefault(m.group(1), current)

    def chain(self, path):
        """Why a file is in the image: each archive member and what needed it."""
        steps = []
        seen = set()
        while path in self.included and path not in seen:
            seen.add(path)
            requester, symbol = self.included[path]
            steps.append("%s <- %s (%s)" % (short(path), short(requester), symbol))
            path = requester
        return steps


# --- The rule, on objects and on an image.

def check_objects(tools, objs):
    found = []
    for obj in objs:
        for name, sym_type, _, _ in tools.symbols(obj):
            cat = rule_category(name)
            if not cat:
                continue
            if sym_type == "U":
                found.append((cat, "%s needs %s" % (short(obj), name)))
            elif defined(sym_type):
                found.append((cat, "%s defines %s" % (short(obj), name)))
        for sec in tools.sections(obj):
            cat = section_category(sec)
            if cat:
                found.append((cat, "%s has section %s" % (short(obj), sec)))
    return found


def check_image(tools, elf, link_map):
    found = []
    for name, sym_type, _, _ in tools.symbols(elf):
        cat = rule_category(name)
        if not cat or not defined(sym_type):
            continue
        where = link_map.defined_in.get(name)
        how = ""
        if where:
            steps = link_map.chain(where)
            how = " from %s" % short(where) + (": " + "; ".join(steps) if steps else "")
        found.append((cat, "image contains %s%s" % (name, how)))
    for sec, (size, _, _, _) in tools.sections(elf).items():
        cat = section_category(sec)
        if cat and size:
            found.append((cat, "image has section %s (%d bytes)" % (sec, size)))
    return found


# --- Stack use.

def read_stack_usage(su_files):
    """file:line:col -> (name, bytes, qualifier) from -fstack-usage output."""
    frames = {}
    for path in su_files:
        with open(path) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                m = re.match(r"(.*?):(\d+):(\d+):(.*)$", fields[0])
                if m and len(fields) >= 3:
                    key = "%s:%s:%s" % m.group(1, 2, 3)
                    frames[key] = (m.group(4), int(fields[1]), fields[2])
    return frames


def read_call_graph(ci_files):
    """Defined functions (mangled -> (file, short name, location)) and calls
    (caller's file, mangled caller -> mangled callees) from -fcallgraph-info."""
    funcs, calls = {}, {}
    for path in ci_files:
        with open(path) as f:
            text = f.read()
        unit = path
        for m in re.finditer(r'node: \{ title: "([^"]+)" label: "([^"]*)"', text):
            parts = m.group(2).split("\\n")
            if len(parts) >= 3 and "bytes" in parts[2]:
                name = re.sub(r"\(.*", "", parts[0]).split()[-1] if parts[0] else m.group(1)
                funcs[(unit, m.group(1))] = (name, parts[1])
        for m in re.finditer(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"', text):
            calls.setdefault((unit, m.group(1)), [])
            if m.group(2) not in calls[(unit, m.group(1))]:
                calls[(unit, m.group(1))].append(m.group(2))
    return funcs, calls


class StackModel:
    def __init__(self, su_files, ci_files):
        self.frames = read_stack_usage(su_files)
        self.funcs, self.calls = read_call_graph(ci_files)
        self.by_mangled = {}
        for unit, mangled in self.funcs:
            self.by_mangled.setdefault(mangled, []).append(unit)
        self.memo = {}

    def resolve(self, unit, mangled):
        """The definition a call reaches: same unit first, then any unit."""
        if (unit, mangled) in self.funcs:
            return (unit, mangled)
        units = self.by_mangled.get(mangled, [])
        return (units[0], mangled) if len(units) == 1 else None

    def frame(self, key):
        name, loc = self.funcs[key]
        return self.frames.get(loc, (name, 0, "unknown"))

    def name(self, key):
        return self.funcs[key][0]

    def find(self, name):
        for key, (fname, _) in self.funcs.items():
            if fname == name:
                return key
        return None

    def worst(self, key, stack=()):
        """(bytes, [keys], bounded): the deepest chain of the firmware's own
        functions from key; calls into the platform and libraries count 0."""
        if key in stack:
            return (0, [key], False)
        if key in self.memo:
            return self.memo[key]
        _, size, qual = self.frame(key)
        best = (0, [], True)
        bounded = qual.startswith("static") or qual.startswith("bounded")
        for callee in self.calls.get(key, []):
            target = self.resolve(key[0], callee)
            if target is None:
                if callee.startswith("__indirect"):
                    bounded = False
                continue
            sub = self.worst(target, stack + (key,))
            bounded = bounded and sub[2]
            if sub[0] > best[0] or not best[1]:
                best = sub
        result = (size + best[0], [key] + best[1], bounded)
        self.memo[key] = result
        return result

    def reachable(self, roots):
        seen, todo = [], list(roots)
        while todo:
            key = todo.pop()
            if key in seen:
                continue
            seen.append(key)
            for callee in self.calls.get(key, []):
                target = self.resolve(key[0], callee)
                if target:
                    todo.append(target)
        return seen


# --- Rendering: the same tables as text and as markdown.

class Report:
    def __init__(self):
        self.parts = []

    def heading(self, text):
        self.parts.append(("h", text))

    def para(self, text):
        self.parts.append(("p", text))

    def table(self, headers, rows, right=()):
        self.parts.append(("t", (headers, rows, set(right))))

    def text(self):
        out = []
        for kind, body in self.parts:
            if kind == "h":
                out += ["", body, "-" * len(body)]
            elif kind == "p":
                out.append(body)
            else:
                headers, rows, right = body
                cells = [headers] + [[str(c) for c in r] for r in rows]
                widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
                for r in cells:
                    out.append("  ".join(
                        c.rjust(w) if i in right else c.ljust(w)
                        for i, (c, w) in enumerate(zip(r, widths))).rstrip())
        return "\n".join(out).lstrip("\n") + "\n"

    def markdown(self, title):
        out = ["## " + title, ""]
        for kind, body in self.parts:
            if kind == "h":
                out += ["### " + body, ""]
            elif kind == "p":
                out += [body, ""]
            else:
                headers, rows, right = body
                out.append("| " + " | ".join(headers) + " |")
                out.append("|" + "|".join("---:" if i in right else "---"
                                          for i in range(len(headers))) + "|")
                for r in rows:
                    out.append("| " + " | ".join(str(c).replace("|", "\\|") for c in r) + " |")
                out.append("")
        return "\n".join(out)


def verdict(value, goal):
    return "met" if value <= goal else "MISSED"


def report_objects(rep, args, tools):
    """Flash and RAM of each firmware object."""
    rep.heading("Firmware objects (bytes)")
    rows, totals = [], [0, 0, 0]
    for obj in args.firmware:
        t, d, b = tools.berkeley(obj)
        totals = [totals[0] + t, totals[1] + d, totals[2] + b]
        rows.append([short(obj), t, d, b])
    rows.append(["total", *totals])
    rep.table(["object", "text", "data", "bss"], rows, right=(1, 2, 3))
    rep.para("text is code and constants (flash); data is initialised variables "
             "and the constructor list (flash, and RAM for the variables); bss is "
             "zeroed RAM, main.o's including the audio pool and the node objects.")


def report_image(rep, args, tools, sections, link_map):
    """The linked image, by section and by where its bytes come from."""
    rep.heading("Linked image (bytes)")
    rows = []
    for name, (size, vma, lma, flags) in sections.items():
        if "ALLOC" in flags and (size or name in (".text", ".data", ".bss")):
            region = ("FLASH" if vma >= 0x60000000 else
                      RAM_SECTIONS.get(name, "DTCM" if vma >= 0x20000000 else "ITCM"))
            if name in (".data", ".fastrun"):
                region += " (loaded from FLASH)"
            rows.append([name, size, region])
    rep.table(["section", "size", "memory"], rows, right=(1,))
    t, d, b = tools.berkeley(args.elf)
    rep.para("size(1) of the image: text %d, data %d, bss %d (bss includes the "
             "%d-byte stack reserve)." % (t, d, b, sections.get(".stack", (0,))[0]))

    origins = {"firmware": [0, 0], "audio library": [0, 0], "board stub": [0, 0],
               "C and C++ libraries": [0, 0]}
    fw_names = {os.path.abspath(p) for p in args.firmware}
    audio_names = {os.path.abspath(p) for p in args.audio}
    for out_sec, path, size in link_map.placed:
        if out_sec not in FLASH_SECTIONS and out_sec not in RAM_SECTIONS:
            continue
        origin = ("C and C++ libraries" if "(" in path else
                  "firmware" if os.path.abspath(path) in fw_names else
                  "audio library" if os.path.abspath(path) in audio_names else
                  "board stub")
        if out_sec in FLASH_SECTIONS:
            origins[origin][0] += size
        if out_sec in RAM_SECTIONS:
            origins[origin][1] += size
    rep.table(["image bytes from", "flash", "static RAM"],
              [[k, v[0], v[1]] for k, v in origins.items()], right=(1, 2))
    rep.para("Counted from the input sections in the linker's map, without "
             "alignment padding. The audio library is platform/audio, the same "
             "objects the simulated board runs (its flash is mostly the "
             "sine's table, which the compiler works out); the C and C++ "
             "libraries are newlib-nano's string and memory functions. The "
             "board stub only links: its size "
             "says nothing about the board's real core library.")


def report_stacks(rep, args):
    """Stack of each handler and the helpers they call; returns the largest
    handler frame and worst chain."""
    model = StackModel(args.su, args.ci)
    rep.heading("Stack of the command handlers (bytes, largest first)")
    roots, rows = [], []
    for h in HANDLERS:
        key = model.find(h)
        if key is None:
            rows.append([h, "-", "-", "not found", "-"])
            continue
        roots.append(key)
    worst_handler = 0
    def stack_rows(keys):
        out = []
        for key in sorted(keys, key=lambda k: (-model.frame(k)[1], model.name(k))):
            _, size, qual = model.frame(key)
            total, path, bounded = model.worst(key)
            out.append([model.name(key), size, qual, total if bounded else "%d+ (unbounded)" % total,
                        " > ".join(model.name(k) for k in path)])
        return out
    rows = stack_rows(roots) + rows
    for key in roots:
        total, _, bounded = model.worst(key)
        worst_handler = max(worst_handler, total if bounded else 10**9)
    headers = ["function", "frame", "kind", "worst chain", "deepest chain"]
    rep.table(headers, rows, right=(1, 3))
    helpers = [k for k in model.reachable(roots) if k not in roots]
    rep.heading("Stack of the helpers they call (bytes, largest first)")
    rep.table(headers, stack_rows(helpers), right=(1, 3))
    largest_frame = max((model.frame(k)[1] for k in roots), default=0)
    rep.para("frame is -fstack-usage's figure for the function alone. worst "
             "chain adds the deepest chain of the firmware's own callees, "
             "summed along the call graph from -fcallgraph-info; calls into "
             "the platform (serial port, card, audio nodes) and the C library "
             "count 0 there, as their frames belong to the platform's library.")
    loop_key = model.find("loop")
    if loop_key:
        total, path, _ = model.worst(loop_key)
        rep.para("Deepest chain from loop(): %d bytes (%s)." %
                 (total, " > ".join(model.name(k) for k in path)))
    return largest_frame, worst_handler


def report_static_ram(rep, args, tools, sections):
    """Static RAM of the firmware's own, beyond pool and node objects;
    returns its total."""
    rep.heading("Static RAM beyond the audio pool and the node objects (bytes)")
    fw_data = set()
    for obj in args.firmware:
        for name, sym_type, _, _ in tools.symbols(obj):
            if sym_type in "bBdD":
                fw_data.add(name)
    dma = sections.get(".dmabuffers", (0, 0, 0, ""))
    pool, nodes, rest = [], [], []
    nm = tools.run("nm", "-S", "--size-sort", args.elf).splitlines()
    for line in nm:
        parts = line.split()
        if len(parts) != 4 or parts[2] not in "bBdD" or parts[3] not in fw_data:
            continue
        addr, size, name = int(parts[0], 16), int(parts[1], 16), parts[3]
        if dma[1] <= addr < dma[1] + dma[0]:
            pool.append((name, size))
        elif name in NODE_OBJECTS:
            nodes.append((name, size))
        else:
            rest.append((name, size))
    plain = tools.demangle([n for n, _ in pool + nodes + rest])
    pool = [(plain[n], s) for n, s in pool]
    rest = sorted(((plain[n], s) for n, s in rest), key=lambda r: (-r[1], r[0]))
    rest_total = sum(s for _, s in rest)
    rep.table(["symbol", "size"], [[n, s] for n, s in rest] + [["total", rest_total]],
              right=(1,))
    rep.para("From `nm --size-sort` of the linked image: the firmware's own data "
             "and bss symbols. Set apart: the audio pool in .dmabuffers "
             "(%s) and the node objects (%s), %d bytes in all; the nodes' sizes "
             "are those of the audio library's objects for this processor." %
             (", ".join("%s %d" % r for r in pool) or "none",
              ", ".join("%s %d" % r for r in sorted(nodes, key=lambda r: -r[1])),
              sum(s for _, s in pool + nodes)))
    return rest_total


def build_report(args, tools):
    rep = Report()
    rep.para("Toolchain: %s. Flags: `%s`. Board build time: %s s." %
             (args.toolchain, args.flags, args.build_seconds))
    sections = tools.sections(args.elf)
    link_map = LinkMap(args.map)
    report_objects(rep, args, tools)
    report_image(rep, args, tools, sections, link_map)
    largest_frame, worst_handler = report_stacks(rep, args)
    rest_total = report_static_ram(rep, args, tools, sections)

    found = (check_objects(tools, args.firmware + args.audio) +
             check_image(tools, args.elf, link_map))
    rep.heading("Goals and rule")
    rep.table(["figure", "value", "goal", ""], [
        ["largest handler stack, own frame", largest_frame, "<= %d" % STACK_GOAL,
         verdict(largest_frame, STACK_GOAL)],
        ["largest handler stack, worst chain", worst_handler if worst_handler < 10**9 else "unbounded",
         "<= %d" % STACK_GOAL, verdict(worst_handler, STACK_GOAL)],
        ["static RAM beyond pool and nodes", rest_total, "<= %d" % STATIC_RAM_GOAL,
         verdict(rest_total, STATIC_RAM_GOAL)],
        ["heap, exceptions, RTTI in objects and image", len(found), "none",
         "met" if not found else "BROKEN"],
    ], right=(1,))
    for cat, what in found:
        rep.para("%s: %s" % (cat, what))
    return rep, found


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--prefix", default="arm-none-eabi-")
    sub = ap.add_subparsers(dest="cmd", required=True)
    rp = sub.add_parser("report")
    rp.add_argument("--firmware", nargs="+", required=True)
    rp.add_argument("--audio", nargs="+", required=True)
    rp.add_argument("--su", nargs="+", required=True)
    rp.add_argument("--ci", nargs="+", required=True)
    rp.add_argument("--elf", required=True)
    rp.add_argument("--map", required=True)
    rp.add_argument("--md")
    rp.add_argument("--toolchain", default="")
    rp.add_argument("--flags", default="")
    rp.add_argument("--build-seconds", default="?")
    cp = sub.add_parser("check")
    cp.add_argument("--objs", nargs="*", default=[])
    cp.add_argument("--elf")
    cp.add_argument("--map")
    args = ap.parse_args()
    tools = Tools(args.prefix)

    if args.cmd == "check":
        found = check_objects(tools, args.objs)
        if args.elf:
            found += check_image(tools, args.elf, LinkMap(args.map))
        for cat, what in found:
            print("%s: %s" % (cat, what))
        return 1 if found else 0

    rep, found = build_report(args, tools)
    sys.stdout.write(rep.text())
    if args.md:
        with open(args.md, "w") as f:
            f.write(rep.markdown("Board build") + "\n")
    if found:
        print("board build: the firmware pulls in heap allocation, exceptions or RTTI",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
