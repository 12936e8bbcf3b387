"""Process helpers the broker tests share: a free local port, waiting for a
server to listen, and stopping what a test started."""
import socket
import subprocess
import time


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, limit, tick=None):
    """Returns once 127.0.0.1:port accepts a connection; fails the test when
    proc exits first or limit seconds pass. tick, when given, is called while
    waiting (a whole run's deadline check)."""
    start = time.monotonic()
    while True:
        if proc is not None and proc.poll() is not None:
            raise SystemExit(f"FAILED: {what} exited with status {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            if time.monotonic() - start > limit:
                raise SystemExit(f"FAILED: {what} did not listen on {port} within {limit} s")
            if tick is not None:
                tick()
            time.sleep(0.05)


def stop(procs):
    """Stops what a test started: SIGTERM, then SIGKILL after 5 s."""
    for p in procs:
        if p is not None and p.poll() is None:
            p.terminate()
    for p in procs:
        if p is not None:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
