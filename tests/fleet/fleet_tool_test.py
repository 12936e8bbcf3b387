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
import resource
import signal
import sqlite3
import subprocess
import sys
import time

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


def last_job(db):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return c.execute("SELECT cmd, flags, deadline_ms - created_ms FROM jobs "
                         "ORDER BY id DESC LIMIT 1").fetchone()


def strict_numbers(tools, db):
    """Numbers are decimal (leading zeros too) or 0x hex; nothing else, each
    option once."""
    accepted = [  # (--cmd, --flags, --expires) as typed, what is stored
        (("010", "0", "60"), (10, 0, 60000)),
        (("08", "0x0", "0060"), (8, 0, 60000)),
        (("0x1F", "0XfF", "0x3c"), (31, 255, 60000)),
        (("255", "00", "315360000"), (255, 0, 315360000000)),
    ]
    for (cmd, flags, expires), want in accepted:
        got = tools.send("send", "pump-1", "--cmd", cmd, "--flags", flags, "--expires", expires,
                         check=False)
        check(got.returncode == 0 and last_job(db) == want,
              f"--cmd {cmd} --flags {flags} --expires {expires}: status {got.returncode}, "
              f"stored {last_job(db)}, want {want}")
    got = tools.send("send", "--all", "--cmd", "010", "--flags", "0x10", "--expires", "0060")
    check(len(got.stdout.split()) == 3 and last_job(db) == (10, 16, 60000),
          f"send --all --cmd 010 --flags 0x10 --expires 0060: stored {last_job(db)}")
    bad = {  # what is typed for --cmd -> why it is refused
        " 5": "space before", "5 ": "space after", "5x": "suffix", "-1": "sign", "+1": "sign",
        "256": "out of range", "0x100": "out of range in hex", "0x": "no hex digits",
        "": "empty", "1e2": "exponent", "0b1": "binary", "0o7": "octal prefix",
        "99999999999999999999999": "past 64 bits", "18446744073709551626": "2^64 + 10",
        "9223372036854775808": "2^63", "0x-1": "sign in hex", "１": "non-ASCII digit",
    }
    for text, why in bad.items():
        got = refused(tools, db, ["send", "pump-1", "--cmd", text, "--flags", "0"], "0 to 255")
        check(repr(text)[1:-1] in got.stderr or text in got.stderr,
              f"--cmd {text!r} ({why}): the message does not quote it: {got.stderr!r}")
    refused(tools, db, ["send", "pump-1", "--cmd", "1", "--flags", "0", "--expires",
                        "315360001"], "--expires takes a number from 1 to 315360000")
    refused(tools, db, ["send", "pump-1", "--cmd", "1", "--flags", "0", "--expires", " 5"],
            "--expires")
    repeated = [
        ["send", "pump-1", "--cmd", "1", "--cmd", "2", "--flags", "0"],
        ["send", "--all", "--all", "--cmd", "1", "--flags", "0"],
        ["status", "--json", "--json"],
        ["add-device", "pump-7", "--cmd-topic", "a/7", "--cmd-topic", "b/7"],
    ]
    got = subprocess.run([tools.send_exe, "--store", tools.url, "--store", tools.url, "status"],
                         capture_output=True, text=True, timeout=30)
    check(got.returncode == 2 and "--store is given twice" in got.stderr,
          f"--store twice: {got.returncode} {got.stderr}")
    for args in repeated:
        refused(tools, db, args, f"{next(a for a in args if args.count(a) > 1)} is given twice")


def strict_topics(tools, db):
    """A device's topics: no wildcard, no leading $, no quote, at most 255
    bytes, and no topic of either kind another device's (or a device's
    default topics, reserved for it before it is added)."""
    tools.send("add-device", "pump-4", "--cmd-topic", "site/4/down", "--ack-topic", "site/4/up")
    cases = [  # (--cmd-topic, --ack-topic, needle)
        ("$SYS/x", None, "starting with $"),
        ("$share/g/x", None, "starting with $"),
        ("site/+/x", None, "wildcard (+)"),
        ("site/#", None, "wildcard (#)"),
        (None, "site/#/up", "wildcard (#)"),
        ('site/"x', None, 'no "'),
        ("site\\x", None, "no \\"),
        ("site x", None, "printable ASCII"),
        ("s\tx", None, "printable ASCII"),
        ("s/" + "x" * 254, None, "1 to 255 bytes, not 256"),
        ("site/5/same", "site/5/same", "are one"),
        ("site/4/down", "site/5/up", "is device pump-4's"),   # a command topic taken
        ("site/4/up", "site/5/up", "is device pump-4's"),     # another's acknowledgement topic
        ("site/5/down", "site/4/down", "is device pump-4's"),  # another's command topic
        ("fleet/pump-1/ack", None, "device X's own topics"),  # an added device's default
        ("fleet/pump-9/ack", None, "device X's own topics"),  # one not added yet
        (None, "fleet/pump-9/ack", "device X's own topics"),
        ("site/5/down", "fleet/pump-5/cmd", "device X's own topics"),  # its own, other kind
    ]
    for cmd, ack, needle in cases:
        args = ["add-device", "pump-5"]
        args += ["--cmd-topic", cmd] if cmd is not None else []
        args += ["--ack-topic", ack] if ack is not None else []
        refused(tools, db, args, needle)
    # At most 255 bytes is fine; a device's own defaults are fine when given.
    tools.send("add-device", "pump-5", "--cmd-topic", "s/" + "x" * 253, "--ack-topic",
               "fleet/pump-5/ack")
    refused(tools, db, ["add-device", "pump-9", "--ack-topic", "s/" + "x" * 253],
            "is device pump-5's")


def store_folder(tools, db, work):
    """A store in a folder others may write is refused, opened or created."""
    kept = work.stat().st_mode & 0o7777
    for mode in (0o777, 0o770, 0o1777):
        os.chmod(work, mode)
        try:
            refused(tools, db, ["status"], "folder")
            got = subprocess.run([tools.send_exe, "--store", f"sqlite:{work}/other.db", "init",
                                  "--master-key-file", str(tools.master)], capture_output=True,
                                 text=True, timeout=30)
            check(got.returncode == 2 and "folder" in got.stderr and
                  not (work / "other.db").exists(),
                  f"init in a folder of mode {oct(mode)}: {got.returncode} {got.stderr}")
        finally:
            os.chmod(work, kept)
    check(tools.send("status", check=False).returncode == 0, "status after the folder's chmod")


def failed_init(send, work):
    """An init that runs out of space (a file size limit) leaves nothing behind,
    and the next init works."""
    folder = work / "full"
    folder.mkdir(mode=0o700)
    url = f"sqlite:{folder}/fleet.db"

    def small_disk():
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    for attempt in range(2):
        got = subprocess.run([send, "--store", url, "init", "--master-key-file",
                              str(work / "master.key")], capture_output=True, text=True,
                             timeout=30, preexec_fn=small_disk)
        check(got.returncode == 1 and got.stderr.startswith("mparse_send: "),
              f"init on a full disk, try {attempt + 1}: {got.returncode} {got.stderr.strip()}")
        check(sorted(os.listdir(folder)) == [],
              f"a failed init left {sorted(os.listdir(folder))}")
    got = subprocess.run([send, "--store", url, "init", "--master-key-file",
                          str(work / "master.key")], capture_output=True, text=True, timeout=30)
    check(got.returncode == 0 and sorted(os.listdir(folder)) == ["fleet.db"],
          f"init after a failed one: {got.returncode} {got.stderr.strip()} "
          f"{sorted(os.listdir(folder))}")
    got = subprocess.run([send, "--store", url, "status"], capture_output=True, text=True,
                         timeout=30)
    check(got.returncode == 0 and "devices: 0" in got.stdout, f"status: {got.stdout}")


def killed_send(send, work, deadline):
    """send --all killed part way (SIGKILL inside its transaction, after the
    third page of 1,000 devices) queues nothing; the next one queues every
    device's job once."""
    folder = work / "big"
    folder.mkdir(mode=0o700)
    big = fleetlib.Tools(send, None, f"sqlite:{folder}/fleet.db", folder, deadline)
    big.send("init", "--master-key-file", big.master)
    devices = 5000
    for start in range(0, devices, 1000):
        big.send("add-device", *[f"d{i:05d}" for i in range(start, start + 1000)])
    for point in ("send-page:1", "send-page:3", "send-page:5"):
        env = dict(os.environ, MPARSE_FLEET_CRASH=point)
        got = big.send("send", "--all", "--cmd", "1", "--flags", "0", check=False, env=env)
        check(got.returncode == -signal.SIGKILL, f"{point}: not killed ({got.returncode})")
        check(got.stdout == "", f"send --all killed at {point} printed ids of jobs it never "
              f"queued: {got.stdout[:40]!r}")
        check(big.status()["waiting"] == 0,
              f"send --all killed at {point} left {big.status()['waiting']} jobs queued")
    # Killed from outside at moments of its run: each leaves none or all.
    sends = 0
    for delay in (0.05, 0.15, 0.3, 0.6):
        proc = subprocess.Popen([send, "--store", big.url, "send", "--all", "--cmd", "1",
                                 "--flags", "0"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        time.sleep(delay)
        proc.kill()
        proc.wait(timeout=30)
        waiting = big.status()["waiting"]
        check(waiting in (sends * devices, (sends + 1) * devices),
              f"send --all killed after {delay} s left {waiting} jobs queued "
              f"({sends} complete sends before)")
        sends = waiting // devices
    got = big.send("send", "--all", "--cmd", "1", "--flags", "0")
    check(len(got.stdout.split()) == devices, f"send --all printed {len(got.stdout.split())} ids")
    sends += 1
    with sqlite3.connect(f"file:{folder}/fleet.db?mode=ro", uri=True) as c:
        per_device = c.execute("SELECT min(n), max(n), count(*) FROM (SELECT count(*) AS n "
                               "FROM jobs GROUP BY device_id)").fetchone()
    check(per_device == (sends, sends, devices),
          f"after the kills and {sends} complete sends, jobs per device: {per_device}")
    # The ids printed: the last send's jobs (each device's newest) in device id order.
    with sqlite3.connect(f"file:{folder}/fleet.db?mode=ro", uri=True) as c:
        newest = [row[0] for row in c.execute(
            "SELECT max(id) FROM jobs GROUP BY device_id ORDER BY device_id")]
    check([int(w) for w in got.stdout.split()] == newest,
          "send --all printed ids other than its jobs' in device id order")


def until_idle(send, work, deadline):
    """run --until-idle ends only when no job can still change: an expiring
    job whose copies' broker expiry will settle it is waited for; one only an
    acknowledgement can settle is named in the last line, with the reason."""
    folder = work / "idle"
    folder.mkdir(mode=0o700)
    os.chmod(folder, 0o711)  # the broker (its own user under root) passes through
    tools = fleetlib.Tools(send, None, f"sqlite:{folder}/fleet.db", folder, deadline)
    tools.send("init", "--master-key-file", tools.master)
    tools.send("add-device", "ghost")  # never online: its job is never acknowledged
    broker = fleetlib.Mosquitto(folder, deadline)
    try:
        job = tools.send("send", "ghost", "--cmd", "1", "--flags", "0", "--expires", "2").stdout
        check(tools.wait_idle(broker.address(), 60) == 0, "run --until-idle failed")
        state = tools.job(job.strip())["state"]
        check(state == "expired", f"run --until-idle ended with the job {state}, not expired "
                                  f"(its copy's broker expiry passed)")

        # An expiring job without a known broker expiry (as under MQTT 3.1.1):
        # only an acknowledgement could settle it.
        ids = [tools.send("send", "ghost", "--cmd", "2", "--flags", "0").stdout.strip()
               for _ in range(12)]
        with sqlite3.connect(f"{folder}/fleet.db") as c:
            c.execute("UPDATE jobs SET state = 'expiring', counter = id, key_version = 1, "
                      "sealed = x'00', expiry_sure = 0 WHERE state = 'waiting'")
            c.execute("UPDATE devices SET due_ms = ?", (2**63 - 1,))
        proc = tools.run(broker.address())
        try:
            proc.wait(timeout=min(60, deadline.left()))
        except subprocess.TimeoutExpired:
            fleetlib.stop([proc])
            check(False, "run --until-idle did not end with jobs only an acknowledgement "
                         "can settle")
        err = proc.stderr.read()
        last = err.strip().splitlines()[-1] if err.strip() else ""
        check(proc.returncode == 0 and "12 jobs are still expiring" in last and
              f"job {', '.join(ids[:10])} and 2 more" in last and "acknowledgement" in last,
              f"run --until-idle's last line: {last!r}")
        check(tools.status()["expiring"] == 12, "the unsettled jobs changed")
    finally:
        broker.stop()


def check_value(db):
    """The store keeps HKDF(salt, master, info 0x00 || "check", 16 bytes) as
    computed here, and it is no device's key."""
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        stored = c.execute("SELECT value FROM meta WHERE name = 'check'").fetchone()[0]
    want = fleetlib.hkdf_sha256(fleetlib.SALT, fleetlib.TEST_MASTER, b"\x00check", 16).hex()
    check(stored == want, f"the check value {stored} is not HKDF with info 0x00 || check")
    check(all(stored not in fleetlib.device_secret(fleetlib.TEST_MASTER, v, "pump-1").hex()
              for v in (1, 2)), "the check value is a part of a device key")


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
            "device X's own topics")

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
    strict_numbers(tools, db)
    strict_topics(tools, db)
    store_folder(tools, db, work)
    failed_init(send, work)
    killed_send(send, work, deadline)
    check_value(db)
    until_idle(send, work, deadline)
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
