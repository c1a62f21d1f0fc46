#!/usr/bin/python3
"""`greetbox analyze` on recordings it did not make: each row of the table is
a file generated here with numpy and sox (espeak-ng for real speech,
opus-tools for Opus calls) with its ground truth. Every row that holds digits
must find each burst once, with the right key and both edges within 5 ms,
and no sound over it; every row that holds none must find none. The same
files go through multimon-ng and SpanDSP's receiver, whose digits must agree
on the plain rows; their results on the others are printed beside ours, with
SpanDSP's worst edge.

Usage: analyze_test.py GREETBOX SPANDSP_DTMF OUT_DIR [unittest arguments]
  SPANDSP_DTMF: SpanDSP's receiver over 8 kHz samples (spandsp_dtmf.cpp)
"""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

GREETBOX = ""
SPANDSP_DTMF = ""
OUT_DIR = ""
KEYS = "123A456B789C*0#D"
ROWS = [697, 770, 852, 941]
COLS = [1209, 1336, 1477, 1633]
EDGE_TOLERANCE = 0.005


def pair(key):
    r, c = divmod(KEYS.index(key), 4)
    return ROWS[r], COLS[c]


def db(level):
    return 10 ** (level / 20)


def bursts(keys, rate, tone=0.080, pause=0.080, low=-10.0, high=-10.0,
           shift=0.0, snr=None, seed=1):
    """The keys as DTMF bursts; `shift` moves both tones by that fraction of
    their frequency, `low` and `high` are each tone's level in dBFS, `snr`
    adds white noise that far below the bursts' power. Returns the samples
    (full scale 1.0) and the truth: (key, start, end) in seconds."""
    rng = np.random.default_rng(seed)
    lead = 0.3123
    total = lead + len(keys) * (tone + pause) + 0.3
    x = np.zeros(int(total * rate))
    truth = []
    for i, key in enumerate(keys):
        start = lead + i * (tone + pause)
        a, b = int(np.ceil(start * rate)), int(np.ceil((start + tone) * rate))
        t = np.arange(b - a) / rate
        fr, fc = (f * (1 + shift) for f in pair(key))
        x[a:b] = (db(low) * np.sin(2 * np.pi * fr * t + rng.uniform(0, 6.3)) +
                  db(high) * np.sin(2 * np.pi * fc * t + rng.uniform(0, 6.3)))
        truth.append((key, a / rate, b / rate))
    if snr is not None:
        power = (db(low) ** 2 + db(high) ** 2) / 2
        x += rng.normal(0, np.sqrt(power / 10 ** (snr / 10)), len(x))
    return x, truth


def vowel(rate, seconds=1.5, f0=106.0, formants=((850, 80), (1480, 90)),
          level=-6.0):
    """A voiced vowel: harmonics of f0 shaped by two formants that sit on a
    keypad pair (8 x 106 = 848 Hz, 14 x 106 = 1484 Hz), with a little pitch
    wobble as a voice has."""
    t = np.arange(int(seconds * rate)) / rate
    pitch = f0 * (1 + 0.01 * np.sin(2 * np.pi * 3 * t))
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    x = np.zeros_like(t)
    for h in range(1, int(3400 / f0)):
        f = h * f0
        gain = sum(1 / (1 + ((f - fc) / bw) ** 2) for fc, bw in formants)
        x += (gain + 0.05) / h ** 0.5 * np.sin(h * phase)
    return x / np.max(np.abs(x)) * db(level)


def write_wav(path, x, rate, channels=1):
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def write_extensible(path, x, rate):
    """16-bit PCM behind a WAVE_FORMAT_EXTENSIBLE header."""
    data = np.clip(np.round(x * 32767), -32768, 32767).astype("<i2").tobytes()
    guid = struct.pack("<IHH8s", 1, 0x0000, 0x0010,
                       bytes([0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71]))
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, 1, rate, rate * 2, 2, 16, 22, 16,
                      4) + guid
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)))
        f.write(b"WAVEfmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def codec_delay(original, path):
    """How much later the decoded file's content comes: the lag of the
    largest cross-correlation with the original, to the sample."""
    with wave.open(path) as w:
        y = np.frombuffer(w.readframes(w.getnframes()), "<i2") / 32768.0
        rate = w.getframerate()
    n = min(len(original), len(y))
    spectrum = np.fft.rfft(y[:n], 2 * n) * np.conj(np.fft.rfft(original[:n],
                                                               2 * n))
    corr = np.fft.irfft(spectrum)
    lag = int(np.argmax(corr[:n // 2]))  # the decoded file is never earlier
    return lag / rate


def sox(*args):
    subprocess.run(["sox", *args], check=True, capture_output=True)


def raw_mono(path, rate, channel=None):
    """The file as 16-bit samples of one channel (or all mixed) at `rate`."""
    remix = ["remix", str(channel)] if channel else ["remix", "-"]
    return subprocess.run(
        ["sox", path, "-t", "raw", "-r", str(rate), "-e", "signed", "-b", "16",
         "-c", "1", "-", *remix], check=True, capture_output=True).stdout


def multimon(path, channel=None):
    """The digits multimon-ng hears in the file."""
    out = subprocess.run(["multimon-ng", "-q", "-a", "DTMF", "-t", "raw", "-"],
                         input=raw_mono(path, 22050, channel),
                         capture_output=True, check=True)
    return "".join(line.split(": ")[1].strip()
                   for line in out.stdout.decode().splitlines()
                   if line.startswith("DTMF: "))


def spandsp(path, channel=None):
    """The digits SpanDSP's receiver hears in the file: (key, start, end)."""
    out = subprocess.run([SPANDSP_DTMF], input=raw_mono(path, 8000, channel),
                         capture_output=True, check=True)
    return [(key, float(start), float(end)) for key, start, end in
            (line.split() for line in out.stdout.decode().splitlines())]


def worst_edge(found, truth):
    """The largest distance of a found edge from the truth's, in seconds;
    None unless both hold the same keys in the same order."""
    if [f[0] for f in found] != [t[0] for t in truth]:
        return None
    return max((max(abs(f[1] - t[1]), abs(f[2] - t[2]))
                for f, t in zip(found, truth)), default=0.0)


def overlapping(found):
    """The pairs of reports of one digit that overlap in time."""
    return [(a, b) for i, a in enumerate(found) for b in found[i + 1:]
            if a["digit"] == b["digit"] and a["start"] < b["end"]
            and b["start"] < a["end"]]


def analyze(path, *extra):
    """The bursts greetbox finds, and its sound segments that overlap one."""
    r = subprocess.run([GREETBOX, "analyze", "--json", path, *extra],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"{path}: exit {r.returncode}: {r.stderr}")
    events = json.loads(r.stdout)["events"]
    found = [e for e in events if e["type"] == "dtmf"]
    over = [s for s in events if s["type"] == "sound" and any(
        s["start"] < b["end"] and b["start"] < s["end"] for b in found)]
    return found, over


class Table(unittest.TestCase):
    """Each row: a file made here, its truth, and what greetbox and
    multimon-ng found in it."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="greetbox-analyze-")
        cls.lines = []

    @classmethod
    def tearDownClass(cls):
        table = "\n".join(
            ["| row | truth | greetbox | worst edge (ms) | multimon-ng | "
             "SpanDSP | its worst edge (ms) |",
             "| --- | --- | --- | --- | --- | --- | --- |"] + cls.lines)
        print("\n" + table)
        with open(os.path.join(OUT_DIR, "analyze_table.md"), "w") as f:
            f.write(table + "\n")
        cls.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def check(self, name, path, truth, extra=(), refs_agree=False,
              mm_channel=None, edges=True):
        """Runs the row: every truth burst found once with its edges within
        tolerance, nothing else found; multimon-ng's and SpanDSP's digits
        recorded and, on plain rows, required to agree."""
        found, over = analyze(path, *extra)
        digits = "".join(e["digit"] for e in found)
        want = "".join(k for k, _, _ in truth)
        worst = 0.0
        if len(found) == len(truth):
            for e, (key, start, end) in zip(found, truth):
                worst = max(worst, abs(e["start"] - start), abs(e["end"] - end))
        mm = multimon(path, mm_channel)
        sd = spandsp(path, mm_channel)
        sd_worst = worst_edge(sd, truth)
        self.lines.append(
            f"| {name} | {want or '-'} | {digits or '-'} | "
            f"{worst * 1000:.1f} | {mm or '-'} | "
            f"{''.join(k for k, _, _ in sd) or '-'} | "
            f"{'-' if sd_worst is None else f'{sd_worst * 1000:.1f}'} |")
        with self.subTest(row=name):
            self.assertEqual(digits, want, found)
            # The JSON rounds to 1 ms.
            if edges:
                self.assertLessEqual(worst, EDGE_TOLERANCE + 0.0005, found)
            if refs_agree:
                self.assertEqual(mm, want, "multimon-ng disagrees")
                self.assertEqual([k for k, _, _ in sd], list(want),
                                 "SpanDSP disagrees")
            # A burst is never also reported as sound, nor one key press
            # twice.
            self.assertEqual(over, [], found)
            self.assertEqual(overlapping(found), [], found)
        return found

    def test_frequency_tolerance_for_every_key(self):
        for shift, accept in ((0.015, True), (-0.015, True), (0.035, False),
                              (-0.035, False)):
            x, truth = bursts(KEYS, 8000, shift=shift)
            name = f"both tones {shift * 100:+.1f} %, 16 keys"
            write_wav(self.path(f"shift{shift}.wav"), x, 8000)
            self.check(name, self.path(f"shift{shift}.wav"),
                       truth if accept else [])

    def test_twist(self):
        for low, high, accept in ((-10, -18, True), (-18, -14, True),
                                  (-10, -20, False), (-20, -14, False)):
            x, truth = bursts(KEYS, 8000, low=low, high=high)
            name = f"twist {low - high:+d} dB (low group {low}, high {high})"
            path = self.path(f"twist{low}{high}.wav")
            write_wav(path, x, 8000)
            self.check(name, path, truth if accept else [])

    def test_shortest_tones_and_pauses(self):
        x, truth = bursts(KEYS + "555", 8000, tone=0.040, pause=0.040)
        write_wav(self.path("short.wav"), x, 8000)
        self.check("40 ms tones, 40 ms pauses, 16 keys then 555",
                   self.path("short.wav"), truth)

    def test_quietest_and_noisy(self):
        x, truth = bursts("159D", 8000, low=-36, high=-36)
        write_wav(self.path("quiet.wav"), x, 8000)
        self.check("each tone at -36 dBFS", self.path("quiet.wav"), truth)
        for rate in (8000, 44100):
            x, truth = bursts(KEYS, rate, snr=15, seed=rate)
            path = self.path(f"noise{rate}.wav")
            write_wav(path, x, rate)
            self.check(f"white noise 15 dB below the tones, {rate} Hz", path,
                       truth)

    def test_sample_rates(self):
        for rate in (8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000):
            x, truth = bursts("0123456789ABCD*#", rate, seed=rate)
            path = self.path(f"rate{rate}.wav")
            write_wav(path, x, rate)
            self.check(f"{rate} Hz", path, truth, refs_agree=True)

    def test_file_layouts(self):
        x, truth = bursts("2580ABCD", 44100)
        write_wav(self.path("base.wav"), x, 44100)
        write_extensible(self.path("extensible.wav"), x, 44100)
        self.check("16-bit, extensible header", self.path("extensible.wav"),
                   truth, refs_agree=True)
        for name, args, suffix in (
                ("8-bit unsigned", ["-b", "8", "-e", "unsigned"], "wav"),
                ("24-bit", ["-b", "24"], "wav"),
                ("32-bit integer", ["-b", "32", "-e", "signed"], "wav"),
                ("32-bit float", ["-b", "32", "-e", "floating-point"], "wav"),
                ("FLAC 16-bit", [], "flac"),
                ("AIFF 16-bit", [], "aiff")):
            path = self.path(f"{name.replace(' ', '_')}.{suffix}")
            sox(self.path("base.wav"), *args, path)
            self.check(name, path, truth, refs_agree=True)

    def test_stereo_channel_choice(self):
        x, truth = bursts("3691", 44100)
        talk = vowel(44100, seconds=len(x) / 44100, level=-3)
        stereo = np.stack([talk, x], axis=1).reshape(-1)
        path = self.path("stereo.wav")
        write_wav(path, stereo, 44100, channels=2)
        self.check("stereo: digits right, a vowel left, --channel right", path,
                   truth, extra=("--channel", "right"), mm_channel=2)
        self.check("the same, left channel", path, [],
                   extra=("--channel", "1"), mm_channel=1)

    def test_codecs(self):
        x, truth = bursts("147*2580369#", 8000, low=-12, high=-12)
        write_wav(self.path("call.wav"), x, 8000)
        # AMR's speech model reshapes a burst (an 80 ms tone comes out 58
        # to 75 ms long): its edges are no longer the truth's, its digits are.
        for name, suffix, edges in (("GSM 06.10", "gsm", True),
                                    ("AMR-NB", "amr-nb", False),
                                    ("mu-law", "ul", True),
                                    ("Ogg Vorbis", "ogg", True)):
            coded = self.path(f"call.{suffix}")
            extra = ["-r", "8000", "-c", "1"] if suffix == "ul" else []
            try:
                sox(self.path("call.wav"), *extra, coded)
            except subprocess.CalledProcessError as e:
                self.lines.append(f"| {name} | not made: {e.stderr!r} | | | |")
                continue
            decoded = self.path(f"call-{suffix}.wav")
            sox(*extra, coded, "-b", "16", decoded)
            lag = codec_delay(x, decoded)
            self.check(f"coded as {name} and back (codec delay "
                       f"{lag * 1000:.1f} ms)", decoded,
                       [(k, s + lag, e + lag) for k, s, e in truth],
                       edges=edges)
        # Opus as a VoIP call carries it. At 8 kbit/s the coder keeps each
        # burst's energy but not its two tones to the end: the pair fades up
        # to 10 ms before the decoded sound does, so there the digits alone
        # are the truth.
        for kbps, edges in ((16, True), (8, False)):
            coded = self.path(f"call-{kbps}k.opus")
            decoded = self.path(f"call-opus-{kbps}k.wav")
            for cmd in (["opusenc", "--quiet", "--bitrate", str(kbps),
                         self.path("call.wav"), coded],
                        ["opusdec", "--quiet", "--rate", "8000",
                         "--no-dither", coded, decoded]):
                subprocess.run(cmd, check=True, capture_output=True)
            lag = codec_delay(x, decoded)
            self.check(f"coded as Opus {kbps} kbit/s and back (codec delay "
                       f"{lag * 1000:.1f} ms)", decoded,
                       [(k, s + lag, e + lag) for k, s, e in truth],
                       edges=edges)

    def test_no_digit_in_speech_or_noise(self):
        rate = 16000
        write_wav(self.path("vowel.wav"), vowel(rate), rate)
        self.check("vowel, harmonics on 852 and 1477 Hz",
                   self.path("vowel.wav"), [])
        rng = np.random.default_rng(7)
        write_wav(self.path("noise.wav"), rng.normal(0, 0.1, 3 * rate), rate)
        self.check("white noise alone, -20 dBFS RMS", self.path("noise.wav"),
                   [])
        speech = self.path("speech.wav")
        subprocess.run(
            ["espeak-ng", "-w", speech, "-s", "150",
             "Nine one one. Please hold the line, your call is important to "
             "us. Press nine for more options, or stay on the line."],
            check=True, capture_output=True)
        self.check("espeak-ng speech", speech, [])
        for v in ("f2", "m3"):
            path = self.path(f"speech-{v}.wav")
            subprocess.run(["espeak-ng", "-v", f"en+{v}", "-w", path,
                            "Eighty eight, ninety nine, one two three."],
                           check=True, capture_output=True)
            self.check(f"espeak-ng speech, voice {v}", path, [])


class Malformed(unittest.TestCase):
    """Files that are not what they claim: a clear message and exit 2,
    quickly, with memory bounded."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="greetbox-malformed-")

    def tearDown(self):
        self.dir.cleanup()

    def header(self, rate=8000, channels=1, bits=16, data_size=None,
               fmt_size=16, frames=800):
        data = np.zeros(frames * channels, "<i2").tobytes()
        size = len(data) if data_size is None else data_size
        align = channels * bits // 8
        fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * align, align,
                          bits) + bytes(fmt_size - 16)
        return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                struct.pack("<I", fmt_size) + fmt + b"data" +
                struct.pack("<I", size) + data)

    def run_on(self, contents, *extra):
        path = os.path.join(self.dir.name, "bad.wav")
        with open(path, "wb") as f:
            f.write(contents)
        p = subprocess.Popen([GREETBOX, "analyze", path, *extra],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        out, err = p.communicate(timeout=20)
        return p.returncode, out, err

    def test_bad_headers_are_refused(self):
        png = os.path.join(self.dir.name, "bad.png")
        cases = [
            ("no data at all", b"", "not a WAV file"),
            ("RIFF and nothing", b"RIFF\x04\x00\x00\x00WAVE", "not a WAV file"),
            ("rate 0", self.header(rate=0), "not a WAV file"),
            ("rate 1 Hz, drawn", self.header(rate=1), "sample rate 1 Hz"),
            ("no channels", self.header(channels=0), "not a WAV file"),
            ("a thousand channels", self.header(channels=1000), "channels"),
            ("cut inside its format chunk", self.header()[:30],
             "not a WAV file"),
        ]
        for name, contents, says in cases:
            with self.subTest(case=name):
                status, out, err = self.run_on(contents, "--plot", png)
                self.assertEqual(status, 2, out + err)
                self.assertIn(says, err)
                self.assertTrue(err.startswith("greetbox: "), err)

    def test_lying_sizes_read_what_is_there(self):
        # A data chunk that claims 4 GiB, and a chunk size of 0xFFFFFFF7:
        # the samples that are there are read, promptly.
        for name, contents in (
                ("data size 0xFFFFFFF7", self.header(data_size=0xFFFFFFF7)),
                ("data size 0xFFFFFFFF", self.header(data_size=0xFFFFFFFF))):
            with self.subTest(case=name):
                status, out, err = self.run_on(contents, "--json")
                self.assertIn(status, (0, 2), err)
                if status == 0:
                    self.assertEqual(json.loads(out)["duration"], 0.1)


class Bounded(unittest.TestCase):
    """Memory does not follow the recording's length: ten minutes and ten
    seconds of stereo 44.1 kHz are analysed and drawn in about the same
    space."""

    def peak_rss_kib(self, path):
        png = path + ".png"
        pid = os.posix_spawn(GREETBOX, [GREETBOX, "analyze", path, "--plot",
                                        png], os.environ,
                             file_actions=[(os.POSIX_SPAWN_OPEN, 1,
                                            os.devnull, os.O_WRONLY, 0)])
        _, status, usage = os.wait4(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        return usage.ru_maxrss

    def test_long_recording_in_bounded_memory(self):
        # Ten seconds of bursts, written once or sixty times over; this
        # process stays small, as the child's peak counts what it shares.
        x, _ = bursts("1" * 5, 44100, tone=1.0, pause=1.0)
        chunk = np.clip(np.round(np.repeat(x[:10 * 44100], 2) * 32767),
                        -32768, 32767).astype("<i2").tobytes()
        del x
        with tempfile.TemporaryDirectory() as d:
            sizes = {}
            for repeats in (1, 60):
                path = os.path.join(d, f"{repeats}.wav")
                with wave.open(path, "wb") as w:
                    w.setnchannels(2)
                    w.setsampwidth(2)
                    w.setframerate(44100)
                    for _ in range(repeats):
                        w.writeframes(chunk)
                sizes[repeats * 10] = self.peak_rss_kib(path)
            # The long file is 106 MB; holding it would add that much.
            self.assertLess(sizes[600] - sizes[10], 20 * 1024, sizes)


if __name__ == "__main__":
    GREETBOX, SPANDSP_DTMF, OUT_DIR = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
