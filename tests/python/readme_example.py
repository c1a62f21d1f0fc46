#!/usr/bin/python3
"""Runs the README's examples of "Use it in your tests" as written: the
package installed from the repository into a throwaway virtual environment
(offline, --no-build-isolation) and the pytest example run there, its
plugin found through the installed entry point; then the shell example
with the build's programs on PATH.

Usage: readme_example.py ROOT BUILD WORKDIR
"""
import os
import re
import shutil
import subprocess
import sys


def examples(readme):
    """The section's pytest example and its shell script."""
    text = open(readme).read()
    section = text.split("\n## Use it in your tests\n", 1)[1]
    section = section.split("\n## ", 1)[0]
    blocks = re.findall(r"^```(\w*)\n(.*?)^```$", section, re.S | re.M)
    test = next(body for lang, body in blocks if lang == "python")
    shell = next(body for lang, body in blocks
                 if lang == "sh" and "greetbox wait" in body)
    return test, shell


def run(argv, **kw):
    print("+", " ".join(argv), flush=True)
    r = subprocess.run(argv, **kw)
    if r.returncode != 0:
        sys.exit("failed with status %d: %s" % (r.returncode, " ".join(argv)))


def main():
    root, build, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    test, shell = examples(os.path.join(root, "README.md"))
    print("the pytest example has %d lines" % len(test.strip().splitlines()))

    # Debian's pip, setuptools and wheel from the system's packages: a
    # venv of its own pip would take seconds more to make.
    venv = os.path.join(work, "venv")
    run(["/usr/bin/python3", "-m", "venv", "--system-site-packages",
         "--without-pip", venv])
    python = os.path.join(venv, "bin", "python")
    run([python, "-m", "pip", "install", "-q", "--no-build-isolation",
         "--no-index", root])
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTEST_DISABLE_PLUGIN_AUTOLOAD")}
    # The installed copy, not the repository's, and it knows where it came
    # from.
    where = subprocess.run(
        [python, "-c", "import greetbox, greetbox.programs as p; "
         "print(greetbox.__file__); print(p.checkout())"],
        cwd=work, env=env, capture_output=True, text=True).stdout.split("\n")
    if not where[0].startswith(venv) or \
            os.path.realpath(where[1]) != os.path.realpath(root):
        sys.exit("not the installed package: %s" % where)

    with open(os.path.join(work, "test_caller.py"), "w") as f:
        f.write(test)
    env["GREETBOX_BUILD"] = build
    run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "test_caller.py"], cwd=work, env=env)

    env["PATH"] = os.pathsep.join([os.path.join(build, "host", "client"),
                                   os.path.join(build, "host", "device"),
                                   env["PATH"]])
    env.pop("GREETBOX_PORT", None)
    run(["bash", "-c", shell], cwd=work, env=env)
    shutil.rmtree(work)
    print("the README's examples pass")


if __name__ == "__main__":
    main()
