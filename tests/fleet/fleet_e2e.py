#!/usr/bin/env python3
"""The fleet sender end to end: mparse_send and mparse_fleet_sim through a
private broker, the simulator's log read back.

    fleet_e2e.py walkthrough SEND SIM        init to status, rotation, refusals, expiry
    fleet_e2e.py anchors SEND SIM FRAME      each anchor failure of fleet senders, as a test
    fleet_e2e.py rabbitmq SEND SIM           the walkthrough's core against RabbitMQ's MQTT
                                             plugin (MQTT 3.1.1: no message expiry)

Every process is bounded in time and stopped at the end, on failure too;
brokers listen on 127.0.0.1 only, PostgreSQL on a Unix socket in a temporary
folder.
"""
import collections
import os
import pathlib
import shutil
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
    return ok


def runs_of(events):
    """(device, version, counter) -> how often the device ran it."""
    return collections.Counter((e["dev"], e["v"], e["c"]) for e in events if e["ev"] == "run")


def tags_of(events):
    """(device, version, counter) -> the distinct sealings the device saw."""
    tags = collections.defaultdict(set)
    for e in events:
        if e["ev"] == "open":
            tags[(e["dev"], e["v"], e["c"])].add(e["tag"])
    return tags


def check_log(events, what):
    twice = [k for k, n in runs_of(events).items() if n > 1]
    check(not twice, f"{what}: commands ran twice: {twice[:5]}")
    resealed = [k for k, t in tags_of(events).items() if len(t) > 1]
    check(not resealed, f"{what}: counters sealed twice: {resealed[:5]}")


def stop_sim(sim, log):
    fleetlib.stop([sim])
    return fleetlib.read_log(log)


def new_fleet(args, name, deadline, url=None):
    work = fleetlib.temp_dir(f"mparse-fleet-{name}-")
    tools = fleetlib.Tools(args[0], args[1], url or f"sqlite:{work / 'fleet.db'}", work, deadline)
    tools.send("init", "--master-key-file", tools.master)
    return tools


def walkthrough(args, deadline, broker=None, rabbit=False):
    """init, add-device, export-key, the simulator on the exported keys, send,
    run --until-idle, status; then a refusal, a rotation and an expiry."""
    tools = new_fleet(args, "walk", deadline)
    own_broker = broker is None
    broker = broker or fleetlib.Mosquitto(tools.work, deadline)
    sim = None
    try:
        ids = ["pump-1", "pump-2", "pump-3"]
        tools.send("add-device", *ids, "valve-9")  # valve-9 never comes online
        device_args = []
        for i in ids:
            for v in (1, 2):
                tools.send("export-key", i, "--master-key-file", tools.master, "--out",
                           tools.work / f"{i}.v{v}.key", "--version", v)
            device_args += ["--device", f"{i}:{tools.work / f'{i}.v1.key'}:{tools.work / f'{i}.v2.key'}"]
        log = tools.work / "sim.log"
        sim = subprocess.Popen([tools.sim_exe, "--broker", broker.address(), "--log", str(log),
                                *device_args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        check(sim.stdout.readline().strip() == "ready", "the simulator did not start")
        first = tools.send("send", *ids, "--cmd", "0x01", "--flags", "0x80", "--body",
                           "0100226400").stdout.split()
        refused = tools.send("send", "pump-2", "--cmd", "0x7F", "--flags", "0").stdout.split()
        late = tools.send("send", "valve-9", "--cmd", "1", "--flags", "0", "--expires", "6")
        late = late.stdout.split()
        run = tools.run(broker.address())
        # valve-9's job keeps it from being idle until it is no longer in flight.
        run.wait(timeout=deadline.left())
        err = run.stderr.read()
        check(run.returncode == 0, f"run --until-idle: status {run.returncode} {err}")
        check(("MQTT 3.1.1" in err) == rabbit, f"run on the broker's protocol: {err!r}")
        status = tools.status()
        check(status["done"] == 3 and status["refused"] == 1 and status["waiting"] == 0 and
              status["in_flight"] == 0, f"status after the first run: {status}")
        for j in first:
            check(tools.job(j)["state"] == "done", f"job {j}: {tools.job(j)}")
        check(tools.job(refused[0])["state"] == "refused", "the application's refusal")
        # Past its deadline: expiring, no longer sent. The broker's expiry of its
        # copies (and the margin) passing proves nothing (valve-9 may have
        # received one just before): it stays expiring, never "expired".
        time.sleep(13)
        run = tools.run(broker.address(), until_idle=False)
        time.sleep(3)
        fleetlib.stop([run])
        late_state = tools.job(late[0])["state"]
        check(late_state == "expiring", f"a job past its deadline is {late_state}, not expiring")

        tools.send("rotate", "pump-3")
        # valve-9's copy of the fleet-wide command expires (it never comes online).
        again = tools.send("send", "--all", "--cmd", "0x02", "--flags", "0", "--expires",
                           "5").stdout.split()
        # On a terminal, run shows its progress.
        status_code, shown = fleetlib.on_a_terminal(
            [tools.send_exe, "--store", tools.url, "run", "--broker", broker.address(),
             "--master-key-file", str(tools.master), "--until-idle"], deadline)
        check(status_code == 0, f"run after the rotation: {shown[-300:]}")
        check("in flight" in shown and "done" in shown, f"no progress on a terminal: {shown!r}")
        counters = {}
        for j in first + again[:3]:
            job = tools.job(j)
            counters[(job["device"], job["key_version"], job["cmd"])] = job["counter"]
        for j in again[:3]:
            job = tools.job(j)
            check(job["state"] == "done", f"job {j} after the rotation: {job}")
            if job["device"] == "pump-3":
                check(job["key_version"] == 2, f"pump-3's job after the rotation: {job}")
        events = stop_sim(sim, log)
        sim = None
        check_log(events, "walkthrough")
        check(any(e["ev"] == "switch" and e["dev"] == "pump-3" and e["v"] == 2 for e in events),
              "pump-3 did not move to key 2")
        runs = runs_of(events)
        check(runs[("pump-1", 1, counters[("pump-1", 1, 1)])] == 1 and
              runs[("pump-3", 2, counters[("pump-3", 2, 2)])] == 1, f"runs: {dict(runs)}")
        print(f"walkthrough ({'RabbitMQ' if rabbit else 'mosquitto'}): {status}; the late job "
              f"{late_state}; pump-3 rotated to key 2")
    finally:
        fleetlib.stop([sim])
        if own_broker:
            broker.stop()


def capture(broker, topic, count, deadline):
    """mosquitto_sub printing topic and hex payload of the next count messages."""
    host, port = broker.address().split(":")
    return subprocess.Popen(["mosquitto_sub", "-h", host, "-p", port, "-q", "1", "-t", topic,
                             "-C", str(count), "-W", str(int(min(60, deadline.left()))), "-F",
                             "%t %x"], stdout=subprocess.PIPE, text=True)


def publish_hex(broker, topic, payload_hex, deadline):
    host, port = broker.address().split(":")
    subprocess.run(["mosquitto_pub", "-h", host, "-p", port, "-q", "1", "-t", topic, "-s"],
                   input=bytes.fromhex(payload_hex), check=True, timeout=deadline.left())


def anchor_two_senders(args, deadline, broker, pg):
    """Two operators queue to one device at once, and two run processes seal
    for it (on PostgreSQL where installed): no counter twice, each once."""
    url = pg.new_database() if pg else None
    tools = new_fleet(args, "two", deadline, url)
    tools.send("add-device", "d0")
    log = tools.work / "sim.log"
    sim = tools.sim(broker.address(), log, "--devices", 1, "--prefix", "d", client_id="sim-two")
    runs = []
    try:
        queue = [subprocess.Popen([tools.send_exe, "--store", tools.url, "send", *["d0"] * 40,
                                   "--cmd", "1", "--flags", "0", "--body", f"{k:02x}"],
                                  stdout=subprocess.PIPE, text=True) for k in range(2)]
        runs = [tools.run(broker.address(), until_idle=False) for _ in range(2)]
        ids = []
        for q in queue:
            out, _ = q.communicate(timeout=deadline.left())
            check(q.returncode == 0, "a concurrent send failed")
            ids += out.split()
        check(len(set(ids)) == 80, f"job ids handed out twice: {len(set(ids))} of 80")
        end = time.monotonic() + 40
        while tools.status()["done"] < 80 and time.monotonic() < end:
            time.sleep(0.3)
        status = tools.status()
        check(status["done"] == 80, f"two senders: {status}")
    finally:
        fleetlib.stop(runs)
        events = stop_sim(sim, log)
    check_log(events, "two senders")
    counters = sorted(c for (_, _, c) in runs_of(events))
    check(len(counters) == 80 and len(set(counters)) == 80,
          f"two senders ran counters {counters[:5]}..")
    print(f"anchor: two senders queueing to and sealing for one device "
          f"({'PostgreSQL' if pg else 'SQLite'}): 80 jobs, 80 counters once each")


def anchor_restored_store(args, deadline, broker):
    """A store restored from a copy taken before any command, after the lost
    store had the devices run 10 each: the restored store's 10 new commands a
    device are sealed above everything the lost one sealed (the floor grew
    while run waited after connecting), so they run, and none is done unless
    its own frame ran; no counter is sealed twice."""
    tools = new_fleet(args, "restore", deadline)
    db = tools.work / "fleet.db"
    devices = [f"d{i}" for i in range(5)]
    tools.send("add-device", *devices)
    log = tools.work / "sim.log"
    sim = tools.sim(broker.address(), log, "--devices", 5, "--prefix", "d", client_id="sim-rs")
    try:
        check(tools.wait_idle(broker.address(), 30) == 0, "the first run")
        copy = tools.work / "copy.db"
        with sqlite3.connect(db) as src, sqlite3.connect(copy) as dst:
            src.backup(dst)
        for k in range(10):
            tools.send("send", *devices, "--cmd", "1", "--flags", "0", "--body", f"1{k}")
        check(tools.wait_idle(broker.address(), 60) == 0, "the run on the store later lost")
        for suffix in ("", "-wal", "-shm"):
            pathlib.Path(f"{db}{suffix}").unlink(missing_ok=True)
        shutil.copy(copy, db)
        os.chmod(db, 0o600)
        restored = []
        for k in range(10):
            restored += tools.send("send", *devices, "--cmd", "1", "--flags", "0", "--body",
                                   f"2{k}").stdout.split()
        check(tools.wait_idle(broker.address(), 60) == 0, "the run on the restored store")
        jobs = [tools.job(j) for j in restored]
        status = tools.status()
    finally:
        events = stop_sim(sim, log)
    twice = [k for k, n in runs_of(events).items() if n > 1]
    check(not twice, f"restored store: commands ran twice: {twice}")
    resealed = sorted(k for k, t in tags_of(events).items() if len(t) > 1)
    check(not resealed, f"restored store: counters sealed twice: {resealed[:5]}")
    runs = runs_of(events)
    false_done = [j for j in jobs if j["state"] == "done" and
                  runs[(j["device"], j["key_version"], j["counter"])] != 1]
    check(not false_done, f"restored store: done but not run: {false_done[:3]}")
    check([j["state"] for j in jobs] == ["done"] * 50,
          f"restored store: {collections.Counter(j['state'] for j in jobs)}")
    check(len(runs) == 100, f"restored store: {len(runs)} of 100 commands ran")
    check(status["stale"] == [], f"a device flagged stale: {status}")
    print("anchor: a store restored from a copy taken before any command: its 50 new jobs "
          "sealed above the lost store's counters, each run and done; no counter sealed twice")


def anchor_lost_acks_with_expiry(args, deadline, broker):
    """10 devices, jobs expiring after 4 s, half the acknowledgements lost: the
    window each later acknowledgement carries shows what ran. Every job that
    ran ends done; an expired one never ran (the simulator's log)."""
    tools = new_fleet(args, "lostexp", deadline)
    devices = [f"d{i}" for i in range(10)]
    tools.send("add-device", *devices)
    log = tools.work / "sim.log"
    sim = tools.sim(broker.address(), log, "--devices", 10, "--prefix", "d", "--lose-acks", 0.5,
                    "--seed", 11, client_id="sim-le")
    run = None
    try:
        check(tools.wait_idle(broker.address(), 30) == 0, "the first run")
        run = tools.run(broker.address(), until_idle=False)
        short = []
        for k in range(3):
            short += tools.send("send", "--all", "--cmd", "1", "--flags", "0", "--body", f"{k:02x}",
                                "--expires", "4").stdout.split()
            time.sleep(0.5)
        time.sleep(16)  # past every deadline, the broker's expiry and its margin
        # One more command each, kept until answered: its window tells the rest
        # (the same run: its counters follow on, so the earlier ones are still
        # in the window; a new run's would start at the floor, 4 a second on).
        last = tools.send("send", "--all", "--cmd", "1", "--flags", "0", "--body", "ff")
        end = time.monotonic() + 60
        while tools.status()["done"] < 10 and time.monotonic() < end:
            time.sleep(0.3)
        while any(tools.job(j)["state"] != "done" for j in last.stdout.split()):
            check(time.monotonic() < end, "the last commands were not all answered")
            time.sleep(0.3)
        fleetlib.stop([run])
        run = None
        jobs = [tools.job(j) for j in short + last.stdout.split()]
    finally:
        fleetlib.stop([run])
        events = stop_sim(sim, log)
    check_log(events, "lost acknowledgements with expiry")
    runs = runs_of(events)
    lost = sum(1 for e in events if e["ev"] == "ack" and e.get("lost"))
    check(lost > 0, "no acknowledgement was lost: the test tests nothing")
    ran = [j for j in jobs if runs[(j["device"], j["key_version"], j["counter"])] == 1]
    not_done = [j for j in ran if j["state"] != "done"]
    check(not not_done, f"jobs that ran but are not done: {not_done[:3]}")
    false_done = [j for j in jobs if j["state"] == "done" and j not in ran]
    check(not false_done, f"jobs done that never ran: {false_done[:3]}")
    expired_ran = [j for j in jobs if j["state"] == "expired" and j in ran]
    check(not expired_ran, f"expired jobs that ran: {expired_ran[:3]}")
    states = collections.Counter(j["state"] for j in jobs)
    print(f"anchor: {lost} acknowledgements lost, deadlines of 4 s: {len(ran)} of {len(jobs)} "
          f"jobs ran, each done; {dict(states)}; expired that ran: {len(expired_ran)}")


def anchor_rebooted_device(args, deadline, broker):
    """A device storing its window every 8 commands reboots: the sender hears
    its boot, resynchronises, and the next commands run (none refused silently)."""
    tools = new_fleet(args, "reboot", deadline)
    tools.send("add-device", "d0")
    # The sender's session first, so that the broker keeps the device's first
    # boot for it (an every-N device's window starts N up).
    check(tools.wait_idle(broker.address(), 10) == 0, "the first run")
    log = tools.work / "sim.log"
    sim = tools.sim(broker.address(), log, "--devices", 1, "--prefix", "d", "--scheme",
                    "every:8", "--control", client_id="sim-rb")
    try:
        tools.send("send", *["d0"] * 12, "--cmd", "1", "--flags", "0", "--body", "01")
        check(tools.wait_idle(broker.address(), 30) == 0, "the run before the reboot")
        sim.stdin.write("reboot d0\n")
        sim.stdin.flush()
        time.sleep(1)
        nxt = tools.send("send", *["d0"] * 4, "--cmd", "1", "--flags", "0", "--body", "02")
        check(tools.wait_idle(broker.address(), 30) == 0, "the run after the reboot")
        states = [tools.job(j)["state"] for j in nxt.stdout.split()]
        check(states == ["done"] * 4, f"the 4 commands after the reboot: {states}")
    finally:
        events = stop_sim(sim, log)
    check_log(events, "rebooted device")
    check(len(runs_of(events)) == 16, f"rebooted device: {len(runs_of(events))} of 16 ran")
    print("anchor: a device rebooted with its window stored every 8: the 4 commands after it "
          "run")


def anchor_lost_acks(args, deadline, broker):
    """Acknowledgements lost on the way: the copies sent again are answered as
    duplicates, and every job ends done, each command run once."""
    tools = new_fleet(args, "lost", deadline)
    tools.send("add-device", "d0", "d1")
    log = tools.work / "sim.log"
    sim = tools.sim(broker.address(), log, "--devices", 2, "--prefix", "d", "--lose-acks", 0.4,
                    "--seed", 7, client_id="sim-la")
    try:
        for k in range(10):
            tools.send("send", "--all", "--cmd", "1", "--flags", "0", "--body", f"{k:02x}")
        check(tools.wait_idle(broker.address(), 30) == 0, "the run with lost acknowledgements")
        status = tools.status()
        check(status["done"] == 20, f"lost acknowledgements: {status}")
    finally:
        events = stop_sim(sim, log)
    check_log(events, "lost acknowledgements")
    lost = sum(1 for e in events if e["ev"] == "ack" and e.get("lost"))
    check(lost > 0, "no acknowledgement was lost: the test tests nothing")
    check(len(runs_of(events)) == 20, "lost acknowledgements: not every command ran once")
    print(f"anchor: {lost} acknowledgements lost: 20 jobs done, each run once")


def anchor_redelivery_and_foreign_key(args, deadline, broker):
    """A QoS 1 redelivery of a command runs nothing again; a command sealed
    with device A's key for device B is refused by B (bad tag), unanswered;
    acknowledgements replayed, and reflected onto another device's topic,
    change no job."""
    tools = new_fleet(args, "redeliver", deadline)
    tools.send("add-device", "d0", "d1", "d9")  # d9 is not simulated: its job stays in flight
    log = tools.work / "sim.log"
    sim = tools.sim(broker.address(), log, "--devices", 2, "--prefix", "d", client_id="sim-rd")
    cmds = capture(broker, "fleet/+/cmd", 2, deadline)
    acks = capture(broker, "fleet/d0/ack", 1, deadline)
    run = None
    try:
        time.sleep(0.5)
        done = tools.send("send", "d0", "d1", "--cmd", "1", "--flags", "0").stdout.split()
        check(tools.wait_idle(broker.address(), 30) == 0, "the run")
        sent = dict(line.split() for line in cmds.communicate(timeout=deadline.left())[0].split("\n")
                    if line)
        ack_line = acks.communicate(timeout=deadline.left())[0].split()
        publish_hex(broker, "fleet/d0/cmd", sent["fleet/d0/cmd"], deadline)  # the redelivery
        a_key = tools.work / "d0.key"
        tools.send("export-key", "d0", "--master-key-file", tools.master, "--out", a_key)
        forged = subprocess.run([args[2], "--cmd", "1", "--key-file", str(a_key), "--topic",
                                 "fleet/d1/cmd", "--counter", "100"], capture_output=True,
                                check=True, timeout=deadline.left()).stdout
        publish_hex(broker, "fleet/d1/cmd", forged.hex(), deadline)
        waiting = tools.send("send", "d9", "--cmd", "1", "--flags", "0").stdout.split()
        run = tools.run(broker.address(), until_idle=False)
        time.sleep(1.5)
        publish_hex(broker, "fleet/d0/ack", ack_line[1], deadline)  # replayed
        publish_hex(broker, "fleet/d9/ack", ack_line[1], deadline)  # reflected
        publish_hex(broker, "fleet/d9/ack", sent["fleet/d1/cmd"], deadline)  # a command as one
        time.sleep(1.5)
        fleetlib.stop([run])
        run = None
        check([tools.job(j)["state"] for j in done] == ["done", "done"], "the two jobs")
        check(tools.job(waiting[0])["state"] == "in_flight",
              f"a reflected acknowledgement moved d9's job: {tools.job(waiting[0])}")
        # The redelivery's answer is written into the history; the replayed
        # acknowledgement (its uplink counter used) is not.
        history = [h["what"] for h in tools.job(done[0])["history"]]
        check(sum(1 for h in history if h.startswith("acknowledged: run")) == 1 and
              sum(1 for h in history if h.startswith("late acknowledgement")) == 1,
              f"d0's job history: {history}")
    finally:
        fleetlib.stop([run, cmds, acks])
        events = stop_sim(sim, log)
    check_log(events, "redelivery")
    d0 = tools.job(done[0])
    check(runs_of(events)[("d0", 1, d0["counter"])] == 1, "the redelivered command ran again")
    check(any(e["ev"] == "open" and e["dev"] == "d0" and e["result"] == "duplicate"
              for e in events), "the redelivery did not reach d0")
    check(any(e["ev"] == "refused" and e["dev"] == "d1" and e["result"] == "bad tag"
              for e in events), "d1 did not refuse d0's key")
    check(not any(e["ev"] == "ack" and e["dev"] == "d1" and e["c"] == 100 for e in events),
          "d1 answered a frame of another device's key")
    print("anchor: a QoS 1 redelivery refused as a duplicate; device d0's key refused by d1 "
          "(bad tag, no answer); acknowledgements replayed and reflected changed nothing")


def anchors(args, deadline):
    work = fleetlib.temp_dir("mparse-fleet-anchors-")
    broker = fleetlib.Mosquitto(work, deadline)
    pg = None
    try:
        try:
            pg = fleetlib.Postgres(deadline)
        except SystemExit as e:
            if e.code != fleetlib.SKIP_CODE:
                raise
            print("PostgreSQL is not installed: two senders share an SQLite store instead")
        anchor_two_senders(args, deadline, broker, pg)
        anchor_restored_store(args, deadline, broker)
        anchor_rebooted_device(args, deadline, broker)
        anchor_lost_acks(args, deadline, broker)
        anchor_lost_acks_with_expiry(args, deadline, broker)
        anchor_redelivery_and_foreign_key(args, deadline, broker)
    finally:
        broker.stop()
        if pg is not None:
            pg.stop()


def rabbitmq(args, deadline):
    work = fleetlib.temp_dir("mparse-fleet-rabbit-")
    rabbit = fleetlib.RabbitMQ(work, deadline)
    try:
        walkthrough(args, deadline, broker=rabbit, rabbit=True)
    finally:
        rabbit.stop()


def main():
    mode = sys.argv[1]
    args = sys.argv[2:]
    deadline = fleetlib.Deadline(240)
    {"walkthrough": walkthrough, "anchors": anchors, "rabbitmq": rabbitmq}[mode](args, deadline)
    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(fleetlib.finish(main()))
