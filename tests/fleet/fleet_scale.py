#!/usr/bin/env python3
"""The scale run: one fleet-wide command to N simulated devices, queued,
sealed, stored, published, delivered, run and acknowledged end to end, timed,
with the sender's and the simulator's peak memory; then the broker's own
limit in the same run: a plain libmosquitto publisher (the same max-inflight)
sending the same sealed payloads at QoS 1 to a plain subscriber. The sender's
memory is measured at N and at N / 10 to show it does not grow with the fleet.

    fleet_scale.py SEND SIM PLAIN [--devices N] [--store sqlite|postgres]

Figures are reported, not judged (goal: at least half the broker's rate); the
test fails only when a command is lost, runs twice or ends otherwise than done.
"""
import argparse
import collections
import pathlib
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fleetlib  # noqa: E402

MAX_INFLIGHT = 100  # the sender's (host/fleet/include/mparse/fleet/runner.h)


def timed(cmd, deadline):
    """Runs cmd to its end; returns its standard output."""
    got = subprocess.run(cmd, capture_output=True, timeout=deadline.left())
    if got.returncode != 0:
        raise SystemExit(f"FAILED: {' '.join(map(str, cmd[:4]))}: status {got.returncode}")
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


def wait_rss(proc, deadline):
    """Waits for proc, reading its peak memory until it ends; returns it in MiB."""
    peak = 0.0
    while proc.poll() is None:
        deadline.left()
        seen = peak_rss(proc.pid)
        if seen is not None:
            peak = max(peak, seen)
        time.sleep(0.02)
    return peak


def one_run(a, n, deadline, work, log):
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
        if log:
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
        run = subprocess.Popen([a.send, "--store", tools.url, "run", "--broker",
                                broker.address(), "--master-key-file", str(tools.master),
                                "--until-idle"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        run_rss = wait_rss(run, deadline)
        end = time.monotonic()
        if run.returncode != 0:
            raise SystemExit(f"FAILED: run: status {run.returncode} {run.stderr.read()}")
        status = tools.status()
        sim_rss = peak_rss(sim.pid)
        sim.terminate()
        sim.wait(timeout=deadline.left())
        sim_summary = sim.stderr.read().strip()
        sim = None
        result = {"n": n, "queue_s": queued - start, "run_s": end - queued, "total_s": end - start,
                  "run_rss": run_rss, "sim_rss": sim_rss, "send_rss": send_rss,
                  "status": status, "sim": sim_summary}
        if log:
            result["baseline"] = baseline(a, tools, broker, work, deadline)
        return result
    finally:
        fleetlib.stop([sim])
        broker.stop()
        if pg is not None:
            pg.stop()


def sealed_payloads(a, tools, work, deadline):
    """(command topic, sealed bytes) of every job, read from the store."""
    query = ("SELECT d.cmd_topic, j.sealed FROM jobs j JOIN devices d ON d.id = j.device_id "
             "ORDER BY j.id")
    if a.store == "sqlite":
        with sqlite3.connect(f"file:{work / 'fleet.db'}?mode=ro", uri=True) as db:
            return list(db.execute(query))
    got = subprocess.run(["psql", tools.url, "-At", "-F", " ", "-c",
                          query.replace("j.sealed", "encode(j.sealed, 'hex')")],
                         capture_output=True, text=True, check=True, timeout=deadline.left())
    return [(t, bytes.fromhex(h)) for t, h in (line.split() for line in got.stdout.splitlines())]


def baseline(a, tools, broker, work, deadline):
    """The same sealed payloads through the broker by a plain QoS 1 publisher."""
    payloads = work / "payloads.bin"
    with open(payloads, "wb") as out:
        for topic, sealed in sealed_payloads(a, tools, work, deadline):
            out.write(topic.replace("fleet/", "bench/", 1).encode() + b"\0")
            out.write(len(sealed).to_bytes(2, "little") + sealed)
    host, port = broker.address().split(":")
    out = timed([a.plain, host, port, str(MAX_INFLIGHT), str(payloads)], deadline)
    sent, received, secs = out.decode().split()
    return {"sent": int(sent), "received": int(received), "s": float(secs)}


def check_log(path, n):
    runs = collections.Counter()
    with open(path) as f:
        for line in f:
            if '"ev":"run"' in line:
                dev = line.split('"dev":"', 1)[1].split('"', 1)[0]
                runs[dev] += 1
    twice = [d for d, k in runs.items() if k > 1]
    return len(runs), twice


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("send")
    ap.add_argument("sim")
    ap.add_argument("plain")
    ap.add_argument("--devices", type=int, default=5000)
    ap.add_argument("--store", choices=["sqlite", "postgres"], default="sqlite")
    ap.add_argument("--time", type=int, default=280)
    a = ap.parse_args()
    deadline = fleetlib.Deadline(a.time)
    failures = []
    results = []
    for n, log in ((max(1, a.devices // 10), False), (a.devices, True)):
        work = fleetlib.temp_dir("mparse-fleet-scale-")
        r = one_run(a, n, deadline, work, log)
        results.append(r)
        if r["status"]["done"] != n or r["status"]["in_flight"] or r["status"]["waiting"]:
            failures.append(f"{n} devices: {r['status']}")
        if log:
            ran, twice = check_log(work / "sim.log", n)
            if ran != n or twice:
                failures.append(f"{n} devices: {ran} ran the command, {len(twice)} twice")
    small, big = results
    print(f"scale ({a.store}): a fleet-wide command to {big['n']} devices, end to end in "
          f"{big['total_s']:.1f} s (queued in {big['queue_s']:.1f} s, then run --until-idle "
          f"{big['run_s']:.1f} s): {big['n'] / big['total_s']:.0f} commands/s")
    print(f"  peak memory: sender (run) {big['run_rss']:.1f} MiB at {big['n']} devices, "
          f"{small['run_rss']:.1f} MiB at {small['n']}; send --all {big['send_rss']:.1f} MiB; "
          f"simulator {big['sim_rss']:.1f} MiB ({big['sim']})")
    if "baseline" in big:
        b = big["baseline"]
        rate = b["received"] / b["s"]
        ours = big["n"] / big["total_s"]
        print(f"  plain libmosquitto QoS 1 publisher, max-inflight {MAX_INFLIGHT}, the same "
              f"{b['sent']} payloads to a plain subscriber: {b['s']:.1f} s, {rate:.0f}/s; the "
              f"sender end to end is {ours / rate:.2f} of that (goal 0.5)")
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(fleetlib.finish(main()))
