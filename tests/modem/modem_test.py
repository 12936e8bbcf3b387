#!/usr/bin/env python3
"""The emulated modem (mparse_modem) against a real mosquitto on 127.0.0.1:
the host's AT sequence answered exactly as the modem's interface states, the
broker's messages as receive notifications byte for byte, the host's binary
publishes arriving at mosquitto_sub byte for byte, what hostile input gets
(ERROR, a timeout, never a crash), a lost connection told and forgotten, and
each fault flag doing what it says.

    modem_test.py MODEM [--monitor MPARSE_MONITOR --frame MPARSE_FRAME] [CASE ...]
                                        (no CASE: all of them)

Every wait is bounded; without mosquitto the test is skipped (status 77).
"""
import json
import random
import signal
import socket
import subprocess
import sys
import time

from modemlib import Failure, check, error_reply, ok_reply, run_cases, urc

CMD = "dev/cmd"
ACK = "dev/ack"
# The bytes a notification must carry unharmed: a quote, a NUL, CR LF.
AWKWARD = bytes([0x22, 0x00, 0x0D, 0x0A])
# Every byte value, then a payload that reads like the modem's own lines.
BINARY = bytes(range(256)) + b'\r\nOK\r\n\r\n> "\r\n+QMTPUBEX: 0,1,0\r\n+QMTRECV: 0,1,"x",1,"y"\r\n'


def recv_length(client, msgid, topic, payload):
    return urc(f'+QMTRECV: {client},{msgid},"{topic}",{len(payload)},"'.encode() + payload + b'"')


def recv_plain(client, msgid, topic, payload):
    return urc(f'+QMTRECV: {client},{msgid},"{topic}","'.encode() + payload + b'"')


def expect_recv(m, topic, payload, qos, form="length", client=0):
    """The next notification is payload's on topic: msgid 0 at QoS 0, an MQTT
    packet id (1..65535) otherwise; returns the msgid."""
    start = m.pos
    head = m.expect(rb'\r\n\+QMTRECV: (\d+),(\d+),', timeout=10)
    check(head.start() == start, f"other bytes before the notification: {bytes(m.buf[start:])!r}")
    check(int(head.group(1)) == client, f"client {head.group(1)}")
    msgid = int(head.group(2))
    if qos == 0:
        check(msgid == 0, f"msgid {msgid} for a QoS 0 message")
    else:
        check(1 <= msgid <= 65535, f"msgid {msgid} for a QoS {qos} message")
    whole = recv_length(client, msgid, topic, payload) if form == "length" else recv_plain(
        client, msgid, topic, payload)
    m.pos = head.start()
    m.expect_exact(whole)
    return msgid


# --- the host's sequence ---------------------------------------------------


def case_sequence(t):
    """Open, connect, subscribe, each answered exactly; messages from
    mosquitto_pub arrive as length-form notifications with their bytes."""
    b = t.broker()
    m = t.modem(b)
    m.command("AT")
    m.expect_exact(ok_reply())
    m.bring_up(b, topics=[CMD])
    m.command('AT+QMTSUB=0,2,"dev/zero",0')
    m.expect_exact(ok_reply() + urc("+QMTSUB: 0,2,0,0"))
    b.pub(CMD, AWKWARD, qos=1)
    first = expect_recv(m, CMD, AWKWARD, qos=1)
    b.pub(CMD, AWKWARD + b"\x22", qos=1)
    second = expect_recv(m, CMD, AWKWARD + b"\x22", qos=1)
    check(first != second, f"two QoS 1 messages with one msgid {first}")
    # Granted QoS 0: msgid 0.
    b.pub("dev/zero", AWKWARD, qos=1)
    expect_recv(m, "dev/zero", AWKWARD, qos=0)
    # The same host on client 3.
    m2 = t.modem(b, name="client3")
    m2.bring_up(b, client=3, client_id="dev-3", topics=[CMD], qos=0)
    b.pub(CMD, b"three", qos=0)
    expect_recv(m2, CMD, b"three", qos=0, client=3)
    check('at AT+QMTCONN=0,"dev-1" -> OK' in m.log(), "the log lacks the connect")


def case_forms(t):
    """The form: plain until AT+QMTCFG (or as --form says), length after it."""
    b = t.broker()
    plain = t.modem(b, name="plain")
    plain.bring_up(b, topics=[CMD], length_form=False)
    b.pub(CMD, AWKWARD)
    expect_recv(plain, CMD, AWKWARD, qos=1, form="plain")
    plain.command('AT+QMTCFG="recv/mode",0,0,1')
    plain.expect_exact(ok_reply())
    b.pub(CMD, AWKWARD)
    expect_recv(plain, CMD, AWKWARD, qos=1, form="length")
    told = t.modem(b, args=["--form", "length"], name="told")
    told.bring_up(b, client_id="dev-2", topics=[CMD], length_form=False)
    b.pub(CMD, b"x")
    expect_recv(told, CMD, b"x", qos=1, form="length")


def frames_through_the_modem(t, form):
    """Frames built by mparse_frame (payloads holding 0x22, NUL, CR, LF and
    the modem's own texts), published in order, rendered by the modem in
    form, and read back by mparse_monitor (the project's stream assembler):
    every one verified, in order, on its topic."""
    check(t.tools.get("monitor") and t.tools.get("frame"),
          "this case needs --monitor MPARSE_MONITOR --frame MPARSE_FRAME")
    b = t.broker()
    m = t.modem(b, args=["--form", form])
    m.bring_up(b, topics=[CMD, "dev/end"], length_form=False)
    rng = random.Random(11)
    patterns = [b"\x22", b"\x00", b"\r", b"\n", b"\x22\r\n", b'"\r\n+QMTRECV: 0,1,"x",1,"',
                b"\r\nOK\r\n", b"> "]
    count = 40
    for i in range(count):
        body = bytearray(rng.randrange(256) for _ in range((i * 7) % 120))
        for k, pattern in enumerate(patterns):
            at = (i * 5 + k * 17) % (len(body) + 1)
            body[at:at] = pattern
        path = t.work / f"frame{i}.bin"
        subprocess.run([t.tools["frame"], "--cmd", str(i % 7), "--flags", "0x80", "--seq",
                        str(i), "--payload-hex", bytes(body[:290]).hex(), "-o", str(path)],
                       check=True, timeout=10)
        b.pub(CMD, path.read_bytes())
    b.pub("dev/end", b"END")
    end = rb'"dev/end",3,"END"\r\n' if form == "length" else rb'"dev/end","END"\r\n'
    m.expect(end, timeout=20)
    out = subprocess.run([t.tools["monitor"], "--form", form, "--json", "-"], input=bytes(m.buf),
                         capture_output=True, timeout=20)
    events = [json.loads(line) for line in out.stdout.decode().splitlines()]
    frames = [e for e in events if e.get("kind") == "message" and e.get("topic") == CMD]
    seqs = [e.get("seq") for e in frames if e.get("verified")]
    check(seqs == list(range(count)),
          f"mparse_monitor verified {seqs} of 0..{count - 1}: {out.stdout[-3000:]!r}")


def case_frames_length_form(t):
    frames_through_the_modem(t, "length")


def case_frames_plain_form(t):
    frames_through_the_modem(t, "plain")


def case_publish_binary(t):
    """Publishes with every byte value, at QoS 1 and 0 (and retained), arrive
    at mosquitto_sub byte for byte; the results carry the host's msgids."""
    b = t.broker()
    b.register("checker", ACK)
    m = t.modem(b, uart="listen")
    m.bring_up(b)
    m.publish(0, 7, 1, ACK, BINARY)
    m.expect_exact(urc("+QMTPUBEX: 0,7,0"))
    m.publish(0, 0, 0, ACK, BINARY[::-1])
    m.expect_exact(urc("+QMTPUBEX: 0,0,0"))
    largest = bytes(random.Random(3).randrange(256) for _ in range(1500))
    m.publish(0, 65535, 2, ACK, largest)
    m.expect_exact(urc("+QMTPUBEX: 0,65535,0"))
    m.publish(0, 9, 1, "dev/retained", b"\x00kept\r\n", retain=1)
    m.expect_exact(urc("+QMTPUBEX: 0,9,0"))
    got = b.collect("checker", ACK, 3)
    check(got == [(ACK, BINARY), (ACK, BINARY[::-1]), (ACK, largest)], f"received {got!r}")
    out = b.collect("late-reader", "dev/retained", 1)
    check(out == [("dev/retained", b"\x00kept\r\n")], f"retained {out!r}")


def case_notification_during_publish(t):
    """A message arriving between the prompt and the payload's end is written
    at once, before the OK; one arriving while the prompt is late comes
    before the prompt. The publish is made all the same."""
    b = t.broker()
    b.register("checker", ACK)
    m = t.modem(b)
    m.bring_up(b, topics=[CMD])
    m.command(f'AT+QMTPUBEX=0,1,1,0,"{ACK}",{len(BINARY)}')
    m.expect_exact(b"\r\n> ")
    m.send(BINARY[:100])
    b.pub(CMD, AWKWARD)
    expect_recv(m, CMD, AWKWARD, qos=1)
    m.send(BINARY[100:])
    m.expect_exact(ok_reply() + urc("+QMTPUBEX: 0,1,0"))
    late = t.modem(b, args=["--prompt-delay-ms", "1500"], name="late")
    late.bring_up(b, client_id="dev-2", topics=[CMD])
    late.command(f'AT+QMTPUBEX=0,2,1,0,"{ACK}",4')
    b.pub(CMD, b"before the prompt")
    expect_recv(late, CMD, b"before the prompt", qos=1)
    late.expect_exact(b"\r\n> ", timeout=5)
    late.send(AWKWARD)
    late.expect_exact(ok_reply() + urc("+QMTPUBEX: 0,2,0"))
    got = b.collect("checker", ACK, 2)
    check(got == [(ACK, BINARY), (ACK, AWKWARD)], f"received {got!r}")


def case_transports(t):
    """The same exchange over a pty, a TCP socket the modem accepts, one it
    connects to, and one it connects to once it listens (the modem started
    before QEMU)."""
    b = t.broker()
    for i, uart in enumerate(["pty", "listen", "tcp", "tcp-late"]):
        m = t.modem(b, uart=uart, name=uart)
        m.command("AT")
        m.expect_exact(ok_reply())
        m.bring_up(b, client_id=f"dev-{uart}", topics=[f"dev/{uart}"])
        b.pub(f"dev/{uart}", AWKWARD)
        expect_recv(m, f"dev/{uart}", AWKWARD, qos=1)
        m.publish(0, i + 1, 1, ACK, BINARY)
        m.expect_exact(urc(f"+QMTPUBEX: 0,{i + 1},0"))
        if uart == "tcp":
            # QEMU quitting closes the line: the modem ends, status 0.
            m.sock.shutdown(socket.SHUT_RDWR)
            check(m.proc.wait(timeout=5) == 0, "the modem failed when the line closed")


# --- hostile input ---------------------------------------------------------

# Each line (without its CR) gets ERROR from a connected modem, and the modem
# answers AT after it.
BAD_LINES = {
    "unknown command": b"AT+QMTDISC=0",
    "not a command": b"hello",
    "garbage bytes": b"\x01\xff\x00\x1b[2J\x7f",
    "a prefix without fields": b"AT+QMTSUB=",
    "a field missing": b'AT+QMTSUB=0,1,"dev/cmd"',
    "a field too many": b'AT+QMTSUB=0,1,"dev/cmd",1,0',
    "an unclosed quote": b'AT+QMTSUB=0,1,"dev/cmd,1',
    "an empty topic": b'AT+QMTSUB=0,1,"",1',
    "QoS 3": b'AT+QMTSUB=0,1,"dev/cmd",3',
    "msgid 0 on a subscription": b'AT+QMTSUB=0,0,"dev/cmd",1',
    "another client": b'AT+QMTSUB=1,1,"dev/cmd",1',
    "client 6": b'AT+QMTSUB=6,1,"dev/cmd",1',
    "a negative number": b'AT+QMTSUB=0,-1,"dev/cmd",1',
    "a number too long": b'AT+QMTSUB=0,00000000001,"dev/cmd",1',
    "an over-length publish": b'AT+QMTPUBEX=0,1,1,0,"dev/ack",1501',
    "a huge length": b'AT+QMTPUBEX=0,1,1,0,"dev/ack",99999999999999999999',
    "a zero length": b'AT+QMTPUBEX=0,1,1,0,"dev/ack",0',
    "QoS 0 with a msgid": b'AT+QMTPUBEX=0,1,0,0,"dev/ack",4',
    "QoS 1 without one": b'AT+QMTPUBEX=0,0,1,0,"dev/ack",4',
    "retain 2": b'AT+QMTPUBEX=0,1,1,2,"dev/ack",4',
    "a wildcard topic": b'AT+QMTPUBEX=0,1,1,0,"dev/#",4',
    "a receive form not known": b'AT+QMTCFG="recv/mode",0,0,2',
    "a second connect": b'AT+QMTCONN=0,"dev-1"',
    "trailing space": b"AT ",
    "an overlong line": b"AT+QMTSUB=0,1,\"" + b"a" * 5000 + b"\",1",
    "a CR-less line of 100 kB": b"A" * 100000,
}


def case_bad_input(t):
    """Each bad line gets ERROR, exactly once, and the modem goes on; the
    largest publish and a line at the length limit are taken."""
    b = t.broker()
    m = t.modem(b)
    m.bring_up(b, topics=[CMD])
    for name, line in BAD_LINES.items():
        m.send(line + b"\r")
        try:
            m.expect_exact(error_reply())
        except Failure as e:
            raise Failure(f"{name}: {e}")
        m.command("AT")
        m.expect_exact(ok_reply())
    # The limits themselves are taken: a line of 1,024 bytes, a 1,500-byte publish.
    at_limit = b'AT+QMTSUB=0,5,"' + b"t" * (1024 - 18) + b'",0'
    check(len(at_limit) == 1024, f"{len(at_limit)}")
    m.send(at_limit + b"\r\n")
    m.expect_exact(ok_reply() + urc("+QMTSUB: 0,5,0,0"))
    m.publish(0, 1, 1, ACK, b"\xff" * 1500)
    m.expect_exact(urc("+QMTPUBEX: 0,1,0"))
    # Commands before the connection exists.
    fresh = t.modem(b, name="fresh")
    for line in ['AT+QMTCONN=0,"x"', 'AT+QMTSUB=0,1,"dev/cmd",1',
                 'AT+QMTPUBEX=0,1,1,0,"dev/ack",4']:
        fresh.command(line)
        fresh.expect_exact(error_reply())
    check(m.alive() and fresh.alive(), "the modem exited")


def case_short_payload(t):
    """A payload shorter than announced: ERROR after the payload timeout (the
    default 2 s), nothing published; the modem then takes commands again."""
    b = t.broker()
    b.register("checker", ACK)
    m = t.modem(b)
    m.bring_up(b)
    m.command(f'AT+QMTPUBEX=0,1,1,0,"{ACK}",10')
    m.expect_exact(b"\r\n> ")
    m.send(b"abc")
    sent = time.monotonic()
    time.sleep(1.0)
    check(m.pending() == b"", f"an answer before the timeout: {m.pending()!r}")
    m.expect_exact(error_reply(), timeout=5)
    waited = time.monotonic() - sent
    check(waited >= 1.9, f"ERROR after {waited:.2f} s, not after the 2 s timeout")
    m.command("AT")
    m.expect_exact(ok_reply())
    m.publish(0, 2, 1, ACK, b"whole")
    m.expect_exact(urc("+QMTPUBEX: 0,2,0"))
    got = b.collect("checker", ACK, 1)
    check(got == [(ACK, b"whole")], f"received {got!r}")
    check("3 of 10 bytes" in m.log(), "the log lacks the short payload")


def case_payload_takes_commands(t):
    """A host that stops inside a payload and starts over (after its reset)
    has its next bytes read as the rest of the payload, as a modem would:
    the publish is made with them, and what is left is a line of its own."""
    b = t.broker()
    b.register("checker", ACK)
    m = t.modem(b)
    m.bring_up(b)
    # QoS 0, so that the result comes at once, before the next line's answer.
    m.command(f'AT+QMTPUBEX=0,0,0,0,"{ACK}",10')
    m.expect_exact(b"\r\n> ")
    m.send(b"abc")
    m.send(b"AT\rAT\rAT\r")
    m.expect_exact(ok_reply() + urc("+QMTPUBEX: 0,0,0") + error_reply())
    m.command("AT")
    m.expect_exact(ok_reply())
    got = b.collect("checker", ACK, 1)
    check(got == [(ACK, b"abcAT\rAT\rA")], f"received {got!r}")


def case_random_input(t):
    """Half a megabyte of random bytes and CRs, with real commands among
    them: the modem answers ERROR or OK, never crashes, and still works."""
    b = t.broker()
    m = t.modem(b)
    m.bring_up(b, topics=[CMD])
    rng = random.Random(20270103)
    chunks = []
    for _ in range(4000):
        kind = rng.randrange(4)
        if kind == 0:
            chunks.append(bytes(rng.randrange(256) for _ in range(rng.randrange(200))) + b"\r")
        elif kind == 1:
            # (no AT+QMTOPEN: a well-formed one would rightly open afresh)
            prefix = rng.choice([b"AT+QMTPUBEX=", b"AT+QMTSUB=", b"AT+QMTCFG=", b"AT+QMTCONN="])
            chunks.append(prefix + bytes(rng.choice(b'0123456789,"a/') for _ in range(20)) + b"\r")
        elif kind == 2:
            chunks.append(b"\n" * rng.randrange(3) + b"\r" * rng.randrange(3))
        else:
            chunks.append(bytes(rng.randrange(256) for _ in range(rng.randrange(3000))))
    data = b"".join(chunks)
    for i in range(0, len(data), 65536):
        m.send(data[i:i + 65536])
    # Whatever state the bytes left (a line begun, a payload awaited), CR and
    # the payload timeout end it; then a subscription is answered.
    m.send(b"\r")
    time.sleep(2.5)
    m.command('AT+QMTSUB=0,4242,"dev/marker",0')
    m.expect(rb"\r\nOK\r\n\r\n\+QMTSUB: 0,4242,0,0\r\n", timeout=10)
    check(m.alive(), "the modem exited")
    # The subscription still delivers.
    b.pub(CMD, AWKWARD)
    m.expect(rb'\+QMTRECV: 0,\d+,"dev/cmd",4,"\x22\x00\r\n"\r\n', timeout=10)


# --- the connection lost ----------------------------------------------------


def case_broker_lost(t):
    """The broker going away is told as +QMTSTAT; once it is back, the host
    opens, connects and subscribes again and messages flow."""
    b = t.broker()
    m = t.modem(b)
    m.bring_up(b, topics=[CMD])
    b.kill()
    m.expect_exact(urc("+QMTSTAT: 0,1"), timeout=10)
    m.command('AT+QMTSUB=0,1,"dev/cmd",1')
    m.expect_exact(error_reply())
    m.command(f'AT+QMTOPEN=0,"127.0.0.1",{b.port}')
    m.expect_exact(ok_reply() + urc("+QMTOPEN: 0,5"))
    b.start()
    m.bring_up(b, topics=[CMD], length_form=False)
    b.pub(CMD, AWKWARD)
    expect_recv(m, CMD, AWKWARD, qos=1)


def lose_and_resubscribe(m, b, lose):
    """Subscribed to dev/a and dev/b, the connection is lost by lose(); after
    opening again only dev/b is subscribed, and a message on dev/a (published
    first) never arrives: the old subscriptions are gone."""
    m.bring_up(b, topics=["dev/a", "dev/b"])
    lose()
    m.expect(rb"\r\n\+QMTSTAT: 0,1\r\n", timeout=10)
    m.bring_up(b, topics=["dev/b"], length_form=False)
    b.pub("dev/a", b"old subscription")
    b.pub("dev/b", b"new subscription")
    expect_recv(m, "dev/b", b"new subscription", qos=1)


def case_lost_by_signal(t):
    """SIGUSR1 loses the connection; the subscriptions go with it."""
    b = t.broker()
    m = t.modem(b)
    lose_and_resubscribe(m, b, lambda: m.signal(signal.SIGUSR1))
    check("SIGUSR1" in m.log(), "the log lacks the loss")


def case_reopen(t):
    """AT+QMTOPEN on an open connection (a host after its reset) starts a
    fresh one, without +QMTSTAT, and the old subscriptions are gone."""
    b = t.broker()
    m = t.modem(b)
    m.bring_up(b, topics=["dev/a", "dev/b"])
    m.bring_up(b, topics=["dev/b"], length_form=False)
    b.pub("dev/a", b"old")
    b.pub("dev/b", b"new")
    expect_recv(m, "dev/b", b"new", qos=1)
    check(b"+QMTSTAT" not in bytes(m.buf), "a +QMTSTAT on opening again")


def case_close(t):
    """AT+QMTCLOSE=<client>: OK and +QMTCLOSE: <client>,0; the connection and
    its subscriptions are gone (a message on them no longer arrives), and a
    close with nothing open is no error. A client above 5 is refused."""
    b = t.broker()
    m = t.modem(b)
    m.command("AT+QMTCLOSE=0")
    m.expect_exact(ok_reply() + urc("+QMTCLOSE: 0,0"))
    m.bring_up(b, topics=["dev/a"])
    m.command("AT+QMTCLOSE=0")
    m.expect_exact(ok_reply() + urc("+QMTCLOSE: 0,0"))
    b.pub("dev/a", b"after the close")
    time.sleep(0.5)
    m.command("AT")
    m.expect_exact(ok_reply())
    check(b"+QMTRECV" not in bytes(m.buf), "a message arrived after the close")
    m.command("AT+QMTCLOSE=6")
    m.expect_exact(error_reply())


def case_open_refused(t):
    """No broker: +QMTOPEN: <client>,5, and no connect."""
    b = t.broker()
    b.kill()
    m = t.modem(b)
    m.command(f'AT+QMTOPEN=2,"127.0.0.1",{b.port}')
    m.expect_exact(ok_reply() + urc("+QMTOPEN: 2,5"))
    m.command('AT+QMTCONN=2,"x"')
    m.expect_exact(error_reply())


# --- the faults ---------------------------------------------------------------


def case_drop_after(t):
    """--drop-connection-after 3: three messages (in or out), then +QMTSTAT,
    on each connection; a QoS 1 publish awaiting its acknowledgement is told
    failed (2) first."""
    b = t.broker()
    m = t.modem(b, args=["--drop-connection-after", "3"])
    m.bring_up(b, topics=[CMD])
    for i in range(3):
        b.pub(CMD, bytes([i]))
        expect_recv(m, CMD, bytes([i]), qos=1)
    m.expect_exact(urc("+QMTSTAT: 0,1"))
    m.bring_up(b, topics=[CMD], length_form=False)
    b.pub(CMD, b"one")
    expect_recv(m, CMD, b"one", qos=1)
    m.publish(0, 0, 0, ACK, b"two")
    m.expect_exact(urc("+QMTPUBEX: 0,0,0"))
    m.publish(0, 5, 1, ACK, b"three")
    m.expect_exact(urc("+QMTPUBEX: 0,5,2") + urc("+QMTSTAT: 0,1"))


def case_lose_rate(t):
    """--lose-connection-rate 1: the first message, then +QMTSTAT."""
    b = t.broker()
    m = t.modem(b, args=["--lose-connection-rate", "1"])
    lose_and_resubscribe(m, b, lambda: b.pub("dev/a", b"first"))


def run_ats(t, args, count=60, name=None):
    """count ATs on stdin, then EOF; everything the modem wrote until it exits."""
    m = t.modem(None, args=args, name=name)
    m.send(b"AT\r" * count)
    m.proc.stdin.close()
    check(m.proc.wait(timeout=10) == 0, "the modem failed")
    m.reader.join(timeout=5)
    return bytes(m.buf)


def is_subsequence(small, big):
    it = iter(big)
    return all(c in it for c in small)


def case_byte_faults(t):
    """--drop-byte-rate loses bytes (what arrives is in order, a part of what
    was sent); --flip-byte-rate flips one bit in some bytes (the length
    stays); one seed gives the same faults, another seed others."""
    clean = ok_reply() * 60
    check(run_ats(t, [], name="clean") == clean, "a clean run differs")
    dropped = run_ats(t, ["--drop-byte-rate", "0.3", "--seed", "5"], name="drop")
    check(is_subsequence(dropped, clean), "dropping bytes changed others")
    check(0.5 * len(clean) < len(dropped) < 0.9 * len(clean),
          f"{len(dropped)} of {len(clean)} bytes arrived at a drop rate of 0.3")
    again = run_ats(t, ["--drop-byte-rate", "0.3", "--seed", "5"], name="drop_again")
    check(again == dropped, "the same seed dropped other bytes")
    other = run_ats(t, ["--drop-byte-rate", "0.3", "--seed", "6"], name="drop_other")
    check(other != dropped, "another seed dropped the same bytes")
    flipped = run_ats(t, ["--flip-byte-rate", "0.2", "--seed", "5"], name="flip")
    check(len(flipped) == len(clean), f"flipping changed the length to {len(flipped)}")
    diffs = [(a, c) for a, c in zip(flipped, clean) if a != c]
    check(0.05 * len(clean) < len(diffs) < 0.4 * len(clean),
          f"{len(diffs)} of {len(clean)} bytes flipped at a rate of 0.2")
    check(all(bin(a ^ c).count("1") == 1 for a, c in diffs),
          "a byte with more than one bit flipped")


def case_error_rate(t):
    """--error-rate 1: every command ERROR; 0.5: some of each."""
    b = t.broker()
    m = t.modem(b, args=["--error-rate", "1"])
    m.command("AT")
    m.expect_exact(error_reply())
    m.command(f'AT+QMTOPEN=0,"127.0.0.1",{b.port}')
    m.expect_exact(error_reply())
    m.command('AT+QMTCFG="recv/mode",0,0,1')
    m.expect_exact(error_reply())
    half = run_ats(t, ["--error-rate", "0.5", "--seed", "9"], count=60, name="half")
    oks = half.count(ok_reply())
    errors = half.count(error_reply())
    check(oks + errors == 60 and 15 <= errors <= 45, f"{oks} OK and {errors} ERROR")


def case_publish_fail(t):
    """--publish-fail-rate 1: OK, then +QMTPUBEX: ...,2, and the broker gets
    nothing (the next message it has is one published after);
    --publish-retransmit-rate 1: made, and told as 1."""
    b = t.broker()
    b.register("checker", ACK)
    m = t.modem(b, args=["--publish-fail-rate", "1"])
    m.bring_up(b)
    m.publish(0, 3, 1, ACK, b"never sent")
    m.expect_exact(urc("+QMTPUBEX: 0,3,2"))
    m.publish(0, 0, 0, ACK, b"nor this")
    m.expect_exact(urc("+QMTPUBEX: 0,0,2"))
    b.pub(ACK, b"marker")
    got = b.collect("checker", ACK, 1)
    check(got == [(ACK, b"marker")], f"received {got!r}")
    # --publish-retransmit-rate 1: made, told as 1 (QoS 1); QoS 0 is told 0.
    r = t.modem(b, args=["--publish-retransmit-rate", "1"], name="retransmit")
    r.bring_up(b, client_id="dev-2")
    r.publish(0, 4, 1, ACK, b"made once")
    r.expect_exact(urc("+QMTPUBEX: 0,4,1"))
    r.publish(0, 0, 0, ACK, b"made too")
    r.expect_exact(urc("+QMTPUBEX: 0,0,0"))
    got = b.collect("checker", ACK, 2)
    check(got == [(ACK, b"made once"), (ACK, b"made too")], f"received {got!r}")


def case_prompt_late(t):
    """--prompt-delay-ms 800: the prompt comes no sooner; the payload written
    at once waits and is read after it. With --prompt-late-rate 0.5 some
    prompts are late and some not, each publish still made."""
    b = t.broker()
    b.register("checker", ACK)
    m = t.modem(b, args=["--prompt-delay-ms", "800"])
    m.bring_up(b)
    sent = time.monotonic()
    m.send(f'AT+QMTPUBEX=0,1,1,0,"{ACK}",{len(BINARY)}\r'.encode() + BINARY)
    m.expect_exact(b"\r\n> ", timeout=5)
    late = time.monotonic() - sent
    check(late >= 0.75, f"the prompt came after {late:.2f} s, not 0.8 s")
    m.expect_exact(ok_reply() + urc("+QMTPUBEX: 0,1,0"))
    check(b.collect("checker", ACK, 1) == [(ACK, BINARY)], "the payload differs")
    some = t.modem(b, args=["--prompt-delay-ms", "300", "--prompt-late-rate", "0.5", "--seed",
                            "4"], name="some")
    some.bring_up(b, client_id="dev-2")
    for i in range(1, 13):
        some.publish(0, i, 1, ACK, bytes([i]) * i)
        some.expect_exact(urc(f"+QMTPUBEX: 0,{i},0"))
    late_count = some.log().count("prompt late by 300 ms")
    check(2 <= late_count <= 10, f"{late_count} of 12 prompts late")
    got = b.collect("checker", ACK, 12)
    check(got == [(ACK, bytes([i]) * i) for i in range(1, 13)], f"received {got!r}")


def case_prompt_never(t):
    """--prompt-never-rate 1: no prompt; the bytes written anyway are the
    payload (OK and the result follow); none written: ERROR after the payload
    timeout."""
    b = t.broker()
    b.register("checker", ACK)
    m = t.modem(b, args=["--prompt-never-rate", "1", "--payload-timeout-ms", "500"])
    m.bring_up(b)
    m.command(f'AT+QMTPUBEX=0,1,1,0,"{ACK}",4')
    time.sleep(0.2)
    m.send(AWKWARD)
    m.expect_exact(ok_reply() + urc("+QMTPUBEX: 0,1,0"))
    m.command(f'AT+QMTPUBEX=0,2,1,0,"{ACK}",4')
    m.expect_exact(error_reply(), timeout=5)
    m.command("AT")
    m.expect_exact(ok_reply())
    check(b.collect("checker", ACK, 1) == [(ACK, AWKWARD)], "the payload differs")


def case_help(t):
    """--help names every flag; bad arguments are refused, a line that cannot
    be opened fails."""
    out = subprocess.run([t.exe, "--help"], capture_output=True, timeout=10)
    check(out.returncode == 0, "--help failed")
    for flag in ["--uart", "--broker", "--form", "--log", "--seed", "--drop-byte-rate",
                 "--flip-byte-rate", "--prompt-delay-ms", "--prompt-late-rate",
                 "--prompt-never-rate", "--error-rate", "--publish-fail-rate",
                 "--publish-retransmit-rate",
                 "--lose-connection-rate", "--drop-connection-after", "--payload-timeout-ms"]:
        check(flag.encode() in out.stdout, f"--help lacks {flag}")
    # Usage errors exit 2; a line that cannot be opened, 1.
    for bad, status in [(["--uart", "stdio", "--error-rate", "2"], 2),
                        (["--uart", "stdio", "--form", "hex"], 2),
                        (["--uart", "stdio", "--nope", "1"], 2),
                        (["--uart", "stdio", "--broker", "127.0.0.1"], 2),
                        (["--uart", "stdio", "--drop-connection-after", "0"], 2),
                        ([], 2),
                        (["--uart", "serial0"], 1),
                        (["--uart", "tcp:127.0.0.1:1", "--uart-wait-ms", "0"], 1)]:
        r = subprocess.run([t.exe, *bad], capture_output=True, timeout=10,
                           stdin=subprocess.DEVNULL)
        check(r.returncode == status and r.stderr, f"{bad} gave {r.returncode}, {r.stderr!r}")


CASES = {name[len("case_"):]: f for name, f in sorted(globals().items())
         if name.startswith("case_")}

if __name__ == "__main__":
    sys.exit(run_cases(CASES, sys.argv))
