#!/usr/bin/env python3
"""Start-up benchmark of the whole program, run by hand (not by scripts/test).

Starts the built program on a private desktop (Xvfb, openbox, private D-Bus; the same harness as the
whole-program tests) against the stand-in service, several times, and measures:
  - time from exec to the program's window on screen, and to the page's first contentful paint
    (the page's own paint timing, read through WebKitWebDriver after the fact);
  - idle memory after the page settled: PSS and RSS of every process of the program (the UI process and
    the WebKit web, network and GPU processes it started).
The same run measures MiniBrowser (WebKitGTK's own sample browser) showing a small page, as the floor any
WebKitGTK program stands on, and prints ratios.

    python3 bench/startup.py [--program build/tessaro-desktop] [--runs 5] [--settle 8]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import STANDIN_PORT, Desktop, EditionStandin, free_port, port_in_use, stop_process, wait_for  # noqa: E402

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def descendants(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except (OSError, IndexError):
            continue
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def memory(pid):
    """{name: (pss_kib, rss_kib)} for the process tree under pid."""
    result = {}
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            values = {}
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key in ("Pss", "Rss"):
                        values[key] = int(rest.split()[0])
        except OSError:
            continue
        if "Rss" not in values or values["Rss"] == 0:
            continue  # sandbox helpers (bwrap, xdg-dbus-proxy) that hold no pages of their own count as zero
        pss, rss = result.get(name, (0, 0))
        result[name] = (pss + values.get("Pss", 0), rss + values["Rss"])
    return result


def wait_window(desktop, pid, started, timeout=30):
    """Seconds from `started` until a visible window of pid's process tree is on screen."""
    def shown():
        tree = set(descendants(pid))
        out = desktop.run("xdotool", "search", "--onlyvisible", "--name", ".", check_rc=False)
        for window in out.split():
            prop = desktop.run("xprop", "-id", window, "_NET_WM_PID", check_rc=False)
            value = prop.split("=")[-1].strip()
            if value.isdigit() and int(value) in tree:
                return time.time()
        return None
    return wait_for(shown, timeout, "the window", interval=0.01) - started



def measure_program(desktop, program, settle):
    port = free_port()
    started = time.time()
    proc = desktop.launch(program, port, log_name="bench-program")
    window = wait_window(desktop, proc.pid, started)
    time.sleep(settle)  # idle: the page loaded, its start-up requests answered
    mem = memory(proc.pid)
    with desktop.attach(port, log_name="bench-driver") as s:
        timing = wait_for(lambda: s.execute("""
            const fcp = performance.getEntriesByName('first-contentful-paint')[0];
            const nav = performance.getEntriesByType('navigation')[0];
            return fcp ? {origin: performance.timeOrigin, fcp: fcp.startTime,
                          load: nav ? nav.loadEventEnd : null} : null;
        """), 10, "the page's paint timing")
    stop_process(proc, grace=10)
    desktop.stop_programs("tessaro-desktop")
    paint = (timing["origin"] + timing["fcp"]) / 1000 - started
    return {"window": window, "paint": paint, "memory": mem}


def measure_minibrowser(desktop, page, settle):
    started = time.time()
    log = open(os.path.join(desktop.artifacts, "bench-minibrowser.log"), "wb")
    proc = subprocess.Popen([MINIBROWSER, "file://" + page], env=desktop.env, stdout=log, stderr=log)
    window = wait_window(desktop, proc.pid, started)
    time.sleep(settle)
    mem = memory(proc.pid)
    stop_process(proc, grace=10)
    log.close()
    return {"window": window, "memory": mem}


def totals(mem):
    return sum(v[0] for v in mem.values()), sum(v[1] for v in mem.values())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "tessaro-desktop"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=8.0)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    artifacts = os.path.join(ROOT, "tests", "artifacts", "bench-startup")
    os.makedirs(artifacts, exist_ok=True)

    standin = None
    if not port_in_use(STANDIN_PORT):
        standin = EditionStandin(ROOT, artifacts, os.path.join(artifacts, "standin.log"))
    page = os.path.join(tempfile.mkdtemp(prefix="tessaro-bench-"), "page.html")
    with open(page, "w") as f:
        f.write("<!doctype html><title>floor</title><h1>Hello</h1>")
    ours, floor = [], []
    try:
        with Desktop(artifacts) as desktop:
            # One start to warm the page cache of the program and WebKit's libraries; not counted.
            measure_program(desktop, program, 2)
            for _ in range(options.runs):
                ours.append(measure_program(desktop, program, options.settle))
                floor.append(measure_minibrowser(desktop, page, options.settle))
    finally:
        if standin:
            standin.close()

    med = statistics.median
    window, paint = med(r["window"] for r in ours), med(r["paint"] for r in ours)
    floor_window = med(r["window"] for r in floor)
    pss, rss = med(totals(r["memory"])[0] for r in ours), med(totals(r["memory"])[1] for r in ours)
    floor_pss, floor_rss = med(totals(r["memory"])[0] for r in floor), med(totals(r["memory"])[1] for r in floor)
    last = ours[-1]["memory"]

    print(f"Start-up of {program}, median of {options.runs} runs (after one warm-up start)")
    print(f"  window on screen      {window * 1000:7.0f} ms   MiniBrowser {floor_window * 1000:7.0f} ms"
          f"   ratio {window / floor_window:.2f}")
    print(f"  first contentful paint{paint * 1000:7.0f} ms   (from exec; the page's own paint timing)")
    print(f"Idle memory after {options.settle:.0f} s, all processes")
    print(f"  PSS {pss / 1024:7.1f} MiB   MiniBrowser {floor_pss / 1024:7.1f} MiB   ratio {pss / floor_pss:.2f}")
    print(f"  RSS {rss / 1024:7.1f} MiB   MiniBrowser {floor_rss / 1024:7.1f} MiB   ratio {rss / floor_rss:.2f}")
    print("  by process (last run): " + ", ".join(
        f"{name} {p / 1024:.1f}/{r / 1024:.1f}" for name, (p, r) in sorted(last.items())) + "  (PSS/RSS MiB)")
    with open(os.path.join(artifacts, "startup.json"), "w") as f:
        json.dump({"program": ours, "minibrowser": floor}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
