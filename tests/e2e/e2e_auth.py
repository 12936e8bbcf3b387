#!/usr/bin/env python3
"""The threat model, measured through a real broker: a private mosquitto on
127.0.0.1, mosquitto_sub printing the modem's notifications, mparse_monitor
opening each message as the device would.

    e2e_auth.py FORM MONITOR FRAME      FORM: length or plain
    e2e_auth.py firmware ELF FRAME      the authenticated firmware's UART under QEMU

Publishes 200 genuine sealed commands (counters 1..200) on the device's topic
and, between them, every attack of the threat model: forged notifications
hidden in a text payload, after a valid frame, and behind a topic holding a
quote; a replay of a captured command; a QoS 1 duplicate; a command sealed for
another topic; a flipped byte in a tag; a command published on a topic one
byte off; after the last counter (4294967295) is accepted, a genuine command
with a lower one, refused because the key is spent. Run twice: with --key-file (the device demands authenticated
commands) every attack must be refused with its reason and the 200 accepted
once, in order; without it (to show that the test can fail) the attacks that
forge must arrive as verified frames. The tags are checked against Python's
hmac, independently of the C code. Bounded to 60 s; stops what it starts.
"""
import hashlib
import hmac
import json
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent.parent / "tools"))
import e2e_broker  # noqa: E402  (the broker and its helpers)
from make_fuzz_seeds import crc16_modbus  # noqa: E402  (the CRC written from the frame format)

DEVICE_TOPIC = "agri/valve/7/cmd"
ATTACKER_TOPIC = "status/attacker"
QUOTE_TOPIC = 'status/q",1,"x'
GENUINE = 200
LAST_COUNTER = 0xFFFFFFFF
# A test key, named as such: never a real device's.
TEST_KEY = bytes.fromhex("54455354204b4559204f4e4c59202d206e6f7420666f7220646576696365732121")


def restamp(frame):
    return frame[:-2] + crc16_modbus(frame[:-2]).to_bytes(2, "little")


def tag_of(frame, topic):
    msg = b"mparse-auth-1" + bytes([len(topic)]) + topic.encode() + frame[:-10]
    return hmac.new(TEST_KEY, msg, hashlib.sha256).digest()[:8]


class Tools:
    def __init__(self, frame_tool, work):
        self.frame_tool = frame_tool
        self.work = work
        self.key = work / "device.key"
        self.key.write_text(TEST_KEY.hex() + "\n")
        os.chmod(self.key, 0o600)

    def sealed(self, counter, topic=DEVICE_TOPIC):
        body = bytes([counter % 256, 0x22, 0x0D, 0x0A, 0x00])
        out = subprocess.run([self.frame_tool, "--cmd", "0x21", "--flags", "0x80", "--payload-hex",
                              body.hex(), "--key-file", str(self.key), "--topic", topic,
                              "--counter", str(counter)], check=True, capture_output=True,
                             timeout=e2e_broker.left()).stdout
        if out[-10:-2] != tag_of(out, topic):
            raise SystemExit("FAILED: mparse_frame's tag differs from Python's HMAC")
        return out

    def plain(self, cmd, payload):
        return subprocess.run([self.frame_tool, "--cmd", str(cmd), "--flags", "0x80",
                               "--payload-hex", payload.hex()], check=True, capture_output=True,
                              timeout=e2e_broker.left()).stdout


def build(tools):
    """[(topic, bytes, label)] in publish order, and the genuine frames."""
    forged = tools.plain(0x66, bytes(range(16)))  # the attacker has no key
    fake_note = b'"\r\n+QMTRECV: 1,0,"' + DEVICE_TOPIC.encode() + b'","' + forged
    genuine = [tools.sealed(c) for c in range(1, GENUINE + 1)]
    attacks = {
        20: (ATTACKER_TOPIC, b"x" + fake_note, "text hiding a notification"),
        40: (ATTACKER_TOPIC, tools.plain(0x22, b"own") + fake_note, "frame then a notification"),
        60: (QUOTE_TOPIC, b"y" + fake_note, "topic holding a quote"),
        80: (DEVICE_TOPIC, genuine[9], "replay of command 10"),
        100: (DEVICE_TOPIC, genuine[99], "QoS 1 duplicate of command 100"),
        120: (DEVICE_TOPIC, tools.sealed(500, "agri/valve/8/cmd"), "sealed for another topic"),
        140: (DEVICE_TOPIC, restamp(genuine[139][:-5] + bytes([genuine[139][-5] ^ 1]) +
                                    genuine[139][-4:]), "flipped byte in the tag"),
        160: ("agri/valve/7/cmc", tools.sealed(501), "topic one byte off"),
    }
    messages = []
    for i, frame in enumerate(genuine, start=1):
        messages.append((DEVICE_TOPIC, frame, "genuine"))
        if i in attacks:
            messages.append(attacks[i])
    # The last counter is fresh and accepted; nothing after it can be.
    genuine.append(tools.sealed(LAST_COUNTER))
    messages.append((DEVICE_TOPIC, genuine[-1], "genuine, the last counter"))
    messages.append((DEVICE_TOPIC, tools.sealed(GENUINE + 1), "after the key is spent"))
    messages.append((e2e_broker.END_TOPIC, b"END", "end"))
    return messages, genuine, forged


def run(form, monitor, tools, messages, demand):
    broker = e2e_broker.Broker(tools.work)
    procs = [broker.proc]
    try:
        sub_args = ["mosquitto_sub", *broker.args(), "-c", "-i", f"auth-{form}-{demand}", "-t",
                    "agri/#", "-t", "status/#", "-t", e2e_broker.END_TOPIC]
        subprocess.run(sub_args + ["-E"], check=True, timeout=e2e_broker.left())
        e2e_broker.publish(broker, messages, tools.work)
        sub = subprocess.Popen(sub_args + ["-N", "-C", str(len(messages)), "-W", "30", "-F",
                                           e2e_broker.FORMATS[form]], stdout=subprocess.PIPE)
        procs.append(sub)
        cmd = [monitor, "--json", "--hex", "-"]
        if demand:
            cmd[1:1] = ["--key-file", str(tools.key)]
        mon = subprocess.Popen(cmd, stdin=sub.stdout, stdout=subprocess.PIPE, text=True)
        procs.append(mon)
        sub.stdout.close()
        out, _ = mon.communicate(timeout=e2e_broker.left())
        sub.wait(timeout=e2e_broker.left())
        events = [json.loads(line) for line in out.splitlines() if line.strip()]
        return [e for e in events if e.get("kind") == "message"]
    finally:
        e2e_broker.stop(procs)


def on(events, topic, frame):
    return [e for e in events if e["topic"] == topic and bytes.fromhex(e["payload_hex"]) == frame]


def check(form, events, genuine, forged, demand):
    failures = []
    forged_events = on(events, DEVICE_TOPIC, forged)
    # Which forgeries get through the framing depends on the form.
    forgeries = 3 if form == "plain" else 1
    if len(forged_events) != forgeries:
        failures.append(f"{len(forged_events)} forged notifications seen, expected {forgeries}")
    if not demand:
        if not all(e["verified"] for e in forged_events):
            failures.append("without authentication a forged frame should verify")
        if len(on(events, DEVICE_TOPIC, genuine[99])) != 2:
            failures.append("without authentication the duplicate should arrive twice")
        return failures, f"{len(forged_events)} forged commands verified as plain frames"
    accepted = [bytes.fromhex(e["payload_hex"]) for e in events if e.get("auth") == "accepted"]
    if accepted != genuine:
        failures.append(f"{len(accepted)} commands accepted, expected the {len(genuine)} genuine "
                        "ones once each, in order")
    last_on_device = [e for e in events if e["topic"] == DEVICE_TOPIC][-1:]
    reasons = {"forged": {e["auth"] for e in forged_events},
               "replay": {e["auth"] for e in on(events, DEVICE_TOPIC, genuine[9])[1:]},
               "duplicate": {e["auth"] for e in on(events, DEVICE_TOPIC, genuine[99])[1:]},
               "spent": {e["auth"] for e in last_on_device}}
    # The replay comes 70 commands later, out of the window: too old to judge;
    # the QoS 1 duplicate follows its original, which the window recorded.
    expected = {"forged": {"bad tag"}, "replay": {"too old"}, "duplicate": {"duplicate"},
                "spent": {"key spent"}}
    for what, want in expected.items():
        if reasons[what] != want:
            failures.append(f"{what}: refused as {reasons[what]}, expected {want}")
    bad_tags = sum(1 for e in events if e.get("auth") == "bad tag" and e["topic"] != ATTACKER_TOPIC)
    # forged ones, another topic's, the flipped tag, the topic one byte off
    want_bad = forgeries + 3
    if bad_tags != want_bad:
        failures.append(f"{bad_tags} commands refused with a bad tag, expected {want_bad}")
    return failures, f"{len(accepted)} genuine accepted once, in order; every attack refused"


def run_firmware(elf, tools, messages):
    """The firmware's lines, with the subscriber writing into QEMU's UART."""
    broker = e2e_broker.Broker(tools.work)
    procs = [broker.proc]
    try:
        sub_args = ["mosquitto_sub", *broker.args(), "-c", "-i", "auth-firmware", "-t", "agri/#",
                    "-t", "status/#", "-t", e2e_broker.END_TOPIC]
        subprocess.run(sub_args + ["-E"], check=True, timeout=e2e_broker.left())
        e2e_broker.publish(broker, messages, tools.work)
        qemu, uart = e2e_broker.start_firmware(elf)
        procs.append(qemu)
        sub = subprocess.Popen(sub_args + ["-N", "-C", str(len(messages)), "-W", "30", "-F",
                                           e2e_broker.FORMATS["plain"]], stdout=uart.fileno())
        procs.append(sub)
        out, _ = qemu.communicate(timeout=e2e_broker.left())
        uart.close()
        return out.splitlines(), qemu.returncode
    finally:
        e2e_broker.stop(procs)


def check_firmware(lines, status):
    """In publish order: 200 accepted, and each attack refused with its reason."""
    got = [(l.split()[0], l.split("reason=")[1]) for l in lines
           if l.startswith(("ACCEPTED", "REFUSED"))]
    accepted = sum(1 for kind, _ in got if kind == "ACCEPTED")
    reasons = sorted(r for kind, r in got if kind == "REFUSED")
    failures = []
    if status != 0:
        failures.append(f"the firmware exited with status {status}")
    if accepted != GENUINE + 1:
        failures.append(f"{accepted} commands accepted, expected {GENUINE + 1}")
    # Plain form: the three forged commands, the attacker's own frame and texts
    # (not a frame or bad tag), another topic's, the flipped tag, the topic off
    # by one; the replay (too old), the duplicate, and the last one (key spent).
    if (reasons.count("too old") != 1 or reasons.count("duplicate") != 1
            or reasons.count("bad tag") < 6 or got[-1] != ("REFUSED", "key spent")):
        failures.append(f"refusals {reasons}")
    print(f"e2e auth (firmware under QEMU, form without length field): {accepted} accepted, "
          f"refused: {', '.join(sorted(set(reasons)))} ({len(reasons)} in all)")
    return failures


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "firmware":
        with tempfile.TemporaryDirectory(prefix="mparse-e2e-auth-") as tmp:
            tools = Tools(sys.argv[3], pathlib.Path(tmp))
            messages, _, _ = build(tools)
            failures = check_firmware(*run_firmware(sys.argv[2], tools, messages))
        print("\n".join(f"FAILED: {f}" for f in failures))
        print(f"e2e: {0 if failures else 1} passed, {1 if failures else 0} failed")
        return 1 if failures else 0
    if len(sys.argv) != 4 or sys.argv[1] not in e2e_broker.FORMATS:
        print(__doc__)
        return 2
    form, monitor, frame_tool = sys.argv[1:]
    failures = []
    with tempfile.TemporaryDirectory(prefix="mparse-e2e-auth-") as tmp:
        tools = Tools(frame_tool, pathlib.Path(tmp))
        messages, genuine, forged = build(tools)
        for demand in (True, False):
            events = run(form, monitor, tools, messages, demand)
            found, summary = check(form, events, genuine, forged, demand)
            failures += [f"{'with' if demand else 'without'} authentication: {f}" for f in found]
            print(f"e2e auth ({form} form, {'device demands authentication' if demand else 'plain frames'}):"
                  f" {len(events)} messages; {summary}")
    print("\n".join(f"FAILED: {f}" for f in failures))
    print(f"e2e: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
