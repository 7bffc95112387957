#!/usr/bin/env python3
"""Whole-program tests of the command dispatcher: the program's own commands called from the page of the
real program (an automation build) on a private desktop.

    python3 tests/e2e/test_commands.py --program build/tessaro-desktop --source . [--only NAME]
"""

import argparse
import os
import re
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Desktop, TestFailure, check, check_equal, wait_for  # noqa: E402
from test_framework import invoke, rejected, resolved  # noqa: E402

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def test_device_id_is_kept_across_starts(ctx, s):
    first = resolved(invoke(s, "device_id"), "device_id")
    check(UUID.match(first), f"not a version-4 UUID: {first!r}")
    check_equal(resolved(invoke(s, "device_id"), "device_id again"), first, "device id within one run")
    ctx.device_id = first
    data = os.path.join(ctx.desktop.root, "data", "com.brantel.tessaro.cn")
    check_equal(oct(os.stat(data).st_mode & 0o777), "0o700", "app data folder permissions")
    check(os.path.exists(os.path.join(data, "tessaro.db")), "no tessaro.db in the app data folder")


def test_unknown_names_and_argument_rules(ctx, s):
    check_equal(rejected(invoke(s, "device_ids"), "device_ids"), "command device_ids not found", "unknown name")
    check_equal(rejected(invoke(s, "Device_id"), "Device_id"), "command Device_id not found", "case matters")
    for limit in (-1, 1.5, "3"):
        text = rejected(invoke(s, "list_local_index", {"limit": limit}), f"list_local_index limit={limit!r}")
        check("limit" in text and "list_local_index" in text, f"the rejection names command and key: {text!r}")
    for args in ({}, {"limit": None}, {"limit": 0}):
        check_equal(resolved(invoke(s, "list_local_index", args), f"list_local_index {args}"), [], "empty index")
    missing = rejected(invoke(s, "register_upload_task", {"taskId": "t", "localPath": "/x"}), "no clientRequestId")
    check("clientRequestId" in missing, f"the rejection names the key: {missing!r}")
    raw = rejected(invoke(s, "hash_file", raw=[1, 2, 3]), "a raw body to hash_file")
    check("hash_file" in raw, f"raw body where JSON is expected: {raw!r}")


def test_desktop_scheme_table(ctx, s):
    check_equal(resolved(invoke(s, "register_desktop_scheme", {"scheme": "quillmere-tessaro-universal"}), "valid"),
                None, "a valid scheme")
    for scheme in ("", "Quillmere", "1abc", "-abc", "a_b", "a.b"):
        check_equal(rejected(invoke(s, "register_desktop_scheme", {"scheme": scheme}), scheme),
                    "DESKTOP_SCHEME_INVALID", f"scheme {scheme!r}")
    log = ctx.desktop_log()
    check("深链 scheme 运行时登记失败" in log and "quillmere-tessaro-universal" in log,
          "the WARN record of the refused run-time registration")


def test_upload_task_records(ctx, s):
    def pending():
        # Serialised in the page: the answer's key order as the page received it.
        return s.execute_async("""
            window.__TESSARO__.invoke('list_pending_upload_tasks').then((v) => done(JSON.stringify(v)),
                                                                        (e) => done('rejected: ' + e));
        """)
    resolved(invoke(s, "register_upload_task",
                    {"taskId": "A", "localPath": "/home/u/a.bin", "clientRequestId": "ra"}), "register A")
    time.sleep(1.1)  # whole seconds order the list
    resolved(invoke(s, "register_upload_task", {"taskId": "B", "localPath": "/home/u/b.bin", "parentId": "f1",
                                                "clientRequestId": "rb"}), "register B")
    check_equal(pending(), '[{"taskId":"A","localPath":"/home/u/a.bin","parentId":null,"clientRequestId":"ra"},'
                           '{"taskId":"B","localPath":"/home/u/b.bin","parentId":"f1","clientRequestId":"rb"}]',
                "pending after two registrations")
    resolved(invoke(s, "settle_upload_task", {"taskId": "A", "outcome": "done"}), "settle A")
    resolved(invoke(s, "settle_upload_task", {"taskId": "B", "outcome": "failed"}), "settle B")
    check_equal(pending(), "[]", "pending after settling")
    resolved(invoke(s, "register_upload_task", {"taskId": "B", "localPath": "/b2", "clientRequestId": "rb2"}), "again")
    check_equal(pending(), '[{"taskId":"B","localPath":"/b2","parentId":null,"clientRequestId":"rb2"}]', "re-registered")
    resolved(invoke(s, "settle_upload_task", {"taskId": "B", "outcome": "cancelled"}), "settle B again")


def test_tasks_answer_in_their_own_order(ctx, s):
    big = os.path.join(ctx.desktop.root, "big.bin")
    small = os.path.join(ctx.desktop.root, "small.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(1 << 20) * 192)  # 192 MiB: hashing takes a while
    with open(small, "wb") as f:
        f.write(b"abc")
    order = s.execute_async("""
        const [big, small] = arguments;
        const seen = [];
        const a = window.__TESSARO__.invoke('hash_file', {path: big, taskId: 'big'}).then(() => seen.push('big'));
        const b = window.__TESSARO__.invoke('hash_file', {path: small, taskId: 'small'}).then((h) => seen.push(h));
        Promise.all([a, b]).then(() => done(seen), (e) => done(['error', String(e)]));
    """, big, small, timeout=120)
    check_equal(order, ["ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "big"], "answer order")


def test_updater_state_record(ctx, s):
    # The page starts the updater at once and its automatic check runs at start, so the status may already
    # have left "idle": against no service the check fails, against a stand-in without a release it finds none.
    status = resolved(invoke(s, "update_state"), "update_state")
    check_equal(sorted(status), sorted(["phase", "version", "mandatory", "progress", "error", "fallbackUrl"]), "status keys")
    check(status["phase"] in ("idle", "checking", "noUpdate", "failed"), f"status at start: {status}")
    check_equal([status["version"], status["mandatory"], status["progress"]], [None, False, None], "no release known")
    if status["phase"] == "idle":
        check_equal(status["fallbackUrl"], None, "fallback page before any check")
    else:
        check_equal(status["fallbackUrl"], "https://localhost:47443/v1/app/download?edition=cn&platform=linux-x86_64",
                    "fallback page once a check began")


TESTS = [test_device_id_is_kept_across_starts, test_unknown_names_and_argument_rules, test_desktop_scheme_table,
         test_upload_task_records, test_tasks_answer_in_their_own_order, test_updater_state_record]


class Context:
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--only", action="append")
    options = parser.parse_args()
    artifacts = os.path.join(options.source, "tests", "artifacts", "e2e-commands")
    tests = [t for t in TESTS if not options.only or t.__name__ in options.only]
    failures = []
    ctx = Context()
    program = os.path.abspath(options.program)
    with Desktop(artifacts) as desktop:
        ctx.desktop = desktop
        ctx.desktop_log = lambda: open(os.path.join(artifacts, "program.log"), encoding="utf-8", errors="replace").read()
        with desktop.session(program) as s:
            for test in tests:
                started = time.monotonic()
                try:
                    test(ctx, s)
                    print(f"PASS {test.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
                except Exception as e:  # noqa: BLE001 - every failure is reported, the run goes on
                    failures.append(test.__name__)
                    print(f"FAIL {test.__name__}: {e}", flush=True)
                    if not isinstance(e, TestFailure):
                        traceback.print_exc()
        desktop.stop_programs("tessaro-desktop")
        # A second start with the same data folder reads the same device id back.
        if hasattr(ctx, "device_id"):
            with desktop.session(program, log_name="program-2") as s:
                again = resolved(invoke(s, "device_id"), "device_id after a restart")
                if again != ctx.device_id:
                    failures.append("device id across starts")
                    print(f"FAIL device id across starts: {ctx.device_id} then {again}", flush=True)
                else:
                    print("PASS device id across starts", flush=True)
            desktop.stop_programs("tessaro-desktop")
    passed = len(tests) + (1 if hasattr(ctx, "device_id") else 0) - len(failures)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
