#!/usr/bin/env python3
"""A 1 GiB upload and download through the whole program, against the same native command bodies run alone
(the benchmark driver, bench/transfer_bench.cpp) and curl, moving the same bytes to and from the same stand-in
in the same run. Run by hand, never by scripts/test.

The real program (an automation build) runs on a private desktop (Xvfb) and is driven through WebKitWebDriver:
the page's upload engine uploads the file (hashing, init, part PUTs by the native command, complete) and the
page's download starts the native download into the file chosen in the program's save dialog. The stand-in
runs on the edition's port (it takes its turn there like the whole-program tests).

Per run, for each direction:
  - upload:   the program from submit to its summary (end to end), and its part PUTs alone (from the first
              part's request to the last part's answer, by the stand-in's request log), against curl PUTting
              the same parts to addresses presigned for another upload session of the same size
              (`curl --parallel --parallel-max 8`: the engine keeps up to 8 parts in flight), and against the
              driver's `put` of those parts through the native part upload, 8 in flight;
  - download: the program from its object request to the finished file (renamed into place), and the object
              read alone (both by the stand-in's log), against `curl -o` and the driver's `download` (the
              native download_file) from the same presigned address.
The driver and curl are timed as whole processes (start-up included).

    python3 bench/whole_program_transfer.py [--program build/tessaro-desktop] [--driver PATH] [--runs 3]
                                            [--size-mib 1024]

--driver defaults to the one bench/build_driver.sh builds. Prints every run, the medians in MiB/s and the ratios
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
        started = time.monotonic()
        summary = self.s.execute_async(f"""
            const [path] = arguments;
            {APP_SCOPE}
            window.__TESSARO__.invoke('file_info', {{path}}).then((source) =>
              session.uploads.submit(transfer, {{files: [{{source, path: [source.name]}}], directories: []}}, null))
              .then((v) => done(v), (e) => done({{error: String(e)}}));
        """, self.source, timeout=1800)
        wall = time.monotonic() - started
        check_equal(summary, {"succeeded": 1, "cancelled": 0, "failures": []}, "the program's upload")
        parts = [e for e in self.standin.requests(since) if e["kind"] == "storage.partPut"]
        check(all(e["status"] == 200 for e in parts), "every part PUT answered 200")
        node = next(n for n in self.standin.api("GET", "/files?skip=0&take=100", token)["items"] if n["name"] == NAME)
        return wall, span(parts), len(parts), node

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

    def curl_upload(self, token, part_size):
        """The same parts, PUT by curl, 8 in flight."""
        def put(urls):
            args = ["--cacert", self.ca, "-H", "Expect:", "--parallel", "--parallel-max", "8"]
            for n, url in enumerate(urls, 1):
                args += ["-T", os.path.join(self.parts_dir, f"{n:05}"), url, "-o", "/dev/null"]
            return curl(*args)
        return self.reference_upload(token, part_size, put)

    def driver_upload(self, token, part_size):
        """The same parts, PUT from the source file by the native part upload alone, 8 in flight."""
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
        return timed(self.driver, "download", self.download_url(token, node), dest)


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
    o, d, t = statistics.median(ours), statistics.median(driver), statistics.median(theirs)
    print(f"{label:34} ours {size / o / MiB:7.1f} MiB/s ({o:6.2f} s) | driver {size / d / MiB:7.1f} MiB/s"
          f" ({d:6.2f} s) | curl {size / t / MiB:7.1f} MiB/s ({t:6.2f} s) | x{t / o:.2f} of curl,"
          f" driver x{t / d:.2f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", default=os.path.join(ROOT, "build", "tessaro-desktop"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--driver", help="the benchmark driver (default: built by bench/build_driver.sh)")
    options = parser.parse_args()
    driver = options.driver or subprocess.run(["bash", os.path.join(ROOT, "bench", "build_driver.sh")], check=True,
                                              capture_output=True, text=True).stdout.strip()
    # A stopped benchmark still removes its 1 GiB files and stops what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    size = options.size_mib * MiB
    artifacts = os.path.join(ROOT, "tests", "artifacts", "bench-whole-program-transfer")
    os.makedirs(artifacts, exist_ok=True)
    print(f"{options.runs} runs of {options.size_mib} MiB; {load()}", flush=True)

    rows = {k: [] for k in ("up-wall", "up-parts", "up-driver", "up-curl", "down-wall", "down-read", "down-driver",
                            "down-curl")}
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
                part_size = standin.hook("GET", "/settings")["partSizeBytes"]
                split_parts(source, bench.parts_dir, part_size)
                downloads = os.path.join(desktop.root, "downloads")
                os.makedirs(downloads)
                for run in range(1, options.runs + 1):
                    token = bench.fresh_session()
                    up_curl = bench.curl_upload(token, part_size)
                    up_driver = bench.driver_upload(token, part_size)
                    up_wall, up_parts, count, node = bench.program_upload(token)
                    check_equal(int(node["size"]), size, "the stored file's size")
                    curl_dest, driver_dest, ours_dest = (os.path.join(downloads, f"{who}-{run}.bin")
                                                         for who in ("curl", "driver", "ours"))
                    down_curl = bench.curl_download(token, node, curl_dest)
                    down_driver = bench.driver_download(token, node, driver_dest)
                    down_wall, down_read = bench.program_download(token, node, ours_dest)
                    for path in (curl_dest, driver_dest, ours_dest):
                        check_equal(sha256_file(path), want, f"SHA-256 of {os.path.basename(path)}")
                        os.unlink(path)
                    for key, value in (("up-wall", up_wall), ("up-parts", up_parts), ("up-driver", up_driver),
                                       ("up-curl", up_curl), ("down-wall", down_wall), ("down-read", down_read),
                                       ("down-driver", down_driver), ("down-curl", down_curl)):
                        rows[key].append(value)
                    print(f"run {run}: upload {up_wall:.2f} s end to end, {count} part PUTs in {up_parts:.2f} s,"
                          f" driver {up_driver:.2f} s, curl {up_curl:.2f} s | download {down_wall:.2f} s to the file,"
                          f" object read {down_read:.2f} s, driver {down_driver:.2f} s, curl {down_curl:.2f} s"
                          f" | {load()}", flush=True)
                desktop.stop_programs("tessaro-desktop")
        finally:
            standin.close()
    print(f"medians of {options.runs} runs, part size {part_size // MiB} MiB; {load()}")
    report("upload, part PUTs", rows["up-parts"], rows["up-driver"], rows["up-curl"], size)
    report("upload, end to end (hash+commit)", rows["up-wall"], rows["up-driver"], rows["up-curl"], size)
    report("download, object read", rows["down-read"], rows["down-driver"], rows["down-curl"], size)
    report("download, to the file in place", rows["down-wall"], rows["down-driver"], rows["down-curl"], size)
    return 0


if __name__ == "__main__":
    sys.exit(main())
