#!/usr/bin/env python3
"""The program as its users use it: the real program (an automation build) on a private desktop against the
stand-in service on https://localhost:47443 (where the development build's "cn" edition points), driven
through its page. Signing in goes through the system browser: a scripted browser installed as `xdg-open`.

    python3 tests/e2e/test_journey.py --program build/tessaro-desktop --source .

Steps run in order (each needs the one before); a screenshot of every step lands in
tests/artifacts/e2e-journey/.
"""

import argparse
import json
import os
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, EditionStandin, TestFailure, WebDriverError, check, check_equal, wait_for  # noqa: E402

DEMO_NICKNAME = "演示用户"


# ---- the stand-in service -----------------------------------------------------------------------------------

# ---- the page ---------------------------------------------------------------------------------------------

def wait_page(s, script, timeout, what, *args):
    """Waits until `script` (run in the page, a function body) returns something truthy; answers it."""
    def attempt():
        try:
            return s.execute(script, *args)
        except WebDriverError:
            return None  # the page is between documents
    return wait_for(attempt, timeout, what, interval=0.2)


def present(selector):
    return f"return document.querySelector({json.dumps(selector)}) !== null"


def click(s, selector, timeout=15):
    """Clicks the element as a user would, once it exists and can be clicked."""
    def attempt():
        try:
            s.click(s.find_css(selector))
            return True
        except WebDriverError as e:
            if e.error in ("no such element", "element not interactable", "element click intercepted",
                           "stale element reference"):
                return False
            raise
    wait_for(attempt, timeout, f"a clickable {selector}", interval=0.2)


NODE_NAMES = "return [...document.querySelectorAll('[data-node-id][data-node]')].map((e) => e.dataset.node)"
NICKNAME = "const e = document.querySelector('[data-nickname]'); return e ? e.textContent.trim() : null"


# ---- the journey ------------------------------------------------------------------------------------------

def step_first_start(ctx, s):
    wait_page(s, present('[data-page="home"]'), 30, "the home page")
    check_equal(s.execute(present("[data-auth-dialog]")), False, "a sign-in dialog before asking")
    check(s.execute("return typeof window.__TESSARO__ === 'object'"), "the page does not see the desktop bridge")


def step_sign_in_through_the_system_browser(ctx, s):
    since = ctx.standin.last_seq()
    click(s, '[data-action="enter"]')
    wait_page(s, present("[data-auth-dialog]"), 15, "the sign-in dialog")
    check(s.execute("return document.querySelector('[data-auth-submit]').disabled"),
          "signing in is possible before agreeing to the terms")
    ctx.shot(s, "sign-in-dialog")
    click(s, "[data-auth-consent-box]")
    wait_page(s, "return !document.querySelector('[data-auth-submit]').disabled", 5, "the enabled sign-in button")
    click(s, "[data-auth-submit]")
    # The program opens the system browser (the scripted one), which signs in at the provider and delivers
    # the answer to the program's loopback callback; the page then lands on the files page.
    nickname = wait_page(s, NICKNAME, 60, "the signed-in workspace")
    check_equal(nickname, DEMO_NICKNAME, "the signed-in user's name")
    wait_page(s, present('[data-page="files"]'), 15, "the files page")
    wait_page(s, "return document.querySelector('[data-auth-dialog]') === null", 5, "the sign-in dialog to close")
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
    names = wait_page(s, f"const n = (() => {{ {NODE_NAMES} }})(); return n.length ? n : null", 20,
                      "the listed files")
    # The page orders by the user's sort setting; the set of names is the service's.
    check_equal(sorted(names), sorted(expected), "the files page lists the service's top folder")
    check(s.execute("return document.querySelector('[data-protected-badge]') !== null"),
          "the system-protected folder is not marked")


UPLOAD = """
const path = arguments[0];
const provides = document.querySelector('#app').__vue_app__._context.provides;
const transfer = provides[Object.getOwnPropertySymbols(provides).find((k) => k.description === 'tessaro.transfer')];
window.__TESSARO__.invoke('file_info', {path})
  .then((source) => transfer.upload(source, null, () => {}))
  .then((node) => done({node}), (e) => done({error: String(e && (e.code || e.message) || e)}));
"""


def step_upload_with_faults(ctx, s):
    """A file of three parts through the page's upload engine and the program's native part uploads, while
    the object storage fails one part and the service times out once."""
    path = os.path.join(ctx.desktop.root, "home", "report.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(12 * 1024 * 1024 + 123))
    ctx.standin.hook("PATCH", "/settings", {"partSizeBytes": 5 * 1024 * 1024})
    ctx.standin.hook("POST", "/faults", {"match": {"kind": "storage.partPut"}, "action": {"status": 500},
                                         "times": 1, "skip": 1})
    ctx.standin.hook("POST", "/faults", {"match": {"kind": "storage.partPut"}, "action": {"drop": True},
                                         "times": 1, "skip": 2})
    since = ctx.standin.last_seq()
    outcome = s.execute_async(UPLOAD, path, timeout=120)
    check("node" in outcome, f"the upload failed: {outcome}")
    check_equal(outcome["node"]["name"], "report.bin", "the stored name")
    entries = ctx.standin.requests(since)
    puts = [(e["query"].get("partNumber"), e["status"], bool(e.get("fault"))) for e in entries
            if e["kind"] == "storage" or e["path"].startswith("/s3/")]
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
    wait_page(s, present('[data-page="home"]'), 30, "the home page after the restart")
    since = ctx.standin.last_seq()
    click(s, '[data-action="enter"]')
    nickname = wait_page(s, NICKNAME, 30, "the workspace after the restart")
    check_equal(nickname, DEMO_NICKNAME, "the user after the restart")
    check_equal(s.execute(present("[data-auth-dialog]")), False, "a sign-in dialog after the restart")
    entries = ctx.standin.requests(since)
    check(not any(e["kind"] == "sso" for e in entries),
          f"the restart went through the provider again: {[(e['method'], e['path']) for e in entries]}")
    wait_page(s, f"return (() => {{ {NODE_NAMES} }})().length > 0", 20, "the listed files after the restart")


def step_start_after_a_kill_keeps_the_session(ctx, s):
    """The program killed outright (SIGKILL, nothing saved at exit) before this start: still signed in."""
    step_restart_keeps_the_session(ctx, s)


def kill_program(desktop, wm_class="tessaro-desktop", timeout=15):
    """SIGKILL to the process of the program's window, as a crash or `kill -9` would end it."""
    window = desktop.find_window(wm_class)
    pid = desktop.run("xprop", "-id", window, "_NET_WM_PID").split("=")[-1].strip()
    check(pid.isdigit(), f"no process id on window {window}")
    os.kill(int(pid), signal.SIGKILL)
    wait_for(lambda: not desktop.run("xdotool", "search", "--class", wm_class, check_rc=False).split(), timeout,
             "the killed program's window to go")


FIRST_START = [step_first_start, step_sign_in_through_the_system_browser, step_browse_files, step_upload_with_faults]
SECOND_START = [step_restart_keeps_the_session]
THIRD_START = [step_start_after_a_kill_keeps_the_session]


class Context:
    pass


def install_system_browser(desktop, standin, artifacts):
    """A fake default browser found first on the program's PATH: the stand-in's scripted browser."""
    bin_dir = os.path.join(desktop.root, "bin")
    os.makedirs(bin_dir)
    log = os.path.join(artifacts, "browser.log")
    opener = os.path.join(bin_dir, "xdg-open")
    browser = os.path.join(standin.source, "standin", "bin", "browser.js")
    with open(opener, "w") as f:
        f.write(f"#!/bin/sh\nexec node '{browser}' --ca '{standin.addresses['caFile']}' "
                f"--cookies '{os.path.join(desktop.root, 'browser-cookies.json')}' \"$1\" >>'{log}' 2>&1\n")
    os.chmod(opener, 0o755)
    desktop.env["PATH"] = bin_dir + ":" + desktop.env["PATH"]
    open(log, "w").close()
    return log


def run_steps(ctx, s, steps, failures):
    for number, step in enumerate(steps, 1):
        started = time.monotonic()
        try:
            step(ctx, s)
            ctx.passed += 1
            print(f"PASS {step.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
        except Exception as e:  # noqa: BLE001 - reported; later steps depend on this one, so stop
            failures.append(step.__name__)
            print(f"FAIL {step.__name__}: {e}", flush=True)
            if not isinstance(e, TestFailure):
                traceback.print_exc()
            return False
        finally:
            ctx.shot(s, step.__name__.removeprefix("step_"))
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source", required=True)
    options = parser.parse_args()
    source = os.path.abspath(options.source)
    program = os.path.abspath(options.program)
    artifacts = os.path.join(source, "tests", "artifacts", "e2e-journey")
    os.makedirs(artifacts, exist_ok=True)
    for name in os.listdir(artifacts):
        if name.endswith(".png"):
            os.remove(os.path.join(artifacts, name))

    failures = []
    ctx = Context()
    ctx.shots = 0
    ctx.passed = 0
    standin = None
    try:
        # Sign-in without a person: the stand-in's identity provider answers at once (auto mode).
        standin = ctx.standin = EditionStandin(source, artifacts, os.path.join(artifacts, "standin.log"),
                                               extra_args=("--sign-in", "auto"))
        # The demo account has folders (one system-protected) and a file to browse.
        standin.hook("PATCH", "/settings", {"autoUser": "demo"})
        with Desktop(artifacts) as desktop:
            def shot(s, name):
                # The page as the web view draws it (a grab of the X screen shows no web content under Xvfb).
                ctx.shots += 1
                try:
                    s.screenshot(os.path.join(artifacts, f"{ctx.shots:02d}-{name}.png"))
                except (OSError, WebDriverError) as e:
                    print(f"no screenshot {name}: {e}", flush=True)
            ctx.shot = shot
            ctx.desktop = desktop
            ctx.browser_log = install_system_browser(desktop, standin, artifacts)
            with desktop.session(program) as s:
                ok = run_steps(ctx, s, FIRST_START, failures)
            desktop.stop_programs("tessaro-desktop")
            if ok:
                with desktop.session(program, log_name="program-2") as s:
                    ok = run_steps(ctx, s, SECOND_START, failures)
                    if ok:
                        kill_program(desktop)
                desktop.stop_programs("tessaro-desktop")
            if ok:
                with desktop.session(program, log_name="program-3") as s:
                    run_steps(ctx, s, THIRD_START, failures)
                desktop.stop_programs("tessaro-desktop")
    except Exception as e:  # noqa: BLE001
        failures.append("set-up")
        print(f"FAIL set-up: {e}", flush=True)
        if not isinstance(e, TestFailure):
            traceback.print_exc()
    finally:
        if standin:
            standin.close()
    total = len(FIRST_START) + len(SECOND_START) + len(THIRD_START)
    print(f"{ctx.passed} of {total} steps passed" + (f"; failed: {', '.join(failures)}" if failures else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
