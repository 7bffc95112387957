#!/usr/bin/env python3
"""A 1 GiB upload and download through the whole program, against the same native command bodies run alone
(the benchmark driver, bench/transfer_bench.cpp) and curl, moving the same bytes to and from the same stand-in
in the same run. Run by hand, never by scripts/test.

The real program (an automation build) runs on a private desktop (Xvfb) and is driven through WebKitWebDriver:
the page's upload engine uploads the file (hashing, init, part PUTs by the native command, complete) and the
page's download starts the native download into the file chosen in the program's save dialog. The stand-in
runs on the edition's port (it takes its turn there like the whole-program tests).

Per run, for each direction:
  - upload:   the program from submit to its summary (end to end), against the same protocol driven by a script
              (bench/reference_upload.sh: `openssl dgst -sha256` of the file, the session started, the parts
              listed and presigned 20 at a time, every part PUT by one `curl --parallel --parallel-max 8` (the
              engine's most in flight), the session completed), each on an empty service. Both are
              split into their steps by the stand-in's request log: before the session starts (the hash), start
              to the first part, the part PUTs (with the mean number in flight, the time with none in flight
              between batches, and how long the ramp to 8 in flight took), and the completion. Beside them, the
              driver's `put` of the same parts through the native part upload alone, 8 in flight;
  - download: the program from its object request to the finished file (renamed into place), and the object
              read alone (both by the stand-in's log), against `curl -o` and the driver's `download` (the
              native download_file) from the same presigned address.
The driver and curl are timed as whole processes (start-up included).

    python3 bench/whole_program_transfer.py [--program build/tessaro-desktop] [--driver PATH|none] [--runs 3]
                                            [--size-mib 1024] [--upload-only]

--driver defaults to the one bench/build_driver.sh builds; "none" leaves the driver's runs out. Prints every run, the medians in MiB/s and the ratios
to curl, and the load average before and after.
"""

import argparse
import datetime
import hashlib
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Desktop, EditionStandin, check, check_equal, content_reads, wait_for  # noqa: E402
from test_transfers import save_as, sign_in_with_tokens, wait_page  # noqa: E402

MiB = 1 << 20
NAME = "bench-1g.bin"


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3]) + f" on {os.cpu_count()} cores"


def at_seconds(entry):
    return datetime.datetime.fromisoformat(entry["at"].replace("Z", "+00:00")).timestamp()


def span(entries):
    """Seconds from the first request's arrival to the last answer's end."""
    check(entries and all(e["durationMs"] is not None for e in entries), f"unfinished requests: {entries[:3]}")
    start = min(at_seconds(e) for e in entries)
    return max(at_seconds(e) + e["durationMs"] / 1000 for e in entries) - start


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(4 * MiB), b""):
            digest.update(chunk)
    return digest.hexdigest()


def timed(*command):
    """Runs a reference process; its wall time in seconds."""
    started = time.monotonic()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    check(done.returncode == 0, f"{os.path.basename(command[0])} failed: {done.stderr.strip()}")
    return time.monotonic() - started


def curl(*args):
    return timed("curl", "--no-progress-meter", "--fail", *args)


class Bench:
    def __init__(self, desktop, standin, s, source, size, driver):
        self.desktop, self.standin, self.s = desktop, standin, s
        self.source, self.size, self.driver = source, size, driver
        self.ca = standin.addresses["caFile"]
        self.parts_dir = os.path.join(desktop.root, "parts")

    def fresh_session(self):
        """Empty service (no stored content, so the upload is never instant) and a signed-in page."""
        self.standin.hook("POST", "/reset")
        return sign_in_with_tokens(self, self.s, "test")["accessToken"]

    def program_upload(self, token):
        since = self.standin.last_seq()
        started = time.time()
        summary = self.s.execute_async(f"""
            const [path] = arguments;
            {APP_SCOPE}
            window.__TESSARO__.invoke('file_info', {{path}}).then((source) =>
              session.uploads.submit(transfer, {{files: [{{source, path: [source.name]}}], directories: []}}, null))
              .then((v) => done(v), (e) => done({{error: String(e)}}));
        """, self.source, timeout=1800)
        ended = time.time()
        check_equal(summary, {"succeeded": 1, "cancelled": 0, "failures": []}, "the program's upload")
        node = next(n for n in self.standin.api("GET", "/files?skip=0&take=100", token)["items"] if n["name"] == NAME)
        return ended - started, upload_steps(self.standin.requests(since), started, ended), node

    def script_upload(self, token):
        """The reference: the same protocol, driven by bench/reference_upload.sh."""
        since = self.standin.last_seq()
        started = time.time()
        done = subprocess.run(["bash", os.path.join(ROOT, "bench", "reference_upload.sh"), self.source,
                               self.parts_dir, self.standin.addresses["apiBase"], token, self.ca, "8"],
                              capture_output=True, text=True)
        ended = time.time()
        check(done.returncode == 0, f"the reference upload failed: {done.stderr.strip()}")
        return ended - started, upload_steps(self.standin.requests(since), started, ended)

    def reference_upload(self, token, part_size, put):
        """Opens another upload session of the same size, gives `put` its part addresses in order, and aborts
        the session afterwards; answers what `put` answered."""
        session = self.standin.api("POST", "/uploads/init", token, {
            "clientRequestId": f"reference-{time.monotonic_ns()}", "name": "reference.bin", "size": str(self.size),
            "sha256": "0" * 64, "mimeType": "application/octet-stream"})
        check_equal(session["partSize"], part_size, "the reference session's part size")
        numbers = list(range(1, session["totalParts"] + 1))
        urls = {}
        for i in range(0, len(numbers), 100):
            answer = self.standin.api("POST", f"/uploads/{session['sessionId']}/parts", token,
                                      {"partNumbers": numbers[i:i + 100]})
            urls.update({p["partNumber"]: p["url"] for p in answer["parts"]})
        try:
            return put([urls[n] for n in numbers])
        finally:
            self.standin.api("DELETE", f"/uploads/{session['sessionId']}", token)

    def driver_upload(self, token, part_size):
        """The same parts, PUT from the source file by the native part upload alone, 8 in flight."""
        if not self.driver:
            return None
        def put(urls):
            listing = os.path.join(self.desktop.root, "part-addresses.txt")
            with open(listing, "w") as f:
                f.write("\n".join(urls) + "\n")
            return timed(self.driver, "put", self.source, "@" + listing, str(part_size), "8")
        return self.reference_upload(token, part_size, put)

    def program_download(self, token, node, dest):
        since = self.standin.last_seq()
        node_arg = {"id": node["id"], "name": node["name"], "size": str(node["size"])}
        save_as(self, self.s, node_arg, dest)  # returns once the dialog was answered and the download started
        wait_for(lambda: os.path.exists(dest), 1800, "the downloaded file", interval=0.02)
        in_place = time.time()  # the same clock as the stand-in's request times
        reads = content_reads(self.standin.requests(since))
        check_equal([e["status"] for e in reads], [200], "object reads of the download")
        return in_place - at_seconds(reads[0]), span(reads)

    def download_url(self, token, node):
        return self.standin.api("GET", f"/files/{urllib.parse.quote(node['id'])}/download-url", token)["url"]

    def curl_download(self, token, node, dest):
        return curl("--cacert", self.ca, "-o", dest, self.download_url(token, node))

    def driver_download(self, token, node, dest):
        if not self.driver:
            open(dest, "wb").close()
            return None
        return timed(self.driver, "download", self.download_url(token, node), dest)


def upload_steps(entries, started, ended):
    """One upload's steps, in seconds, from the stand-in's request log and the submitter's clock."""
    api = [e for e in entries if e["kind"] == "api" and e["method"] == "POST"]
    init = next(e for e in api if e["path"].endswith("/uploads/init"))
    complete = next(e for e in api if e["path"].endswith("/complete"))
    parts = [e for e in entries if e["kind"] == "storage.partPut"]
    check(parts and all(e["status"] == 200 for e in parts), "every part PUT answered 200")
    end = lambda e: at_seconds(e) + e["durationMs"] / 1000  # noqa: E731
    first, last = min(at_seconds(e) for e in parts), max(end(e) for e in parts)
    # Parts in flight over time: the mean, the time with none between the first part and the last answer
    # (waits for the next batch's addresses), and when 8 were first in flight together.
    changes = sorted([(at_seconds(e), 1) for e in parts] + [(end(e), -1) for e in parts], key=lambda c: (c[0], c[1]))
    in_flight, idle, reached_8, previous = 0, 0.0, None, first
    for t, step in changes:
        if in_flight == 0:
            idle += t - previous
        in_flight += step
        previous = t
        if in_flight >= 8 and reached_8 is None:
            reached_8 = t - first
    return {"total": ended - started, "hash": at_seconds(init) - started, "start": first - at_seconds(init),
            "parts": last - first, "complete": end(complete) - last, "after": ended - end(complete),
            "in_flight": sum(e["durationMs"] / 1000 for e in parts) / (last - first), "idle": idle,
            "to_8": reached_8, "count": len(parts)}


STEPS = (("hash", "before the session (hash)"), ("start", "session start to first part"),
         ("parts", "part PUTs"), ("complete", "completion"), ("after", "after completion"))


def report_steps(label, runs):
    med = lambda key: statistics.median(r[key] for r in runs)  # noqa: E731
    steps = ", ".join(f"{name} {med(key):.2f} s" for key, name in STEPS)
    to_8 = [r["to_8"] for r in runs if r["to_8"] is not None]
    ramp = f"8 in flight after {statistics.median(to_8):.2f} s" if to_8 else "never 8 in flight"
    print(f"  {label:7} {steps}; {med('in_flight'):.1f} in flight on average, {med('idle'):.2f} s with none, {ramp}",
          flush=True)


# The application's session and transfer adapter, as the whole-program tests reach them.
APP_SCOPE = """
const provides = document.querySelector('#app').__vue_app__._context.provides;
const provided = (name) => provides[Object.getOwnPropertySymbols(provides).find((key) => key.description === name)];
const session = provided('tessaro.session');
const transfer = provided('tessaro.transfer');
"""


def split_parts(source, folder, part_size):
    os.makedirs(folder, exist_ok=True)
    subprocess.run(["split", "-b", str(part_size), "-d", "-a", "5", "--numeric-suffixes=1", source,
                    os.path.join(folder, "")], check=True)


def report(label, ours, driver, theirs, size):
    o, t = statistics.median(ours), statistics.median(theirs)
    d = statistics.median(driver) if None not in driver else float("nan")
    print(f"{label:34} ours {size / o / MiB:7.1f} MiB/s ({o:6.2f} s) | driver {size / d / MiB:7.1f} MiB/s"
          f" ({d:6.2f} s) | curl {size / t / MiB:7.1f} MiB/s ({t:6.2f} s) | x{t / o:.2f} of curl,"
          f" driver x{t / d:.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "tessaro-desktop"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--driver", help="the benchmark driver (default: built by bench/build_driver.sh), or none")
    parser.add_argument("--upload-only", action="store_true", help="leave the downloads out")
    options = parser.parse_args()
    driver = None if options.driver == "none" else options.driver or subprocess.run(["bash", os.path.join(ROOT, "bench", "build_driver.sh")], check=True,
                                              capture_output=True, text=True).stdout.strip()
    # A stopped benchmark still removes its 1 GiB files and stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    size = options.size_mib * MiB
    artifacts = os.path.join(ROOT, "tests", "artifacts", "bench-whole-program-transfer")
    os.makedirs(artifacts, exist_ok=True)
    print(f"{options.runs} runs of {options.size_mib} MiB; {load()}", flush=True)

    rows = {k: [] for k in ("up-wall", "up-script", "up-driver", "down-wall", "down-read", "down-driver",
                            "down-curl")}
    steps = {"ours": [], "script": []}
    with tempfile.TemporaryDirectory(prefix="tessaro-bench-", dir="/var/tmp") as scratch:
        source = os.path.join(scratch, NAME)
        with open(source, "wb") as f:
            for _ in range(size // MiB):
                f.write(os.urandom(MiB))
        want = sha256_file(source)
        # The port's turn may take long while the whole-program tests of other checkouts run.
        standin = EditionStandin(ROOT, artifacts, os.path.join(artifacts, "standin.log"), wait_seconds=3600)
        try:
            with Desktop(artifacts) as desktop, desktop.session(os.path.abspath(options.program)) as s:
                bench = Bench(desktop, standin, s, source, size, driver)
                wait_page(s)
                # A web view that reports itself offline (a network namespace with no default route, say) makes the
                # engine wait up to 15 s for the network before every step: that measures the wait, not the upload.
                check(s.execute("return navigator.onLine"), "the web view reports itself offline (no default route?)")
                part_size = standin.hook("GET", "/settings")["partSizeBytes"]
                split_parts(source, bench.parts_dir, part_size)
                downloads = os.path.join(desktop.root, "downloads")
                os.makedirs(downloads)
                for run in range(1, options.runs + 1):
                    # Each upload on an empty service (the same content stored before would make it instant).
                    # The script goes first, so the program's upload is the one the downloads read (and, should
                    # the later of two 1 GiB writers be held back, it is the program).
                    up_script, script_steps = bench.script_upload(bench.fresh_session())
                    token = bench.fresh_session()
                    up_wall, our_steps, node = bench.program_upload(token)
                    check_equal(int(node["size"]), size, "the stored file's size")
                    up_driver = bench.driver_upload(token, part_size)
                    down_curl = down_driver = down_wall = down_read = float("nan")
                    if not options.upload_only:
                        curl_dest, driver_dest, ours_dest = (os.path.join(downloads, f"{who}-{run}.bin")
                                                             for who in ("curl", "driver", "ours"))
                        down_curl = bench.curl_download(token, node, curl_dest)
                        down_driver = bench.driver_download(token, node, driver_dest)
                        down_wall, down_read = bench.program_download(token, node, ours_dest)
                        for path in (curl_dest, ours_dest) + ((driver_dest,) if driver else ()):
                            check_equal(sha256_file(path), want, f"SHA-256 of {os.path.basename(path)}")
                        for path in (curl_dest, driver_dest, ours_dest):
                            os.unlink(path)
                    for key, value in (("up-wall", up_wall), ("up-script", up_script), ("up-driver", up_driver),
                                       ("down-wall", down_wall), ("down-read", down_read),
                                       ("down-driver", down_driver), ("down-curl", down_curl)):
                        rows[key].append(value)
                    steps["ours"].append(our_steps)
                    steps["script"].append(script_steps)
                    print(f"run {run}: upload {up_wall:.2f} s end to end, script {up_script:.2f} s, {our_steps['count']}"
                          f" part PUTs in {our_steps['parts']:.2f} s (script {script_steps['parts']:.2f} s), driver"
                          f" PUTs {up_driver or float('nan'):.2f} s | download {down_wall:.2f} s to the file, object read"
                          f" {down_read:.2f} s, driver {down_driver:.2f} s, curl {down_curl:.2f} s | {load()}",
                          flush=True)
                desktop.stop_programs("tessaro-desktop")
        finally:
            standin.close()
    print(f"medians of {options.runs} runs, part size {part_size // MiB} MiB; {load()}")
    ours_up, script_up = statistics.median(rows["up-wall"]), statistics.median(rows["up-script"])
    print(f"upload, end to end: ours {size / ours_up / MiB:.1f} MiB/s ({ours_up:.2f} s) | script (openssl + curl,"
          f" same protocol) {size / script_up / MiB:.1f} MiB/s ({script_up:.2f} s) | x{script_up / ours_up:.2f} of"
          f" the script", flush=True)
    print("upload, by step (medians):")
    report_steps("ours", steps["ours"])
    report_steps("script", steps["script"])
    ours_parts = statistics.median(r["parts"] for r in steps["ours"])
    script_parts = statistics.median(r["parts"] for r in steps["script"])
    driver_up = statistics.median(rows["up-driver"]) if driver else float("nan")
    print(f"upload, part PUTs: ours {size / ours_parts / MiB:.1f} MiB/s | curl in the script"
          f" {size / script_parts / MiB:.1f} MiB/s | driver {size / driver_up / MiB:.1f} MiB/s (whole process)"
          f" | ours x{script_parts / ours_parts:.2f} of curl", flush=True)
    if not options.upload_only:
        report("download, object read", rows["down-read"], rows["down-driver"], rows["down-curl"], size)
        report("download, to the file in place", rows["down-wall"], rows["down-driver"], rows["down-curl"], size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
