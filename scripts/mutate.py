#!/usr/bin/env python3
"""Mutation run: applies one-line mutations from a list, one at a time, to a
scratch copy of the sources, rebuilds, runs the suite, and prints which
mutations no check catches. Not part of CI: a full run takes long.

    scripts/mutate.py [--list scripts/mutations.txt] [--only TEXT] [--in PATH]
                    [--skip-labels REGEX] [--sanitize] [--fuzz SECONDS]
                    [--jobs N] [--keep]

The list holds blocks of four lines (blank lines and lines starting with #
between blocks are ignored):

    == what the mutation does (one line)
    file: lib/stream/src/stream.cpp
    from: frame_len <= PROTOCOL_MAX_FRAME_LEN
    to:   frame_len < PROTOCOL_MAX_FRAME_LEN

`from` must occur exactly once in the file (an unknown or ambiguous text is
reported and the mutation skipped), and is replaced by `to` on its line only.

Stages, in order; the first that fails kills the mutation:
  build      the mutated sources do not compile (warnings are errors)
  tests      ctest -LE e2e in the test preset's build (--skip-labels
             'e2e|fleet' leaves out the fleet's process tests too, for
             mutations of the device libraries: faster, never kills more)
  sanitize   the same in the sanitize preset's (with --sanitize)
  fuzz       each fuzz target for SECONDS on its committed corpus, the fuzz
             preset's build (with --fuzz)

The scratch copy is a git worktree of HEAD in a temporary folder: the
checkout itself is never changed.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def parse_list(path):
    """The mutations as dicts with what, file, from and to."""
    mutations = []
    current = None
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.rstrip("\n")
        if line.startswith("== "):
            current = {"what": line[3:].strip(), "line": number}
            mutations.append(current)
        elif current is not None and line.startswith(("file:", "from:", "to:")):
            key, _, value = line.partition(":")
            current[key] = value.strip()
        elif line.strip() and not line.startswith("#"):
            sys.exit(f"{path}:{number}: not part of a mutation block: {line}")
    for m in mutations:
        missing = [k for k in ("file", "from", "to") if k not in m]
        if missing:
            sys.exit(f"{path}:{m['line']}: missing {', '.join(missing)}")
    return mutations


def run(args, cwd, timeout, log):
    """True when the command exits 0 within timeout; its output goes to log."""
    try:
        done = subprocess.run(args, cwd=cwd, stdout=log, stderr=subprocess.STDOUT,
                              timeout=timeout, check=False)
        return done.returncode == 0
    except subprocess.TimeoutExpired:
        log.write(b"\n(timed out)\n")
        return False


def configure(tree, preset, log):
    """Configures the scratch tree's build of preset and returns its folder."""
    if not run(["cmake", "--preset", preset], tree, 600, log):
        sys.exit(f"configuring {preset} failed: see {log.name}")
    return tree / "build" / preset


def build_and_test(build, jobs, skip_labels, log):
    """The first stage that fails ("build" or "tests"), or None."""
    if not run(["cmake", "--build", str(build), "-j", str(jobs)], build, 1200, log):
        return "build"
    if not run(["ctest", "--test-dir", str(build), "-LE", skip_labels, "-j", str(jobs),
                "--timeout", "300", "--stop-on-failure"], build, 1800, log):
        return "tests"
    return None


def fuzz(tree, seconds, jobs, log):
    """False when a fuzz target finds the mutant (or it does not build)."""
    build = tree / "build" / "fuzz"
    if not run(["cmake", "--build", str(build), "-j", str(jobs)], build, 1200, log):
        return False
    return run([str(tree / "fuzz" / "run_fuzzers.sh"), str(seconds)], tree,
               seconds * 20 + 600, log)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list", type=pathlib.Path, default=ROOT / "scripts" / "mutations.txt")
    parser.add_argument("--only", help="run only the mutations whose description holds TEXT")
    parser.add_argument("--in", dest="under", metavar="PATH",
                        help="run only the mutations of files under PATH")
    parser.add_argument("--skip-labels", default="e2e", metavar="REGEX",
                        help="ctest labels left out of the tests stage (default e2e)")
    parser.add_argument("--sanitize", action="store_true")
    parser.add_argument("--fuzz", type=int, metavar="SECONDS", default=0)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--keep", action="store_true", help="keep the scratch worktree")
    opts = parser.parse_args()

    mutations = parse_list(opts.list)
    if opts.only:
        mutations = [m for m in mutations if opts.only in m["what"]]
    if opts.under:
        mutations = [m for m in mutations if m["file"].startswith(opts.under)]
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="mparse-mutate-"))
    tree = scratch / "tree"
    subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", "-q", str(tree), "HEAD"],
                   check=True)
    log_path = scratch / "mutate.log"
    results = []
    try:
        with open(log_path, "wb") as log:
            builds = [("tests", configure(tree, "test", log))]
            if opts.sanitize:
                builds.append(("sanitize", configure(tree, "sanitize", log)))
            if opts.fuzz:
                configure(tree, "fuzz", log)
            print(f"baseline build and tests ({len(mutations)} mutations; log {log_path})")
            for stage, build in builds:
                if build_and_test(build, opts.jobs, opts.skip_labels, log) is not None:
                    sys.exit(f"the unmutated tree fails its {stage} stage: see {log_path}")
            for m in mutations:
                results.append((m, try_one(tree, builds, m, opts, log)))
                print(f"  {results[-1][1]:<28} {m['what']}", flush=True)
            for _, build in builds:  # leave the scratch builds unmutated
                build_and_test(build, opts.jobs, opts.skip_labels, log)
    finally:
        if not opts.keep:
            subprocess.run(["git", "-C", str(ROOT), "worktree", "remove", "--force", str(tree)],
                           check=False)
    report(results)


def try_one(tree, builds, m, opts, log):
    """Applies m, runs the stages, restores the file; returns the verdict."""
    path = tree / m["file"]
    original = path.read_text()
    if original.count(m["from"]) != 1:
        return f"SKIPPED ({original.count(m['from'])} matches)"
    path.write_text(original.replace(m["from"], m["to"], 1))
    log.write(f"\n==== {m['what']}\n".encode())
    start = time.monotonic()
    try:
        verdict = "SURVIVED"
        for stage, build in builds:
            failed = build_and_test(build, opts.jobs, opts.skip_labels, log)
            if failed is not None:
                verdict = f"killed: {'build' if failed == 'build' else stage}"
                break
        if verdict == "SURVIVED" and opts.fuzz and not fuzz(tree, opts.fuzz, opts.jobs, log):
            verdict = "killed: fuzz"
    finally:
        path.write_text(original)
        # The restored file must look changed to make, whatever the clock did.
        os.utime(path, None)
    return f"{verdict} ({time.monotonic() - start:.0f} s)"


def report(results):
    survivors = [m for m, v in results if v.startswith("SURVIVED")]
    skipped = [m for m, v in results if v.startswith("SKIPPED")]
    print(f"\n{len(results)} mutations: {len(results) - len(survivors) - len(skipped)} killed, "
          f"{len(survivors)} survived, {len(skipped)} skipped")
    for m in survivors:
        print(f"  survived: {m['what']} ({m['file']})")
    for m in skipped:
        print(f"  skipped (text not found once): {m['what']} ({m['file']})")


if __name__ == "__main__":
    main()
