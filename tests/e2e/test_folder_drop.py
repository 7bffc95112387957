#!/usr/bin/env python3
"""Whole-program tests of large selections: a folder of 2,000 small files dropped on the files page from a file
manager (the project's drag source) is stored exactly while the page keeps answering, and a burst of thousands
of command calls sent at once through the bridge is answered in full without holding the page up. The real
program (an automation build) on a private desktop, against the stand-in on the edition's port.

    python3 tests/e2e/test_folder_drop.py --program build/tessaro-desktop --source . \\
        --drag-source build/tests/framework/drag_source [--only NAME]

Screenshots and logs go to tests/artifacts/e2e-folder-drop/.
"""

import hashlib
import http.client
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import check, check_equal, run_tests, wait_for  # noqa: E402
from app_page import invoke, restore_session, wait_in_page  # noqa: E402
from test_desktop import DragSource, window_centre  # noqa: E402

APP_FILES = "tessaro://localhost/index.html#/files"
# A round trip into the page longer than this is a stall a user notices; set so that it holds on 2 busy cores
# (bench/folder_upload.py measures the real figure).
STALL_BOUND_SECONDS = 3.0
PROBE_INTERVAL_SECONDS = 2.0
# The upload is going as long as files keep being stored; this long without one means it stopped.
NO_PROGRESS_SECONDS = 120


# ---- a folder of small files ---------------------------------------------------------------------------------

def make_folder(root, count, per_folder=100):
    """`count` files of 1–4 KiB of random bytes, `per_folder` to a subfolder of `root`; answers
    {path relative to root: (size, SHA-256)}."""
    expected = {}
    for i in range(count):
        rel = f"part-{i // per_folder:04d}/file-{i:05d}.bin"
        data = os.urandom(1024 + (i * 7919) % 3073)
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        expected[rel] = (len(data), hashlib.sha256(data).hexdigest())
    return expected


# ---- the service, as a small script speaks to it ---------------------------------------------------------------

class ServiceClient:
    """Keep-alive HTTPS connections to the stand-in (one per thread and host), trusting its CA."""

    def __init__(self, api_base, token, ca_file):
        self.api_base = api_base.rstrip("/")
        self.token = token
        self.tls = ssl.create_default_context(cafile=ca_file)
        self._local = threading.local()

    def send(self, method, url, body=None, headers=None):
        """(body bytes, response) of one request; a status of 300 or more fails."""
        parts = urllib.parse.urlsplit(url)
        pool = self._local.__dict__.setdefault("pool", {})
        key = (parts.hostname, parts.port or 443)
        target = parts.path + (f"?{parts.query}" if parts.query else "")
        for attempt in (1, 2):
            reused = key in pool
            if not reused:
                pool[key] = http.client.HTTPSConnection(*key, context=self.tls, timeout=60)
            conn = pool[key]
            try:
                conn.request(method, target, body=body, headers=headers or {})
                response = conn.getresponse()
                data = response.read()
                break
            except (http.client.HTTPException, OSError):
                conn.close()
                del pool[key]
                # A kept connection the service has closed meanwhile (its idle timeout): once more on a new one.
                if not reused or attempt == 2:
                    raise
        check(response.status < 300, f"{method} {parts.path}: HTTP {response.status} {data[:200]!r}")
        return data, response

    def api(self, method, path, body=None):
        headers = {"authorization": f"Bearer {self.token}"}
        if body is not None:
            headers["content-type"] = "application/json"
        data, _ = self.send(method, self.api_base + path, json.dumps(body).encode() if body is not None else None,
                            headers)
        return json.loads(data) if data else None

    def listing(self, parent):
        """Every node directly in a folder (None: the root)."""
        nodes, skip = [], 0
        while True:
            query = f"skip={skip}&take=100" + (f"&parentId={urllib.parse.quote(parent)}" if parent else "")
            page = self.api("GET", f"/files?{query}")
            nodes += page["items"]
            skip += 100
            if skip >= page["total"]:
                return nodes

    def stored_tree(self, parent, read=lambda path: True, prefix=""):
        """{relative path: "FOLDER" or (size, SHA-256 of the bytes the object storage gives back)} under a
        folder; the SHA-256 is None for the files whose path `read` refuses."""
        out = {}
        for node in self.listing(parent):
            path = prefix + node["name"]
            if node["type"] == "FOLDER":
                out[path] = "FOLDER"
                out.update(self.stored_tree(node["id"], read, path + "/"))
                continue
            digest = None
            if read(path):
                url = self.api("GET", f"/files/{urllib.parse.quote(node['id'])}/download-url")["url"]
                digest = hashlib.sha256(self.send("GET", url)[0]).hexdigest()
            out[path] = (int(node["size"]), digest)
        return out


def expected_tree(expected, read=lambda path: True):
    """What stored_tree should answer for a folder made by make_folder."""
    tree = {rel: (size, sha if read(rel) else None) for rel, (size, sha) in expected.items()}
    for rel in expected:
        tree[rel.split("/")[0]] = "FOLDER"
    return tree


class StoredFiles:
    """Follows the stand-in's request log and counts the uploads it completed. The log keeps only its last 5,000
    entries, so it is read often; and an entry enters it when its request has been answered, under the number it
    got on arrival, so each reading goes back a margin of entries and counts each completion once."""

    MARGIN = 500  # entries: far more than are answered while one completion is

    def __init__(self, standin):
        self.standin = standin
        self.since = standin.last_seq()
        self.counted = set()
        self.last_at = time.monotonic()

    @property
    def completed(self):
        return len(self.counted)

    def update(self):
        entries = self.standin.requests(self.since, "/v1/uploads")
        before = self.completed
        self.counted.update(e["seq"] for e in entries
                            if e["method"] == "POST" and e["path"].endswith("/complete") and e["status"] == 200)
        if entries:
            self.since = max(self.since, max(e["seq"] for e in entries) - self.MARGIN)
        if self.completed > before:
            self.last_at = time.monotonic()
        return self.completed


def page_round_trip(s):
    """Seconds one WebDriver round trip into the page takes."""
    started = time.monotonic()
    s.execute("return document.readyState")
    return time.monotonic() - started


def sign_in_on_files_page(ctx, s):
    tokens = ctx.standin.hook("POST", "/sessions", {"user": "test"})
    restore_session(ctx.desktop, s, tokens)
    s.navigate(APP_FILES)
    wait_in_page(s, "return document.querySelector('[data-files-view]') !== null", 30, "the files page")
    return tokens


# ---- the tests -------------------------------------------------------------------------------------------------

def test_folder_of_2000_files_dropped_on_the_files_page(ctx):
    """2,000 files of 1–4 KiB in 20 subfolders, dragged as one folder from a file manager onto the files page:
    every file is stored with its size and content under its folder, nothing else is stored, no pending record is
    left, and a round trip into the page every 2 s never takes longer than the bound while the upload runs."""
    desktop, standin = ctx.desktop, ctx.standin
    folder = os.path.join(desktop.root, "拖入的文件夹")
    expected = make_folder(folder, 2000)
    source = DragSource(ctx, folder)
    try:
        with desktop.session(ctx.program, log_name="drop-program") as s:
            tokens = sign_in_on_files_page(ctx, s)
            client = ServiceClient(standin.addresses["apiBase"], tokens["accessToken"], standin.addresses["caFile"])
            check_equal(client.listing(None), [], "the account's files before the drop")
            stored = StoredFiles(standin)

            source.drag_to(*window_centre(desktop))
            started = time.monotonic()
            longest, probes = 0.0, 0
            while stored.update() < len(expected):
                check(time.monotonic() - stored.last_at < NO_PROGRESS_SECONDS,
                      f"no file stored for {NO_PROGRESS_SECONDS} s ({stored.completed} of {len(expected)} stored)")
                took = page_round_trip(s)
                longest, probes = max(longest, took), probes + 1
                check(took <= STALL_BOUND_SECONDS, f"a round trip into the page took {took:.2f} s"
                                                   f" ({stored.completed} of {len(expected)} files stored)")
                time.sleep(max(0.0, PROBE_INTERVAL_SECONDS - took))
            print(f"# {len(expected)} files stored in {time.monotonic() - started:.1f} s; longest of {probes} round"
                  f" trips {longest:.2f} s", flush=True)
            desktop.screenshot("folder-stored")

            tops = client.listing(None)
            check_equal([n["name"] for n in tops], ["拖入的文件夹"], "the account's root after the drop")
            check_equal(client.stored_tree(tops[0]["id"]), expected_tree(expected), "the stored folder")
            wait_for(lambda: invoke(s, "list_pending_upload_tasks") == [], 30, "every upload record settled")
    finally:
        source.stop()


BURST = """
const [n, command, prefix] = arguments;
const burst = window.__burst = {answered: 0, rejected: [], done: false};
const settle = () => { burst.done = burst.answered + burst.rejected.length === n; };
for (let i = 0; i < n; i++) {
  const args = command === 'device_id' ? undefined : command === 'register_upload_task'
    ? {taskId: `${prefix}-${i}`, localPath: `/var/tmp/burst/${i}.bin`, parentId: null, clientRequestId: `request-${i}`}
    : {taskId: `${prefix}-${i}`, outcome: 'done'};
  window.__TESSARO__.invoke(command, args).then(
    () => { burst.answered += 1; settle(); },
    (e) => { if (burst.rejected.length < 5) burst.rejected.push(String(e)); else burst.rejected.push(''); settle(); });
}
return true;
"""


def test_a_burst_of_calls_is_answered_while_the_page_answers(ctx):
    """10,000 calls sent at once (records, then a cheap command, then the records settled) are each answered, while
    the page's own loop that makes them and a round trip into the page every 2 s stay within the bound; the
    records are all there, then all gone."""
    desktop = ctx.desktop
    n = 10000
    with desktop.session(ctx.program, log_name="burst-program") as s:
        wait_in_page(s, "return document.readyState === 'complete' && !!window.__TESSARO__", 30, "the page")
        for command in ("register_upload_task", "device_id", "settle_upload_task"):
            started = time.monotonic()
            s.execute(BURST, n, command, "burst")
            longest = time.monotonic() - started
            check(longest <= STALL_BOUND_SECONDS, f"making {n} calls of {command} held the page {longest:.2f} s")

            def answered():
                nonlocal longest
                started = time.monotonic()
                state = s.execute("return window.__burst")
                took = time.monotonic() - started
                longest = max(longest, took)
                check(took <= STALL_BOUND_SECONDS, f"a round trip into the page took {took:.2f} s during {command}")
                return state if state["done"] else None
            state = wait_for(answered, 300, f"{n} answers of {command}", interval=PROBE_INTERVAL_SECONDS)
            check_equal(state["rejected"], [], f"rejections of {command}")
            check_equal(state["answered"], n, f"answers of {command}")
            print(f"# {n} {command}: longest round trip {longest:.2f} s", flush=True)
            if command == "register_upload_task":
                pending = invoke(s, "list_pending_upload_tasks")
                check_equal(sorted(p["taskId"] for p in pending), sorted(f"burst-{i}" for i in range(n)),
                            "the pending records after the burst")
        check_equal(invoke(s, "list_pending_upload_tasks"), [], "the pending records after they were settled")


TESTS = [test_a_burst_of_calls_is_answered_while_the_page_answers, test_folder_of_2000_files_dropped_on_the_files_page]

if __name__ == "__main__":
    sys.exit(run_tests("folder-drop", TESTS, programs=("drag-source",)))
