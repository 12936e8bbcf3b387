#!/usr/bin/env python3
"""Crash injection: `mparse_send run` killed with SIGKILL at random moments
and at each of its steps (after allocating, after the commit, mid-publish,
after publishing, while recording an acknowledgement), while commands are
queued to simulated devices that reboot at random points (some between
writing their record and acting) and the broker (with persistence) restarts
once. With several runners, each is also killed while it takes over a dead
runner's devices (taking that runner's leases, or draining its broker
session) and right after, and a killed runner stays dead for a while so that
the others take over; the acknowledgements are split by shared subscriptions
or by leases (--acks). Then the simulator's log must show no command run twice and no counter
sealed twice, every job must end done, refused or unknown as the log says, and
every command must have run once but those its device could not vouch for
(it restarted while acting on it, or a reboot's floor made it too old to
judge), which are counted apart and shown unknown.

    fleet_crash.py SEND SIM [--store sqlite|postgres] [--senders N] [--devices N]
                   [--commands N] [--kills N] [--answer-interval-ms MS] [--seed S]
                   [--acks shared|leases] [--lease-ms MS] [--restart-delay S]

The default is the reduced form CI runs; the full one:
    --devices 50 --commands 1000 --kills 60 --answer-interval-ms 60000
"""
import argparse
import collections
import os
import pathlib
import random
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fleetlib  # noqa: E402

STEPS = ["after-allocate", "after-commit", "mid-publish", "after-publish", "mid-ack"]
# With several runners, also while one takes over a dead one's devices: while
# taking its leases (or, with shared subscriptions, draining its broker
# session) and once it has.
TAKEOVER_STEPS = ["mid-takeover", "after-takeover"]
REFUSED_CMD = 0x7F


class Senders:
    """Keeps N run processes alive, killing each at a random moment or at a
    step, until told to stop; counts the kills."""

    def __init__(self, tools, broker, n, rng, kills, steps, restart_delay, env):
        self.tools = tools
        self.steps = steps
        self.restart_delay = restart_delay
        self.env = env
        self.dead_since = [0.0] * n
        self.delay = [0.0] * n
        self.broker = broker
        self.rng = rng
        self.kills = kills
        self.kills_left = kills
        self.lock = threading.Lock()
        self.procs = [None] * n
        self.plans = [None] * n
        self.started = [0.0] * n
        self.by_step = collections.Counter()
        self.random_kills = 0
        self.next_step = 0
        self.next_takeover = 0
        self.stopped = False
        # When the broker came back from its restart: a run started before
        # then may have found it down at its first connect.
        self.broker_back_at = 0.0

    def plan(self):
        """A step crash half the time (the steps in turn; with several runners
        a takeover step besides, now and then), else a kill by timer. The
        step that killed a run is read from its stderr."""
        missing = [s for s in STEPS if self.by_step[s] == 0]
        takeover = [s for s in self.steps[len(STEPS):] if self.by_step[s] == 0]
        if self.rng.random() < (0.75 if missing or takeover else 0.5):
            # The steps no run has died at yet first, then all in turn.
            step = (missing or STEPS)[self.next_step % len(missing or STEPS)]
            self.next_step += 1
            crash = f"{step}:{self.rng.randint(1, 2 if missing else 4)}"
            if len(self.steps) > len(STEPS) and (takeover or self.rng.random() < 0.3):
                pool = takeover or TAKEOVER_STEPS
                extra = pool[self.next_takeover % len(pool)]
                self.next_takeover += 1
                crash += f",{extra}:{self.rng.randint(1, 2)}"
            return ("step", crash, None)
        return ("timer", None, self.rng.uniform(0.3, 2.5))

    def start(self, i):
        kind, step, value = self.plans[i] = self.plan()
        env = dict(self.env)
        if kind == "step":
            env["MPARSE_FLEET_CRASH"] = step
        self.procs[i] = self.tools.run(self.broker.address(), until_idle=False, env=env)
        self.started[i] = time.monotonic()

    def tick(self):
        """Restarts what died, kills what is due; False once the kills are spent."""
        with self.lock:
            for i, p in enumerate(self.procs):
                if p is None:
                    # A runner left dead for a while: the others take over
                    # its devices (its leases run out) before it is back.
                    waited = time.monotonic() - self.dead_since[i]
                    if self.more_kills() and waited >= self.delay[i]:
                        self.start(i)
                    continue
                kind, step, value = self.plans[i]
                age = time.monotonic() - self.started[i]
                if p.poll() is not None:
                    said = p.stderr.read()
                    where = [line.split("crash point ", 1)[1].strip()
                             for line in said.splitlines() if "crash point " in line]
                    if p.returncode == -signal.SIGKILL and kind == "step" and where:
                        self.by_step[where[-1]] += 1
                        self.kills_left -= 1
                    elif p.returncode != -signal.SIGKILL and not self.met_restart(i, said):
                        raise SystemExit(f"FAILED: run ended by itself with status "
                                         f"{p.returncode}: {said}")
                    self.died(i)
                elif (kind == "timer" and age >= value) or age >= 6:
                    p.send_signal(signal.SIGKILL)
                    p.wait()
                    self.random_kills += 1
                    self.kills_left -= 1
                    self.died(i)
            return self.more_kills() or any(p is not None for p in self.procs)

    def met_restart(self, i, said):
        """A run that started before the broker came back and found it down at
        its first connect: the tool's documented refusal (status 2), not a
        fault of the run; it is started again like a killed one."""
        return (self.procs[i].returncode == 2 and "cannot reach the broker" in said
                and self.started[i] <= self.broker_back_at)

    def more_kills(self):
        """The kills asked for, and up to as many again while a step has not
        killed a run yet."""
        missing = any(self.by_step[s] == 0 for s in self.steps)
        return self.kills_left > 0 or (missing and self.kills_left > -self.kills)

    def died(self, i):
        self.procs[i] = None
        self.dead_since[i] = time.monotonic()
        self.delay[i] = self.rng.uniform(0, self.restart_delay) if self.restart_delay else 0

    def stop(self):
        with self.lock:
            fleetlib.stop([p for p in self.procs if p is not None])
            self.procs = [None] * len(self.procs)


def queue_commands(tools, devices, total, rng, stop_at, senders):
    """Queues `total` jobs in small batches, each batch with a body of its own
    so that the log tells the jobs apart, paced to end with the kills; returns
    {job id: (device, body, cmd)}."""
    jobs = {}
    batch = 0
    while len(jobs) < total:
        done = 1 - senders.kills_left / senders.kills
        if len(jobs) >= total * min(1.0, done * 1.25 + 0.05):
            time.sleep(0.05)
            continue
        batch += 1
        ids = rng.sample(devices, min(len(devices), rng.randint(1, 8), total - len(jobs)))
        cmd = REFUSED_CMD if rng.random() < 0.03 else 0x01
        body = f"{batch:04x}"
        out = tools.send("send", *ids, "--cmd", cmd, "--flags", 0, "--body", body).stdout.split()
        for job_id, dev in zip(out, ids):
            jobs[int(job_id)] = (dev, body, cmd)
        time.sleep(rng.uniform(0, 0.08))
        if time.monotonic() > stop_at:
            break
    return jobs


def verify(tools, jobs, events):
    failures = []
    runs = collections.Counter((e["dev"], e["body"]) for e in events if e["ev"] == "run")
    refusals = collections.Counter((e["dev"], e["body"]) for e in events
                                   if e["ev"] == "app_refused")
    by_counter = collections.Counter((e["dev"], e["v"], e["c"]) for e in events
                                     if e["ev"] in ("run", "app_refused"))
    tags = collections.defaultdict(set)
    for e in events:
        if e["ev"] == "open":
            tags[(e["dev"], e["v"], e["c"])].add(e["tag"])
    unknown_answers = {(e["dev"], e["v"], e["c"]) for e in events
                       if e["ev"] == "ack" and e["result"] == 2 and not e.get("lost")}
    pending_at_boot = {(e["dev"], e["v"], e["pending"]) for e in events
                       if e["ev"] == "boot" and e.get("pending")}
    twice = [k for k, n in list(runs.items()) + list(by_counter.items()) if n > 1]
    if twice:
        failures.append(f"commands run twice: {twice[:5]}")
    resealed = [k for k, t in tags.items() if len(t) > 1]
    if resealed:
        failures.append(f"counters sealed twice: {resealed[:5]}")
    tally = collections.Counter()
    figures = collections.Counter({"done or refused, not run": 0, "expired, run": 0})
    for job_id, (dev, body, cmd) in sorted(jobs.items()):
        j = tools.job(job_id)
        key = (dev, j["key_version"], j["counter"])
        ran = runs[(dev, body)]
        refused = refusals[(dev, body)]
        state = j["state"]
        if state == "done":
            ok = ran == 1 and refused == 0
        elif state == "refused":
            ok = refused == 1 and ran == 0 and cmd == REFUSED_CMD
        elif state == "unknown":
            # Unknown claims nothing; the tally says why, as the log and the
            # history show it.
            history = " ".join(h["what"] for h in j["history"])
            ok = ran + refused <= 1
            why = ("pending at a boot" if key in pending_at_boot else
                   "too old after a reboot" if key in unknown_answers else
                   "below a resumed window" if "above the" in history or "floor" in history else
                   "left the window unproven" if "fell below" in history else
                   "other")
            tally[f"unknown, {'ran' if ran + refused else 'not run'}, {why}"] += 1
        elif state == "expired":
            ok = ran + refused == 0
        else:
            ok = False
        tally[state] += 1
        if state in ("done", "refused") and ran + refused == 0:
            figures["done or refused, not run"] += 1
        if state == "expired" and ran + refused > 0:
            figures["expired, run"] += 1
        if not ok:
            failures.append(f"job {job_id} ({dev}, counter {j['counter']}): {state}, ran {ran}, "
                            f"refused {refused}; history {[h['what'] for h in j['history']]}")
        elif state not in ("unknown", "expired") and ran + refused == 0:
            failures.append(f"job {job_id} never ran but is {state}")
    return failures, tally, figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("send")
    ap.add_argument("sim")
    ap.add_argument("--store", choices=["sqlite", "postgres"], default="sqlite")
    ap.add_argument("--senders", type=int, default=1)
    ap.add_argument("--devices", type=int, default=10)
    ap.add_argument("--commands", type=int, default=150)
    ap.add_argument("--kills", type=int, default=12)
    ap.add_argument("--answer-interval-ms", type=int, default=5000)
    ap.add_argument("--reboot-rate", type=float, default=0.05)
    ap.add_argument("--seed", type=int, default=20270101)
    ap.add_argument("--time", type=int, default=280)
    ap.add_argument("--acks", choices=["shared", "leases"], default=None,
                    help="how the runners split the acknowledgements (default: the broker's)")
    ap.add_argument("--lease-ms", type=int, default=1500,
                    help="the runners' lease time (a dead runner's devices are taken over "
                         "once it has run out)")
    ap.add_argument("--restart-delay", type=float, default=None,
                    help="a killed runner is started again after up to this many seconds "
                         "(default: 2.5 lease times with several runners, else at once)")
    a = ap.parse_args()
    if a.restart_delay is None:
        a.restart_delay = 2.5 * a.lease_ms / 1000 if a.senders > 1 else 0
    run_env = dict(os.environ, MPARSE_FLEET_TEST_LEASE_MS=str(a.lease_ms))
    if a.acks:
        run_env["MPARSE_FLEET_ACKS"] = a.acks
    steps = STEPS + (TAKEOVER_STEPS if a.senders > 1 else [])
    deadline = fleetlib.Deadline(a.time)
    rng = random.Random(a.seed)
    work = fleetlib.temp_dir("mparse-fleet-crash-")
    pg = fleetlib.Postgres(deadline) if a.store == "postgres" else None
    broker = fleetlib.Mosquitto(work, deadline, persistence=True)
    url = pg.new_database() if pg else f"sqlite:{work / 'fleet.db'}"
    tools = fleetlib.Tools(a.send, a.sim, url, work, deadline)
    senders = None
    sim = None
    log = work / "sim.log"
    start = time.monotonic()
    try:
        tools.send("init", "--master-key-file", tools.master)
        devices = [f"d{i}" for i in range(a.devices)]
        tools.send("add-device", *devices)
        # Each sender's session, so that the broker keeps the devices' boots for it.
        firsts = [tools.run(broker.address(), env=run_env) for _ in range(a.senders)]
        for p in firsts:
            p.wait(timeout=deadline.left())
        sim = tools.sim(broker.address(), log, "--devices", a.devices, "--prefix", "d",
                        "--scheme", "mixed:4", "--reboot-rate", a.reboot_rate, "--seed", a.seed,
                        "--answer-interval-ms", a.answer_interval_ms, "--boot-ms", 150)
        senders = Senders(tools, broker, a.senders, rng, a.kills, steps, a.restart_delay,
                          run_env)
        feeder_out = {}
        stop_at = time.monotonic() + deadline.left() * 0.6
        # A daemon, so that a failure reported meanwhile ends the test at once.
        feeder = threading.Thread(daemon=True, target=lambda: feeder_out.update(
            queue_commands(tools, devices, a.commands, random.Random(a.seed + 1), stop_at,
                           senders)))
        feeder.start()
        restarted = False
        while senders.tick():
            if not restarted and senders.kills_left <= a.kills // 2:
                with senders.lock:
                    broker.restart()
                    senders.broker_back_at = time.monotonic()
                restarted = True
            deadline.left()
            time.sleep(0.05)
        feeder.join(timeout=deadline.left())
        senders.stop()
        jobs = feeder_out
        if len(jobs) < a.commands:
            raise SystemExit(f"FAILED: only {len(jobs)} of {a.commands} jobs were queued in time")
        finals = [tools.run(broker.address(), env=run_env) for _ in range(a.senders)]
        for p in finals:
            try:
                p.wait(timeout=deadline.left() - 20)
            except subprocess.TimeoutExpired:
                fleetlib.stop(finals)
                raise SystemExit(f"FAILED: the final run did not end: {tools.status()}")
            if p.returncode != 0:
                raise SystemExit(f"FAILED: the final run: status {p.returncode} {p.stderr.read()}")
        status = tools.status()
        fleetlib.stop([sim])
        sim = None
        events = fleetlib.read_log(log)
        failures, tally, figures = verify(tools, jobs, events)
        if status["waiting"] or status["in_flight"] or status["expiring"] or status["expired"]:
            failures.append(f"jobs left unsettled: {status}")
        missed = [s for s in steps if senders.by_step[s] == 0]
        if missed:
            failures.append(f"no run died at {missed}")
        reboots = sum(1 for e in events if e["ev"] == "reboot")
        for f in failures[:30]:
            print("FAILED:", f)
        print(f"crash injection ({a.store}, {a.senders} sender{'s' if a.senders > 1 else ''}"
              f"{', acknowledgements by ' + a.acks if a.acks else ''}): "
              f"{len(jobs)} jobs to {a.devices} devices in {time.monotonic() - start:.0f} s; "
              f"run killed {sum(senders.by_step.values()) + senders.random_kills} times "
              f"({senders.random_kills} at random moments, at the steps "
              f"{dict(senders.by_step)}); 1 broker restart; {reboots} device reboots; "
              f"jobs {dict(sorted(tally.items()))}; jobs shown done or refused that the log "
              f"does not show run: {figures['done or refused, not run']}; expired jobs it shows "
              f"run: {figures['expired, run']}")
        return 1 if failures else 0
    finally:
        if senders is not None:
            senders.stop()
        fleetlib.stop([sim])
        broker.stop()
        if pg is not None:
            pg.stop()


if __name__ == "__main__":
    sys.exit(fleetlib.finish(main()))
