#!/usr/bin/env python3
"""Whole-program tests of the web application's frame in the real window: the language switch (texts and window
title change, the choice outlasts a restart), the window frame's own controls on a window with native decorations
(the strip drags the window, a double click on it maximizes, the page's own buttons stay hidden), the page's
context-menu and clipboard rules, and toasts, dialogs and links over the real page, against the stand-in service on
the edition's address (https://localhost:47443), driven through WebKitWebDriver.

    python3 tests/e2e/test_frame.py --program build/tessaro-desktop --source . [--only NAME]

Screenshots and logs go to tests/artifacts/e2e-frame/.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import WebDriverError, check, check_equal, wait_for, run_tests  # noqa: E402
from test_framework import install_fake_browser  # noqa: E402

TITLE_ZH = "Tessaro · 通用版"
TITLE_EN = "Tessaro · Universal"
HERO_ZH = "你的专属影视云盘，安心存 流畅播"
HERO_EN = "Your own film and video cloud: store safely, play smoothly"
MISMATCH_TITLE = "版本配置不一致"
MISMATCH_DESC = "当前客户端为「通用版」，但所连 API 报告为「海外版」，请检查部署配置。"

INVOKE = """
const [command, args] = arguments;
window.__TESSARO__.invoke(command, args || undefined).then((v) => done({ok: v}), (e) => done({rejected: e}));
"""

# Whether the element under the middle of `selector` belongs to it: it is drawn above everything else there.
ON_TOP = """
const el = document.querySelector(arguments[0]);
if (!el) return false;
const r = el.getBoundingClientRect();
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return !!hit && el.contains(hit);
"""

# Screen position (physical pixels of the X screen) of a point of an element, from the window's inner origin.
CENTRE = """
const el = document.querySelector(arguments[0]);
if (!el) return null;
const r = el.getBoundingClientRect();
return {x: r.left + r.width / 2, y: r.top + r.height / 2, scale: window.devicePixelRatio};
"""


def invoke(s, command, args=None):
    outcome = s.execute_async(INVOKE, command, args)
    check("ok" in outcome, f"{command} was rejected: {outcome.get('rejected')!r}")
    return outcome["ok"]


def find(s, selector):
    try:
        return s.find_css(selector)
    except WebDriverError:
        return None


def click(s, selector):
    s.click(wait_for(lambda: find(s, selector), 10, selector))


def text(s, selector):
    return s.execute("const el = document.querySelector(arguments[0]); return el && el.textContent.trim()", selector)


def wait_home(s):
    wait_for(lambda: s.execute("return !!document.querySelector('[data-page=\"home\"]')"), 30, "the home page")


def native_title(ctx):
    return ctx.desktop.run("xdotool", "getwindowname", ctx.desktop.find_window()).strip()


def screen_point(ctx, s, selector):
    """Where the middle of an element is on the X screen."""
    point = wait_for(lambda: s.execute(CENTRE, selector), 10, selector)
    box = ctx.desktop.geometry(ctx.desktop.find_window())
    return box["x"] + round(point["x"] * point["scale"]), box["y"] + round(point["y"] * point["scale"])


def net_wm_state(ctx):
    return ctx.desktop.run("xprop", "-id", ctx.desktop.find_window(), "_NET_WM_STATE")


def popup_windows(ctx):
    """Mapped windows of the program other than the main one (a context menu is one)."""
    main = ctx.desktop.find_window()
    out = ctx.desktop.run("xdotool", "search", "--onlyvisible", "--class", "tessaro-desktop", check_rc=False)
    return [w for w in out.split() if w != main]


# Resolves once the page has settled for a picture: fonts loaded, running transitions over, two frames drawn.
SETTLED = """
const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const transitions = document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}));
Promise.race([Promise.all([document.fonts.ready, ...transitions]), new Promise((r) => setTimeout(r, 3000))])
  .then(frames).then(() => done(true));
"""


def shoot(ctx, s, name):
    """The page as the window's web view draws it (a grab of the X screen can lag behind the page's last frame)."""
    s.execute_async(SETTLED, timeout=10)
    s.screenshot(os.path.join(ctx.artifacts, f"{name}.png"))


def end_session(ctx):
    # The driver closes the window; whatever is left of the program gets SIGTERM.
    ctx.desktop.stop_programs("tessaro-desktop")


# ---- tests -----------------------------------------------------------------------------------------------

def test_language_switch_outlasts_a_restart(ctx):
    """Chinese at first start; switching to English changes the texts and both titles at once, and the next start
    is English from the beginning."""
    ctx.standin.hook("POST", "reset")
    with ctx.desktop.session(ctx.program, log_name="program-locale-1") as s:
        wait_home(s)
        check_equal(s.execute("return document.getElementById('boot')"), None, "boot screen after the mount")
        check_equal(text(s, "[data-home-title]"), HERO_ZH, "hero title at first start")
        check_equal(s.execute("return document.title"), TITLE_ZH, "document title at first start")
        wait_for(lambda: native_title(ctx) == TITLE_ZH, 10, "the window title in Chinese")
        shoot(ctx, s, "locale-1-chinese")

        click(s, '[data-locale="en"]')
        wait_for(lambda: text(s, "[data-home-title]") == HERO_EN, 10, "the hero title in English")
        check_equal(s.execute("return document.title"), TITLE_EN, "document title after the switch")
        wait_for(lambda: native_title(ctx) == TITLE_EN, 10, "the window title in English")
        check_equal(s.execute("return document.querySelector('[data-locale=\"en\"]').getAttribute('aria-pressed')"),
                    "true", "English pressed")
        shoot(ctx, s, "locale-2-english")
    end_session(ctx)

    with ctx.desktop.session(ctx.program, log_name="program-locale-2") as s:
        wait_home(s)
        check_equal(text(s, "[data-home-title]"), HERO_EN, "hero title after the restart")
        check_equal(s.execute("return document.title"), TITLE_EN, "document title after the restart")
        wait_for(lambda: native_title(ctx) == TITLE_EN, 10, "the window title after the restart")
        shoot(ctx, s, "locale-3-english-after-restart")
        # Back to Chinese for the tests that follow (and the choice is stored again).
        click(s, '[data-locale="zh-CN"]')
        wait_for(lambda: text(s, "[data-home-title]") == HERO_ZH, 10, "the hero title in Chinese again")
        wait_for(lambda: native_title(ctx) == TITLE_ZH, 10, "the window title in Chinese again")
        check_equal(s.execute("return localStorage.getItem('ts.locale')"), "zh-CN", "stored language")
    end_session(ctx)


def test_window_frame_on_a_decorated_window(ctx):
    """The window keeps its native decorations: the page shows none of its own window buttons, its 40 px strip
    drags the window and a double click on the strip maximizes and restores it. Right-clicking the page shows no
    menu, a text field gets the native one, and copy and paste work there."""
    ctx.standin.hook("POST", "reset")
    desktop = ctx.desktop
    with desktop.session(ctx.program, log_name="program-window") as s:
        wait_home(s)
        window = desktop.find_window()
        check_equal(invoke(s, "plugin:window|is_decorated"), True, "native decorations")
        check(desktop.geometry(window)["frame"]["top"] > 0, "the window manager draws no title bar")
        check_equal(s.execute("return document.querySelectorAll('[data-window-controls]').length"), 0,
                    "the page's own window buttons")
        strip = s.execute("""
            const bar = document.querySelector('[data-titlebar]');
            const r = bar.getBoundingClientRect();
            return {top: r.top, height: r.height, width: r.width, drag: bar.hasAttribute('data-window-drag-region'),
                    reserve: getComputedStyle(document.documentElement).getPropertyValue('--ts-window-controls-reserve').trim()};
        """)
        check_equal(strip, {"top": 0, "height": 40, "width": s.execute("return window.innerWidth"), "drag": True,
                            "reserve": "0px"}, "title bar strip")

        # Dragging the strip moves the window by the pointer's way.
        before = desktop.geometry(window)
        x, y = before["x"] + before["width"] // 2, before["y"] + 20
        desktop.run("xdotool", "mousemove", str(x), str(y), "mousedown", "1")

        def follows(dx, dy):
            """Moves the pointer (again) and tells whether the window has followed it."""
            desktop.run("xdotool", "mousemove", str(x + dx), str(y + dy))
            box = desktop.geometry(window)
            return abs(box["x"] - (before["x"] + dx)) <= 4 and abs(box["y"] - (before["y"] + dy)) <= 4
        # The page asks for the drag when the press reaches it: the window follows once the drag has begun.
        wait_for(lambda: follows(-20, 15), 10, "the window to follow the pointer", interval=0.2)
        wait_for(lambda: follows(-120, 90), 5, "the window to follow the pointer further", interval=0.2)
        desktop.run("xdotool", "mouseup", "1")
        moved = desktop.geometry(window)
        desktop.run("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.3)
        check_equal((desktop.geometry(window)["x"], desktop.geometry(window)["y"]), (moved["x"], moved["y"]),
                    "window position after the button was released and the pointer moved on")
        check_equal(invoke(s, "plugin:window|is_maximized"), False, "maximized after a drag")

        # A double click on the strip maximizes once; another one restores.
        for want in (True, False):
            box = desktop.geometry(window)
            desktop.run("xdotool", "mousemove", str(box["x"] + box["width"] // 2), str(box["y"] + 20),
                        "click", "--repeat", "2", "--delay", "80", "1")
            wait_for(lambda: invoke(s, "plugin:window|is_maximized") == want, 20, f"maximized == {want}")
            time.sleep(0.3)
            check_equal(invoke(s, "plugin:window|is_maximized"), want, "maximized state after the double click settled")
            check_equal("_NET_WM_STATE_MAXIMIZED_VERT" in net_wm_state(ctx), want, "the window manager's maximized state")
            if want:
                wait_for(lambda: s.execute("return window.innerWidth") == desktop.geometry(window)["width"], 5,
                         "the page to take the maximized width")
                desktop.screenshot("window-maximized")

        # Right-click: no menu over the page, the native one over a text field.
        s.execute("""
            for (const id of ['e2e-source', 'e2e-target']) {
              const input = document.createElement('input');
              input.id = id; input.type = 'text';
              input.style = `position:fixed;left:40%;top:${id === 'e2e-source' ? 45 : 55}%;z-index:2147483647;width:240px;font-size:20px`;
              document.body.append(input);
            }
        """)
        ix, iy = screen_point(ctx, s, "#e2e-source")
        desktop.run("xdotool", "mousemove", str(ix), str(iy), "click", "3")
        asked = time.monotonic()
        wait_for(lambda: popup_windows(ctx), 5, "the native context menu over a text field")
        menu_delay = time.monotonic() - asked
        desktop.screenshot("window-text-field-menu")
        desktop.run("xdotool", "key", "Escape")
        wait_for(lambda: not popup_windows(ctx), 5, "the context menu to close")
        # Nothing may appear over the page itself, waiting well past the time the text field's menu took.
        hx, hy = screen_point(ctx, s, "[data-home-title]")
        desktop.run("xdotool", "mousemove", str(hx), str(hy), "click", "3")
        time.sleep(max(0.6, 3 * menu_delay))
        check_equal(popup_windows(ctx), [], "menus after a right-click on the page")

        # Copy and paste stay: type, select all, copy, then paste into the other field. WebKit hands keys and
        # clicks to the page on separate queues, so each step waits until the page has seen the one before: a
        # click sent while typed keys are still queued may reach the page first, as with a user clicking away
        # mid-word.
        s.execute("""
            window.e2eCopied = null;
            document.getElementById('e2e-source').addEventListener('copy', (event) => {
              const field = event.target;
              window.e2eCopied = field.value.slice(field.selectionStart, field.selectionEnd);
            });
        """)
        focused = "return document.activeElement && document.activeElement.id"
        desktop.run("xdotool", "mousemove", str(ix), str(iy), "click", "1")
        wait_for(lambda: s.execute(focused) == "e2e-source", 10, "the source field to take the focus")
        desktop.run("xdotool", "type", "--delay", "20", "frame copy")
        wait_for(lambda: s.execute("return document.getElementById('e2e-source').value") == "frame copy", 10,
                 "the typed text in the source field")
        desktop.run("xdotool", "key", "ctrl+a", "ctrl+c")
        wait_for(lambda: s.execute("return window.e2eCopied") == "frame copy", 10, "the page to copy the text")
        tx, ty = screen_point(ctx, s, "#e2e-target")
        desktop.run("xdotool", "mousemove", str(tx), str(ty), "click", "1")
        wait_for(lambda: s.execute(focused) == "e2e-target", 10, "the target field to take the focus")
        desktop.run("xdotool", "key", "ctrl+v")
        wait_for(lambda: s.execute("return document.getElementById('e2e-target').value") == "frame copy", 5,
                 "the pasted text")
        s.execute("document.getElementById('e2e-source').remove(); document.getElementById('e2e-target').remove()")
    end_session(ctx)


def test_toasts_dialogs_and_links_over_the_page(ctx):
    """An edition mismatch reported by the service shows its error toast above the page; the sign-in dialog opens
    over the home page and closes on Escape; a _blank https link goes to the system browser while a file: link
    goes nowhere, and the window stays on its page."""
    ctx.standin.hook("POST", "reset")
    ctx.standin.hook("PATCH", "settings", {"edition": "global"})
    desktop = ctx.desktop
    with desktop.session(ctx.program, log_name="program-overlays") as s:
        wait_home(s)
        wait_for(lambda: text(s, "[data-toast-title]") == MISMATCH_TITLE, 15, "the edition mismatch toast")
        check_equal(text(s, "[data-toast-description]"), MISMATCH_DESC, "mismatch description")
        check_equal(s.execute("return document.querySelectorAll('[data-toast-title]').length"), 1, "toasts shown")
        check(s.execute(ON_TOP, ".ts-toast"), "the toast is not drawn above the page")
        wait_for(lambda: s.execute("return document.querySelector('.ts-toast').getAnimations().length === 0"), 5,
                 "the toast's entrance")
        shoot(ctx, s, "overlay-1-edition-toast")
        click(s, '.ts-toast [aria-label="关闭通知"]')
        wait_for(lambda: not find(s, "[data-toast-title]"), 5, "the toast to close")

        # Links: the home page's legal links open in the system browser; a file: link opens nothing.
        page = s.url()
        click(s, "[data-legal-links] a[href$='/privacy']")
        wait_for(lambda: ctx.browser_calls() == ["https://localhost:47443/privacy"], 10, "the system browser")
        s.execute("""
            const a = document.createElement('a');
            a.id = 'e2e-file'; a.href = 'file:///etc/hosts'; a.target = '_blank'; a.textContent = 'local file';
            a.style = 'position:fixed;left:40%;top:45%;z-index:2147483647;font-size:40px;background:#fff;color:#000';
            document.body.append(a);
        """)
        click(s, "#e2e-file")
        time.sleep(0.8)
        check_equal(ctx.browser_calls(), ["https://localhost:47443/privacy"], "browser calls after the file: link")
        check_equal(s.url(), page, "the window's page after the links")
        s.execute("document.getElementById('e2e-file').remove()")

        # The sign-in dialog over the page, once the start's update gate lets the enter button go.
        wait_for(lambda: s.execute("return !document.querySelector('[data-action=\"enter\"]').disabled"), 15,
                 "the enter button")
        click(s, '[data-action="enter"]')
        wait_for(lambda: s.execute("return !!document.querySelector('[data-auth-dialog][data-state=\"open\"]')"), 10,
                 "the sign-in dialog")
        wait_for(lambda: s.execute(ON_TOP, "[data-auth-dialog]"), 5, "the dialog drawn above the page")
        shoot(ctx, s, "overlay-2-sign-in-dialog")
        desktop.run("xdotool", "key", "Escape")
        wait_for(lambda: not s.execute("return !!document.querySelector('[data-auth-dialog][data-state=\"open\"]')"), 5,
                 "the dialog to close on Escape")
        check_equal(s.url(), page, "the window's page after the dialog")
    end_session(ctx)


TESTS = [test_language_switch_outlasts_a_restart, test_window_frame_on_a_decorated_window,
         test_toasts_dialogs_and_links_over_the_page]


# ---- running ---------------------------------------------------------------------------------------------

def prepare(ctx):
    ctx.browser_calls = install_fake_browser(ctx.desktop)


if __name__ == "__main__":
    sys.exit(run_tests("frame", TESTS, prepare))
