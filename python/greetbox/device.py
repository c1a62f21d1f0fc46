"""A greetbox on its serial port, a board or a virtual device.

The settings and playback requests go over the port with pyserial, as the
greetbox client sends them: the port is held exclusively for each request,
stale input is dropped first, and a command the device never answers is
followed by a ping that confirms it. Uploading (with its conversion to what
the board plays), recording and analysing run the greetbox client.
"""
import json
import re
import subprocess
import time

import serial

from .errors import BY_STATUS, DeviceRefused, NoDevice, UsageError
from .programs import find_program

# How long each request waits for its reply: longer than the device can
# take to give it (its reads' time-outs), as the client waits.
PING_TIMEOUT = 2.0
DIGIT_OR_VOLUME_TIMEOUT = 2.5
SELECT_TIMEOUT = 18.0

MAX_NAME = 63
KEYPAD = "0123456789*#"


def _name_bytes(name):
    raw = name.encode() if isinstance(name, str) else bytes(name)
    if not 1 <= len(raw) <= MAX_NAME:
        raise UsageError('name "%s" is %d bytes long; a name has 1 to %d bytes'
                         % (name, len(raw), MAX_NAME))
    if b"\0" in raw:
        raise UsageError("a name cannot contain a zero byte")
    return raw


def volume_level(volume):
    """The level byte for a volume: an int 0-255 is a level, a float 0.0-1.0
    a gain, a string as the client takes it ("179", "0.7", "70%")."""
    bad = UsageError('volume "%s" is out of range; use a level 0 to 255, a '
                     'gain 0.0 to 1.0, or a percentage 0%% to 100%%' % volume)
    if isinstance(volume, bool):
        raise bad
    if isinstance(volume, str):
        text = volume.strip()
        try:
            if text.endswith("%"):
                volume = float(text[:-1]) / 100.0
            elif "." in text:
                volume = float(text)
            else:
                volume = int(text)
        except ValueError:
            raise bad from None
    if isinstance(volume, int):
        if not 0 <= volume <= 255:
            raise bad
        return volume
    if isinstance(volume, float) and 0.0 <= volume <= 1.0:
        return int(volume * 255.0 + 0.5)
    raise bad


def run_client(args, program=None, timeout=None):
    """Runs the greetbox client with `args`; its standard output. Its exit
    statuses become this package's errors, with the client's message."""
    exe = program or find_program("greetbox")
    try:
        r = subprocess.run([exe] + [str(a) for a in args], capture_output=True,
                           text=True, stdin=subprocess.DEVNULL,
                           timeout=timeout)
    except subprocess.TimeoutExpired:
        raise NoDevice("greetbox %s: no end after %s s" %
                       (" ".join(map(str, args)), timeout)) from None
    if r.returncode != 0:
        message = r.stderr.strip()
        if message.startswith("greetbox: "):
            message = message[len("greetbox: "):]
        raise BY_STATUS.get(r.returncode, NoDevice)(message or "greetbox %s "
                                                    "exited with status %d" %
                                                    (args[0], r.returncode))
    return r.stdout


def analyze(path, channel=None, program=None):
    """The timeline of a recording, as `greetbox analyze --json` gives it:
    a dict with "digits" (the bursts' digits in order), "events" (each sound
    segment and burst with "type", "start", "end", "length", "gap", "peak",
    and for a burst "digit", "row_hz", "col_hz" and the tones as measured),
    "duration", "peak" and the file's format."""
    args = ["analyze", path, "--json"]
    if channel is not None:
        args += ["--channel", channel]
    return json.loads(run_client(args, program))


class Device:
    """A greetbox at serial port `port`, its audio stream at `audio` (as
    `greetbox record --audio` takes it; None for the client's default)."""

    def __init__(self, port, audio=None, client=None):
        self.port = str(port)
        self.audio = None if audio is None else str(audio)
        self._client = client

    def __repr__(self):
        return "Device(%r, audio=%r)" % (self.port, self.audio)

    @property
    def client(self):
        """The greetbox program this device's uploads, recordings and
        analyses run."""
        if self._client is None:
            self._client = find_program("greetbox")
        return self._client

    # ---- Requests on the port ----

    def _open(self):
        try:
            return serial.Serial(self.port, 115200, timeout=0,
                                 exclusive=True)
        except serial.SerialException as e:
            text = str(e)
            if "lock" in text or "busy" in text.lower():
                raise NoDevice("port busy: another program holds %s" %
                               self.port) from None
            raise NoDevice("no device at %s: %s" % (self.port, text)) from None

    def _exchange(self, request, timeout, what):
        """Sends `request` and returns the reply byte (as a str)."""
        with self._open() as s:
            s.reset_input_buffer()
            # No flush: tcdrain would wait for a device that reads nothing.
            s.write(request)
            s.timeout = timeout
            reply = s.read(1)
        if not reply:
            raise NoDevice("%s: no answer from %s" % (what, self.port))
        return reply.decode("latin-1")

    def _expect(self, reply, wanted, what):
        if reply == "e" or reply == "E":
            raise DeviceRefused('%s: the device refused it (reply "%s")' %
                                (what, reply))
        if reply != wanted:
            raise DeviceRefused("%s: unexpected reply %r from the device" %
                                (what, reply))

    def ping(self):
        """Seconds from "P" to its "p"."""
        start = time.monotonic()
        self._expect(self._exchange(b"P", PING_TIMEOUT, "ping"), "p", "ping")
        return time.monotonic() - start

    def wait(self, timeout=10.0):
        """Until the device answers a ping (its port may appear meanwhile);
        NoDevice with the last reason after `timeout` seconds. Returns the
        seconds it took."""
        start = time.monotonic()
        deadline = start + timeout
        while True:
            try:
                with self._open() as s:
                    s.reset_input_buffer()
                    s.write(b"P")
                    s.timeout = max(0.001, min(PING_TIMEOUT,
                                               deadline - time.monotonic()))
                    if s.read(1) == b"p":
                        return time.monotonic() - start
                last = "no answer"
            except NoDevice as e:
                last = str(e)
            if time.monotonic() + 0.05 >= deadline:
                raise NoDevice("no answer from %s within %s s; last: %s" %
                               (self.port, timeout, last))
            time.sleep(0.05)

    def _act(self, command, what):
        self._expect(self._exchange(command + b"P", PING_TIMEOUT, what), "p",
                     what)

    def play(self):
        """The greeting, then after a 1 s pause the digit's three bursts."""
        self._act(b"G", "play")

    def greeting(self):
        """The greeting alone."""
        self._act(b"A", "greeting")

    def tones(self):
        """The digit's three bursts alone, at once."""
        self._act(b"M", "tones")

    def stop(self):
        """Stops the greeting and the tones."""
        self._act(b"S", "stop")

    def select(self, name):
        """Makes `name` the active greeting (the device does not check that
        the file exists)."""
        raw = _name_bytes(name)
        request = b"F" + len(raw).to_bytes(2, "little") + raw
        self._expect(self._exchange(request, SELECT_TIMEOUT, "select"), "f",
                     "select")

    def digit(self, key):
        """Sets the digit the bursts send: 0-9, * or #."""
        key = str(key)
        if len(key) != 1 or key not in KEYPAD:
            raise UsageError('digit "%s" is not a keypad key; use one of '
                             '0-9, * or #' % key)
        self._expect(self._exchange(b"D" + key.encode(),
                                    DIGIT_OR_VOLUME_TIMEOUT, "digit"), "d",
                     "digit")

    def volume(self, volume):
        """Sets the greeting's volume: a level 0-255 (int), a gain 0.0-1.0
        (float) or a string as the client takes it ("70%"). Returns the
        level sent."""
        level = volume_level(volume)
        self._expect(self._exchange(bytes([ord("V"), level]),
                                    DIGIT_OR_VOLUME_TIMEOUT, "volume"), "v",
                     "volume")
        return level

    # ---- Through the greetbox client ----

    def upload(self, path, name=None, select=False, raw=False):
        """Stores the sound file at `path` on the card as the board plays
        it (converted unless it already plays, or with `raw` as it is).
        Returns the name it is stored under."""
        args = ["--port", self.port, "upload", path]
        if name is not None:
            args += ["--as", name]
        if select:
            args.append("--select")
        if raw:
            args.append("--raw")
        out = run_client(args, self.client)
        m = re.search(r'^uploaded \d+ bytes as "(.*)" in', out, re.MULTILINE)
        return m.group(1) if m else name

    def record(self, seconds, out, play=False, dtmf=True, tones=False):
        """Records `seconds` of the stream into the WAV file `out`; with
        `play` the greeting (and, unless not `dtmf`, the digit) or with
        `tones` the bursts start once the stream flows, so the recording
        holds all of them. Returns `out`."""
        args = ["--port", self.port, "record", seconds, out]
        if self.audio is not None:
            args += ["--audio", self.audio]
        if play:
            args.append("--play")
            if not dtmf:
                args.append("--no-dtmf")
        elif tones:
            args.append("--tones")
        run_client(args, self.client, timeout=seconds + 60)
        return out

    def analyze(self, path, channel=None):
        """analyze() with this device's client."""
        return analyze(path, channel, self.client)
