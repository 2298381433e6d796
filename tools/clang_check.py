#!/usr/bin/env python3
"""Compiles every C++ source of a build with clang 19 and libc++, the Mac's compiler and C++
library, and fails on any compile error. Linking is not tried: Debian's libraries are built
against libstdc++.

    clang_check.py BUILD/compile_commands.json WORK_DIR
    clang_check.py --qpdf-fix DIR     (only writes the patched qpdf header, for scripts/fuzz.sh)

A source that compiled cleanly leaves a stamp, named by its command and preprocessed text, in
the user's cache (not the build folder): a fresh clone of an unchanged tree, as CI makes, then
compiles nothing again. The clone's and build's folders are left out of the names.

Debian 12's qpdf 11.3 JSON.hh does not compile with clang in C++23 (a nested type holds a
vector of JSON while JSON is incomplete, and clang must define its destructor there; qpdf 11.4
moved it out of line). The check reads a patched copy of that one header; the Mac's qpdf is
newer and needs none.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time

CLANG = "clang++-19"
QPDF_HEADER = "/usr/include/qpdf/JSON.hh"


def write_qpdf_fix(into):
    with open(QPDF_HEADER) as f:
        text = f.read()
    fixed = text.replace("virtual ~JSON_array() = default;", "virtual ~JSON_array();", 1)
    fixed = re.sub(r"^};", "};\ninline JSON::JSON_array::~JSON_array() = default;", fixed, count=1, flags=re.M)
    if fixed == text or "inline JSON::JSON_array::~JSON_array" not in fixed:
        sys.exit("clang check: qpdf's JSON.hh is not the 11.3 header this fix is for")
    os.makedirs(os.path.join(into, "qpdf"), exist_ok=True)
    path = os.path.join(into, "qpdf", "JSON.hh")
    if not os.path.exists(path) or open(path).read() != fixed:
        with open(path, "w") as f:
            f.write(fixed)


def clang_command(entry, fixes):
    """The entry's own flags with clang, libc++ and -fsyntax-only; no output file."""
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    # The compiler, after any launcher such as ccache.
    while words and not words[0].endswith(("c++", "g++", "clang++")):
        words.pop(0)
    words = words[1:]
    out = [CLANG, "-stdlib=libc++", "-isystem", fixes, "-fsyntax-only"]
    skip = False
    for w in words:
        if skip:
            skip = False
            continue
        if w == "-o":
            skip = True
            continue
        if w == "-c":
            continue
        out.append(w)
    return out


def main():
    if sys.argv[1:2] == ["--qpdf-fix"]:
        write_qpdf_fix(sys.argv[2])
        return 0
    database, work = sys.argv[1], os.path.abspath(sys.argv[2])
    fixes = os.path.join(work, "header-fixes")
    write_qpdf_fix(fixes)
    with open(database) as f:
        entries = [e for e in json.load(f) if e["file"].endswith(".cpp")]

    stamps = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "orvel-clang-check")
    os.makedirs(stamps, exist_ok=True)
    folders = [(os.path.dirname(os.path.abspath(database)).encode(), b"@BUILD@"),
               (os.path.dirname(os.path.dirname(os.path.abspath(__file__))).encode(), b"@SOURCE@")]

    def key_of(command, preprocessed):
        text = " ".join(command).encode() + b"\0" + preprocessed
        for folder, name in folders:  # the build folder first: it may lie inside the clone
            text = text.replace(folder, name)
        return hashlib.sha256(text).hexdigest()

    def check(entry):
        command = clang_command(entry, fixes)
        preprocess = [w for w in command if w != "-fsyntax-only"] + ["-E", "-P"]
        pre = subprocess.run(preprocess, cwd=entry["directory"], capture_output=True)
        stamp = os.path.join(stamps, key_of(command, pre.stdout))
        if pre.returncode == 0 and os.path.exists(stamp):
            os.utime(stamp)
            return entry["file"], True, ""
        run = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
        if run.returncode == 0:
            open(stamp, "w").close()
        return entry["file"], run.returncode == 0, run.stderr

    started = time.monotonic()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for file, ok, errors in pool.map(check, entries):
            if not ok:
                failed.append(file)
                sys.stdout.write(f"--- {file}\n{errors}\n")
    # Stamps of sources that no run has met for a month are of trees long gone.
    month_ago = time.time() - 30 * 24 * 3600
    for name in os.listdir(stamps):
        path = os.path.join(stamps, name)
        if os.path.getmtime(path) < month_ago:
            os.remove(path)
    print(f"clang check: {len(entries)} sources with {CLANG} and libc++, {len(failed)} failed, "
          f"{time.monotonic() - started:.0f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
