#!/usr/bin/env python3
"""mparse_send from the outside: every bad input is refused with a clear
message and status 2 and leaves the store as it was (compared row by row);
export-key writes the key Python's hmac derives (HKDF-SHA256 with salt
"mparse-fleet-1", info = version || id), mode 0600, and never prints it; a
fleet-wide send shows its progress on a terminal only.

    fleet_tool_test.py SEND
"""
import os
import pathlib
import sqlite3
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fleetlib  # noqa: E402

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def dump(db):
    """Every row of the store, for comparing before and after."""
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return list(c.iterdump())


def refused(tools, db, args, needle, env=None):
    """args must end in status 2, with needle in the message, the store unchanged."""
    before = dump(db)
    got = tools.send(*args, check=False, env=env)
    check(got.returncode == 2, f"{' '.join(map(str, args))}: status {got.returncode}, "
                               f"{got.stderr.strip()}")
    check(got.stderr.startswith("mparse_send: ") and needle in got.stderr,
          f"{' '.join(map(str, args))}: message {got.stderr.strip()!r} lacks {needle!r}")
    check(dump(db) == before, f"{' '.join(map(str, args))} changed the store")
    return got


def progress_on_a_terminal(tools, deadline):
    """send --all under a pseudo-terminal shows a progress line on stderr."""
    status, out = fleetlib.on_a_terminal([tools.send_exe, "--store", tools.url, "send", "--all",
                                          "--cmd", "1", "--flags", "0"], deadline)
    check(status == 0 and "queued 3 of 3" in out, f"no progress on a terminal: {out[-200:]!r}")
    piped = tools.send("send", "--all", "--cmd", "1", "--flags", "0")
    check(piped.stderr == "", f"progress written to a pipe: {piped.stderr!r}")


def main():
    send = sys.argv[1]
    deadline = fleetlib.Deadline(120)
    work = fleetlib.temp_dir("mparse-fleet-tool-")
    db = work / "fleet.db"
    tools = fleetlib.Tools(send, None, f"sqlite:{db}", work, deadline)
    master = str(tools.master)
    other = str(fleetlib.write_key(work / "other.key", fleetlib.OTHER_MASTER))
    loose = str(fleetlib.write_key(work / "loose.key", fleetlib.TEST_MASTER, 0o644))

    got = tools.send("init", "--master-key-file", loose, check=False)
    check(got.returncode == 2 and "chmod 600" in got.stderr and not db.exists(),
          f"init with a key file others may read: {got.returncode} {got.stderr}")
    tools.send("init", "--master-key-file", master)
    check(db.stat().st_mode & 0o077 == 0, "the store file may be read by others")
    refused(tools, db, ["init", "--master-key-file", master], "exists")

    got = tools.send("add-device", "pump-1", "pump-2", "pump-3")
    check(got.stdout == "added 3 devices\n", f"add-device: {got.stdout!r}")
    refused(tools, db, ["add-device", "pump 4"], "no device id")
    refused(tools, db, ["add-device", "pump-1"], "in the store already")
    refused(tools, db, ["add-device", "pump-4", "--cmd-topic", "site/+/cmd"], "topic")
    refused(tools, db, ["add-device", "pump-4", "pump-5", "--ack-topic", "x/ack"], "alone")
    refused(tools, db, ["add-device", "pump-4", "--cmd-topic", "fleet/pump-1/cmd"],
            "in the store already")

    # export-key: Python's HKDF, mode 0600, never on the terminal.
    for version in (1, 2):
        out = work / f"pump-2.v{version}.key"
        got = tools.send("export-key", "pump-2", "--master-key-file", master, "--out", out,
                         *(["--version", version] if version > 1 else []))
        want = fleetlib.device_secret(fleetlib.TEST_MASTER, version, "pump-2").hex()
        check(out.read_text() == want + "\n",
              f"export-key --version {version} differs from Python's HKDF")
        check(out.stat().st_mode & 0o777 == 0o600, f"key file mode {oct(out.stat().st_mode)}")
        check(want not in got.stdout + got.stderr, "export-key printed the key")
    refused(tools, db, ["export-key", "pump-2", "--master-key-file", master, "--out",
                        work / "pump-2.v1.key"], "remove it first")
    refused(tools, db, ["export-key", "pump-9", "--master-key-file", master, "--out",
                        work / "x.key"], "no device pump-9")
    got = refused(tools, db, ["export-key", "pump-2", "--master-key-file", other, "--out",
                              work / "y.key"], "not the store's")
    check(not (work / "y.key").exists(), "a key file was written for another master key")
    refused(tools, db, ["export-key", "pump-2", "--master-key-file", loose, "--out",
                        work / "z.key"], "chmod 600")

    # send: every refusal before anything is queued.
    refused(tools, db, ["send", "pump-1", "pump-9", "--cmd", "1", "--flags", "0"],
            "no device pump-9")
    refused(tools, db, ["send", "pump-1", "--cmd", "1", "--flags", "0", "--body", "0g"],
            "not a hex digit")
    refused(tools, db, ["send", "pump-1", "--cmd", "1", "--flags", "0", "--body", "123"],
            "even number")
    refused(tools, db, ["send", "pump-1", "--cmd", "1", "--flags", "0", "--body", "00" * 279],
            "279 bytes")
    refused(tools, db, ["send", "pump-1", "--cmd", "256", "--flags", "0"], "0 to 255")
    refused(tools, db, ["send", "pump-1", "--flags", "0"], "--cmd is required")
    refused(tools, db, ["send", "pump-1", "--cmd", "1", "--flags", "0", "--expires", "0"],
            "--expires")
    refused(tools, db, ["send", "--all", "pump-1", "--cmd", "1", "--flags", "0"], "--all")
    got = tools.send("send", "pump-1", "pump-3", "--cmd", "0x21", "--flags", "0x80", "--body",
                     "ab" * 278, "--expires", "60")
    check(got.stdout == "1\n2\n", f"send printed {got.stdout!r}")

    # run: refused before it touches the store.
    refused(tools, db, ["run", "--broker", "127.0.0.1:1", "--master-key-file", other],
            "not the store's")
    refused(tools, db, ["run", "--broker", f"127.0.0.1:{fleetlib.free_port()}",
                        "--master-key-file", master], "cannot reach the broker")
    refused(tools, db, ["run", "--broker", "nowhere", "--master-key-file", master], "HOST:PORT")
    broker = fleetlib.Mosquitto(work, deadline, password="TEST PASSWORD ONLY")
    try:
        refused(tools, db, ["run", "--broker", broker.address(), "--master-key-file", master],
                "refused the connection")
    finally:
        broker.stop()

    refused(tools, db, ["status", "--job", "99"], "no job 99")
    refused(tools, db, ["rotate", "pump-9"], "no device pump-9")
    refused(tools, db, ["frobnicate"], "unknown command")
    refused(tools, db, ["send", "pump-1", "--cmd", "1", "--flags", "0", "--colour", "red"],
            "unknown option")
    tools.send("rotate", "pump-2")
    refused(tools, db, ["rotate", "pump-2"], "already rotating")
    status = tools.status()
    check(status["waiting"] == 2 and status["devices"] == 3 and status["rotating"] == ["pump-2"]
          and status["rolled_back"] == [] and status["spent"] == [],
          f"status --json: {status}")
    job = tools.job(1)
    check(job["state"] == "waiting" and job["device"] == "pump-1" and job["cmd"] == 0x21 and
          job["body_bytes"] == 278 and job["history"][0]["what"].startswith("queued"),
          f"status --job 1: {job}")

    os.chmod(db, 0o664)
    refused(tools, db, ["status"], "may be written by others")
    os.chmod(db, 0o600)

    progress_on_a_terminal(tools, deadline)
    check(subprocess.run([send, "--help"], capture_output=True, timeout=10).returncode == 0,
          "--help")

    for f in failures:
        print("FAILED:", f)
    if failures:
        return 1
    print("mparse_send: every refusal with status 2 and the store unchanged; export-key as "
          "Python's HKDF, mode 0600, never printed")
    return 0


if __name__ == "__main__":
    sys.exit(fleetlib.finish(main()))
