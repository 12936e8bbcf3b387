"""What the emulated modem's tests share: a private mosquitto on a free
127.0.0.1 port, mparse_modem as a process on one of its lines (stdin/stdout, a
TCP socket it accepts, or a pty), the host's side of that line with bounded
waits for the modem's bytes, and mosquitto's own clients as the far end.

Every wait is bounded; a missing mosquitto makes the test exit with
SKIP_CODE, which ctest reports as skipped.
"""
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from proclib import free_port, stop, wait_port  # noqa: E402

SKIP_CODE = 77
CRLF = b"\r\n"


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


def ok_reply():
    return CRLF + b"OK" + CRLF


def error_reply():
    return CRLF + b"ERROR" + CRLF


def urc(text):
    """A notification as the modem writes it: CR LF, the text, CR LF."""
    if isinstance(text, str):
        text = text.encode()
    return CRLF + text + CRLF


def find_mosquitto():
    exe = shutil.which("mosquitto") or ("/usr/sbin/mosquitto"
                                        if os.path.exists("/usr/sbin/mosquitto") else None)
    if exe is None or shutil.which("mosquitto_pub") is None or shutil.which(
            "mosquitto_sub") is None:
        print("SKIPPED: mosquitto or its clients are not installed "
              "(Debian packages mosquitto mosquitto-clients)")
        sys.exit(SKIP_CODE)
    return exe


class Broker:
    """A private mosquitto on 127.0.0.1 (never 1883), started and stopped here."""

    def __init__(self, work):
        self.exe = find_mosquitto()
        self.port = free_port()
        self.work = pathlib.Path(work)
        self.conf = self.work / f"mosquitto-{self.port}.conf"
        self.conf.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                             "persistence false\nmax_queued_messages 1000\n"
                             # a durable session keeps QoS 0 messages too
                             "queue_qos0_messages true\n")
        self.proc = None
        self.start()

    def start(self):
        self.log = open(self.work / f"mosquitto-{self.port}.log", "ab")
        self.proc = subprocess.Popen([self.exe, "-c", str(self.conf)], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        wait_port(self.port, self.proc, "mosquitto", limit=10)

    def kill(self):
        stop([self.proc])
        self.proc = None

    def pub(self, topic, payload, qos=1):
        """Publishes payload (bytes) on topic with mosquitto_pub."""
        path = self.work / "pub.bin"
        path.write_bytes(payload)
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.port), "-q", str(qos),
                        "-t", topic, "-f", str(path)], check=True, timeout=10)

    def register(self, client, topic):
        """A durable QoS 1 subscription, so that the broker queues every message
        on topic for client from now on (no start race can lose one)."""
        subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-q", "1", "-c",
                        "-i", client, "-t", topic, "-E"], check=True, timeout=10,
                       capture_output=True)

    def collect(self, client, topic, count):
        """The next count messages queued for client's durable session, each as
        (topic, payload bytes)."""
        out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-q", "1",
                              "-c", "-i", client, "-t", topic, "-C", str(count), "-W", "10",
                              "-F", "%t %x"], timeout=15, capture_output=True)
        got = []
        for line in out.stdout.decode().splitlines():
            name, _, hexed = line.partition(" ")
            got.append((name, bytes.fromhex(hexed)))
        check(len(got) == count,
              f"mosquitto_sub got {len(got)} of {count} messages: {got!r} {out.stderr!r}")
        return got


class Modem:
    """mparse_modem on one of its lines, with the host's end of that line."""

    def __init__(self, exe, work, broker=None, uart="stdio", args=(), name="modem"):
        self.work = pathlib.Path(work)
        self.log_path = self.work / f"{name}.log"
        server = None
        line = {"listen": "listen:0"}.get(uart, uart)
        if uart.startswith("tcp"):
            # The far end listens, as QEMU's -serial tcp::PORT,server=on does;
            # "tcp-late" starts listening only after the modem has started.
            port = free_port()
            line = f"tcp:127.0.0.1:{port}"
            server = socket.socket()
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if uart == "tcp":
            server.bind(("127.0.0.1", port))
            server.listen(1)
        cmd = [exe, "--uart", line, "--log", str(self.log_path)]
        if broker is not None:
            cmd += ["--broker", f"127.0.0.1:{broker.port}"]
        cmd += [str(a) for a in args]
        self.name = name
        self.stderr = open(self.work / f"{name}.stderr", "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr)
        self.sock = None
        self.pty = None
        self.buf = bytearray()
        self.pos = 0
        self.cond = threading.Condition()
        self.closed = False
        if uart == "stdio":
            self.write_raw = self._write_pipe
            self.source = self.proc.stdout.fileno()
        elif server is not None:
            if uart == "tcp-late":
                time.sleep(0.5)
                server.bind(("127.0.0.1", port))
                server.listen(1)
            server.settimeout(10)
            try:
                self.sock, _ = server.accept()
            except socket.timeout:
                raise Failure("mparse_modem did not connect to the line's socket")
            finally:
                server.close()
            self.sock.settimeout(None)
            self.write_raw = self.sock.sendall
            self.source = self.sock.fileno()
        else:
            first = self._first_line()
            if uart == "listen":
                port = int(first.rsplit(b":", 1)[1])
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
                self.sock.settimeout(None)
                self.write_raw = self.sock.sendall
                self.source = self.sock.fileno()
            else:  # pty
                self.pty = os.open(first.decode(), os.O_RDWR | os.O_NOCTTY)
                self.write_raw = self._write_pty
                self.source = self.pty
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _first_line(self):
        line = b""
        deadline = time.monotonic() + 10
        while not line.endswith(b"\n"):
            check(time.monotonic() < deadline, "mparse_modem printed no first line")
            c = self.proc.stdout.read(1)
            if c == b"":
                raise Failure(f"mparse_modem exited early ({self.proc.wait(timeout=5)})")
            line += c
        return line.strip()

    def _write_pipe(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def _write_pty(self, data):
        view = memoryview(data)
        while view:
            n = os.write(self.pty, view)
            view = view[n:]

    def _read(self):
        while True:
            try:
                chunk = os.read(self.source, 65536)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.buf += chunk
                self.cond.notify_all()

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.write_raw(data)

    def command(self, line):
        """Writes one command line, ended by CR."""
        self.send((line.encode() if isinstance(line, str) else line) + b"\r")

    def expect(self, pattern, timeout=10):
        """Waits for pattern (bytes, a regular expression) in what the modem
        wrote since the last match; returns the match and moves past it."""
        regex = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                m = regex.search(bytes(self.buf), self.pos)
                if m:
                    self.pos = m.end()
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise Failure(f"no {pattern!r} within {timeout} s; the modem wrote since: "
                                  f"{bytes(self.buf[self.pos:])!r}")
                self.cond.wait(left)

    def expect_exact(self, data, timeout=10):
        """Waits until the modem wrote exactly data next (nothing else first)."""
        if isinstance(data, str):
            data = data.encode()
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.buf) - self.pos < len(data) and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            got = bytes(self.buf[self.pos:self.pos + len(data)])
            check(got == data, f"expected {data!r}, the modem wrote {got!r}"
                  f" (then {bytes(self.buf[self.pos + len(data):])!r})")
            self.pos += len(data)

    def pending(self):
        """What the modem wrote since the last match."""
        with self.cond:
            return bytes(self.buf[self.pos:])

    def wait_bytes(self, count, timeout=10):
        """Waits until count bytes in all have come from the modem (or the
        timeout); returns them all."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.buf) < count and not self.closed:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            return bytes(self.buf)

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig=signal.SIGUSR1):
        self.proc.send_signal(sig)

    def log(self):
        return self.log_path.read_text() if self.log_path.exists() else ""

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.sock,):
            if f is not None:
                f.close()
        if self.pty is not None:
            os.close(self.pty)
        if self.stderr is not None:
            self.stderr.close()
            self.stderr = None
        return self.proc.returncode

    # The host's sequences.
    def bring_up(self, broker, client=0, client_id="dev-1", topics=(), qos=1, length_form=True):
        """Receive form, open, connect, subscribe: each answered exactly."""
        if length_form:
            self.command(f'AT+QMTCFG="recv/mode",{client},0,1')
            self.expect_exact(ok_reply())
        self.command(f'AT+QMTOPEN={client},"127.0.0.1",{broker.port}')
        self.expect_exact(ok_reply() + urc(f"+QMTOPEN: {client},0"))
        self.command(f'AT+QMTCONN={client},"{client_id}"')
        self.expect_exact(ok_reply() + urc(f"+QMTCONN: {client},0,0"))
        for i, topic in enumerate(topics, 1):
            self.command(f'AT+QMTSUB={client},{i},"{topic}",{qos}')
            self.expect_exact(ok_reply() + urc(f"+QMTSUB: {client},{i},0,{qos}"))

    def publish(self, client, msgid, qos, topic, payload, retain=0):
        """A publish: the command, the prompt, the payload; returns after OK
        (the result is the caller's to await)."""
        self.command(f'AT+QMTPUBEX={client},{msgid},{qos},{retain},"{topic}",{len(payload)}')
        self.expect_exact(b"\r\n> ")
        self.send(payload)
        self.expect_exact(ok_reply())


class Case:
    """One case's parts: its folder, and the brokers and modems it started
    (all stopped when the case ends, however it ends)."""

    def __init__(self, exe, work, tools=None):
        self.exe = exe
        self.work = work
        self.tools = tools or {}
        self.parts = []

    def broker(self):
        b = Broker(self.work)
        self.parts.append(b)
        return b

    def modem(self, broker=None, uart="stdio", args=(), name=None):
        m = Modem(self.exe, self.work, broker, uart, args,
                  name or f"modem{len(self.parts)}")
        self.parts.append(m)
        return m

    def close(self):
        """Stops everything; returns what went wrong with the modems: one that
        crashed, exited with a failure, or wrote to stderr (a sanitizer's
        report, say)."""
        problems = []
        for p in reversed(self.parts):
            if isinstance(p, Broker):
                p.kill()
            elif p.stderr is not None:
                status = p.close()
                err = (p.work / f"{p.name}.stderr").read_bytes()
                if status != 0 or err:
                    problems.append(f"{p.name} exited with {status}: {err[:2000]!r}")
        return problems


def run_cases(cases, argv):
    """argv: MODEM [--monitor PATH --frame PATH] [CASE ...]; runs the named
    cases (all without names), each with its own folder and broker; a failed
    case's folder stays for its logs."""
    if len(argv) < 2:
        print(f"usage: {argv[0]} MODEM [CASE ...]; cases: {' '.join(cases)}")
        return 2
    find_mosquitto()
    exe = argv[1]
    rest = argv[2:]
    tools = {}
    while len(rest) >= 2 and rest[0] in ("--monitor", "--frame"):
        tools[rest[0][2:]] = rest[1]
        rest = rest[2:]
    names = rest or list(cases)
    failed = 0
    for name in names:
        if name not in cases:
            print(f"FAILED: no case {name}")
            return 2
        work = pathlib.Path(tempfile.mkdtemp(prefix=f"mparse_modem_{name}_"))
        case = Case(exe, work, tools)
        started = time.monotonic()
        try:
            cases[name](case)
            problems = case.close()
            if problems:
                raise Failure("; ".join(problems))
            print(f"ok {name} ({time.monotonic() - started:.1f} s)")
            shutil.rmtree(work, ignore_errors=True)
        except Failure as e:
            case.close()
            failed += 1
            print(f"FAILED {name}: {e}\n  logs in {work}")
    return 1 if failed else 0
