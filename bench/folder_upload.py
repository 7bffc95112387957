#!/usr/bin/env python3
"""A folder of many small files dropped on the files page of the whole program, against the same protocol
scripted at the same 3 files at once, to the same stand-in in the same run. Run by hand, never by scripts/test.

The real program (an automation build) runs on a private desktop (Xvfb) and is driven through WebKitWebDriver;
the folder is dragged onto its files page from the project's drag source (tests/framework/drag_source), as a
file manager offers it, with the transfer panel open as it opens. The reference (`script_upload` below) speaks
the service's protocol itself: the folders, then per file init → presign → one PUT → complete, 3 files at once.

Per folder size N it prints:
  - files/s of the program (from the drop to the last file stored, by the stand-in's request log) and of the
    script, and the ratio;
  - the longest page stall: a WebDriver round trip into the page every 2 s, the longest one;
  - the peak PSS of each process (the program, its web process, its network process) over its idle figure
    just before the drop, sampled every 0.5 s;
  - per file, the service's API requests (the page's, through the web view's network process) and the object
    storage's (the native part PUTs), and how many of them opened a new connection (each a TLS handshake).
The run stops (and says so) when a process passes --memory-limit-mib (default 4096), or the program's upload
passes --max-seconds (the rate so far is printed).

    python3 bench/folder_upload.py [--program build/tessaro-desktop] [--drag-source PATH] [--files 1000,10000]
                                   [--max-seconds 1800] [--memory-limit-mib 4096]

The bridge alone: N invokes of one command sent at once from the page, no panel, no upload. Prints the time
until every one answered, the longest page stall, and the peak PSS of each process over its idle.

    python3 bench/folder_upload.py --burst 1000,10000 [--command register_upload_task|device_id]

A start with N uploads pending, as after a crash during a big folder upload: a folder of N files is submitted in
the page (the object storage holding every part upload, so none finishes), the program is killed once every
record and owner note is on disk, and started again. Prints the time from the page's start until all N
restored tasks are in the upload queue (read by the page itself), the longest page stall, and each process's
PSS at that moment and at its peak (no idle figure: the restore is part of the start).

    python3 bench/folder_upload.py --restore 10000
"""

import argparse
import concurrent.futures
import hashlib
import http.client
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Desktop, EditionStandin, WebDriverError, check, check_equal, wait_for  # noqa: E402
from app_page import APP, invoke, program_pid, upload_owners_on_disk, wait_for_router  # noqa: E402
from startup import descendants  # noqa: E402
from test_desktop import DragSource, window_centre  # noqa: E402
from test_folder_drop import (ServiceClient, StoredFiles, expected_tree, make_folder,  # noqa: E402
                              sign_in_on_files_page)

MiB = 1 << 20
APP_FILES = "tessaro://localhost/index.html#/files"
IN_FLIGHT = 3  # files at once, as the program's upload queue


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3]) + f" on {os.cpu_count()} cores"


# ---- the program's processes -----------------------------------------------------------------------------------

def kind_of(pid, program):
    if pid == program:
        return "program"
    try:
        with open(f"/proc/{pid}/comm") as f:
            name = f.read().strip()
    except OSError:
        return None
    return "web" if name.startswith("WebKitWebProces") else "network" if name.startswith("WebKitNetworkPr") else None


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(program):
    """CPU time (user + system) in seconds by kind, as memory() groups the processes."""
    out = {"program": 0.0, "web": 0.0, "network": 0.0}
    tick = os.sysconf("SC_CLK_TCK")
    for p in descendants(program):
        kind = kind_of(p, program)
        if kind:
            try:
                with open(f"/proc/{p}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                out[kind] += (int(fields[11]) + int(fields[12])) / tick
            except (OSError, IndexError):
                continue
    return out


def memory(program):
    """PSS in KiB by kind: the program, its web process(es), its network process."""
    out = {"program": 0, "web": 0, "network": 0}
    for p in descendants(program):
        kind = kind_of(p, program)
        if kind:
            out[kind] += pss_kib(p)
    return out


class MemoryWatch:
    """Samples the program's processes every 0.5 s in a thread of its own; keeps each kind's peak. A process past
    the limit ends the program (SIGKILL to the process we started), so the machine is not driven out of memory."""

    def __init__(self, program, limit_kib):
        self.program, self.limit_kib = program, limit_kib
        self.idle = memory(program)
        self.peak = dict(self.idle)
        self.cpu_start = cpu_seconds(program)
        self.cpu = None
        self.over_limit = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.5):
            now = memory(self.program)
            for kind, value in now.items():
                self.peak[kind] = max(self.peak[kind], value)
                if value > self.limit_kib and not self.over_limit:
                    self.over_limit = f"the {kind} process reached {value // 1024} MiB"
                    os.kill(self.program, signal.SIGKILL)

    def stop(self):
        self._stop.set()
        self._thread.join()
        now = cpu_seconds(self.program)
        self.cpu = {kind: now[kind] - self.cpu_start[kind] for kind in now}

    def report(self):
        return ", ".join(f"{kind} {self.peak[kind] / 1024:.0f} MiB (idle {self.idle[kind] / 1024:.0f},"
                         f" +{(self.peak[kind] - self.idle[kind]) / 1024:.0f}; CPU {self.cpu[kind]:.1f} s)"
                         for kind in ("program", "web", "network"))


class StallProbe:
    """A WebDriver round trip into the page every `interval` seconds; `poll()` answers what `script` returned and
    keeps the longest round trip."""

    def __init__(self, s, interval=2.0):
        self.s, self.interval = s, interval
        self.longest = 0.0
        self.count = 0
        self._next = time.monotonic()

    def poll(self, script, *args):
        time.sleep(max(0.0, self._next - time.monotonic()))
        started = time.monotonic()
        value = self.s.execute(script, *args, timeout=600)
        took = time.monotonic() - started
        self.longest = max(self.longest, took)
        self.count += 1
        self._next = started + self.interval
        return value


class NewConnections:
    """Follows the stand-in's request log from the drop on and counts, for the service's API (the page's requests,
    through the web view's network process) and for the object storage (the part PUTs, native), the requests and
    those that were the first on a new connection. Read as often as the log is, with a margin as `StoredFiles`."""

    MARGIN = 500

    def __init__(self, standin):
        self.standin = standin
        self.since = standin.last_seq()
        self.seen = {}  # seq -> (api or storage, opened its connection)

    def update(self):
        entries = self.standin.requests(self.since)
        for e in entries:
            if e["kind"] == "api" or e["kind"].startswith("storage"):
                self.seen[e["seq"]] = (e["kind"].split(".")[0], bool(e.get("newConnection")))
        if entries:
            self.since = max(self.since, max(e["seq"] for e in entries) - self.MARGIN)

    def report(self, files):
        parts = []
        for kind in ("api", "storage"):
            requests = [opened for k, opened in self.seen.values() if k == kind]
            parts.append(f"{kind} {sum(requests) / max(files, 1):.2f} of {len(requests) / max(files, 1):.2f}")
        return "new connections per file: " + ", ".join(parts) + " requests"


# ---- the bridge alone: a burst of invokes ------------------------------------------------------------------------

BURST = """
const [n, command] = arguments;
const burst = window.__burst = {answered: 0, rejected: 0, firstRejection: null, started: performance.now(), ms: null,
                                sendMs: null};
const settle = () => { if (burst.answered + burst.rejected === n) burst.ms = performance.now() - burst.started; };
for (let i = 0; i < n; i++) {
  const args = command === 'register_upload_task'
    ? {taskId: `burst-${i}`, localPath: `/var/tmp/burst/${i}.bin`, parentId: null, clientRequestId: crypto.randomUUID()}
    : undefined;
  window.__TESSARO__.invoke(command, args).then(
    () => { burst.answered += 1; settle(); },
    (e) => { burst.rejected += 1; burst.firstRejection ??= String(e); settle(); });
}
burst.sendMs = performance.now() - burst.started;
return true;
"""

BURST_STATE = "const b = window.__burst; return {answered: b.answered, rejected: b.rejected, ms: b.ms," \
              " sendMs: b.sendMs, firstRejection: b.firstRejection};"


def run_burst(desktop, s, n, command, limit_kib, max_seconds):
    pid = program_pid(desktop)
    watch = MemoryWatch(pid, limit_kib)
    probe = StallProbe(s)
    started = time.monotonic()
    state = None
    try:
        s.execute(BURST, n, command, timeout=600)
        while time.monotonic() - started < max_seconds and not watch.over_limit:
            state = probe.poll(BURST_STATE)
            if state["ms"] is not None:
                break
    except WebDriverError as e:
        state = {"error": str(e)}
    finally:
        watch.stop()
    wall = time.monotonic() - started
    if watch.over_limit:
        print(f"burst of {n} {command}: STOPPED, {watch.over_limit} after {wall:.1f} s", flush=True)
        return False
    done = state and state.get("ms") is not None
    print(f"burst of {n} {command}: {'all answered in ' + format(state['ms'] / 1000, '.2f') + ' s' if done else 'not done'}"
          f" ({state}), longest page stall {probe.longest:.2f} s over {probe.count} round trips; peak PSS"
          f" {watch.report()} | {load()}", flush=True)
    return done


def burst_main(options):
    artifacts = os.path.join(ROOT, "tests", "artifacts", "bench-folder-upload")
    os.makedirs(artifacts, exist_ok=True)
    with Desktop(artifacts) as desktop:
        for n in options.burst:
            # A fresh program per size: what one burst left behind does not count into the next.
            with desktop.session(os.path.abspath(options.program)) as s:
                wait_for_router(s)
                time.sleep(options.settle)  # the page's start-up work (listing, probes) is over
                ok = run_burst(desktop, s, n, options.command, options.memory_limit_mib * 1024, options.max_seconds)
            if not ok:
                return 1
    return 0


# ---- a start with N uploads pending: the restore ------------------------------------------------------------------

SUBMIT_FOLDER = APP + """
window.__TESSARO__.invoke('scan_upload_paths', {paths: [arguments[0]]}).then((scan) => {
  const files = scan.files.map(({relativePath, ...source}) => ({source, path: relativePath}));
  void session.uploads.submit(transfer, {files, directories: scan.directories}, null);
  done(files.length);
}, (e) => done('failed: ' + e));
"""

# Notes, in the page's own clock, the first moment the queue holds `n` tasks (checked every 10 ms, so at most that
# late unless the page is busy, which is what is measured).
WATCH_LISTED = APP + """
const n = arguments[0];
window.__listed = null;
window.__marks = [];  // [tasks listed, when], at the first task and at every tenth of n
const check = () => {
  const length = session.uploads.tasks.length;
  const marks = window.__marks;
  const last = marks.length ? marks[marks.length - 1][0] : 0;
  if (length > 0 && (last === 0 || Math.floor(length * 10 / n) > Math.floor(last * 10 / n))) marks.push([length, performance.now()]);
  if (length >= n) { window.__listed = performance.now(); clearInterval(window.__listWatch); }
};
window.__listWatch = setInterval(check, 10);
check();
return {restored: session.restored.value, tasks: session.uploads.tasks.length, now: performance.now()};
"""

LISTED_STATE = APP + ("return {listed: window.__listed, marks: window.__marks, tasks: session.uploads.tasks.length,"
                      " now: performance.now()};")


def kill_program(desktop):
    os.kill(program_pid(desktop), signal.SIGKILL)
    wait_for(lambda: not desktop.run("xdotool", "search", "--class", "tessaro-desktop", check_rc=False).split(),
             10, "the killed window to go")


def leave_uploads_pending(ctx, s, folder, n):
    """Submits the folder in the page and kills the program once its N records and owner notes are on disk."""
    sign_in_on_files_page(ctx, s)
    count = s.execute_async(SUBMIT_FOLDER, folder, timeout=120)
    check_equal(count, n, "files submitted")
    pending = wait_for(lambda: (lambda p: p if len(p) == n else None)(invoke(s, "list_pending_upload_tasks")), 300,
                       f"{n} pending records")
    tasks = {r["taskId"] for r in pending}
    wait_for(lambda: tasks <= upload_owners_on_disk(ctx.desktop), 120, "the owner notes in the page's storage on disk")
    kill_program(ctx.desktop)


def restore_main(options):
    artifacts = os.path.join(ROOT, "tests", "artifacts", "bench-folder-upload")
    os.makedirs(artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="tessaro-bench-restore-", dir="/var/tmp") as scratch:
        standin = EditionStandin(ROOT, artifacts, os.path.join(artifacts, "standin.log"), wait_seconds=3600)
        try:
            for n in options.restore:
                folder = os.path.join(scratch, f"folder-{n}")
                make_folder(folder, n)
                standin.hook("POST", "/reset")
                # Every part upload hangs: no file finishes before the kill, nor after the restart.
                stalled = standin.hook("POST", "/faults", {"match": {"kind": "storage.partPut"},
                                                           "action": {"hang": True}, "times": None})
                try:
                    with Desktop(artifacts) as desktop:
                        ctx = Context()
                        ctx.desktop, ctx.standin = desktop, standin
                        with desktop.session(os.path.abspath(options.program), log_name="restore-first") as s:
                            ctx.s = s
                            wait_for_router(s)
                            leave_uploads_pending(ctx, s, folder, n)
                        with desktop.session(os.path.abspath(options.program), log_name="restore-again") as s:
                            watch = MemoryWatch(program_pid(desktop), options.memory_limit_mib * 1024)
                            probe = StallProbe(s, interval=0.5)
                            started = time.monotonic()
                            try:
                                at_first = wait_for(lambda: _quietly(lambda: s.execute(WATCH_LISTED, n)), 60,
                                                    "the application")
                                state = probe.poll(LISTED_STATE)
                                while state["listed"] is None and not watch.over_limit \
                                        and time.monotonic() - started < options.max_seconds:
                                    state = probe.poll(LISTED_STATE)
                                at_listed = memory(program_pid(desktop))
                            finally:
                                watch.stop()
                    listed = state.get("listed")
                    stopped = watch.over_limit or (None if listed is not None else f"{state['tasks']} of {n} listed")
                    print(f"restore of {n} pending uploads: "
                          + (f"all listed {listed / 1000:.2f} s after the page started" if listed is not None
                             else f"STOPPED ({stopped})")
                          + f" (first look at {at_first['now'] / 1000:.2f} s: session restored {at_first['restored']},"
                          f" {at_first['tasks']} tasks; listed by then: "
                          + ", ".join(f"{count} at {ms / 1000:.1f} s" for count, ms in state.get("marks") or [])
                          + f") | longest page stall {probe.longest:.2f} s over {probe.count}"
                          f" round trips | PSS when listed: "
                          + ", ".join(f"{kind} {at_listed[kind] / 1024:.0f} MiB" for kind in ("program", "web", "network"))
                          + f" | peak PSS {watch.report()} | {load()}", flush=True)
                finally:
                    standin.hook("DELETE", f"/faults/{stalled['id']}")
        finally:
            standin.close()
    return 0


def _quietly(action):
    """None while the page is between documents or the application is not up yet."""
    try:
        return action()
    except WebDriverError:
        return None


# ---- the reference: the same protocol, scripted -------------------------------------------------------------------

def script_upload(client, root, expected, top_name):
    """The folders (a top folder and its subfolders), then per file init → presign → one PUT → complete, 3 files at
    once, as a small script speaks the protocol. Answers the seconds it took."""
    started = time.monotonic()
    top = client.api("POST", "/files/folders", {"name": top_name})["id"]
    folders = {}
    for rel in expected:
        sub = rel.split("/")[0]
        if sub not in folders:
            folders[sub] = client.api("POST", "/files/folders", {"name": sub, "parentId": top})["id"]

    def one(rel):
        size, sha = expected[rel]
        with open(os.path.join(root, rel), "rb") as f:
            data = f.read()
        init = client.api("POST", "/uploads/init", {
            "clientRequestId": f"script-{time.monotonic_ns()}-{rel}", "parentId": folders[rel.split("/")[0]],
            "name": os.path.basename(rel), "size": str(size), "sha256": sha, "mimeType": "application/octet-stream"})
        check(not init.get("instant"), f"{rel} was already stored")
        session = init["sessionId"]
        url = client.api("POST", f"/uploads/{session}/parts", {"partNumbers": [1]})["parts"][0]["url"]
        _, response = client.send("PUT", url, data, {"content-type": "application/octet-stream"})
        client.api("POST", f"/uploads/{session}/complete",
                   {"parts": [{"partNumber": 1, "etag": response.getheader("etag")}]})

    with concurrent.futures.ThreadPoolExecutor(IN_FLIGHT) as pool:
        list(pool.map(one, expected))
    return time.monotonic() - started


# ---- the program: the folder dropped on the files page -------------------------------------------------------------

class Context:
    """What the whole-program tests' helpers expect of their context."""


def program_upload(ctx, s, folder, expected, options):
    """Drops the folder on the files page; follows the upload until every file is stored (or the run is stopped).
    Answers (files stored, seconds from the drop to the last one, longest page stall, memory watch, why stopped)."""
    desktop = ctx.desktop
    time.sleep(options.settle)  # the page's own start (listing, probes) is over before idle is taken
    watch = MemoryWatch(program_pid(desktop), options.memory_limit_mib * 1024)
    probe = StallProbe(ctx.s)
    stored = StoredFiles(ctx.standin)
    connections = NewConnections(ctx.standin)
    source = DragSource(ctx, folder)
    stopped = None
    try:
        source.drag_to(*window_centre(desktop))
        dropped = time.monotonic()
        last = dropped
        while stored.update() < len(expected):
            connections.update()
            if stored.completed:
                last = stored.last_at
            if watch.over_limit:
                stopped = watch.over_limit
                break
            if time.monotonic() - dropped > options.max_seconds:
                stopped = f"stopped after {options.max_seconds:.0f} s"
                break
            try:
                probe.poll("return document.readyState")
            except WebDriverError as e:
                stopped = f"the page stopped answering: {e}"
                break
        last = stored.last_at
        connections.update()
    finally:
        watch.stop()
        source.stop()
    return stored.completed, last - dropped, probe.longest, watch, connections, stopped


def drop_main(options):
    artifacts = os.path.join(ROOT, "tests", "artifacts", "bench-folder-upload")
    os.makedirs(artifacts, exist_ok=True)
    rows = []
    with tempfile.TemporaryDirectory(prefix="tessaro-bench-folder-", dir="/var/tmp") as scratch:
        standin = EditionStandin(ROOT, artifacts, os.path.join(artifacts, "standin.log"), wait_seconds=3600)
        try:
            for n in options.files:
                folder = os.path.join(scratch, f"folder-{n}")
                expected = make_folder(folder, n)
                with Desktop(artifacts) as desktop, desktop.session(os.path.abspath(options.program)) as s:
                    ctx = Context()
                    ctx.desktop, ctx.standin, ctx.s, ctx.drag_source = desktop, standin, s, options.drag_source
                    wait_for_router(s)
                    check(s.execute("return navigator.onLine"), "the web view reports itself offline")
                    # The script first, on an empty service; then the service emptied again (the same content
                    # stored before would make the program's uploads instant) and the page signed in anew.
                    standin.hook("POST", "/reset")
                    token = standin.hook("POST", "/sessions", {"user": "test"})["accessToken"]
                    script = ServiceClient(standin.addresses["apiBase"], token, standin.addresses["caFile"])
                    script_seconds = script_upload(script, folder, expected, os.path.basename(folder))
                    check_equal(len(script.stored_tree(None, read=lambda path: False)), len(expected_tree(expected)) + 1,
                                "nodes the script stored")
                    standin.hook("POST", "/reset")
                    tokens = sign_in_on_files_page(ctx, s)
                    count, seconds, stall, watch, connections, stopped = program_upload(ctx, s, folder, expected, options)
                    ours = count / seconds if count and seconds > 0 else 0.0
                    theirs = n / script_seconds
                    if not stopped:
                        client = ServiceClient(standin.addresses["apiBase"], tokens["accessToken"],
                                               standin.addresses["caFile"])
                        top = client.listing(None)
                        check_equal([t["name"] for t in top], [os.path.basename(folder)], "the stored top folder")
                        # Sizes of all files, contents of every 50th (reading 10,000 back takes long).
                        sample = set(list(expected)[::50])
                        tree = client.stored_tree(top[0]["id"], read=lambda path: path in sample)
                        want = expected_tree(expected, read=lambda path: path in sample)
                        check_equal(tree, want, "the stored folder (sizes, sampled contents)")
                    rows.append((n, count, seconds, ours, theirs, stall, watch.report(), stopped))
                    print(f"{n} files: program {count} stored in {seconds:.1f} s = {ours:.2f} files/s"
                          f"{' (' + stopped + ')' if stopped else ''} | script {script_seconds:.1f} s ="
                          f" {theirs:.1f} files/s | x{ours / theirs:.3f} of the script | longest page stall"
                          f" {stall:.2f} s | peak PSS {watch.report()} | {connections.report(count)} | {load()}",
                          flush=True)
        finally:
            standin.close()
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "tessaro-desktop"))
    parser.add_argument("--drag-source", default=os.path.join(ROOT, "build", "tests", "framework", "drag_source"))
    parser.add_argument("--files", default="1000,10000", type=lambda v: [int(n) for n in v.split(",")])
    parser.add_argument("--burst", type=lambda v: [int(n) for n in v.split(",")],
                        help="measure the bridge alone: N invokes at once (no drop)")
    parser.add_argument("--command", default="register_upload_task", choices=("register_upload_task", "device_id"))
    parser.add_argument("--restore", type=lambda v: [int(n) for n in v.split(",")],
                        help="measure a start with N uploads pending: the time until all are restored")
    parser.add_argument("--max-seconds", type=float, default=1800)
    parser.add_argument("--memory-limit-mib", type=int, default=4096)
    parser.add_argument("--settle", type=float, default=5, help="seconds of idle before the idle memory is taken")
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    print(f"{load()}", flush=True)
    if options.burst:
        return burst_main(options)
    if options.restore:
        return restore_main(options)
    return drop_main(options)


if __name__ == "__main__":
    sys.exit(main())
