#!/usr/bin/env python3
"""Whole-program test of sharing, moving and the trash: the real program (an automation build), signed in as
the stand-in's user "test" against the stand-in on the edition's own origin, driven through WebKitWebDriver,
with the real mouse and keyboard of the private desktop (xdotool) and its real clipboard (xclip).

    python3 tests/e2e/test_sharing.py --program build/tessaro-desktop --source .

Screenshots and logs go to tests/artifacts/e2e-sharing/.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import TestFailure, check, check_equal, wait_for, run_single_test  # noqa: E402
from test_files_page import TOASTS, Standin, click, rows_are, sign_in  # noqa: E402

RECT = """const box = document.querySelector(arguments[0]).getBoundingClientRect();
return [box.left, box.top, box.width, box.height, window.devicePixelRatio]"""


class Service:
    """The service API as the user "test", in a session of its own: the state the stand-in holds."""

    def __init__(self, standin):
        self.standin = standin
        self.token = standin.hook("POST", "/sessions", {"user": "test"})["accessToken"]

    def __call__(self, method, path, body=None):
        return self.standin.api(method, path, self.token, body)


def toast(s, title):
    wait_for(lambda: title in s.execute(TOASTS), 15, f"the notice {title!r}")


def present(s, selector):
    return s.execute("return document.querySelector(arguments[0]) !== null", selector)


SETTLED = """const box = document.querySelector(arguments[0]);
return box !== null && box.getAnimations({subtree: true}).every((a) => a.playState !== 'running')"""


HIT = """const target = document.querySelector(arguments[0]);
const box = target.getBoundingClientRect();
const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
return target.contains(hit) ? null : [hit && hit.outerHTML.slice(0, 160), [box.left, box.top, box.width, box.height]]"""


CALM = """return document.querySelector('[role="dialog"]') === null && getComputedStyle(document.body).pointerEvents !== 'none'"""


def settled(s, selector="[data-files-view]"):
    """Waits until nothing moves in `selector` (rows enter with a staggered animation; a click or a press
    computed from a moving box lands beside it)."""
    wait_for(lambda: s.execute(SETTLED, selector), 10, f"{selector} to settle")


def nav(s, route):
    """The sidebar entry, once no dialog is open or still closing (a modal dialog holds the page's pointer)."""
    wait_for(lambda: s.execute(CALM), 10, "the dialogs to close")
    click(s, f'[data-nav="{route}"]')


def click_in(ctx, s, dialog, selector):
    """A click with the real mouse inside a dialog, once it has come in and the element is on top (the
    driver's own click calls some dialog buttons not interactable)."""
    wait_for(lambda: s.execute(SETTLED, dialog), 10, f"{dialog} to settle")
    wait_for(lambda: s.execute(HIT, f"{dialog} {selector}") is None, 10, f"{dialog} {selector} to be on top")
    x, y = screen_point(ctx, s, f"{dialog} {selector}")
    ctx.desktop.run("xdotool", "mousemove", str(x), str(y), "click", "1")


def screen_point(ctx, s, selector, dx=None):
    """Where on the screen the middle of an element is (or `dx` from its left edge)."""
    geometry = ctx.desktop.geometry(ctx.desktop.find_window())
    left, top, width, height, scale = s.execute(RECT, selector)
    x = left + (width / 2 if dx is None else dx)
    return round(geometry["x"] + x * scale), round(geometry["y"] + (top + height / 2) * scale)


def drag(ctx, s, source, target, drop=True):
    """Presses on `source`, moves in steps onto `target` with the real mouse; releases when `drop`. The page
    notes every release it receives (window.__releases), so a test can tell when the release's click is past."""
    desktop = ctx.desktop
    settled(s)
    s.execute("window.__releases = window.__releases || 0;"
              " if (!window.__countsReleases) { window.__countsReleases = true;"
              " window.addEventListener('pointerup', () => { window.__releases += 1 }, true) }")
    x0, y0 = screen_point(ctx, s, source, dx=10)
    x1, y1 = screen_point(ctx, s, target, dx=30)
    desktop.run("xdotool", "mousemove", str(x0), str(y0))
    desktop.run("xdotool", "mousedown", "1")
    for step in range(1, 11):
        desktop.run("xdotool", "mousemove", str(round(x0 + (x1 - x0) * step / 10)), str(round(y0 + (y1 - y0) * step / 10)))
    if drop:
        release(ctx, s)


def release(ctx, s):
    """Lets the mouse button go and waits until the page has had the release; the click that follows a release
    is sent in the same turn, so once the count moved, that click has been handled too."""
    before = s.execute("return window.__releases || 0")
    ctx.desktop.run("xdotool", "mouseup", "1")
    wait_for(lambda: s.execute("return window.__releases || 0") > before, 10, "the page to receive the release")


def crumbs(s):
    return s.execute("return [...document.querySelectorAll('[data-breadcrumb] [data-crumb]')]"
                     ".map((e) => e.getAttribute('data-crumb'))")


def clipboard(ctx):
    return ctx.desktop.run("xclip", "-o", "-selection", "clipboard", check_rc=False)


def test_sharing(ctx, standin):
    archive = standin.folder("归档")
    standin.folder("素材")
    plan = standin.file("方案.txt", "第一版".encode(), "text/plain")
    loose = standin.file("b.txt", "b".encode(), "text/plain")
    tokens = standin.hook("POST", "/sessions", {"user": "test"})
    api = Service(standin)

    with ctx.desktop.session(ctx.program) as s:
        try:
            walk(ctx, s, standin, api, tokens, archive, plan, loose)
        except Exception as e:
            s.screenshot(os.path.join(ctx.artifacts, "failure-page.png"))
            state = s.execute("return [location.href, document.body.innerText.slice(0, 400)]")
            raise TestFailure(f"{e} (page at {state[0]}: {state[1][:120]!r})") from e


def walk(ctx, s, standin, api, tokens, archive, plan, loose):
    sign_in(ctx, s, tokens)
    rows_are(s, ["素材", "归档", "b.txt", "方案.txt"], "the top folder")

    # A share with a typed code: the field keeps the digits of what the keyboard typed.
    settled(s)
    click(s, '[data-node="方案.txt"] [data-action="share"]')
    wait_for(lambda: present(s, "[data-share-none]"), 15, "the share dialog with no live link")
    click_in(ctx, s, '[data-dialog="share"]', '[data-action="create-another"]')
    click_in(ctx, s, '[data-dialog="share"]', "[data-code-field]")
    wait_for(lambda: s.execute("return document.activeElement === document.querySelector('[data-code-field]')"), 10,
             "the code field to have the focus")
    ctx.desktop.run("xdotool", "key", "ctrl+a", "BackSpace")
    ctx.desktop.run("xdotool", "type", "--delay", "40", "13a5790x2")
    wait_for(lambda: s.execute("return document.querySelector('[data-code-field]').value") == "135790", 5,
             "the code field to keep six digits")
    click_in(ctx, s, '[data-dialog="share"]', '[data-action="confirm"]')
    toast(s, "分享已创建")
    wait_for(lambda: present(s, "[data-share-card] [data-share-password]"), 10, "the new link's card")
    held = api("GET", "/shares?status=ACTIVE")["items"]
    check_equal([(x["nodeId"], x["hasPassword"], x["expiresAt"]) for x in held], [(plan["id"], True, None)],
                "the shares the service holds")
    share = held[0]
    check_equal(api("GET", f"/shares/{share['id']}/copy"), {"password": "135790"}, "the stored code")

    # Copy link and code: the program's clipboard holds both lines.
    click_in(ctx, s, '[data-dialog="share"]', '[data-share-card] [data-copy="combined"]')
    wait_for(lambda: present(s, '[data-copy="combined"] [data-copied]'), 10, "the copied mark")
    link = f"https://localhost:47443/shares/{share['token']}"
    wait_for(lambda: clipboard(ctx) == f"分享链接：{link}\n访问密码：135790", 10, "the clipboard")
    # The copied link is the stand-in's share page, which the code opens.
    status, page = standin.request("GET", f"{link}?code=135790")
    check(status == 200 and "<h1>方案.txt</h1>" in page.decode(), f"the share page: HTTP {status} {page[:200]!r}")
    settled(s, '[data-dialog="share"]')
    s.screenshot(os.path.join(ctx.artifacts, "share-dialog.png"))
    click_in(ctx, s, '[data-dialog="share"]', '[data-action="confirm"]')
    wait_for(lambda: not present(s, '[data-dialog="share"]'), 10, "the dialog to close")
    wait_for(lambda: s.execute(CALM), 10, "the dialog's exit")

    # Drags with the real mouse: a file onto a folder, then a folder onto another by its name; the click
    # that ends each drag opens nothing.
    drag(ctx, s, '[data-node="b.txt"] [data-open]', '[data-node="归档"] [data-open]', drop=False)
    try:
        wait_for(lambda: present(s, '[data-node="归档"][data-drop-target]'), 10, "归档 as the drop target")
        check(present(s, "[data-drag-ghost]"), "no ghost under the pointer")
        s.screenshot(os.path.join(ctx.artifacts, "drag.png"))
    finally:
        release(ctx, s)
    toast(s, "已移动")
    rows_are(s, ["素材", "归档", "方案.txt"], "after the file was dropped")
    check_equal(crumbs(s), ["root"], "breadcrumb after the file's drop")
    check_equal([n["id"] for n in api("GET", f"/files?parentId={archive['id']}")["items"]], [loose["id"]],
                "归档 at the service")

    drag(ctx, s, '[data-node="素材"] [data-open]', '[data-node="归档"] [data-open]')
    rows_are(s, ["归档", "方案.txt"], "after the folder was dropped")
    check_equal(crumbs(s), ["root"], "breadcrumb after the folder's drop")

    # A folder over itself: no target; Escape ends the drag and its release opens nothing.
    drag(ctx, s, '[data-node="归档"] [data-open]', '[data-node="归档"] [data-open]', drop=False)
    try:
        wait_for(lambda: present(s, "[data-drag-ghost]"), 10, "the drag of 归档 to start")
        check(not present(s, "[data-drop-target]"), "a folder offered as a target over itself")
        ctx.desktop.run("xdotool", "key", "Escape")
        wait_for(lambda: not present(s, "[data-drag-ghost]"), 5, "the drag to end")
    finally:
        release(ctx, s)
    check_equal(crumbs(s), ["root"], "breadcrumb after Escape")
    rows_are(s, ["归档", "方案.txt"], "the top folder after Escape")

    # Revoke on the shares page.
    nav(s, "/my-shares")
    wait_for(lambda: present(s, f'[data-share-id="{share["id"]}"]'), 15, "the share on the shares page")
    settled(s, f'[data-share-id="{share["id"]}"]')
    click(s, f'[data-share-id="{share["id"]}"] [data-action="revoke"]')
    click_in(ctx, s, '[data-dialog="revoke"]', '[data-action="confirm"]')
    toast(s, "分享已撤销")
    check_equal([x["status"] for x in api("GET", "/shares")["items"]], ["REVOKED"], "the share at the service")
    check_equal(standin.request("GET", f"{link}?code=135790")[0], 410, "the revoked link's page")

    # Delete to the trash, restore, delete again and empty the trash.
    def delete_plan():
        nav(s, "/files")
        rows_are(s, ["归档", "方案.txt"], "the top folder")
        settled(s)
        click(s, '[data-node="方案.txt"] [data-action="more"]')
        wait_for(lambda: present(s, "[data-node-menu]"), 10, "the node's menu")
        settled(s, "[data-node-menu]")
        click(s, '[data-node-menu] [data-menu-item="delete"]')
        click_in(ctx, s, '[data-dialog="delete"]', '[data-action="confirm"]')
        toast(s, "已移入回收站")
        nav(s, "/trash")
        wait_for(lambda: present(s, '[data-trash-row="方案.txt"]'), 15, "方案.txt in the trash")
        settled(s, '[data-trash-row="方案.txt"]')

    delete_plan()
    click(s, '[data-trash-row="方案.txt"] [data-action="restore"]')
    toast(s, "已还原")
    wait_for(lambda: present(s, "[data-trash-empty]"), 10, "the trash to be empty")
    check(any(n["id"] == plan["id"] for n in api("GET", "/files")["items"]), "方案.txt is not back at the service")

    delete_plan()
    click(s, '[data-action="empty-trash"]')
    click_in(ctx, s, '[data-dialog="purge"]', '[data-action="confirm"]')
    toast(s, "已彻底删除 1 项")
    wait_for(lambda: present(s, "[data-trash-empty]"), 10, "the trash to be empty")
    check_equal(api("GET", "/files/trash"), {"items": [], "total": 0}, "the trash at the service")
    s.screenshot(os.path.join(ctx.artifacts, "trash-empty.png"))


if __name__ == "__main__":
    sys.exit(run_single_test("sharing", test_sharing, Standin))
