#!/usr/bin/env python3
"""Whole-program tests of the connection bar, the update views and the window close flow: the real program
(an automation build) on a private desktop against the stand-in service on the edition's address
(https://localhost:47443), driven through WebKitWebDriver.

    python3 tests/e2e/test_status.py --program build/tessaro-desktop --source . [--only NAME]

The program under test is a copy of the build whose update-signature key is replaced by a throwaway one
made here (the configured key's secret is not in the repository), and the release the stand-in offers is
that copy with its version text changed: both are byte-for-byte edits of same-length texts, so the update
is downloaded, verified, installed and restarted into exactly as a real one.

Screenshots and logs go to tests/artifacts/e2e-status/.
"""

import contextlib
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import TestFailure, WebDriverError, check, check_equal, free_port, wait_for, run_tests  # noqa: E402
from app_page import (NEXT_VERSION, VERSION, click, close_window, invoke, prepare_programs, restore_session,
                      sign_release, window_state)  # noqa: E402

PAGE = "tessaro://localhost/index.html"

# The texts of an element's innermost parts, one blank between them (the bar spaces its parts with gaps).
WORDS = """
const root = document.querySelector(arguments[0]);
if (!root) return null;
return [root, ...root.querySelectorAll('*')].filter((el) => el.children.length === 0)
  .map((el) => el.textContent.trim()).filter(Boolean).join(' ');
"""


def words(s, selector):
    return s.execute(WORDS, selector)


def attribute(s, selector, name):
    return s.execute("const el = document.querySelector(arguments[0]); return el && el.getAttribute(arguments[1])",
                     selector, name)


def find(s, selector):
    try:
        return s.find_css(selector)
    except WebDriverError:
        return None


# ---- the stand-in ----------------------------------------------------------------------------------------

# ---- page helpers ----------------------------------------------------------------------------------------

def sign_in(ctx, s):
    """A session of the stand-in's test account stored as the front end keeps it; the page starts again with
    it (probing at once: the earlier round's spacing is forgotten) and opens the workspace."""
    tokens = ctx.standin.hook("POST", "sessions", {"user": "test"})
    restore_session(ctx.desktop, s, tokens, forget=["ts-connectivity-gate"])
    s.execute("location.hash = '#/files'")
    wait_for(lambda: s.execute("return !!document.querySelector('[data-page=\"files\"]')"), 20, "the workspace")


def sign_out(s):
    """Signs out as a user does, from the settings' account tab (the page stays loaded, so its close handler
    stays installed: a reload would leave a moment in which nothing answers the window's close)."""
    click(s, '[data-action="open-settings"]')
    click(s, '[data-settings-tab="account"]')
    click(s, '[data-settings-dialog] [data-action="logout"]')
    wait_for(lambda: s.execute("return !!document.querySelector('[data-page=\"home\"]')"), 20, "the home page")


def open_details(s):
    for _ in range(3):
        click(s, '[data-action="toggle-details"]')
        try:
            wait_for(lambda: attribute(s, '[data-action="toggle-details"]', "aria-expanded") == "true", 2, "")
            return
        except TestFailure:
            pass
    raise TestFailure("the connection details did not open after three clicks")


def level(s, channel):
    return attribute(s, f'[data-channel="{channel}"]', "data-level")


def wait_level(ctx, s, channel, wanted, timeout, what):
    """Waits until the channel's level is one of `wanted`; a timeout tells what the bar said last, the page's
    round record and the service's answers to the target list."""
    try:
        return wait_for(lambda: (now := level(s, channel)) in wanted and now, timeout, what)
    except TestFailure as e:
        asked = ctx.standin.hook("GET", "/requests?pathPrefix=/v1/connectivity")["entries"]
        raise TestFailure(f"{e}; the bar said {words(s, '[data-connection-bar]')!r} ({channel}: {level(s, channel)!r}); "
                          f"gate {s.execute('return localStorage.getItem(arguments[0])', 'ts-connectivity-gate')!r}; "
                          f"target lists {[(entry['status'], entry['at'][11:23], entry['userId']) for entry in asked]}") from None


# ---- tests -----------------------------------------------------------------------------------------------

def test_connection_bar_rates_a_slow_service_worse(ctx):
    """The native probes measure the stand-in; slowed by its delay hook, the file channel drops from good."""
    ctx.standin.hook("POST", "reset")
    with ctx.desktop.session(ctx.program, log_name="program-connection") as s:
        sign_in(ctx, s)
        # The first round runs as the page starts; when it finds no targets the next one, a minute on, tries again.
        # On a loaded machine (two busy cores) the probes of the loopback service may rate it fair (seen: "一般 · 80 ms");
        # a fast service rates good or fair, and what the test shows is the drop to poor once it is slowed.
        wait_level(ctx, s, "file", ("good", "fair"), 75, "a probe round to rate the fast file channel")
        fast = words(s, '[data-channel="file"]')
        check(fast.startswith(("文件通道：良好 · ", "文件通道：一般 · ")) and fast.endswith(" ms"), f"fast file channel: {fast!r}")
        fast_ms = int(fast.split(" · ")[1].split()[0])
        # The API channel rates the page's own calls; on a loaded machine the stand-in may answer some of them
        # past the 300 ms of "good", so a fast service rates good or fair, never poor.
        check(level(s, "api") in ("good", "fair"), f"API channel on a fast service: {level(s, 'api')!r}")
        # The bar's row changes width when a round ends; a click sent while it moves can miss, so the
        # details are opened once the round is over and the click is repeated until the bar says so.
        wait_for(lambda: words(s, '[data-action="probe-now"]') != "检测中…", 60, "the first round to end")
        open_details(s)
        details = wait_for(lambda: words(s, '[data-detail="download"]'), 5, "the target details")
        check(details.startswith("下载线路 良好 ") and "↓ " in details and "TLS" in details, f"details: {details!r}")
        s.screenshot(os.path.join(ctx.artifacts, "connection-fast.png"))

        # Every probe address of the stand-in now answers 1.2 s late.
        for kind in ("probe", "storage"):
            ctx.standin.hook("POST", "faults", {"match": {"kind": kind}, "action": {"delayMs": 1200}, "times": None})
        click(s, '[data-action="probe-now"]')
        wait_level(ctx, s, "file", ("poor",), 60, "the manual round to rate the slowed file channel poor")
        slow = words(s, '[data-channel="file"]')
        check(slow.startswith("文件通道：较差 · ") and slow.endswith(" s"), f"slow file channel: {slow!r}")
        check(float(slow.split(" · ")[1].split()[0]) * 1000 > fast_ms, f"slow {slow!r} against fast {fast!r}")
        api_latency = words(s, '[data-channel="api"] [data-latency]')
        check(api_latency.endswith(" s"), f"the API probe's latency on a slow service: {api_latency!r}")
        # The round goes on with the (slowed) speed probes; then the button counts the cooldown down.
        wait_for(lambda: (words(s, '[data-action="probe-now"]') or "").endswith("秒后可再手动测试"), 90,
                 "the manual round to end and the cooldown to show")
        s.screenshot(os.path.join(ctx.artifacts, "connection-slow.png"))
    ctx.desktop.stop_programs("tessaro-desktop")
    ctx.standin.hook("DELETE", "faults")


def publish_release(ctx, release=None, signature=None):
    """The stand-in offers the next release (the program with its version text changed, signed by our key)."""
    url = ctx.standin.hook("PUT", f"downloads/tessaro-desktop-{NEXT_VERSION}", raw=release or ctx.release)["url"]
    ctx.standin.hook("PUT", "update", {"manifest": {
        "version": NEXT_VERSION, "notes": "e2e release", "pub_date": "2026-12-16T00:00:00Z", "mandatory": False,
        "platforms": {"linux-x86_64": {"url": url, "signature": signature or ctx.signature}}}})


def previous_program(ctx):
    """Where an installation keeps the replaced program until the new version has reported itself."""
    return ctx.program + ".previous"


def install_record(ctx):
    return os.path.join(ctx.desktop.folders["data"], app_identifier(), "update-install.json")


def program_log(ctx, log_name):
    with open(os.path.join(ctx.artifacts, f"{log_name}.log"), encoding="utf-8", errors="replace") as f:
        return f.read()


def download_release(ctx, s):
    """A manual check from the page, which downloads and verifies the offered release."""
    status = invoke(s, "check_update", {"apiBase": ctx.standin.addresses["apiBase"], "edition": "cn"})
    check_equal((status["phase"], status["version"]), ("readyToInstall", NEXT_VERSION), "updater after the check")


def quit_from_page(s, program):
    """exit_application from the page; out of the script first, as the process ends during the command."""
    with contextlib.suppress(WebDriverError):
        s.execute("setTimeout(() => window.__TESSARO__.invoke('exit_application'), 200)")
    program.wait(60)


def install_from_page(s, ctx):
    """install_pending_update from the page, as its restart button calls it; the process image is replaced
    during the command, so the script leaves first."""
    with contextlib.suppress(WebDriverError):
        s.execute("setTimeout(() => window.__TESSARO__.invoke('install_pending_update',"
                  " {apiBase: arguments[0], edition: 'cn'}), 200)", ctx.standin.addresses["apiBase"])


def wait_for_rolled_back_release(ctx, s, log_name):
    """The previous version runs again, says why, and offers the manual download for the release."""
    check_equal(invoke(s, "plugin:app|version"), VERSION, "version after the rollback")
    with open(ctx.program, "rb") as f:
        check(f.read() == ctx.program_bytes, "the previous program was not put back")
    check(not os.path.exists(previous_program(ctx)), "the previous program is still kept beside itself")
    check("新版本无法启动，已恢复之前的版本" in program_log(ctx, log_name), "no log record of the rollback")
    # The automatic check that follows the start offers the manual download instead of installing it again.
    status = wait_for(lambda: (now := invoke(s, "update_state"))["phase"] == "fallback" and now, 60,
                      "the updater to offer the manual download")
    check_equal(status["version"], NEXT_VERSION, "version the updater gave up")
    wait_for(lambda: not os.path.exists(install_record(ctx)), 10, "the rollback to be shown once")


def test_signed_update_installs_and_restarts(ctx):
    """A signed release offered by the stand-in shows in the banner, installs and restarts into the new version."""
    ctx.standin.hook("POST", "reset")
    inspector = free_port()
    program = ctx.desktop.launch(ctx.program, inspector, log_name="program-update")
    try:
        with ctx.desktop.attach(inspector, log_name="driver-update-1") as s:
            check_equal(invoke(s, "plugin:app|version"), VERSION, "version before the update")
            sign_in(ctx, s)
            publish_release(ctx)
            click(s, '[data-action="check-update"]')
            wait_for(lambda: attribute(s, "[data-update-banner]", "data-update-banner") == "readyToInstall", 60,
                     "the banner offering the downloaded release")
            check_equal(words(s, "[data-update-banner] [data-message]"), f"新版本 {NEXT_VERSION} 已就绪，重启即可更新",
                        "banner text")
            s.screenshot(os.path.join(ctx.artifacts, "update-ready.png"))
            window = ctx.desktop.find_window()
            click(s, '[data-update-banner] [data-action="restart"]')
            wait_for(lambda: window not in ctx.desktop.run("xdotool", "search", "--class", "tessaro-desktop",
                                                           check_rc=False).split(), 30, "the old window to go")
        with ctx.desktop.attach(inspector, log_name="driver-update-2") as s:
            check_equal(invoke(s, "plugin:app|version"), NEXT_VERSION, "version after the restart")
            status = invoke(s, "update_state")
            check(status["phase"] in ("idle", "checking", "noUpdate"), f"updater after the restart: {status}")
            # The new version reported itself once its page started the updater: the way back goes.
            # (The two go one after the other: wait for both.)
            wait_for(lambda: not os.path.exists(previous_program(ctx)) and not os.path.exists(install_record(ctx)),
                     20, "the previous program and the install record to be dropped")
            # The record is written after the files go: on a loaded machine it can land a moment later.
            wait_for(lambda: "新版本已启动，已删除旧版本备份" in program_log(ctx, "program-update"), 20,
                     "the log record of the new version reporting itself")
        check(program.poll() is None, "the program ended instead of restarting")
        with open(ctx.program, "rb") as f:
            check(f.read() == ctx.release, "the installed program is not the release")
        reports = [entry["report"] for entry in ctx.standin.hook("GET", "update")["reports"]]
        check(any(r.get("stage") == "install" and r.get("targetVersion") == NEXT_VERSION for r in reports),
              f"no install report reached the service: {reports}")
    finally:
        program.terminate()
        program.wait(15)
        restore_program(ctx)


def test_pending_update_installs_at_quit(ctx):
    """A release downloaded while the user works is installed when the program quits, without a restart or a
    report; the next start runs it and drops the cached package."""
    ctx.standin.hook("POST", "reset")
    cache = os.path.join(ctx.desktop.folders["data"], app_identifier(), "update-cache")
    inspector = free_port()
    programs = [ctx.desktop.launch(ctx.program, inspector, log_name="program-quit-install")]
    try:
        with ctx.desktop.attach(inspector, log_name="driver-quit-install-1") as s:
            # In the workspace: the home page would install a ready release at once.
            sign_in(ctx, s)
            publish_release(ctx)
            download_release(ctx, s)
            check(os.path.exists(os.path.join(cache, "package.bin")), "the downloaded release is not in the cache")
            # Withdrawn once pending (the quit needs nothing more from the service): the less time a release is
            # offered on the edition's port, the less other programs started meanwhile see of it.
            ctx.standin.hook("DELETE", "update")
            quit_from_page(s, programs[0])
        check_equal(programs[0].returncode, 0, "exit status of the quit")
        with open(ctx.program, "rb") as f:
            check(f.read() == ctx.release, "the quit did not install the pending release")
        check(os.path.exists(os.path.join(cache, "meta.json")), "the quit itself removed the cache")
        stages = [entry["report"]["stage"] for entry in ctx.standin.hook("GET", "update")["reports"]]
        check("install" not in stages, f"the installation at quit reported: {stages}")

        inspector = free_port()
        programs.append(ctx.desktop.launch(ctx.program, inspector, log_name="program-quit-install-next"))
        with ctx.desktop.attach(inspector, log_name="driver-quit-install-2") as s:
            check_equal(invoke(s, "plugin:app|version"), NEXT_VERSION, "version at the next start")
            wait_for(lambda: not os.path.exists(cache), 20, "the next start to drop the installed release's cache")
    finally:
        for program in programs:
            if program.poll() is None:
                program.terminate()
                program.wait(15)
        restore_program(ctx)


def app_identifier():
    """The program's identifier, which names its data folder."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "config", "tessaro.conf.json")) as f:
        return json.load(f)["identifier"]


def restore_program(ctx):
    """Puts the program under test back (an update replaced it), without any way back an update left."""
    with open(ctx.program, "wb") as f:
        f.write(ctx.program_bytes)
    os.chmod(ctx.program, 0o755)
    for leftover in (previous_program(ctx), install_record(ctx)):
        with contextlib.suppress(FileNotFoundError):
            os.remove(leftover)


def unstartable(release):
    """The release with its program interpreter renamed to one that does not exist: still a signed x86-64
    executable, but the system cannot start it (execv fails)."""
    interpreter = b"/lib64/ld-linux-x86-64.so.2"
    check(release.count(interpreter + b"\0") == 1, "the release names no single program interpreter")
    return release.replace(interpreter + b"\0", b"/lib64/ld-linux-x86-64.so.9\0")


def test_unstartable_release_is_rolled_back(ctx):
    """A signed release that the system cannot start: install_pending_update replaces the program, the
    restart fails, the previous program is put back and started, and it shows why."""
    ctx.standin.hook("POST", "reset")
    release = unstartable(ctx.release)
    inspector = free_port()
    program = ctx.desktop.launch(ctx.program, inspector, log_name="program-unstartable")
    try:
        with ctx.desktop.attach(inspector, log_name="driver-unstartable-1") as s:
            sign_in(ctx, s)
            publish_release(ctx, release, sign_release(ctx.desktop.root, release, name="unstartable"))
            download_release(ctx, s)
            window = ctx.desktop.find_window()
            install_from_page(s, ctx)
            wait_for(lambda: window not in ctx.desktop.run("xdotool", "search", "--class", "tessaro-desktop",
                                                           check_rc=False).split(), 30, "the old window to go")
        with ctx.desktop.attach(inspector, log_name="driver-unstartable-2") as s:
            wait_for_rolled_back_release(ctx, s, "program-unstartable")
            check("No such file or directory" in program_log(ctx, "program-unstartable"), "the log does not say why")
        check(program.poll() is None, "the program ended instead of starting the previous version")
    finally:
        program.terminate()
        program.wait(15)
        restore_program(ctx)


def install_release_at_quit(ctx, program, inspector, driver_log):
    """Signs in, has the running program download a published release, withdraws it and quits from the page:
    the quit installs it."""
    with ctx.desktop.attach(inspector, log_name=driver_log) as s:
        sign_in(ctx, s)
        publish_release(ctx)
        download_release(ctx, s)
        ctx.standin.hook("DELETE", "update")
        quit_from_page(s, program)
    with open(ctx.program, "rb") as f:
        check(f.read() == ctx.release, "the quit did not install the release")


def test_release_ending_twice_before_it_reports_itself_is_rolled_back(ctx):
    """A release installed at quit that ends twice before its page is up (here: started without a display)
    is replaced by the previous program at the next start, which runs and shows why."""
    ctx.standin.hook("POST", "reset")
    inspector = free_port()
    programs = [ctx.desktop.launch(ctx.program, inspector, log_name="program-ending")]
    try:
        install_release_at_quit(ctx, programs[0], inspector, "driver-ending-1")
        check(os.path.exists(previous_program(ctx)), "the quit kept no way back")

        env = {k: v for k, v in ctx.desktop.env.items() if k != "DISPLAY"}
        for attempt in (1, 2):
            ended = subprocess.run([ctx.program], env=env, capture_output=True, text=True, timeout=60)
            check(ended.returncode != 0, f"start {attempt} without a display did not fail: {ended.stdout} {ended.stderr}")
            with open(ctx.program, "rb") as f:
                check(f.read() == ctx.release, f"start {attempt} already put the previous program back")

        publish_release(ctx)  # offered again: the previous version must not install it again by itself
        inspector = free_port()
        programs.append(ctx.desktop.launch(ctx.program, inspector, log_name="program-ending-next"))
        with ctx.desktop.attach(inspector, log_name="driver-ending-2") as s:
            wait_for_rolled_back_release(ctx, s, "program-ending-next")
            check("ended 2 times before it reported itself" in program_log(ctx, "program-ending-next"),
                  "the log does not say why")
    finally:
        for program in programs:
            if program.poll() is None:
                program.terminate()
                program.wait(15)
        restore_program(ctx)


def starts_recorded(ctx):
    """The process ids the install record holds as starts of the new version (none without a record)."""
    try:
        with open(install_record(ctx), encoding="utf-8") as f:
            return json.load(f)["starts"]
    except FileNotFoundError:
        return None


def test_quick_launches_of_a_new_release_keep_it(ctx):
    """Three more launches in the first seconds of a release installed at quit (a double-click twice, a link)
    only hand over to the running new version: none counts as a start of its own, nothing is rolled back, and
    the new version reports itself and drops the way back."""
    ctx.standin.hook("POST", "reset")
    inspector = free_port()
    programs = [ctx.desktop.launch(ctx.program, inspector, log_name="program-quick")]
    try:
        install_release_at_quit(ctx, programs[0], inspector, "driver-quick-1")

        inspector = free_port()
        first = ctx.desktop.launch(ctx.program, inspector, log_name="program-quick-next")
        programs.append(first)
        # The new version is the one that goes on running once it has counted itself.
        wait_for(lambda: starts_recorded(ctx) == [first.pid], 30, "the new version to count its start")
        for launch in (1, 2, 3):
            again = subprocess.run([ctx.program], env=ctx.desktop.env, capture_output=True, text=True, timeout=60)
            check_equal(again.returncode, 0, f"launch {launch} ({again.stdout[-400:]} {again.stderr[-400:]})")
            check(starts_recorded(ctx) in (None, [first.pid]),
                  f"launch {launch} counted as a start of the new version: {starts_recorded(ctx)}")
            with open(ctx.program, "rb") as f:
                check(f.read() == ctx.release, f"launch {launch} put the previous program back")
        with ctx.desktop.attach(inspector, log_name="driver-quick-2") as s:
            check_equal(invoke(s, "plugin:app|version"), NEXT_VERSION, "version of the running program")
            wait_for(lambda: not os.path.exists(previous_program(ctx)) and not os.path.exists(install_record(ctx)),
                     30, "the new version to report itself and drop the way back")
        check(first.poll() is None, "the new version ended")
        with open(ctx.program, "rb") as f:
            check(f.read() == ctx.release, "the installed program is not the release")
        check("新版本无法启动" not in program_log(ctx, "program-quick-next"), "a rollback was logged")
    finally:
        for program in programs:
            if program.poll() is None:
                program.terminate()
                program.wait(15)
        restore_program(ctx)


def test_close_flow(ctx):
    """Signed in, the first close asks; "tray" remembered hides, and after a second start a close hides
    without asking. Signed out, a close quits."""
    ctx.standin.hook("POST", "reset")
    inspector = free_port()
    program = ctx.desktop.launch(ctx.program, inspector, log_name="program-close")
    try:
        with ctx.desktop.attach(inspector, log_name="driver-close") as s:
            sign_in(ctx, s)
            close_window(ctx.desktop)
            wait_for(lambda: find(s, "[data-close-choice]"), 10, "the close-choice dialog")
            check_equal(s.execute("return document.querySelector('[data-remember]').checked"), True, "remember box")
            check_equal(window_state(ctx.desktop), "shown", "window while the dialog asks")
            s.screenshot(os.path.join(ctx.artifacts, "close-dialog.png"))
            click(s, '[data-close-choice] [data-action="tray"]')
            wait_for(lambda: window_state(ctx.desktop) == "hidden", 10, "the window to hide")
            check(program.poll() is None, "the program ended instead of hiding")
            check_equal(invoke(s, "close_preference"), "tray", "stored close choice")

            # A second start brings the window back; the next close hides it without asking.
            second = subprocess.run([ctx.program], env=ctx.desktop.env, capture_output=True, text=True, timeout=30)
            check_equal(second.returncode, 0, f"second start: {second.stdout} {second.stderr}")
            wait_for(lambda: window_state(ctx.desktop) == "shown", 10, "the window after the second start")
            # Close requests are ignored for 250 ms after a hide, timed by the page, whose timers run late while
            # its window is hidden on a busy machine: a close that falls in that time is given again, as a user
            # would click again.
            time.sleep(0.3)
            for attempt in range(5):
                close_window(ctx.desktop)
                try:
                    wait_for(lambda: window_state(ctx.desktop) == "hidden", 2, "the window to hide again")
                    break
                except TestFailure:
                    if attempt == 4:
                        raise
            # The first dialog's closing animation only runs while the window is shown, so it may still be in the
            # page: what must not be there is an open one.
            check_equal(s.execute("return !!document.querySelector('[data-close-choice][data-state=\"open\"]')"), False,
                        "dialog shown again")

            # Signed out, closing quits at once (whatever is stored).
            subprocess.run([ctx.program], env=ctx.desktop.env, capture_output=True, timeout=30)
            wait_for(lambda: window_state(ctx.desktop) == "shown", 10, "the window after a third start")
            sign_out(s)
            close_window(ctx.desktop)
            program.wait(15)
        check_equal(program.returncode, 0, "exit status after closing signed out")
    finally:
        if program.poll() is None:
            program.terminate()
            program.wait(15)


TESTS = [test_connection_bar_rates_a_slow_service_worse, test_signed_update_installs_and_restarts,
         test_pending_update_installs_at_quit, test_unstartable_release_is_rolled_back,
         test_release_ending_twice_before_it_reports_itself_is_rolled_back, test_quick_launches_of_a_new_release_keep_it,
         test_close_flow]


# ---- running ---------------------------------------------------------------------------------------------

def prepare(ctx):
    ctx.program, ctx.release, ctx.signature = prepare_programs(ctx.program, ctx.desktop.root)
    with open(ctx.program, "rb") as f:
        ctx.program_bytes = f.read()


if __name__ == "__main__":
    sys.exit(run_tests("status", TESTS, prepare))
