#!/usr/bin/env python3
"""Whole-program test of previews: the real program (an automation build), signed in against the stand-in on
the edition's port, opens every kind of file made by the front end's fixture maker in the preview dialog from
the files page, with no policy violation. Meanwhile the page makes the missing previews of the stored picture,
the turned JPEG and the video from local copies of the stored files (the backfill); their records and the grid's
tiles are checked at the end.

    python3 tests/e2e/test_preview.py --program build/tessaro-desktop --source .

Screenshots and logs go to tests/artifacts/e2e-preview/.
"""

import json
import os
import shutil
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import TestFailure, check, check_equal, wait_for, run_single_test  # noqa: E402
from test_files_page import APP_FILES, Standin, click  # noqa: E402
from test_transfers import sign_in_with_tokens  # noqa: E402

# Polls a check (a function body, written into the script: the page's policy forbids eval) until it
# answers something truthy, or 20 s have passed.
POLL = """
const check = function () { %s };
const until = Date.now() + 20000;
(function tick() {
  let result = null;
  try { result = check(); } catch (error) { result = null; }
  if (result) return done(result);
  if (Date.now() > until) return done({timedOut: true});
  setTimeout(tick, 100);
})();
"""

SETTLED = """
const panel = document.querySelector('[data-preview-dialog]');
if (!panel || document.querySelector('[data-preview-loading]')) return null;
const failure = panel.querySelector('[data-preview-failure]');
return {failure: failure ? failure.getAttribute('data-preview-failure') : 'none'};
"""

WATCH_VIOLATIONS = """
window.__violations = [];
document.addEventListener('securitypolicyviolation',
  (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
"""

# Files whose previews the page makes from the stored copies, with what their records must say.
BACKFILLED = ("png", "jpeg", "mp4")


# Two animation frames: the page has painted what the checks saw before a screenshot is taken.
PAINTED = "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"


def screenshot(s, path):
    s.execute_async(PAINTED)
    s.screenshot(path)


def poll(s, body, timeout=30):
    return s.execute_async(POLL.replace("%s", body), timeout=timeout)


def make_fixtures(source):
    out = subprocess.run(["node", "e2e/fixtures.mjs"], cwd=os.path.join(source, "frontend"), check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def sign_in(ctx, s):
    """Signed in as the stand-in's user "test" (the session restored from stored tokens), on the files page."""
    tokens = sign_in_with_tokens(ctx, s, "test")
    s.navigate(APP_FILES)
    wait_for(lambda: s.execute("return document.querySelector('[data-files-view]') !== null"), 15, "the files page")
    s.execute(WATCH_VIOLATIONS)
    return tokens


def open_each(ctx, s, checks, fixtures):
    """Every viewer from the files page: shown as its check expects, framed documents in a sandboxed frame."""
    for fixture in fixtures:
        key, name = fixture["key"], fixture["name"]
        if key not in checks:
            continue
        s.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", f'[data-node="{name}"]')
        click(s, f'[data-node="{name}"] [data-open]')
        check_equal(poll(s, SETTLED), {"failure": "none"}, f"{name} in the dialog")
        expected = checks[key]
        if "page" in expected:
            check_equal(poll(s, expected["page"]), expected["expect"], f"{name} shown")
        else:
            wait_for(lambda: s.execute("return document.querySelector('[data-preview-dialog] iframe') !== null"), 10,
                     f"the document frame of {name}")
            check_equal(s.execute("return document.querySelector('[data-preview-dialog] iframe').getAttribute('sandbox')"),
                        "allow-popups allow-popups-to-escape-sandbox", "frame sandbox")
            s.switch_to_frame(0)
            try:
                check_equal(poll(s, expected["frame"]), expected["expect"], f"{name} shown")
            finally:
                s.switch_to_parent()
        screenshot(s, os.path.join(ctx.artifacts, f"preview-{key}.png"))
        click(s, '[data-preview-dialog] [data-action="close"]')
        wait_for(lambda: s.execute("return document.querySelector('[data-preview-dialog]') === null"), 10, "the dialog closed")
    check_equal(s.execute("return window.__violations"), [], "policy violations")


def preview_log(ctx):
    """What the program logged of preview generation and of its web process."""
    with open(ctx.desktop.program_log_path, encoding="utf-8", errors="replace") as f:
        lines = [line.rstrip() for line in f if "[preview]" in line or "web process" in line or "JS ERROR" in line]
    return "\n".join(lines[-30:]) or "(nothing)"


def backfilled_previews(ctx, s, standin, tokens, by_key):
    """The records the page made from the stored copies, and the grid's tiles showing them."""
    names = {key: by_key[key]["name"] for key in BACKFILLED}

    latest = {}

    def records():
        found = {n["name"]: n.get("preview") for n in standin.api("GET", "/files?skip=0&take=100", tokens["accessToken"])["items"]}
        latest.update({key: found.get(name) for key, name in names.items()})
        return dict(latest) if all(record and record.get("status") != "none" for record in latest.values()) else None
    try:
        made = wait_for(records, 120, "preview records of the stored picture, JPEG and video", interval=1)
    except TestFailure as e:
        statuses = {key: record and record.get("status") for key, record in latest.items()}
        raise TestFailure(f"{e}; records: {statuses}; the program said:\n{preview_log(ctx)}") from e

    def sizes(record, *slots):
        return [(record[slot]["width"], record[slot]["height"]) for slot in slots]
    check_equal((made["png"]["status"], sizes(made["png"], "list", "preview")), ("ready", [(96, 96), (400, 250)]),
                "picture record")
    # Decoded honouring its orientation tag: the 320 x 240 picture stands upright.
    check_equal(sizes(made["jpeg"], "list", "preview"), [(96, 96), (240, 320)], "turned JPEG record")
    video = made["mp4"]["video"]
    check("poster" in video and "sprite" in video, f"video record without poster or sprite: {made['mp4']}")
    check_equal((video["poster"]["width"], video["poster"]["height"]), (640, 360), "poster size")
    check_equal((video["sprite"]["height"], video["sprite"]["rows"], video["sprite"]["width"]),
                (90, 1, 160 * video["sprite"]["columns"]), "sprite strip")
    clip = "clip" in video
    check_equal(made["mp4"]["status"], "ready" if clip else "partial", "video record status")
    print(f"# video preview in the program: poster, sprite, clip {'made' if clip else 'not made (no H.264 encoder)'}",
          flush=True)

    # The page reloads after the backfill; the grid's tiles show the stored picture preview and the poster.
    click(s, '[data-view="grid"]')
    for key, record_url in (("png", made["png"]["preview"]["url"]), ("mp4", video["poster"]["url"])):
        shown = poll(s, f"""
            const img = document.querySelector('[data-files-grid] [data-node="{names[key]}"] [data-file-tile] img');
            return img && img.complete && img.naturalWidth ? img.src : null""")
        check(isinstance(shown, str), f"no picture in the tile of {names[key]}: {shown}")
        check_equal(urllib.parse.urlsplit(shown).path, urllib.parse.urlsplit(record_url).path, f"tile picture of {names[key]}")
    screenshot(s, os.path.join(ctx.artifacts, "tiles.png"))
    check_equal(s.execute("return window.__violations"), [], "policy violations on the grid")


def run(ctx, standin):
    made = make_fixtures(ctx.source)
    try:
        # The large PDF is about range reads, which the browser test covers; here it would only cost time.
        fixtures = [f for f in made["fixtures"] if f["key"] != "bigpdf"]
        for fixture in fixtures:
            with open(fixture["path"], "rb") as f:
                standin.file(fixture["name"], f.read(), fixture["mimeType"])
        with open(os.path.join(ctx.source, "frontend", "e2e", "viewer-checks.json")) as f:
            checks = json.load(f)
        with ctx.desktop.session(ctx.program) as s:
            try:
                tokens = sign_in(ctx, s)
                wait_for(lambda: s.execute("return document.querySelectorAll('[data-files-view] [data-node]').length")
                         == len(fixtures), 30, "the stored files listed")
                open_each(ctx, s, checks, fixtures)
                backfilled_previews(ctx, s, standin, tokens, {f["key"]: f for f in fixtures})
            except Exception:
                s.screenshot(os.path.join(ctx.artifacts, "failure-page.png"))
                raise
    finally:
        shutil.rmtree(made["folder"], ignore_errors=True)


if __name__ == "__main__":
    sys.exit(run_single_test("preview", run, Standin))
