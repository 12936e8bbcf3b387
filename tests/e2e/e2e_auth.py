#!/usr/bin/env python3
"""The threat model, measured through a real broker: a private mosquitto on
127.0.0.1, mosquitto_sub printing the modem's notifications, mparse_monitor
opening each message as the device would.

    e2e_auth.py SETTING MONITOR FRAME            mparse_monitor --form SETTING
    e2e_auth.py firmware SETTING ELF FRAME       the authenticated firmware's UART under QEMU

SETTING (length, plain or either) is the form the receiver is told; the modem
writes the length field in the length setting, and not in the other two.

Publishes 200 genuine sealed commands (counters 1..200) on the device's topic
and, between them, every attack of the threat model: forged notifications
hidden in a text payload, after a valid frame, and behind a topic holding a
quote; a replay of a captured command; a QoS 1 duplicate; a command sealed for
another topic; a flipped byte in a tag; a command published on a topic one
byte off; after the last counter (4294967295) is accepted, a genuine command
with a lower one, refused because the key is spent. Among the genuine ones,
the longest command there is: 300 bytes (a 278-byte body) on a 255-byte topic. Run twice: with --key-file (the device demands authenticated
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
sys.path.insert(0, str(HERE.parent.parent / "scripts"))
import e2e_broker  # noqa: E402  (the broker and its helpers)
from make_fuzz_seeds import crc16_modbus  # noqa: E402  (the CRC written from the frame format)

DEVICE_TOPIC = "agri/valve/7/cmd"
ATTACKER_TOPIC = "status/attacker"
QUOTE_TOPIC = 'status/q",1,"x'
GENUINE = 200
LAST_COUNTER = 0xFFFFFFFF
# The longest topic a sealed command takes, under the device's subscription.
LONG_TOPIC = "agri/valve/7/cmd/" + "x" * (255 - len("agri/valve/7/cmd/"))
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

    def sealed(self, counter, topic=DEVICE_TOPIC, body=None):
        if body is None:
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


def build(tools, setting):
    """[(topic, bytes, label)] in publish order, and the genuine frames. The
    attacker forges notifications in the form the modem writes."""
    forged = tools.plain(0x66, bytes(range(16)))  # the attacker has no key
    if e2e_broker.MODEM_FORM[setting] == "length":
        fake_note = (b'"\r\n+QMTRECV: 0,1,"' + DEVICE_TOPIC.encode() + b'",' +
                     str(len(forged)).encode() + b',"' + forged)
    else:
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
    # The longest command on the longest topic: a whole 300-byte frame.
    longest = tools.sealed(GENUINE + 1, LONG_TOPIC, bytes((i * 7) % 256 for i in range(278)))
    assert len(longest) == 300
    genuine.append(longest)
    messages.append((LONG_TOPIC, longest, "genuine, 300 bytes on a 255-byte topic"))
    # The last counter is fresh and accepted; nothing after it can be.
    genuine.append(tools.sealed(LAST_COUNTER))
    messages.append((DEVICE_TOPIC, genuine[-1], "genuine, the last counter"))
    messages.append((DEVICE_TOPIC, tools.sealed(GENUINE + 2), "after the key is spent"))
    messages.append((e2e_broker.END_TOPIC, b"END", "end"))
    return messages, genuine, forged


def run(setting, monitor, tools, messages, demand):
    broker = e2e_broker.Broker(tools.work)
    procs = [broker.proc]
    try:
        sub_args = ["mosquitto_sub", *broker.args(), "-c", "-i", f"auth-{setting}-{demand}", "-t",
                    "agri/#", "-t", "status/#", "-t", e2e_broker.END_TOPIC]
        subprocess.run(sub_args + ["-E"], check=True, timeout=e2e_broker.left())
        e2e_broker.publish(broker, messages, tools.work)
        sub = subprocess.Popen(sub_args + ["-N", "-C", str(len(messages)), "-W", "30", "-F",
                                           e2e_broker.FORMATS[e2e_broker.MODEM_FORM[setting]]],
                               stdout=subprocess.PIPE)
        procs.append(sub)
        cmd = [monitor, "--json", "--hex", "--form", setting, "-"]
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


def forgeries_in(setting):
    """The forged notifications that get through the framing: with the length
    field only the one behind a topic holding a quote."""
    return 1 if e2e_broker.MODEM_FORM[setting] == "length" else 3


def check(setting, events, genuine, forged, demand):
    failures = []
    forged_events = on(events, DEVICE_TOPIC, forged)
    forgeries = forgeries_in(setting)
    if len(forged_events) != forgeries:
        failures.append(f"{len(forged_events)} forged notifications seen, expected {forgeries}")
    if not demand:
        if not all(e["verified"] for e in forged_events):
            failures.append("without authentication a forged frame should verify")
        if len(on(events, DEVICE_TOPIC, genuine[99])) != 2:
            failures.append("without authentication the duplicate should arrive twice")
        return failures, f"{len(forged_events)} forged commands verified as plain frames"
    accepted = [bytes.fromhex(e["payload_hex"]) for e in events if e.get("auth") == "accepted"]
    longest = [e for e in on(events, LONG_TOPIC, genuine[-2]) if e.get("auth") == "accepted"]
    if len(longest) != 1:
        failures.append("the 300-byte command on the 255-byte topic was not accepted")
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
    return failures, (f"{len(accepted)} genuine accepted once, in order (the 300-byte command on "
                      "a 255-byte topic among them); every attack refused")


def run_firmware(setting, elf, tools, messages):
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
                                           e2e_broker.FORMATS[e2e_broker.MODEM_FORM[setting]]],
                               stdout=uart.fileno())
        procs.append(sub)
        out, _ = qemu.communicate(timeout=e2e_broker.left())
        uart.close()
        return out.splitlines(), qemu.returncode
    finally:
        e2e_broker.stop(procs)


def check_firmware(setting, lines, status):
    """In publish order: the genuine commands accepted (the counters the firmware
    prints), and each attack refused with its reason."""
    got = [(l.split()[0], l.split("reason=")[1]) for l in lines
           if l.startswith(("ACCEPTED", "REFUSED"))]
    counters = [int(l.split("counter=")[1].split()[0]) for l in lines if l.startswith("ACCEPTED")]
    reasons = sorted(r for kind, r in got if kind == "REFUSED")
    failures = []
    if status != 0:
        failures.append(f"the firmware exited with status {status}")
    want = list(range(1, GENUINE + 2)) + [LAST_COUNTER]
    if counters != want:
        failures.append(f"{len(counters)} commands accepted, expected counters 1..{GENUINE + 1} "
                        f"and {LAST_COUNTER}, in order")
    longest = [l for l in lines if l.startswith("ACCEPTED") and " body=278 " in l and
               f"counter={GENUINE + 1} " in l and f"topic={LONG_TOPIC[:24]} " in l]
    if len(longest) != 1:
        failures.append("the 300-byte command on the 255-byte topic was not accepted")
    # The forged commands that get through the framing, another topic's, the
    # flipped tag, the topic off by one have bad tags; the attacker's own frame
    # and texts are not a frame or too short; the replay is too old, the
    # duplicate a duplicate, and the last one comes after the key is spent.
    if (reasons.count("too old") != 1 or reasons.count("duplicate") != 1
            or reasons.count("bad tag") != forgeries_in(setting) + 3
            or got[-1] != ("REFUSED", "key spent")):
        failures.append(f"refusals {reasons}")
    if not any(l.startswith(f"READY form {setting},") for l in lines):
        failures.append(f"the firmware did not say it expects the {setting} setting")
    print(f"e2e auth (firmware under QEMU, {setting} setting, modem's "
          f"{e2e_broker.MODEM_FORM[setting]} form): {len(counters)} accepted (the 300-byte "
          f"command on a 255-byte topic {'among them' if longest else 'MISSING'}), refused: "
          f"{', '.join(sorted(set(reasons)))} ({len(reasons)} in all)")
    return failures


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "firmware" and sys.argv[2] in e2e_broker.MODEM_FORM:
        setting, elf, frame_tool = sys.argv[2:]
        with tempfile.TemporaryDirectory(prefix="mparse-e2e-auth-") as tmp:
            tools = Tools(frame_tool, pathlib.Path(tmp))
            messages, _, _ = build(tools, setting)
            failures = check_firmware(setting, *run_firmware(setting, elf, tools, messages))
        print("\n".join(f"FAILED: {f}" for f in failures))
        print(f"e2e: {0 if failures else 1} passed, {1 if failures else 0} failed")
        return 1 if failures else 0
    if len(sys.argv) != 4 or sys.argv[1] not in e2e_broker.MODEM_FORM:
        print(__doc__)
        return 2
    setting, monitor, frame_tool = sys.argv[1:]
    failures = []
    with tempfile.TemporaryDirectory(prefix="mparse-e2e-auth-") as tmp:
        tools = Tools(frame_tool, pathlib.Path(tmp))
        messages, genuine, forged = build(tools, setting)
        for demand in (True, False):
            events = run(setting, monitor, tools, messages, demand)
            found, summary = check(setting, events, genuine, forged, demand)
            failures += [f"{'with' if demand else 'without'} authentication: {f}" for f in found]
            print(f"e2e auth ({setting} setting, modem's {e2e_broker.MODEM_FORM[setting]} form, "
                  f"{'device demands authentication' if demand else 'plain frames'}): "
                  f"{len(events)} messages; {summary}")
    print("\n".join(f"FAILED: {f}" for f in failures))
    print(f"e2e: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
