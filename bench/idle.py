#!/usr/bin/env python3
"""Idle CPU benchmark of the whole program, run by hand (not by scripts/test).

Starts the built program on a private desktop (Xvfb, openbox, private D-Bus, the stand-in tray host; the same
harness as the whole-program tests) against the stand-in service and, with nothing happening, measures the CPU
time of all the program's processes (the UI process and the WebKit web and network processes it started) over
a window of some seconds, in three states:
  - home:   the home page with the window shown (its background video playing, unless it cannot);
  - files:  signed in, the files page of an account holding 200 entries, window shown;
  - hidden: the same, hidden to the tray.
Xvfb's CPU over the same windows is reported beside (it draws what the program sends). The same run measures
MiniBrowser (WebKitGTK's own sample browser) on a blank page, as the floor of any WebKitGTK program.

Figures are per cent of one core. Run it confined to cores no one else uses, e.g.
    taskset -c 2-7 python3 bench/idle.py [--program build/tessaro-desktop] [--runs 3] [--window 10] [--settle 8]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from harness import Desktop, EditionStandin, TrayHost, free_port, stop_process, wait_for  # noqa: E402
from app_page import invoke, present, restore_session, wait_in_page, window_state  # noqa: E402
from startup import MINIBROWSER, descendants, wait_window  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
ENTRIES = 200
TARGETS = {"home": 50.0, "files": 3.0, "hidden": 1.0}  # per cent of one core, all the program's processes

VIDEO_READY = """
const v = document.querySelector('[data-video-backdrop] video');
return !v || (!v.paused && v.videoWidth > 0 && v.currentTime > 0);
"""
VIDEO_STATE = """
const v = document.querySelector('[data-video-backdrop] video');
if (!v) return 'none';
return v.paused ? 'paused' : 'playing ' + v.videoWidth + 'x' + v.videoHeight;
"""


def cpu_ticks(pids):
    """{pid: (name, user + system ticks)} of the processes still there."""
    found = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        found[pid] = (name, int(fields[11]) + int(fields[12]))
    return found


def measure_cpu(tree_root, xvfb_pid, seconds):
    """CPU of the process tree under `tree_root` and of Xvfb over `seconds` of wall time, in per cent of one
    core: (total, {process name: per cent}, Xvfb per cent). A process started during the window counts whole."""
    before = cpu_ticks(descendants(tree_root))
    xvfb_before = cpu_ticks([xvfb_pid])
    started = time.monotonic()
    time.sleep(seconds)
    after = cpu_ticks(descendants(tree_root))
    xvfb_after = cpu_ticks([xvfb_pid])
    wall = time.monotonic() - started

    def share(ticks):
        return ticks / TICKS / wall * 100

    by_name = {}
    for pid, (name, ticks) in after.items():
        used = ticks - before[pid][1] if pid in before else ticks
        by_name[name] = by_name.get(name, 0.0) + share(used)
    xvfb = share(xvfb_after[xvfb_pid][1] - xvfb_before[xvfb_pid][1]) if xvfb_pid in xvfb_after else 0.0
    return sum(by_name.values()), by_name, xvfb


def fill_account(standin, user, count):
    """`count` entries in the account's top folder: a fifth folders, the rest small files."""
    standin.hook("POST", "reset")
    folders = count // 5
    for i in range(folders):
        standin.hook("POST", f"/users/{user}/folders", {"name": f"folder {i:03d}"})
    for i in range(count - folders):
        standin.hook("POST", f"/users/{user}/files?name=note-{i:03d}.txt&mimeType=text%2Fplain",
                     raw=f"note {i}\n".encode(), content_type="text/plain")


def measure_program(desktop, standin, program, window, settle):
    xvfb = desktop_xvfb(desktop)
    port = free_port()
    proc = desktop.launch(program, port, log_name="bench-program")
    results = {}
    try:
        wait_window(desktop, proc.pid, time.time())
        with desktop.attach(port, log_name="bench-driver") as s:
            wait_in_page(s, present('[data-page="home"]'), 30, "the home page")
            # The video, when the page shows one, is measured playing (the media stack starts late on a busy machine).
            wait_in_page(s, VIDEO_READY, 90, "the background video to play")
            time.sleep(settle)  # the start-up requests answered, the update check's countdown over
            results["home"] = measure_cpu(proc.pid, xvfb, window) + (s.execute(VIDEO_STATE),)

            tokens = standin.hook("POST", "sessions", {"user": "test"})
            restore_session(desktop, s, tokens)
            # Asked again until it shows: the restarted application's own first navigation can undo the first ask.
            wait_in_page(s, "if (location.hash !== '#/files') location.hash = '#/files';"
                            "return document.querySelectorAll('[data-files-view] [data-node]').length >= 20", 90,
                         "the files page listing the account's entries")
            time.sleep(settle)
            results["files"] = measure_cpu(proc.pid, xvfb, window) + (s.execute(VIDEO_STATE),)

            invoke(s, "hide_to_tray")
            wait_for(lambda: window_state(desktop) == "hidden", 10, "the window to hide")
            time.sleep(settle)
            results["hidden"] = measure_cpu(proc.pid, xvfb, window) + ("",)
    finally:
        stop_process(proc, grace=10)
    return results


def measure_minibrowser(desktop, window, settle):
    xvfb = desktop_xvfb(desktop)
    log = open(os.path.join(desktop.artifacts, "bench-minibrowser.log"), "wb")
    proc = subprocess.Popen([MINIBROWSER, "about:blank"], env=desktop.env, stdout=log, stderr=log)
    try:
        wait_window(desktop, proc.pid, time.time())
        time.sleep(settle)
        return measure_cpu(proc.pid, xvfb, window) + ("",)
    finally:
        stop_process(proc, grace=10)
        log.close()


def desktop_xvfb(desktop):
    return next(proc.pid for name, proc in desktop.processes if name == "Xvfb")


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "tessaro-desktop"))
    parser.add_argument("--tray-host", default=os.path.join(ROOT, "build", "tests", "window_behavior", "fake_tray_host"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--window", type=float, default=10.0, help="seconds measured in each state")
    parser.add_argument("--settle", type=float, default=8.0, help="seconds waited before each measurement")
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    artifacts = os.path.join(ROOT, "tests", "artifacts", "bench-idle")
    os.makedirs(artifacts, exist_ok=True)

    load_before = loadavg()
    runs, floor = [], []
    with EditionStandin(ROOT, artifacts, os.path.join(artifacts, "standin.log")) as standin:
        fill_account(standin, "test", ENTRIES)
        with Desktop(artifacts) as desktop:
            TrayHost(desktop, os.path.abspath(options.tray_host))
            for _ in range(options.runs):
                runs.append(measure_program(desktop, standin, program, options.window, options.settle))
                floor.append(measure_minibrowser(desktop, options.window, options.settle))

    med = statistics.median
    print(f"Idle CPU of {program}: median of {options.runs} runs, {options.window:.0f} s each after "
          f"{options.settle:.0f} s to settle; per cent of one core (load average {load_before} -> {loadavg()})")
    print(f"  {'state':8} {'program':>8} {'target':>7} {'Xvfb':>6}   by process (last run)")
    for state in ("home", "files", "hidden"):
        total = med(r[state][0] for r in runs)
        xvfb = med(r[state][2] for r in runs)
        last = runs[-1][state]
        verdict = "ok" if total <= TARGETS[state] else "OVER"
        parts = ", ".join(f"{name} {value:.1f}" for name, value in sorted(last[1].items()) if value >= 0.05)
        note = f"  [video: {last[3]}]" if last[3] else ""
        print(f"  {state:8} {total:7.1f}% {TARGETS[state]:6.0f}% {xvfb:5.1f}%   {parts} {verdict}{note}")
    mb_total, mb_xvfb = med(r[0] for r in floor), med(r[2] for r in floor)
    print(f"  {'MiniBrowser blank page':8} {mb_total:.1f}%, Xvfb {mb_xvfb:.1f}%")
    with open(os.path.join(artifacts, "idle.json"), "w") as f:
        json.dump({"program": runs, "minibrowser": floor, "load": [load_before, loadavg()]}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
