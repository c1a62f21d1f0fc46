"""The Python package and its pytest plugin: the fixture's virtual device
(started, ready, a digit recorded and analysed, stopped after a failing
test or a killed run), a device given by --greetbox-port, one that does not
answer, and the errors each request can end in.

Run by ctest with the package on PYTHONPATH and GREETBOX_BUILD naming the
build folder."""
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import tty

import pytest

import greetbox

pytest_plugins = ["pytester"]

PLUGIN = ["-p", "greetbox.pytest_plugin"]


class Peer:
    """A device on a pseudo-terminal that answers each request with what
    `answer(bytes so far)` returns (None: nothing), or never."""

    def __init__(self, answer=lambda got: None):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.got = b""
        self.answer = answer
        self.done = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        os.set_blocking(self.master, False)
        while not self.done:
            try:
                chunk = os.read(self.master, 4096)
            except BlockingIOError:
                time.sleep(0.002)
                continue
            except OSError:
                return
            self.got += chunk
            reply = self.answer(self.got)
            if reply:
                os.write(self.master, reply)

    def close(self):
        self.done = True
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)


def processes_using(path):
    """Pids whose command line names `path`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if str(path).encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def test_the_fixture_gives_a_ready_device_that_records_and_analyses_a_digit(
        greetbox_device, tmp_path):
    assert greetbox_device.ping() < 2.0
    greetbox_device.digit("#")
    wav = greetbox_device.record(4, tmp_path / "tones.wav", tones=True)
    report = greetbox_device.analyze(wav)
    assert report["digits"] == "###"
    bursts = [e for e in report["events"] if e["type"] == "dtmf"]
    assert [(b["row_hz"], b["col_hz"]) for b in bursts] == [(941, 1477)] * 3
    assert all(abs(b["length"] - 0.6) < 0.01 for b in bursts)


def test_the_virtual_device_stops_and_its_folder_goes_after_a_failing_test(
        pytester, tmp_path):
    note = tmp_path / "port"
    pytester.makepyfile("""
        def test_fails(greetbox_device):
            open(%r, "w").write(greetbox_device.port)
            assert greetbox_device.ping() < 0
    """ % str(note))
    result = pytester.runpytest_subprocess(*PLUGIN)
    result.assert_outcomes(failed=1)
    port = note.read_text()
    folder = os.path.dirname(port)
    assert not os.path.exists(folder)
    assert processes_using(folder) == []


def test_the_virtual_device_ends_with_a_test_run_that_is_killed(tmp_path):
    note = tmp_path / "port"
    test = tmp_path / "test_sleeps.py"
    test.write_text("import time\n"
                    "def test_sleeps(greetbox_device):\n"
                    "    open(%r, 'w').write(greetbox_device.port)\n"
                    "    time.sleep(60)\n" % str(note))
    run = subprocess.Popen([sys.executable, "-m", "pytest", "-q", *PLUGIN,
                            str(test)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while not (note.exists() and note.read_text()):
        assert run.poll() is None and time.monotonic() < deadline
        time.sleep(0.05)
    folder = os.path.dirname(note.read_text())
    assert processes_using(folder) != []
    run.send_signal(signal.SIGKILL)
    run.wait()
    deadline = time.monotonic() + 10
    while processes_using(folder) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert processes_using(folder) == []
    # The killed run could not remove the folder.
    shutil.rmtree(folder)


def test_greetbox_port_gives_the_tests_that_device_and_its_stream(pytester):
    with greetbox.VirtualDevice() as device:
        pytester.makepyfile("""
            def test_board(greetbox_device, tmp_path):
                assert greetbox_device.port == %r
                greetbox_device.digit("3")
                wav = greetbox_device.record(3, tmp_path / "r.wav", tones=True)
                assert greetbox_device.analyze(wav)["digits"] == "333"
        """ % str(device.port))
        result = pytester.runpytest_subprocess(
            *PLUGIN, "--greetbox-port", device.port, "--greetbox-audio",
            device.audio)
    result.assert_outcomes(passed=1)


def test_a_port_that_does_not_answer_errors_the_test_saying_so(pytester):
    silent = Peer()
    try:
        pytester.makepyfile("""
            def test_board(greetbox_device):
                pass
        """)
        start = time.monotonic()
        result = pytester.runpytest_subprocess(
            *PLUGIN, "--greetbox-port", silent.path, "--greetbox-wait", "0.5")
        took = time.monotonic() - start
    finally:
        silent.close()
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(
        ["*NoDevice: no answer from %s within 0.5 s*" % silent.path])
    assert took < 20
    assert silent.got.startswith(b"P")


def test_each_request_sends_the_clients_bytes_and_raises_on_its_errors():
    answers = {b"P": b"p", b"GP": b"p", b"AP": b"p", b"MP": b"p",
               b"SP": b"p", b"D5": b"d", b"V\xb3": b"v", b"V\x80": b"v",
               b"F\x06\x00hi.wav": b"f"}
    peer = Peer(lambda got: answers.get(got))
    device = greetbox.Device(peer.path)
    try:
        cases = [
            (device.ping, (), b"P"),
            (device.play, (), b"GP"),
            (device.greeting, (), b"AP"),
            (device.tones, (), b"MP"),
            (device.stop, (), b"SP"),
            (device.digit, ("5",), b"D5"),
            (device.volume, ("70%",), b"V\xb3"),
            (device.volume, (0.5,), b"V\x80"),
            (device.select, ("hi.wav",), b"F\x06\x00hi.wav"),
        ]
        for request, args, sent in cases:
            peer.got = b""
            request(*args)
            assert peer.got == sent, request.__name__
        # Refused for their form before anything is sent.
        peer.got = b""
        for request, args, says in [
                (device.select, ("a" * 64,), "a name has 1 to 63 bytes"),
                (device.select, ("",), "a name has 1 to 63 bytes"),
                (device.digit, ("A",), "not a keypad key"),
                (device.volume, (256,), "out of range"),
                (device.volume, ("120%",), "out of range"),
                (device.volume, (1.5,), "out of range")]:
            with pytest.raises(greetbox.UsageError, match=says):
                request(*args)
        assert peer.got == b""
    finally:
        peer.close()
    refusing = Peer(lambda got: b"e")
    try:
        with pytest.raises(greetbox.DeviceRefused, match='reply "e"'):
            greetbox.Device(refusing.path).digit("7")
    finally:
        refusing.close()


def test_client_failures_come_back_as_the_packages_errors(tmp_path,
                                                           monkeypatch):
    device = greetbox.Device(tmp_path / "no-port")
    with pytest.raises(greetbox.NoDevice, match="no device at"):
        device.ping()
    with pytest.raises(greetbox.UsageError, match="not a readable file"):
        device.upload(tmp_path / "missing.wav")
    with pytest.raises(greetbox.UsageError, match="cannot open"):
        greetbox.analyze(tmp_path / "missing.wav")
    monkeypatch.setenv("GREETBOX_BUILD", str(tmp_path / "nowhere"))
    with pytest.raises(greetbox.ProgramNotFound,
                       match="cannot find greetbox-device: looked in "
                       r"\$GREETBOX_BUILD"):
        greetbox.VirtualDevice().start()
