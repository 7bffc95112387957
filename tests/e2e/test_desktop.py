#!/usr/bin/env python3
"""Whole-program tests of the program on a plain Linux desktop: file drops on pages that take none, hiding with no
tray host, a crashed web process, a damaged local database, a start that fails, a sign-in with no browser to
open, and the installed .desktop file routing a link of the program's scheme. The real program on a private
desktop (Xvfb, openbox, a private session bus, none of the machine's browsers), against the stand-in on the
edition's port.

    python3 tests/e2e/test_desktop.py --program build/tessaro-desktop --source . \\
        --tray-host build/tests/window_behavior/fake_tray_host --drag-source build/tests/framework/drag_source \\
        [--only NAME]

Screenshots and logs go to tests/artifacts/e2e-desktop/.
"""

import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import TrayHost, check, check_equal, run_tests, wait_for  # noqa: E402
from app_page import Program, invoke, restore_session, wait_in_page  # noqa: E402

APP_HOME = "tessaro://localhost/index.html#/"
APP_FILES = "tessaro://localhost/index.html#/files"
IDENTIFIER = "com.brantel.tessaro.cn"
SCHEME_URL = "quillmere-tessaro-universal://open"
PRODUCT = "Quillmere-Tessaro"  # the title of the program's own dialogs


def log_lines(text, *words):
    return [line for line in text.splitlines() if all(w in line for w in words)]


def wm_state(desktop, window):
    """"Normal", "Iconic" (minimised) or "Withdrawn" (hidden), as the window manager keeps it."""
    out = desktop.run("xprop", "-id", str(window), "WM_STATE", check_rc=False)
    match = re.search(r"window state: (\w+)", out)
    return match.group(1) if match else "Withdrawn"


def net_wm_state(desktop, window):
    return desktop.run("xprop", "-id", str(window), "_NET_WM_STATE", check_rc=False)


def dialog_of(desktop, title, timeout=30):
    """The id of a shown window titled exactly `title`."""
    def search():
        out = desktop.run("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$", check_rc=False)
        ids = out.split()
        return ids[-1] if ids else None
    return wait_for(search, timeout, f"a window titled {title!r}")


def close_dialog(desktop, window):
    """The window manager's close, as the title bar's button gives it."""
    desktop.run("wmctrl", "-i", "-c", hex(int(window)))


def descendants(pid):
    """(pid, command name) of every process below `pid`."""
    out = subprocess.run(["ps", "-eo", "pid=,ppid=,comm="], capture_output=True, text=True, check=True).stdout
    children = {}
    for line in out.splitlines():
        child, parent, name = line.split(None, 2)
        children.setdefault(int(parent), []).append((int(child), name.strip()))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found


def web_processes(pid):
    """The web processes of the program `pid` (inside its sandbox, if any): the page's, and a spare one WebKit
    may keep ready."""
    def find():
        return {p for p, name in descendants(pid) if name.startswith("WebKitWebProces")} or None
    return wait_for(find, 15, "the program's web process")


def crash_web_processes(pid):
    """SIGKILL to every web process of the program, as a crash ends them. Answers the ones killed."""
    killed = web_processes(pid)
    for p in killed:
        os.kill(p, signal.SIGKILL)
    return killed


# ---- a file dropped on pages that take no drops --------------------------------------------------------------

class DragSource:
    """A small window that offers files as a file manager does (tests/framework/drag_source)."""

    def __init__(self, ctx, *paths):
        self.desktop = ctx.desktop
        self.proc = subprocess.Popen([ctx.drag_source, *paths], env=ctx.desktop.env, stdout=subprocess.PIPE, text=True)
        ctx.desktop.processes.append(("drag source", self.proc))
        check_equal(self.proc.stdout.readline().strip(), "ready", "drag source start")
        self.window = dialog_of(self.desktop, "drag-source")
        self.desktop.run("xdotool", "windowmove", "--sync", self.window, "20", "20")

    def drag_to(self, x, y):
        """Presses on the source, moves onto (x, y) in small steps, releases: the XDND exchange of a real drop."""
        g = self.desktop.geometry(self.window)
        sx, sy = g["x"] + g["width"] // 2, g["y"] + g["height"] // 2
        run = self.desktop.run
        run("xdotool", "mousemove", "--sync", str(sx), str(sy))
        run("xdotool", "mousedown", "1")
        steps = 25
        for i in range(1, steps + 1):
            # NOTE: pacing of the user's hand: GTK starts a drag after the pointer moved past its threshold while
            # pressed, and the target reads each position in turn.
            run("xdotool", "mousemove", str(sx + (x - sx) * i // steps), str(sy + (y - sy) * i // steps))
            time.sleep(0.04)
        run("xdotool", "mouseup", "1")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


def window_centre(desktop):
    g = desktop.geometry(desktop.find_window())
    return g["x"] + g["width"] // 2, g["y"] + g["height"] // 2


def test_drop_outside_the_files_page_uploads_nothing(ctx):
    """A file dropped on the home page is not kept for later: the program records it as delivered to nobody, and
    opening the files page, whose listener takes drops, afterwards uploads nothing. Dropped there, the file is
    uploaded. No drop asks the web view to open the file, and the page's clean-up at a reload ends without an error."""
    desktop, standin = ctx.desktop, ctx.standin
    dropped = os.path.join(desktop.root, "dropped", "拖入.txt")
    os.makedirs(os.path.dirname(dropped), exist_ok=True)
    with open(dropped, "wb") as f:
        f.write(b"dropped on a page that takes no drops\n")
    tokens = standin.hook("POST", "/sessions", {"user": "test"})
    source = DragSource(ctx, dropped)
    try:
        with desktop.session(ctx.program, log_name="drop-program") as s:
            restore_session(desktop, s, tokens)
            s.navigate(APP_HOME)
            wait_in_page(s, "return location.hash === '#/' && document.readyState === 'complete'", 20, "the home page")
            since = standin.last_seq()

            source.drag_to(*window_centre(desktop))
            wait_for(lambda: log_lines(s.program_log(), "event not delivered", "window://drag-drop"), 20,
                     "the program's record of the drop nobody listened to")
            desktop.screenshot("dropped-on-home")

            listed = standin.last_seq()
            s.navigate(APP_FILES)
            wait_in_page(s, "return document.querySelector('[data-files-view]') !== null", 30, "the files page")
            # The page listens to drops from here on; a drop kept for it would start its upload now, before the
            # folder's listing is asked for.
            wait_for(lambda: [e for e in standin.requests(listed, "/v1/files") if e["method"] == "GET"], 30,
                     "the files page's listing")
            check_equal([e["path"] for e in standin.requests(since, "/v1/uploads")], [],
                        "upload requests after the drop on the home page")

            # Dropped on the files page, the file goes up into the shown folder.
            source.drag_to(*window_centre(desktop))
            wait_for(lambda: "拖入.txt" in standin.stored_tree(tokens["accessToken"]), 30, "the dropped file stored")
            desktop.screenshot("files-after-the-drop")

            # At a reload the old page ends its subscriptions; the program forgets them with the old document.
            s.execute("window.__beforeReload = true; location.reload()")
            wait_in_page(s, "return !window.__beforeReload && document.querySelector('[data-files-view]') !== null",
                         30, "the files page after the reload")
            log = s.program_log()
            check_equal(log_lines(log, "navigation refused"), [], "navigations refused (a drop opening the file)")
            # The web view's own record of a call of the page it would not let through ("... cannot load
            # ipc://localhost/plugin%3Aevent%7Cunlisten due to access control checks").
            check_equal(log_lines(log, "CONSOLE JS ERROR", "ipc://"), [], "calls of the page that failed")
    finally:
        source.stop()


# ---- hiding with no tray host ----------------------------------------------------------------------------------

def test_hide_without_a_tray_host_minimises(ctx):
    """With no tray host the window goes to the taskbar instead of vanishing, and comes back from there; once a
    host has taken the tray item, hiding leaves the taskbar again."""
    desktop = ctx.desktop
    host = None
    with desktop.session(ctx.program, log_name="no-tray-program") as s:
        try:
            window = int(desktop.find_window())
            wait_for(lambda: s.execute("return document.readyState") == "complete", 20, "the page")
            marker = s.execute("window.__marker = crypto.randomUUID(); return window.__marker")

            check_equal(invoke(s, "hide_to_tray"), None, "hide_to_tray")
            wait_for(lambda: wm_state(desktop, window) == "Iconic", 10, "the window minimised")
            check("_NET_WM_STATE_SKIP_TASKBAR" not in net_wm_state(desktop, window), "the window left the taskbar")
            check(log_lines(s.program_log(), "没有托盘图标，窗口改为最小化到任务栏"), "no record of the minimise")
            desktop.screenshot("minimised-without-tray")

            # The taskbar's click: the window manager activates it.
            desktop.run("wmctrl", "-i", "-a", hex(window))
            wait_for(lambda: wm_state(desktop, window) == "Normal", 10, "the window restored from the taskbar")
            check_equal(s.execute("return window.__marker"), marker, "the page after the restore (reloaded?)")

            host = TrayHost(desktop, ctx.tray_host)
            wait_for(lambda: host.registrations(), 15, "the tray item's registration with the new host")
            invoke(s, "hide_to_tray")
            wait_for(lambda: wm_state(desktop, window) == "Withdrawn", 10, "the window hidden to the tray")
            check_equal(s.execute("return window.__marker"), marker, "the hidden page")
        finally:
            if host:
                host.stop()


# ---- a crashed web process -------------------------------------------------------------------------------------

def test_a_crashed_web_process_brings_the_page_back(ctx):
    """Killing the web process loads the page again, with a record; a second crash within a minute ends the
    program through the start-failure dialog instead of loading it again and again."""
    desktop = ctx.desktop
    # Every start of the page's application asks to register the program's scheme, which is refused with a
    # record: one such record per document that came up.
    page_starts = "深链 scheme 运行时登记失败"
    program = Program(ctx, "crash-program")
    try:
        desktop.find_window(timeout=30)
        wait_for(lambda: len(log_lines(program.output(), page_starts)) == 1, 30, "the page's application")
        first = crash_web_processes(program.proc.pid)
        wait_for(lambda: len(log_lines(program.output(), page_starts)) == 2, 60, "the page's application again")
        check_equal(len(log_lines(program.output(), "the web process ended; loading the page again")), 1,
                    "records of the reload")
        check(not web_processes(program.proc.pid) & first, "the killed web process still there after the reload")
        check_equal(program.proc.poll(), None, "the program after one crash")
        desktop.screenshot("page-after-crash")

        crash_web_processes(program.proc.pid)
        dialog = dialog_of(desktop, PRODUCT)
        desktop.screenshot("crash-loop-dialog")
        shown = wait_for(lambda: log_lines(program.output(), "start failure shown to the user"), 10,
                         "the dialog's record")
        check("两次异常结束" in shown[0], f"the dialog's record: {shown}")
        check_equal(len(log_lines(program.output(), page_starts)), 2, "page starts after the second crash")
        close_dialog(desktop, dialog)
        check_equal(program.wait(30), 101, "exit status after a crash loop")
    finally:
        program.stop()


# ---- the local database and a failed start ---------------------------------------------------------------------

def test_a_damaged_database_is_moved_aside(ctx):
    """A tessaro.db that is no database is kept under another name, a fresh one is made, and the program starts."""
    desktop = ctx.desktop
    env = dict(desktop.env, XDG_DATA_HOME=os.path.join(desktop.root, "damaged-data"))
    data = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)
    os.makedirs(data, mode=0o700)
    spoiled = b"these bytes were never a database\n" * 200
    with open(os.path.join(data, "tessaro.db"), "wb") as f:
        f.write(spoiled)
    program = Program(ctx, "damaged-db-program", env=env)
    try:
        desktop.find_window(timeout=30)
        warned = wait_for(lambda: log_lines(program.output(), "本地数据库已损坏，已移到一旁并新建"), 15,
                          "the warning record")
        kept = [name for name in os.listdir(data) if name.startswith("tessaro.db.damaged-")]
        check_equal(len(kept), 1, f"files kept aside ({os.listdir(data)})")
        check(re.fullmatch(r"tessaro\.db\.damaged-\d{8}T\d{6}Z", kept[0]), f"the kept file's name {kept[0]}")
        with open(os.path.join(data, kept[0]), "rb") as f:
            check(f.read() == spoiled, "the kept file's bytes changed")
        with open(os.path.join(data, "tessaro.db"), "rb") as f:
            check_equal(f.read(16), b"SQLite format 3\x00", "the new database's header")
        check(kept[0] in warned[0] and "file is not a database" in warned[0], f"the warning: {warned[0]}")
    finally:
        program.stop()


def test_a_failed_start_says_why(ctx):
    """A data folder that cannot be used ends the start with a dialog naming the folder and why, the log record
    and status 101; no window of the program's own is shown. Cases: a file where the folder belongs (the
    system's own words), and a folder of another user (refused, not taken over)."""
    desktop = ctx.desktop

    def file_in_its_place(folder):
        with open(folder, "w") as f:
            f.write("a file where the data folder belongs\n")
        # The system's own words: a file where a folder must be is "Not a directory" (or "File exists").
        return ("Not a directory", "File exists")

    def folder_of_another_user(folder):
        os.makedirs(folder, mode=0o777)
        os.chmod(folder, 0o777)
        os.chown(folder, 65534, 65534)
        return ("belongs to another user",)

    cases = [("blocked-data", file_in_its_place)]
    if os.geteuid() == 0:  # only root can give a folder away
        cases.append(("foreign-data", folder_of_another_user))
    for name, make in cases:
        env = dict(desktop.env, XDG_DATA_HOME=os.path.join(desktop.root, name))
        os.makedirs(env["XDG_DATA_HOME"])
        folder = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER)
        reasons = make(folder)
        program = Program(ctx, f"failed-start-{name}-program", env=env)
        try:
            dialog = dialog_of(desktop, PRODUCT)
            desktop.screenshot(f"failed-start-{name}-dialog")
            shown = wait_for(lambda: log_lines(program.output(), "start failure shown to the user"), 10,
                             "the dialog's record")
            check(folder in shown[0] and any(reason in shown[0] for reason in reasons),
                  f"{name}: the dialog's cause: {shown[0]}")
            check(log_lines(program.output(), "fatal", folder), f"{name}: the fatal record")
            check_equal(desktop.run("xdotool", "search", "--onlyvisible", "--name", "^Tessaro$",
                                    check_rc=False).split(), [], f"{name}: the main window of a failed start")
            close_dialog(desktop, dialog)
            check_equal(program.wait(30), 101, f"{name}: exit status of a failed start")
        finally:
            program.stop()
        if make is folder_of_another_user:
            check_equal(os.stat(folder).st_mode & 0o777, 0o777, "the other user's folder was changed")


# ---- the sign-in without a browser -----------------------------------------------------------------------------

def test_sign_in_without_a_browser_fails_at_once(ctx):
    """No handler for https on the desktop: the sign-in fails at once with the sign-in's own error, not after
    the five minutes the loopback callback would wait."""
    desktop, standin = ctx.desktop, ctx.standin
    with desktop.session(ctx.program, log_name="no-browser-program") as s:
        wait_for(lambda: s.execute("return document.readyState") == "complete", 20, "the page")
        addresses = standin.addresses
        started = time.monotonic()
        outcome = s.execute_async("""
            const [args] = arguments;
            window.__TESSARO__.invoke('sso_login', args).then((v) => done({ok: v}), (e) => done({rejected: e}));
        """, {"issuer": addresses["issuer"], "discoveryUrl": addresses["discoveryUrl"], "clientId": "tessaro-desktop",
              "apiBase": addresses["apiBase"], "desktopScheme": "quillmere-tessaro-universal", "reauthorize": False},
            timeout=120)
        took = time.monotonic() - started
        check_equal(outcome, {"rejected": "SSO_DESKTOP_LOGIN_FAILED"}, "sso_login without a browser")
        check(took < 60, f"the sign-in took {took:.0f}s to fail")
        warned = log_lines(s.program_log(), "Quillmere OIDC 桌面授权失败")
        check(len(warned) == 1 and "no browser could be started" in warned[0], f"the sign-in's record: {warned}")


# ---- the installed .desktop file --------------------------------------------------------------------------------

def test_the_installed_desktop_file_routes_a_scheme_link(ctx):
    """`cmake --install --prefix ~/.local` puts the program, its .desktop file, icons and licence in place; then
    `xdg-open` of a link of the program's scheme reaches the running program, which comes to the front."""
    desktop = ctx.desktop
    home_local = os.path.join(desktop.env["HOME"], ".local")
    build = os.path.dirname(ctx.program)
    out = subprocess.run(["cmake", "--install", build, "--prefix", home_local], capture_output=True, text=True)
    check_equal(out.returncode, 0, f"cmake --install ({out.stdout[-800:]} {out.stderr[-800:]})")
    installed = os.path.join(home_local, "bin", "tessaro-desktop")
    entry_path = os.path.join(home_local, "share", "applications", "tessaro-desktop.desktop")
    with open(entry_path, encoding="utf-8") as f:
        entry = f.read()
    check(f"Exec={installed} %u" in entry, f"the installed Exec line: {entry}")
    check("MimeType=x-scheme-handler/quillmere-tessaro-universal;" in entry, "the scheme in the .desktop file")
    for size in (16, 32, 48, 64, 128, 256, 512):
        icon = os.path.join(home_local, "share", "icons", "hicolor", f"{size}x{size}", "apps", "tessaro-desktop.png")
        with open(icon, "rb") as f:
            header = f.read(24)
        check_equal((int.from_bytes(header[16:20], "big"), int.from_bytes(header[20:24], "big")), (size, size),
                    f"the {size}-pixel icon's size")
    with open(os.path.join(home_local, "share", "doc", "tessaro-desktop", "zh-CN.rtf"), "rb") as f:
        check(f.read(6) == b"{\\rtf1", "the licence file")

    # The user's desktop as xdg-open reads it: ~/.local/share is the user's data folder.
    user_env = dict(desktop.env, XDG_DATA_HOME=os.path.join(home_local, "share"))
    program = Program(ctx, "installed-program", binary=installed)
    try:
        window = desktop.find_window(timeout=30)
        desktop.run("xdotool", "windowminimize", "--sync", window)
        wait_for(lambda: wm_state(desktop, window) == "Iconic", 10, "the window minimised")
        opened = subprocess.run(["xdg-open", SCHEME_URL], env=user_env, capture_output=True, text=True, timeout=60)
        check_equal(opened.returncode, 0, f"xdg-open ({opened.stdout} {opened.stderr})")
        wait_for(lambda: wm_state(desktop, window) == "Normal", 30, "the window brought back by the link")
        check_equal(program.proc.poll(), None, "the running program ended")
        check(not log_lines(program.output(), "深链投递聚焦主窗口失败"), "the deep link failed to focus")
        desktop.screenshot("after-scheme-link")
    finally:
        program.stop()


def test_an_odd_install_prefix_gives_a_valid_desktop_file(ctx):
    """An install prefix holding "$", "'" and "&" (and blanks): the .desktop file passes desktop-file-validate,
    its Exec is quoted and escaped as the Desktop Entry rules say, and launching it runs the installed program,
    which hands over to the running one and brings its window back."""
    desktop = ctx.desktop
    prefix = os.path.join(desktop.root, "odd $HOME it's & co")
    build = os.path.dirname(ctx.program)
    out = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True)
    check_equal(out.returncode, 0, f"cmake --install ({out.stdout[-800:]} {out.stderr[-800:]})")
    entry_path = os.path.join(prefix, "share", "applications", "tessaro-desktop.desktop")
    valid = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True)
    check_equal((valid.returncode, valid.stdout + valid.stderr), (0, ""), "desktop-file-validate")
    with open(entry_path, encoding="utf-8") as f:
        exec_lines = [line for line in f.read().splitlines() if line.startswith("Exec=")]
    installed = os.path.join(prefix, "bin", "tessaro-desktop")
    # In quotes "$" is written "\$", and the file's own escaping doubles that backslash.
    quoted = installed.replace("$", "\\\\$")
    check_equal(exec_lines, [f'Exec="{quoted}" %u'], "the Exec line")

    program = Program(ctx, "odd-prefix-program")
    try:
        window = desktop.find_window(timeout=30)
        desktop.run("xdotool", "windowminimize", "--sync", window)
        wait_for(lambda: wm_state(desktop, window) == "Iconic", 10, "the window minimised")
        # GLib reads Exec by the Desktop Entry rules: the installed program starts (and hands over).
        launched = subprocess.run(["gio", "launch", entry_path], env=desktop.env, capture_output=True, text=True,
                                  timeout=60)
        check_equal(launched.returncode, 0, f"gio launch ({launched.stdout} {launched.stderr})")
        wait_for(lambda: wm_state(desktop, window) == "Normal", 30, "the window brought back by the launch")
        check_equal(program.proc.poll(), None, "the running program ended")
    finally:
        program.stop()


TESTS = [
    test_drop_outside_the_files_page_uploads_nothing,
    test_hide_without_a_tray_host_minimises,
    test_a_crashed_web_process_brings_the_page_back,
    test_a_damaged_database_is_moved_aside,
    test_a_failed_start_says_why,
    test_sign_in_without_a_browser_fails_at_once,
    test_the_installed_desktop_file_routes_a_scheme_link,
    test_an_odd_install_prefix_gives_a_valid_desktop_file,
]

if __name__ == "__main__":
    sys.exit(run_tests("desktop", TESTS, programs=("tray-host", "drag-source")))
