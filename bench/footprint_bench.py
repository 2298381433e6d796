#!/usr/bin/env python3
"""The program's memory at rest: the proportional set size (PSS) summed over its process tree
(the program and the WebEngine processes it starts), once its window is up and it has settled.

    xvfb-run -a -s "-screen 0 1440x900x24" python3 bench/footprint_bench.py [BUILD_DIR] [SECONDS]

BUILD_DIR is a test build (scripts/test-build.sh); build-bench by default, as bench/run.sh makes
it. The program runs in a home of its own with the test token, as the e2e tests start it; after
SECONDS (default 20) of rest, the tree is sampled once a second for ten seconds and the median
printed, with each process's share.
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def children_of():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        tree.setdefault(int(fields[1]), []).append(int(entry))
    return tree


def process_tree(pid):
    tree = children_of()
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(tree.get(p, []))
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")
    except OSError:
        return "?"
    kind = next((w.decode() for w in words if w.startswith(b"--type=")), "")
    return (os.path.basename(words[0].decode()) + (" " + kind if kind else ""))[:60]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
    rest = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    home = tempfile.mkdtemp(prefix="orvel-footprint-")
    try:
        subprocess.run([os.path.join(build, "tests", "make_test_token"), os.path.join(home, "token")], check=True)
        with open(os.path.join(home, "scenario"), "w") as f:
            f.write("a token\n")
        env = dict(os.environ, HOME=home, SOFTHSM2_CONF=os.path.join(home, "token", "softhsm2.conf"),
                   ORVEL_P11_SCENARIO=os.path.join(home, "scenario"), QTWEBENGINE_DISABLE_SANDBOX="1",
                   DBUS_SESSION_BUS_ADDRESS="disabled:")
        port = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "free_port.py")], check=True,
                              capture_output=True, text=True).stdout.strip()
        program = subprocess.Popen([os.path.join(build, "orvel-client"), "-addr", f"127.0.0.1:{port}"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            time.sleep(rest)
            if program.poll() is not None:
                sys.exit(f"the program ended with status {program.returncode}")
            totals, last = [], {}
            for _ in range(10):
                last = {p: (pss_kib(p), name(p)) for p in process_tree(program.pid)}
                totals.append(sum(kib for kib, _ in last.values()))
                time.sleep(1)
        finally:
            os.killpg(program.pid, signal.SIGTERM)
            program.wait(timeout=30)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print(f"at rest after {rest:.0f} s, PSS over the process tree: {statistics.median(totals) / 1024:.1f} MiB")
    for kib, what in sorted(last.values(), reverse=True):
        print(f"  {kib / 1024:7.1f} MiB  {what}")


if __name__ == "__main__":
    main()
