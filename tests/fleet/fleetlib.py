"""What the fleet sender's process tests share: private servers (mosquitto,
PostgreSQL, RabbitMQ) started in a temporary folder on 127.0.0.1 or a Unix
socket there and stopped at the end, the tools as processes, the simulator's
log, and the device keys computed with Python's own hmac (independently of
the C++ code).

Every wait is bounded; a test that finds a server package missing says so
and exits with SKIP_CODE, which ctest reports as skipped.
"""
import glob
import hashlib
import hmac
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from proclib import free_port, stop  # noqa: E402  (the tests use them from here)
import proclib  # noqa: E402

SKIP_CODE = 77

# The sender waits lead / 4 s after connecting to its store before it seals
# (the counter floor); the tests keep that wait short with a short lead (2 s),
# which also holds a device to 8 counters ahead of the floor (4 a second).
TEST_LEAD = "8"
os.environ.setdefault("MPARSE_FLEET_TEST_LEAD", TEST_LEAD)
# A test key, named as such: never a real fleet's.
TEST_MASTER = b"TEST KEY ONLY - fleet master secret!"  # 36 bytes
OTHER_MASTER = b"TEST KEY ONLY - another fleet's key!"
SALT = b"mparse-fleet-1"


class Deadline:
    """The whole test's time limit."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds
        self.seconds = seconds

    def left(self):
        remaining = self.end - time.monotonic()
        if remaining <= 0:
            raise SystemExit(f"FAILED: the test took longer than {self.seconds} s")
        return remaining


_temp_dirs = []


def temp_dir(prefix):
    """A temporary folder for this test, removed by finish() when it passed."""
    d = pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    _temp_dirs.append(d)
    return d


def finish(status):
    """The test's exit status; on success its temporary folders go (a failed
    test's stay, for its logs)."""
    if status == 0:
        for d in _temp_dirs:
            shutil.rmtree(d, ignore_errors=True)
    return status


def skip(why):
    print(f"SKIPPED: {why}")
    sys.exit(SKIP_CODE)


def wait_port(port, proc, deadline, what, limit=30):
    proclib.wait_port(port, proc, what, limit, tick=deadline.left)


def hkdf_sha256(salt, ikm, info, length):
    """RFC 5869 with Python's hmac: extract, then expand."""
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < length:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:length]


def device_secret(master, version, device_id):
    return hkdf_sha256(SALT, master, bytes([version]) + device_id.encode(), 32)


def write_key(path, secret, mode=0o600):
    path = pathlib.Path(path)
    path.write_text(secret.hex() + "\n")
    os.chmod(path, mode)
    return path


class Mosquitto:
    """A private broker on 127.0.0.1; with persistence its state survives a restart."""

    def __init__(self, work, deadline, persistence=False, password=None, port=None):
        if shutil.which("mosquitto") is None and not os.path.exists("/usr/sbin/mosquitto"):
            skip("mosquitto is not installed (Debian package mosquitto)")
        self.deadline = deadline
        self.port = port or free_port()
        # As root, mosquitto drops to its own user: its files live in a folder
        # of that user's, inside the test's (which it may only pass through).
        work = pathlib.Path(work)
        self.work = work / f"mosquitto-{self.port}"
        self.work.mkdir(mode=0o700)
        if os.geteuid() == 0:
            try:
                shutil.chown(self.work, "mosquitto")
                work.chmod(work.stat().st_mode | 0o111)
            except LookupError:
                pass
        conf = [f"listener {self.port} 127.0.0.1", "max_queued_messages 0",
                "max_inflight_messages 1000", "log_type error", "log_type warning"]
        if persistence:
            conf += ["persistence true", f"persistence_location {self.work}/",
                     "autosave_interval 1"]
        else:
            conf.append("persistence false")
        if password is not None:
            pw = self.work / "mosquitto.passwd"
            pw.write_text("")
            subprocess.run(["mosquitto_passwd", "-b", str(pw), "operator", password], check=True,
                           capture_output=True, timeout=deadline.left())
            if os.geteuid() == 0:
                try:
                    shutil.chown(pw, "mosquitto")
                except LookupError:
                    pass
            conf += ["allow_anonymous false", f"password_file {pw}"]
        else:
            conf.append("allow_anonymous true")
        self.conf = self.work / "mosquitto.conf"
        self.conf.write_text("\n".join(conf) + "\n")
        self.proc = None
        self.start()

    def start(self):
        exe = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        self.log = open(self.work / "mosquitto.log", "ab")
        self.proc = subprocess.Popen([exe, "-c", str(self.conf)], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        wait_port(self.port, self.proc, self.deadline, "mosquitto")

    def restart(self):
        """SIGTERM (the broker saves its state), then the same broker again."""
        stop([self.proc])
        self.start()

    def address(self):
        return f"127.0.0.1:{self.port}"

    def stop(self):
        stop([self.proc])


def _as_postgres(cmd):
    if os.geteuid() == 0:
        return ["runuser", "-u", "postgres", "--"] + cmd
    return cmd


class Postgres:
    """A private PostgreSQL in a temporary folder, listening on a Unix socket
    there only. As root it runs as the postgres user, as PostgreSQL demands."""

    def __init__(self, deadline):
        bins = sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin/initdb"))
        if not bins:
            skip("PostgreSQL is not installed (Debian package postgresql)")
        self.bin = bins[-1].parent
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="mparse-pg-"))
        self.dir.chmod(0o755)
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres")
        self.data = self.dir / "data"
        self.port = free_port()
        subprocess.run(_as_postgres([str(self.bin / "initdb"), "-D", str(self.data), "-U",
                                     "postgres", "--auth=trust", "-E", "UTF8", "--no-sync"]),
                       check=True, capture_output=True, timeout=deadline.left())
        subprocess.run(_as_postgres([str(self.bin / "pg_ctl"), "-D", str(self.data), "-l",
                                     str(self.dir / "log"), "-w", "-t", "30", "-o",
                                     f"-c listen_addresses='' -k {self.dir} -p {self.port} "
                                     "-c synchronous_commit=on -c max_connections=50",
                                     "start"]),
                       check=True, capture_output=True, timeout=deadline.left())
        self.databases = 0

    def url(self, db="postgres"):
        return f"postgresql:///{db}?host={self.dir}&port={self.port}&user=postgres"

    def new_database(self):
        self.databases += 1
        name = f"fleet{self.databases}"
        subprocess.run(["psql", "-q", "-h", str(self.dir), "-p", str(self.port), "-U",
                        "postgres", "-c", f"CREATE DATABASE {name}"],
                       check=True, capture_output=True, timeout=30)
        return self.url(name)

    def stop(self):
        subprocess.run(_as_postgres([str(self.bin / "pg_ctl"), "-D", str(self.data), "-m",
                                     "immediate", "-w", "stop"]), capture_output=True,
                       timeout=30)
        shutil.rmtree(self.dir, ignore_errors=True)


class RabbitMQ:
    """A private RabbitMQ node with its MQTT plugin, on free ports of
    127.0.0.1, its own configuration, data, logs, Erlang cookie and epmd port in
    the temporary folder (not the system service)."""

    def __init__(self, work, deadline):
        server = "/usr/lib/rabbitmq/bin/rabbitmq-server"
        if not os.path.exists(server):
            skip("RabbitMQ is not installed (Debian package rabbitmq-server)")
        self.work = pathlib.Path(work) / "rabbitmq"
        self.work.mkdir()
        self.port = free_port()
        amqp = free_port()
        dist = free_port()
        epmd = free_port()
        (self.work / "rabbitmq.conf").write_text(
            f"listeners.tcp.default = 127.0.0.1:{amqp}\n"
            f"mqtt.listeners.tcp.default = 127.0.0.1:{self.port}\n"
            "mqtt.allow_anonymous = true\nmqtt.default_user = guest\nmqtt.default_pass = guest\n"
            "loopback_users = none\nlog.console = false\nlog.file.level = warning\n")
        (self.work / "enabled_plugins").write_text("[rabbitmq_mqtt].\n")
        home = self.work / "home"
        home.mkdir()
        cookie = home / ".erlang.cookie"
        cookie.write_text("MPARSETESTCOOKIE")
        cookie.chmod(0o400)
        node = f"mparse{self.port}@localhost"
        self.env = dict(os.environ, HOME=str(home), RABBITMQ_NODENAME=node,
                        RABBITMQ_CONFIG_FILE=str(self.work / "rabbitmq"),
                        RABBITMQ_ENABLED_PLUGINS_FILE=str(self.work / "enabled_plugins"),
                        RABBITMQ_MNESIA_BASE=str(self.work / "mnesia"),
                        RABBITMQ_LOG_BASE=str(self.work / "log"),
                        RABBITMQ_NODE_IP_ADDRESS="127.0.0.1", RABBITMQ_NODE_PORT=str(amqp),
                        RABBITMQ_DIST_PORT=str(dist), ERL_EPMD_PORT=str(epmd),
                        ERL_EPMD_ADDRESS="127.0.0.1", RABBITMQ_PID_FILE=str(self.work / "pid"))
        self.log = open(self.work / "server.out", "wb")
        self.proc = subprocess.Popen([server], env=self.env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        wait_port(self.port, self.proc, deadline, "RabbitMQ's MQTT listener", limit=90)

    def address(self):
        return f"127.0.0.1:{self.port}"

    def stop(self):
        if self.proc.poll() is None:
            # The node and the epmd it started share its process group.
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        # The node's epmd daemonised on a port of this test's: told to stop there.
        epmd = shutil.which("epmd") or next(iter(glob.glob("/usr/lib/erlang/erts-*/bin/epmd")), None)
        if epmd is not None:
            subprocess.run([epmd, "-kill"], env=self.env, capture_output=True, timeout=10)


class Tools:
    """mparse_send and mparse_fleet_sim over one store."""

    def __init__(self, send, sim, store_url, work, deadline):
        self.send_exe = send
        self.sim_exe = sim
        self.url = store_url
        self.work = pathlib.Path(work)
        self.deadline = deadline
        self.master = write_key(self.work / "master.key", TEST_MASTER)

    def send(self, *args, check=True, env=None, timeout=None):
        got = subprocess.run([self.send_exe, "--store", self.url, *map(str, args)],
                             capture_output=True, text=True, env=env,
                             timeout=timeout or self.deadline.left())
        if check and got.returncode != 0:
            raise SystemExit(f"FAILED: mparse_send {' '.join(map(str, args))}: status "
                             f"{got.returncode}: {got.stderr}")
        return got

    def status(self):
        return json.loads(self.send("status", "--json").stdout)

    def job(self, job_id):
        return json.loads(self.send("status", "--json", "--job", job_id).stdout)

    def run(self, broker, until_idle=True, env=None, stdout=subprocess.DEVNULL):
        args = [self.send_exe, "--store", self.url, "run", "--broker", broker,
                "--master-key-file", str(self.master)]
        if until_idle:
            args.append("--until-idle")
        return subprocess.Popen(args, env=env, stdout=stdout, stderr=subprocess.PIPE, text=True)

    def sim(self, broker, log, *args, client_id="mparse-fleet-sim"):
        proc = subprocess.Popen([self.sim_exe, "--broker", broker, "--master-key-file",
                                 str(self.master), "--log", str(log), "--client-id", client_id,
                                 *map(str, args)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        line = proc.stdout.readline()
        if line.strip() != "ready":
            stop([proc])
            raise SystemExit(f"FAILED: the simulator did not start: {proc.stderr.read()}")
        return proc

    def wait_idle(self, broker, deadline_s, env=None):
        """Runs `run --until-idle` to its end; returns its status."""
        proc = self.run(broker, env=env)
        try:
            proc.wait(timeout=min(deadline_s, self.deadline.left()))
        except subprocess.TimeoutExpired:
            stop([proc])
            raise SystemExit(f"FAILED: run --until-idle did not end within {deadline_s} s; "
                             f"status {self.status()}")
        return proc.returncode


def on_a_terminal(argv, deadline):
    """Runs argv under a pseudo-terminal; returns (status, everything it wrote)."""
    import pty
    import select
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(argv[0], argv)
    out = b""
    while True:
        ready, _, _ = select.select([fd], [], [], min(20, deadline.left()))
        if not ready:
            break
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace")


def read_log(path):
    events = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                events.append(json.loads(line))
    return events


def jobs_of(tools, count):
    """Every job's state, counter and device, from status --job (1 .. count)."""
    return {i: tools.job(i) for i in range(1, count + 1)}
