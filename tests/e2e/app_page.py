"""What whole-program tests do with the program as its user would: its page (waits, clicks, the bridge), the
system dialogs it opens, the browser it hands the sign-in to, its window and process, and the program copy whose
update key the tests hold (so a release can be signed here). Python standard library only.
"""

import base64
import contextlib
import hashlib
import json
import os
import signal
import sqlite3
import subprocess

from harness import WEB_SCHEMES, TestFailure, WebDriverError, check, wait_for, write_mimeapps

# ---- the page ----------------------------------------------------------------------------------------------

INVOKE = """
const [command, args] = arguments;
window.__TESSARO__.invoke(command, args || undefined).then((v) => done({ok: v}), (e) => done({rejected: e}));
"""

# What the application provided under a key's description (Vue keeps the application on its mount element).
APP = """
const provided = (name) => {
  const provides = document.querySelector('#app').__vue_app__._context.provides;
  return provides[Object.getOwnPropertySymbols(provides).find((key) => key.description === name)];
};
const session = provided('tessaro.session');
const transfer = provided('tessaro.transfer');
const router = document.querySelector('#app').__vue_app__.config.globalProperties.$router;
"""


def invoke(s, command, args=None):
    """A command through the page's bridge; its value, or a failure with the rejection text."""
    outcome = s.execute_async(INVOKE, command, args)
    check("ok" in outcome, f"{command} was rejected: {outcome.get('rejected')!r}")
    return outcome["ok"]


def in_app(s, body, *args):
    """Runs `body` in the page with the application's session and transfer adapter in scope."""
    return s.execute(APP + body, *args)


def wait_in_page(s, script, timeout, what, *args):
    """Waits until `script` (run in the page, a function body) returns something truthy; answers it."""
    def attempt():
        try:
            return s.execute(script, *args)
        except WebDriverError:
            return None  # the page is between documents
    return wait_for(attempt, timeout, what, interval=0.2)


def trusts_the_standin(desktop):
    """The development build checks the stand-in's certificate on a thread of its own; until the web view
    accepts it, requests to the service fail (read from the log of the program started last)."""
    with open(desktop.program_log_path, encoding="utf-8", errors="replace") as f:
        return "the web view accepts the certificate of" in f.read()


def restore_session(desktop, s, tokens, forget=()):
    """Signed in as a sign-in leaves it: the two tokens stored, then the page starts again and the application
    restores that session. Returns once it has: an address change while the application is still starting can
    be undone by its own first navigation, and waits on the old document would pass before the reload.
    `forget` names further local storage keys removed with the same step."""
    # The old document's application must be up: one still starting could run its first probe round (and
    # write its round record) after the step below removed that record, in the moment before the reload.
    wait_for_router(s)
    # And its session settled: a page still checking the tokens an earlier test left (the stand-in has forgotten
    # them) clears them on the service's 401, which could land after the step below stored the new ones.
    wait_in_page(s, APP + "return session.restored.value", 30, "the old document's session check")
    wait_for(lambda: trusts_the_standin(desktop), 15, "the web view to trust the stand-in")
    # Stored and reloaded in one go: a page left running between the two could renew the new tokens itself
    # and leave the restarted page holding a refresh token the service already replaced.
    s.execute("""
        window.__before_restore = true;
        localStorage.setItem('ts.access', arguments[0]);
        localStorage.setItem('ts.refresh', arguments[1]);
        for (const key of arguments[2]) localStorage.removeItem(key);
        location.reload();
    """, tokens["accessToken"], tokens["refreshToken"], list(forget))
    wait_in_page(s, "return window.__before_restore === undefined && document.readyState === 'complete'", 30,
                 "the page to start again")
    try:
        wait_in_page(s, APP + "return session.restored.value && session.isLoggedIn.value", 20, "the restored session")
    except AssertionError as e:
        raise TestFailure(f"{e}; the page saw: {session_state(s)}") from None
    wait_for_router(s)


def wait_for_router(s, timeout=30):
    """Waits for the router's first navigation in the page's current document. Until it has ended, the router
    ignores address changes and then puts back the address the application started on, so a test that changes
    the address earlier finds the page where it started."""
    wait_in_page(s, APP + "return router.currentRoute.value.matched.length > 0", timeout, "the first page shown")


def session_state(s):
    """What the page's session holds, for a failure's message."""
    try:
        return s.execute(APP + """return {restored: session.restored.value, loggedIn: session.isLoggedIn.value,
            unreachable: session.serviceUnreachable.value, route: router.currentRoute.value.fullPath,
            online: navigator.onLine, tokens: !!localStorage.getItem('ts.access')};""")
    except WebDriverError as e:
        return f"no application ({e})"


def present(selector):
    return f"return document.querySelector({json.dumps(selector)}) !== null"


def click(s, selector, timeout=15):
    """Clicks the element as a user would (a real pointer click through the driver), once it exists and can be
    clicked; a click that lands while the layout moves is tried again."""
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


SETTLE = """
const until = performance.now() + arguments[0] * 1000;
const moving = () => document.getAnimations().some((a) => a.playState === 'running'
  && a.effect && a.effect.getComputedTiming().iterations !== Infinity);
const frame = () => requestAnimationFrame(() => {
  if (moving() && performance.now() < until) frame();
  else requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
});
frame();
"""


def settle(s, timeout=3):
    """Waits until the page's finite animations (a dialog opening, rows fading in) are over and two more frames
    are drawn, so a screenshot shows the page's state rather than a frame before it. Only for a shown window:
    a hidden one draws no frames."""
    with contextlib.suppress(WebDriverError):
        s.execute_async(SETTLE, timeout, timeout=timeout + 5)


def text_of(s, selector):
    return s.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null", selector)


# ---- the desktop around the program ------------------------------------------------------------------------

FOLDER_DIALOG = "选择要上传的文件夹"
SAVE_DIALOG = "保存到"


def answer_folder_dialog(desktop, path):
    """Chooses `path` in the program's folder dialog. The chooser opens on its recent files: to the home folder
    first, then into the folder by the location bar (which completes folder names with "/"), then choose it."""
    desktop.press(FOLDER_DIALOG, "alt+Home", "ctrl+l", f"type:{path.rstrip('/')}/", "Return", "Return")


def answer_save_dialog(desktop, dest):
    """Answers the program's save dialog with `dest`. Delete drops the name entry's inline completion: beside a
    kept "name.part" the entry offers ".part" selected after the typed name, and Return would take it."""
    desktop.press(SAVE_DIALOG, "ctrl+a", f"type:{dest}", "Delete", "Return")


def install_scripted_browser(desktop, source, ca_file, cookies=None):
    """The desktop's default browser for the program's sign-in: the stand-in's scripted browser, registered as
    the desktop's https handler (a .desktop file and mimeapps.list, as GIO finds it) and found first on the
    program's PATH as `xdg-open`. Answers the path of its log."""
    folder = os.path.join(desktop.root, "bin")
    os.makedirs(folder, exist_ok=True)
    log = os.path.join(desktop.artifacts, "browser.log")
    opener = os.path.join(folder, "xdg-open")
    options = f"--ca '{ca_file}'" + (f" --cookies '{cookies}'" if cookies else "")
    with open(opener, "w") as f:
        f.write(f"#!/bin/sh\nexec node '{os.path.join(source, 'standin', 'bin', 'browser.js')}' {options} \"$1\""
                f" >>'{log}' 2>&1\n")
    os.chmod(opener, 0o755)
    if not desktop.env["PATH"].startswith(folder + ":"):
        desktop.env["PATH"] = folder + ":" + desktop.env["PATH"]
    applications = os.path.join(desktop.env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "scripted-browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Scripted browser\nExec={opener} %u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n")
    write_mimeapps(os.path.join(desktop.env["XDG_CONFIG_HOME"], "mimeapps.list"),
                   {kind: "scripted-browser.desktop" for kind in WEB_SCHEMES}, desktop.removed_web_handlers)
    open(log, "a").close()
    return log


class Program:
    """The program started directly (no driver), its output in a log file of its own in the artifacts folder;
    stopped with the desktop at the latest."""

    def __init__(self, ctx, name, *args, binary=None, env=None):
        self.log_path = os.path.join(ctx.artifacts, f"{name}.log")
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([binary or ctx.program, *args], env=env or ctx.desktop.env, stdout=self.log,
                                     stderr=self.log)
        ctx.desktop.processes.append((name, self.proc))

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TestFailure(f"the program did not end within {timeout}s") from None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.log.close()


def program_windows(desktop, wm_class="tessaro-desktop", visible=False):
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--class", wm_class]
    return desktop.run(*args, check_rc=False).split()


def window_state(desktop):
    """"shown" while the program has a mapped window, else "hidden"."""
    return "shown" if program_windows(desktop, visible=True) else "hidden"


def close_window(desktop):
    """The window manager's close (the title bar's close button)."""
    desktop.run("wmctrl", "-i", "-c", desktop.find_window())


def program_pid(desktop):
    window = desktop.find_window()
    pid = desktop.run("xprop", "-id", window, "_NET_WM_PID").split("=")[-1].strip()
    check(pid.isdigit(), f"no process id on window {window}")
    return int(pid)


def kill_program(desktop, timeout=15):
    """SIGKILL to the process of the program's window, as a crash or `kill -9` would end it."""
    os.kill(program_pid(desktop), signal.SIGKILL)
    wait_for(lambda: not program_windows(desktop), timeout, "the killed program's window to go")


def random_file(path, size):
    """A file of random bytes; answers its SHA-256."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = os.urandom(size)
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


# ---- uploads as the program keeps them ---------------------------------------------------------------------

def stored_parts(entries):
    """Part uploads the object storage stored, as (object, part number)."""
    return {(e["path"], e["query"].get("partNumber")) for e in entries
            if e["kind"] == "storage.partPut" and e["status"] == 200 and e.get("completed", True)}


UPLOAD_OWNER_KEY_PREFIX = "tessaro.uploadOwner."  # one entry per upload: the prefix and the task id


def upload_owners_on_disk(desktop):
    """The uploads (task ids) whose owner the page's local storage holds on disk: what a start after a kill sees."""
    owned = set()
    for folder, _, names in os.walk(desktop.folders["data"]):
        for name in names:
            if "localstorage" not in name.lower() or name.endswith(("-wal", "-shm", "-journal")):
                continue
            try:
                with contextlib.closing(sqlite3.connect(f"file:{os.path.join(folder, name)}?mode=ro", uri=True)) as db:
                    keys = db.execute("SELECT key FROM ItemTable WHERE substr(key, 1, ?) = ?",
                                      (len(UPLOAD_OWNER_KEY_PREFIX), UPLOAD_OWNER_KEY_PREFIX)).fetchall()
            except sqlite3.Error:
                continue
            owned |= {key[len(UPLOAD_OWNER_KEY_PREFIX):] for (key,) in keys}
    return owned


# ---- the program under test with an update key of our own ---------------------------------------------------

VERSION = "0.4.0"
NEXT_VERSION = "0.5.0"


def replace_all(data, old, new, what):
    """Replaces every NUL-terminated occurrence of `old` by the same-length `new`."""
    check(len(old) == len(new), f"{what}: replacement of another length")
    count = data.count(old + b"\0")
    check(count > 0, f"{what}: not found in the program")
    return data.replace(old + b"\0", new + b"\0"), count


def configured_update_key(program_bytes):
    """The base64 text of config/'s update key as the build embeds it."""
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "config", "tessaro.conf.json")) as f:
        return json.load(f)["plugins"]["updater"]["pubkey"].encode()


def prepare_programs(build_program, folder):
    """The program with a throwaway update key (in a folder of its own, which an update may replace), the
    key pair, and the next release: the same program with the version text changed, signed by that key.
    Answers (program path, release bytes, signature text)."""
    key = os.path.join(folder, "update")
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", key + ".pub", "-s", key + ".key"], check=True,
                   capture_output=True)
    with open(key + ".pub", "rb") as f:
        key_line = f.read().splitlines()[1]
    # minisign writes the key id in the comment without leading zeros, so the text's length would vary with the
    # key (1 key in 256 would not fit in the configured key's place); written in full it always fits.
    key_id = int.from_bytes(base64.b64decode(key_line)[2:10], "little")
    throwaway = base64.b64encode(b"untrusted comment: minisign public key %016X\n%s\n" % (key_id, key_line))
    with open(build_program, "rb") as f:
        original = f.read()
    configured = configured_update_key(original)
    check(len(configured) == len(throwaway), "the throwaway key's text differs in length from the configured one")
    program_bytes, _ = replace_all(original, configured, throwaway, "the update key")

    app = os.path.join(folder, "app")
    os.makedirs(app)
    program = os.path.join(app, "tessaro-desktop")
    with open(program, "wb") as f:
        f.write(program_bytes)
    os.chmod(program, 0o755)

    release_bytes, _ = replace_all(program_bytes, VERSION.encode(), NEXT_VERSION.encode(), "the version")
    return program, release_bytes, sign_release(folder, release_bytes)


def sign_release(folder, release_bytes, version=NEXT_VERSION, name=None):
    """The signature of a release made with prepare_programs' key in `folder`: its trusted comment names the
    version and the platform, as every release's must."""
    release = os.path.join(folder, name or f"tessaro-desktop-{version}")
    with open(release, "wb") as f:
        f.write(release_bytes)
    subprocess.run(["minisign", "-S", "-s", os.path.join(folder, "update.key"), "-m", release,
                    "-t", f"tessaro {version} linux-x86_64"], check=True, capture_output=True)
    with open(release + ".minisig") as f:
        return f.read()


def offer_release(standin, release_bytes, signature, notes="e2e release"):
    """The stand-in's update check offers the signed release (served from its downloads)."""
    url = standin.hook("PUT", f"downloads/tessaro-desktop-{NEXT_VERSION}", raw=release_bytes)["url"]
    standin.hook("PUT", "update", {"manifest": {
        "version": NEXT_VERSION, "notes": notes, "pub_date": "2026-12-16T00:00:00Z", "mandatory": False,
        "platforms": {"linux-x86_64": {"url": url, "signature": signature}}}})


# ---- small sample files a user keeps ---------------------------------------------------------------------

def sample_png(width, height):
    """A picture with a colour gradient, written with the standard library."""
    import struct
    import zlib

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xffffffff)
    rows = b"".join(b"\x00" + b"".join(bytes((x * 255 // width, y * 255 // height, 160)) for x in range(width))
                    for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def sample_pdf(title):
    """A one-page PDF (300 x 200 points): a black block over the middle of the page and a line of text."""
    content = (b"0 0 0 rg 50 50 200 100 re f BT /F1 18 Tf 50 165 Td (" + title.encode("latin-1") + b") Tj ET")
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length " + str(len(content)).encode() + b" >>\nstream\n" + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += str(number).encode() + b" 0 obj\n" + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 " + str(len(objects) + 1).encode() + b"\n0000000000 65535 f \n"
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size " + str(len(objects) + 1).encode() + b" /Root 1 0 R >>\nstartxref\n"
    out += str(xref).encode() + b"\n%%EOF\n"
    return bytes(out)
