"""The package's build (pyproject.toml holds the rest). Its work files go
to build-python/, away from the programs' build folder; an installed copy
records the repository it was built from, where it finds the programs'
build folder and the sample card."""
import os

from setuptools import setup
from setuptools.command.build_py import build_py


class RecordCheckout(build_py):
    def run(self):
        super().run()
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(self.build_lib, "greetbox", "_checkout.py"),
                  "w") as f:
            f.write("# Written when the package was built.\nCHECKOUT = %r\n"
                    % here)


WORK = "build-python"
os.makedirs(WORK, exist_ok=True)
setup(cmdclass={"build_py": RecordCheckout},
      options={"build": {"build_base": WORK}, "egg_info": {"egg_base": WORK}})
