"""Where the greetbox programs and the sample card are: a build folder named
by $GREETBOX_BUILD, then PATH, then the build folder of the repository this
package comes from (the checkout it sits in, or the one it was installed
from)."""
import os
import shutil
from pathlib import Path

from .errors import GreetboxError

# Each program's place in a build folder.
_IN_BUILD = {
    "greetbox": "host/client/greetbox",
    "greetbox-device": "host/device/greetbox-device",
    "greetbox-qemu": "host/qemu/greetbox-qemu",
}


class ProgramNotFound(GreetboxError):
    """A program of the project is nowhere to be found."""


def source_tree():
    """The repository this package's files sit in, when imported from one
    rather than installed; else None."""
    here = Path(__file__).resolve().parents[2]
    if (here / "VERSION").is_file() and (here / "host").is_dir():
        return here
    return None


def checkout():
    """The repository the package belongs to, or None."""
    if source_tree():
        return source_tree()
    try:
        from ._checkout import CHECKOUT  # written when installed
    except ImportError:
        return None
    path = Path(CHECKOUT)
    return path if (path / "VERSION").is_file() else None


def _build_folders(build):
    if build:
        yield Path(build), "the build folder " + str(build)
    elif os.environ.get("GREETBOX_BUILD"):
        yield Path(os.environ["GREETBOX_BUILD"]), "$GREETBOX_BUILD"
    else:
        yield None, "PATH"
        repo = checkout()
        if repo:
            yield repo / "build", "the build folder of " + str(repo)


def find_program(name, build=None):
    """The path of program `name` (greetbox, greetbox-device ...). `build`
    names a build folder to take it from alone."""
    tried = []
    for folder, what in _build_folders(build):
        if folder is None:
            found = shutil.which(name)
        else:
            path = folder / _IN_BUILD[name]
            found = str(path) if os.access(path, os.X_OK) else None
        if found:
            return found
        tried.append(what)
    raise ProgramNotFound(
        "cannot find %s: looked in %s. Build it with ./start (or ./test) "
        "in the repository, or set GREETBOX_BUILD to its build folder"
        % (name, ", ".join(tried)))


def sample_card(build=None):
    """The repository's sample card folder."""
    folders = []
    build = build or os.environ.get("GREETBOX_BUILD")
    cache = Path(build) / "CMakeCache.txt" if build else None
    if cache and cache.is_file():
        for line in cache.read_text(errors="replace").splitlines():
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                folders.append(Path(line.split("=", 1)[1]) / "card")
    repo = checkout()
    if repo:
        folders.append(repo / "card")
    for card in folders:
        if (card / "greeting.wav").is_file():
            return card
    raise ProgramNotFound(
        "cannot find the sample card (card/greeting.wav of the repository); "
        "pass card= a folder of your own")
