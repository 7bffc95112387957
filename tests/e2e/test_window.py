#!/usr/bin/env python3
"""Whole-program tests of window "main", the tray, second starts, deep links and the display watcher: the
real program on a private desktop (Xvfb, openbox, a private session bus), a stand-in tray host, and
WebKitWebDriver where the page has to call a command.

    python3 tests/e2e/test_window.py --program build/tessaro-desktop --tray-host build/tests/window_behavior/fake_tray_host \
        --source . [--only NAME]

Screenshots and logs go to tests/artifacts/e2e-window/.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (TRAY_ITEM_PATH as ITEM_PATH, TRAY_MENU_PATH as MENU_PATH, Desktop, TestFailure,  # noqa: E402
                     TrayHost, check, check_equal, gdbus, tray_menu_click as menu_click, tray_names, wait_for)
from app_page import Program  # noqa: E402

SCHEME_URL = "quillmere-tessaro-universal://open"
RESET_RECORD = "显示配置已变化，窗口已恢复默认尺寸并居中"

INVOKE = """
const [command, args] = arguments;
window.__TESSARO__.invoke(command, args || undefined).then((v) => done({ok: v}), (e) => done({rejected: e}));
"""


def invoke(s, command, args=None):
    outcome = s.execute_async(INVOKE, command, args)
    check("ok" in outcome, f"{command} was rejected: {outcome.get('rejected')!r}")
    return outcome["ok"]


# ---- desktop helpers ---------------------------------------------------------------------------------------

def map_state(desktop, window):
    out = desktop.run("xwininfo", "-id", str(window))
    return re.search(r"Map State: (\w+)", out).group(1)


def wait_mapped(desktop, window, mapped, timeout=5):
    want = "IsViewable" if mapped else "IsUnMapped"
    wait_for(lambda: map_state(desktop, window) == want, timeout, f"window {want}")


def active_window(desktop):
    out = desktop.run("xprop", "-root", "_NET_ACTIVE_WINDOW")
    match = re.search(r"# (0x[0-9a-f]+)", out)
    return int(match.group(1), 16) if match else None


def net_wm_state(desktop, window):
    return desktop.run("xprop", "-id", str(window), "_NET_WM_STATE")


def item_property(desktop, name, prop):
    return gdbus(desktop, name, ITEM_PATH, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", prop)


def tray_name(desktop):
    return wait_for(lambda: (tray_names(desktop) or [None])[0], 10, "the tray item on the bus")


def activate(desktop, name, method="Activate"):
    gdbus(desktop, name, ITEM_PATH, f"org.kde.StatusNotifierItem.{method}", "0", "0")


def second_start(ctx, *args):
    """Starts the program again; it must hand over and end with status 0 before showing any window."""
    before = ctx.desktop.run("xdotool", "search", "--class", "tessaro-desktop", check_rc=False).split()
    started = time.monotonic()
    out = subprocess.run([ctx.program, *args], env=ctx.desktop.env, capture_output=True, text=True, timeout=30)
    check_equal(out.returncode, 0, f"second start's status (output: {out.stdout[-500:]} {out.stderr[-500:]})")
    check(time.monotonic() - started < 10, "the second start took too long to hand over")
    after = ctx.desktop.run("xdotool", "search", "--class", "tessaro-desktop", check_rc=False).split()
    check_equal(sorted(after), sorted(before), "windows after the second start (it must not create one)")


# ---- tests in one WebDriver session ---------------------------------------------------------------------------

def test_hide_and_second_start(ctx, s):
    """hide_to_tray unmaps the window; a second start maps, raises and focuses it without reloading the page."""
    desktop = ctx.desktop
    window = int(desktop.find_window())
    wait_for(lambda: s.execute("return document.readyState") == "complete", 10, "the page")
    marker = s.execute("window.__marker = crypto.randomUUID(); return window.__marker")

    check_equal(invoke(s, "hide_to_tray"), None, "hide_to_tray")
    wait_mapped(desktop, window, False)
    check_equal(s.execute("return window.__marker"), marker, "the hidden page")

    second_start(ctx)
    wait_mapped(desktop, window, True)
    wait_for(lambda: active_window(desktop) == window, 5, "the window to be the active one")
    check("_NET_WM_STATE_SKIP_TASKBAR" not in net_wm_state(desktop, window), "the window is still off the taskbar")
    check_equal(s.execute("return window.__marker"), marker, "the page after the second start (reloaded?)")
    desktop.screenshot("second-start")

    # Already in front: the whole focus sequence runs again without harm.
    second_start(ctx)
    check_equal(map_state(desktop, window), "IsViewable", "map state after another second start")


def test_deep_link_from_a_second_start(ctx, s):
    """A second start with an address of the program's scheme delivers it to a page listener and shows the window."""
    desktop = ctx.desktop
    window = int(desktop.find_window())
    s.execute_async("""
        window.__links = [];
        window.__TESSARO__.listen('deep-link://new-url', (e) => window.__links.push(e.payload)).then(() => done(true));
    """)
    invoke(s, "hide_to_tray")
    wait_mapped(desktop, window, False)
    second_start(ctx, SCHEME_URL)
    wait_for(lambda: s.execute("return window.__links.length") == 1, 5, "the deep link in the page")
    check_equal(s.execute("return window.__links"), [[SCHEME_URL]], "deep-link payload")
    wait_mapped(desktop, window, True)
    # Arguments that are not addresses of the scheme are not a deep link.
    second_start(ctx, "https://example.com/", "--flag")
    time.sleep(0.5)
    check_equal(s.execute("return window.__links.length"), 1, "deep links after a start without one")


def test_tray_clicks(ctx, s):
    """Two Activate calls within the double-click time show the window; one, two slow ones, or middle clicks do not."""
    desktop = ctx.desktop
    window = int(desktop.find_window())
    name = tray_name(desktop)
    invoke(s, "hide_to_tray")
    wait_mapped(desktop, window, False)

    activate(desktop, name)
    time.sleep(1)
    check_equal(map_state(desktop, window), "IsUnMapped", "map state after one left click")
    activate(desktop, name)
    time.sleep(0.8)  # longer than the double-click time (400 ms on this desktop)
    activate(desktop, name)
    time.sleep(1)
    check_equal(map_state(desktop, window), "IsUnMapped", "map state after two slow left clicks")
    activate(desktop, name, "SecondaryActivate")
    activate(desktop, name, "SecondaryActivate")
    time.sleep(1)
    check_equal(map_state(desktop, window), "IsUnMapped", "map state after a middle double click")

    time.sleep(0.8)
    activate(desktop, name)
    activate(desktop, name)
    wait_mapped(desktop, window, True)
    wait_for(lambda: active_window(desktop) == window, 5, "the window to be active after the double click")

    # The menu's open item.
    invoke(s, "hide_to_tray")
    wait_mapped(desktop, window, False)
    menu_click(desktop, name, 1)
    wait_mapped(desktop, window, True)


def test_display_change_resets_the_window(ctx, s):
    """A resolution change unmaximizes the window and puts it back to 1280x720, centred, with one INFO record."""
    desktop = ctx.desktop
    window = desktop.find_window()
    # While the displays stay the same, a size and place the user chose are kept.
    desktop.run("xdotool", "windowsize", window, "1400", "800")
    desktop.run("xdotool", "windowmove", window, "30", "40")
    wait_for(lambda: desktop.geometry(window)["width"] == 1400, 5, "the window resized by the user")
    time.sleep(1.6)  # two ticks of the watcher
    g = desktop.geometry(window)
    check_equal((g["width"], g["height"], g["x"] - g["frame"]["left"], g["y"] - g["frame"]["top"]), (1400, 800, 30, 40),
                "the user's size and place with unchanged displays")
    invoke(s, "plugin:window|toggle_maximize")
    wait_for(lambda: "MAXIMIZED_VERT" in net_wm_state(desktop, window), 5, "the window maximized")
    before = s.program_log().count(RESET_RECORD)

    desktop.run("xrandr", "--newmode", "1600x900", "0", "1600", "0", "0", "0", "900", "0", "0", "0", check_rc=False)
    desktop.run("xrandr", "--addmode", "screen", "1600x900")
    desktop.run("xrandr", "--output", "screen", "--mode", "1600x900")
    try:
        def reset():
            g = desktop.geometry(window)
            return g if (g["width"], g["height"]) == (1280, 720) else None
        g = wait_for(reset, 5, "the window back to 1280x720")
        check("MAXIMIZED" not in net_wm_state(desktop, window), "the window is still maximized")
        f = g["frame"]
        outer_w, outer_h = g["width"] + f["left"] + f["right"], g["height"] + f["top"] + f["bottom"]
        wait_for(lambda: abs(desktop.geometry(window)["x"] - f["left"] - (1600 - outer_w) // 2) <= 2, 5,
                 "the window centred horizontally on 1600x900")
        g = desktop.geometry(window)
        check(abs(g["y"] - f["top"] - (900 - outer_h) // 2) <= 2, f"not centred vertically on 1600x900: {g}")
        desktop.screenshot("display-change")
        time.sleep(1.6)  # two more ticks: the same layout resets nothing
        check_equal(s.program_log().count(RESET_RECORD) - before, 1, "INFO records of the reset")
        check(" INFO " in next(line for line in s.program_log().splitlines() if RESET_RECORD in line),
              "the reset record is not at INFO")
    finally:
        desktop.run("xrandr", "--output", "screen", "--mode", "1920x1080", check_rc=False)


def test_close_preference_commands(ctx, s):
    """The close preference through the dispatcher: none stored, a stored choice, a refused one."""
    check_equal(invoke(s, "close_preference"), None, "close_preference before any choice")
    check_equal(invoke(s, "set_close_preference", {"action": "tray"}), None, "set_close_preference tray")
    check_equal(invoke(s, "close_preference"), "tray", "close_preference after storing tray")
    refused = s.execute_async(INVOKE, "set_close_preference", {"action": "quit"})
    check_equal(refused, {"rejected": "不支持的关闭去向"}, "set_close_preference quit")
    check_equal(invoke(s, "close_preference"), "tray", "close_preference after a refused choice")


SESSION_TESTS = [test_close_preference_commands, test_hide_and_second_start, test_deep_link_from_a_second_start, test_tray_clicks,
                 test_display_change_resets_the_window]


# ---- tests of programs started directly ----------------------------------------------------------------------

def test_tray_over_dbus_and_quit(ctx):
    """Without a tray host the program starts and registers once one appears; the tray reads over D-Bus; its
    quit item ends the program with status 0."""
    desktop = ctx.desktop
    program = Program(ctx, "tray-program")
    host = None
    try:
        desktop.find_window()
        name = f"org.kde.StatusNotifierItem-{program.proc.pid}-1"
        wait_for(lambda: name in tray_names(desktop), 10, "the tray item on the bus")
        host = TrayHost(desktop, ctx.tray_host)
        wait_for(lambda: name in host.registrations(), 10, "the item's registration with the late host")

        check_equal(item_property(desktop, name, "Id").strip(), "(<'tessaro-main'>,)", "Id")
        check("'Tessaro 云盘'" in item_property(desktop, name, "ToolTip"), "tooltip")
        check_equal(item_property(desktop, name, "ItemIsMenu").strip(), "(<false>,)", "menu on a left click")
        check(item_property(desktop, name, "IconPixmap").startswith("(<[(32, 32, [byte "), "a 32x32 picture")
        layout = gdbus(desktop, name, MENU_PATH, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        labels = re.findall(r"'label': <'([^']*)'>", layout)
        check_equal(labels, ["打开云盘 (Open)", "退出云盘 (Exit)"], "menu labels")
        check_equal(layout.count("'icon-data': <[byte 0x89, 0x50, 0x4e, 0x47"), 2, "PNG pictures of the items")
        check("separator" not in layout, "a separator in the menu")

        menu_click(desktop, name, 2)
        check_equal(program.wait(15), 0, "exit status after the quit item")
        check("no tray host on the session bus yet" in program.output(), "the log before the quit (flushed?)")
    finally:
        program.stop()
        if host:
            host.stop()


def test_tray_registers_with_a_host_already_there(ctx):
    desktop = ctx.desktop
    host = TrayHost(desktop, ctx.tray_host)
    program = Program(ctx, "tray-host-first")
    try:
        name = f"org.kde.StatusNotifierItem-{program.proc.pid}-1"
        wait_for(lambda: name in host.registrations(), 10, "the item's registration")
        desktop.find_window()
    finally:
        program.stop()
        host.stop()


def test_close_before_the_page_takes_over(ctx):
    """Closing the window before the page handles close requests must not leave a process without a window."""
    desktop = ctx.desktop
    program = Program(ctx, "early-close")
    try:
        window = desktop.find_window()
        desktop.run("wmctrl", "-i", "-c", window)
        check_equal(program.wait(15), 0, "exit status after closing the window")
        # Either the framework closed it (no page handler yet) and the program quit, or the page's close flow
        # (nobody signed in) called exit_application: both end with status 0.
        early = "主窗口在页面接管关闭前被关闭，程序退出" in program.output()
        print(f"  closed {'before' if early else 'after'} the page took over close requests", flush=True)
    finally:
        program.stop()


DIRECT_TESTS = [test_tray_over_dbus_and_quit, test_tray_registers_with_a_host_already_there,
                test_close_before_the_page_takes_over]


class Context:
    pass


def run(tests, call, failures, desktop):
    for test in tests:
        started = time.monotonic()
        try:
            call(test)
            print(f"PASS {test.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is reported, the run goes on
            failures.append(test.__name__)
            print(f"FAIL {test.__name__}: {e}", flush=True)
            if not isinstance(e, TestFailure):
                traceback.print_exc()
            desktop.screenshot(f"failed-{test.__name__}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--tray-host", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--only", action="append")
    options = parser.parse_args()
    artifacts = os.path.join(options.source, "tests", "artifacts", "e2e-window")
    shutil.rmtree(artifacts, ignore_errors=True)

    def chosen(tests):
        return [t for t in tests if not options.only or t.__name__ in options.only or t.__name__[5:] in options.only]

    ctx = Context()
    ctx.program = os.path.abspath(options.program)
    ctx.tray_host = os.path.abspath(options.tray_host)
    ctx.artifacts = artifacts
    failures = []
    session_tests, direct_tests = chosen(SESSION_TESTS), chosen(DIRECT_TESTS)
    if session_tests:
        with Desktop(os.path.join(artifacts, "session")) as desktop:
            ctx.desktop = desktop
            # A tray host shows the item, so hiding to the tray hides (without one it minimises instead).
            host = TrayHost(desktop, ctx.tray_host)
            with desktop.session(ctx.program) as s:
                run(session_tests, lambda t: t(ctx, s), failures, desktop)
            host.stop()
    if direct_tests:
        # A desktop of their own: the session's program holds this user's single-instance lock there.
        with Desktop(os.path.join(artifacts, "direct")) as desktop:
            ctx.desktop = desktop
            ctx.artifacts = os.path.join(artifacts, "direct")
            run(direct_tests, lambda t: t(ctx), failures, desktop)
    total = len(session_tests) + len(direct_tests)
    print(f"{total - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
