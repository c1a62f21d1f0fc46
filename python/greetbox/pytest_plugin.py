"""The pytest plugin: a fixture `greetbox_device` that gives each test a
ready device.

By default each test gets a virtual device of its own (a copy of the sample
card, private port and stream), stopped after the test whatever its result.
`pytest --greetbox-port PORT` gives the tests the device at PORT instead (a
board, or a virtual device you started), checked to answer first; its
settings carry from test to test. `--greetbox-audio AUDIO` names its stream
as `greetbox record --audio` takes it. `--greetbox-wait SECONDS` (default
10) is how long a device has to answer before the test errors.
"""
import pytest

from .device import Device
from .virtual import VirtualDevice


def pytest_addoption(parser):
    group = parser.getgroup("greetbox")
    group.addoption("--greetbox-port", metavar="PORT",
                    help="test the device at this serial port (a board) "
                    "instead of a virtual device per test")
    group.addoption("--greetbox-audio", metavar="AUDIO",
                    help="the audio stream of the device at --greetbox-port, "
                    "as greetbox record --audio takes it")
    group.addoption("--greetbox-wait", metavar="SECONDS", type=float,
                    default=10.0,
                    help="how long the device has to answer (default 10)")


@pytest.fixture
def greetbox_device(request):
    """A greetbox.Device that answers: a virtual device of the test's own,
    or the one at --greetbox-port."""
    port = request.config.getoption("greetbox_port")
    audio = request.config.getoption("greetbox_audio")
    wait = request.config.getoption("greetbox_wait")
    if port:
        device = Device(port, audio)
        device.wait(wait)
        yield device
        return
    with VirtualDevice(ready_timeout=wait) as device:
        yield device
