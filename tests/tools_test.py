#!/usr/bin/env python3
"""The host tools from the outside: mparse_frame writes the frames of the
frame format's examples byte for byte, refuses bad input and a frame over 300
bytes with status 2; mparse_monitor reports a capture's events as valid JSON,
fails a frame over 300 bytes, counts the authentication results in both
summaries, says when its source gave no bytes at all (status 1), refuses a
missing device, a bad baud rate and an unknown option with status 2, and tells
the assembler the form given by --form and --max-topic; both take a key file
only when it is a regular file of the running user's that nobody else may read
or write, and refuse a FIFO at once instead of waiting for its writer.

    tools_test.py MONITOR FRAME
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "scripts"))
from make_fuzz_seeds import frame as python_frame  # noqa: E402  (written from the frame format)

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def run(cmd, data=None, timeout=30):
    return subprocess.run(cmd, input=data, capture_output=True, timeout=timeout)


# A test key, named as such: never a real device's.
TEST_KEY_HEX = "54455354204b4559204f4e4c59202d206e6f7420666f7220646576696365732121"


def key_file_rules(monitor, frame):
    """Each tool, for each key file: accepted, or refused with its reason within
    a few seconds (a FIFO opened for reading would wait for a writer)."""
    with tempfile.TemporaryDirectory() as tmp:
        def key(name, mode, owner=None):
            path = os.path.join(tmp, name)
            with open(path, "w") as f:
                f.write(TEST_KEY_HEX + "\n")
            os.chmod(path, mode)
            if owner is not None:
                os.chown(path, owner, -1)
            return path
        fifo = os.path.join(tmp, "fifo.key")
        os.mkfifo(fifo, 0o600)
        cases = [("own, 0600", key("good.key", 0o600), None),
                 ("group may read", key("group.key", 0o640), b"may be read or written by others"),
                 ("others may write", key("others.key", 0o602), b"may be read or written by others"),
                 ("a FIFO", fifo, b"is not a regular file"),
                 ("a directory", tmp, b"is not a regular file"),
                 ("a character device", "/dev/null", b"is not a regular file"),
                 ("missing", os.path.join(tmp, "none.key"), b"cannot open the key file")]
        if os.geteuid() == 0:
            # root may read any file: ownership, not access, decides
            cases.append(("another user's, 0600", key("theirs.key", 0o600, owner=4321),
                          b"belongs to user 4321"))
        else:
            print("key_file_rules: another user's key file not tried (needs root to chown)")
        for name, path, refusal in cases:
            for cmd in ([frame, "--cmd", "1", "--key-file", path, "--topic", "a/b", "--counter",
                         "1"], [monitor, "--key-file", path, "-"]):
                tool = os.path.basename(cmd[0])
                try:
                    # One line of input: an input without a byte has a status of its own.
                    got = run(cmd, b"OK\r\n", timeout=5)
                except subprocess.TimeoutExpired:
                    check(False, f"{tool}, key file {name}: still waiting after 5 s")
                    continue
                if refusal is None:
                    check(got.returncode == 0, f"{tool}, key file {name}: refused {got.stderr!r}")
                else:
                    check(got.returncode == 2 and refusal in got.stderr and
                          TEST_KEY_HEX.encode() not in got.stderr + got.stdout,
                          f"{tool}, key file {name}: status {got.returncode}, {got.stderr!r}")


def form_options(monitor):
    """--form and --max-topic: which notifications are notifications in each
    setting, from the stream rules (a header of the other form, or longer than
    the modem writes for the longest topic, is an ordinary line in a single-form
    setting; either reads both, max-topic only sizing its buffer)."""
    # 30 bytes: its header (50 bytes, with one-digit fields) is longer than the
    # 40 the modem writes at most for a 10-byte topic (five-digit fields).
    long_topic = b"a/" + b"t" * 28
    capture = (b'+QMTRECV: 1,0,"a/b","plain"\r\n' + b'+QMTRECV: 0,1,"a/b",6,"length"\r\n' +
               b'+QMTRECV: 0,1,"' + long_topic + b'",4,"long"\r\n')
    cases = [([], ["message", "message", "message"], "either", 255),
             (["--form", "length"], ["line", "message", "message"], "length", 255),
             (["--form", "length", "--max-topic", "10"], ["line", "message", "line"], "length", 10),
             (["--form", "plain"], ["message", "line", "line"], "plain", 255),
             (["--form", "either", "--max-topic", "10"], ["message", "message", "message"],
              "either", 10)]
    for args, kinds, form, max_topic in cases:
        got = run([monitor, "--json", *args, "-"], capture)
        events = [json.loads(line) for line in got.stdout.decode().splitlines()]
        summary = events[-1].get("summary", {}) if events else {}
        check(got.returncode == 0 and [e.get("kind") for e in events[:-1]] == kinds and
              summary.get("form") == form and summary.get("max_topic") == max_topic,
              f"mparse_monitor {' '.join(args)}: {[e.get('kind') for e in events]}, {summary}")
    for args, part in [(["--form", "auto"], b"--form takes length, plain or either"),
                       (["--max-topic", "70000"], b"--max-topic takes a length from 0 to 65535"),
                       (["--max-topic", "300", "--buffer", "600"], b"give at least 633")]:
        got = run([monitor, *args, "-"], b"")
        check(got.returncode == 2 and part in got.stderr,
              f"mparse_monitor {' '.join(args)}: status {got.returncode}, {got.stderr!r}")


def notification(topic, payload):
    return b'+QMTRECV: 0,0,"' + topic + b'",' + str(len(payload)).encode() + b',"' + payload + b'"\r\n'


def json_events(stdout):
    return [json.loads(line) for line in stdout.decode().splitlines()]


def frame_size_limit(monitor, frame):
    """300 bytes is the largest frame: mparse_frame writes it and refuses one
    byte more; the monitor passes it and fails a valid 310-byte frame."""
    largest = run([frame, "--cmd", "0x07", "--payload-hex", "ab" * 290])
    check(largest.returncode == 0 and len(largest.stdout) == 300,
          f"mparse_frame with a 290-byte payload: status {largest.returncode}, "
          f"{len(largest.stdout)} bytes")
    for args in (["--payload-hex", "ab" * 291], ["--payload-hex", "ab" * 300]):
        got = run([frame, "--cmd", "0x07", *args])
        check(got.returncode == 2 and b"longer than 300 bytes" in got.stderr and not got.stdout,
              f"mparse_frame with a {len(args[1]) // 2}-byte payload: status {got.returncode}, "
              f"{len(got.stdout)} bytes written, {got.stderr!r}")
    help_text = run([frame, "--help"]).stdout
    check(b"at most 300 bytes" in help_text, "mparse_frame --help does not state the 300-byte limit")

    too_long = python_frame(0x07, 0x00, 1, bytes(300))  # 310 bytes, LEN and CRC valid
    capture = notification(b"dev/cmd", largest.stdout) + notification(b"dev/cmd", too_long)
    got = run([monitor, "-"], capture)
    lines = got.stdout.decode().splitlines()
    check(got.returncode == 0 and len(lines) == 3 and "bytes=300 " in lines[0] and
          lines[0].endswith(" PASS") and "bytes=310 FAIL (longer than 300 bytes)" in lines[1] and
          "1 messages verified, 1 refused" in lines[2],
          f"monitor on frames of 300 and 310 bytes: {lines}")
    got = run([monitor, "--json", "-"], capture)
    events = json_events(got.stdout)
    check(len(events) == 3 and events[0]["verified"] and not events[1]["verified"] and
          events[1].get("reason") == "longer than 300 bytes" and
          events[2]["summary"]["messages_refused"] == 1,
          f"monitor --json on frames of 300 and 310 bytes: {events}")


def auth_summaries(monitor, frame, work):
    """With --key-file, each message's result, then the counts by reason in the
    text summary as in the JSON one."""
    key = work / "device.key"
    key.write_text("54455354204b4559204f4e4c592c206e6f7420666f722061206465766963652121\n")  # TEST KEY ONLY
    os.chmod(key, 0o600)

    def sealed(counter, topic=b"dev/cmd"):
        return run([frame, "--cmd", "0x10", "--payload-hex", "0122", "--key-file", str(key),
                    "--topic", topic.decode(), "--counter", str(counter)]).stdout

    plain = run([frame, "--cmd", "0x10", "--payload-hex", "00" * 20]).stdout
    short = run([frame, "--cmd", "0x10", "--payload-hex", "0102"]).stdout
    # Each result by the rules: fresh, accepted before, fresh, sealed for
    # another topic, a plain frame (no tag), one without room for a counter and
    # a tag, text, fresh far ahead, then one below the 64-counter window.
    messages = [(sealed(1), "accepted"), (sealed(1), "duplicate"), (sealed(3), "accepted"),
                (sealed(4, b"dev/other"), "bad tag"), (plain, "bad tag"), (short, "too short"),
                (b"pump running", "not a frame"), (sealed(100), "accepted"),
                (sealed(20), "too old")]
    capture = b"".join(notification(b"dev/cmd", m) for m, _ in messages)
    got = run([monitor, "--key-file", str(key), "-"], capture)
    lines = got.stdout.decode().splitlines()
    seen = [line.split(" auth=")[1] if " auth=" in line else None for line in lines[:-1]]
    check(got.returncode == 0 and seen == [r for _, r in messages],
          f"monitor --key-file results {seen}")
    want = ("; authenticated commands: 3 accepted, 6 refused "
            "(1 not a frame, 1 too short, 2 bad tag, 1 duplicate, 1 too old)")
    check(lines and lines[-1].startswith("summary: ") and lines[-1].endswith(want),
          f"monitor --key-file text summary: {lines[-1:]!r}")
    got = run([monitor, "--json", "--key-file", str(key), "-"], capture)
    summary = json_events(got.stdout)[-1]["summary"]
    check(summary["auth_accepted"] == 3 and summary["auth_refused"] == 6 and
          summary["auth_reasons"] == {"bad argument": 0, "not a frame": 1, "too short": 1,
                                      "bad tag": 2, "duplicate": 1, "too old": 1, "key spent": 0},
          f"monitor --key-file JSON summary: {summary}")
    got = run([monitor, "-"], capture)
    check("authenticated" not in got.stdout.decode(),
          "without --key-file the text summary counts no authentication results")


def no_bytes(monitor, work):
    """A source that gives nothing: the summary says so, status 1; a source
    that gives a byte but no event: the ordinary summary, status 0."""
    empty = work / "empty.bin"
    empty.write_bytes(b"")
    for args in (["-"], [str(empty)]):
        got = run([monitor, *args], b"")
        check(got.returncode == 1 and got.stdout.decode().startswith(
            f"summary: no bytes at all from {args[0]} in ") and b"single byte" in got.stderr,
              f"monitor {args[0]} without a byte: status {got.returncode}, {got.stdout!r}, "
              f"{got.stderr!r}")
    got = run([monitor, "--json", "-"], b"")
    events = json_events(got.stdout)
    check(got.returncode == 1 and len(events) == 1 and events[0]["summary"]["bytes"] == 0,
          f"monitor --json without a byte: status {got.returncode}, {events}")
    got = run([monitor, "-"], b"x")
    check(got.returncode == 0 and got.stdout.startswith(b"summary: 0 messages verified") and
          b"1 bytes in" in got.stdout, f"monitor on one byte: {got.returncode}, {got.stdout!r}")
    check(b"1 when a file or pipe ended before its first byte" in
          run([monitor, "--help"]).stdout.replace(b"\n", b" "),
          "mparse_monitor --help does not give the status for a source without a byte")


def lines_read_again_at_the_end(monitor, work):
    """A capture file whose last notification's count misses at its last
    byte: the line is cut at its payload's first LF and the two whole lines
    after it are read again after the file's bytes are all consumed. All three
    lines are reported, and no byte is left unfinished."""
    # LEN 19 (0x13) without a length field: the count's offset is the last LF.
    head = b'+QMTRECV: 0,1,"a/b","'
    probe = bytes([0x55, 0xAA, 0x01, 0x13, 0x00])
    capture = work / "held-lines.bin"
    capture.write_bytes(head + probe + b"ab\r\nOK\r\nERROR\r\n")
    got = run([monitor, "--json", str(capture)])
    events = json_events(got.stdout) if got.returncode == 0 else []
    lines = [e.get("text", "") for e in events if e.get("kind") == "line"]
    summary = events[-1].get("summary", {}) if events else {}
    check(got.returncode == 0 and len(lines) == 3 and lines[0].startswith(head.decode()) and
          lines[1:] == ["OK", "ERROR"] and summary.get("lines") == 3 and
          summary.get("partial_bytes") == 0,
          f"monitor on a capture ending in bytes read again: {events}")


def main():
    monitor, frame = sys.argv[1:3]
    key_file_rules(monitor, frame)
    form_options(monitor)
    # The frame format's examples: cmd 0x03, flags 0x80, SEQ 0, payload 11 33 44 55 66;
    # and the empty frame with cmd 0x25, flags 0x00 and SEQ 4 (a re-stamped CRC).
    examples = [
        (["--cmd", "0x03", "--flags", "0x80", "--payload-hex", "1133445566"],
         "55aa010f0003800011334455 66ad5e"),
        (["--cmd", "0x25", "--flags", "0", "--seq", "4", "--payload-hex", ""],
         "55aa010a0025000406da"),
    ]
    for args, expected in examples:
        got = run([frame, *args])
        check(got.returncode == 0 and got.stdout.hex() == expected.replace(" ", ""),
              f"mparse_frame {' '.join(args)} wrote {got.stdout.hex()}")
    with tempfile.NamedTemporaryFile() as big:
        big.write(bytes(65526))
        big.flush()
        refusals = [["--cmd", "1", "--payload-hex", "123"], ["--cmd", "1", "--payload-hex", "zz"],
                    ["--cmd", "256"], ["--flags", "1"], ["--cmd", "1", "--payload-file", big.name],
                    ["--cmd", "1", "--payload-file", "/nonexistent/payload"]]
        for args in refusals:
            got = run([frame, *args])
            check(got.returncode == 2 and got.stderr.startswith(b"mparse_frame: ") and not got.stdout,
                  f"mparse_frame {' '.join(args)}: status {got.returncode}, {got.stderr!r}")

    example = bytes.fromhex("55aa010f0003800011334455 66ad5e".replace(" ", ""))
    capture = (b"AT+QMTSUB=0,1,\"a/#\",1\r\r\nOK\r\n" + b'+QMTRECV: 0,1,"a/b",15,"' + example +
               b'"\r\n' + b'+QMTRECV: 1,0,"a/\\\x01",""\r\n' + b"+QMTRECV: 0,1\r\n")
    got = run([monitor, "--json", "--hex", "-"], capture)
    events = [json.loads(line) for line in got.stdout.decode().splitlines()]
    kinds = [e.get("kind", "summary") for e in events]
    check(got.returncode == 0 and kinds == ["line", "line", "message", "message", "line", "summary"],
          f"monitor events {kinds}")
    if len(events) == 6:
        frame_event = events[2]
        check(frame_event["verified"] and frame_event["cmd"] == 3 and frame_event["flags"] == 0x80 and
              frame_event["seq"] == 0 and frame_event["frame_payload_len"] == 5 and
              frame_event["length_field"] == 15 and frame_event["payload_hex"] == example.hex(),
              f"monitor frame event {frame_event}")
        check(events[3]["topic"] == "a/\\\u0001" and not events[3]["verified"],
              f"monitor escapes a topic's bytes: {events[3]}")
        check(events[5]["summary"]["messages_verified"] == 1 and events[5]["summary"]["lines"] == 3,
              f"monitor summary {events[5]}")
    for args, part in [(["/dev/mparse-no-such-device"], b"cannot open /dev/mparse-no-such-device"),
                       (["--baud", "12345", "-"], b"unsupported baud rate '12345'"),
                       (["--colour", "-"], b"unknown option '--colour'"), ([], b"no SOURCE")]:
        got = run([monitor, *args], b"")
        check(got.returncode == 2 and part in got.stderr,
              f"mparse_monitor {' '.join(args)}: status {got.returncode}, {got.stderr!r}")
    frame_size_limit(monitor, frame)
    with tempfile.TemporaryDirectory(prefix="mparse-tools-") as tmp:
        auth_summaries(monitor, frame, pathlib.Path(tmp))
        no_bytes(monitor, pathlib.Path(tmp))
        lines_read_again_at_the_end(monitor, pathlib.Path(tmp))

    print("\n".join(f"FAILED: {f}" for f in failures))
    print(f"tools: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
