"""The whole chain with real parts: mparse_send -> a broker -> mparse_modem
(the emulated modem, on the firmware's UART) -> the device firmware under QEMU
(microbit, its record in the nRF51's flash through the NVMC) -> its
acknowledgements back the same way -> status.

    fleet_firmware.py BROKER SEND MODEM FIRMWARE [--devices N] [--commands N]
                      [--faults]

BROKER is mosquitto or rabbitmq. Each device gets its provisioning image from
`mparse_send export-key --image`, loaded with QEMU's -device loader. While the
commands are sent, the test resets QEMUs at random moments through QEMU's
monitor and kills and restarts `run`; a rotation midway moves every device to
its next key. With --faults the modems drop and flip bytes and fail
publishes at a rate.

From the firmware's own log (semihosting): no command runs twice, none runs
that was not sent. From status: every job ends done or refused, or unknown
(where a reset struck while the device was acting, the device answered a
pending counter after a reset, or the restarted sender's counter floor left an
older job unprovable; at most a quarter of them), none is lost, and every
done job ran and every refused one was refused by the application, per the
log.
"""
import argparse
import os
import pathlib
import random
import re
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fleetlib  # noqa: E402
from fleetlib import Deadline, free_port, skip, stop  # noqa: E402

REFUSED_CMD = 0x7F  # the command the firmware's application refuses
IMAGE_ADDR = 0x3F000  # where the firmware reads its keys and identity
RUN_LINE = re.compile(r"^(RUN|APP_REFUSED) v=(\d+) c=(\d+) cmd=(\d+)")


class Firmware:
    """One device: QEMU running the firmware with its image, and its modem."""

    def __init__(self, work, name, firmware, image, modem_exe, broker, fault_args, deadline):
        self.work = work
        self.name = name
        self.log_path = work / f"{name}.semihosting"
        self.monitor_path = work / f"{name}.monitor"
        # The modem listens first and QEMU connects to it as it starts, so that
        # no byte the firmware writes at boot is lost.
        self.modem_log = work / f"{name}.modem"
        self.modem = subprocess.Popen(
            [modem_exe, "--uart", "listen:0", "--broker", broker,
             "--log", str(self.modem_log), "--seed", str(random.randrange(1 << 30)),
             *fault_args],
            stdout=subprocess.PIPE, stderr=open(work / f"{name}.modem.err", "wb"), text=True)
        line = self.modem.stdout.readline().split()
        if len(line) != 2 or line[0] != "listening":
            stop([self.modem])
            raise SystemExit(f"FAILED: the modem of {name} did not listen: {line}")
        self.qemu_log = open(self.log_path, "wb")
        self.qemu = subprocess.Popen(
            ["qemu-system-arm", "-M", "microbit", "-display", "none", "-kernel", str(firmware),
             "-device", f"loader,file={image},addr={IMAGE_ADDR:#x}",
             "-semihosting-config", "enable=on,target=native",
             "-serial", f"tcp:{line[1]}",
             "-monitor", f"unix:{self.monitor_path},server=on,wait=off"],
            stdout=self.qemu_log, stderr=subprocess.STDOUT)
        for _ in range(100):
            if self.monitor_path.exists():
                break
            time.sleep(0.05)
        self.resets = 0

    def reset(self):
        """A reset through QEMU's monitor, wherever the firmware is."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(str(self.monitor_path))
            s.sendall(b"system_reset\n")
            time.sleep(0.1)
        self.resets += 1

    def lines(self):
        return self.log_path.read_text(errors="replace").splitlines()

    def stop(self):
        stop([self.modem, self.qemu])


def run_log(device, lines):
    """(version, counter) -> how many times the firmware acted on it, and how."""
    acted = {}
    for line in lines:
        m = RUN_LINE.match(line)
        if m:
            key = (int(m.group(2)), int(m.group(3)))
            acted.setdefault(key, []).append(m.group(1))
    return acted


def check(tools, devices, job_ids, rotated):
    failures = []
    sealed = {}
    states = {}
    for job_id in job_ids:
        j = tools.job(job_id)
        states[j["state"]] = states.get(j["state"], 0) + 1
        sealed[job_id] = j
        if j["state"] not in ("done", "refused", "unknown"):
            failures.append(f"job {job_id} ended {j['state']}")
    resets = sum(d.resets for d in devices)
    unknown = states.get("unknown", 0)
    for d in devices:
        acted = run_log(d.name, d.lines())
        for key, how in acted.items():
            if len(how) > 1:
                failures.append(f"{d.name}: command {key} ran {len(how)} times")
        mine = {(j["key_version"], j["counter"]): j for j in sealed.values()
                if j["device"] == d.name}
        for key in acted:
            if key not in mine:
                failures.append(f"{d.name}: ran {key}, which the sender never sealed")
        for key, j in mine.items():
            how = acted.get(key)
            if j["state"] == "done" and how != ["RUN"]:
                failures.append(f"{d.name}: job {j['job']} done, the log shows {how}")
            if j["state"] == "refused" and how != ["APP_REFUSED"]:
                failures.append(f"{d.name}: job {j['job']} refused, the log shows {how}")
    if rotated:
        for d in devices:
            if not any(line.startswith("KEY switched to 2") for line in d.lines()):
                failures.append(f"{d.name}: never switched to key 2")
    # Unknown is honest (a reset while acting, the pending counter answered
    # after a reset, or a restarted sender's floor leaving older jobs
    # unprovable), but a quarter of the jobs unknown means the proof is lost.
    if unknown > len(job_ids) // 4:
        failures.append(f"{unknown} of {len(job_ids)} jobs unknown ({resets} resets)")
    print(f"jobs: {states}; resets: {resets}; devices: {len(devices)}")
    return failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("broker", choices=["mosquitto", "rabbitmq"])
    p.add_argument("send")
    p.add_argument("modem")
    p.add_argument("firmware")
    p.add_argument("--devices", type=int, default=5)
    p.add_argument("--commands", type=int, default=40)
    p.add_argument("--faults", action="store_true")
    p.add_argument("--seconds", type=int, default=240)
    a = p.parse_args()
    if shutil.which("qemu-system-arm") is None:
        skip("qemu-system-arm is not installed (Debian package qemu-system-arm)")
    if not os.path.exists(a.firmware):
        skip(f"no firmware at {a.firmware} (arm-none-eabi-gcc missing?)")
    deadline = Deadline(a.seconds)
    random.seed(20270103)
    # A short lead: the sender's wait after each connection to its store (lead
    # / 4 s) stays short, and bursts above the clock floor stay small.
    os.environ["MPARSE_FLEET_TEST_LEAD"] = "16"

    work = fleetlib.temp_dir("mparse-fleet-firmware-")
    broker = (fleetlib.Mosquitto(work, deadline) if a.broker == "mosquitto"
              else fleetlib.RabbitMQ(work, deadline))
    tools = fleetlib.Tools(a.send, None, f"sqlite:{work}/fleet.db", work, deadline)
    devices = []
    runner = None
    fault_args = (["--drop-byte-rate", "0.001", "--flip-byte-rate", "0.001",
                   "--publish-fail-rate", "0.15", "--prompt-never-rate", "0.05",
                   "--drop-connection-after", "25"] if a.faults else [])
    try:
        tools.send("init", "--master-key-file", tools.master)
        names = [f"fw-{i}" for i in range(a.devices)]
        tools.send("add-device", *names)
        for name in names:
            image = work / f"{name}.img"
            tools.send("export-key", name, "--master-key-file", tools.master, "--image", image,
                       "--broker", broker.address())
            devices.append(Firmware(work, name, a.firmware, image, a.modem, broker.address(),
                                    fault_args, deadline))
        runner = tools.run(broker.address(), until_idle=False)
        job_ids = []
        rotated = False
        for round_no in range(a.commands):
            for name in names:
                cmd = REFUSED_CMD if random.random() < 0.1 else 0x21
                got = tools.send("send", name, "--cmd", cmd, "--flags", 0, "--body", f"{round_no:02x}")
                job_ids += [int(x) for x in got.stdout.split()]
            if round_no == a.commands // 2:
                for name in names:
                    tools.send("rotate", name)
                rotated = True
            if random.random() < 0.15:
                random.choice(devices).reset()
            if round_no == a.commands // 3:
                stop([runner])  # the sender killed mid-run, then started again
                runner = tools.run(broker.address(), until_idle=False)
            time.sleep(random.uniform(0.05, 0.25))
        stop([runner])
        runner = None
        status = tools.wait_idle(broker.address(), deadline_s=min(120, deadline.left()))
        if status != 0:
            raise SystemExit(f"FAILED: run --until-idle ended with status {status}")
        failures = check(tools, devices, job_ids, rotated)
        if a.faults:
            injected = sum(d.modem_log.read_text().count("a failure injected") for d in devices)
            print(f"publishes failed by the modems: {injected}")
            if injected == 0:
                failures.append("the modems injected no failed publish: the faults run tested none")
    finally:
        if runner is not None:
            stop([runner])
        for d in devices:
            d.stop()
        broker.stop()
    for f in failures:
        print(f"FAILED: {f}")
    if failures:
        return 1
    print("PASSED: no command ran twice or unsent; every job ended done, refused or unknown, "
          "each as the firmware's log shows")
    return fleetlib.finish(0)


if __name__ == "__main__":
    sys.exit(main())
