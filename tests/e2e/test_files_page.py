#!/usr/bin/env python3
"""Whole-program test of the files page: the real program (an automation build), signed in as the stand-in's
user "test", against the stand-in on the edition's own origin (https://localhost:47443), driven through
WebKitWebDriver on a private desktop.

    python3 tests/e2e/test_files_page.py --program build/tessaro-desktop --source .

Screenshots and logs go to tests/artifacts/e2e-files/.
"""

import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import EditionStandin, TestFailure, check, check_equal, wait_for, run_single_test  # noqa: E402
from app_page import restore_session  # noqa: E402

APP_FILES = "tessaro://localhost/index.html#/files"


class Standin(EditionStandin):
    """The stand-in with the account's nodes made through its hooks."""

    # Nodes are made a few milliseconds apart, so orders by creation time are known.

    def folder(self, name, parent_id=None, protected_role=None):
        time.sleep(0.01)
        return self.hook("POST", "/users/test/folders", {"name": name, "parentId": parent_id,
                                                           "protectedRole": protected_role})

    def file(self, name, data, mime_type):
        time.sleep(0.01)
        query = urllib.parse.urlencode({"name": name, "mimeType": mime_type})
        return self.hook("POST", f"/users/test/files?{query}", raw=data, content_type=mime_type)



ROW_NAMES = "return [...document.querySelectorAll('[data-files-view] [data-node]')].map((e) => e.getAttribute('data-node'))"
PRESENT = "return document.querySelector(arguments[0]) !== null"
TOASTS = "return [...document.querySelectorAll('.ts-toast[data-state=\"open\"] [data-toast-title]')].map((e) => e.textContent.trim())"


def rows_are(s, names, what):
    wait_for(lambda: s.execute(ROW_NAMES) == names, 30, f"{what}: rows {names}")


def click(s, selector):
    """A real click through the driver: a user gesture, as the clipboard needs."""
    wait_for(lambda: s.execute(PRESENT, selector), 10, f"{selector} to show")
    s.click(s.find_css(selector))


def test_files_page(ctx, standin):
    """Signed in, the page lists the user's folder, browses into a folder and back, follows a change made
    at the service over the realtime channel, switches to the grid, and copies a direct link."""
    projects = standin.folder("项目")
    standin.folder("系统资料", protected_role="system")
    standin.folder("镜头 01", parent_id=projects["id"])
    standin.file("剧本.txt", "第一场".encode(), "text/plain")
    tokens = standin.hook("POST", "/sessions", {"user": "test"})

    with ctx.desktop.session(ctx.program) as s:
        try:
            signed_in_walk(ctx, standin, s, tokens, projects)
        except Exception as e:
            s.screenshot(os.path.join(ctx.artifacts, "failure-page.png"))
            state = s.execute("return [location.href, document.body.innerText.slice(0, 400)]")
            asked = standin.hook("GET", "/requests?pathPrefix=/v1/")["entries"]
            log = [(entry["method"], entry["path"], entry["status"]) for entry in asked]
            raise TestFailure(f"{e} (page at {state[0]}: {state[1][:80]!r}; service saw {log})") from e


def sign_in(ctx, s, tokens):
    """Signed in with `tokens`, on the files page."""
    restore_session(ctx.desktop, s, tokens)
    s.navigate(APP_FILES)


def signed_in_walk(ctx, standin, s, tokens, projects):
    sign_in(ctx, s, tokens)
    rows_are(s, ["系统资料", "项目", "剧本.txt"], "the top folder")
    check(s.execute("return document.querySelector('[data-node=\"系统资料\"] [data-protected-badge]') !== null"),
          "no protected badge on the system folder")
    check(s.execute("return document.querySelector('[data-node=\"系统资料\"] [data-action=\"more\"]') === null"),
          "the protected folder has a menu with rename, move or delete")
    time.sleep(1.5)
    s.screenshot(os.path.join(ctx.artifacts, "files-list.png"))

    click(s, '[data-node="项目"] [data-open]')
    rows_are(s, ["镜头 01"], "inside 项目")
    check_equal(s.execute("return [...document.querySelectorAll('[data-breadcrumb] [data-crumb]')]"
                          ".map((e) => e.getAttribute('data-crumb'))"), ["root", "项目"], "breadcrumb")

    # A change at the service reaches the page through the realtime channel, without a reload.
    s.execute("window.__sameDocument = true")
    standin.folder("镜头 02", parent_id=projects["id"])
    rows_are(s, ["镜头 02", "镜头 01"], "after a change made elsewhere")
    check(s.execute("return window.__sameDocument === true"), "the page was reloaded")

    click(s, '[data-crumb="root"]')
    rows_are(s, ["系统资料", "项目", "剧本.txt"], "back at the top")

    click(s, '[data-node="剧本.txt"] [data-action="copy-link"]')
    wait_for(lambda: any(t.startswith("文件直链已复制") for t in s.execute(TOASTS)), 10,
             "the link-copied notice")

    click(s, '[data-view="grid"]')
    wait_for(lambda: s.execute("return document.querySelectorAll('[data-files-grid] [data-file-tile]').length") == 3, 10,
             "the grid's tiles")
    # The tiles fade in; a screenshot right after an input can also show an earlier frame.
    time.sleep(1.5)
    s.screenshot(os.path.join(ctx.artifacts, "files-grid.png"))
    check_equal(s.execute("return localStorage.getItem('ts-files-view-mode')"), "grid", "stored view mode")


if __name__ == "__main__":
    sys.exit(run_single_test("files", test_files_page, Standin))
