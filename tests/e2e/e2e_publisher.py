#!/usr/bin/env python3
"""A stranger who may publish under a wildcard the device subscribes to,
measured with real parts: a private mosquitto on 127.0.0.1, mosquitto_sub
printing the modem's notifications in the length-field form, and the receiver
in the length-field setting demanding authenticated commands (mparse_monitor
--form length --key-file, or the authenticated firmware under QEMU).

    e2e_publisher.py monitor MONITOR FRAME
    e2e_publisher.py firmware BOUNDED_ELF ELF FRAME

Genuine sealed commands are published on the device's exact command topic
every 100 ms. The attacker publishes one message on a topic holding a quote,
`agri/valve/7/status",<count>,"`, which the broker delivers under the
wildcard `agri/#` and the modem prints raw, so that it brings a length field
of its own, and then a 1-byte message every 10 ms under the same wildcard, so
that the line never falls idle and no idle reset ends the forged count.

The cases, each with its own broker:
  - the bound (--max-payload 300; the firmware built with
    MPARSE_FIRMWARE_MAX_PAYLOAD=300) and a forged 2147483647, and 4000: every
    genuine command arrives, in order;
  - the bound and a forged count within it (250): at most one genuine command
    lost to the one forged count (measured and printed);
  - the device subscribed to its exact topics, no wildcard, no bound: the
    attack delivers nothing (not one of the attacker's messages reaches the
    receiver), and every genuine command arrives;
  - the wildcard without the bound (to show that the test can fail): the
    forged 2147483647 must cost genuine commands (printed).
Bounded to 60 s; stops what it starts.
"""
import json
import pathlib
import re
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import e2e_auth  # noqa: E402  (the test key and sealed commands)
import e2e_broker  # noqa: E402  (the broker and its helpers)
import e2e_idle  # noqa: E402  (a sealed command's counter, the firmware's results)

GENUINE = 30  # commands, one every GENUINE_EVERY seconds
GENUINE_EVERY = 0.1
NOISE_EVERY = 0.01  # the attacker's 1-byte messages
NOISE_TOPIC = "agri/valve/7/status"
BOUND = 300
MONITOR_IDLE_MS = 50
WILDCARD = ["agri/#"]
EXACT = [e2e_auth.DEVICE_TOPIC]


def quote_topic(count):
    """The attacker's topic: it closes the topic's quote and brings a length field."""
    return f'{NOISE_TOPIC}",{count},"'


def attack(tools, filters, count, start_receiver):
    """Registers the modem's durable subscription to filters, starts it and the
    receiver (start_receiver(subscriber arguments, processes) returns a function
    that collects (accepted counters, other messages seen, summary)), then
    publishes the genuine commands every GENUINE_EVERY seconds with the
    attacker's forged count after the first and its noise every NOISE_EVERY
    seconds throughout, and the end message last."""
    broker = e2e_broker.Broker(tools.work)
    procs = [broker.proc]
    try:
        sub_args = ["mosquitto_sub", *broker.args(), "-c", "-i", "modem"]
        for f in filters + [e2e_broker.END_TOPIC]:
            sub_args += ["-t", f]
        subprocess.run(sub_args + ["-E"], check=True, timeout=e2e_broker.left())
        collect = start_receiver(sub_args + ["-N", "-W", "30", "-F",
                                             e2e_broker.FORMATS["length"]], procs)
        genuine = []
        for c in range(1, GENUINE + 1):
            path = tools.work / f"genuine{c}.bin"
            path.write_bytes(tools.sealed(c))
            genuine.append(path)
        noise = subprocess.Popen(["mosquitto_pub", *broker.args(), "-t", NOISE_TOPIC, "-l"],
                                 stdin=subprocess.PIPE)
        procs.append(noise)
        stop_noise = threading.Event()

        def keep_busy():
            # One 1-byte message every NOISE_EVERY seconds, whatever the
            # genuine publisher is doing.
            next_at = time.monotonic()
            while not stop_noise.is_set():
                noise.stdin.write(b"a\n")
                noise.stdin.flush()
                next_at += NOISE_EVERY
                time.sleep(max(0.0, next_at - time.monotonic()))
        busy = threading.Thread(target=keep_busy)
        busy.start()
        try:
            next_genuine = time.monotonic() + 0.2
            for c, path in enumerate(genuine, 1):
                time.sleep(max(0.0, next_genuine - time.monotonic()))
                subprocess.run(["mosquitto_pub", *broker.args(), "-t", e2e_auth.DEVICE_TOPIC,
                                "-f", str(path)], check=True, timeout=e2e_broker.left())
                next_genuine += GENUINE_EVERY
                if c == 1:
                    subprocess.run(["mosquitto_pub", *broker.args(), "-t", quote_topic(count),
                                    "-m", "X"], check=True, timeout=e2e_broker.left())
        finally:
            stop_noise.set()
            busy.join(timeout=5)
        noise.stdin.close()
        noise.wait(timeout=e2e_broker.left())
        e2e_broker.publish(broker, [(e2e_broker.END_TOPIC, b"END")], tools.work)
        return collect()
    finally:
        e2e_broker.stop(procs)


def monitor_receiver(monitor, key, bound):
    def start(sub_args, procs):
        sub = subprocess.Popen(sub_args, stdout=subprocess.PIPE)
        procs.append(sub)
        cmd = [monitor, "--json", "--hex", "--key-file", str(key), "--idle", str(MONITOR_IDLE_MS),
               "--form", "length"] + (["--max-payload", str(bound)] if bound else []) + ["-"]
        mon = subprocess.Popen(cmd, stdin=sub.stdout, stdout=subprocess.PIPE, text=True)
        procs.append(mon)
        sub.stdout.close()

        def collect():
            # The end message is the last: once it is out, the subscriber may go.
            deadline = time.monotonic() + 2
            while time.monotonic() < deadline and sub.poll() is None:
                time.sleep(0.05)
            sub.terminate()
            out, _ = mon.communicate(timeout=e2e_broker.left())
            events = [json.loads(line) for line in out.splitlines() if line.strip()]
            messages = [e for e in events if e.get("kind") == "message"]
            accepted = [e2e_idle.counter_of(bytes.fromhex(e["payload_hex"])) for e in messages
                        if e.get("auth") == "accepted"]
            others = [e for e in messages if e.get("topic") not in
                      (e2e_auth.DEVICE_TOPIC, e2e_broker.END_TOPIC)]
            return accepted, len(others), events[-1]["summary"]
        return collect
    return start


def firmware_receiver(elf):
    """The authenticated firmware under QEMU, the subscriber writing into its UART."""
    def start(sub_args, procs):
        qemu, uart = e2e_broker.start_firmware(elf)
        procs.append(qemu)
        sub = subprocess.Popen(sub_args, stdout=uart.fileno())
        procs.append(sub)

        def collect():
            out, _ = qemu.communicate(timeout=e2e_broker.left())
            uart.close()
            accepted, numbers = e2e_idle.firmware_result(out, qemu.returncode)
            topics = re.findall(r"^(?:ACCEPTED|REFUSED) topic=(\S*)", out, re.M)
            others = sum(1 for t in topics if t not in (e2e_auth.DEVICE_TOPIC,
                                                        e2e_broker.END_TOPIC))
            return accepted, others, numbers
        return collect
    return start


def judge(name, accepted, others, want_all, max_lost=0, want_no_others=False):
    """Failures for one case, and its line for the log."""
    lost = [c for c in range(1, GENUINE + 1) if c not in accepted]
    failures = []
    if want_all and accepted != list(range(1, GENUINE + 1)):
        failures.append(f"{name}: accepted {accepted}, expected 1..{GENUINE} in order")
    if not want_all and len(lost) > max_lost:
        failures.append(f"{name}: {len(lost)} genuine commands lost ({lost}), at most {max_lost}")
    if not want_all and accepted != sorted(accepted):
        failures.append(f"{name}: accepted out of order: {accepted}")
    if want_no_others and others != 0:
        failures.append(f"{name}: {others} of the attacker's messages reached the receiver")
    print(f"e2e publisher ({name}): {len(accepted)} of {GENUINE} genuine commands accepted, "
          f"{len(lost)} lost; {others} messages on other topics reached the receiver")
    return failures


def run_monitor(monitor, tools):
    failures = []
    for count in (2147483647, 4000):
        accepted, others, _ = attack(tools, WILDCARD, count,
                                     monitor_receiver(monitor, tools.key, BOUND))
        failures += judge(f"monitor, wildcard, --max-payload {BOUND}, forged {count}", accepted,
                          others, want_all=True)
    accepted, others, _ = attack(tools, WILDCARD, 250, monitor_receiver(monitor, tools.key, BOUND))
    failures += judge(f"monitor, wildcard, --max-payload {BOUND}, forged 250 within it", accepted,
                      others, want_all=False, max_lost=1)
    accepted, others, _ = attack(tools, EXACT, 2147483647,
                                 monitor_receiver(monitor, tools.key, 0))
    failures += judge("monitor, exact subscription, no bound, forged 2147483647", accepted,
                      others, want_all=True, want_no_others=True)
    accepted, others, _ = attack(tools, WILDCARD, 2147483647,
                                 monitor_receiver(monitor, tools.key, 0))
    print(f"e2e publisher (monitor, wildcard, no bound, forged 2147483647): {len(accepted)} of "
          f"{GENUINE} genuine commands accepted (what the bound or an exact subscription buys)")
    if len(accepted) >= GENUINE:
        failures.append("monitor, wildcard, no bound: the forged count cost nothing, so this test "
                        "cannot tell what the bound buys")
    return failures


def status_failures(numbers):
    if numbers["status"] != 0:
        return [f"firmware: status {numbers['status']}: {numbers['text']}"]
    print(f"firmware {numbers['text']}")
    return []


def run_firmware(bounded_elf, elf, tools):
    failures = []
    accepted, others, numbers = attack(tools, WILDCARD, 2147483647, firmware_receiver(bounded_elf))
    failures += judge(f"firmware, wildcard, bound {BOUND}, forged 2147483647", accepted, others,
                      want_all=True)
    failures += status_failures(numbers)
    accepted, others, numbers = attack(tools, EXACT, 2147483647, firmware_receiver(elf))
    failures += judge("firmware, exact subscription, no bound, forged 2147483647", accepted,
                      others, want_all=True, want_no_others=True)
    failures += status_failures(numbers)
    accepted, others, numbers = attack(tools, WILDCARD, 2147483647, firmware_receiver(elf))
    print(f"e2e publisher (firmware, wildcard, no bound, forged 2147483647): {len(accepted)} of "
          f"{GENUINE} genuine commands accepted (what the bound or an exact subscription buys)")
    if len(accepted) >= GENUINE:
        failures.append("firmware, wildcard, no bound: the forged count cost nothing, so this "
                        "test cannot tell what the bound buys")
    return failures


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "monitor":
        mode, args = "monitor", sys.argv[2:]
    elif len(sys.argv) == 5 and sys.argv[1] == "firmware":
        mode, args = "firmware", sys.argv[2:]
    else:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory(prefix="mparse-e2e-publisher-") as tmp:
        tools = e2e_auth.Tools(args[-1], pathlib.Path(tmp))
        if mode == "monitor":
            failures = run_monitor(args[0], tools)
        else:
            failures = run_firmware(args[0], args[1], tools)
    print("\n".join(f"FAILED: {f}" for f in failures))
    print(f"e2e: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
