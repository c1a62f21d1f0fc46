#!/usr/bin/python3
"""`greetbox analyze` on what a telephone line does to a key press, and on
sound that is no key press: each row a file made here with numpy, sox,
espeak-ng, fluidsynth or opus-tools, beside multimon-ng and SpanDSP's
receiver (analyze_test.py's helpers make and decode them).

- OnePressOneReport: tones that drop out for 10 ms, an echo, room reverb,
  Opus at 6 kbit/s. Each key press is one report; two reports of one digit
  never overlap.
- TalkOff: speech in 25 voices (20 languages, espeak-ng's variants, pitches
  up to its highest) and music rendered with a General MIDI sound font
  (chords held by a choir, voices, strings, an organ and a pad; duets of
  flute, violin, trumpet, clarinet, piano, ocarina and saxophone), each at
  four alignments to the receiver's 5 ms sub-blocks. No digit.
- NoiseFloor: a greeting and three bursts as the device sends them, and a
  call of twelve digits, as 8-bit WAV (dithered) and through Opus at
  6 kbit/s. No sound segment where there is only dither or a codec's tail.

Rows run side by side, a process each.

Usage: analyze_line_test.py GREETBOX SPANDSP_DTMF OUT_DIR [unittest args]
"""
import concurrent.futures
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

import analyze_test as at

SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
# The receiver decides on 5 ms sub-blocks; talk-off is tried with the
# recording moved by these fractions of one.
ALIGNMENTS = (0, 0.25, 0.5, 0.75)


def run_rows(fn, rows):
    """fn(row) for each row, several at a time, results in order."""
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        return list(pool.map(fn, rows))


def decode(path, *extra):
    """What greetbox, multimon-ng and SpanDSP make of the file."""
    r = subprocess.run([at.GREETBOX, "analyze", "--json", path, *extra],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"{path}: exit {r.returncode}: {r.stderr}")
    doc = json.loads(r.stdout)
    return {"doc": doc,
            "found": [e for e in doc["events"] if e["type"] == "dtmf"],
            "sounds": [e for e in doc["events"] if e["type"] == "sound"],
            "mm": at.multimon(path),
            "sd": "".join(k for k, _, _ in at.spandsp(path))}


def digits(found):
    return "".join(e["digit"] for e in found)


def read_mono(path):
    """The file's samples, channels mixed, full scale 1.0, and its rate."""
    with wave.open(path) as w:
        rate, ch = w.getframerate(), w.getnchannels()
        width = w.getsampwidth()
        raw = w.readframes(w.getnframes())
    if width == 1:
        x = (np.frombuffer(raw, "u1").astype(float) - 128) / 128
    else:
        x = np.frombuffer(raw, "<i2") / 32768
    return x.reshape(-1, ch).mean(axis=1), rate


def shifted(src, dst, fraction):
    """`src` moved later by `fraction` of a 5 ms sub-block, mono 16-bit."""
    x, rate = read_mono(src)
    lead = np.zeros(int(round(fraction * 0.005 * rate)))
    at.write_wav(dst, np.concatenate([lead, x]) * 0.9 / np.max(np.abs(x)),
                 rate)


def speak(path, voice, pitch, text):
    subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", "160",
                    "-w", path, text], check=True, capture_output=True)


def midi_file(path, program, notes):
    """A one-track Standard MIDI File: `notes` as (start, length, key,
    velocity), times in beats of 0.5 s, all played by `program`."""
    def number(n):  # variable-length quantity
        out = [n & 0x7F]
        while n > 0x7F:
            n >>= 7
            out.append(0x80 | (n & 0x7F))
        return bytes(reversed(out))
    ticks = 480
    events = sorted([(round(s * ticks), 1, bytes([0x90, k, v]))
                     for s, _, k, v in notes] +
                    [(round((s + d) * ticks), 0, bytes([0x80, k, 0]))
                     for s, d, k, _ in notes])
    track, now = bytes([0, 0xC0, program]), 0
    for t, _, message in events:
        track += number(t - now) + message
        now = t
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, ticks))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


def render(mid, wav):
    subprocess.run(["fluidsynth", "-ni", "-q", "-g", "0.6", "-r", "22050",
                    "-F", wav, SOUND_FONT, mid], check=True,
                   capture_output=True)


def key(name):
    """A note's MIDI key: "A#5" is 82."""
    steps = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}
    return (12 * (int(name[-1]) + 1) + steps[name[0]] +
            (1 if name[1] == "#" else 0))


# Chords voiced where the keypad's tones are. Equal temperament puts G5
# 1.8 % above 770 Hz, G#5 2.5 % below 852, A#5 0.9 % below 941, E6 1.3 %
# below 1336, G#6 1.7 % above 1633 Hz: most of these chords hold a note near
# a row tone and one near a column tone. None holds a key's own pair within
# 1 % (F5 or A#5 with F#6), which is that key to any receiver.
CHORDS = [["C5", "E5", "G5", "C6", "E6"], ["F5", "A5", "C6", "E6"],
          ["C5", "G5", "A#5", "E6"], ["E5", "G#5", "B5", "E6"],
          ["A4", "A5", "C6", "E6"], ["G5", "B5", "D6", "G6"],
          ["A#4", "A#5", "D6", "F6"], ["D5", "F5", "A5", "D6"],
          ["C5", "G5", "E6", "G#6"], ["F5", "C6", "G#6"],
          ["G5", "C6", "E6"], ["A#5", "D6", "G#6"]]


def chords():
    return [(2 * i, 1.9, key(n), 95)
            for i, chord in enumerate(CHORDS) for n in chord]


def duet(seed):
    """Two voices a fifth, a sixth or an octave apart in F major, over the
    keypad's register."""
    rng = np.random.default_rng(seed)
    scale = [key(n) for n in
             ("A#5", "C6", "D6", "E6", "F6", "G6", "G#6")]
    notes, now = [], 0.0
    for _ in range(24):
        length = float(rng.choice([0.5, 1.0, 1.5]))
        top = int(rng.choice(scale))
        notes += [(now, length * 0.95, top, 100),
                  (now, length * 0.95, top - int(rng.choice([7, 8, 9, 12])),
                   90)]
        now += length
    return notes


class Rows(unittest.TestCase):
    """A table of rows written to OUT_DIR/analyze_<class>.md."""
    HEADER = ["row", "truth", "greetbox", "multimon-ng", "SpanDSP"]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="greetbox-line-")
        cls.lines = []

    @classmethod
    def tearDownClass(cls):
        table = "\n".join(["| " + " | ".join(cls.HEADER) + " |",
                           "|" + " --- |" * len(cls.HEADER)] + cls.lines)
        print("\n" + table)
        name = f"analyze_{cls.__name__.lower()}.md"
        with open(os.path.join(at.OUT_DIR, name), "w") as f:
            f.write(table + "\n")
        cls.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def line(self, *cells):
        self.lines.append("| " + " | ".join(str(c) or "-" for c in cells) +
                          " |")


class OnePressOneReport(Rows):
    HEADER = ["row", "truth", "greetbox", "worst start, end (ms)",
              "multimon-ng", "SpanDSP"]

    def interrupted(self, keys, rate, tone, pause, jump, seed=1):
        """Each key's tone drops out for 10 ms, a quarter, half or three
        quarters in, in turn; with `jump` it comes back with another
        phase, as a lost packet's concealment may."""
        rng = np.random.default_rng(seed)
        x, truth = at.bursts(keys, rate, tone=tone, pause=pause, seed=seed)
        for i, (k, start, end) in enumerate(truth):
            cut = int((start + (end - start) * (i % 3 + 1) / 4) * rate)
            gap = int(0.010 * rate)
            x[cut:cut + gap] = 0
            if jump:
                a, b = cut + gap, int(round(end * rate))
                t = np.arange(b - a) / rate
                fr, fc = at.pair(k)
                x[a:b] = (at.db(-10) * np.sin(2 * np.pi * fr * t +
                                              rng.uniform(0, 6.3)) +
                          at.db(-10) * np.sin(2 * np.pi * fc * t +
                                              rng.uniform(0, 6.3)))
        return x, truth

    def check_rows(self, rows):
        """rows: (name, path, truth, late_end, edges). Every key press found
        once; with `edges` "both" its start within 5 ms and its end within
        5 ms or up to `late_end` later (an echo's tail is the burst's), with
        "start" its start alone; no two reports of one digit overlap, no
        sound over a burst."""
        results = run_rows(lambda r: decode(r[1]), rows)
        for (name, _, truth, late_end, edges), got in zip(rows, results):
            found = got["found"]
            want = "".join(k for k, _, _ in truth)
            start = end = 0.0
            if len(found) == len(truth):
                for e, (_, s, t) in zip(found, truth):
                    start = max(start, abs(e["start"] - s))
                    end = max(end, max(t - e["end"], e["end"] - t - late_end,
                                       0))
            over = [s for s in got["sounds"] if any(
                s["start"] < b["end"] and b["start"] < s["end"]
                for b in found)]
            self.line(name, want, digits(found),
                      f"{start * 1000:.1f}, {end * 1000:.1f}", got["mm"],
                      got["sd"])
            with self.subTest(row=name):
                self.assertEqual(digits(found), want, found)
                self.assertEqual(at.overlapping(found), [], found)
                self.assertEqual(over, [], found)
                # The JSON rounds to 1 ms.
                if edges:
                    self.assertLessEqual(start, at.EDGE_TOLERANCE + 0.0005,
                                         found)
                if edges == "both":
                    self.assertLessEqual(end, at.EDGE_TOLERANCE + 0.0005,
                                         found)

    def test_each_key_press_is_one_report(self):
        rows = []
        for jump in (False, True):
            x, truth = self.interrupted("123456789*0#", 8000, 0.2, 0.1, jump)
            path = self.path(f"dropout-{jump}.wav")
            at.write_wav(path, x, 8000)
            rows.append((f"200 ms tones, a 10 ms dropout in each"
                         f"{', back with another phase' if jump else ''}",
                         path, truth, 0, "both"))
        # A dropout never joins two presses of one key 40 ms apart.
        x, truth = self.interrupted("5555", 8000, 0.1, 0.04, True, seed=2)
        path = self.path("dropout-5555.wav")
        at.write_wav(path, x, 8000)
        rows.append(("5555: 100 ms tones 40 ms apart, a 10 ms dropout in "
                     "each", path, truth, 0, "both"))

        x, truth = at.bursts("147*2580369#", 8000, low=-12, high=-12)
        at.write_wav(self.path("call.wav"), x, 8000)
        echo = x.copy()
        delay = int(0.030 * 8000)
        echo[delay:] += at.db(-12) * x[:-delay]
        at.write_wav(self.path("echo.wav"), echo, 8000)
        rows.append(("echo at -12 dB, 30 ms later", self.path("echo.wav"),
                     truth, 0.030, "both"))
        # Room reverb (sox: reverberance 50 %, HF damping 50 %, room scale
        # 100 %) rings on through the 80 ms pause: the starts are the truth.
        at.sox(self.path("call.wav"), self.path("reverb.wav"), "reverb",
               "50", "50", "100")
        rows.append(("room reverb", self.path("reverb.wav"), truth, 0,
                     "start"))
        # Opus at its lowest rate keeps the digits but not the edges.
        coded = self.path("call-6k.opus")
        decoded = self.path("call-opus-6k.wav")
        for cmd in (["opusenc", "--quiet", "--bitrate", "6",
                     self.path("call.wav"), coded],
                    ["opusdec", "--quiet", "--rate", "8000", coded,
                     decoded]):
            subprocess.run(cmd, check=True, capture_output=True)
        rows.append(("Opus 6 kbit/s, 80 ms tones", decoded, truth, 0, None))
        path, truth, _ = device_call(self, "opus")
        rows.append(("the device's greeting and 999 through Opus 6 kbit/s",
                     path, truth, 0, None))
        # A voice that begins over a long burst's last 100 ms ends the run
        # while the tones go on under it: still one key press.
        rate = 16000
        x, truth = at.bursts("9", rate, tone=0.6, pause=0.1)
        speak(self.path("voice.wav"), "en+m3", 50, "Hello, is anyone there?")
        voice = np.frombuffer(at.raw_mono(self.path("voice.wav"), rate),
                              "<i2") / 32768
        at_s = int((truth[0][1] + 0.5) * rate)
        mixed = np.zeros(at_s + len(voice))
        mixed[:len(x)] = x
        mixed[at_s:] += 0.5 * voice
        at.write_wav(self.path("talk-over.wav"), mixed, rate)
        rows.append(("a voice over a 600 ms burst's last 100 ms",
                     self.path("talk-over.wav"), truth, 0, "start"))
        self.check_rows(rows)


def device_call(test, how):
    """A greeting (espeak-ng) and three 600 ms bursts of 9, 120 ms apart,
    1 s after it, as the device sends them (stereo 16-bit 44.1 kHz, each
    tone at half of full scale), then made 8-bit (sox dithers) or sent
    through Opus at 6 kbit/s. Returns the path, the truth and the
    greeting's span in seconds."""
    rate = 44100
    speech = test.path("greeting-speech.wav")
    speak(speech, "en+f3", 60, "Hello, you have reached the test line. "
          "Please hold.")
    g = np.frombuffer(at.raw_mono(speech, rate), "<i2") / 32768 * 0.7
    loud = np.flatnonzero(np.abs(g) > 0.001)
    lead = 0.3
    span = (lead + loud[0] / rate, lead + (loud[-1] + 1) / rate)
    parts = [np.zeros(int(lead * rate)), g, np.zeros(rate)]
    truth = []
    at_s = (len(parts[0]) + len(g) + rate) / rate
    fr, fc = at.pair("9")
    t = np.arange(int(0.6 * rate)) / rate
    for _ in range(3):
        parts += [0.5 * np.sin(2 * np.pi * fr * t) +
                  0.5 * np.sin(2 * np.pi * fc * t),
                  np.zeros(int(0.12 * rate))]
        truth.append(("9", at_s, at_s + 0.6))
        at_s += 0.72
    parts.append(np.zeros(int(0.4 * rate)))
    x = np.concatenate(parts)
    clean = test.path("device.wav")
    at.write_wav(clean, np.repeat(x, 2) * 0.9999, rate, channels=2)
    if how == "clean":
        return clean, truth, span
    if how == "8-bit":
        path = test.path("device-8bit.wav")
        at.sox(clean, "-b", "8", path)
        return path, truth, span
    coded, path = test.path("device.opus"), test.path("device-opus.wav")
    for cmd in (["opusenc", "--quiet", "--bitrate", "6", clean, coded],
                ["opusdec", "--quiet", "--rate", "48000", coded, path]):
        subprocess.run(cmd, check=True, capture_output=True)
    return path, truth, span


class TalkOff(Rows):
    HEADER = ["row", "truth", "greetbox at 4 alignments",
              "multimon-ng at 4", "SpanDSP at 4"]

    TEXT = {
        "en": "Thank you for calling. Please hold the line, your call is "
              "important to us. Press nine for more options.",
        "de": "Vielen Dank für Ihren Anruf. Bitte bleiben Sie in der "
              "Leitung, wir sind gleich für Sie da.",
        "fr": "Merci de votre appel. Veuillez patienter, un conseiller va "
              "vous répondre.",
        "es": "Gracias por llamar. Por favor, espere en línea, su llamada "
              "es importante para nosotros.",
        "it": "Grazie per aver chiamato. Resti in linea, la sua chiamata è "
              "importante per noi.",
        "pt": "Obrigado por ligar. Por favor, aguarde na linha.",
        "ru": "Спасибо за звонок. Пожалуйста, оставайтесь на линии.",
        "cmn": "感谢您的来电。请不要挂机，我们马上为您服务。",
        "ja": "お電話ありがとうございます。そのまま お待ちください。",
        "hi": "कॉल करने के लिए धन्यवाद। कृपया लाइन पर बने रहें।",
        "ar": "شكرا لاتصالك. يرجى البقاء على الخط.",
        "sv": "Tack för att du ringer. Var vänlig vänta kvar i luren.",
        "fi": "Kiitos soitostasi. Olkaa hyvä ja odottakaa hetki.",
        "pl": "Dziękujemy za telefon. Prosimy czekać na połączenie.",
        "tr": "Aradığınız için teşekkürler. Lütfen hatta kalın.",
        "vi": "Cảm ơn bạn đã gọi. Vui lòng giữ máy.",
        "ko": "전화해 주셔서 감사합니다. 잠시만 기다려 주십시오.",
        "el": "Ευχαριστούμε για την κλήση σας. Παρακαλώ περιμένετε.",
        "hu": "Köszönjük a hívását. Kérjük, tartsa a vonalat.",
        "nl": "Bedankt voor het bellen. Blijf aan de lijn alstublieft.",
    }
    # (language, espeak-ng variant, pitch 0-99): the high voices first, those
    # whose harmonics came nearest a keypad pair.
    VOICES = [("en-us", "f4", 99), ("en", "Tweaky", 99), ("en", "m3", 99),
              ("fi", "klatt", 99), ("en", "f5", 99), ("en", "f2", 99),
              ("de", "f2", 80), ("fr", "f3", 95), ("es", "f4", 60),
              ("it", "f5", 99), ("pt", "m1", 50), ("ru", "m2", 30),
              ("cmn", "m3", 70), ("ja", "m4", 99), ("hi", "m5", 20),
              ("ar", "m6", 85), ("sv", "m7", 40), ("pl", "klatt2", 75),
              ("tr", "klatt3", 90), ("vi", "croak", 50),
              ("ko", "whisperf", 60), ("el", "Annie", 99),
              ("hu", "anika", 99), ("nl", "belinda", 88), ("en", "f1", 99)]
    MUSIC = [("choir aahs, chords", 52, chords),
             ("voice oohs, chords", 53, chords),
             ("string ensemble, chords", 48, chords),
             ("church organ, chords", 19, chords),
             ("warm pad, chords", 89, chords),
             ("flute duet", 73, lambda: duet(1)),
             ("violin duet", 40, lambda: duet(2)),
             ("trumpet duet", 56, lambda: duet(3)),
             ("clarinet duet", 71, lambda: duet(4)),
             ("piano duet", 0, lambda: duet(5)),
             ("ocarina duet", 79, lambda: duet(6)),
             ("soprano sax duet", 64, lambda: duet(7))]

    def aligned(self, source):
        """The source at each alignment, decoded."""
        out = []
        for a in ALIGNMENTS:
            path = f"{source[:-4]}-{a}.wav"
            shifted(source, path, a)
            out.append(decode(path))
        return out

    def check_rows(self, rows, make):
        results = run_rows(lambda r: self.aligned(make(r)), rows)
        for (name, *_), got in zip(rows, results):
            ours = [digits(g["found"]) or "-" for g in got]
            self.line(name, "-", " / ".join(ours),
                      " / ".join(g["mm"] or "-" for g in got),
                      " / ".join(g["sd"] or "-" for g in got))
            with self.subTest(row=name):
                self.assertEqual(ours, ["-"] * len(ALIGNMENTS),
                                 [g["found"] for g in got])

    def test_no_digit_in_speech(self):
        def make(voice):
            lang, variant, pitch = voice
            path = self.path(f"speech-{lang}-{variant}-{pitch}.wav")
            speak(path, f"{lang}+{variant}", pitch,
                  self.TEXT.get(lang, self.TEXT.get(lang[:2])))
            return path
        self.check_rows(
            [(f"speech, {lang}+{variant} pitch {pitch}", (lang, variant, pitch))
             for lang, variant, pitch in self.VOICES],
            lambda row: make(row[1]))

    def test_no_digit_in_music(self):
        def make(piece):
            _, program, notes = piece
            mid = self.path(f"music-{program}.mid")
            midi_file(mid, program, notes())
            render(mid, mid[:-4] + ".wav")
            return mid[:-4] + ".wav"
        self.check_rows([(name, (name, program, notes))
                         for name, program, notes in self.MUSIC],
                        lambda row: make(row[1]))


class NoiseFloor(Rows):
    HEADER = ["row", "truth", "greetbox", "sound segments: in all, outside "
              "the greeting", "floor, noise (dBFS)", "multimon-ng",
              "SpanDSP"]

    def test_no_sound_segment_in_dither_or_a_codecs_tails(self):
        rows = [(f"the device's greeting and 999{label}",
                 *device_call(self, how))
                for how, label in (("clean", ""), ("8-bit", ", 8-bit dithered"),
                                   ("opus", ", Opus 6 kbit/s"))]
        x, truth = at.bursts("147*2580369#", 8000, low=-12, high=-12)
        at.write_wav(self.path("call.wav"), x, 8000)
        at.sox(self.path("call.wav"), "-b", "8", self.path("call-8bit.wav"))
        rows.append(("12 digits, 8 kHz, 8-bit dithered",
                     self.path("call-8bit.wav"), truth, None))
        coded = self.path("call.opus")
        for cmd in (["opusenc", "--quiet", "--bitrate", "6",
                     self.path("call.wav"), coded],
                    ["opusdec", "--quiet", "--rate", "8000", coded,
                     self.path("call-opus.wav")]):
            subprocess.run(cmd, check=True, capture_output=True)
        rows.append(("12 digits, 8 kHz, Opus 6 kbit/s",
                     self.path("call-opus.wav"), truth, None))
        results = run_rows(lambda r: decode(r[1]), rows)
        for (name, path, truth, span), got in zip(rows, results):
            doc = got["doc"]
            floor = doc["floor_dbfs"]
            # Sound only where the greeting is: none in the silence around
            # it, in the dither or in what the codec leaves after a burst.
            lo, hi = span if span else (0, 0)
            outside = [s for s in got["sounds"]
                       if s["start"] < lo - 0.010 or s["end"] > hi + 0.100]
            noise = doc["noise_dbfs"]
            self.line(name, "".join(k for k, _, _ in truth),
                      digits(got["found"]),
                      f"{len(got['sounds'])}, {len(outside)}",
                      f"{floor}, {'-' if noise is None else noise}",
                      got["mm"], got["sd"])
            with self.subTest(row=name):
                self.assertEqual(digits(got["found"]),
                                 "".join(k for k, _, _ in truth))
                self.assertEqual(outside, [], got["sounds"])
                for s in got["sounds"]:
                    self.assertGreaterEqual(
                        20 * np.log10(s["peak"] / 32768), floor, s)
                if span:
                    self.assertTrue(got["sounds"], "the greeting is sound")
                if "8-bit" in name:
                    # The noise is the dither, measured as numpy does.
                    x, rate = read_mono(path)
                    quiet = x[int(0.05 * rate):int(0.25 * rate)]
                    dither = 20 * np.log10(np.sqrt(np.mean(quiet ** 2)))
                    self.assertAlmostEqual(noise, dither, delta=2)
                    self.assertGreaterEqual(floor, dither + 6)


if __name__ == "__main__":
    at.GREETBOX, at.SPANDSP_DTMF, at.OUT_DIR = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
