#!/usr/bin/env python3
"""The FleetDevice sketch as the device of a fleet on an Uno: builds it for
arduino:avr:uno with Debian's arduino-builder, writes its EEPROM as a factory
would (uno_eeprom_image: the test key's entries and the identity), and runs it
under the project's simavr runner in its interactive mode, with a scripted
modem on its UART that answers the AT sequence (close, receive form, open,
connect, subscribe, and each publish with its prompt), in simulated time that
stands still while this script answers.

Checked: the connection's command lines in order; the boot acknowledgement;
a sealed command runs once (the sketch's log) and its acknowledgement is a
valid frame, CMD 0xFE, sealed for the acknowledgement topic under the test
key (checked here with Python's hmac), result run, for that counter; a copy
gets a duplicate answer and does not run; after a reset (a second run on the
EEPROM the first one left) the sketch boots on its record, and the copy is
still no command to run. The flash and RAM use (avr-size) and the stack's
never-used bytes (the sketch paints its stack) are printed and bounded.

    fleet_device_test.py SOURCE_DIR RUNNER FRAME_TOOL EEPROM_TOOL WORK_DIR

The sketch is built for the Uno (its flash must fit; its static RAM is
reported) and for the Mega (ATmega2560, 8 KiB of RAM), where it runs: the
stack's full depth is measured there without running out, and set against
what the Uno's static data leaves.
"""
import hashlib
import hmac
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys

ARDUINO_HARDWARE = "/usr/share/arduino/hardware"
BUILDER_DIR = "/usr/share/arduino-builder"
# Shared prologues, short calls and no inlined small functions: without them
# the sketch is about 2 KB over the Uno's flash.
FLAGS = "-DDECIMAL_DIG=__DECIMAL_DIG__ -mcall-prologues -mrelax -fno-inline-small-functions"

# A test key, named as such: never a real device's.
TEST_KEY_HEX = "54455354204b4559204f4e4c59202d206e6f7420666f7220646576696365732121"
CMD_TOPIC = b"fleet/pump-7/cmd"
ACK_TOPIC = b"fleet/pump-7/ack"
HOST = b"broker.test"
PORT = 8883
CLIENT_ID = b"pump-7"
BOARDS = {
    # fqbn, MCU, flash besides the bootloader, RAM
    "uno": ("arduino:avr:uno", "atmega328p", 32256, 2048),
    "mega": ("arduino:avr:mega:cpu=atmega2560", "atmega2560", 253952, 8192),
}
MIN_STACK_HEADROOM = 64

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)
    return ok


def crc16_modbus(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def open_ack(frame, topic):
    """The acknowledgement's fields, or None when it is no frame sealed for
    topic under the test key: HEAD, VER, LEN, CRC-16/MODBUS, CMD 0xFE, FLAGS 0, a
    29-byte body, the tag of domain "mparse-ack-1"."""
    if len(frame) != 51 or frame[:3] != b"\x55\xaa\x01":
        return None
    if struct.unpack_from("<H", frame, 3)[0] != len(frame):
        return None
    if struct.unpack_from("<H", frame, len(frame) - 2)[0] != crc16_modbus(frame[:-2]):
        return None
    if frame[5] != 0xFE or frame[6] != 0:
        return None
    tag_at = len(frame) - 2 - 8
    msg = b"mparse-ack-1" + bytes([len(topic)]) + topic + frame[:tag_at]
    tag = hmac.new(bytes.fromhex(TEST_KEY_HEX), msg, hashlib.sha256).digest()[:8]
    if not hmac.compare_digest(tag, frame[tag_at:tag_at + 8]):
        return None
    body = frame[8:8 + 29]
    command, result, highest, floor, accepted, refused = struct.unpack("<IBIIQQ", body)
    uplink = struct.unpack_from("<I", frame, 8 + 29)[0]
    return {"command": command, "result": result, "highest": highest, "floor": floor,
            "accepted": accepted, "refused": refused, "uplink": uplink}


class Modem:
    """A scripted modem on the runner's interactive UART."""

    def __init__(self, runner, mcu, elf, eeprom_in, eeprom_out):
        self.proc = subprocess.Popen([runner, "--mcu", mcu, "--interactive",
                                      "--eeprom", str(eeprom_in), "--eeprom-out",
                                      str(eeprom_out), "--max-cycles", "3e9", str(elf)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.uart = bytearray()  # what the sketch wrote, not yet taken
        self.log = bytearray()
        self.lines = []  # command lines, in order
        self.published = []  # (topic, payload)
        self.pending_publish = None  # (msgid, topic, length) after the prompt
        self.msgid = 0

    def wait_idle(self):
        while True:
            head = self.proc.stdout.read(3)
            if len(head) < 3:
                raise RuntimeError("the runner ended early")
            n = head[1] | head[2] << 8
            data = self.proc.stdout.read(n)
            if head[:1] == b"U":
                self.uart += data
            elif head[:1] == b"L":
                self.log += data
            elif head[:1] == b"I":
                return

    def send(self, kind, data):
        self.proc.stdin.write(kind + struct.pack("<H", len(data)) + data)
        self.proc.stdin.flush()

    def feed(self, data):
        while data:
            self.send(b"F", data[:60000])
            data = data[60000:]
            self.wait_idle()
            self.answer()

    def answer(self):
        """Answers what the sketch writes until it has nothing more to say:
        quiet for 300 ms of simulated time (an EEPROM write keeps the UART
        quiet for a while; none takes that long)."""
        waited = False
        while True:
            reply = self.reply()
            if reply is not None:
                self.send(b"F", reply)
                waited = False
            elif waited:
                return
            else:
                before = (len(self.uart), len(self.log))
                self.send(b"W", struct.pack("<I", 300))
                self.wait_idle()
                waited = (len(self.uart), len(self.log)) == before
                continue
            self.wait_idle()

    def reply(self):
        if self.pending_publish is not None:
            msgid, topic, length = self.pending_publish
            if len(self.uart) < length:
                return None
            self.published.append((topic, bytes(self.uart[:length])))
            del self.uart[:length]
            self.pending_publish = None
            return b"OK\r\n+QMTPUBEX: 0," + str(msgid).encode() + b",0\r\n"
        cr = self.uart.find(b"\r")
        if cr < 0:
            return None
        line = bytes(self.uart[:cr])
        del self.uart[:cr + 1]
        self.lines.append(line)
        if line == b"AT+QMTCLOSE=0":
            return b"OK\r\n+QMTCLOSE: 0,0\r\n"
        if line == b'AT+QMTCFG="recv/mode",0,0,1':
            return b"OK\r\n"
        if line.startswith(b"AT+QMTOPEN=0,"):
            return b"OK\r\n+QMTOPEN: 0,0\r\n"
        if line.startswith(b"AT+QMTCONN=0,"):
            return b"OK\r\n+QMTCONN: 0,0,0\r\n"
        m = re.fullmatch(rb'AT\+QMTSUB=0,(\d+),"([^"]*)",(\d)', line)
        if m:
            return b"OK\r\n+QMTSUB: 0," + m.group(1) + b",0," + m.group(3) + b"\r\n"
        m = re.fullmatch(rb'AT\+QMTPUBEX=0,(\d+),(\d),0,"([^"]*)",(\d+)', line)
        if m:
            self.pending_publish = (int(m.group(1)), m.group(3), int(m.group(4)))
            return b"\r\n> "
        return b"ERROR\r\n"

    def deliver(self, topic, payload):
        self.msgid += 1
        self.feed(b'+QMTRECV: 0,' + str(self.msgid).encode() + b',"' + topic + b'",' +
                  str(len(payload)).encode() + b',"' + payload + b'"\r\n')

    def end(self):
        self.send(b"Q", b"")
        self.proc.stdin.close()
        rest = self.proc.stdout.read()
        status = self.proc.wait(timeout=60)
        return status, rest

    def log_lines(self):
        return self.log.decode(errors="replace").splitlines()


def sealed(tool, key_file, counter, cmd, body):
    return subprocess.run([tool, "--cmd", hex(cmd), "--flags", "0x00", "--seq", str(counter),
                           "--payload-hex", body.hex(), "--key-file", str(key_file), "--topic",
                           CMD_TOPIC.decode(), "--counter", str(counter)],
                          check=True, capture_output=True, timeout=30).stdout


def acks(modem):
    out = []
    for topic, payload in modem.published:
        check(topic == ACK_TOPIC, f"published on {topic!r}, not the acknowledgement topic")
        fields = open_ack(payload, ACK_TOPIC)
        check(fields is not None,
              f"the published payload {payload.hex()} is no acknowledgement sealed for "
              f"{ACK_TOPIC!r} under the test key")
        out.append(fields)
    return out


def stack_figures(lines):
    return [int(m.group(1)) for m in (re.fullmatch(r"STACK (\d+) bytes never used", l)
                                      for l in lines) if m]


def build(source, work, board):
    """Builds the sketch for board; returns its .elf, flash and static RAM."""
    fqbn, _, flash_max, ram_size = BOARDS[board]
    out = work / f"build-{board}"
    out.mkdir()
    sketch = work / "libraries/mparse/examples/FleetDevice/FleetDevice.ino"
    built = subprocess.run(["arduino-builder", "-compile", "-hardware", ARDUINO_HARDWARE,
                            "-hardware", BUILDER_DIR, "-tools", BUILDER_DIR,
                            "-fqbn", fqbn, "-libraries", str(work / "libraries"),
                            "-build-path", str(out),
                            "-prefs", f"compiler.cpp.extra_flags={FLAGS}",
                            "-prefs", f"compiler.c.elf.extra_flags={FLAGS}",
                            str(sketch)], capture_output=True, text=True, timeout=240)
    print(built.stdout[-400:])
    if not check(built.returncode == 0, f"the sketch builds for {board}"):
        print(built.stderr[-3000:])
        return None, 0, 0
    elf = out / "FleetDevice.ino.elf"
    size = subprocess.run(["avr-size", "-A", str(elf)], check=True, capture_output=True,
                          text=True, timeout=30).stdout
    sections = {p[0]: int(p[1]) for p in (l.split() for l in size.splitlines())
                if len(p) >= 2 and p[0].startswith(".") and p[1].isdigit()}
    flash = sections.get(".text", 0) + sections.get(".data", 0)
    ram = sections.get(".data", 0) + sections.get(".bss", 0)
    print(f"{board}: flash {flash} of {flash_max} bytes; static RAM {ram} of {ram_size} bytes "
          f"(avr-size -A: .text + .data, .data + .bss)")
    check(flash <= flash_max, f"{board}: flash {flash} over {flash_max}")
    return elf, flash, ram


def main():
    source, runner, tool, eeprom_tool, work = sys.argv[1:6]
    work = pathlib.Path(work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    subprocess.run(["cmake", f"-DSOURCE_DIR={source}", f"-DOUT_DIR={work / 'libraries'}",
                    "-P", f"{source}/cmake/arduino_library.cmake"], check=True, timeout=60)
    _, _, uno_ram = build(source, work, "uno")
    # The behaviour runs on the ATmega2560: the same sketch, with RAM enough
    # for the stack's full depth (see the end).
    elf, _, ram = build(source, work, "mega")
    if elf is None:
        print("arduino fleet device: 0 passed, 1 failed")
        return 1
    _, mcu, _, ram_size = BOARDS["mega"]

    key = work / "device.key"
    key.write_text(TEST_KEY_HEX + "\n")
    os.chmod(key, 0o600)
    eeprom = work / "eeprom.bin"
    subprocess.run([eeprom_tool, str(eeprom), str(key), "pump-7", CMD_TOPIC.decode(),
                    ACK_TOPIC.decode(), HOST.decode(), str(PORT), CLIENT_ID.decode()],
                   check=True, timeout=30)

    # First boot: a record storage never written, formatted from the area.
    first = Modem(runner, mcu, elf, eeprom, work / "eeprom-1.bin")
    first.wait_idle()
    first.answer()
    expected_lines = [b"AT+QMTCLOSE=0", b'AT+QMTCFG="recv/mode",0,0,1',
                      b'AT+QMTOPEN=0,"' + HOST + b'",' + str(PORT).encode(),
                      b'AT+QMTCONN=0,"' + CLIENT_ID + b'"',
                      b'AT+QMTSUB=0,1,"' + CMD_TOPIC + b'",1',
                      b'AT+QMTPUBEX=0,2,1,0,"' + ACK_TOPIC + b'",51']
    check(first.lines == expected_lines, f"the connection's lines: {first.lines}")
    boot = acks(first)
    check(len(boot) == 1 and boot[0] is not None and boot[0]["result"] == 4 and
          boot[0]["command"] == 0, f"one boot acknowledgement: {boot}")

    command = sealed(tool, key, 1, 0x21, b"\x01\x02\x03")
    first.deliver(CMD_TOPIC, command)
    first.deliver(CMD_TOPIC, command)  # a copy
    forged = bytearray(command)
    forged[-4] ^= 0x01  # a tag byte; the CRC made right again below
    struct.pack_into("<H", forged, len(forged) - 2, crc16_modbus(bytes(forged[:-2])))
    first.deliver(CMD_TOPIC, bytes(forged))
    status, _ = first.end()
    check(status == 0, f"first run's runner status {status}")
    log1 = first.log_lines()
    print("\n".join(log1))
    runs = [l for l in log1 if l.startswith("RUN ")]
    check(runs == ["RUN v=1 c=1 cmd=33 body=010203"], f"the command ran once: {runs}")
    check(any(l.startswith("COPY c=1 ") and l.endswith("answered=1") for l in log1),
          "the copy was answered as a copy")
    check("NOT RUN 3" in log1, "the forged tag is ignored (DEVICE_IGNORED)")
    all_acks = acks(first)
    check(len(all_acks) == 3, f"boot, run and duplicate acknowledgements, no more: {all_acks}")
    if len(all_acks) == 3 and all(all_acks):
        run, dup = all_acks[1], all_acks[2]
        check(run["result"] == 0 and run["command"] == 1 and run["highest"] == 1,
              f"the run acknowledgement: {run}")
        check(dup["result"] == 1 and dup["command"] == 1, f"the duplicate answer: {dup}")
        check(all_acks[0]["uplink"] < run["uplink"] < dup["uplink"],
              "uplink counters rise")

    # A reset: the same EEPROM, a new run. The command is no command to run.
    second = Modem(runner, mcu, elf, work / "eeprom-1.bin", work / "eeprom-2.bin")
    second.wait_idle()
    second.answer()
    second.deliver(CMD_TOPIC, command)
    command2 = sealed(tool, key, 2, 0x22, b"\x09")
    second.deliver(CMD_TOPIC, command2)
    status, _ = second.end()
    check(status == 0, f"second run's runner status {status}")
    log2 = second.log_lines()
    print("\n".join(log2))
    check(not any(l.startswith("FORMAT") for l in log2), "the record is not formatted again")
    check(any(l.startswith("BOOT ok") and l.endswith("highest=1") for l in log2),
          "the second boot resumes at highest 1")
    # Counter 1 was pending in the record (it is cleared by the next write):
    # the boot answers it unknown, and its copy then gets no second answer
    # in the answer interval, nor a run.
    check(any(l.startswith("COPY c=1 ") and l.endswith("answered=0") for l in log2),
          "the copy after the reset is a copy, answered once already")
    runs = [l for l in log2 if l.startswith("RUN ")]
    check(runs == ["RUN v=1 c=2 cmd=34 body=09"], f"after the reset only counter 2 runs: {runs}")
    second_acks = acks(second)
    check(len(second_acks) == 3 and all(second_acks) and
          [(a["result"], a["command"]) for a in second_acks] == [(4, 0), (2, 1), (0, 2)],
          f"boot, unknown for the pending counter 1, run of 2 after the reset: {second_acks}")
    if second_acks and all_acks and all(second_acks) and all(all_acks):
        check(second_acks[0]["uplink"] > all_acks[-1]["uplink"],
              "the uplink counter resumes above the last one used")

    stack = stack_figures(log1 + log2)
    headroom = min(stack) if stack else 0
    depth = ram_size - ram - headroom
    print(f"mega: stack never used at its deepest: {headroom} bytes of {ram_size - ram}: "
          f"the stack went {depth} bytes deep")
    check(stack and headroom >= MIN_STACK_HEADROOM,
          f"stack headroom {headroom} below {MIN_STACK_HEADROOM}")
    # The Uno's figure: what its static data leaves against the depth measured
    # here (return addresses take 3 bytes on the 2560, 2 on the Uno: the Uno's
    # depth is at most this). The sketch must fit the Uno.
    uno_free = BOARDS["uno"][3] - uno_ram
    print(f"uno: {uno_free} bytes between the static data and the top of RAM against a stack "
          f"depth of {depth}: " + ("fits, headroom " + str(uno_free - depth) if uno_free >= depth
                                    else f"DOES NOT FIT, {depth - uno_free} bytes short"))
    check(uno_free >= depth, "the sketch's stack fits the Uno's RAM beside its static data")
    if failures:
        print(f"arduino fleet device: 0 passed, 1 failed ({len(failures)} checks)")
        return 1
    print("arduino fleet device: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
