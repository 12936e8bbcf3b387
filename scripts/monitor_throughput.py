#!/usr/bin/env python3
"""How fast mparse_monitor reads, against what feeds it: a private mosquitto
broker on 127.0.0.1 delivers 100,000 messages to mosquitto_sub, which writes
them in the modem's notification form to a capture file; then `cat FILE >
/dev/null` and mparse_monitor (summary only, and with one JSON line per event)
read that capture. The broker's rate is timed from the first publish to the
last message the subscriber wrote. Prints MB/s and notifications/s of each, medians of 5 runs
for the readers, and the monitor's rate over the broker's. Goal: the monitor
at least 2x the rate at which the broker and mosquitto_sub deliver.

    scripts/monitor_throughput.py [--messages N]   (needs a host build: cmake --workflow --preset test)
"""
import argparse
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
FORMAT = '+QMTRECV: 0,%m,"%t",%l,"%p"\\r\\n'
TOPIC = "agri/valve/123456789012345/cmd/down"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed(cmd, **kw):
    start = time.monotonic()
    subprocess.run(cmd, check=True, **kw)
    return time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--messages", type=int, default=100_000)
    args = ap.parse_args()
    build = pathlib.Path(subprocess.run([str(ROOT / "scripts" / "preset_build_dir"), "test"],
                                        capture_output=True, text=True, check=True).stdout.strip())
    monitor = build / "host" / "monitor" / "mparse_monitor"
    with tempfile.TemporaryDirectory(prefix="mparse-rate-") as tmp:
        work = pathlib.Path(tmp)
        port = free_port()
        conf = work / "mosquitto.conf"
        conf.write_text(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        f"max_queued_messages {args.messages + 10}\nmax_inflight_messages 0\n")
        broker = subprocess.Popen(["mosquitto", "-c", str(conf)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    time.sleep(0.05)
            common = ["-h", "127.0.0.1", "-p", str(port), "-q", "1"]
            sub = ["mosquitto_sub", *common, "-t", "agri/#"]
            # 300-byte text payloads, one a line for mosquitto_pub -l: the size of
            # the largest frame, in a notification of 354 bytes and more.
            # mosquitto_pub -l (2.0.11, QoS 1) exits at the end of a long input
            # before it has sent every line: 34,468 of 100,000 arrived in one
            # try. Batches of 10,000 lines arrive whole.
            batches = []
            for first in range(0, args.messages, 10_000):
                batch = work / f"payloads{first}.txt"
                batch.write_text("".join(f"{i:08d}" + "x" * 292 + "\n"
                                         for i in range(first, min(first + 10_000, args.messages))))
                batches.append(batch)
            # The subscriber runs live while the messages are published (with a
            # durable session, 100,000 queued messages stalled the broker here);
            # it has subscribed before the first publish, and -C with the count
            # check below shows that it missed nothing. Timed from the first
            # publish to the last message written.
            capture = work / "capture.bin"
            with open(capture, "wb") as out:
                receiver = subprocess.Popen(sub + ["-N", "-C", str(args.messages), "-W", "300",
                                                   "-F", FORMAT], stdout=out)
                time.sleep(1.0)  # time to connect and subscribe
                start = time.monotonic()
                for batch in batches:
                    with open(batch, "rb") as f:
                        subprocess.run(["mosquitto_pub", *common, "-t", TOPIC, "-l"], stdin=f,
                                       check=True, timeout=300)
                receiver.wait(timeout=300)
                broker_s = time.monotonic() - start
        finally:
            broker.terminate()
            broker.wait(timeout=10)
        size = capture.stat().st_size

        def median_of(cmd):
            return statistics.median(
                timed(cmd, stdout=subprocess.DEVNULL, timeout=600) for _ in range(5))

        cat_s = median_of(["cat", str(capture)])
        quiet_s = median_of([str(monitor), "--quiet", str(capture)])
        json_s = median_of([str(monitor), "--json", str(capture)])
        check = subprocess.run([str(monitor), "--quiet", str(capture)], capture_output=True,
                               text=True, check=True).stdout.strip()

    def row(name, seconds):
        return (f"| {name} | {size / seconds / 1e6:.1f} | {args.messages / seconds:,.0f} | "
                f"{seconds:.3f} |")

    print(f"{args.messages:,} notifications, {size:,} bytes ({size / args.messages:.0f} B each)\n")
    print("| reader | MB/s | notifications/s | seconds |")
    print("|---|---:|---:|---:|")
    print(row("mosquitto_pub -l -> broker -> mosquitto_sub -F to a file (one run)", broker_s))
    print(row("cat FILE > /dev/null (median of 5)", cat_s))
    print(row("mparse_monitor --quiet FILE (median of 5)", quiet_s))
    print(row("mparse_monitor --json FILE > /dev/null (median of 5)", json_s))
    ratio = broker_s / json_s
    print(f"\nmonitor (--json) over broker + mosquitto_sub: {ratio:.1f}x (goal >= 2); "
          f"--quiet: {broker_s / quiet_s:.1f}x")
    print(f"monitor check: {check}")
    if f"{args.messages} refused" not in check:
        print("FAILED: the capture does not hold every message")
        return 1
    return 0 if ratio >= 2 else 1


if __name__ == "__main__":
    sys.exit(main())
