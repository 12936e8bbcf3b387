#!/usr/bin/env python3
"""Idle resets where bytes arrive, measured with real parts: a private mosquitto
on 127.0.0.1, mosquitto_sub printing the modem's notifications, and the
receiver demanding authenticated commands (mparse_monitor --key-file, or the
authenticated firmware under QEMU).

    e2e_idle.py monitor SETTING MONITOR FRAME
    e2e_idle.py firmware SETTING ELF FRAME

SETTING is the form the receiver's assembler is told (the firmware is built
for it): length (the modem writes the length field), plain (it does not), or
either (the assembler reads both; the modem writes the form without one).

Through the broker: an attacker's text payload on a status topic forges a
notification header with a count of 2,147,483,647; 25 genuine commands follow
as the broker delivers them from its queue, then the line is quiet for a
second, then 25 more genuine commands. Every command after the quiet second
must be accepted, in order. In the plain and length settings the forgery
costs nothing: all 50 arrive and nothing is reset. In the either setting the
first 25 are the remaining risk; the bound is that whatever the forgery costs
lies before the first quiet gap (the lost ones are the first ones), and the
broker's own delivery has such gaps (about 40 ms after its first messages), so
the figure is measured and reported. There the monitor is also run without an
idle reset, to show what the reset buys.

A line kept busy: the same bytes written back to back into the receiver (the
monitor's standard input, the firmware's UART), with no gap until the quiet
second. In the either setting none of the busy 25 may arrive and all 25 after
the gap must (the bound, exactly); in the other settings all 50.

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
SETTINGS = tuple(e2e_broker.MODEM_FORM)


def forgery_run(tools, setting, start_receiver):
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
                                             "-F", e2e_broker.FORMATS[e2e_broker.MODEM_FORM[setting]]],
                                 procs)
        time.sleep(QUIET)
        live = [(e2e_auth.DEVICE_TOPIC, g) for g in genuine[BUSY:]]
        e2e_broker.publish(broker, live + [(e2e_broker.END_TOPIC, b"END")], tools.work)
        return collect()
    finally:
        e2e_broker.stop(procs)


def judge(accepted, resets, setting, who):
    """The forgery's cost must lie inside the busy stretch, and end there:
    accepted holds the counters accepted, in order (1..BUSY the busy stretch).
    In a single-form setting it costs nothing."""
    busy, after = list(range(1, BUSY + 1)), list(range(BUSY + 1, BUSY + AFTER + 1))
    got_busy = [c for c in accepted if c <= BUSY]
    failures = []
    if setting != "either" and (accepted != busy + after or resets != 0):
        failures.append(f"{who}: {len(accepted)} of {BUSY + AFTER} accepted with {resets} idle "
                        f"resets; in the {setting} setting the forgery should cost nothing")
    if setting == "either" and resets < 1:
        failures.append(f"{who}: no idle reset counted")
    if accepted != got_busy + after:
        failures.append(f"{who}: {sum(1 for c in after if c in accepted)} of the {AFTER} commands "
                        f"after the quiet line accepted ({len(accepted)} in all), expected all, "
                        "in order, after those of the busy stretch")
    if got_busy != busy[BUSY - len(got_busy):]:
        failures.append(f"{who}: the busy stretch's losses are not its first commands: {got_busy}")
    return failures, len(got_busy)


def busy_line(tools, setting):
    """The forgery and the busy stretch as one write, the quiet second, the rest."""
    busy = notification(setting, FORGERY, STATUS_TOPIC) + b"".join(
        notification(setting, tools.sealed(c)) for c in range(1, BUSY + 1))
    after = b"".join(notification(setting, tools.sealed(c))
                     for c in range(BUSY + 1, BUSY + AFTER + 1))
    return [busy, QUIET, after]


def judge_busy(accepted, resets, setting, who):
    """A line kept busy: in the either setting the forged count holds until the
    quiet gap, exactly; elsewhere it costs nothing."""
    busy, after = list(range(1, BUSY + 1)), list(range(BUSY + 1, BUSY + AFTER + 1))
    want, want_resets = (after, 1) if setting == "either" else (busy + after, 0)
    print(f"e2e idle ({who}, {setting} setting): a line kept busy: {len(accepted) - AFTER} of "
          f"{BUSY} arrive before the quiet gap, {AFTER if accepted[-AFTER:] == after else '?'} "
          f"of {AFTER} after it; {resets} idle resets")
    if accepted != want or resets != want_resets:
        return [f"{who}, a line kept busy: accepted {accepted}, {resets} idle resets; expected "
                f"{want}, {want_resets}"]
    return []


def counter_of(frame):
    """An authenticated command's counter: the 4 bytes before the tag and the CRC."""
    return int.from_bytes(frame[-14:-10], "little")


def monitor_receiver(monitor, key, idle_ms, setting):
    def start(sub_args, procs):
        sub = subprocess.Popen(sub_args, stdout=subprocess.PIPE)
        procs.append(sub)
        cmd = [monitor, "--json", "--hex", "--key-file", str(key), "--idle", str(idle_ms),
               "--form", setting, "-"]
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
    accepted, summary = forgery_run(tools, setting,
                                    monitor_receiver(monitor, tools.key, MONITOR_IDLE_MS, setting))
    found, busy_ok = judge(accepted, summary["idle_resets"], setting,
                           f"monitor --idle {MONITOR_IDLE_MS}")
    failures += found
    print(f"e2e idle (monitor, {setting} setting, --idle {MONITOR_IDLE_MS}): forged count "
          f"2147483647, then {BUSY} commands from the broker's queue: {busy_ok} accepted"
          f"{' (the remaining risk)' if setting == 'either' else ''}; after {QUIET:.0f} s quiet: {len(accepted) - busy_ok} of {AFTER} accepted; "
          f"{summary['idle_resets']} idle resets discarding {summary['idle_reset_bytes']} bytes")
    failures += run_monitor_busy(setting, monitor, tools)
    if setting != "either":
        return failures
    # Without the idle reset the forged count swallows the rest of the run.
    accepted, _ = forgery_run(tools, setting, monitor_receiver(monitor, tools.key, 0, setting))
    if len(accepted) >= BUSY + AFTER:
        failures.append("monitor without an idle reset: the forged count cost nothing, so this "
                        "test cannot tell the reset's work")
    print(f"e2e idle (monitor, {setting} setting, no idle reset): {len(accepted)} of "
          f"{BUSY + AFTER} accepted")
    return failures


def run_monitor_busy(setting, monitor, tools):
    proc = subprocess.Popen([monitor, "--json", "--hex", "--key-file", str(tools.key), "--idle",
                             str(MONITOR_IDLE_MS), "--form", setting, "-"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=False)
    try:
        for part in busy_line(tools, setting):
            if isinstance(part, float):
                time.sleep(part)
            else:
                proc.stdin.write(part)
                proc.stdin.flush()
        proc.stdin.close()
        proc.stdin = None
        out, _ = proc.communicate(timeout=e2e_broker.left())
    finally:
        e2e_broker.stop([proc])
    events = [json.loads(line) for line in out.decode().splitlines() if line.strip()]
    accepted = [counter_of(bytes.fromhex(e["payload_hex"])) for e in events
                if e.get("kind") == "message" and e.get("auth") == "accepted"]
    return judge_busy(accepted, events[-1]["summary"]["idle_resets"], setting,
                      f"monitor --idle {MONITOR_IDLE_MS}")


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


def notification(setting, frame, topic=e2e_auth.DEVICE_TOPIC):
    """The notification the modem writes in the setting's form."""
    if e2e_broker.MODEM_FORM[setting] == "length":
        return (b'+QMTRECV: 0,7,"' + topic.encode() + b'",' + str(len(frame)).encode() + b',"' +
                frame + b'"\r\n')
    return b'+QMTRECV: 1,0,"' + topic.encode() + b'","' + frame + b'"\r\n'


def direct(elf, setting, parts):
    """Writes parts (bytes, or a float: seconds of silence) into the firmware's
    UART, then the end message; returns what firmware_result gives."""
    qemu, uart = e2e_broker.start_firmware(elf)
    try:
        for part in parts + [notification(setting, b"END", e2e_broker.END_TOPIC)]:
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
    accepted, numbers = forgery_run(tools, setting, firmware_receiver(elf))
    found, busy_ok = judge(accepted, numbers.get("idle resets", -1), setting,
                           f"firmware (idle {FIRMWARE_IDLE_MS} ms)")
    failures += found
    if numbers["status"] != 0:
        failures.append(f"firmware: status {numbers['status']}: {numbers['text']}")
    print(f"e2e idle (firmware, {setting} setting, idle {FIRMWARE_IDLE_MS} ms): forged count "
          f"2147483647, then {BUSY} commands from the broker's queue: {busy_ok} accepted"
          f"{' (the remaining risk)' if setting == 'either' else ''}; after {QUIET:.0f} s quiet: {len(accepted) - busy_ok} of {AFTER} accepted")
    print(f"firmware {numbers['text']}")
    got, numbers = direct(elf, setting, busy_line(tools, setting))
    failures += judge_busy(got, numbers.get("idle resets", -1), setting,
                           f"firmware, idle {FIRMWARE_IDLE_MS} ms")

    # A gap inside a payload: half the idle time keeps the line, five times resets it.
    half, long_gap = FIRMWARE_IDLE_MS / 2000.0, FIRMWARE_IDLE_MS * 5 / 1000.0
    first = tools.sealed(1001)
    whole = notification(setting, first)
    cut = len(whole) - len(b'"\r\n') - len(first) + 12  # twelve bytes into the payload
    for gap, want, want_resets in ((half, [1001, 1002], 0), (long_gap, [1002], 1)):
        got, numbers = direct(elf, setting, [whole[:cut], gap, whole[cut:],
                                             notification(setting, tools.sealed(1002))])
        if numbers["status"] != 0 or got != want or numbers.get("idle resets") != want_resets:
            failures.append(f"firmware, a gap of {gap * 1000:.0f} ms inside a payload: accepted "
                            f"{got}, expected {want}; {numbers['text']}")
        print(f"e2e idle (firmware): a gap of {gap * 1000:.0f} ms inside a payload: accepted "
              f"{got}, {numbers.get('idle resets')} idle resets")

    # A handler busy for five times the idle time while bytes keep coming.
    later = list(range(2001, 2061))
    stream = [notification(setting, b"%d" % (FIRMWARE_IDLE_MS * 5), "mparse/busy"),
              b"".join(notification(setting, tools.sealed(c)) for c in later)]
    got, numbers = direct(elf, setting, stream)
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
