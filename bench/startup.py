#!/usr/bin/env python3
"""Start-up benchmark of the whole program, run by hand (not by scripts/test).

Starts the built program on a private desktop (Xvfb, openbox, private D-Bus; the same harness as the
whole-program tests) against the stand-in service, several times, and measures:
  - time from exec to the program's window on screen, and to the page's first contentful paint
    (the page's own paint timing, read through WebKitWebDriver after the fact);
  - idle memory `settle` seconds after the page was shown: PSS and RSS of every process of the program (the UI process and
    the WebKit web, network and GPU processes it started), on the first page (the home page, signed out)
    and, with --pages home,files, again on the files page after a signed-in restart of the page.
The same run measures MiniBrowser (WebKitGTK's own sample browser) showing a small page from a loopback
server, as the floor any WebKitGTK program stands on: its window, the page's own first contentful paint and
load event (the page posts its paint timing back to the server), and its memory; and prints ratios.

    python3 bench/startup.py [--program build/tessaro-desktop] [--runs 5] [--settle 8] [--pages home,files]
"""

import argparse
import http.server
import json
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import STANDIN_PORT, Desktop, EditionStandin, free_port, port_in_use, stop_process, wait_for  # noqa: E402
from app_page import APP, restore_session, wait_in_page  # noqa: E402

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



# The page's paint timing, as both sides report it: the time origin, first contentful paint and the end of
# the load event, in the page's own milliseconds.
PAINT_TIMING = """
    const fcp = performance.getEntriesByName('first-contentful-paint')[0];
    const nav = performance.getEntriesByType('navigation')[0];
    return fcp ? {origin: performance.timeOrigin, fcp: fcp.startTime,
                  load: nav ? nav.loadEventEnd : null} : null;
"""

FLOOR_PAGE = ("<!doctype html><title>floor</title><h1>Hello</h1><script>"
              "(function send() { const timing = (function () {" + PAINT_TIMING + "})();"
              " if (!timing || !timing.load) return requestAnimationFrame(send);"
              " fetch('/timing', {method: 'POST', body: JSON.stringify(timing)}); })();"
              "</script>").encode()


class FloorServer:
    """The small page on loopback; keeps the paint timing each load posts back."""

    def __init__(self):
        self.timings = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(FLOOR_PAGE)))
                self.end_headers()
                self.wfile.write(FLOOR_PAGE)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                owner.timings.append(json.loads(body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/page.html"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


def since_exec(timing, started):
    """(first contentful paint, load event end) in seconds from exec."""
    origin = timing["origin"] / 1000 - started
    return origin + timing["fcp"] / 1000, origin + timing["load"] / 1000 if timing.get("load") else None


def measure_program(desktop, program, settle, standin=None, pages=("home",)):
    port = free_port()
    started = time.time()
    proc = desktop.launch(program, port, log_name="bench-program")
    window = wait_window(desktop, proc.pid, started)
    with desktop.attach(port, log_name="bench-driver") as s:
        timing = wait_for(lambda: (t := s.execute(PAINT_TIMING)) and t["load"] and t, 60, "the page's paint timing")
        wait_in_page(s, APP + "return router.currentRoute.value.matched.length > 0", 60, "the first page")
        time.sleep(settle)  # idle: the page shown, its start-up requests answered
        memory_by_page = {"home": memory(proc.pid)}
        if "files" in pages:
            # Signed in: the stored tokens, the page started again, then the files page and its listing.
            tokens = standin.hook("POST", "/sessions", {"user": "test"})
            restore_session(desktop, s, tokens)
            s.execute("location.hash = '#/files'")
            wait_in_page(s, APP + "return router.currentRoute.value.name === 'files'", 20, "the files page")
            time.sleep(settle)
            memory_by_page["files"] = memory(proc.pid)
    stop_process(proc, grace=10)
    desktop.stop_programs("tessaro-desktop")
    paint, load = since_exec(timing, started)
    return {"window": window, "paint": paint, "load": load, "memory": memory_by_page["home"], "pages": memory_by_page}


def measure_minibrowser(desktop, floor, settle):
    started = time.time()
    log = open(os.path.join(desktop.artifacts, "bench-minibrowser.log"), "wb")
    before = len(floor.timings)
    proc = subprocess.Popen([MINIBROWSER, floor.url], env=desktop.env, stdout=log, stderr=log)
    window = wait_window(desktop, proc.pid, started)
    timing = wait_for(lambda: floor.timings[before] if len(floor.timings) > before else None, 60,
                      "MiniBrowser's paint timing")
    time.sleep(settle)
    mem = memory(proc.pid)
    stop_process(proc, grace=10)
    log.close()
    paint, load = since_exec(timing, started)
    return {"window": window, "paint": paint, "load": load, "memory": mem}


def totals(mem):
    return sum(v[0] for v in mem.values()), sum(v[1] for v in mem.values())


def by_process(runs, key=lambda r: r["memory"]):
    """Median PSS and RSS (KiB) of each process name over the runs."""
    names = sorted({name for r in runs for name in key(r)})
    return {name: (statistics.median(key(r).get(name, (0, 0))[0] for r in runs),
                   statistics.median(key(r).get(name, (0, 0))[1] for r in runs)) for name in names}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "tessaro-desktop"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=8.0)
    parser.add_argument("--pages", default="home", help="home, or home,files (files: signed in, after a restart)")
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    pages = tuple(options.pages.split(","))
    artifacts = os.path.join(ROOT, "tests", "artifacts", "bench-startup")
    os.makedirs(artifacts, exist_ok=True)
    with open("/proc/loadavg") as f:
        load_before = " ".join(f.read().split()[:3])

    standin = None
    if not port_in_use(STANDIN_PORT) or "files" in pages:
        standin = EditionStandin(ROOT, artifacts, os.path.join(artifacts, "standin.log"))
    floor_server = FloorServer()
    ours, floor = [], []
    try:
        with Desktop(artifacts) as desktop:
            # One start to warm the page cache of the program and WebKit's libraries; not counted.
            measure_program(desktop, program, 2)
            measure_minibrowser(desktop, floor_server, 2)
            for _ in range(options.runs):
                ours.append(measure_program(desktop, program, options.settle, standin, pages))
                floor.append(measure_minibrowser(desktop, floor_server, options.settle))
    finally:
        floor_server.close()
        if standin:
            standin.close()

    med = statistics.median
    window, paint, load = (med(r[k] for r in ours) for k in ("window", "paint", "load"))
    floor_window, floor_paint, floor_load = (med(r[k] for r in floor) for k in ("window", "paint", "load"))
    pss, rss = med(totals(r["memory"])[0] for r in ours), med(totals(r["memory"])[1] for r in ours)
    floor_pss, floor_rss = med(totals(r["memory"])[0] for r in floor), med(totals(r["memory"])[1] for r in floor)
    with open("/proc/loadavg") as f:
        load_after = " ".join(f.read().split()[:3])

    print(f"Start-up of {program}, median of {options.runs} runs (after one warm-up start of each);"
          f" load average {load_before} -> {load_after} on {os.cpu_count()} cores")
    print(f"  window on screen      {window * 1000:7.0f} ms   MiniBrowser {floor_window * 1000:7.0f} ms"
          f"   ratio {window / floor_window:.2f}")
    print(f"  first contentful paint{paint * 1000:7.0f} ms   MiniBrowser {floor_paint * 1000:7.0f} ms"
          f"   ratio {paint / floor_paint:.2f}   (from exec; each page's own paint timing)")
    print(f"  load event end        {load * 1000:7.0f} ms   MiniBrowser {floor_load * 1000:7.0f} ms"
          f"   ratio {load / floor_load:.2f}")
    print(f"Idle memory after {options.settle:.0f} s, all processes, the home page")
    print(f"  PSS {pss / 1024:7.1f} MiB   MiniBrowser {floor_pss / 1024:7.1f} MiB   ratio {pss / floor_pss:.2f}")
    print(f"  RSS {rss / 1024:7.1f} MiB   MiniBrowser {floor_rss / 1024:7.1f} MiB   ratio {rss / floor_rss:.2f}")
    for label, runs, key in [("ours, home page", ours, lambda r: r["pages"]["home"]),
                             ("ours, files page", ours, lambda r: r["pages"].get("files", {})),
                             ("MiniBrowser", floor, lambda r: r["memory"])]:
        processes = by_process(runs, key)
        if processes:
            print(f"  by process, {label} (median PSS/RSS MiB): " + ", ".join(
                f"{name} {p / 1024:.1f}/{r / 1024:.1f}" for name, (p, r) in processes.items()))
    with open(os.path.join(artifacts, "startup.json"), "w") as f:
        json.dump({"program": ours, "minibrowser": floor}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
