"""What goes wrong, as the greetbox client's exit statuses say it."""


class GreetboxError(Exception):
    """Anything this package reports."""


class NoDevice(GreetboxError):
    """No port, a port held by another program, or no answer (the client's
    exit status 3)."""


class DeviceRefused(GreetboxError):
    """The device answered with an error, or with something else than the
    request's reply (exit status 1)."""


class UsageError(GreetboxError, ValueError):
    """An argument the device would refuse for its form, or a local file
    that cannot be used (exit status 2)."""


# The client's exit statuses.
BY_STATUS = {1: DeviceRefused, 2: UsageError, 3: NoDevice}
