#!/usr/bin/env python3
"""The Arduino library as a user installs it: lays it out, builds its example
sketch for arduino:avr:uno with Debian's arduino-builder (offline), runs the
.elf under the project's simavr runner with a modem stream fed to its UART,
and checks what the sketch printed, line for line, against what the stream's
rules say it must. The sketch expects the modem's length-field form and topics
of up to 255 bytes: the stream holds a 300-byte authenticated command (sealed
with a test key) on a 255-byte topic, and a notification of the other form,
which is an ordinary line. It ends with two notifications whose payloads hold
a quiet gap (simulated time, so exact): one of 100 ms, past the sketch's idle
time of 20 ms, which discards what was read of it; one of 10 ms, half the idle
time, which keeps it.

    arduino_sketch_test.py SOURCE_DIR VERSION RUNNER FRAME_TOOL WORK_DIR
"""
import os
import pathlib
import shutil
import subprocess
import sys

ARDUINO_HARDWARE = "/usr/share/arduino/hardware"
BUILDER_DIR = "/usr/share/arduino-builder"


# A test key, named as such: never a real device's.
TEST_KEY_HEX = "54455354204b4559204f4e4c59202d206e6f7420666f7220646576696365732121"


def frame(tool, cmd, seq, payload, sealed=()):
    return subprocess.run([tool, "--cmd", hex(cmd), "--flags", "0x80", "--seq", str(seq),
                           "--payload-hex", payload.hex(), *sealed], check=True,
                          capture_output=True, timeout=30).stdout


def notification(topic, data):
    """The modem's length-field form."""
    return (b'+QMTRECV: 0,1,"' + topic + b'",' + str(len(data)).encode() + b',"' + data +
            b'"\r\n')


def main():
    source, version, runner, tool, work = sys.argv[1:6]
    work = pathlib.Path(work)
    shutil.rmtree(work, ignore_errors=True)
    (work / "build").mkdir(parents=True)
    # The layout script reads the version from the project; VERSION is the
    # build's own, to check it by.
    subprocess.run(["cmake", f"-DSOURCE_DIR={source}", f"-DOUT_DIR={work / 'libraries'}",
                    "-P", f"{source}/cmake/arduino_library.cmake"], check=True, timeout=60)
    properties = (work / "libraries/mparse/library.properties").read_text()
    if f"\nversion={version}\n" not in properties:
        print(f"library.properties does not give version {version}:\n{properties}")
        print("arduino: 0 passed, 1 failed")
        return 1
    sketch = work / "libraries/mparse/examples/ModemCommands/ModemCommands.ino"
    # Debian's gcc-avr 5.4 needs DECIMAL_DIG defined for the core to build.
    built = subprocess.run(["arduino-builder", "-compile", "-hardware", ARDUINO_HARDWARE,
                            "-hardware", BUILDER_DIR, "-tools", BUILDER_DIR,
                            "-fqbn", "arduino:avr:uno", "-libraries", str(work / "libraries"),
                            "-build-path", str(work / "build"),
                            "-prefs", "compiler.cpp.extra_flags=-DDECIMAL_DIG=__DECIMAL_DIG__",
                            str(sketch)], capture_output=True, text=True, timeout=240)
    print(built.stdout[-600:])
    if built.returncode != 0:
        print(built.stderr[-3000:])
        print("arduino: 0 passed, 1 failed")
        return 1

    tricky = frame(tool, 0x21, 5, bytes([0x01, 0x22, 0x0D, 0x0A, 0x00, 0x0A]))
    lying = bytearray(frame(tool, 0x22, 6, b"0123"))
    lying[3] = 120  # LEN lies long: the modem's count holds, the frame fails
    good = frame(tool, 0x23, 7, b"\x22\x22")
    flipped = bytearray(frame(tool, 0x24, 8, b"abc"))
    flipped[9] ^= 1
    key = work / "device.key"
    key.write_text(TEST_KEY_HEX + "\n")
    os.chmod(key, 0o600)
    long_topic = b"dev/cmd/" + b"t" * (255 - len(b"dev/cmd/"))
    longest = frame(tool, 0x31, 11, bytes((i * 5) % 256 for i in range(278)),
                    ["--key-file", str(key), "--topic", long_topic.decode(), "--counter", "1"])
    assert len(longest) == 300
    stream = (b'AT+QMTSUB=0,1,"dev/#",1\r\r\nOK\r\n' +
              notification(b"dev/cmd", tricky) +
              notification(b"dev/status", b"pump running") +
              notification(b"dev/cmd", bytes(lying)) +
              notification(b"dev/cmd", good) * 3 +
              notification(b"dev/cmd", bytes(flipped)) +
              b'+QMTRECV: 1,0,"dev/cmd","' + good + b'"\r\n' +  # the other form
              notification(long_topic, longest))
    cut_short = notification(b"dev/cmd", frame(tool, 0x25, 9, b"wxyz"))
    kept = notification(b"dev/cmd", frame(tool, 0x26, 10, b"wxyz"))
    cut = len(b'+QMTRECV: 0,1,"dev/cmd",14,"') + 6  # six bytes into the payload
    gaps = [f"{len(stream) + cut}:100", f"{len(stream) + len(cut_short) + cut}:10"]
    stream += cut_short + kept
    (work / "modem.bin").write_bytes(stream)
    ran = subprocess.run([runner, "--mcu", "atmega328p", "--input", str(work / "modem.bin"),
                          "--gap", gaps[0], "--gap", gaps[1], "--quiet-exit", "4000000",
                          str(work / "build/ModemCommands.ino.elf")],
                         capture_output=True, timeout=120)
    got = ran.stdout.decode(errors="replace").splitlines()
    # From the rules: the frame holding `"` CR LF arrives whole; the text is no
    # frame; the lying LEN does not move the modem's count, so its frame fails
    # and the three after it arrive; the flipped frame fails its CRC; the
    # notification without a length field is an ordinary line (nothing
    # printed); the 300-byte command on the 255-byte topic arrives; the 100 ms
    # gap discards the bytes read of its notification (the rest are lines,
    # which the sketch ignores); the 10 ms gap costs nothing.
    expected = [f"mparse {version} ready", "command 0x21 seq 5 payload 6",
                "refused: not a valid frame", "refused: not a valid frame"] + \
               ["command 0x23 seq 7 payload 2"] * 3 + ["refused: not a valid frame"] + \
               ["command 0x31 seq 11 payload 290"] + \
               [f"idle reset 1: {cut} bytes discarded", "command 0x26 seq 10 payload 4"]
    if ran.returncode != 0 or got != expected:
        print(f"runner status {ran.returncode}; the sketch printed:")
        print("\n".join(got))
        print(ran.stderr.decode(errors="replace")[-1000:])
        print("arduino: 0 passed, 1 failed")
        return 1
    print("\n".join(got))
    print("arduino: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
