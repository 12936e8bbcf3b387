#!/usr/bin/env python3
"""mparse_monitor when its input or output misbehaves: a serial device (a pty)
that goes away mid-run, Ctrl-C on a quiet line, during the open of a FIFO
with no writer and on a pipe that never gave a byte, a signal while standard
output is stalled (read afterwards, and never read at all), an option without
its value, a text payload shown as text; and the idle reset: its default from
the baud rate on a serial device and off on a pipe, a quiet line that resets,
a gap of half the idle time inside a payload that does not, and a stalled
output that never counts as a quiet line.

    monitor_faults_test.py MONITOR
"""
import json
import os
import pty
import signal
import subprocess
import sys
import tempfile
import time

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def notification(topic, payload):
    return b'+QMTRECV: 0,0,"' + topic + b'",' + str(len(payload)).encode() + b',"' + payload + b'"\r\n'


def wait(proc, seconds):
    try:
        out, err = proc.communicate(timeout=seconds)
        return proc.returncode, out, err
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return None, out, err


def read_to_end(fd):
    """Everything until the writer closes fd; closes it."""
    chunks = []
    while True:
        data = os.read(fd, 65536)
        if not data:
            break
        chunks.append(data)
    os.close(fd)
    return b"".join(chunks)


def summary_of(out):
    lines = out.decode(errors="replace").splitlines()
    return json.loads(lines[-1])["summary"] if lines and lines[-1].startswith('{"summary"') else None


def serial_device_goes_away(monitor):
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    proc = subprocess.Popen([monitor, "--json", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.3)
    os.write(master, b"OK\r\n" + notification(b"s/t", b"hello"))
    time.sleep(0.3)
    os.close(slave)
    os.close(master)  # the adapter pulled: the monitor's reads fail
    code, out, err = wait(proc, 5)
    summary = summary_of(out)
    check(code == 2, f"pty closed mid-run: status {code}, stderr {err!r}")
    check(summary is not None and summary["lines"] == 1 and summary["messages_refused"] == 1,
          f"pty closed mid-run: the summary keeps what was seen: {out!r}")
    check(b"went away" in err or b"closed" in err, f"pty closed mid-run: message {err!r}")


def interrupt_on_a_quiet_line(monitor):
    master, slave = pty.openpty()
    proc = subprocess.Popen([monitor, "--json", os.ttyname(slave)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    time.sleep(0.5)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    code, out, _ = wait(proc, 5)
    took = time.monotonic() - sent
    os.close(master)
    os.close(slave)
    check(code == 0 and summary_of(out) is not None and took < 1.0,
          f"Ctrl-C on a quiet line: status {code} after {took:.2f} s, output {out!r}")


def interrupt_during_open(monitor):
    with tempfile.TemporaryDirectory() as tmp:
        fifo = os.path.join(tmp, "uart")
        os.mkfifo(fifo)
        proc = subprocess.Popen([monitor, "--json", fifo], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        code, out, _ = wait(proc, 5)
        check(code == 0 and summary_of(out) is not None,
              f"Ctrl-C while the FIFO has no writer: status {code}, output {out!r}")


def interrupt_while_output_stalls(monitor):
    """Output blocked on a reader that does not read, then SIGINT: every
    message counted in the summary was printed, and every line is whole JSON."""
    messages = b"".join(notification(b"s/%d" % (i % 10), b"x" * 40) for i in range(4000))
    with tempfile.NamedTemporaryFile() as capture:
        capture.write(messages)
        capture.flush()
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([monitor, "--json", capture.name], stdout=write_end,
                                stderr=subprocess.PIPE)
        os.close(write_end)
        time.sleep(0.5)  # the pipe is full and the monitor blocked in write
        proc.send_signal(signal.SIGINT)
        out = read_to_end(read_end)
        code, _, err = wait(proc, 10)
    lines = out.decode().splitlines()
    try:
        objects = [json.loads(line) for line in lines]
    except ValueError as e:
        check(False, f"stalled output: a line is not whole JSON ({e})")
        return
    printed = sum(1 for o in objects if o.get("kind") == "message")
    summary = objects[-1].get("summary", {}) if objects else {}
    counted = summary.get("messages_refused", -1) + summary.get("messages_verified", 0)
    check(code == 0 and printed == counted,
          f"stalled output then SIGINT: status {code}, {printed} printed, {counted} counted, {err!r}")


def interrupt_before_any_byte(monitor):
    """Ctrl-C on a pipe that stayed silent: the summary says no byte came, and
    the status stays 0 (the user stopped a quiet line; only an input that
    ends without a byte gives 1)."""
    proc = subprocess.Popen([monitor, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    time.sleep(0.5)
    proc.send_signal(signal.SIGINT)
    try:  # stdin stays open: the signal, not the end of input, ends the run
        code = proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = None
    _, out, err = wait(proc, 5)
    check(code == 0 and out.startswith(b"summary: no bytes at all from - in ") and not err,
          f"Ctrl-C before any byte: status {code}, output {out!r}, {err!r}")
    # Ctrl-C that also stops the writer: the signal and the end of input come
    # together, in either order, and the run still counts as interrupted.
    for _ in range(20):
        proc = subprocess.Popen([monitor, "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        code, out, err = wait(proc, 5)  # closes stdin at once
        if code != 0:
            check(False, f"Ctrl-C with the end of input: status {code}, {out!r}, {err!r}")
            break
def signal_while_nobody_reads(monitor):
    """Output into a pipe nobody reads, then SIGINT or SIGTERM: the monitor ends
    within a second, saying that output was dropped, with status 2."""
    messages = b"".join(notification(b"s/%d" % (i % 10), b"x" * 40) for i in range(4000))
    with tempfile.NamedTemporaryFile() as capture:
        capture.write(messages)
        capture.flush()
        for sig in (signal.SIGINT, signal.SIGTERM):
            read_end, write_end = os.pipe()
            proc = subprocess.Popen([monitor, "--json", capture.name], stdout=write_end,
                                    stderr=subprocess.PIPE)
            os.close(write_end)
            time.sleep(0.5)  # the pipe is full and the monitor waits for it
            sent = time.monotonic()
            proc.send_signal(sig)
            code, _, err = wait(proc, 5)
            took = time.monotonic() - sent
            os.close(read_end)
            check(code == 2 and took < 1.0 and b"not written" in err,
                  f"{sig.name} with nobody reading: status {code} after {took:.2f} s, {err!r}")


def run_pty(monitor, args, writes):
    """The monitor on a pty: writes (bytes, or a float: seconds of silence) go to
    the line, then SIGINT; returns the JSON events and the summary."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([monitor, "--json", *args, os.ttyname(slave)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.3)  # the monitor has set the line to raw
    for part in writes:
        if isinstance(part, float):
            time.sleep(part)
        else:
            os.write(master, part)
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    _, out, _ = wait(proc, 5)
    os.close(master)
    os.close(slave)
    events = [json.loads(line) for line in out.decode().splitlines()]
    return events, summary_of(out) or {}


def end_input(proc):
    """Closes the monitor's standard input (and hides it from communicate)."""
    proc.stdin.close()
    proc.stdin = None


def run_pipe(monitor, args, writes):
    """The same through a pipe into standard input, ended by its end of input."""
    proc = subprocess.Popen([monitor, "--json", *args, "-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for part in writes:
        if isinstance(part, float):
            time.sleep(part)
        else:
            proc.stdin.write(part)
            proc.stdin.flush()
    end_input(proc)
    _, out, _ = wait(proc, 5)
    events = [json.loads(line) for line in out.decode().splitlines()]
    return events, summary_of(out) or {}


def messages_of(events):
    """The payloads of the messages, in order (the monitor runs with --hex)."""
    return [bytes.fromhex(e["payload_hex"]) for e in events if e.get("kind") == "message"]


def idle_defaults(monitor):
    """max(20 ms, 20 character times) on a serial device; off on a pipe."""
    for args, want in (([], 20), (["--baud", "9600"], 21), (["--baud", "9600", "--idle", "0"], 0),
                       (["--idle", "7"], 7)):
        _, summary = run_pty(monitor, args, [])
        check(summary.get("idle_ms") == want,
              f"idle time on a serial device with {args}: {summary.get('idle_ms')}, want {want}")
    _, summary = run_pipe(monitor, [], [b"OK\r\n"])
    check(summary.get("idle_ms") == 0, f"idle time on a pipe: {summary.get('idle_ms')}, want 0")


def idle_reset_on_a_quiet_line(monitor):
    """A notification cut by a quiet line is discarded, the next one arrives;
    a gap of half the idle time inside a payload keeps it."""
    first = notification(b"a/b", b"0123456789" * 5)
    second = notification(b"a/c", b"after the gap")
    cut = 30
    cases = [
        ("pty, default idle, 200 ms gap", run_pty, [], [first[:cut], 0.2, first[cut:] + second],
         [b"after the gap"], 1),
        ("pipe, --idle 100, 300 ms gap", run_pipe, ["--idle", "100"],
         [first[:cut], 0.3, first[cut:] + second], [b"after the gap"], 1),
        ("pipe, no --idle, 300 ms gap", run_pipe, [],
         [first[:cut], 0.3, first[cut:] + second], [b"0123456789" * 5, b"after the gap"], 0),
        ("pty, --idle 200, 100 ms gap", run_pty, ["--idle", "200"],
         [first[:cut], 0.1, first[cut:] + second], [b"0123456789" * 5, b"after the gap"], 0),
        ("pipe, --idle 200, 100 ms gap", run_pipe, ["--idle", "200"],
         [first[:cut], 0.1, first[cut:] + second], [b"0123456789" * 5, b"after the gap"], 0),
    ]
    for name, runner, args, writes, want, resets in cases:
        events, summary = runner(monitor, args + ["--hex"], writes)
        got = messages_of(events)
        check(got == want and summary.get("idle_resets") == resets and
              summary.get("idle_reset_bytes") == (cut if resets else 0),
              f"{name}: messages {got}, summary {summary}")
        if resets:
            check(any(e.get("kind") == "idle_reset" and e["bytes"] == cut for e in events),
                  f"{name}: no idle_reset event of {cut} bytes")


def output_stall_is_not_idle(monitor):
    """The monitor stalled on its own output for longer than the idle time,
    while the rest of a notification waits in its input: no reset."""
    lines = b"OK\r\n" * 4000  # about 150 KB of output: more than the pipe and the buffer hold
    whole = notification(b"a/b", b"kept whole")
    read_end, write_end = os.pipe()
    proc = subprocess.Popen([monitor, "--json", "--hex", "--idle", "100", "-"],
                            stdin=subprocess.PIPE, stdout=write_end, stderr=subprocess.PIPE)
    os.close(write_end)
    proc.stdin.write(lines + whole[:20])
    proc.stdin.flush()
    time.sleep(0.2)  # the monitor waits for its reader
    proc.stdin.write(whole[20:])
    end_input(proc)
    time.sleep(0.4)  # still not reading: four times the idle time
    out = read_to_end(read_end)
    code, _, _ = wait(proc, 10)
    summary = summary_of(out) or {}
    events = [json.loads(line) for line in out.decode().splitlines()]
    check(code == 0 and messages_of(events) == [b"kept whole"] and
          summary.get("idle_resets") == 0 and summary.get("lines") == 4000,
          f"a stalled output counted as a quiet line: status {code}, summary {summary}")


def missing_values_and_text(monitor):
    for option in ("--baud", "--buffer", "--idle", "--key-file"):
        got = subprocess.run([monitor, option], capture_output=True, timeout=10)
        check(got.returncode == 2 and f"{option} needs a value".encode() in got.stderr,
              f"{option} without a value: {got.stderr!r}")
    text = notification(b"status/pump", b"running, 21.5 C\x01" + b"y" * 80)
    got = subprocess.run([monitor, "-"], input=text, capture_output=True, timeout=10)
    check(b'text="running, 21.5 C\\x01yyy' in got.stdout and b'y"...' in got.stdout,
          f"a text payload is shown escaped and cut: {got.stdout!r}")
    got = subprocess.run([monitor, "--json", "-"], input=text, capture_output=True, timeout=10)
    first = json.loads(got.stdout.decode().splitlines()[0])
    check(first.get("text", "").startswith("running, 21.5 C\u0001") and first.get("text_cut") is True
          and len(first["text"]) == 64, f"a text payload in JSON: {first}")


def have_pty():
    try:
        master, slave = pty.openpty()
    except OSError:
        return False
    os.close(master)
    os.close(slave)
    return True


def main():
    monitor = sys.argv[1]
    pty_tests = (serial_device_goes_away, interrupt_on_a_quiet_line, idle_defaults,
                 idle_reset_on_a_quiet_line)
    usable = have_pty()
    for test in (serial_device_goes_away, interrupt_on_a_quiet_line, interrupt_during_open,
                 interrupt_while_output_stalls, interrupt_before_any_byte,
                 signal_while_nobody_reads, missing_values_and_text, idle_defaults,
                 idle_reset_on_a_quiet_line, output_stall_is_not_idle):
        if test in pty_tests and not usable:
            print(f"{test.__name__}: SKIPPED (no pty devices here: mount devpts)")
            continue
        before = len(failures)
        test(monitor)
        print(f"{test.__name__}: {'ok' if len(failures) == before else 'FAILED'}")
    print("\n".join(f"FAILED: {f}" for f in failures))
    print(f"monitor faults: {0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
