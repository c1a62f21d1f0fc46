#!/usr/bin/python3
"""Greetings as users have them, uploaded with `greetbox upload` to the
virtual device and played on the simulated board.

Each row of the table is a file made here (with numpy, sox and opus-tools)
in a format the board does not play as it is. After the upload the card
file must play on the board at once (greetbox-device's scenario mode plays
it at gain 1.0 and records the stream: the greeting in the recording must
be the card file's samples, exactly), and the card file must match the
source resampled to 44100 Hz independently of the client (decoded by sox or
opusdec, resampled by scipy with a Kaiser FIR of its own): at least 60 dB
SNR over 100-3400 Hz. Lossy sources (Opus, MP3) are compared with their
bitstream as the other decoder makes it, allowing for a decoder that trims
the codec's delay differently. Each row prints what the client said and the
SNR it reached.

A second test plays files inspect calls late (chunks before the data) and
checks that the device's sequence does what inspect says it does.

Usage: upload_test.py GREETBOX GREETBOX_DEVICE [unittest arguments]
"""
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np
from scipy.signal import firwin, resample_poly

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "support"))
from greetbox_support import Device, le16  # noqa: E402

GREETBOX = DEVICE = ""
RATE = 44100
BAND = (100, 3400)


def signal_at(rate, seconds, channels):
    """Tones across the telephone band, a different set in each channel,
    faded in and out over 10 ms; about -6 dBFS at their peaks."""
    t = np.arange(int(round(seconds * rate))) / rate
    sets = [((310, 0.20), (1020, 0.20), (2490, 0.12)),
            ((440, 0.18), (1730, 0.18), (3010, 0.10))]
    x = np.stack([sum(a * np.sin(2 * np.pi * f * t + k)
                      for k, (f, a) in enumerate(sets[c]))
                  for c in range(channels)], axis=1)
    fade = np.minimum(1, np.minimum(t, t[-1] - t) / 0.010)
    return x * (0.5 - 0.5 * np.cos(np.pi * fade))[:, None]


def sox(*args):
    subprocess.run(["sox"] + [str(a) for a in args], check=True,
                   capture_output=True, timeout=60)


def from_floats(x, rate, out, *encoding):
    """Writes x (frames x channels, full scale 1.0) through sox."""
    raw = out + ".f32"
    x.astype("<f4").tofile(raw)
    sox("-t", "f32", "-r", rate, "-c", x.shape[1], raw, *encoding, out)
    os.unlink(raw)


def wav_with_chunk(x, rate, out, chunk_bytes):
    """16-bit PCM WAV with a LIST chunk of chunk_bytes before "data"."""
    s = np.clip(np.round(x * 32768), -32768, 32767).astype("<i2").tobytes()
    ch = x.shape[1]
    fmt = struct.pack("<HHIIHH", 1, ch, rate, rate * 2 * ch, 2 * ch, 16)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt +
            b"LIST" + struct.pack("<I", chunk_bytes) + b"\0" * chunk_bytes +
            b"data" + struct.pack("<I", len(s)) + s)
    with open(out, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def decoded(path, rate):
    """The source as sox (or opusdec, for Opus) decodes it: floats at its
    own rate, frames x channels."""
    if path.endswith(".opus"):
        raw = path + ".raw"
        subprocess.run(["opusdec", "--quiet", "--rate", str(rate), "--float",
                        path, raw], check=True, capture_output=True,
                       timeout=60)
        ch = 1
    else:
        raw = path + ".f32"
        sox(path, "-t", "f32", "-e", "floating-point", raw)
        ch = int(subprocess.run(["soxi", "-c", path], capture_output=True,
                                text=True, check=True).stdout)
    x = np.fromfile(raw, "<f4").reshape(-1, ch)
    os.unlink(raw)
    return x


def resampled(x, rate):
    """x at 44100 Hz by scipy's polyphase resampler with a Kaiser FIR
    (beta 12, about 120 dB) flat to 94 % of the lower Nyquist frequency."""
    g = math.gcd(RATE, rate)
    up, down = RATE // g, rate // g
    if up == down:
        return x
    edge = 0.5 * min(rate, RATE)
    width = 0.1 * edge
    beta = 12.0
    attenuation = beta / 0.1102 + 8.7
    taps = int((attenuation - 7.95) /
               (2.285 * 2 * np.pi * width / (rate * up))) | 1
    h = firwin(taps, 0.94 * edge, window=("kaiser", beta), fs=rate * up)
    return resample_poly(x, up, down, axis=0, window=h)


def band(x):
    X = np.fft.rfft(x, axis=0)
    f = np.fft.rfftfreq(len(x), 1 / RATE)
    X[(f < BAND[0]) | (f > BAND[1])] = 0
    return np.fft.irfft(X, len(x), axis=0)


def snr_db(got, ref, lag=0):
    """SNR of got against ref over the band, 20 ms from either end, with
    got shifted by `lag` frames."""
    n = min(len(got) - max(lag, 0), len(ref) + min(lag, 0))
    m = int(0.020 * RATE)
    g = got[max(lag, 0):max(lag, 0) + n][m:n - m]
    r = ref[max(-lag, 0):max(-lag, 0) + n][m:n - m]
    r_band, e_band = band(r), band(g - r)
    noise = np.sum(e_band ** 2)
    return 10 * np.log10(np.sum(r_band ** 2) / noise) if noise else math.inf


def best_lag(got, ref, limit):
    """The shift of got, within +-limit frames, that matches ref best."""
    a, b = got[:, 0], ref[:, 0]
    n = min(len(a), len(b)) - 2 * limit
    scores = [np.dot(a[limit + k:limit + k + n], b[limit:limit + n])
              for k in range(-limit, limit + 1)]
    return int(np.argmax(scores)) - limit


def card_samples(path):
    with wave.open(path) as w:
        assert w.getframerate() == RATE and w.getsampwidth() == 2, path
        ch = w.getnchannels()
        s = np.frombuffer(w.readframes(w.getnframes()), "<i2")
    return s.reshape(-1, ch)


def played(card, name, seconds, tmp):
    """The stream of the simulated board playing `name` from `card` at
    gain 1.0 ("V" 255, "F" name, "A"), as frames x 2."""
    script = os.path.join(tmp, "play.script")
    with open(script, "w") as f:
        f.write("200 send hex 56 FF\n")
        f.write("300 send hex %s\n" % " ".join(
            "%02X" % b for b in b"F" + le16(len(name)) + name.encode()))
        f.write('400 send "A"\n')
    rec = os.path.join(tmp, "played.wav")
    subprocess.run([DEVICE, "--script", script, "--card", card, "--until",
                    str(int(400 + 1000 * seconds + 1000)), "--record", rec],
                   check=True, capture_output=True, timeout=120)
    return card_samples(rec)


def make_rows(tmp):
    """(label, file, source rate, lossy) for each row."""
    rows = []

    def add(label, name, rate, seconds, channels, *encoding, lossy=False):
        path = os.path.join(tmp, name)
        from_floats(signal_at(rate, seconds, channels), rate, path, *encoding)
        rows.append((label, path, rate, lossy))

    add("8 kHz u-law", "ulaw8k.wav", 8000, 2.31, 1, "-e", "u-law")
    add("16 kHz 16-bit", "pcm16k.wav", 16000, 1.0, 1, "-b", "16")
    add("22.05 kHz 16-bit", "pcm22k.wav", 22050, 1.0, 1, "-b", "16")
    add("48 kHz 24-bit", "pcm48k24.wav", 48000, 1.0, 1, "-b", "24")
    add("44.1 kHz float", "float.wav", 44100, 1.0, 1, "-e", "floating-point",
        "-b", "32")
    add("48 kHz stereo", "stereo48k.wav", 48000, 1.0, 2, "-b", "16")
    chunked = os.path.join(tmp, "chunk64k.wav")
    wav_with_chunk(signal_at(RATE, 1.0, 1), RATE, chunked, 65536)
    rows.append(("64 KB chunk before data", chunked, RATE, False))
    add("96 kHz FLAC 24-bit", "hires.flac", 96000, 1.0, 1, "-b", "24")
    add("8 kHz A-law", "alaw8k.wav", 8000, 1.0, 1, "-e", "a-law")
    add("MP3 at 128 kbit/s", "song.mp3", 44100, 1.0, 1, "-C", "128",
        lossy=True)
    opus_src = os.path.join(tmp, "opus-src.wav")
    from_floats(signal_at(48000, 1.0, 1), 48000, opus_src, "-b", "16")
    opus = os.path.join(tmp, "call.opus")
    subprocess.run(["opusenc", "--quiet", "--bitrate", "64", opus_src, opus],
                   check=True, capture_output=True, timeout=60)
    rows.append(("Ogg Opus at 64 kbit/s", opus, 48000, True))
    return rows


class Table(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="greetbox-upload-")
        self.card = os.path.join(self.tmp, "card")
        os.mkdir(self.card)
        self.device = Device.in_folder(DEVICE, self.tmp, self.card)
        self.addCleanup(self.cleanup)

    def cleanup(self):
        self.device.stop(signal.SIGTERM)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def upload(self, path, name):
        r = subprocess.run([GREETBOX, "--port", self.device.port, "upload",
                            path, "--as", name], capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_every_row_converts_plays_and_matches_its_source(self):
        rows = make_rows(self.tmp)
        report = []
        for label, path, rate, lossy in rows:
            with self.subTest(label):
                name = "row%d.wav" % len(report)
                said = self.upload(path, name)
                converted = re.search(r"converted: (.*)", said)
                self.assertIsNotNone(converted, said)
                card_file = os.path.join(self.card, name)
                inspect = json.loads(subprocess.run(
                    [GREETBOX, "inspect", "--json", card_file],
                    capture_output=True, text=True, check=True).stdout)
                self.assertTrue(inspect["plays_as_is"], inspect)

                # The board plays the card file's samples, unchanged.
                got = card_samples(card_file)
                stream = played(self.card, name, len(got) / RATE, self.tmp)
                start = int(np.argmax(np.any(stream != 0, axis=1)))
                first = int(np.argmax(np.any(got != 0, axis=1)))
                heard = stream[start - first:start - first + len(got)]
                want = got if got.shape[1] == 2 else np.repeat(got, 2, axis=1)
                self.assertTrue(np.array_equal(heard, want),
                                "the board did not play the card file")

                ref = resampled(decoded(path, rate), rate)
                self.assertEqual(got.shape[1], ref.shape[1])
                x = got / 32768.0
                lag = best_lag(x, ref, 3000) if lossy else 0
                snr = snr_db(x, ref, lag)
                length = len(got) / RATE
                report.append("%-24s %-62s %s%s" % (
                    label, converted.group(1),
                    "SNR %5.1f dB" % snr if snr < math.inf else "exact",
                    ", lag %d frames" % lag if lossy else ""))
                self.assertGreaterEqual(snr, 60)
                if lossy:
                    self.assertAlmostEqual(length, len(ref) / RATE,
                                           delta=0.030)
                else:
                    self.assertEqual(len(got), len(ref))
        print("\n" + "\n".join(report))

    def test_late_start_does_what_inspect_says(self):
        """Chunks before the data: inspect's verdict on the sequence,
        against the device's trace of "G" (the player's start against the
        pause that follows the greeting)."""
        x = signal_at(RATE, 0.5, 1)
        # 17500 bytes put the data in the 35th piece: the sound starts
        # 98.7 to 101.6 ms after "play", about when the device stops
        # waiting.
        for chunk, moves_on in ((65536, "yes"), (17500, "maybe"),
                                (8192, "no")):
            with self.subTest(chunk=chunk):
                name = "late%d.wav" % chunk
                path = os.path.join(self.tmp, name)
                wav_with_chunk(x, RATE, path, chunk)
                r = subprocess.run([GREETBOX, "--port", self.device.port,
                                    "upload", "--raw", path],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                said = subprocess.run(
                    [GREETBOX, "inspect", "--json",
                     os.path.join(self.card, name)],
                    capture_output=True, text=True)
                verdict = json.loads(said.stdout)
                # 0 only for a file the board plays at once.
                self.assertEqual(said.returncode,
                                 0 if verdict["plays_as_is"] else 1, said.stderr)
                self.assertEqual(verdict["sequence_moves_on_first"], moves_on)
                script = os.path.join(self.tmp, "g.script")
                with open(script, "w") as f:
                    f.write("300 send hex %s\n" % " ".join(
                        "%02X" % b for b in
                        b"F" + le16(len(name)) + name.encode()))
                    f.write('400 send "G"\n')
                trace = os.path.join(self.tmp, "g.jsonl")
                subprocess.run([DEVICE, "--script", script, "--card",
                                self.card, "--until", "2000", "--trace",
                                trace], check=True, capture_output=True,
                               timeout=60)
                with open(trace) as f:
                    events = [json.loads(l) for l in f]
                play = next(e["t_us"] for e in events if e["ev"] == "play")
                sounds = next(e["t_us"] for e in events
                              if e["ev"] == "playing" and e["value"])
                gap = next(e["t_us"] for e in events
                           if e["ev"] == "state" and e["state"] == "GAP")
                # The player reaches the data in the period inspect names:
                # the first period ends within one period of "play".
                beyond = (sounds - play) / 1000 - verdict["start_late_ms"]
                self.assertGreater(beyond, 0)
                self.assertLessEqual(beyond, 1000 * 128 / RATE + 0.05)
                if moves_on == "yes":
                    self.assertLess(gap, sounds)
                elif moves_on == "no":
                    self.assertGreater(gap, sounds)


if __name__ == "__main__":
    GREETBOX, DEVICE = sys.argv[1:3]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
