#!/usr/bin/env python3
"""The scale run: one fleet-wide command to N simulated devices, queued,
sealed, stored, published, delivered, run and acknowledged end to end, timed,
with the sender's and the simulator's peak memory; then, in the same run and
on the same broker, the floor it is measured against: a plain QoS 1 round trip
(a libmosquitto publisher sending the same sealed payloads at QoS 1, the same
max-inflight, to per-device topics, and a responder subscribed by wildcard
answering each with a short QoS 1 message on a per-device reply topic), and as
a second column the plain one-way publisher. The broker's CPU seconds are read
from /proc/PID/stat of the mosquitto this script starts, around each part.

Then a second fleet-wide command (cmd 2) while a `run` without --until-idle is
already running past its floor wait, as a sender that keeps running: from
`send --all` to the last job done as `status` shows it (asked every 50 ms).
The plain parts send the first command's payloads.

Each repetition has a store, a broker and a simulator of its own; the rates
are medians over the repetitions, the ratios medians of each repetition's
ratio. The sender's and `send --all`'s memory are also measured at N / 10 (one
more run) to show they do not grow with the fleet.

    fleet_scale.py SEND SIM PLAIN RESPONDER [--devices N] [--repetitions R]
                   [--store sqlite|postgres] [--queue-only]

--queue-only: no broker, no devices' answers: `send --all` (time, peak memory)
and `status` over N devices and N waiting jobs, at N / 10 and at N.

`run --until-idle` first waits lead / 4 s after connecting to its store (the
counter floor; 2 s with the tests' lead of 8); the figures leave that wait out
(a sender that keeps running pays it once, at its start) and say so.

A benchmark, not a timed test: the figures are reported, never judged; it
fails only when a command is lost, runs twice or ends otherwise than done, or
when a plain message is lost.
"""
import argparse
import collections
import os
import pathlib
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fleetlib  # noqa: E402

MAX_INFLIGHT = 100  # the sender's (host/fleet/include/mparse/fleet/runner.h)
FLOOR_WAIT_S = int(os.environ["MPARSE_FLEET_TEST_LEAD"]) / 4  # run's wait after connecting


def timed(cmd, deadline):
    """Runs cmd to its end; returns its standard output."""
    got = subprocess.run(cmd, capture_output=True, timeout=deadline.left())
    if got.returncode != 0:
        raise SystemExit(f"FAILED: {' '.join(map(str, cmd[:4]))}: status {got.returncode}: "
                         f"{got.stderr.decode(errors='replace')}")
    return got.stdout


def peak_rss(pid):
    """The process's peak resident memory so far (VmHWM), in MiB; None once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        return None
    return None


def cpu_s(pid):
    """The process's CPU time so far (user + system), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3 of stat(5), utime 14 and stime 15.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_rss(proc, deadline):
    """Waits for proc, reading its peak memory until it ends; returns it in MiB
    (0 for a process too short to be seen)."""
    peak = 0.0
    while proc.poll() is None:
        deadline.left()
        seen = peak_rss(proc.pid)
        if seen is not None:
            peak = max(peak, seen)
        time.sleep(0.005)
    return peak


def one_run(a, n, deadline, work, full):
    tools = fleetlib.Tools(a.send, a.sim, f"sqlite:{work / 'fleet.db'}", work, deadline)
    pg = None
    if a.store == "postgres":
        pg = fleetlib.Postgres(deadline)
        tools.url = pg.new_database()
    broker = fleetlib.Mosquitto(work, deadline)
    sim = None
    try:
        tools.send("init", "--master-key-file", tools.master)
        ids = [f"dev-{i}" for i in range(n)]
        for k in range(0, n, 5000):
            tools.send("add-device", *ids[k:k + 5000])
        first = tools.run(broker.address())  # the sender's session, before the devices boot
        first.wait(timeout=deadline.left())
        sim_args = [a.sim, "--broker", broker.address(), "--master-key-file", str(tools.master),
                    "--devices", str(n), "--prefix", "dev-"]
        if full:
            sim_args += ["--log", str(work / "sim.log")]
        sim = subprocess.Popen(sim_args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if sim.stdout.readline().strip() != "ready":
            raise SystemExit(f"FAILED: the simulator did not start: {sim.stderr.read()}")
        time.sleep(1)  # the devices' boot acknowledgements, recorded by nobody yet
        drain = tools.run(broker.address())
        drain.wait(timeout=deadline.left())
        start = time.monotonic()
        send = subprocess.Popen([a.send, "--store", tools.url, "send", "--all", "--cmd", "1",
                                 "--flags", "0", "--body", "0102030405"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        send_rss = wait_rss(send, deadline)
        queued = time.monotonic()
        if send.returncode != 0:
            raise SystemExit(f"FAILED: send --all: status {send.returncode} {send.stderr.read()}")
        cpu0 = cpu_s(broker.proc.pid)
        run = subprocess.Popen([a.send, "--store", tools.url, "run", "--broker",
                                broker.address(), "--master-key-file", str(tools.master),
                                "--until-idle"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        run_rss = wait_rss(run, deadline)
        end = time.monotonic()
        run_cpu = cpu_s(broker.proc.pid) - cpu0
        if run.returncode != 0:
            raise SystemExit(f"FAILED: run: status {run.returncode} {run.stderr.read()}")
        status_start = time.monotonic()
        status = tools.status()
        status_s = time.monotonic() - status_start
        running = None
        if full:
            running = with_running_sender(a, tools, broker, n, deadline)
            status = tools.status()
        sim_rss = peak_rss(sim.pid)
        sim.terminate()
        sim.wait(timeout=deadline.left())
        sim_summary = sim.stderr.read().strip()
        sim = None
        run_s = end - queued - FLOOR_WAIT_S
        result = {"n": n, "send_s": queued - start, "run_s": run_s,
                  "e2e_s": queued - start + run_s, "run_broker_cpu": run_cpu,
                  "run_rss": run_rss, "sim_rss": sim_rss, "send_rss": send_rss,
                  "status": status, "status_s": status_s, "sim": sim_summary,
                  "running_s": running}
        if full:
            result.update(baselines(a, tools, broker, work, deadline))
        return result
    finally:
        fleetlib.stop([sim])
        broker.stop()
        if pg is not None:
            pg.stop()


def with_running_sender(a, tools, broker, n, deadline):
    """A second fleet-wide command (cmd 2) while a `run` without --until-idle
    is already past its floor wait, as a sender that keeps running: the time
    from `send --all` to the last job done, as `status` shows it (asked every
    50 ms, so up to that much late)."""
    run = tools.run(broker.address(), until_idle=False)
    try:
        time.sleep(FLOOR_WAIT_S + 1)
        start = time.monotonic()
        timed([a.send, "--store", tools.url, "send", "--all", "--cmd", "2", "--flags", "0",
               "--body", "0102030405"], deadline)
        while True:
            st = tools.status()
            if st["done"] >= 2 * n:
                return time.monotonic() - start
            if run.poll() is not None:
                raise SystemExit(f"FAILED: run ended: status {run.returncode} "
                                 f"{run.stderr.read()}")
            time.sleep(0.05)
    finally:
        fleetlib.stop([run])


def queue_only(a, n, deadline, work):
    """A store of n devices and a fleet-wide command queued, no broker: send
    --all's time and peak memory, then `status` over n devices and n jobs."""
    tools = fleetlib.Tools(a.send, a.sim, f"sqlite:{work / 'fleet.db'}", work, deadline)
    pg = None
    if a.store == "postgres":
        pg = fleetlib.Postgres(deadline)
        tools.url = pg.new_database()
    try:
        tools.send("init", "--master-key-file", tools.master)
        ids = [f"dev-{i}" for i in range(n)]
        for k in range(0, n, 5000):
            tools.send("add-device", *ids[k:k + 5000])
        start = time.monotonic()
        send = subprocess.Popen([a.send, "--store", tools.url, "send", "--all", "--cmd", "1",
                                 "--flags", "0", "--body", "0102030405"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        printed = []
        # Read while it runs (the ids come once it has committed), memory alongside.
        reader = threading.Thread(target=lambda: printed.append(send.stdout.read()))
        reader.start()
        peak = wait_rss(send, deadline)
        reader.join(timeout=deadline.left())
        send_s = time.monotonic() - start
        if send.returncode != 0 or len(printed[0].split()) != n:
            raise SystemExit(f"FAILED: send --all: status {send.returncode}")
        times = []
        for _ in range(3):
            t0 = time.monotonic()
            st = tools.status()
            times.append(time.monotonic() - t0)
        if st["waiting"] != n or st["devices"] != n:
            raise SystemExit(f"FAILED: status after send --all: {st}")
        return {"n": n, "send_s": send_s, "send_rss": peak, "status_s": times}
    finally:
        if pg is not None:
            pg.stop()


def sealed_payloads(a, tools, work, deadline):
    """(command topic, sealed bytes) of every job, read from the store."""
    query = ("SELECT d.cmd_topic, j.sealed FROM jobs j JOIN devices d ON d.id = j.device_id "
             "WHERE j.cmd = 1 ORDER BY j.id")
    if a.store == "sqlite":
        with sqlite3.connect(f"file:{work / 'fleet.db'}?mode=ro", uri=True) as db:
            return list(db.execute(query))
    got = subprocess.run(["psql", tools.url, "-At", "-F", " ", "-c",
                          query.replace("j.sealed", "encode(j.sealed, 'hex')")],
                         capture_output=True, text=True, check=True, timeout=deadline.left())
    return [(t, bytes.fromhex(h)) for t, h in (line.split() for line in got.stdout.splitlines())]


def plain(cmd, broker, deadline):
    """Runs a plain publisher; returns (sent, counted, seconds, the broker's CPU seconds)."""
    cpu0 = cpu_s(broker.proc.pid)
    out = timed(cmd, deadline).decode().split()
    return int(out[0]), int(out[1]), float(out[2]), cpu_s(broker.proc.pid) - cpu0


def baselines(a, tools, broker, work, deadline):
    """The same sealed payloads through the same broker: the plain QoS 1 round
    trip (publisher and responder), then the plain one-way publisher."""
    payloads = work / "payloads.bin"
    with open(payloads, "wb") as out:
        for topic, sealed in sealed_payloads(a, tools, work, deadline):
            out.write(topic.replace("fleet/", "bench/", 1).encode() + b"\0")
            out.write(len(sealed).to_bytes(2, "little") + sealed)
    host, port = broker.address().split(":")
    args = [host, port, str(MAX_INFLIGHT), str(payloads)]
    responder = subprocess.Popen([a.responder, host, port], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if responder.stdout.readline().strip() != "ready":
            raise SystemExit(f"FAILED: the responder did not start: {responder.stderr.read()}")
        rt = plain([a.plain, "--round-trip", *args], broker, deadline)
        responder.stdin.close()
        answered = int(responder.stdout.read().split()[0])
        responder.wait(timeout=deadline.left())
    finally:
        fleetlib.stop([responder])
    one = plain([a.plain, *args], broker, deadline)
    return {"rt": rt, "answered": answered, "one": one}


def check_log(path, n):
    """(devices that ran each command, [(device, command) run more than once])."""
    runs = collections.Counter()
    with open(path) as f:
        for line in f:
            if '"ev":"run"' in line:
                dev = line.split('"dev":"', 1)[1].split('"', 1)[0]
                cmd = int(line.split('"cmd":', 1)[1].split(",", 1)[0])
                runs[dev, cmd] += 1
    twice = [k for k, times in runs.items() if times > 1]
    ran = collections.Counter(cmd for _, cmd in runs)
    return ran, twice


def check(r, work, full):
    """What went wrong in a run: lost, twice, not done."""
    n = r["n"]
    failures = []
    st = r["status"]
    commands = 2 if full else 1
    if st["done"] != commands * n or st["in_flight"] or st["waiting"]:
        failures.append(f"{n} devices: {st}")
    if full:
        ran, twice = check_log(work / "sim.log", n)
        if ran != {1: n, 2: n} or twice:
            failures.append(f"{n} devices: {dict(ran)} ran the commands, {len(twice)} twice")
        for name in ("rt", "one"):
            sent, counted = r[name][0], r[name][1]
            if sent != n or counted != sent:
                failures.append(f"plain {name}: {sent} sent, {counted} came through")
    return failures


def median(xs):
    return statistics.median(xs)


def report(a, runs, small):
    n = runs[0]["n"]
    k = len(runs)
    rate = {
        "e2e": [n / r["e2e_s"] for r in runs],
        "run": [n / r["run_s"] for r in runs],
        "rt": [n / r["rt"][2] for r in runs],
        "one": [n / r["one"][2] for r in runs],
    }
    ratio = {
        "e2e": [r["rt"][2] / r["e2e_s"] for r in runs],
        "run": [r["rt"][2] / r["run_s"] for r in runs],
        "one": [r["rt"][2] / r["one"][2] for r in runs],
    }

    def each(xs, fmt):
        return ", ".join(format(x, fmt) for x in xs)

    print(f"scale ({a.store}): a fleet-wide command to {n} devices, {k} "
          f"repetition{'s' if k > 1 else ''} (median; each run in brackets); run's "
          f"{FLOOR_WAIT_S:g} s floor wait after connecting left out")
    print(f"  send --all: {median([r['send_s'] for r in runs]):.2f} s "
          f"[{each([r['send_s'] for r in runs], '.2f')}]")
    print(f"  run --until-idle: {median([r['run_s'] for r in runs]):.2f} s "
          f"[{each([r['run_s'] for r in runs], '.2f')}], {median(rate['run']):,.0f}/s; broker "
          f"CPU {median([r['run_broker_cpu'] for r in runs]):.2f} s")
    print(f"  end to end (send --all + run): {median([r['e2e_s'] for r in runs]):.2f} s, "
          f"{median(rate['e2e']):,.0f}/s [{each(rate['e2e'], ',.0f')}]")
    running = [r["running_s"] for r in runs]
    print(f"  with a running sender (send --all to the last done, seen within 50 ms): "
          f"{median(running):.2f} s, {median([n / x for x in running]):,.0f}/s; / round trip "
          f"{median([r['rt'][2] / x for r, x in zip(runs, running)]):.2f} "
          f"[{each([r['rt'][2] / x for r, x in zip(runs, running)], '.2f')}]")
    print(f"  plain QoS 1 round trip (max-inflight {MAX_INFLIGHT}, responder): "
          f"{median([r['rt'][2] for r in runs]):.2f} s, {median(rate['rt']):,.0f}/s "
          f"[{each(rate['rt'], ',.0f')}]; broker CPU "
          f"{median([r['rt'][3] for r in runs]):.2f} s")
    print(f"  plain one-way publisher: {median([r['one'][2] for r in runs]):.2f} s, "
          f"{median(rate['one']):,.0f}/s [{each(rate['one'], ',.0f')}]; broker CPU "
          f"{median([r['one'][3] for r in runs]):.2f} s")
    print(f"  end to end / round trip: {median(ratio['e2e']):.2f} "
          f"[{each(ratio['e2e'], '.2f')}] (goal 0.9 on SQLite, 0.8 on PostgreSQL)")
    print(f"  run alone / round trip: {median(ratio['run']):.2f} [{each(ratio['run'], '.2f')}]")
    print(f"  one-way publisher / round trip: {median(ratio['one']):.2f} "
          f"[{each(ratio['one'], '.2f')}]")
    run_rss = max(r["run_rss"] for r in runs)
    send_rss = max(r["send_rss"] for r in runs)
    print(f"  peak memory: run {run_rss:.1f} MiB at {n} devices, {small['run_rss']:.1f} MiB at "
          f"{small['n']} ({run_rss / small['run_rss']:.2f}; goal 1.2); send --all "
          f"{send_rss:.1f} MiB at {n}, {small['send_rss']:.1f} MiB at {small['n']} "
          f"({send_rss / small['send_rss']:.2f}); simulator "
          f"{max(r['sim_rss'] for r in runs):.1f} MiB ({runs[-1]['sim']})")
    print(f"  status --json at {n} devices and {n} jobs: "
          f"{median([r['status_s'] for r in runs]):.2f} s "
          f"[{each([r['status_s'] for r in runs], '.2f')}]")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("send")
    ap.add_argument("sim")
    ap.add_argument("plain")
    ap.add_argument("responder")
    ap.add_argument("--devices", type=int, default=5000)
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--store", choices=["sqlite", "postgres"], default="sqlite")
    ap.add_argument("--time", type=int, default=280)
    ap.add_argument("--queue-only", action="store_true",
                    help="no broker: send --all and status at N and N / 10 devices")
    a = ap.parse_args()
    deadline = fleetlib.Deadline(a.time)
    if a.queue_only:
        for n in (max(1, a.devices // 10), a.devices):
            r = queue_only(a, n, deadline, fleetlib.temp_dir("mparse-fleet-scale-"))
            print(f"queue only ({a.store}), {n} devices: send --all {r['send_s']:.2f} s, peak "
                  f"memory {r['send_rss']:.1f} MiB; status --json over {n} devices and {n} "
                  f"jobs: {', '.join(f'{t:.2f}' for t in r['status_s'])} s")
        return 0
    failures = []
    work = fleetlib.temp_dir("mparse-fleet-scale-")
    small = one_run(a, max(1, a.devices // 10), deadline, work, False)
    failures += check(small, work, False)
    runs = []
    for _ in range(a.repetitions):
        work = fleetlib.temp_dir("mparse-fleet-scale-")
        r = one_run(a, a.devices, deadline, work, True)
        runs.append(r)
        failures += check(r, work, True)
    report(a, runs, small)
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(fleetlib.finish(main()))
