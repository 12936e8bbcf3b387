#!/usr/bin/env python3
"""End to end with real parts: a private mosquitto broker on 127.0.0.1,
mosquitto_sub printing every message as the modem's +QMTRECV: notification,
and on the receiving side either mparse_monitor or the firmware's UART under
QEMU.

    e2e_broker.py monitor SETTING MONITOR FRAME        mosquitto_sub -F ... | monitor --form SETTING
    e2e_broker.py firmware SETTING FIRMWARE_ELF FRAME  mosquitto_sub -F ... -> QEMU's UART

SETTING is the form the receiver's assembler is told (the firmware is built
for it): length (the modem writes the length field), plain (it does not), or
either (the assembler reads both; the modem writes the form without one).

Publishes 210 frames (payloads of 0 to 290 bytes holding 0x00, 0x22, CR, LF,
22 0D 0A, `"` CR LF +QMTRECV: and 55 AA) built by mparse_frame, text messages
on another topic between them, and one frame with a flipped byte; then checks
that every good frame arrived exactly once, in publish order, verified, with
its topic and bytes, that the flipped one was refused and the frame after it
arrived. The subscription is registered first as a durable QoS 1 session, so
that the broker queues every message for the subscriber in order and no start
race can lose one. Every process is bounded in time and stopped at the end,
on failure too; nothing listens beyond 127.0.0.1.
"""
import json
import os
import pathlib
import random
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from proclib import free_port, stop  # noqa: E402,F401  (stop: the other e2e tests use it from here)
import proclib  # noqa: E402

FRAMES = 210
FLIPPED = 100  # index of the frame published with one payload byte flipped
TEXT_EVERY = 10
TOPIC = "dev/cmd"
TEXT_TOPIC = "status/text"
END_TOPIC = "mparse/end"
FORMATS = {
    "length": '+QMTRECV: 0,%m,"%t",%l,"%p"\\r\\n',
    "plain": '+QMTRECV: 1,0,"%t","%p"\\r\\n',
}
# The modem's form in each setting of the receiver.
MODEM_FORM = {"length": "length", "plain": "plain", "either": "plain"}
DEADLINE = time.monotonic() + 60  # the whole run


def left():
    remaining = DEADLINE - time.monotonic()
    if remaining <= 0:
        raise SystemExit("FAILED: the run took longer than 60 s")
    return remaining


def wait_for_port(port, proc):
    proclib.wait_port(port, proc, "the broker", limit=10, tick=left)


def payload_of(i, rng):
    """Bytes for frame i: the awkward patterns at shifting places, random filling."""
    size = (i * 37) % 291
    patterns = [b"\x00", b"\x22", b"\r", b"\n", b"\x22\r\n", b'"\r\n+QMTRECV:', b"\x55\xaa"]
    body = bytearray(rng.randrange(256) for _ in range(size))
    for k, p in enumerate(patterns):
        at = (i * 13 + k * 41) % (size + 1)
        body[at:at + len(p)] = p
    return bytes(body[:size])


def build_messages(frame_tool, work):
    """[(topic, file, kind, expected frame bytes or None)] in publish order"""
    rng = random.Random(20261231)
    messages = []
    for i in range(FRAMES):
        payload = payload_of(i, rng)
        path = work / f"frame{i}.bin"
        subprocess.run([frame_tool, "--cmd", str(i % 7), "--flags", "0x80", "--seq", str(i % 256),
                        "--payload-hex", payload.hex(), "-o", str(path)],
                       check=True, timeout=left())
        frame = path.read_bytes()
        kind = "frame"
        if i == FLIPPED:
            corrupt = bytearray(frame)
            corrupt[8 + len(payload) // 2] ^= 0x01  # a payload byte: LEN stays, the CRC fails
            path.write_bytes(bytes(corrupt))
            kind = "flipped"
        messages.append((TOPIC, path, kind, frame))
        if i % TEXT_EVERY == TEXT_EVERY - 1:
            text = work / f"text{i}.txt"
            text.write_bytes(f"battery {3.0 + i / 1000:.3f} V, valve {i % 2}".encode())
            messages.append((TEXT_TOPIC, text, "text", None))
    end = work / "end.txt"
    end.write_bytes(b"END")
    messages.append((END_TOPIC, end, "end", None))
    return messages


class Broker:
    def __init__(self, work):
        self.port = free_port()
        conf = work / "mosquitto.conf"
        conf.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        "max_queued_messages 10000\nmax_inflight_messages 0\n")
        self.log = open(work / "broker.log", "wb")
        self.proc = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        wait_for_port(self.port, self.proc)

    def args(self):
        return ["-h", "127.0.0.1", "-p", str(self.port), "-q", "1"]


def subscribe_args(broker, client):
    return ["mosquitto_sub", *broker.args(), "-c", "-i", client, "-t", "dev/#", "-t",
            "status/#", "-t", END_TOPIC]


def queue_messages(broker, client, frame_tool, work):
    """Registers client's durable subscription, then publishes every message in
    order, so that the broker holds them all for the subscriber to come."""
    subprocess.run(subscribe_args(broker, client) + ["-E"], check=True, timeout=left())
    messages = build_messages(frame_tool, work)
    publish(broker, messages, work)
    return messages


def expected(messages):
    good = [(TOPIC, m[3]) for m in messages if m[2] == "frame"]
    flipped_at = next(i for i, m in enumerate(messages) if m[2] == "flipped")
    after = messages[flipped_at + 1] if messages[flipped_at + 1][2] == "frame" else messages[flipped_at + 2]
    texts = sum(1 for m in messages if m[2] == "text")
    return good, after[3], texts


def check_monitor(lines, messages, setting):
    form = MODEM_FORM[setting]
    good, after_flipped, texts = expected(messages)
    events = [json.loads(l) for l in lines if l.strip()]
    summary = events[-1]["summary"]
    msgs = [e for e in events if e.get("kind") == "message"]
    verified = [(e["topic"], bytes.fromhex(e["payload_hex"])) for e in msgs if e["verified"]]
    refused = [e for e in msgs if not e["verified"]]
    failures = []
    if verified != good:
        missing = [i for i, g in enumerate(good) if g not in verified]
        failures.append(f"verified frames differ from those published: {len(verified)} arrived, "
                        f"{len(good)} published, first missing {missing[:3]}")
    if after_flipped not in [v[1] for v in verified]:
        failures.append("the frame after the flipped one did not arrive")
    flipped_refused = [e for e in refused if e["topic"] == TOPIC]
    if len(flipped_refused) != 1:
        failures.append(f"{len(flipped_refused)} frames refused on {TOPIC}, expected the flipped one")
    if sum(1 for e in refused if e["topic"] == TEXT_TOPIC) != texts:
        failures.append("the text messages did not all arrive as refused (non-frame) messages")
    if form == "length" and any(e["length_field"] != e["payload_len"] for e in msgs):
        failures.append("a length field differs from its payload's length")
    if summary["dropped_lines"] or summary["partial_bytes"]:
        failures.append(f"bytes dropped or left over: {summary}")
    print(f"e2e monitor ({setting} setting, modem's {form} form): {len(good)} good frames "
          f"published, {len(verified)} "
          f"received and verified, {len(refused)} refused (1 flipped frame, {texts} texts, "
          f"1 end message), {summary['bytes']} bytes")
    return failures


def run_monitor(setting, monitor, frame_tool, work):
    broker = Broker(work)
    procs = [broker.proc]
    try:
        messages = queue_messages(broker, "e2e-monitor", frame_tool, work)
        sub = subprocess.Popen(subscribe_args(broker, "e2e-monitor") +
                               ["-N", "-C", str(len(messages)), "-W", "30", "-F",
                                FORMATS[MODEM_FORM[setting]]], stdout=subprocess.PIPE)
        procs.append(sub)
        mon = subprocess.Popen([monitor, "--json", "--hex", "--form", setting, "-"], stdin=sub.stdout,
                               stdout=subprocess.PIPE, text=True)
        procs.append(mon)
        sub.stdout.close()
        out, _ = mon.communicate(timeout=left())
        sub.wait(timeout=left())
        if sub.returncode != 0 or mon.returncode != 0:
            return [f"mosquitto_sub exited {sub.returncode}, the monitor {mon.returncode}"]
        return check_monitor(out.splitlines(), messages, setting)
    finally:
        stop(procs)


def start_firmware(elf):
    """QEMU running elf on the microbit, and a socket connected to its UART."""
    uart_port = free_port()
    qemu = subprocess.Popen(["qemu-system-arm", "-M", "microbit", "-display", "none",
                             "-monitor", "none", "-serial",
                             f"tcp:127.0.0.1:{uart_port},server=on,wait=on",
                             "-semihosting-config", "enable=on,target=native", "-kernel", elf],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    while True:
        try:
            return qemu, socket.create_connection(("127.0.0.1", uart_port), timeout=left())
        except OSError:
            if qemu.poll() is not None:
                raise SystemExit(f"FAILED: QEMU exited with status {qemu.returncode} before its "
                                 "UART opened")
            time.sleep(0.05)


def publish(broker, messages, work):
    """Publishes [(topic, file path or bytes, ...)] in order, one mosquitto_pub each."""
    for n, (topic, data, *_) in enumerate(messages):
        path = data
        if isinstance(data, bytes):
            path = work / f"published{n}.bin"
            path.write_bytes(data)
        subprocess.run(["mosquitto_pub", *broker.args(), "-t", topic, "-f", str(path)],
                       check=True, timeout=left())


def run_firmware(setting, elf, frame_tool, work):
    broker = Broker(work)
    procs = [broker.proc]
    try:
        messages = queue_messages(broker, "e2e-firmware", frame_tool, work)
        qemu, uart = start_firmware(elf)
        procs.append(qemu)
        # The subscriber writes straight into the UART's socket; QEMU reads
        # from it only as fast as the firmware takes bytes.
        sub = subprocess.Popen(subscribe_args(broker, "e2e-firmware") +
                               ["-N", "-C", str(len(messages)), "-W", "30", "-F",
                                FORMATS[MODEM_FORM[setting]]], stdout=uart.fileno())
        procs.append(sub)
        out, _ = qemu.communicate(timeout=left())
        uart.close()
        sub.wait(timeout=left())
        return check_firmware(out.splitlines(), messages, qemu.returncode, setting)
    finally:
        stop(procs)


def check_firmware(lines, messages, status, setting):
    good, after_flipped, texts = expected(messages)
    frames = []
    refused = []
    for line in lines:
        m = re.match(r"^FRAME topic=(\S+) bytes=(\d+) seq=\d+ hex=([0-9a-f]*)$", line)
        if m:
            frames.append((m.group(1), bytes.fromhex(m.group(3))))
        elif line.startswith("REFUSED"):
            refused.append(line)
    summary = next((l for l in lines if l.startswith("summary:")), "")
    failures = []
    if status != 0:
        failures.append(f"the firmware exited with status {status}")
    if frames != good:
        failures.append(f"the firmware verified {len(frames)} frames, {len(good)} were published")
    if after_flipped not in [f[1] for f in frames]:
        failures.append("the frame after the flipped one did not arrive")
    if sum(1 for r in refused if f"topic={TOPIC} " in r) != 1:
        failures.append("the flipped frame was not refused exactly once")
    if " 0 dropped, 0 resets after a UART error, 0 idle resets " not in summary:
        failures.append(f"bytes were lost on the way: {summary}")
    if not any(l.startswith(f"READY form {setting},") for l in lines):
        failures.append(f"the firmware did not say it expects the {setting} setting")
    print(f"e2e firmware (QEMU microbit UART, {setting} setting, modem's "
          f"{MODEM_FORM[setting]} form): {len(good)} good frames published, {len(frames)} "
          f"received and verified, {len(refused)} refused (1 flipped frame, {texts} texts)")
    print(f"firmware {summary}")
    return failures


def main():
    if len(sys.argv) != 5 or sys.argv[1] not in ("monitor", "firmware") or \
            sys.argv[2] not in MODEM_FORM:
        print(__doc__)
        return 2
    mode, setting, program, frame_tool = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="mparse-e2e-") as tmp:
        work = pathlib.Path(tmp)
        if mode == "firmware":
            failures = run_firmware(setting, program, frame_tool, work)
        else:
            failures = run_monitor(setting, program, frame_tool, work)
        if failures:
            print("\n".join(f"FAILED: {f}" for f in failures))
            log = work / "broker.log"
            if log.exists():
                print(log.read_text()[-2000:])
            return 1
    print("e2e: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
