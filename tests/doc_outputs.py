#!/usr/bin/env python3
"""Compares each program output shown in the Markdown pages with what the
program prints now, so that a page cannot drift from its program.

A block is checked when an HTML comment right before it names the command
whose output it shows, run here with small arguments (the page's own may take
minutes):

    <!-- output of: vantor-verify 32 32 32 2 2 -->
        $ ./build/release/vantor-verify 128 128 128 15 20
        ...
        method: scalar reference (bit-exact)

Commands are separated by ' ;; ', one per '$' line of the block (a block
without '$' lines takes one), each maybe after NAME=value words for its
environment (which has no OMP_ or VANTOR_ variables otherwise). '{tmp}' is a
scratch directory. A '...' line
stands for any lines. Lines are compared by their shape: numbers, hashes and
the kernel's target masked, plurals made singular, blanks collapsed, and a
run of lines of one shape taken as one line; the lines of a machine: block
by their key alone.

usage: doc_outputs.py BUILD_DIR [FILE.md ...]   (programs in BUILD_DIR)   (default: README.md docs/*.md)
Status 0 when every block matches, 1 when one differs, 2 for a broken marker.
"""
import difflib
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

MARKER = re.compile(r"^ *<!-- output of: (.*?) -->\s*$")
HEX = re.compile(r"\b[0-9a-f]{16}\b")
KERNEL = re.compile(r"\bkernel: \S+")
NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
PLURAL = re.compile(r"\b(thread|pass|candidate|round|process|point|run)(?:es|s)\b")
# Texts a program prints in place of one another, depending on what it measured.
ALTERNATIVES = [(re.compile(r"the environment's schedule|\benv\b"), "static,N"),
                (re.compile(r"the sweep|round N|the subnormal run|the triad|the search|"
                            r"the plot's run"), "PHASE")]


# The machine: block describes the machine that ran: only its keys are
# compared, as another machine has another CPU, caches and features.
MACHINE_KEYS = ("cpu", "caches", "vector", "build", "openmp", "system")
MACHINE_LINE = re.compile(r"^ +(%s) .*$" % "|".join(MACHINE_KEYS))


def shape(line):
    line = MACHINE_LINE.sub(r"  \1 M", line)
    line = HEX.sub("H", line)
    line = KERNEL.sub("kernel: T", line)
    line = NUMBER.sub("N", line)
    line = PLURAL.sub(r"\1", line)
    for one, other in ALTERNATIVES:
        line = one.sub(other, line)
    return " ".join(line.split())


def collapse(shapes):
    out = []
    for s in shapes:
        if not out or out[-1] != s:
            out.append(s)
    return out


def blocks(path):
    """(line number, commands, shown lines per command) of each marked block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found = []
    for i, line in enumerate(lines):
        m = MARKER.match(line)
        if not m:
            continue
        j = i + 1
        while j < len(lines) and lines[j].strip() == "":
            j += 1
        # Indented code, maybe inside a list item: its first line's indent.
        indent = " " * (len(lines[j]) - len(lines[j].lstrip(" "))) if j < len(lines) else ""
        if len(indent) < 4:
            indent = None
        body = []
        while indent and j < len(lines) and (lines[j].startswith(indent) or lines[j].strip() == ""):
            body.append(lines[j][len(indent):])
            j += 1
        while body and body[-1].strip() == "":
            body.pop()
        commands = [c.strip() for c in m.group(1).split(" ;; ")]
        segments, current, continued = [], None, False
        for text in body:
            if continued:
                continued = text.rstrip().endswith("\\")
                continue
            if text.startswith("$ "):
                current = []
                segments.append(current)
                continued = text.rstrip().endswith("\\")
                continue
            if current is None:
                current = []
                segments.append(current)
            current.append(text)
        found.append((i + 1, commands, segments))
    return found


def matches(doc, out):
    pattern = "".join(r"(?:.*\n)*?" if s == "..." else re.escape(s) + r"\n" for s in doc)
    return re.fullmatch(pattern, "".join(s + "\n" for s in out)) is not None


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(argv[0])
    files = argv[1:]
    if not files:
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        files = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs/*.md")))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OMP_", "VANTOR_"))}
    differing = checked = 0
    tmp = tempfile.mkdtemp(prefix="vantor-doc-outputs-")
    try:
        for path in files:
            for line_no, commands, segments in blocks(path):
                where = f"{os.path.relpath(path)}:{line_no}"
                if len(commands) != len(segments):
                    print(f"{where}: {len(commands)} commands for {len(segments)} outputs")
                    return 2
                for command, shown in zip(commands, segments):
                    words = command.replace("{tmp}", tmp).split()
                    run_env = dict(env)
                    while words and re.fullmatch(r"[A-Z_]+=\S*", words[0]):
                        name, _, value = words.pop(0).partition("=")
                        run_env[name] = value
                    exe = os.path.join(build, words[0])
                    if not os.access(exe, os.X_OK):
                        print(f"{where}: {words[0]} is not built here")
                        return 2
                    if "--plot" in words and shutil.which("gnuplot") is None:
                        print(f"{where}: skipped, {command} needs gnuplot")
                        continue
                    run = subprocess.run([exe] + words[1:], capture_output=True, text=True,
                                         env=run_env, timeout=600)
                    out = collapse(shape(l) for l in run.stdout.rstrip("\n").split("\n"))
                    doc = collapse(shape(l) if l.strip() != "..." else "..." for l in shown)
                    checked += 1
                    if not matches(doc, out):
                        differing += 1
                        print(f"{where}: the block differs from the output of {command}:")
                        for d in difflib.unified_diff(doc, out, "page", "program", lineterm=""):
                            print("    " + d)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if differing:
        print(f"doc_outputs: {differing} of {checked} outputs differ from their programs")
        return 1
    print(f"doc_outputs: {checked} outputs match their programs")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
