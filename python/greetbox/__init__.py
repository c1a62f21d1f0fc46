"""greetbox for tests and scripts: a device on its serial port (a board or a
virtual device), the virtual device as a context manager, and a pytest
plugin whose fixture `greetbox_device` gives each test a ready device.

    from greetbox import VirtualDevice

    with VirtualDevice() as device:
        device.digit("5")
        device.record(6, "call.wav", play=True)
        assert device.analyze("call.wav")["digits"] == "555"
"""
from .device import Device, analyze, run_client, volume_level
from .errors import DeviceRefused, GreetboxError, NoDevice, UsageError
from .programs import ProgramNotFound, find_program, sample_card
from .virtual import VirtualDevice


def _version():
    from .programs import source_tree
    tree = source_tree()
    if tree:
        return (tree / "VERSION").read_text().strip()
    try:
        from importlib.metadata import version
        return version("greetbox")
    except ImportError:
        return "unknown"


__version__ = _version()

__all__ = [
    "Device", "VirtualDevice", "analyze", "run_client", "volume_level",
    "find_program", "sample_card", "GreetboxError", "NoDevice",
    "DeviceRefused", "UsageError", "ProgramNotFound", "__version__",
]
