#!/usr/bin/env python3
"""Idle resets where bytes arrive, measured with real parts: a private mosquitto
on 127.0.0.1, mosquitto_sub printing the modem's notifications, and the
receiver demanding authenticated commands (mparse_monitor --key-file, or the
authenticated firmware under QEMU).

    e2e_idle.py monitor SETTING MONITOR FRAME
    e2e_idle.py firmware SETTING ELF FRAME

SETTING is the form the receiver's assembler is told: either (the only one
today; the modem writes the form without a length field).

Through the broker: an attacker's text payload on a status topic forges a
notification header with a count of 2,147,483,647; 25 genuine commands follow
back to back (the line kept busy), then the line is quiet for a second, then
25 more genuine commands. Every command after the quiet second must be
accepted, in order; those of the busy stretch are the remaining risk: the
bound is that whatever the forgery costs lies inside the busy stretch (the
lost ones are its first ones) and ends at the first quiet gap. The monitor is
also run without an idle reset, to show what the reset buys.

Straight into the firmware's UART (no broker): a genuine command with a gap of
half the idle time inside its payload still arrives; with a gap of five times
the idle time it is discarded by an idle reset and the next one arrives; a
handler that keeps the main loop busy for five times the idle time while bytes
keep coming fills the ring and pauses reception, and resets nothing.

Bounded to 60 s; stops what it starts.
"""
import json
import pathlib
import re
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import e2e_auth  # noqa: E402  (the test key and sealed commands)
import e2e_broker  # noqa: E402  (the broker and its helpers)

STATUS_TOPIC = "agri/valve/7/status"
FORGERY = b'x"\r\n+QMTRECV: 0,1,"' + STATUS_TOPIC.encode() + b'",2147483647,"'
BUSY = 25  # genuine commands right behind the forgery, without a gap
AFTER = 25  # genuine commands after the quiet second
QUIET = 1.0  # seconds
MONITOR_IDLE_MS = 50  # --idle on the subscriber's pipe
FIRMWARE_IDLE_MS = 20  # the firmware's: max(20 ms, 20 character times at 115200 baud)
SETTINGS = ("either",)


def forgery_run(tools, start_receiver):
    """Publishes the forgery and the busy stretch while the subscriber is away
    (the broker then delivers them back to back), lets the line rest for QUIET,
    then publishes the rest live. start_receiver(subscriber arguments,
    processes) starts the subscriber and the receiver, and returns a function
    that collects the counters accepted, in order, and the receiver's summary."""
    genuine = [tools.sealed(c) for c in range(1, BUSY + AFTER + 1)]
    broker = e2e_broker.Broker(tools.work)
    procs = [broker.proc]
    try:
        sub_args = ["mosquitto_sub", *broker.args(), "-c", "-i", "idle", "-t", "agri/#", "-t",
                    e2e_broker.END_TOPIC]
        subprocess.run(sub_args + ["-E"], check=True, timeout=e2e_broker.left())
        queued = [(STATUS_TOPIC, FORGERY)] + [(e2e_auth.DEVICE_TOPIC, g) for g in genuine[:BUSY]]
        e2e_broker.publish(broker, queued, tools.work)
        collect = start_receiver(sub_args + ["-N", "-C", str(len(queued) + AFTER + 1), "-W", "30",
                                             "-F", e2e_broker.FORMATS["plain"]], procs)
        time.sleep(QUIET)
        live = [(e2e_auth.DEVICE_TOPIC, g) for g in genuine[BUSY:]]
        e2e_broker.publish(broker, live + [(e2e_broker.END_TOPIC, b"END")], tools.work)
        return collect()
    finally:
        e2e_broker.stop(procs)


def judge(accepted, who):
    """The forgery's cost must lie inside the busy stretch, and end there:
    accepted holds the counters accepted, in order (1..BUSY the busy stretch)."""
    busy, after = list(range(1, BUSY + 1)), list(range(BUSY + 1, BUSY + AFTER + 1))
    got_busy = [c for c in accepted if c <= BUSY]
    failures = []
    if accepted != got_busy + after:
        failures.append(f"{who}: {sum(1 for c in after if c in accepted)} of the {AFTER} commands "
                        f"after the quiet line accepted ({len(accepted)} in all), expected all, "
                        "in order, after those of the busy stretch")
    if got_busy != busy[BUSY - len(got_busy):]:
        failures.append(f"{who}: the busy stretch's losses are not its first commands: {got_busy}")
    return failures, len(got_busy)


def counter_of(frame):
    """An authenticated command's counter: the 4 bytes before the tag and the CRC."""
    return int.from_bytes(frame[-14:-10], "little")


def monitor_receiver(monitor, key, idle_ms):
    def start(sub_args, procs):
        sub = subprocess.Popen(sub_args, stdout=subprocess.PIPE)
        procs.append(sub)
        cmd = [monitor, "--json", "--hex", "--key-file", str(key), "--idle", str(idle_ms), "-"]
        mon = subprocess.Popen(cmd, stdin=sub.stdout, stdout=subprocess.PIPE, text=True)
        procs.append(mon)
        sub.stdout.close()

        def collect():
            out, _ = mon.communicate(timeout=e2e_broker.left())
            events = [json.loads(line) for line in out.splitlines() if line.strip()]
            accepted = [counter_of(bytes.fromhex(e["payload_hex"])) for e in events
                        if e.get("kind") == "message" and e.get("auth") == "accepted"]
            return accepted, events[-1]["summary"]
        return collect
    return start


def run_monitor(setting, monitor, tools):
    failures = []
    accepted, summary = forgery_run(tools, monitor_receiver(monitor, tools.key, MONITOR_IDLE_MS))
    found, busy_ok = judge(accepted, f"monitor --idle {MONITOR_IDLE_MS}")
    failures += found
    if summary["idle_resets"] < 1:
        failures.append(f"monitor: no idle reset counted: {summary}")
    print(f"e2e idle (monitor, {setting} setting, --idle {MONITOR_IDLE_MS}): forged count "
          f"2147483647, then {BUSY} commands back to back: {busy_ok} accepted (the remaining "
          f"risk); after {QUIET:.0f} s quiet: {len(accepted) - busy_ok} of {AFTER} accepted; "
          f"{summary['idle_resets']} idle resets discarding {summary['idle_reset_bytes']} bytes")
    # Without the idle reset the forged count swallows the rest of the run.
    accepted, _ = forgery_run(tools, monitor_receiver(monitor, tools.key, 0))
    if len(accepted) >= BUSY + AFTER:
        failures.append("monitor without an idle reset: the forged count cost nothing, so this "
                        "test cannot tell the reset's work")
    print(f"e2e idle (monitor, {setting} setting, no idle reset): {len(accepted)} of "
          f"{BUSY + AFTER} accepted")
    return failures


def firmware_result(out, status):
    """The counters the firmware accepted, in order, and its summary's figures."""
    accepted = [int(c) for c in re.findall(r"^ACCEPTED .* counter=(\d+) ", out, re.M)]
    summary = next((line for line in out.splitlines() if line.startswith("summary:")), "")
    numbers = {name: int(value) for value, name in re.findall(
        r"(\d+) (idle resets|resets after a UART error|dropped)", summary)}
    paused = re.search(r"paused (\d+) times", summary)
    numbers["paused"] = int(paused.group(1)) if paused else -1
    numbers["status"] = status
    numbers["text"] = summary
    return accepted, numbers


def firmware_receiver(elf):
    def start(sub_args, procs):
        qemu, uart = e2e_broker.start_firmware(elf)
        procs.append(qemu)
        sub = subprocess.Popen(sub_args, stdout=uart.fileno())
        procs.append(sub)

        def collect():
            out, _ = qemu.communicate(timeout=e2e_broker.left())
            uart.close()
            return firmware_result(out, qemu.returncode)
        return collect
    return start


def notification(frame, topic=e2e_auth.DEVICE_TOPIC):
    return b'+QMTRECV: 1,0,"' + topic.encode() + b'","' + frame + b'"\r\n'


def direct(elf, parts):
    """Writes parts (bytes, or a float: seconds of silence) into the firmware's
    UART, then the end message; returns what firmware_result gives."""
    qemu, uart = e2e_broker.start_firmware(elf)
    try:
        for part in parts + [notification(b"END", e2e_broker.END_TOPIC)]:
            if isinstance(part, float):
                time.sleep(part)
            else:
                uart.sendall(part)
        out, _ = qemu.communicate(timeout=e2e_broker.left())
        return firmware_result(out, qemu.returncode)
    finally:
        uart.close()
        e2e_broker.stop([qemu])


def run_firmware(setting, elf, tools):
    failures = []
    accepted, numbers = forgery_run(tools, firmware_receiver(elf))
    found, busy_ok = judge(accepted, f"firmware (idle {FIRMWARE_IDLE_MS} ms)")
    failures += found
    if numbers["status"] != 0 or numbers.get("idle resets", 0) < 1:
        failures.append(f"firmware: status {numbers['status']}, no idle reset counted: "
                        f"{numbers['text']}")
    print(f"e2e idle (firmware, {setting} setting, idle {FIRMWARE_IDLE_MS} ms): forged count "
          f"2147483647, then {BUSY} commands back to back: {busy_ok} accepted (the remaining "
          f"risk); after {QUIET:.0f} s quiet: {len(accepted) - busy_ok} of {AFTER} accepted")
    print(f"firmware {numbers['text']}")

    # A gap inside a payload: half the idle time keeps the line, five times resets it.
    half, long_gap = FIRMWARE_IDLE_MS / 2000.0, FIRMWARE_IDLE_MS * 5 / 1000.0
    whole = notification(tools.sealed(1001))
    cut = whole.index(b'","') + 3 + 12  # twelve bytes into the payload
    for gap, want, want_resets in ((half, [1001, 1002], 0), (long_gap, [1002], 1)):
        got, numbers = direct(elf, [whole[:cut], gap, whole[cut:],
                                    notification(tools.sealed(1002))])
        if numbers["status"] != 0 or got != want or numbers.get("idle resets") != want_resets:
            failures.append(f"firmware, a gap of {gap * 1000:.0f} ms inside a payload: accepted "
                            f"{got}, expected {want}; {numbers['text']}")
        print(f"e2e idle (firmware): a gap of {gap * 1000:.0f} ms inside a payload: accepted "
              f"{got}, {numbers.get('idle resets')} idle resets")

    # A handler busy for five times the idle time while bytes keep coming.
    later = list(range(2001, 2061))
    stream = [notification(b"%d" % (FIRMWARE_IDLE_MS * 5), "mparse/busy"),
              b"".join(notification(tools.sealed(c)) for c in later)]
    got, numbers = direct(elf, stream)
    if numbers["status"] != 0 or got != later or numbers.get("idle resets") != 0 or \
            numbers["paused"] < 1:
        failures.append(f"firmware, a busy handler: accepted {len(got)} of {len(later)}, "
                        f"expected all in order, with reception paused and no idle reset; "
                        f"{numbers['text']}")
    print(f"e2e idle (firmware): main loop busy {FIRMWARE_IDLE_MS * 5} ms with bytes arriving: "
          f"{len(got)} of {len(later)} accepted, receive paused {numbers['paused']} times, "
          f"{numbers.get('idle resets')} idle resets")
    return failures


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("monitor", "firmware") or \
            sys.argv[2] not in SETTINGS:
        print(__doc__)
        return 2
    mode, setting, program, frame_tool = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="mparse-e2e-idle-") as tmp:
        tools = e2e_auth.Tools(frame_tool, pathlib.Path(tmp))
        run = run_monitor if mode == "monitor" else run_firmware
        failures = run(setting, program, tools)
    print("\n".join(f"FAILED: {f}" for f in failures))
    print(f"e2e: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
