#!/usr/bin/env python3
"""Whole-program tests of the command dispatcher: the program's own commands called from the page of the
real program (an automation build) on a private desktop.

    python3 tests/e2e/test_commands.py --program build/tessaro-desktop --source . [--only NAME]
"""

import argparse
import contextlib
import functools
import hashlib
import http.server
import os
import re
import sys
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, FreePortStandin, TestFailure, check, check_equal, wait_for  # noqa: E402
from test_framework import invoke, rejected, resolved  # noqa: E402

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_device_id_is_kept_across_starts(ctx, s):
    first = resolved(invoke(s, "device_id"), "device_id")
    check(UUID.match(first), f"not a version-4 UUID: {first!r}")
    check_equal(resolved(invoke(s, "device_id"), "device_id again"), first, "device id within one run")
    ctx.device_id = first
    data = os.path.join(ctx.desktop.root, "data", "com.brantel.tessaro.cn")
    check_equal(oct(os.stat(data).st_mode & 0o777), "0o700", "app data folder permissions")
    check(os.path.exists(os.path.join(data, "tessaro.db")), "no tessaro.db in the app data folder")


def test_unknown_names_and_argument_rules(ctx, s):
    check_equal(rejected(invoke(s, "device_ids"), "device_ids"), "command device_ids not found", "unknown name")
    check_equal(rejected(invoke(s, "Device_id"), "Device_id"), "command Device_id not found", "case matters")
    for limit in (-1, 1.5, "3"):
        text = rejected(invoke(s, "list_local_index", {"limit": limit}), f"list_local_index limit={limit!r}")
        check("limit" in text and "list_local_index" in text, f"the rejection names command and key: {text!r}")
    for args in ({}, {"limit": None}, {"limit": 0}):
        check_equal(resolved(invoke(s, "list_local_index", args), f"list_local_index {args}"), [], "empty index")
    missing = rejected(invoke(s, "register_upload_task", {"taskId": "t", "localPath": "/x"}), "no clientRequestId")
    check("clientRequestId" in missing, f"the rejection names the key: {missing!r}")
    raw = rejected(invoke(s, "hash_file", raw=[1, 2, 3]), "a raw body to hash_file")
    check("hash_file" in raw, f"raw body where JSON is expected: {raw!r}")


def test_desktop_scheme_table(ctx, s):
    check_equal(resolved(invoke(s, "register_desktop_scheme", {"scheme": "quillmere-tessaro-universal"}), "valid"),
                None, "a valid scheme")
    for scheme in ("", "Quillmere", "1abc", "-abc", "a_b", "a.b"):
        check_equal(rejected(invoke(s, "register_desktop_scheme", {"scheme": scheme}), scheme),
                    "DESKTOP_SCHEME_INVALID", f"scheme {scheme!r}")
    log = ctx.desktop_log()
    check("深链 scheme 运行时登记失败" in log and "quillmere-tessaro-universal" in log,
          "the WARN record of the refused run-time registration")


def test_upload_task_records(ctx, s):
    def pending():
        # Serialised in the page: the answer's key order as the page received it.
        return s.execute_async("""
            window.__TESSARO__.invoke('list_pending_upload_tasks').then((v) => done(JSON.stringify(v)),
                                                                        (e) => done('rejected: ' + e));
        """)
    resolved(invoke(s, "register_upload_task",
                    {"taskId": "A", "localPath": "/home/u/a.bin", "clientRequestId": "ra"}), "register A")
    time.sleep(1.1)  # whole seconds order the list
    resolved(invoke(s, "register_upload_task", {"taskId": "B", "localPath": "/home/u/b.bin", "parentId": "f1",
                                                "clientRequestId": "rb"}), "register B")
    check_equal(pending(), '[{"taskId":"A","localPath":"/home/u/a.bin","parentId":null,"clientRequestId":"ra",'
                           '"sessionId":null,"sourceIdentity":null},'
                           '{"taskId":"B","localPath":"/home/u/b.bin","parentId":"f1","clientRequestId":"rb",'
                           '"sessionId":null,"sourceIdentity":null}]',
                "pending after two registrations")
    resolved(invoke(s, "settle_upload_task", {"taskId": "A", "outcome": "done"}), "settle A")
    resolved(invoke(s, "settle_upload_task", {"taskId": "B", "outcome": "failed"}), "settle B")
    check_equal(pending(), "[]", "pending after settling")
    resolved(invoke(s, "register_upload_task", {"taskId": "B", "localPath": "/b2", "clientRequestId": "rb2"}), "again")
    check_equal(pending(), '[{"taskId":"B","localPath":"/b2","parentId":null,"clientRequestId":"rb2",'
                           '"sessionId":null,"sourceIdentity":null}]', "re-registered")
    resolved(invoke(s, "settle_upload_task", {"taskId": "B", "outcome": "cancelled"}), "settle B again")


def test_tasks_answer_in_their_own_order(ctx, s):
    big = os.path.join(ctx.desktop.root, "big.bin")
    small = os.path.join(ctx.desktop.root, "small.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(1 << 20) * 192)  # 192 MiB: hashing takes a while
    with open(small, "wb") as f:
        f.write(b"abc")
    order = s.execute_async("""
        const [big, small] = arguments;
        const seen = [];
        const a = window.__TESSARO__.invoke('hash_file', {path: big, taskId: 'big'}).then(() => seen.push('big'));
        const b = window.__TESSARO__.invoke('hash_file', {path: small, taskId: 'small'}).then((h) => seen.push(h));
        Promise.all([a, b]).then(() => done(seen), (e) => done(['error', String(e)]));
    """, big, small, timeout=120)
    check_equal(order, ["ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "big"], "answer order")


def test_updater_state_record(ctx, s):
    # The page starts the updater at once and its automatic check runs at start, so the status may already
    # have left "idle": against no service the check fails, against a stand-in without a release it finds none.
    status = resolved(invoke(s, "update_state"), "update_state")
    check_equal(sorted(status), sorted(["phase", "version", "mandatory", "progress", "error", "fallbackUrl"]), "status keys")
    check(status["phase"] in ("idle", "checking", "noUpdate", "failed"), f"status at start: {status}")
    check_equal([status["version"], status["mandatory"], status["progress"]], [None, False, None], "no release known")
    if status["phase"] == "idle":
        check_equal(status["fallbackUrl"], None, "fallback page before any check")
    else:
        check_equal(status["fallbackUrl"], "https://localhost:47443/v1/app/download?edition=cn&platform=linux-x86_64",
                    "fallback page once a check began")


# Bytes made in the page and sent as the raw IPC body; the page answers their SHA-256 and the outcome.
PUT_FROM_PAGE = """
const [size, headers] = arguments;
const bytes = new Uint8Array(size);
for (let i = 0; i < size; i += 65536) crypto.getRandomValues(bytes.subarray(i, Math.min(size, i + 65536)));
for (let i = 0; i < Math.min(size, 256); i++) bytes[i] = i;  // every byte value, at the start
crypto.subtle.digest('SHA-256', bytes).then((digest) => {
  const hex = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
  window.__TESSARO__.invoke('put_object_bytes', bytes, {headers}).then(
    (value) => done({ok: value, sha256: hex}), (error) => done({rejected: error, sha256: hex}));
});
"""


def test_put_object_bytes_sends_the_raw_body(ctx, s):
    """A preview object made in the page reaches the stand-in's object storage byte for byte."""
    standin = ctx.standin
    user = standin.addresses["users"][0]["username"]
    token = standin.hook("POST", "/sessions", {"user": user})["accessToken"]
    node = standin.hook("POST", f"/users/{user}/files?name=photo.jpg", raw=b"the original")

    def presign(content_type, size):
        answer = standin.api("POST", f"/files/{node['id']}/preview/presign", token,
                             {"assets": [{"slot": "preview", "contentType": content_type, "size": size}]})
        return answer["uploads"][0]

    for size in (1, 5 * (1 << 20) + 3):
        upload = presign("image/webp", size)
        since = standin.last_seq()
        outcome = s.execute_async(PUT_FROM_PAGE, size, {"x-put-url": upload["url"], "x-content-type": "image/webp"},
                                  timeout=60)
        check_equal(outcome.get("ok", outcome.get("rejected")), None, f"put_object_bytes of {size} bytes")
        puts = [(e["method"], e["status"], e["headers"].get("content-type"), e["headers"].get("content-length"))
                for e in standin.requests(since, path_prefix="/s3/")]
        check_equal(puts, [("PUT", 200, "image/webp", str(size))], f"storage requests for {size} bytes")
        # The object as storage now serves it, through the preview record that names it.
        record = standin.api("PATCH", f"/files/{node['id']}/preview", token,
                             {"preview": {"v": 1, "status": "ready",
                                          "preview": {"key": upload["key"], "width": 1, "height": 1}}})
        status, stored = standin.request("GET", record["preview"]["preview"]["url"])
        check_equal((status, len(stored)), (200, size), "the stored object")
        check_equal(hashlib.sha256(stored).hexdigest(), outcome["sha256"], f"SHA-256 of the stored {size} bytes")

    upload = presign("image/png", 16)
    url = upload["url"]
    cases = [  # (what, JSON args or None for raw bytes, headers, rejection)
        ("a JSON body", {"url": url}, {"x-put-url": url, "x-content-type": "image/png"}, "预览对象必须以二进制传入"),
        ("no address header", None, {"x-content-type": "image/png"}, "缺少请求头 x-put-url"),
        ("no content-type header", None, {"x-put-url": url}, "缺少请求头 x-content-type"),
        ("a byte outside visible ASCII", None, {"x-put-url": url + "\u00e9", "x-content-type": "image/png"},
         "缺少请求头 x-put-url"),
        ("an empty address", None, {"x-put-url": "", "x-content-type": "image/png"}, "预签名地址无效"),
        ("an upper-case scheme", None, {"x-put-url": "HTTPS" + url[5:], "x-content-type": "image/png"},
         "预签名地址无效"),
        # The address is signed over the content type: storage refuses another one.
        ("a content type the address was not signed for", None, {"x-put-url": url, "x-content-type": "image/webp"},
         "服务端返回错误 403：预览对象上传失败"),
    ]
    since = standin.last_seq()
    for what, args, headers, expected in cases:
        outcome = invoke(s, "put_object_bytes", args, {"headers": headers}, raw=None if args else list(range(16)))
        check_equal(rejected(outcome, what), expected, what)
    check_equal([(e["method"], e["status"]) for e in standin.requests(since, path_prefix="/s3/")], [("PUT", 403)],
                "only the refused content type reached storage")


LOAD_IMAGE = """
const img = new Image();
img.onload = () => done('loaded');
img.onerror = () => done('refused');
img.src = arguments[0];
"""


def test_admitted_file_answers_ranges(ctx, s):
    """A file admitted with allow_asset_read is served by byte range over the media route (the player asks in
    ranges) and loads over asset:// (the page's policy lets only pictures and media load from there)."""
    from test_framework import tiny_png  # noqa: PLC0415 - only this test draws a picture
    folder = os.path.join(ctx.desktop.root, "range files")
    os.makedirs(folder, exist_ok=True)
    path, other = os.path.join(folder, "sample 中.mp4"), os.path.join(folder, "other.png")
    link, target = os.path.join(folder, "link.png"), os.path.join(folder, "target 红.png")
    data = os.urandom(17 * (1 << 20) + 5)
    size = len(data)
    for p, content in ((path, data), (other, tiny_png()), (target, tiny_png())):
        with open(p, "wb") as f:
            f.write(content)
    os.symlink(target, link)
    check_equal(resolved(invoke(s, "allow_asset_read", {"path": path}), "allow_asset_read"), None, "admitted")
    check_equal(resolved(invoke(s, "allow_asset_read", {"path": path}), "again"), None, "admitted twice")
    check_equal(resolved(invoke(s, "allow_asset_read", {"path": link}), "a link"), None, "link admitted")

    def over_media_route(p, range_header=None):
        url = s.execute("return window.__TESSARO__.convertFileSrc(arguments[0])", p)
        request = urllib.request.Request(url, headers={"Range": range_header} if range_header else {})
        try:
            with urllib.request.urlopen(request, timeout=30) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    # (Range header, the byte span served as (first, last), "whole", or 416)
    cases = [
        (None, "whole"),
        ("bytes=0-0", (0, 0)),
        ("bytes=1000-1999", (1000, 1999)),
        (f"bytes={size - 10}-", (size - 10, size - 1)),
        ("bytes=-7", (size - 7, size - 1)),
        ("bytes=-%d" % (size + 9), (0, size - 1)),
        (f"bytes=5-{size + 100}", (5, size - 1)),  # an end past the file is clipped
        (f"bytes={size}-", 416),
        (f"bytes={size + 1000}-{size + 2000}", 416),
        ("bytes=-0", 416),
        # Not one well-formed byte range: ignored, as HTTP has it, and the whole file is served.
        ("bytes=9-3", "whole"),
        ("bytes=0-1,5-6", "whole"),
        ("items=0-5", "whole"),
        ("bytes=x-5", "whole"),
    ]
    for header, expected in cases:
        what = f"Range {header}"
        status, headers, body = over_media_route(path, header)
        if expected == 416:
            check_equal((status, headers.get("Content-Range")), (416, f"bytes */{size}"), what)
            continue
        first, last = (0, size - 1) if expected == "whole" else expected
        check_equal((status, headers.get("Content-Range"), headers.get("Content-Length"), headers.get("Accept-Ranges")),
                    (200, None, str(size), "bytes") if expected == "whole" else
                    (206, f"bytes {first}-{last}/{size}", str(last - first + 1), "bytes"), what)
        check(body == data[first:last + 1], f"{what}: the bytes served differ from the file's")

    # The link's target was admitted through the link; files nobody admitted are refused.
    check_equal(over_media_route(target, "bytes=0-6")[:2][0], 206, "the target of an admitted link")
    for refused in (other, path + ".part", folder):
        check_equal(over_media_route(refused, "bytes=0-3")[0], 403, f"media route: {refused}")
    for p, expected in ((link, "loaded"), (target, "loaded"), (other, "refused")):
        src = "asset://localhost/" + urllib.parse.quote(p, safe="")
        check_equal(s.execute_async(LOAD_IMAGE, src), expected, f"asset:// picture {os.path.basename(p)}")

IDENTIFIER = "com.brantel.tessaro.cn"


def leave_old_preview_copy(desktop):
    """What an earlier version left: a preview copy in its folder under the runtime folder."""
    folder = os.path.join(desktop.folders["runtime"], IDENTIFIER, "tessaro-preview")
    os.makedirs(folder, mode=0o700)
    with open(os.path.join(folder, "3f2a-old.mp4"), "wb") as f:
        f.write(os.urandom(4096))
    return folder


@contextlib.contextmanager
def serving_folder(folder):
    """A plain HTTP file server on loopback for the program's client to copy from."""
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}"
    finally:
        server.shutdown()
        server.server_close()


def test_preview_copies_live_in_the_cache_folder(ctx, s):
    """Preview copies go to a private folder in the user's cache folder, not the runtime folder (memory-backed
    and small, while copies of videos reach 2 GiB); the copies an earlier version left there are gone."""
    wait_for(lambda: not os.path.exists(ctx.old_preview_folder), 30, "the earlier version's preview copies to go")
    check(os.path.isdir(os.path.dirname(ctx.old_preview_folder)), "the runtime folder of the program itself stays")
    source = os.path.join(ctx.desktop.root, "preview source")
    os.makedirs(source, exist_ok=True)
    data = os.urandom(300000)
    with open(os.path.join(source, "clip.mp4"), "wb") as f:
        f.write(data)
    with serving_folder(source) as origin:
        path = resolved(invoke(s, "download_preview_source", {"url": origin + "/clip.mp4", "fileName": "c0ffee.mp4"}),
                        "download_preview_source")
    folder = os.path.join(ctx.desktop.folders["cache"], IDENTIFIER, "tmp", "tessaro-preview")
    check_equal(path, os.path.join(folder, "c0ffee.mp4"), "the copy's path")
    check_equal(oct(os.stat(folder).st_mode & 0o777), "0o700", "preview folder permissions")
    with open(path, "rb") as f:
        check(f.read() == data, "the copy's bytes differ from the source's")
    check_equal(resolved(invoke(s, "remove_preview_source", {"path": path}), "remove_preview_source"), None, "removed")
    check(not os.path.exists(path), "the copy is still there")


TESTS = [test_device_id_is_kept_across_starts, test_unknown_names_and_argument_rules, test_desktop_scheme_table,
         test_upload_task_records, test_tasks_answer_in_their_own_order, test_updater_state_record,
         test_put_object_bytes_sends_the_raw_body, test_admitted_file_answers_ranges,
         test_preview_copies_live_in_the_cache_folder]
# Tests that need a stand-in service (on a free port: the program reaches it only through the addresses the
# test hands over).
NEEDS_STANDIN = {test_put_object_bytes_sends_the_raw_body}


class Context:
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--only", action="append")
    options = parser.parse_args()
    artifacts = os.path.join(options.source, "tests", "artifacts", "e2e-commands")
    tests = [t for t in TESTS if not options.only or t.__name__ in options.only]
    failures = []
    ctx = Context()
    program = os.path.abspath(options.program)
    with Desktop(artifacts) as desktop, contextlib.ExitStack() as stack:
        ctx.desktop = desktop
        if NEEDS_STANDIN.intersection(tests):
            ctx.standin = stack.enter_context(FreePortStandin(options.source, desktop.root,
                                                              os.path.join(artifacts, "standin.log")))
        ctx.desktop_log = lambda: open(os.path.join(artifacts, "program.log"), encoding="utf-8", errors="replace").read()
        ctx.old_preview_folder = leave_old_preview_copy(desktop)
        with desktop.session(program) as s:
            for test in tests:
                started = time.monotonic()
                try:
                    test(ctx, s)
                    print(f"PASS {test.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
                except Exception as e:  # noqa: BLE001 - every failure is reported, the run goes on
                    failures.append(test.__name__)
                    print(f"FAIL {test.__name__}: {e}", flush=True)
                    if not isinstance(e, TestFailure):
                        traceback.print_exc()
        desktop.stop_programs("tessaro-desktop")
        # A second start with the same data folder reads the same device id back.
        if hasattr(ctx, "device_id"):
            with desktop.session(program, log_name="program-2") as s:
                again = resolved(invoke(s, "device_id"), "device_id after a restart")
                if again != ctx.device_id:
                    failures.append("device id across starts")
                    print(f"FAIL device id across starts: {ctx.device_id} then {again}", flush=True)
                else:
                    print("PASS device id across starts", flush=True)
            desktop.stop_programs("tessaro-desktop")
    passed = len(tests) + (1 if hasattr(ctx, "device_id") else 0) - len(failures)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
