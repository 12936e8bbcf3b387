#!/usr/bin/env python3
"""Runs a command with a private PostgreSQL server for it: initdb in a
temporary folder (as the postgres user when run as root), listening on a Unix
socket there only, stopped when the command ends. The command finds the
server's URL in MPARSE_TEST_PG_URL. Without PostgreSQL installed the command
runs without it and says so (its PostgreSQL tests skip).

    with_postgres.py COMMAND [ARGS...]
"""
import os
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import fleetlib  # noqa: E402


def main():
    deadline = fleetlib.Deadline(600)
    env = dict(os.environ)
    server = None
    try:
        try:
            server = fleetlib.Postgres(deadline)
            env["MPARSE_TEST_PG_URL"] = server.url()
        except SystemExit as e:
            if e.code != fleetlib.SKIP_CODE:
                raise
            print("with_postgres.py: PostgreSQL is not installed: its tests are skipped")
        return subprocess.run(sys.argv[1:], env=env, timeout=deadline.left()).returncode
    finally:
        if server is not None:
            server.stop()


if __name__ == "__main__":
    sys.exit(main())
