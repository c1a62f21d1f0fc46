"""The device's protocol facts for the Python tests, read from the header
that the firmware owns (firmware/protocol/greetbox_protocol.h), so that no
test spells them again: each `inline constexpr` string or number there is an
attribute here under the same name."""
import os
import re

HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                      "firmware", "protocol", "greetbox_protocol.h")

_DEFINITION = re.compile(
    r"inline constexpr \w+ (\w+)(?:\[\])? = "
    r"(?:\"([^\"]*)\"|'(.)'|(0x[0-9A-Fa-f]+|[0-9]+)U?L?)")


def _read(path):
    facts = {}
    with open(path) as f:
        for name, text, char, number in _DEFINITION.findall(f.read()):
            if number:
                facts[name] = int(number, 0)
            else:
                facts[name] = text or char
    return facts


globals().update(_read(HEADER))
