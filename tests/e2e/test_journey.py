#!/usr/bin/env python3
"""The program as its users use it: the real program (an automation build) on a private desktop (with a tray
host) against the stand-in service on https://localhost:47443 (where the development build's "cn" edition
points), driven through its page, its system dialogs, its window and its tray. Signing in goes through the
system browser: a scripted browser installed as `xdg-open`.

    python3 tests/e2e/test_journey.py --program build/tessaro-desktop --source . \
        --tray-host build/tests/window_behavior/fake_tray_host

The path: first start, sign-in, browsing, an upload while storage fails; close to the tray and a second start
that brings the window back; a restart; a kill in the middle of a folder upload and the upload resuming at the
next start; a cut download resumed from its partial file; previews of a picture and a PDF; a share link made and
revoked; a file deleted and restored from the trash; a signed release downloaded, installed when the program
quits from its tray menu, and the next start on the new version. The program is a copy of the build with an
update key made here (see app_page.prepare_programs).

Steps run in order (each needs the ones before); a screenshot of every step lands in tests/artifacts/e2e-journey/.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (CONTENT_READS, Desktop, EditionStandin, TestFailure, TrayHost, WebDriverError, check,  # noqa: E402
                     check_equal, content_reads, tray_menu_click, tray_menu_items, tray_names, wait_for)
from app_page import (NEXT_VERSION, VERSION, answer_folder_dialog, answer_save_dialog, click, close_window,  # noqa: E402
                      install_scripted_browser, invoke, kill_program, offer_release, prepare_programs, present,
                      program_pid, program_windows, random_file, sample_pdf, sample_png, settle, sha256_file,
                      stored_parts, text_of, upload_owners_on_disk, wait_in_page, window_state)

DEMO_NICKNAME = "演示用户"
PART_SIZE = 5 * 1024 * 1024  # the stand-in's upload part size from the first upload on


NODE_NAMES = "return [...document.querySelectorAll('[data-node-id][data-node]')].map((e) => e.dataset.node)"
NICKNAME = "const e = document.querySelector('[data-nickname]'); return e ? e.textContent.trim() : null"


# ---- the journey ------------------------------------------------------------------------------------------

def step_first_start(ctx, s):
    wait_in_page(s, present('[data-page="home"]'), 30, "the home page")
    check_equal(s.execute(present("[data-auth-dialog]")), False, "a sign-in dialog before asking")
    check(s.execute("return typeof window.__TESSARO__ === 'object'"), "the page does not see the desktop bridge")


def step_sign_in_through_the_system_browser(ctx, s):
    since = ctx.standin.last_seq()
    click(s, '[data-action="enter"]')
    wait_in_page(s, present("[data-auth-dialog]"), 15, "the sign-in dialog")
    check(s.execute("return document.querySelector('[data-auth-submit]').disabled"),
          "signing in is possible before agreeing to the terms")
    ctx.shot(s, "sign-in-dialog")
    click(s, "[data-auth-consent-box]")
    wait_in_page(s, "return !document.querySelector('[data-auth-submit]').disabled", 5, "the enabled sign-in button")
    click(s, "[data-auth-submit]")
    # The program opens the system browser (the scripted one), which signs in at the provider and delivers
    # the answer to the program's loopback callback; the page then lands on the files page.
    nickname = wait_in_page(s, NICKNAME, 60, "the signed-in workspace")
    check_equal(nickname, DEMO_NICKNAME, "the signed-in user's name")
    wait_in_page(s, present('[data-page="files"]'), 15, "the files page")
    wait_in_page(s, "return document.querySelector('[data-auth-dialog]') === null", 5, "the sign-in dialog to close")
    entries = ctx.standin.requests(since)
    paths = [(e["method"], e["path"], e["status"]) for e in entries]
    if entries:
        print("  sign-in requests: " + ", ".join(f"{e['path']} {e['status']} @{e['at']}" for e in entries
                                                   if e["kind"] in ("sso", "api")), flush=True)
    check(any(e["kind"] == "sso" and "/auth" in e["path"] for e in entries),
          f"no authorization request reached the provider: {paths}")
    handoff = [e for e in entries if e["path"] == "/v1/auth/oidc/desktop"]
    check(handoff and handoff[-1]["status"] == 200, f"the hand-off of the provider's tokens: {paths}")
    with open(ctx.browser_log, encoding="utf-8", errors="replace") as f:
        browser = f.read()
    check("callback /cb answered 200" in browser, f"the scripted browser's view: {browser[-500:]}")


def expected_top_names(ctx):
    """The demo account's top folder as the service lists it, in the page's order."""
    token = ctx.standin.hook("POST", "/sessions", {"user": "demo"})["accessToken"]
    answer = ctx.standin.api("GET", "/files?skip=0&take=50&sort=name&order=asc&foldersFirst=true", token)
    items = answer.get("items", answer) if isinstance(answer, dict) else answer
    return [n["name"] for n in items]


def step_browse_files(ctx, s):
    expected = expected_top_names(ctx)
    check(len(expected) >= 2, f"the demo account starts with content: {expected}")
    names = wait_in_page(s, f"const n = (() => {{ {NODE_NAMES} }})(); return n.length ? n : null", 20,
                      "the listed files")
    # The page orders by the user's sort setting; the set of names is the service's.
    check_equal(sorted(names), sorted(expected), "the files page lists the service's top folder")
    check(s.execute("return document.querySelector('[data-protected-badge]') !== null"),
          "the system-protected folder is not marked")


UPLOAD = """
const path = arguments[0];
const provides = document.querySelector('#app').__vue_app__._context.provides;
const provided = (name) => provides[Object.getOwnPropertySymbols(provides).find((k) => k.description === name)];
const transfer = provided('tessaro.transfer');
// An upload goes through the session of the account it is made for: the one signed in.
const account = provided('tessaro.session').accountSession.value;
window.__TESSARO__.invoke('file_info', {path})
  .then((source) => transfer.upload(source, null, () => {}, undefined, null, {api: account.api}))
  .then((node) => done({node}), (e) => done({error: String(e && (e.code || e.message) || e)}));
"""


def step_upload_with_faults(ctx, s):
    """A file of three parts through the page's upload engine and the program's native part uploads, while
    the object storage fails one part and the service times out once."""
    path = os.path.join(ctx.desktop.root, "home", "report.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(12 * 1024 * 1024 + 123))
    ctx.standin.hook("PATCH", "/settings", {"partSizeBytes": PART_SIZE})
    ctx.standin.hook("POST", "/faults", {"match": {"kind": "storage.partPut"}, "action": {"status": 500},
                                         "times": 1, "skip": 1})
    ctx.standin.hook("POST", "/faults", {"match": {"kind": "storage.partPut"}, "action": {"drop": True},
                                         "times": 1, "skip": 2})
    since = ctx.standin.last_seq()
    outcome = s.execute_async(UPLOAD, path, timeout=120)
    check("node" in outcome, f"the upload failed: {outcome}")
    check_equal(outcome["node"]["name"], "report.bin", "the stored name")
    entries = ctx.standin.requests(since)
    # Only part uploads: the files page may read or store other objects (thumbnails) meanwhile, and the
    # connection bar's speed probes read from the same storage.
    puts = [(e["query"].get("partNumber"), e["status"], bool(e.get("fault"))) for e in entries
            if e["kind"] == "storage.partPut"]
    faulted = [p for p in puts if p[2]]
    check_equal(len(faulted), 2, f"faults that fired on part uploads {puts}")
    stored = {p[0] for p in puts if p[1] == 200}
    check_equal(stored, {"1", "2", "3"}, f"parts stored in the end {puts}")
    completes = [e for e in entries if e["path"].endswith("/complete")]
    check(completes and completes[-1]["status"] in (200, 201), f"the completion: {[(e['path'], e['status']) for e in completes]}")
    token = ctx.standin.hook("POST", "/sessions", {"user": "demo"})["accessToken"]
    listed = ctx.standin.api("GET", "/files?skip=0&take=100", token)["items"]
    match = [n for n in listed if n["name"] == "report.bin"]
    check(match and int(match[0]["size"]) == 12 * 1024 * 1024 + 123, f"the stored file: {match}")


def step_restart_keeps_the_session(ctx, s):
    """Ends the program (SIGTERM, as the session ends) and starts it again: still signed in."""
    # Run by main() around a new session; here: the second start's view.
    wait_in_page(s, present('[data-page="home"]'), 30, "the home page after the restart")
    since = ctx.standin.last_seq()
    click(s, '[data-action="enter"]')
    nickname = wait_in_page(s, NICKNAME, 30, "the workspace after the restart")
    check_equal(nickname, DEMO_NICKNAME, "the user after the restart")
    check_equal(s.execute(present("[data-auth-dialog]")), False, "a sign-in dialog after the restart")
    entries = ctx.standin.requests(since)
    check(not any(e["kind"] == "sso" for e in entries),
          f"the restart went through the provider again: {[(e['method'], e['path']) for e in entries]}")
    wait_in_page(s, f"return (() => {{ {NODE_NAMES} }})().length > 0", 20, "the listed files after the restart")


def step_start_after_a_kill_keeps_the_session(ctx, s):
    """The program killed outright (SIGKILL, nothing saved at exit) before this start: still signed in."""
    step_restart_keeps_the_session(ctx, s)


def demo_token(ctx):
    return ctx.standin.hook("POST", "/sessions", {"user": "demo"})["accessToken"]


def row(name):
    return f'[data-files-view] [data-node="{name}"]'


def go_to(s, nav, page_selector):
    """The workspace's navigation, as a user clicks it."""
    click(s, f'[data-nav="{nav}"]')
    wait_in_page(s, present(page_selector), 15, f"the page behind {nav}")


def step_close_to_tray(ctx, s):
    """The window's close button asks where to go; "tray" (remembered) hides the window, the program runs on."""
    ctx.page_marker = s.execute("window.__journey = crypto.randomUUID(); return window.__journey")
    close_window(ctx.desktop)
    wait_in_page(s, present("[data-close-choice]"), 10, "the close-choice dialog")
    check(s.execute("return document.querySelector('[data-remember]').checked"), "the remember box is not ticked")
    check_equal(window_state(ctx.desktop), "shown", "the window while the dialog asks")
    ctx.shot(s, "close-choice-dialog")
    click(s, '[data-close-choice] [data-action="tray"]')
    wait_for(lambda: window_state(ctx.desktop) == "hidden", 10, "the window to hide")
    check_equal(invoke(s, "close_preference"), "tray", "the stored close choice")
    check(program_windows(ctx.desktop), "the program ended instead of hiding")


step_close_to_tray.shows_window = False  # a hidden window draws nothing: its picture is the dialog's


def step_second_start_brings_the_window_back(ctx, s):
    second = subprocess.run([ctx.program], env=ctx.desktop.env, capture_output=True, text=True, timeout=30)
    check_equal(second.returncode, 0, f"the second start's status ({second.stdout[-300:]} {second.stderr[-300:]})")
    wait_for(lambda: window_state(ctx.desktop) == "shown", 10, "the window after the second start")
    check_equal(s.execute("return window.__journey"), ctx.page_marker, "the page after the second start (reloaded?)")
    check_equal(text_of(s, "[data-nickname]"), DEMO_NICKNAME, "the user after the second start")


# Three parts each (the stand-in's parts are 5 MiB here): the two parts stored before the kill finish no file.
HOLIDAY = {"beach.bin": 11 * 1024 * 1024 + 7, "hills.bin": 12 * 1024 * 1024 + 1}
PARTS_BEFORE_THE_KILL = 2


def step_kill_during_an_upload(ctx, s):
    """A folder chosen in the upload menu's folder dialog; the storage stores two parts and then stops answering
    part uploads, and the program is killed (SIGKILL) in the middle of it."""
    folder = os.path.join(ctx.desktop.root, "home", "holiday")
    ctx.holiday = {name: random_file(os.path.join(folder, name), size) for name, size in HOLIDAY.items()}
    ctx.stalled_parts = ctx.standin.hook("POST", "/faults", {"match": {"kind": "storage.partPut"},
                                                             "action": {"hang": True}, "skip": PARTS_BEFORE_THE_KILL,
                                                             "times": None})
    since = ctx.standin.last_seq()
    click(s, '[data-action="upload-menu"]')
    click(s, '[data-upload-menu] [data-menu-item="directory"]')
    answer_folder_dialog(ctx.desktop, folder)
    wait_in_page(s, "return document.querySelectorAll('[data-upload-task][data-phase=\"uploading\"]').length > 0", 30,
                 "the files uploading in the panel")
    wait_for(lambda: len(stored_parts(ctx.standin.requests(since))) >= PARTS_BEFORE_THE_KILL, 60, "some parts stored")
    pending = invoke(s, "list_pending_upload_tasks")
    check_equal(len(pending), len(HOLIDAY), "the program's records of the running uploads")
    # The next start takes up an upload only for the account its owner book names; the book must be on disk.
    tasks = {r["taskId"] for r in pending}
    wait_for(lambda: tasks <= upload_owners_on_disk(ctx.desktop), 15, "the uploads' owners in the page's storage on disk")
    ctx.pending_request_ids = {r["clientRequestId"] for r in pending}
    ctx.shot(s, "upload-before-the-kill")
    kill_program(ctx.desktop)
    ctx.standin.hook("DELETE", f"/faults/{ctx.stalled_parts['id']}")
    ctx.parts_before_kill = stored_parts(ctx.standin.requests(since))
    ctx.after_kill = ctx.standin.last_seq()


step_kill_during_an_upload.shows_window = False


def step_unfinished_upload_resumes(ctx, s):
    """The killed run's uploads go on by themselves in the same upload sessions: the parts stored before the kill
    are not sent again, and the service ends up with the exact content."""
    wait_for(lambda: invoke(s, "list_pending_upload_tasks") == [], 120, "the resumed uploads to finish")
    entries = ctx.standin.requests(ctx.after_kill)
    inits = {(e.get("body") or {}).get("clientRequestId") for e in entries if e["path"] == "/v1/uploads/init"}
    check_equal(inits - {None}, ctx.pending_request_ids, "request ids the uploads were taken up with")
    # Sessions started over would store every part again, under new objects.
    after = stored_parts(entries)
    check_equal(after & ctx.parts_before_kill, set(), "parts stored before the kill and sent again")
    total = sum(-(-size // PART_SIZE) for size in HOLIDAY.values())
    check_equal(len(after), total - len(ctx.parts_before_kill), "parts stored after the restart")
    stored = ctx.standin.stored_tree(demo_token(ctx))
    check_equal({k: v for k, v in stored.items() if k.startswith("holiday/")},
                {f"holiday/{name}": digest for name, digest in ctx.holiday.items()}, "the stored folder")
    wait_in_page(s, present(row("holiday")), 15, "the folder on the files page")


DATASET = "dataset.bin"


def download_rows(s):
    return s.execute("return [...document.querySelectorAll(arguments[0])].map((r) => [r.dataset.status,"
                     " r.querySelector('[data-download-status]').textContent.trim()])",
                     f'[data-download="{DATASET}"]')


def step_download_with_resume(ctx, s):
    """A download the storage cuts fails and keeps its .part file; downloading again to the same place resumes
    from it (a range request) into a file identical to the stored one."""
    data = os.urandom(24 * 1024 * 1024)
    ctx.standin.hook("POST", f"/users/demo/files?name={DATASET}&mimeType=application%2Foctet-stream", raw=data)
    folder = os.path.join(ctx.desktop.root, "home", "Downloads")
    os.makedirs(folder, exist_ok=True)
    dest = os.path.join(folder, DATASET)
    ctx.standin.hook("POST", "/faults", {"match": CONTENT_READS,
                                         "action": {"cutAfterBytes": 9 * 1024 * 1024}, "times": 1})
    click(s, f'{row(DATASET)} [data-action="download"]', timeout=20)
    answer_save_dialog(ctx.desktop, dest)
    wait_for(lambda: any(status == "failed" for status, _ in download_rows(s)), 60, "the cut download to fail")
    kept = os.path.getsize(dest + ".part")
    check(0 < kept <= 9 * 1024 * 1024, f"the partial file holds {kept} bytes")
    check(not os.path.exists(dest), "the file is there before the download ended")
    ctx.shot(s, "download-cut")

    since = ctx.standin.last_seq()
    click(s, f'{row(DATASET)} [data-action="download"]')
    answer_save_dialog(ctx.desktop, dest)
    wait_for(lambda: any(status == "done" for status, _ in download_rows(s)), 60, "the resumed download")
    check_equal(sha256_file(dest), hashlib.sha256(data).hexdigest(), "the downloaded file's digest")
    check(not os.path.exists(dest + ".part"), "the partial file is left over")
    reads = [(e["status"], e["headers"].get("range")) for e in content_reads(ctx.standin.requests(since))]
    check_equal(reads, [(206, f"bytes={kept}-")], "the resumed download's reads")


PICTURE, PICTURE_SIZE, DOCUMENT = "sunset.png", (96, 64), "guide.pdf"


def close_preview(s):
    click(s, '[data-preview-dialog] [data-action="close"]')
    wait_in_page(s, "return document.querySelector('[data-preview-dialog]') === null", 10, "the preview to close")


def step_preview_a_picture_and_a_pdf(ctx, s):
    """Both open from their rows on the files page: the picture is drawn at its size, the PDF's page is rendered."""
    ctx.standin.hook("POST", f"/users/demo/files?name={PICTURE}&mimeType=image%2Fpng", raw=sample_png(*PICTURE_SIZE),
                     content_type="image/png")
    ctx.standin.hook("POST", f"/users/demo/files?name={DOCUMENT}&mimeType=application%2Fpdf",
                     raw=sample_pdf("Tessaro guide"), content_type="application/pdf")
    click(s, f"{row(PICTURE)} [data-open]", timeout=20)
    wait_in_page(s, present("[data-preview-dialog]"), 10, "the preview dialog")
    check_equal(text_of(s, "[data-preview-dialog] [data-preview-name]"), PICTURE, "the previewed file")
    size = wait_in_page(s, "const i = document.querySelector('[data-viewer=\"image\"] img');"
                           " return i && i.complete && i.naturalWidth ? [i.naturalWidth, i.naturalHeight] : null",
                        30, "the picture drawn")
    check_equal(tuple(size), PICTURE_SIZE, "the picture's size")
    ctx.shot(s, "preview-picture")
    close_preview(s)

    click(s, f"{row(DOCUMENT)} [data-open]")
    wait_in_page(s, present('[data-viewer="pdf"]'), 20, "the PDF viewer")
    check_equal(text_of(s, "[data-preview-dialog] [data-preview-name]"), DOCUMENT, "the previewed file")
    # The page's middle is the black block: once rendered, the canvas is dark there.
    wait_in_page(s, """
        const c = document.querySelector('[data-viewer="pdf"] canvas[data-page="1"]');
        if (!c || !c.width) return false;
        const [r, g, b, a] = c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data;
        return a > 200 && r < 60 && g < 60 && b < 60;
    """, 30, "the PDF page rendered")
    ctx.shot(s, "preview-pdf")
    close_preview(s)


def share_page(ctx, token, code):
    """The share's public page as someone given the link and code opens it."""
    url = f"{ctx.standin.addresses['origin']}/shares/{token}?code={code}"
    status, body = ctx.standin.request("GET", url)
    return status, body.decode(errors="replace")


def step_share_and_revoke(ctx, s):
    """A link with an access code made in the share dialog opens the file's public page; revoked on the shares
    page, the link stops working."""
    click(s, f'{row(DOCUMENT)} [data-action="share"]')
    wait_in_page(s, present('[data-dialog="share"] [data-share-none]'), 15, "the share dialog without links")
    click(s, '[data-dialog="share"] [data-action="create-another"]')
    wait_in_page(s, present('[data-dialog="share"][data-mode="create"]'), 10, "the share form")
    click(s, '[data-dialog="share"] [data-action="confirm"]')
    card = wait_in_page(s, "const c = document.querySelector('[data-dialog=\"share\"] [data-share-card]');"
                           " return c && c.dataset.shareId", 15, "the new link in the dialog")
    ctx.shot(s, "share-created")
    shares = ctx.standin.api("GET", "/shares", demo_token(ctx))["items"]
    share = next((x for x in shares if x["id"] == card), None)
    check(share is not None and share["rootName"] == DOCUMENT, f"the service's share {card}: {shares}")
    check(share["hasPassword"] and share["password"], f"the link has no access code: {share}")
    code_text = text_of(s, "[data-share-card] [data-share-password]") or ""
    check(share["password"] in code_text, f"the dialog shows the code {code_text!r}, the service has another")
    status, page = share_page(ctx, share["token"], share["password"])
    check(status == 200 and DOCUMENT in page, f"the shared page: HTTP {status}")
    click(s, '[data-dialog="share"] [data-action="confirm"]')  # "close"
    wait_in_page(s, "return document.querySelector('[data-dialog=\"share\"]') === null", 10, "the dialog to close")

    go_to(s, "/my-shares", "[data-shares-view]")
    share_row = f'[data-share-row][data-share-id="{share["id"]}"]'
    click(s, f'{share_row} [data-action="revoke"]', timeout=20)
    wait_in_page(s, present('[data-dialog="revoke"]'), 10, "the revoke dialog")
    click(s, '[data-dialog="revoke"] [data-action="confirm"]')
    # The page lists live links first: the revoked one leaves them and shows under the revoked filter.
    wait_in_page(s, f"return document.querySelector({json.dumps(share_row)}) === null", 15, "the live link to go")
    click(s, '[data-filter="REVOKED"]')
    wait_in_page(s, f"const r = document.querySelector({json.dumps(share_row)}); return r && r.dataset.status === 'REVOKED'"
                    " && r.querySelector('[data-share-revoked]') !== null", 15, "the link shown revoked")
    status, _ = share_page(ctx, share["token"], share["password"])
    check_equal(status, 410, "the revoked link's page")


def live_names(ctx):
    return {n["name"] for n in ctx.standin.api("GET", "/files?skip=0&take=100", demo_token(ctx))["items"]}


def step_trash_and_restore(ctx, s):
    """A file deleted from its row's menu goes to the trash; restored from there, it is back with its content."""
    go_to(s, "/files", "[data-files-view]")
    digest = ctx.standin.stored_tree(demo_token(ctx))[PICTURE]
    click(s, f'{row(PICTURE)} [data-action="more"]', timeout=20)
    click(s, '[data-node-menu] [data-menu-item="delete"]')
    wait_in_page(s, present('[data-dialog="delete"]'), 10, "the delete dialog")
    click(s, '[data-dialog="delete"] [data-action="confirm"]')
    wait_in_page(s, f"return document.querySelector({json.dumps(row(PICTURE))}) === null", 15, "the row to go")
    check(PICTURE not in live_names(ctx), "the service still lists the deleted file")

    go_to(s, "/trash", "[data-trash-view]")
    trashed = f'[data-trash-row="{PICTURE}"]'
    wait_in_page(s, present(trashed), 15, "the file in the trash")
    ctx.shot(s, "trash")
    click(s, f'{trashed} [data-action="restore"]')
    wait_in_page(s, f"return document.querySelector({json.dumps(trashed)}) === null", 15, "the trash row to go")
    go_to(s, "/files", "[data-files-view]")
    wait_in_page(s, present(row(PICTURE)), 15, "the restored file on the files page")
    check_equal(ctx.standin.stored_tree(demo_token(ctx)).get(PICTURE), digest, "the restored file's content")


def step_update_ready(ctx, s):
    """The service offers a signed release; the check downloads and verifies it and the banner offers it."""
    offer_release(ctx.standin, ctx.release, ctx.signature, notes="journey release")
    check_equal(text_of(s, "[data-app-version]"), f"v{VERSION}", "the version in the sidebar")
    click(s, '[data-action="check-update"]')
    wait_in_page(s, "const b = document.querySelector('[data-update-banner]');"
                    " return b && b.dataset.updateBanner === 'readyToInstall'", 60, "the banner offering the release")
    check_equal(text_of(s, "[data-update-banner] [data-message]"), f"新版本 {NEXT_VERSION} 已就绪，重启即可更新",
                "the banner's text")


def process_ended(pid):
    """Gone, or a zombie its parent (the driver) has not reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def step_quit_installs_the_update(ctx, s):
    """The tray menu's exit ends the program, which installs the downloaded release on its way out."""
    pid = program_pid(ctx.desktop)
    name = wait_for(lambda: next((n for n in tray_names(ctx.desktop) if n.startswith(f"org.kde.StatusNotifierItem-{pid}-")),
                                 None), 10, "the program's tray item")
    check(name in ctx.tray_host.registrations(), f"the tray item {name} did not register with the tray host")
    items = tray_menu_items(ctx.desktop, name)
    check("退出云盘 (Exit)" in items, f"the tray menu: {items}")
    tray_menu_click(ctx.desktop, name, items["退出云盘 (Exit)"])
    wait_for(lambda: process_ended(pid), 30, "the program to end")
    with open(ctx.program, "rb") as f:
        check(f.read() == ctx.release, "the program in place is not the release")


step_quit_installs_the_update.shows_window = False


def step_next_start_reports_the_new_version(ctx, s):
    wait_in_page(s, present('[data-page="home"]'), 30, "the home page")
    check_equal(invoke(s, "plugin:app|version"), NEXT_VERSION, "the program's version")
    click(s, '[data-action="enter"]')
    check_equal(wait_in_page(s, NICKNAME, 30, "the workspace"), DEMO_NICKNAME, "the user after the update")
    wait_in_page(s, f"const v = document.querySelector('[data-app-version]'); return v && v.textContent.trim() === 'v{NEXT_VERSION}'",
                 15, "the new version in the sidebar")
    wait_in_page(s, f"return (() => {{ {NODE_NAMES} }})().length > 0", 20, "the listed files")
    phase = invoke(s, "update_state")["phase"]
    check(phase in ("idle", "checking", "noUpdate"), f"the updater after the update: {phase}")


# Each start runs its steps in order (a step needs the ones before it).
FIRST_START = [step_first_start, step_sign_in_through_the_system_browser, step_browse_files, step_upload_with_faults,
               step_close_to_tray, step_second_start_brings_the_window_back]
SECOND_START = [step_restart_keeps_the_session, step_kill_during_an_upload]
THIRD_START = [step_start_after_a_kill_keeps_the_session, step_unfinished_upload_resumes, step_download_with_resume,
               step_preview_a_picture_and_a_pdf, step_share_and_revoke, step_trash_and_restore, step_update_ready,
               step_quit_installs_the_update]
FOURTH_START = [step_next_start_reports_the_new_version]
STARTS = [FIRST_START, SECOND_START, THIRD_START, FOURTH_START]


class Context:
    pass


def run_steps(ctx, s, steps, failures):
    for step in steps:
        started = time.monotonic()
        try:
            step(ctx, s)
            ctx.passed += 1
            print(f"PASS {step.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
            if getattr(step, "shows_window", True):
                ctx.shot(s, step.__name__.removeprefix("step_"))
        except Exception as e:  # noqa: BLE001 - reported; later steps depend on this one, so stop
            failures.append(step.__name__)
            print(f"FAIL {step.__name__}: {e}", flush=True)
            if not isinstance(e, TestFailure):
                traceback.print_exc()
            if program_windows(ctx.desktop, visible=True):
                ctx.shot(s, "failed-" + step.__name__.removeprefix("step_"))
            return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--tray-host", required=True, help="tests/window_behavior's fake_tray_host")
    options = parser.parse_args()
    source = os.path.abspath(options.source)
    artifacts = os.path.join(source, "tests", "artifacts", "e2e-journey")
    shutil.rmtree(artifacts, ignore_errors=True)
    os.makedirs(artifacts)

    failures = []
    ctx = Context()
    ctx.shots = 0
    ctx.passed = 0
    ctx.standin = None
    started = time.monotonic()
    try:
        with Desktop(artifacts) as desktop:
            ctx.desktop = desktop
            # The program under test carries an update key whose secret is ours, so a release can be signed here.
            ctx.program, ctx.release, ctx.signature = prepare_programs(os.path.abspath(options.program), desktop.root)
            # Sign-in without a person: the stand-in's identity provider answers at once (auto mode), as the
            # demo account (folders, one system-protected, and a file to browse).
            ctx.standin = EditionStandin(source, desktop.root, os.path.join(artifacts, "standin.log"),
                                         extra_args=("--sign-in", "auto"))
            ctx.standin.hook("PATCH", "/settings", {"autoUser": "demo"})
            ctx.tray_host = TrayHost(desktop, os.path.abspath(options.tray_host))
            ctx.browser_log = install_scripted_browser(desktop, source, ctx.standin.addresses["caFile"],
                                                       cookies=os.path.join(desktop.root, "browser-cookies.json"))

            def shot(s, name):
                # The page as the web view draws it (a grab of the X screen shows no web content under Xvfb).
                ctx.shots += 1
                settle(s)
                try:
                    s.screenshot(os.path.join(artifacts, f"{ctx.shots:02d}-{name}.png"))
                except (OSError, WebDriverError) as e:
                    print(f"no screenshot {name}: {e}", flush=True)
            ctx.shot = shot

            for number, steps in enumerate(STARTS, 1):
                with desktop.session(ctx.program, log_name="program" if number == 1 else f"program-{number}") as s:
                    ok = run_steps(ctx, s, steps, failures)
                desktop.stop_programs("tessaro-desktop")
                if not ok:
                    break
    except Exception as e:  # noqa: BLE001
        failures.append("set-up")
        print(f"FAIL set-up: {e}", flush=True)
        if not isinstance(e, TestFailure):
            traceback.print_exc()
    finally:
        if ctx.standin:
            ctx.standin.close()
    total = sum(len(steps) for steps in STARTS)
    print(f"{ctx.passed} of {total} steps passed in {time.monotonic() - started:.0f}s"
          + (f"; failed: {', '.join(failures)}" if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
