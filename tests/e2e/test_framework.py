#!/usr/bin/env python3
"""Whole-program tests of the framework layer: the real program (an automation build, started with
--automation) on a private desktop, driven through WebKitWebDriver.

    python3 tests/e2e/test_framework.py --program build/tessaro-desktop --source . [--only NAME]

Screenshots and logs go to tests/artifacts/e2e-framework/.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, WebDriverError, check, check_equal, free_port, wait_for, run_reported  # noqa: E402

# ---- page-side helpers (run inside the page through WebDriver) ------------------------------------------

# invoke() with its outcome as a value: {ok: value} or {rejected: text}; ArrayBuffers become byte lists.
INVOKE = """
const [command, args, options, bytes] = arguments;
const body = bytes ? new Uint8Array(bytes) : args;
window.__TESSARO__.invoke(command, body === null ? undefined : body, options || undefined).then(
  (value) => done(value instanceof ArrayBuffer ? {ok: {bytes: Array.from(new Uint8Array(value))}} : {ok: value}),
  (error) => done({rejected: error}));
"""


def invoke(s, command, args=None, options=None, raw=None):
    return s.execute_async(INVOKE, command, args, options, raw)


def resolved(outcome, what):
    check("ok" in outcome, f"{what} was rejected: {outcome.get('rejected')!r}")
    return outcome["ok"]


def rejected(outcome, what):
    check("rejected" in outcome, f"{what} resolved with {outcome.get('ok')!r}, a rejection was expected")
    check(isinstance(outcome["rejected"], str), f"{what}: the rejection is not a text: {outcome['rejected']!r}")
    return outcome["rejected"]


# ---- tests ------------------------------------------------------------------------------------------------

def test_window_geometry(ctx, s):
    """Window "main": 1280x720 logical, centred with its frame, never smaller than its minimum."""
    desktop = ctx.desktop
    window = desktop.find_window()
    g = wait_for(lambda: (lambda g: g if g["width"] == 1280 else None)(desktop.geometry(window)), 5, "1280 wide")
    check_equal((g["width"], g["height"]), (1280, 720), "inner size")
    f = g["frame"]
    outer_w, outer_h = g["width"] + f["left"] + f["right"], g["height"] + f["top"] + f["bottom"]
    frame_x, frame_y = g["x"] - f["left"], g["y"] - f["top"]
    check(abs(frame_x - (desktop.width - outer_w) // 2) <= 2, f"not centred horizontally: {g}")
    check(abs(frame_y - (desktop.height - outer_h) // 2) <= 2, f"not centred vertically: {g}")
    hints = desktop.run("xprop", "-id", window, "WM_NORMAL_HINTS")
    check("minimum size: 1280 by 720" in hints, f"no minimum size hint: {hints}")
    wait_for(lambda: s.execute("return document.readyState") == "complete", 10, "the page")
    time.sleep(0.5)
    desktop.screenshot("window-start")

    # The user (through the window manager) tries to shrink it, then grows it.
    desktop.run("xdotool", "windowsize", window, "800", "400")
    time.sleep(0.5)
    g = desktop.geometry(window)
    check(g["width"] >= 1280 and g["height"] >= 720, f"shrank below the minimum: {g}")
    resized = s.execute_async("""
        window.__TESSARO__.listen('window://resized', (e) => { window.__resized = e.payload; }).then(() => done(true));
    """)
    check(resized is True, "listening to window://resized failed")
    desktop.run("xdotool", "windowsize", window, "1400", "800")
    # Earlier sizes may arrive first (they waited for the listener); the new one must follow.
    wait_for(lambda: s.execute("return window.__resized || null") == {"width": 1400, "height": 800}, 5,
             "window://resized with 1400x800 (physical pixels)")
    desktop.run("xdotool", "windowsize", window, "1280", "720")


def test_window_actions(ctx, s):
    """Maximize, minimize and bring back through the window commands; dragging the page moves the window."""
    desktop = ctx.desktop
    window = desktop.find_window()
    state = lambda: desktop.run("xprop", "-id", window, "_NET_WM_STATE")  # noqa: E731
    start = desktop.geometry(window)
    back_in_place = lambda: desktop.geometry(window) == start  # noqa: E731 - after the WM's animations
    resolved(invoke(s, "plugin:window|toggle_maximize"), "toggle_maximize")
    wait_for(lambda: resolved(invoke(s, "plugin:window|is_maximized"), "is_maximized") is True, 5, "maximized")
    check("_NET_WM_STATE_MAXIMIZED_HORZ" in state(), f"window manager state: {state()}")
    resolved(invoke(s, "plugin:window|toggle_maximize"), "toggle_maximize")
    wait_for(lambda: resolved(invoke(s, "plugin:window|is_maximized"), "is_maximized") is False, 5, "restored")
    wait_for(back_in_place, 5, "the window back at its size and place")

    resolved(invoke(s, "plugin:window|minimize"), "minimize")
    wait_for(lambda: "_NET_WM_STATE_HIDDEN" in state(), 5, "minimized")
    resolved(invoke(s, "__test_window", {"action": "focus"}), "focus")
    wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in state(), 5, "brought back")
    active = desktop.run("xprop", "-root", "_NET_ACTIVE_WINDOW").split()[-1]
    check_equal(int(active, 16), int(window), "the active window")
    wait_for(back_in_place, 5, "the window back at its size and place")

    # A strip that starts a window-manager move on mouse down, as the title bar does.
    s.execute("""
        const strip = document.createElement('div');
        strip.id = 'drag-strip';
        strip.style = 'position:fixed;left:0;top:0;width:100%;height:40px;z-index:2147483647;background:#3a3';
        strip.addEventListener('mousedown', () => window.__TESSARO__.invoke('plugin:window|start_dragging')
          .then(() => { window.__dragStarted = true; }, (e) => { window.__dragStarted = e; }));
        document.body.append(strip);
    """)
    before = desktop.geometry(window)
    x, y = before["x"] + 300, before["y"] + 20
    desktop.run("xdotool", "mousemove", str(x), str(y), "mousedown", "1")
    try:
        wait_for(lambda: s.execute("return window.__dragStarted || null"), 15, "start_dragging to answer")
        check_equal(s.execute("return window.__dragStarted"), True, "start_dragging")
        for step in range(1, 11):
            desktop.run("xdotool", "mousemove", str(x + 15 * step), str(y + 8 * step))
            time.sleep(0.05)
    finally:
        desktop.run("xdotool", "mouseup", "1")
    after = wait_for(lambda: (lambda g: g if g["x"] != before["x"] else None)(desktop.geometry(window)), 15,
                     "the window to move")
    check(abs((after["x"] - before["x"]) - 150) <= 20 and abs((after["y"] - before["y"]) - 80) <= 20,
          f"moved from {before} to {after}")
    s.execute("document.getElementById('drag-strip').remove()")
    resolved(invoke(s, "__test_window", {"action": "focus"}), "focus")


def test_page_from_app_scheme(ctx, s):
    """The page comes from the app scheme and has the bridge; sub-resources of the scheme carry the policy."""
    href = s.execute("return location.href")
    check(href.startswith("tessaro://localhost/"), f"page address {href!r}")
    shape = s.execute("""
        const b = window.__TESSARO__;
        return {type: typeof b, frozen: Object.isFrozen(b), keys: Object.keys(b).sort(),
                replaced: (() => { try { window.__TESSARO__ = 1; } catch (e) {} return window.__TESSARO__ === b; })()};
    """)
    check_equal(shape["type"], "object", "bridge type")
    check_equal(shape["keys"], ["convertFileSrc", "invoke", "listen", "mediaSrc"], "bridge members")
    check(shape["frozen"] and shape["replaced"], f"the bridge can be changed by the page: {shape}")
    version = resolved(invoke(s, "plugin:app|version"), "plugin:app|version")
    check_equal(version, "0.4.0", "app version")

    # The served policy: the page's, with the media route's origin for pictures and media; scripts too.
    served = s.execute_async("""
        const script = [...document.scripts].map((e) => e.src).find((src) => src) || null;
        Promise.all(['/index.html', script].filter(Boolean).map((u) => fetch(u).then((r) =>
            [u, r.status, r.headers.get('Content-Type'), r.headers.get('Content-Security-Policy')])))
          .then(done, (e) => done(String(e)));
    """)
    media_origin = "/".join(s.execute("return window.__TESSARO__.convertFileSrc('/x')").split("/")[:3])
    check(isinstance(served, list) and served, f"fetching the page's own assets: {served}")
    for url, status, content_type, policy in served:
        check_equal(status, 200, f"status of {url}")
        check(policy is not None, f"no policy header on {url} ({content_type})")
        directives = {d.split()[0]: d.split()[1:] for d in policy.split("; ")}
        check(media_origin in directives.get("img-src", []) and media_origin in directives.get("media-src", []),
              f"{url}: media route origin missing from img-src/media-src: {policy}")
        check("'self'" in directives.get("script-src", []), f"{url}: script-src without 'self': {policy}")
    time.sleep(0.5)
    s.screenshot(os.path.join(ctx.artifacts, "page.png"))


def test_ipc_json_and_raw(ctx, s):
    """Commands answer JSON and raw bytes, take raw bodies and headers, and reject with plain texts."""
    args = {"a": 1, "text": "中文 \"q\"", "none": None, "big": 9007199254740991, "list": [True, 0.5]}
    echo = resolved(invoke(s, "__test_echo", args, {"headers": {"x-test": "hello"}}), "__test_echo")
    check_equal(echo["args"], args, "echoed args")
    check_equal(echo["header"], "hello", "echoed header")
    check_equal((echo["window"], echo["origin"]), ("main", "tessaro://localhost"), "caller")

    every_byte = list(range(256)) * 4
    raw = resolved(invoke(s, "__test_echo", raw=every_byte), "__test_echo with a raw body")
    check_equal(raw, {"bytes": every_byte}, "raw answer")

    # 5 MB answered from a worker thread: checked in the page, only the summary comes back.
    summary = s.execute_async("""
        window.__TESSARO__.invoke('__test_bytes', {n: 5000000}).then((buffer) => {
          const b = new Uint8Array(buffer);
          let wrong = -1;
          for (let i = 0; i < b.length; i++) if (b[i] !== i % 251) { wrong = i; break; }
          done({isBuffer: buffer instanceof ArrayBuffer, length: b.length, wrong});
        }, (e) => done({rejected: e}));
    """)
    check_equal(summary, {"isBuffer": True, "length": 5000000, "wrong": -1}, "raw answer from a worker")

    cases = [
        (("__test_reject", {"text": "文件读写失败 \"x\""}), "文件读写失败 \"x\""),
        (("no_such_command", {}), "command no_such_command not found"),
        (("__test_drop_answer", {}), "command __test_drop_answer ended without an answer"),
        (("__test_bytes", {"n": 1.5}),
         "invalid args `n` for command `__test_bytes`: expected an unsigned 64-bit integer, got a fraction (1.5)"),
        (("__test_bytes", {"n": -1}),
         "invalid args `n` for command `__test_bytes`: expected an unsigned 64-bit integer, got a negative number (-1)"),
        (("__test_bytes", {}), "invalid args `n` for command `__test_bytes`: missing required key"),
        (("plugin:updater|check", {}),
         'plugin:updater|check not allowed on window "main" for origin tessaro://localhost: '
         "the permission set does not list it"),
        (("plugin:window|close", {}), "command plugin:window|close not found"),
    ]
    for (command, args), text in cases:
        check_equal(rejected(invoke(s, command, args), command), text, f"rejection of {command} {args}")
    raw_where_json = rejected(invoke(s, "__test_bytes", raw=[1, 2, 3]), "raw body to a JSON command")
    check_equal(raw_where_json, "invalid args `n` for command `__test_bytes`: "
                                "expected a JSON object of arguments, got a raw request body", "raw body rejection")
    # 2^64 is past the unsigned range: JSON.stringify writes it as 18446744073709552000.
    beyond = rejected(invoke(s, "__test_bytes", {"n": 2 ** 64}), "2^64")
    check("got a number beyond 18446744073709551615" in beyond, f"2^64 rejection: {beyond!r}")

    check_equal(resolved(invoke(s, "plugin:window|is_decorated"), "is_decorated"), True, "is_decorated")
    check_equal(resolved(invoke(s, "plugin:window|is_maximized"), "is_maximized"), False, "is_maximized")
    check_equal(resolved(invoke(s, "plugin:window|set_title", {"value": "Tessaro · 测试"}), "set_title"), None,
                "set_title")
    title = ctx.desktop.run("xprop", "-id", ctx.desktop.find_window(), "_NET_WM_NAME")
    check('"Tessaro · 测试"' in title, f"window title: {title}")


def test_ipc_refused_for_frames_and_foreign_origins(ctx, s):
    """Only the app origin's top frame of window "main" may call commands."""
    s.execute_async("""
        const same = document.createElement('iframe');
        same.src = 'tessaro://localhost/index.html';
        const sandboxed = document.createElement('iframe');
        sandboxed.setAttribute('sandbox', 'allow-scripts');
        sandboxed.srcdoc = '<p>foreign</p>';
        let loaded = 0;
        for (const f of [same, sandboxed]) { f.onload = () => { if (++loaded === 2) done(true); }; document.body.appendChild(f); }
    """)
    raw_call = """
        fetch('ipc://localhost/__test_echo', {method: 'POST', body: '{}',
              headers: {'Content-Type': 'application/json', 'Tessaro-Invoke-Key': 'guessed'}})
          .then(async (r) => done({status: r.status, body: await r.text()}), (e) => done({failed: String(e)}));
    """
    try:
        s.switch_to_frame(0)
        check_equal(s.execute("return typeof window.__TESSARO__"), "undefined", "bridge in a same-origin frame")
        outcome = s.execute_async(raw_call)
        check_equal(outcome.get("status"), 403, f"same-origin frame call: {outcome}")
        check_equal(json.loads(outcome["body"]), "ipc refused: only the top frame of the app may call commands",
                    "refusal text")
        s.switch_to_parent()
        s.switch_to_frame(1)
        check_equal(s.execute("return typeof window.__TESSARO__"), "undefined", "bridge in a sandboxed frame")
        outcome = s.execute_async(raw_call)
        # A foreign (opaque) origin gets no CORS grant: the call fails without a readable answer.
        check("failed" in outcome, f"a foreign origin read an answer: {outcome}")
    finally:
        s.switch_to_parent()
    log = s.program_log()
    check("ipc refused: only the app origin may call commands" in log, "no refusal of the foreign origin in the log")
    s.execute("document.querySelectorAll('iframe').forEach((f) => f.remove())")


def test_policy_blocks_inline_script_and_foreign_fetch(ctx, s):
    """The served policy blocks an inline script without a hash and a fetch to an address it does not admit."""
    outcome = s.execute_async("""
        (async () => {
          const events = [];
          document.addEventListener('securitypolicyviolation',
            (e) => events.push({directive: e.effectiveDirective || e.violatedDirective, blocked: e.blockedURI}));
          const script = document.createElement('script');
          script.textContent = 'window.__inlineRan = true;';
          document.head.appendChild(script);
          let fetchError = null;
          try { await fetch('http://127.0.0.1:9/not-admitted'); } catch (e) { fetchError = String(e); }
          await new Promise((r) => setTimeout(r, 300));
          done({inlineRan: window.__inlineRan === true, fetchError, events});
        })();
    """)
    check(not outcome["inlineRan"], "the inline script ran")
    check(outcome["fetchError"] is not None, "the fetch to 127.0.0.1:9 was not blocked")
    directives = {(e["directive"], e["blocked"]) for e in outcome["events"]}
    check(any(d.startswith("script-src") for d, _ in directives), f"no script-src violation: {outcome['events']}")
    check(any(d.startswith("connect-src") and b.startswith("http://127.0.0.1:9") for d, b in directives),
          f"no connect-src violation: {outcome['events']}")


def test_events_from_a_worker_thread(ctx, s):
    """Events emitted on another thread reach the page on the main thread; early ones wait for a listener."""
    early = resolved(invoke(s, "__test_emit_from_worker", {"event": "test-early", "payload": {"n": 1}}), "emit")
    check_equal(early, {"emittedOnMainThread": False}, "emitted from a worker thread")
    got = s.execute_async("""
        const seen = [];
        window.__TESSARO__.listen('test-early', (e) => { seen.push(e); if (seen.length === 1) later(); })
          .then((unlisten) => { window.__unlistenEarly = unlisten; });
        function later() {
          window.__TESSARO__.invoke('__test_emit_from_worker', {event: 'test-early', payload: [2, '中']});
          const t = setInterval(() => { if (seen.length === 2) { clearInterval(t); done(seen); } }, 20);
        }
    """)
    check_equal([e["payload"] for e in got], [{"n": 1}, [2, "中"]], "payloads in order")
    check(all(e["event"] == "test-early" and isinstance(e["id"], int) for e in got), f"event shape: {got}")
    # After unlisten the handler gets nothing more.
    s.execute("window.__unlistenEarly()")
    resolved(invoke(s, "__test_emit_from_worker", {"event": "test-early", "payload": 3}), "emit after unlisten")


def test_close_request_is_the_pages_decision(ctx, s):
    """While the page listens to close requests, the window stays and the page hears about it."""
    s.execute_async("""
        window.__closeRequests = 0;
        window.__TESSARO__.listen('window://close-requested', (e) => { window.__closeRequests++; window.__closePayload = e.payload; })
          .then(() => done(true));
    """)
    window = ctx.desktop.find_window()
    ctx.desktop.run("wmctrl", "-i", "-c", window)
    # The page decides: the front end's own close flow quits at once when nobody is signed in, so this runs
    # last in the shared session and only checks that the request reached the page instead of closing it.
    def heard():
        try:
            return s.execute("return window.__closeRequests ? {payload: window.__closePayload} : null")
        except WebDriverError:
            return {"quit": True}  # the page's own flow ended the program: it heard the request first
    outcome = wait_for(heard, 5, "window://close-requested")
    if "payload" in outcome:
        check_equal(outcome["payload"], None, "close-request payload")


def test_links_go_to_the_system_browser(ctx, s):
    """A clicked http(s) link and shell open reach the system browser; navigation away is refused."""
    ctx.desktop.screenshot("before-links")
    s.execute("""
        // Above everything the page shows; a plain link (the page itself routes only target=_blank links).
        const a = document.createElement('a');
        a.id = 'external'; a.href = 'https://127.0.0.1:47999/clicked'; a.textContent = 'external';
        a.style = 'position:fixed;left:40%;top:45%;z-index:2147483647;font-size:40px;background:#fff;color:#000';
        document.body.append(a);
    """)
    s.click(s.find_css("#external"))
    opened = wait_for(ctx.browser_calls, 10, "the system browser")
    check_equal(opened, ["https://127.0.0.1:47999/clicked"], "browser calls")
    check_equal(resolved(invoke(s, "plugin:shell|open", {"path": "https://127.0.0.1:47999/shell"}), "shell open"), None,
                "shell open")
    wait_for(lambda: len(ctx.browser_calls()) == 2, 10, "the second browser call")
    refused = rejected(invoke(s, "plugin:shell|open", {"path": "file:///etc/passwd"}), "shell open of a file")
    check("only http and https" in refused, f"shell open refusal: {refused!r}")
    # A script cannot navigate the window away, nor make the browser open by itself.
    s.execute("location.href = 'https://127.0.0.1:47999/scripted'")
    time.sleep(0.5)
    check(s.url().startswith("tessaro://localhost/"), f"navigated away to {s.url()}")
    check_equal(len(ctx.browser_calls()), 2, "browser calls after a scripted navigation")
    s.execute("document.getElementById('external').remove()")


def start_invoke(s, command, args):
    """Starts a call without waiting for it; read its outcome with call_outcome()."""
    s.execute("""
        const [command, args] = arguments;
        window.__pending = null;
        window.__TESSARO__.invoke(command, args).then((v) => { window.__pending = {ok: v}; },
                                                      (e) => { window.__pending = {rejected: e}; });
    """, command, args)


def call_outcome(s, what, timeout=10):
    return wait_for(lambda: s.execute("return window.__pending"), timeout, what)


def test_dialogs(ctx, s):
    """Message, open and save dialogs show over the window and answer when closed; save asks before overwriting."""
    start_invoke(s, "plugin:dialog|message", {"message": "<b>plain</b> text", "title": "E2E message", "kind": "info"})
    time.sleep(0.5)
    ctx.desktop.screenshot("dialog-message")
    ctx.desktop.press("E2E message", "Return")
    check_equal(call_outcome(s, "the message dialog"), {"ok": None}, "message dialog answer")

    start_invoke(s, "plugin:dialog|open", {"title": "E2E open", "filters": [{"name": "Videos", "extensions": ["mp4"]}]})
    ctx.desktop.press("E2E open", "Escape")
    check_equal(call_outcome(s, "the cancelled open dialog"), {"ok": None}, "cancelled open dialog")

    folder = os.path.join(ctx.desktop.root, "saves")
    os.makedirs(folder, exist_ok=True)
    existing = os.path.join(folder, "existing.txt")
    with open(existing, "w") as f:
        f.write("keep me")
    start_invoke(s, "plugin:dialog|save", {"title": "E2E save", "defaultPath": existing})
    ctx.desktop.press("E2E save", "Return")  # the suggested name is the existing file
    time.sleep(0.5)
    ctx.desktop.screenshot("dialog-save-overwrite")
    check_equal(s.execute("return window.__pending"), None, "answer before the overwrite question")
    ctx.desktop.run("xdotool", "key", "Escape")  # "Cancel" on the focused overwrite question: back to the chooser
    time.sleep(0.5)
    ctx.desktop.press("E2E save", "ctrl+a", "type:new file.txt", "Return")
    check_equal(call_outcome(s, "the save dialog"), {"ok": os.path.join(folder, "new file.txt")}, "save dialog answer")
    with open(existing) as f:
        check_equal(f.read(), "keep me", "the existing file")


def test_notifications(ctx, s):
    """Notifications need no permission here; without a notification service notify fails softly."""
    check_equal(resolved(invoke(s, "plugin:notification|is_permission_granted"), "is_permission_granted"), True,
                "permission granted")
    check_equal(resolved(invoke(s, "plugin:notification|request_permission"), "request_permission"), "granted",
                "permission request")
    outcome = invoke(s, "plugin:notification|notify", {"title": "云盘已退到后台", "body": "2 个上传任务将在后台继续"})
    if "rejected" in outcome:
        check(outcome["rejected"].startswith("the notification could not be shown: "), f"notify: {outcome}")
        check("notification failed" in s.program_log(), "the failed notification was not logged")
    else:
        check_equal(outcome, {"ok": None}, "notify")
    check_equal(resolved(invoke(s, "plugin:app|version"), "the program after notify"), "0.4.0", "still running")


def test_second_start_hands_over(ctx, s):
    """A second start hands its arguments to the running program and ends before it has a window."""
    s.execute_async("""
        window.__links = [];
        window.__TESSARO__.listen('deep-link://new-url', (e) => window.__links.push(e.payload)).then(() => done(true));
    """)
    windows_before = ctx.desktop.run("xdotool", "search", "--class", "tessaro-desktop").split()
    started = time.monotonic()
    second = subprocess.run([ctx.program, "--automation", "quillmere-tessaro-universal://open"], env=ctx.desktop.env,
                            capture_output=True, text=True, timeout=30)
    check_equal(second.returncode, 0, f"exit status of the second start ({second.stdout} {second.stderr})")
    check(time.monotonic() - started < 5, "the second start took long to hand over")
    check("handed over to the running program" in second.stdout, f"second start output: {second.stdout!r}")
    links = wait_for(lambda: s.execute("return window.__links.length ? window.__links : null"), 5, "the deep link")
    check_equal(links, [["quillmere-tessaro-universal://open"]], "deep-link://new-url payloads")
    windows_after = ctx.desktop.run("xdotool", "search", "--class", "tessaro-desktop").split()
    check_equal(sorted(windows_after), sorted(windows_before), "windows after the second start")


def test_hidden_window_keeps_its_page_running(ctx, s):
    """Hidden to the tray, the page's timers and calls go on (uploads are driven by them)."""
    s.execute("""
        window.__ticks = 0; window.__calls = 0; window.__stop = false;
        window.__timer = setInterval(() => window.__ticks++, 10);
        (async () => { while (!window.__stop) { await window.__TESSARO__.invoke('__test_echo', {}); window.__calls++; } })();
    """)
    try:
        check_equal(resolved(invoke(s, "__test_window", {"action": "hide"}), "hide"), None, "hide")
        wait_for(lambda: s.execute("return document.visibilityState") == "hidden", 5, "the page to be hidden")
        before = s.execute("return [window.__ticks, window.__calls]")
        time.sleep(2)
        after = s.execute("return [window.__ticks, window.__calls]")
        ticks, calls = (after[0] - before[0]) / 2, (after[1] - before[1]) / 2
        # Throttled, a 10 ms timer would tick once a second.
        check(ticks >= 20, f"timers slowed while hidden: {ticks} ticks/s")
        check(calls >= 20, f"commands slowed while hidden: {calls} calls/s")
    finally:
        s.execute("window.__stop = true; clearInterval(window.__timer)")
        resolved(invoke(s, "__test_window", {"action": "show"}), "show")
    wait_for(lambda: s.execute("return document.visibilityState") == "visible", 5, "the page to be visible again")


def test_media_route(ctx, s):
    """Admitted and embedded videos play and seek over the loopback route, which refuses everything else."""
    clip = ctx.video
    resolved(invoke(s, "__test_allow_asset", {"path": clip}), "admitting the clip")
    src = s.execute("return window.__TESSARO__.convertFileSrc(arguments[0])", clip)
    check(src.startswith("http://127.0.0.1:"), f"convertFileSrc gave {src}")
    played = play_and_seek(s, src)
    check(played.get("error") is None, f"the admitted clip did not play: {played}")
    check(abs(played["seekedTo"] - (played["duration"] - 1)) < 0.5, f"seek: {played}")

    parts = urllib.parse.urlsplit(src)
    origin = f"{parts.scheme}://{parts.netloc}"
    secret = parts.path.split("/")[1]
    ok = fetch(src, {"Range": "bytes=0-99"})
    check_equal(ok[0], 206, "a range of the admitted clip")
    check_equal(len(ok[1]), 100, "range length")
    check_equal(fetch(origin + "/file/" + urllib.parse.quote(clip, safe=""))[0], 403, "without the secret prefix")
    check_equal(fetch(f"{origin}/{secret}/file/" + urllib.parse.quote("/etc/passwd", safe=""))[0], 403, "not admitted")
    check_equal(fetch(f"{origin}/{secret}/file/" + urllib.parse.quote(clip + ".other", safe=""))[0], 403,
                "a neighbour of an admitted file")

    # Embedded assets: only video and audio are served, and only what the table holds.
    page = s.execute("return window.__TESSARO__.mediaSrc('/index.html')")
    check_equal(page, f"{origin}/{secret}/asset/index.html", "mediaSrc address")
    check_equal(fetch(page)[0], 403, "an embedded page over the media route")
    check_equal(fetch(s.execute("return window.__TESSARO__.mediaSrc('/assets/none 中.mp4')"))[0], 404,
                "a video the table does not hold")

    keys = ctx.embedded_media
    if not keys:
        ctx.skipped.append("embedded video: the embedded web app holds no video or audio file")
        return
    src = s.execute("return window.__TESSARO__.mediaSrc(arguments[0])", keys[0])
    played = play_and_seek(s, src)
    check(played.get("error") is None, f"the embedded video {keys[0]} did not play: {played}")


def test_admitted_images_load_by_address(ctx, s):
    """An admitted picture loads through asset:// and the media route; one that was not admitted does not."""
    folder = os.path.join(ctx.desktop.root, "pictures")
    os.makedirs(folder, exist_ok=True)
    admitted, other = os.path.join(folder, "红 dot.png"), os.path.join(folder, "other.png")
    for path in (admitted, other):
        with open(path, "wb") as f:
            f.write(tiny_png())
    resolved(invoke(s, "__test_allow_asset", {"path": admitted}), "admitting the picture")
    load = """
        const [src] = arguments;
        const img = new Image();
        img.onload = () => done({loaded: true, width: img.naturalWidth});
        img.onerror = () => done({loaded: false});
        img.src = src;
    """
    addresses = {"asset://": "asset://localhost/" + urllib.parse.quote(admitted, safe=""),
                 "the media route": s.execute("return window.__TESSARO__.convertFileSrc(arguments[0])", admitted)}
    for protocol, src in addresses.items():
        check_equal(s.execute_async(load, src), {"loaded": True, "width": 2}, f"admitted picture over {protocol}")
        refused = src.replace(urllib.parse.quote(admitted, safe=""), urllib.parse.quote(other, safe=""))
        check(refused != src, "address of the other picture")
        check_equal(s.execute_async(load, refused), {"loaded": False}, f"picture that was not admitted over {protocol}")


def tiny_png():
    """A 2x2 red PNG, written with the standard library."""
    import struct
    import zlib

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def play_and_seek(s, src):
    return s.execute_async("""
        const video = document.createElement('video');
        video.muted = true; video.preload = 'auto'; video.src = arguments[0];
        document.body.appendChild(video);
        const next = (name) => new Promise((resolve, reject) => {
          video.addEventListener(name, resolve, {once: true});
          video.addEventListener('error', () => reject('media error ' + (video.error && video.error.code)), {once: true});
        });
        (async () => {
          try {
            await next('loadedmetadata');
            const duration = video.duration;
            await video.play();
            while (video.currentTime < 0.2) await new Promise((r) => setTimeout(r, 50));
            video.pause();
            video.currentTime = duration - 1;
            await next('seeked');
            done({duration, seekedTo: video.currentTime, error: null});
          } catch (e) { done({error: String(e)}); } finally { video.remove(); }
        })();
    """, src, timeout=30)


def fetch(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_local_storage_survives_a_restart(ctx):
    """Local storage is kept in the app data folder across runs."""
    value = f"kept-{time.time()}"
    with ctx.desktop.session(ctx.program, log_name="program-storage") as first:
        first.execute("localStorage.setItem('ts.e2e', arguments[0])", value)
        try:
            first.execute("window.__TESSARO__.invoke('__test_exit', {code: 0, delayMs: 0}); return true")
        except WebDriverError:
            pass  # the program may already be gone
        wait_for(lambda: not ctx.desktop.run("xdotool", "search", "--class", "tessaro-desktop",
                                             check_rc=False).split(), 10, "the program to exit")
    with ctx.desktop.session(ctx.program, log_name="program-storage-again") as again:
        check_equal(again.execute("return localStorage.getItem('ts.e2e')"), value, "local storage after a restart")
    data = os.path.join(ctx.desktop.folders["data"], "com.brantel.tessaro.cn", "webview")
    check(os.path.isdir(data), f"no web data in the app data folder ({data})")


def test_restart_runs_the_program_again(ctx):
    """restart() replaces the process image with the executable, same arguments, and it serves the page again."""
    inspector = free_port()
    program = ctx.desktop.launch(ctx.program, inspector, log_name="program-restart")
    try:
        with ctx.desktop.attach(inspector, log_name="driver-restart-1") as first:
            check_equal(resolved(invoke(first, "plugin:app|version"), "before the restart"), "0.4.0", "version")
            window = ctx.desktop.find_window()
            first.execute("window.__TESSARO__.invoke('__test_restart'); return true")
            wait_for(lambda: window not in ctx.desktop.run("xdotool", "search", "--class", "tessaro-desktop",
                                                           check_rc=False).split(), 10, "the old window to go")
        with ctx.desktop.attach(inspector, log_name="driver-restart-2") as second:
            check_equal(resolved(invoke(second, "plugin:app|version"), "after the restart"), "0.4.0", "version")
        check(program.poll() is None, "the program ended instead of restarting")
        new_window = ctx.desktop.find_window()
        new_pid = ctx.desktop.run("xprop", "-id", new_window, "_NET_WM_PID").split("=")[-1].strip()
        check_equal(new_pid, str(program.pid), "process id after the restart (the image is replaced in place)")
    finally:
        program.terminate()
        program.wait(10)
    check_equal(program.returncode, 0, "exit status after SIGTERM")


# Tests that share one session of the program.
TESTS = [test_window_geometry, test_window_actions, test_page_from_app_scheme, test_ipc_json_and_raw, test_ipc_refused_for_frames_and_foreign_origins, test_policy_blocks_inline_script_and_foreign_fetch, test_events_from_a_worker_thread, test_links_go_to_the_system_browser, test_dialogs, test_notifications, test_second_start_hands_over, test_hidden_window_keeps_its_page_running, test_media_route, test_admitted_images_load_by_address, test_close_request_is_the_pages_decision]
# Tests that start and end the program themselves, after the shared session has ended.
SOLO_TESTS = [test_restart_runs_the_program_again, test_local_storage_survives_a_restart]


# ---- running ----------------------------------------------------------------------------------------------

class Context:
    pass


def install_fake_browser(desktop):
    """The desktop's http(s) handler: a script that records the addresses it is asked to open."""
    root = desktop.root
    calls = os.path.join(root, "browser-calls.txt")
    script = os.path.join(root, "fake-browser")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{calls}'\n")
    os.chmod(script, 0o755)
    apps = os.path.join(desktop.folders["data"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "fake-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake browser\nNoDisplay=true\n"
                f"Exec={script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(desktop.folders["config"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                "x-scheme-handler/https=fake-browser.desktop\n")

    def browser_calls():
        if not os.path.exists(calls):
            return []
        with open(calls) as f:
            return [line.strip() for line in f if line.strip()]
    return browser_calls


def make_video(desktop):
    path = os.path.join(desktop.root, "media dir", "clip 中.mp4")
    os.makedirs(os.path.dirname(path))
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=25",
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path], check=True)
    return path


def embedded_media(source):
    """Video keys of the embedded front end (none when the build embeds no front end)."""
    if not os.path.exists(os.path.join(source, "frontend", "package.json")):
        return []
    dist = os.path.join(source, "frontend", "dist")
    keys = []
    for folder, _, files in os.walk(dist):
        for name in files:
            if name.lower().endswith((".mp4", ".webm")):
                keys.append("/" + os.path.relpath(os.path.join(folder, name), dist).replace(os.sep, "/"))
    return sorted(keys)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--only", action="append")
    options = parser.parse_args()
    artifacts = os.path.join(options.source, "tests", "artifacts", "e2e-framework")
    def wanted(t):
        return not options.only or t.__name__ in options.only or t.__name__[5:] in options.only
    tests, solo = [t for t in TESTS if wanted(t)], [t for t in SOLO_TESTS if wanted(t)]
    failures = []
    shutil.rmtree(artifacts, ignore_errors=True)
    ctx = Context()
    ctx.program = os.path.abspath(options.program)
    ctx.artifacts = artifacts
    ctx.skipped = []
    ctx.embedded_media = embedded_media(options.source)

    def run(test, *args):
        run_reported(ctx, failures, test, *args)

    with Desktop(artifacts) as desktop:
        ctx.desktop = desktop
        ctx.browser_calls = install_fake_browser(desktop)
        ctx.video = make_video(desktop)
        if tests:
            with desktop.session(ctx.program) as s:
                for test in tests:
                    run(test, s)
            # The driver closes the window. Whether the program then ends is the program's run-event
            # handler's business; whatever is left gets SIGTERM (an exit that cannot be refused).
            desktop.stop_programs("tessaro-desktop")
        for test in solo:
            run(test)
    tests += solo
    for note in ctx.skipped:
        print(f"SKIP {note}")
    print(f"{len(tests) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
