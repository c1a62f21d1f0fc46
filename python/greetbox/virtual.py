"""The virtual device as a context manager: greetbox-device started on
paths of its own, ready once it answers, stopped whatever happens."""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from .device import Device
from .errors import NoDevice
from .programs import find_program, sample_card

_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """In the device's process before it runs: SIGTERM when the process
    that started it ends, so that no device outlives a test run that was
    killed."""
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class VirtualDevice:
    """greetbox-device in real time, its port, stream and card in a private
    folder of its own.

        with VirtualDevice() as device:
            device.play()

    `card`: a folder to use as the card (uploads land there); by default a
    copy of the repository's sample card, made in the private folder. False
    for no card at all. `args`: more arguments for greetbox-device (such as
    ["--verbose"]). `build`: the build folder to take the programs from
    (default: $GREETBOX_BUILD, PATH, then the repository's build folder).
    `ready_timeout`: seconds the device has to answer a ping once started.
    The folder and everything in it go when the device stops, unless `keep`.
    """

    def __init__(self, card=None, args=(), build=None, ready_timeout=10.0,
                 keep=False):
        self._card_given = card
        self._args = list(args)
        self._build = build
        self._ready_timeout = ready_timeout
        self._keep = keep
        self.folder = None
        self.device = None
        self.process = None

    # The paths, once started.
    @property
    def port(self):
        return self.folder / "ttyGB"

    @property
    def audio(self):
        return self.folder / "audio"

    @property
    def card(self):
        if self._card_given is False:
            return None
        return Path(self._card_given) if self._card_given else self.folder / "card"

    def log(self):
        """What the device wrote to its standard error so far."""
        try:
            return (self.folder / "device.log").read_text(errors="replace")
        except (OSError, TypeError):
            return ""

    def start(self):
        """Starts the device and returns its Device once it answers."""
        exe = find_program("greetbox-device", self._build)
        client = find_program("greetbox", self._build)
        self.folder = Path(tempfile.mkdtemp(prefix="greetbox-"))
        try:
            if self._card_given is None:
                shutil.copytree(sample_card(self._build), self.card)
            argv = [exe, "--port", str(self.port), "--audio", str(self.audio)]
            argv += ["--card", str(self.card)] if self.card else ["--no-card"]
            with open(self.folder / "device.log", "w") as log:
                self.process = subprocess.Popen(
                    argv + self._args, stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL, stderr=log,
                    preexec_fn=_die_with_parent)
            self.device = Device(self.port, self.audio, client)
            self._wait_ready()
        except BaseException:
            self.stop()
            raise
        return self.device

    def _wait_ready(self):
        deadline = time.monotonic() + self._ready_timeout
        while not self.port.exists():
            if self.process.poll() is not None:
                raise NoDevice("greetbox-device ended with status %d before "
                               "it was ready:\n%s" %
                               (self.process.returncode, self.log()))
            if time.monotonic() > deadline:
                raise NoDevice("greetbox-device made no port within %s s:\n%s"
                               % (self._ready_timeout, self.log()))
            time.sleep(0.01)
        try:
            self.device.wait(max(0.1, deadline - time.monotonic()))
        except NoDevice as e:
            raise NoDevice("%s\n%s" % (e, self.log())) from None

    def stop(self):
        """Stops the device (SIGTERM, SIGKILL after 10 s) and removes its
        folder. Returns its exit status; None when it never started."""
        status = None
        if self.process:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            status = self.process.returncode
            self.process = None
        if self.folder and not self._keep:
            shutil.rmtree(self.folder, ignore_errors=True)
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
