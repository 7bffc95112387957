#!/usr/bin/env python3
"""Whole-program tests of uploads and downloads: the real program (an automation build) on a private desktop,
its page talking to the stand-in service on the edition's address (https://localhost:47443), files chosen in
the program's own dialogs, bytes moved by the program's native transfer commands.

    python3 tests/e2e/test_transfers.py --program build/tessaro-desktop --source . [--only NAME]

Screenshots and logs go to tests/artifacts/e2e-transfers/.
"""

import argparse
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (CONTENT_READS, Desktop, EditionStandin, TestFailure, WebDriverError, check, check_equal,  # noqa: E402
                     content_reads, run_reported, wait_for)
from test_files_page import TOASTS  # noqa: E402
from test_framework import invoke, resolved  # noqa: E402
from app_page import (answer_folder_dialog, answer_save_dialog, in_app, install_scripted_browser,  # noqa: E402
                      program_pid, random_file, restore_session, sha256_file, stored_parts, upload_owners_on_disk,
                      wait_for_router)

MiB = 1024 * 1024
RUNNING_PHASES = ("hashing", "uploading", "retrying", "waitingNetwork", "committing", "cancelling")


# ---- the stand-in service ---------------------------------------------------------------------------------

class Standin(EditionStandin):
    """The stand-in on the edition's port, its log beside the other artifacts."""

    def __init__(self, source, folder):
        super().__init__(source, folder, os.path.join(folder, "standin.log"))


# ---- the page --------------------------------------------------------------------------------------------

def wait_page(s, what="the application", timeout=30):
    wait_for(lambda: _safe(lambda: in_app(s, "return session.restored.value")), timeout, what)


def _safe(action):
    try:
        return action()
    except WebDriverError:
        return None


def choose_folder(ctx, s, path):
    """The program's folder dialog, answered with `path`; resolves the upload selection in the page. The page's
    own selection (`window.__picked.ok`) is the one to submit: it belongs to the account that picked it, which a
    copy sent back from here would not."""
    in_app(s, "window.__picked = null; transfer.pickDirectory().then((v) => { window.__picked = {ok: v}; },"
              " (e) => { window.__picked = {error: String(e)}; });")
    answer_folder_dialog(ctx.desktop, path)
    picked = wait_for(lambda: s.execute("return window.__picked"), 15, "the folder selection")
    check("ok" in picked, f"the folder pick failed: {picked}")
    return picked["ok"]


def save_as(ctx, s, node, dest):
    """Starts a download of `node` and answers the program's save dialog with `dest`."""
    in_app(s, "window.__download = null; transfer.download(arguments[0]).then(() => { window.__download = 'started'; },"
              " (e) => { window.__download = 'failed: ' + e; });", node)
    answer_save_dialog(ctx.desktop, dest)
    check_equal(wait_for(lambda: s.execute("return window.__download"), 15, "the download start"), "started", "download")


def picture(ctx, s, name):
    """The page as the web view draws it (a grab of the private screen shows the window's frame, but not what
    the web view draws inside it)."""
    s.screenshot(os.path.join(ctx.desktop.artifacts, f"{name}.png"))


def sample_running(s):
    """Counts, in the page, the most files running at once from now on."""
    in_app(s, f"""
        window.__mostRunning = 0;
        clearInterval(window.__sampler);
        window.__sampler = setInterval(() => {{
          const running = session.uploads.tasks.filter((t) => {json.dumps(list(RUNNING_PHASES))}.includes(t.phase)).length;
          window.__mostRunning = Math.max(window.__mostRunning, running);
        }}, 5);
    """)


def sign_in_with_tokens(ctx, s, user):
    """Stores a fresh token set of `user` and starts the page again: the application restores that session."""
    tokens = ctx.standin.hook("POST", "/sessions", {"user": user})
    restore_session(ctx.desktop, s, tokens)
    return tokens


def sign_in_through_browser(ctx, s, user):
    """The program's own sign-in: the auth dialog, the system browser (a scripted one) and the loopback hand-off."""
    ctx.standin.hook("PATCH", "/settings", {"autoUser": user})
    # A protected page asks for the sign-in (from the home page, so that the address changes).
    wait_for_router(s)
    s.execute("location.hash = '#/'")
    wait_for(lambda: in_app(s, "return router.currentRoute.value.path === '/'"), 15, "the home page")
    s.execute("location.hash = '#/files'")
    box = wait_for(lambda: _safe(lambda: s.find_css("[data-auth-consent-box]")), 15, "the sign-in dialog")
    if not s.execute("return document.querySelector('[data-auth-consent-box]').checked"):
        s.click(box)
    s.click(s.find_css("[data-auth-submit]"))
    wait_for(lambda: in_app(s, "return session.user.value && session.user.value.id"), 60, f"{user} signed in")
    return in_app(s, "return session.user.value.id")


# ---- tests --------------------------------------------------------------------------------------------------

def test_folder_tree_upload(ctx, s):
    """A folder of 200 files in nested folders: folders made shallowest first, three files at a time, every
    stored object equal to its source."""
    standin = ctx.standin
    standin.hook("POST", "/reset")
    standin.hook("PATCH", "/settings", {"partSizeBytes": 5 * MiB})
    tokens = sign_in_with_tokens(ctx, s, "test")

    root = os.path.join(ctx.desktop.root, "upload-src", "project")
    layout = [("", 20), ("docs", 30), ("docs/2024", 20), ("docs/2024/q1", 20), ("media", 10), ("media/raw", 40),
              ("media/raw/day1", 30), ("media/raw/day2", 30)]
    sources = {}
    for folder, count in layout:
        for n in range(1, count + 1):
            relative = "/".join(p for p in ("project", folder, f"file-{n:03}.bin") if p)
            size = {"project/media/file-001.bin": 11 * MiB, "project/media/file-002.bin": 6 * MiB}.get(
                relative, 1 + int.from_bytes(os.urandom(2), "big"))
            sources[relative] = random_file(os.path.join(ctx.desktop.root, "upload-src", relative), size)
    check_equal(len(sources), 200, "source files")

    selection = choose_folder(ctx, s, root)
    check_equal(len(selection["files"]), 200, "files in the selection")
    check_equal(len(selection["directories"]), 8, "folders in the selection")
    since = standin.last_seq()
    sample_running(s)
    in_app(s, "window.__summary = null; session.uploads.submit(transfer, window.__picked.ok, null)"
              ".then((v) => { window.__summary = v; }, (e) => { window.__summary = {error: String(e)}; });")
    wait_for(lambda: s.execute("return document.querySelectorAll('[data-upload-task][data-phase=\"uploading\"]').length"),
             60, "files uploading")
    percents = "return [...document.querySelectorAll('[data-upload-task][data-phase=\"uploading\"] [data-upload-status]')]" \
               ".map((e) => e.textContent.trim())"
    wait_for(lambda: any(re.fullmatch(r"\d{1,3}%", text) for text in s.execute(percents)), 30,
             "an upload's percent in the panel")
    time.sleep(0.3)
    picture(ctx, s, "folder-upload-panel")
    summary = wait_for(lambda: s.execute("return window.__summary"), 300, "the folder upload")
    check_equal(summary, {"succeeded": 200, "cancelled": 0, "failures": []}, "upload summary")
    check_equal(s.execute("return window.__mostRunning"), 3, "most files running at once")
    wait_for(lambda: not s.execute("return document.querySelector('[data-ts-transfer-panel]')"), 10,
             "the panel to go")

    log = standin.requests(since)
    folders = [e["body"]["name"] for e in log if e["method"] == "POST" and e["path"] == "/v1/files/folders"]
    depth = {"project": 1, "docs": 2, "media": 2, "2024": 3, "raw": 3, "q1": 4, "day1": 4, "day2": 4}
    check_equal(sorted(folders), sorted(depth), "folders made, each once")
    check_equal([depth[f] for f in folders], sorted(depth[f] for f in folders), "folders made shallowest first")
    stored = standin.stored_tree(tokens["accessToken"])
    for relative, digest in sources.items():
        check_equal(stored.get(relative), digest, f"stored {relative}")
    check_equal(sum(1 for v in stored.values() if v != "FOLDER"), 200, "stored files")
    check_equal(resolved(invoke(s, "list_pending_upload_tasks"), "pending records"), [], "records after the upload")


def test_uploaded_media_gets_previews(ctx, s):
    """A picture and a video stored by an upload get their previews, made in the page from the local files: the
    picture its list thumbnail and preview, the video its poster and sprite (a clip needs an H.264 encoder)."""
    standin = ctx.standin
    standin.hook("POST", "/reset")
    tokens = sign_in_with_tokens(ctx, s, "test")
    folder = os.path.join(ctx.desktop.root, "media")
    os.makedirs(folder, exist_ok=True)
    ffmpeg = ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi"]
    subprocess.run([*ffmpeg, "-i", "testsrc=size=1280x720:rate=1", "-frames:v", "1", os.path.join(folder, "frame.png")],
                   check=True)
    subprocess.run([*ffmpeg, "-i", "testsrc2=size=480x640:rate=15:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-profile:v", "baseline", "-movflags", "+faststart", os.path.join(folder, "upright.mp4")], check=True)
    choose_folder(ctx, s, folder)
    in_app(s, "window.__summary = null; session.uploads.submit(transfer, window.__picked.ok, null)"
              ".then((v) => { window.__summary = v; });")
    check_equal(wait_for(lambda: s.execute("return window.__summary"), 60, "the upload")["succeeded"], 2, "stored")
    media = standin.api("GET", "/files?skip=0&take=10", tokens["accessToken"])["items"][0]

    def records():
        listed = standin.api("GET", f"/files?skip=0&take=10&parentId={urllib.parse.quote(media['id'])}",
                             tokens["accessToken"])["items"]
        found = {node["name"]: node.get("preview") or {} for node in listed}
        done = all(found.get(name, {}).get("status") in ("ready", "partial", "none") for name in ("frame.png", "upright.mp4"))
        return found if done else None
    found = wait_for(records, 90, "the preview records of the picture and the video", interval=0.5)
    picture, video = found["frame.png"], found["upright.mp4"]
    check_equal((picture.get("status"), [(picture[slot]["width"], picture[slot]["height"]) for slot in ("list", "preview")]),
                ("ready", [(96, 96), (400, 225)]), f"picture record {picture}")
    assets = video.get("video") or {}
    check("poster" in assets and "sprite" in assets, f"video record without poster or sprite: {video}")
    # A portrait video: its poster is 360 high; the sprite has a frame per half second of its 3 s.
    check_equal((assets["poster"]["width"], assets["poster"]["height"]), (270, 360), "poster of the portrait video")
    check_equal((assets["sprite"]["width"], assets["sprite"]["height"], assets["sprite"]["columns"]), (960, 90, 6),
                "sprite of the video")
    check_equal(video["status"], "ready" if "clip" in assets else "partial", "video record status")


def init_request_ids(log):
    """The request ids that uploads were opened with (a request cut short by the kill has no body logged)."""
    return {(e.get("body") or {}).get("clientRequestId") for e in log if e["path"] == "/v1/uploads/init"} - {None}


FILES_AT_A_TIME = 3


def noted_records(s, count, with_session):
    """The program's pending records once there are `count` of them, `with_session` of which name a session."""
    pending = resolved(invoke(s, "list_pending_upload_tasks"), "pending records")
    noted = [r for r in pending if r["sessionId"]]
    return pending if len(pending) == count and len(noted) == with_session else None


def upload_then_kill(ctx, inbox, names, size):
    """Signed in as "test", the files of `inbox` (made here) go up, and the program is killed once some of their
    parts are stored and every upload has its session noted; answers (the files' digests, the owner's id, the
    pending records as they were before the kill)."""
    standin, desktop = ctx.standin, ctx.desktop
    standin.hook("POST", "/reset")
    standin.hook("PATCH", "/settings", {"partSizeBytes": 5 * MiB})
    files = {name: random_file(os.path.join(inbox, name), size) for name in names}

    with desktop.session(ctx.program, log_name="program-killed") as s:
        wait_page(s)
        sign_in_with_tokens(ctx, s, "test")
        owner_id = in_app(s, "return session.user.value.id")
        choose_folder(ctx, s, inbox)
        # Two parts are stored, then the storage stops answering part uploads: however long the steps below take
        # on a busy machine, no file finishes before the kill (a file has more parts).
        stalled = standin.hook("POST", "/faults", {"match": {"kind": "storage.partPut"}, "action": {"hang": True},
                                                   "skip": 2, "times": None})
        since = standin.last_seq()
        in_app(s, "void session.uploads.submit(transfer, window.__picked.ok, null)")
        wait_for(lambda: len(stored_parts(standin.requests(since))) >= 2, 60, "some parts stored")
        # Every file has its record; each of those running (3 at a time) has its session noted in it.
        running = min(len(names), FILES_AT_A_TIME)
        pending = wait_for(lambda: noted_records(s, len(names), running), 30, "the sessions noted in the records")
        # The next start takes up an upload only for the account its owner book names: the book must be on disk.
        tasks = {r["taskId"] for r in pending}
        wait_for(lambda: tasks <= upload_owners_on_disk(desktop), 30, "the uploads' owners in the page's storage on disk")
        picture(ctx, s, "before-the-kill")
        os.kill(program_pid(desktop), signal.SIGKILL)
        wait_for(lambda: not desktop.run("xdotool", "search", "--class", "tessaro-desktop", check_rc=False).split(),
                 10, "the killed window to go")
    standin.hook("DELETE", f"/faults/{stalled['id']}")
    return files, owner_id, pending


def test_uploads_resume_after_a_kill(ctx):
    """Killed in the middle of uploads; started again and signed in, the files resume and complete. Another
    account signing in first uploads nothing of them."""
    standin, desktop = ctx.standin, ctx.desktop
    inbox = os.path.join(desktop.root, "restart-src", "inbox")
    files, owner_id, pending = upload_then_kill(ctx, inbox, ("a.bin", "b.bin", "c.bin", "d.bin"), 24 * MiB)
    first_inits = init_request_ids(standin.requests())
    # The account's sessions end meanwhile, so the next start is signed out.
    standin.hook("POST", "/tokens/expire", {"user": "test", "endSessions": True})

    with desktop.session(ctx.program, log_name="program-restarted") as s:
        wait_page(s)
        check(not in_app(s, "return session.isLoggedIn.value"), "signed out at the next start")
        since = standin.last_seq()
        time.sleep(1)
        check_equal([e for e in standin.requests(since) if e["path"] == "/v1/uploads/init"], [], "uploads while signed out")

        other_id = sign_in_through_browser(ctx, s, "test2")
        check(other_id != owner_id, "another account")
        time.sleep(3)
        check_equal(s.execute("return document.querySelectorAll('[data-upload-task]').length"), 0, "tasks of test2")
        inits = [e for e in standin.requests(since) if e["path"] == "/v1/uploads/init"]
        check_equal(inits, [], "uploads while the other account is signed in")
        check_equal(len(resolved(invoke(s, "list_pending_upload_tasks"), "pending")), 4, "records left pending")
        other_tokens = standin.hook("POST", "/sessions", {"user": "test2"})
        check_equal(standin.stored_tree(other_tokens["accessToken"]), {}, "the other account's files")

        in_app(s, "return session.logout()")
        since = standin.last_seq()
        back = sign_in_through_browser(ctx, s, "test")
        check_equal(back, owner_id, "the owner back")
        wait_for(lambda: s.execute("return document.querySelectorAll('[data-upload-task]').length") == 4, 30,
                 "the restored uploads in the panel")
        time.sleep(1)  # the sign-in dialog's exit
        picture(ctx, s, "restored-uploads")
        wait_for(lambda: resolved(invoke(s, "list_pending_upload_tasks"), "pending") == [], 180,
                 "the restored uploads to finish")
        ids = init_request_ids(standin.requests(since))
        check_equal(ids, {r["clientRequestId"] for r in pending}, "request ids of the restored uploads")
        check(first_inits <= ids, "the service saw the first run's request ids again")
        owner_tokens = standin.hook("POST", "/sessions", {"user": "test"})
        stored = standin.stored_tree(owner_tokens["accessToken"])
        check_equal({k: v for k, v in stored.items() if v != "FOLDER"},
                    {f"inbox/{name}": digest for name, digest in files.items()}, "stored files of the owner")


def test_a_file_edited_before_a_restart(ctx):
    """Killed in the middle of two uploads, one file edited before the next start: that file's old session is
    aborted and its row says the local file changed; the other resumes and is stored. The retry stores the
    edited file as it is now."""
    standin, desktop = ctx.standin, ctx.desktop
    inbox = os.path.join(desktop.root, "edited-src", "inbox")
    files, _owner, pending = upload_then_kill(ctx, inbox, ("edited.bin", "same.bin"), 12 * MiB)
    sessions = {os.path.basename(r["localPath"]): r["sessionId"] for r in pending}
    with open(os.path.join(inbox, "edited.bin"), "ab") as f:
        f.write(b"one more line\n")
    edited = sha256_file(os.path.join(inbox, "edited.bin"))

    since = standin.last_seq()
    with desktop.session(ctx.program, log_name="program-after-the-edit") as s:
        wait_page(s)
        rows = lambda: s.execute(  # noqa: E731
            "return [...document.querySelectorAll('[data-upload-task]')].map((row) => [row.dataset.uploadTask,"
            " row.dataset.phase, (row.querySelector('[data-upload-error]') || {}).textContent?.trim() ?? null])")
        wait_for(lambda: rows() == [["edited.bin", "failed", "本地文件在上传失败后已变化，请重新选择该文件上传"]], 120,
                 "the edited file's row, the other stored")
        log = standin.requests(since)
        aborted = {e["path"] for e in log if e["method"] == "DELETE" and e["path"].startswith("/v1/uploads/")}
        check_equal(aborted, {f"/v1/uploads/{sessions['edited.bin']}"}, "the sessions aborted")
        picture(ctx, s, "edited-before-the-restart")
        tokens = standin.hook("POST", "/sessions", {"user": "test"})
        check_equal({k: v for k, v in standin.stored_tree(tokens["accessToken"]).items() if v != "FOLDER"},
                    {"inbox/same.bin": files["same.bin"]}, "stored before the retry")

        click_in_panel(s, '[data-upload-task="edited.bin"] [data-upload-retry]')
        wait_for(lambda: "inbox/edited.bin" in standin.stored_tree(tokens["accessToken"]), 120, "the edited file stored")
        check_equal(standin.stored_tree(tokens["accessToken"])["inbox/edited.bin"], edited, "the edited file as stored")


def test_download_resumes(ctx, s):
    """A download cut by the service resumes into an identical file; the expired address is refreshed under the
    same task; the panel shows progress and speed."""
    try:
        download_resumes(ctx, s)
    except TestFailure as e:
        folder = os.path.join(ctx.desktop.root, "downloads")
        seen = _safe(lambda: s.execute(
            "return [location.href, [...document.querySelectorAll('[data-download]')].map((r) =>"
            " [r.dataset.download, r.dataset.status])]"))
        raise TestFailure(f"{e} (page and download rows: {seen}; downloads folder: "
                          f"{sorted(os.listdir(folder)) if os.path.isdir(folder) else None})") from e


def download_resumes(ctx, s):
    standin = ctx.standin
    standin.hook("POST", "/reset")
    sign_in_with_tokens(ctx, s, "test")
    data = os.urandom(40 * MiB)
    node = standin.hook("POST", "/users/test/files?name=footage.mov&mimeType=video%2Fquicktime", raw=data)
    node = {"id": node["id"], "name": node["name"], "size": str(node["size"])}
    folder = os.path.join(ctx.desktop.root, "downloads")
    os.makedirs(folder, exist_ok=True)
    dest = os.path.join(folder, "footage.mov")

    standin.hook("POST", "/faults", {"match": CONTENT_READS,
                                     "action": {"cutAfterBytes": 12 * MiB, "throttleBytesPerSec": 16 * MiB}, "times": 1})
    save_as(ctx, s, node, dest)
    status = lambda: s.execute("const row = document.querySelector('[data-download=\"footage.mov\"]');"  # noqa: E731
                               " return row && [row.dataset.status, row.querySelector('[data-download-status]').textContent.trim()]")
    failed = wait_for(lambda: (lambda v: v if v and v[0] == "failed" else None)(status()), 60, "the cut download to fail")
    check_equal(failed[1], "下载失败：网络请求失败，请稍后重试", "failed status text")
    kept = os.path.getsize(dest + ".part")
    check(0 < kept <= 12 * MiB, f"partial file of {kept} bytes")
    check(not os.path.exists(dest), "no destination file yet")

    standin.hook("PATCH", "/settings", {"presignExpiresSec": 3})
    standin.hook("POST", "/faults", {"match": CONTENT_READS, "action": {"delayMs": 4500}, "times": 1})
    standin.hook("POST", "/faults", {"match": CONTENT_READS, "action": {"throttleBytesPerSec": 6 * MiB},
                                     "times": 1})
    since = standin.last_seq()
    wait_for(lambda: status() is None, 15, "the failed entry to go")
    save_as(ctx, s, node, dest)
    wait_for(lambda: (lambda v: v if v and v[0] == "active" and "/s · 剩余" in v[1] else None)(status()), 60,
             "speed and time left")
    time.sleep(0.3)
    picture(ctx, s, "download-progress")
    done = wait_for(lambda: (lambda v: v if v and v[0] == "done" else None)(status()), 60, "the resumed download")
    check_equal(done[1], "已完成", "done status text")
    check_equal(sha256_file(dest), hashlib.sha256(data).hexdigest(), "the downloaded file")
    check(not os.path.exists(dest + ".part"), "no partial file left")
    log = standin.requests(since)
    check_equal(len([e for e in log if e["path"] == f"/v1/files/{node['id']}/download-url"]), 2,
                "download addresses asked for (the first and the refreshed one)")
    # Reads of this object only: the connection bar's speed probes read the stand-in's probe object meanwhile.
    reads = content_reads(log)
    check_equal([(e["status"], e["headers"].get("range")) for e in reads], [(403, f"bytes={kept}-"), (206, f"bytes={kept}-")],
                "object reads (every read: " + repr([(e["method"], e["path"], e["status"], e["headers"].get("range"),
                                                      e["headers"].get("user-agent")) for e in reads]) + ")")
    wait_for(lambda: not s.execute("return document.querySelector('[data-ts-transfer-panel]')"), 10, "the panel to go")


def upload_records(ctx):
    """The program's own records of uploads (task id -> state), read from its database beside it."""
    path = os.path.join(ctx.desktop.root, "data", "com.brantel.tessaro.cn", "tessaro.db")
    with contextlib.closing(sqlite3.connect(path, timeout=5)) as db:
        return dict(db.execute("SELECT task_id, state FROM upload_tasks").fetchall())


PANEL_SETTLED = """const panel = document.querySelector('[data-ts-transfer-panel]');
return panel !== null && panel.getAnimations({subtree: true}).every((a) => a.playState !== 'running')"""


def click_in_panel(s, selector):
    """A click on a control of the transfer panel once its entrance is over (a moving target can be missed)."""
    wait_for(lambda: s.execute(PANEL_SETTLED), 10, "the transfer panel to settle")
    s.click(wait_for(lambda: _safe(lambda: s.find_css(f"[data-ts-transfer-panel] {selector}")), 10, selector))


def test_panel_retry_and_dismiss(ctx, s):
    """Uploads the service refuses (the account is full) stay in the panel as failed with the service's text,
    their records kept as failed, so that no later start offers them again. Once there is room, the panel's
    retry sends one again under its task and it is stored; dismissing the other drops it and its record."""
    standin = ctx.standin
    standin.hook("POST", "/reset")
    tokens = sign_in_with_tokens(ctx, s, "test")
    folder = os.path.join(ctx.desktop.root, "panel-src")
    digests = {name: random_file(os.path.join(folder, name), 3 * MiB) for name in ("keep.bin", "drop.bin")}
    sources = [resolved(invoke(s, "file_info", {"path": os.path.join(folder, name)}), f"file_info {name}")
               for name in digests]
    standin.hook("PATCH", "/users/test", {"quotaBytes": MiB})

    in_app(s, "window.__summary = null; session.uploads.submit(transfer, arguments[0], null)"
              ".then((v) => { window.__summary = {succeeded: v.succeeded, failed: v.failures.map((f) => f.path)}; },"
              " (e) => { window.__summary = {error: String(e)}; });",
           {"files": [{"source": source, "path": [source["name"]]} for source in sources], "directories": []})
    summary = wait_for(lambda: s.execute("return window.__summary"), 60, "the refused uploads")
    summary["failed"].sort()  # in the order the two ended
    check_equal(summary, {"succeeded": 0, "failed": ["drop.bin", "keep.bin"]}, "summary of the refused uploads")
    rows = lambda: s.execute(  # noqa: E731
        "return [...document.querySelectorAll('[data-upload-task]')].map((row) => [row.dataset.uploadTask,"
        " row.dataset.phase, (row.querySelector('[data-upload-error]') || {}).textContent?.trim() ?? null])")
    check_equal(rows(), [["keep.bin", "failed", "存储空间不足"], ["drop.bin", "failed", "存储空间不足"]], "the panel's rows")
    check_equal(s.execute("return document.querySelector('[data-transfer-retry-failed]').textContent.trim()"),
                "重试失败项（2）", "the retry-all button")
    ids = dict(in_app(s, "return session.uploads.tasks.map((task) => [task.name, task.id])"))
    check_equal(upload_records(ctx), {ids["keep.bin"]: "failed", ids["drop.bin"]: "failed"}, "records of the failures")
    check_equal(resolved(invoke(s, "list_pending_upload_tasks"), "pending records"), [], "records offered at a start")
    wait_for(lambda: s.execute(PANEL_SETTLED), 10, "the transfer panel to settle")
    picture(ctx, s, "panel-failed-uploads")

    standin.hook("PATCH", "/users/test", {"quotaBytes": 10 * 1024 * MiB})
    click_in_panel(s, '[data-upload-task="keep.bin"] [data-upload-retry]')
    wait_for(lambda: "已续传 1 个文件" in s.execute(TOASTS), 60, "the retry's notice")
    check_equal([row[0] for row in rows()], ["drop.bin"], "rows after the retry")
    check_equal(upload_records(ctx), {ids["drop.bin"]: "failed"}, "records after the retry")
    check_equal({k: v for k, v in standin.stored_tree(tokens["accessToken"]).items()}, {"keep.bin": digests["keep.bin"]},
                "stored files after the retry")

    click_in_panel(s, '[data-upload-task="drop.bin"] [data-upload-action="dismiss"]')
    wait_for(lambda: not s.execute("return document.querySelector('[data-ts-transfer-panel]')"), 10, "the panel to go")
    check_equal(upload_records(ctx), {}, "records after the dismissal")


def test_files_changed_after_the_pick(ctx, s):
    """A file is sent as it is at its turn. One grown between the pick and its turn is stored as it is then, in
    one run. One saved again (replaced by rename) while its parts go stops before complete with the changed-file
    text, its session aborted and nothing stored; the panel's retry stores the new version."""
    standin = ctx.standin
    standin.hook("POST", "/reset")
    standin.hook("PATCH", "/settings", {"partSizeBytes": 5 * MiB})
    tokens = sign_in_with_tokens(ctx, s, "test")
    folder = os.path.join(ctx.desktop.root, "changing-src")
    submit = ("window.__summary = null; session.uploads.submit(transfer, arguments[0], null)"
              ".then((v) => { window.__summary = {succeeded: v.succeeded, failed: v.failures.map((f) => f.path)}; },"
              " (e) => { window.__summary = {error: String(e)}; });")

    def pick(name):
        source = resolved(invoke(s, "file_info", {"path": os.path.join(folder, name)}), f"file_info {name}")
        return {"files": [{"source": source, "path": [source["name"]]}], "directories": []}

    def inits(since):
        return [e for e in standin.requests(since) if e["path"] == "/v1/uploads/init" and e["method"] == "POST"]

    # Grown by 1 MiB after the pick.
    random_file(os.path.join(folder, "grown.log"), 6 * MiB)
    picked = pick("grown.log")
    with open(os.path.join(folder, "grown.log"), "ab") as f:
        f.write(os.urandom(MiB))
    since = standin.last_seq()
    in_app(s, submit, picked)
    summary = wait_for(lambda: s.execute("return window.__summary"), 60, "the grown file's upload")
    check_equal(summary, {"succeeded": 1, "failed": []}, "the grown file's summary")
    check_equal([e["body"]["size"] for e in inits(since)], [7 * MiB], "the size declared at init")
    check_equal(standin.stored_tree(tokens["accessToken"]), {"grown.log": sha256_file(os.path.join(folder, "grown.log"))},
                "the grown file as stored")

    # Saved again while its parts go: the third part hangs until its time limit, the file is replaced meanwhile.
    random_file(os.path.join(folder, "doc.bin"), 15 * MiB)
    picked = pick("doc.bin")
    hung = standin.hook("POST", "/faults", {"match": {"kind": "storage.partPut"}, "action": {"hang": True},
                                            "skip": 2, "times": None})
    since = standin.last_seq()
    in_app(s, submit, picked)
    wait_for(lambda: len(stored_parts(standin.requests(since))) >= 2, 60, "two parts stored")
    new_digest = random_file(os.path.join(folder, "doc.bin.new"), 15 * MiB)
    os.rename(os.path.join(folder, "doc.bin.new"), os.path.join(folder, "doc.bin"))
    standin.hook("DELETE", f"/faults/{hung['id']}")
    summary = wait_for(lambda: s.execute("return window.__summary"), 120, "the replaced file's run to stop")
    check_equal(summary, {"succeeded": 0, "failed": ["doc.bin"]}, "the replaced file's summary")
    row = "[...document.querySelectorAll('[data-upload-task=\"doc.bin\"] [data-upload-error]')].map((e) => e.textContent.trim())"
    check_equal(s.execute(f"return {row}"), ["本地文件在上传失败后已变化，请重新选择该文件上传"], "the row's text")
    log = standin.requests(since)
    check(not [e for e in log if e["path"].endswith("/complete")], "no complete of the replaced file")
    sessions = {e["path"] for e in log if e["method"] == "DELETE" and e["path"].startswith("/v1/uploads/")}
    check_equal(len(sessions), 1, "the replaced file's session aborted")
    check_equal(set(standin.stored_tree(tokens["accessToken"])), {"grown.log"}, "nothing of the replaced file stored")
    picture(ctx, s, "replaced-file-failed")

    click_in_panel(s, '[data-upload-task="doc.bin"] [data-upload-retry]')
    wait_for(lambda: "doc.bin" in standin.stored_tree(tokens["accessToken"]), 120, "the new version stored")
    check_equal(standin.stored_tree(tokens["accessToken"])["doc.bin"], new_digest, "the stored version")


def test_a_link_swapped_in_after_the_scan(ctx, s):
    """A file of a chosen folder replaced by a link to a file outside it after the scan: the row says so, no init
    carries the outside file's digest, and nothing of it is stored; the folder's other file is stored."""
    standin = ctx.standin
    standin.hook("POST", "/reset")
    tokens = sign_in_with_tokens(ctx, s, "test")
    shared = os.path.join(ctx.desktop.root, "link-src", "shared")
    kept = random_file(os.path.join(shared, "kept.bin"), MiB)
    random_file(os.path.join(shared, "swapped.bin"), MiB)
    outside = random_file(os.path.join(ctx.desktop.root, "link-src", "private", "secret.bin"), MiB)
    choose_folder(ctx, s, shared)
    os.remove(os.path.join(shared, "swapped.bin"))
    os.symlink(os.path.join(ctx.desktop.root, "link-src", "private", "secret.bin"), os.path.join(shared, "swapped.bin"))

    since = standin.last_seq()
    in_app(s, "window.__summary = null; session.uploads.submit(transfer, window.__picked.ok, null)"
              ".then((v) => { window.__summary = {succeeded: v.succeeded, failed: v.failures.map((f) => f.path)}; },"
              " (e) => { window.__summary = {error: String(e)}; });")
    summary = wait_for(lambda: s.execute("return window.__summary"), 60, "the folder's upload")
    check_equal(summary, {"succeeded": 1, "failed": ["shared/swapped.bin"]}, "the folder's summary")
    row = "[...document.querySelectorAll('[data-upload-task=\"shared/swapped.bin\"] [data-upload-error]')].map((e) => e.textContent.trim())"
    text = s.execute(f"return {row}")
    check(len(text) == 1 and "已被替换为链接" in text[0], f"the row's text: {text}")
    check_equal(s.execute("return document.querySelectorAll('[data-upload-task=\"shared/swapped.bin\"] [data-upload-retry]').length"),
                0, "no retry offered for the link")
    digests = [e["body"]["sha256"] for e in standin.requests(since) if e["path"] == "/v1/uploads/init" and e["method"] == "POST"]
    check_equal(digests, [kept], "the digests sent at init")
    check(outside not in digests, "the outside file's digest never sent")
    check_equal({k: v for k, v in standin.stored_tree(tokens["accessToken"]).items() if v != "FOLDER"},
                {"shared/kept.bin": kept}, "the stored files")
    picture(ctx, s, "link-swapped-in")
    click_in_panel(s, '[data-upload-task="shared/swapped.bin"] [data-upload-action="dismiss"]')


# Tests that share one session of the program.
TESTS = [test_folder_tree_upload, test_uploaded_media_gets_previews, test_panel_retry_and_dismiss, test_download_resumes,
         test_files_changed_after_the_pick, test_a_link_swapped_in_after_the_scan]
# Tests that start and end the program themselves.
SOLO_TESTS = [test_uploads_resume_after_a_kill, test_a_file_edited_before_a_restart]


class Context:
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--only", action="append")
    options = parser.parse_args()
    artifacts = os.path.join(options.source, "tests", "artifacts", "e2e-transfers")
    def wanted(t):
        return not options.only or t.__name__ in options.only or t.__name__[5:] in options.only
    tests, solo = [t for t in TESTS if wanted(t)], [t for t in SOLO_TESTS if wanted(t)]
    shutil.rmtree(artifacts, ignore_errors=True)
    os.makedirs(artifacts)
    failures = []
    ctx = Context()
    ctx.program = os.path.abspath(options.program)

    def run(test, *args):
        run_reported(ctx, failures, test, *args)

    ctx.standin = Standin(options.source, artifacts)
    try:
        with Desktop(artifacts) as desktop:
            ctx.desktop = desktop
            install_scripted_browser(desktop, options.source, ctx.standin.addresses["caFile"])
            if tests:
                with desktop.session(ctx.program) as s:
                    wait_page(s)
                    for test in tests:
                        run(test, s)
                desktop.stop_programs("tessaro-desktop")
            for test in solo:
                run(test)
    finally:
        ctx.standin.close()
    tests += solo
    print(f"{len(tests) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
