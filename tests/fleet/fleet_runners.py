#!/usr/bin/env python3
"""Runners that add up: one fleet-wide command to N simulated devices on one
PostgreSQL store, settled by one `mparse_send run` and then by R of them at
once (a fresh store, broker and simulator for each), side by side in one run.
Reports the rate of each (jobs over the time from the first seal to the last
settle, read from the jobs' history, so that the wait after connecting does
not count), the ratio R runners / one, and the device-row transactions per
acknowledgement the devices sent (every runner's acknowledgement commits,
each counted by the device rows it locked; MPARSE_FLEET_STATS).

    fleet_runners.py SEND SIM [--devices N] [--runners R] [--reps K] [--acks shared|leases]

Figures are reported; the test fails when a job ends otherwise than done, or
when an acknowledgement costs more than 1.05 device-row transactions (each is
recorded by one runner, not by every runner).
"""
import argparse
import json
import os
import pathlib
import re
import resource
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fleetlib  # noqa: E402


def psql(pg, url, query, deadline):
    db = re.search(r"postgresql:///([^?]+)", url).group(1)
    got = subprocess.run(["psql", "-At", "-h", str(pg.dir), "-p", str(pg.port), "-U", "postgres",
                          "-d", db, "-c", query], capture_output=True, text=True,
                         timeout=deadline.left(), check=True)
    return got.stdout.strip()


def cpu_s(pid):
    """The process's CPU time so far (user + system), in seconds; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


class PostgresCpu:
    """The CPU time of the PostgreSQL server's processes (the postmaster and
    its children), sampled every 0.1 s so that backends that end are counted."""

    def __init__(self, pg):
        self.master = int((pg.data / "postmaster.pid").read_text().split()[0])
        self.seen = {}
        self.stopped = threading.Event()
        self.sample()
        self.start = sum(self.seen.values())
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        self.seen[self.master] = cpu_s(self.master)
        for d in os.listdir("/proc"):
            if d.isdigit():
                try:
                    with open(f"/proc/{d}/stat") as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == self.master:
                            self.seen[int(d)] = max(self.seen.get(int(d), 0.0), cpu_s(int(d)))
                except (OSError, IndexError, ValueError):
                    pass

    def run(self):
        while not self.stopped.wait(0.1):
            self.sample()

    def stop(self):
        self.stopped.set()
        self.thread.join()
        self.sample()
        return sum(self.seen.values()) - self.start


def one_run(a, runners, deadline, work, kill=False):
    pg = fleetlib.Postgres(deadline)
    broker = fleetlib.Mosquitto(work, deadline)
    sim = None
    stats = work / f"stats-{runners}-{time.monotonic_ns()}.jsonl"
    try:
        tools = fleetlib.Tools(a.send, a.sim, pg.new_database(), work, deadline)
        tools.send("init", "--master-key-file", tools.master)
        ids = [f"dev-{i}" for i in range(a.devices)]
        for k in range(0, a.devices, 5000):
            tools.send("add-device", *ids[k:k + 5000])
        env = dict(os.environ, MPARSE_FLEET_STATS=str(stats))
        if a.acks:
            env["MPARSE_FLEET_ACKS"] = a.acks
        # Each runner's broker session, before the devices boot.
        firsts = [tools.run(broker.address(), env=env) for _ in range(runners)]
        for p in firsts:
            p.wait(timeout=deadline.left())
        sim = subprocess.Popen([a.sim, "--broker", broker.address(), "--master-key-file",
                                str(tools.master), "--devices", str(a.devices), "--prefix",
                                "dev-"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
        if sim.stdout.readline().strip() != "ready":
            raise SystemExit(f"FAILED: the simulator did not start: {sim.stderr.read()}")
        time.sleep(1)  # the devices' boots
        drains = [tools.run(broker.address(), env=env) for _ in range(runners)]
        for p in drains:
            p.wait(timeout=deadline.left())
        before = [json.loads(line) for line in stats.read_text().splitlines()]
        boots = sum(s["received"] for s in before)
        tools.send("send", "--all", "--cmd", 1, "--flags", 0, "--body", "0102030405")
        start = time.monotonic()
        cpu0 = (cpu_s(broker.proc.pid), cpu_s(sim.pid),
                resource.getrusage(resource.RUSAGE_CHILDREN))
        pg_cpu = PostgresCpu(pg)
        procs = [tools.run(broker.address(), env=env) for _ in range(runners)]
        killed_at_ms = None
        if kill and runners > 1:
            # One runner killed mid-run and left dead: the others take over
            # its devices and drain its broker session once its heartbeat
            # lease has run out.
            while int(psql(pg, tools.url, "SELECT count(*) FROM jobs WHERE state = 'done'",
                           deadline)) < a.devices // 3:
                time.sleep(0.05)
            procs[-1].kill()
            procs[-1].wait()
            killed_at_ms = int(time.time() * 1000)
            procs = procs[:-1]
        for p in procs:
            p.wait(timeout=deadline.left())
            if p.returncode != 0:
                raise SystemExit(f"FAILED: run: status {p.returncode} {p.stderr.read()}")
        wall = time.monotonic() - start
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = [cpu_s(broker.proc.pid) - cpu0[0], cpu_s(sim.pid) - cpu0[1], pg_cpu.stop(),
               children.ru_utime + children.ru_stime - cpu0[2].ru_utime - cpu0[2].ru_stime]
        status = tools.status()
        sim.terminate()
        sim.wait(timeout=deadline.left())
        summary = sim.stderr.read()
        sim = None
        sent = int(re.search(r"(\d+) acknowledgements", summary).group(1)) - boots
        after = [json.loads(line) for line in stats.read_text().splitlines()][len(before):]
        rows = sum(s["device_rows"] for s in after)
        first_seal = int(psql(pg, tools.url, "SELECT min(at_ms) FROM events WHERE what LIKE "
                              "'sealed%'", deadline))
        last = int(psql(pg, tools.url, "SELECT max(at_ms) FROM events", deadline))
        secs = max(last - first_seal, 1) / 1000
        if killed_at_ms is not None:
            return {"runners": runners, "status": status, "sent": sent, "device_rows": rows,
                    "rows_per_ack": rows / max(sent, 1), "per_runner": after,
                    "after_kill_s": (last - killed_at_ms) / 1000, "secs": secs}
        return {"runners": runners, "rate": a.devices / secs, "secs": secs, "wall": wall,
                "broker_cpu": cpu[0], "sim_cpu": cpu[1], "pg_cpu": cpu[2], "runner_cpu": cpu[3],
                "status": status, "sent": sent, "device_rows": rows,
                "rows_per_ack": rows / max(sent, 1), "per_runner": after}
    finally:
        fleetlib.stop([sim])
        broker.stop()
        pg.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("send")
    ap.add_argument("sim")
    ap.add_argument("--devices", type=int, default=3000)
    ap.add_argument("--runners", type=int, default=2)
    ap.add_argument("--reps", type=int, default=1)
    ap.add_argument("--acks", choices=["shared", "leases"], default=None)
    ap.add_argument("--time", type=int, default=280)
    ap.add_argument("--kill-one", action="store_true",
                    help="instead: R runners, one killed with SIGKILL a third of the way in; "
                         "how long until every job is settled")
    a = ap.parse_args()
    deadline = fleetlib.Deadline(a.time)
    work = fleetlib.temp_dir("mparse-fleet-runners-")
    failures = []
    if a.kill_one:
        for rep in range(a.reps):
            res = one_run(a, a.runners, deadline, work, kill=True)
            if res["status"]["done"] != a.devices:
                failures.append(f"not every job done after the kill: {res['status']}")
            print(f"rep {rep + 1}: {a.runners} runners, one killed a third of the way in: every "
                  f"job settled {res['after_kill_s']:.1f} s after the kill ({res['secs']:.1f} s "
                  f"from the first seal); {res['sent']} acknowledgements sent, "
                  f"{res['device_rows']} device-row transactions; "
                  f"{[(s['received'], s['applied'], s['replayed']) for s in res['per_runner']]}")
        for f in failures:
            print("FAILED:", f)
        return 1 if failures else 0
    ratios = []
    results = []
    for rep in range(a.reps):
        pair = {}
        for r in (1, a.runners):
            res = one_run(a, r, deadline, work)
            pair[r] = res
            results.append(res)
            st = res["status"]
            if st["done"] != a.devices:
                failures.append(f"{r} runner(s): not every job done: {st}")
            if res["rows_per_ack"] > 1.05:
                failures.append(f"{r} runner(s): {res['rows_per_ack']:.3f} device-row "
                                f"transactions per acknowledgement")
            print(f"rep {rep + 1}, {r} runner(s): {res['rate']:.0f} jobs/s ({res['secs']:.2f} s "
                  f"from the first seal to the last settle, {res['wall']:.2f} s wall), "
                  f"{res['sent']} acknowledgements sent, {res['device_rows']} device-row "
                  f"transactions: {res['rows_per_ack']:.3f} per acknowledgement; CPU s in the "
                  f"run: broker {res['broker_cpu']:.1f}, simulator {res['sim_cpu']:.1f}, "
                  f"PostgreSQL {res['pg_cpu']:.1f}, runners {res['runner_cpu']:.1f}; "
                  f"{[(s['routing'], s['received'], s['applied'], s['replayed']) for s in res['per_runner']]}")
        ratios.append(pair[a.runners]["rate"] / pair[1]["rate"])
    print(f"{a.devices} devices on PostgreSQL, one mosquitto: {a.runners} runners / one = "
          f"{statistics.median(ratios):.2f} (median of {[round(x, 2) for x in ratios]}); "
          f"device-row transactions per acknowledgement with {a.runners}: "
          f"{max(r['rows_per_ack'] for r in results if r['runners'] == a.runners):.3f} (most)")
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(fleetlib.finish(main()))
