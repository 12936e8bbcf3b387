#!/usr/bin/env python3
"""Builds the benchmarks with g++ and clang++ (Release), runs each 5 times with
random interleaving, and writes the medians as one table to docs/benchmarks.md,
with the ratios the project tracks, callgrind's instruction counts for
protocol_crc16 and a plot of time against size (docs/benchmarks.png, gnuplot).

    scripts/bench_report.py [--min-time SECONDS] [--out docs]

Needs: cmake, g++, clang++, libbenchmark-dev, libboost-dev, valgrind, gnuplot.
"""
import argparse
import json
import os
import pathlib
import platform
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILDS = {"g++": "bench", "clang++": "bench-clang"}
CALLGRIND_LEN, CALLGRIND_BLOCKS = 300, 2000


def run(cmd, **kw):
    return subprocess.run(cmd, cwd=ROOT, check=True, **kw)


def build(preset):
    run(["cmake", "--preset", preset], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", "--preset", preset], stdout=subprocess.DEVNULL)
    folder = subprocess.run([str(ROOT / "scripts" / "preset_build_dir"), preset], check=True,
                            capture_output=True, text=True).stdout.strip()
    return pathlib.Path(folder) / "bench"


def medians(bench_dir, min_time):
    """{benchmark name: (median ns per call, bytes per call)}, in declaration order"""
    order = subprocess.run([str(bench_dir / "mparse_bench"), "--benchmark_list_tests"],
                           cwd=ROOT, check=True, capture_output=True, text=True).stdout.split()
    out = subprocess.run(
        [str(bench_dir / "mparse_bench"), f"--benchmark_min_time={min_time}",
         "--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json"],
        cwd=ROOT, check=True, capture_output=True, text=True).stdout
    runs, paired, stream_paired = {}, [], []
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name = b["run_name"]
        ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        per_call = b.get("bytes_per_second", 0) * ns / 1e9
        runs.setdefault(name, []).append((ns, per_call))
        if "receive_over_crc" in b:
            paired.append(b["receive_over_crc"])
        if "stream_over_crc" in b:
            stream_paired.append(b["stream_over_crc"])
    res = {n: (statistics.median(t for t, _ in runs[n]),
               round(statistics.median(b for _, b in runs[n]))) for n in order if n in runs}
    res["paired receive_over_crc"] = (statistics.median(paired), 0)
    res["paired stream_over_crc"] = (statistics.median(stream_paired), 0)
    return res


def callgrind_ir_per_byte(bench_dir):
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "cg.out"
        run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
             "--toggle-collect=protocol_crc16*", str(bench_dir / "mparse_crc_callgrind"),
             str(CALLGRIND_LEN), str(CALLGRIND_BLOCKS)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        summary = re.search(r"^summary: (\d+)", out.read_text(), re.M)
        return int(summary.group(1)) / (CALLGRIND_LEN * CALLGRIND_BLOCKS)


def ratio(res, a, b):
    return res[a][0] / res[b][0] if a in res and b in res else float("nan")


def marginal(res, name, lo, hi):
    """ns per added byte between two sizes: equal across size steps when cost is linear"""
    return (res[f"{name}/{hi}"][0] - res[f"{name}/{lo}"][0]) / (hi - lo)


def plot(results, out_dir):
    series = ["BM_crc16", "BM_crc16_boost_table", "BM_crc16_boost_basic", "BM_crc16_form_if_else",
              "BM_crc16_form_negate_mask", "BM_new_parse", "BM_old_parse", "BM_extract_floor",
              "BM_stream_assemble", "BM_stream_line_floor"]
    # The stream benchmarks, per chunk size (0 = the whole stream in one call).
    data_dir = pathlib.Path(tempfile.mkdtemp())
    lines = []
    for compiler, res in results.items():
        for s in series:
            points = sorted((int(n.split("/")[1]), ns) for n, (ns, _) in res.items()
                            if "/" in n and n.split("/")[0] == s and n.split("/")[1] != "0")
            if not points:
                continue
            f = data_dir / f"{compiler}_{s}.dat"
            f.write_text("".join(f"{x} {y}\n" for x, y in points))
            style = "lp" if compiler == "g++" else "lp dt 2"
            lines.append(f"'{f}' using 1:2 with {style} title '{s[3:]} ({compiler})'")
    script = "\n".join([
        "set terminal pngcairo size 1200,800 font ',10' noenhanced",
        f"set output '{out_dir / 'benchmarks.png'}'",
        "set logscale xy", "set grid",
        "set xlabel 'bytes (CRC input, frame or notification; chunk size for stream_*)'", "set ylabel 'ns per call (median)'",
        "set title 'mparse: time against size (5 repetitions, medians)'",
        "set key outside right", "plot " + ", \\\n  ".join(lines)])
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def table(results):
    names = [n for n in next(iter(results.values())) if n.startswith("BM_")]
    head = "| benchmark | " + " | ".join(f"{c} ns/call | {c} ns/byte" for c in results) + " |"
    rows = [head, "|---|" + "---:|---:|" * len(results)]
    for n in names:
        cells = []
        for res in results.values():
            ns, per_call = res.get(n, (float("nan"), 0))
            cells += [f"{ns:.1f}", f"{ns / per_call:.3f}" if per_call else "-"]
        rows.append(f"| {n[3:]} | " + " | ".join(cells) + " |")
    return "\n".join(rows)


def ratios(results):
    rows = ["| ratio (medians) | goal | " + " | ".join(results) + " |",
            "|---|---|" + "---:|" * len(results)]

    def add(label, goal, a, b):
        rows.append(f"| {label} | {goal} | " +
                    " | ".join(f"{ratio(r, a, b):.2f}" for r in results.values()) + " |")

    add("crc16 / Boost table-driven, 300 B", "<= 3.7", "BM_crc16/300", "BM_crc16_boost_table/300")
    add("crc16 / Boost crc_basic, 300 B", "< 1", "BM_crc16/300", "BM_crc16_boost_basic/300")
    for form in ("if_else", "negate_mask", "multiply", "select_constant"):
        add(f"form {form} / Boost table-driven, 300 B", "(other forms)",
            f"BM_crc16_form_{form}/300", "BM_crc16_boost_table/300")
    for n in (64, 128, 354, 512, 1024, 2048, 4096):
        add(f"new_parse / floor, {n} B", "<= 2", f"BM_new_parse/{n}", f"BM_extract_floor/{n}")
    for n in (512, 1024, 2048, 4096):
        add(f"old_parse / floor, {n} B", "-", f"BM_old_parse/{n}", f"BM_extract_floor/{n}")
    for chunk, label in (("0", "fed whole"), ("64", "in 64-byte chunks"), ("1", "byte by byte")):
        add(f"stream assembler / LF line splitter, {label}", "<= 3" if chunk == "64" else "-",
            f"BM_stream_assemble/{chunk}", f"BM_stream_line_floor/{chunk}")
    rows.append("| stream receive path (assemble in 64 B chunks + view + verify) / CRC alone, "
                "per byte, paired | <= 1.15 | " +
                " | ".join(f"{r['paired stream_over_crc'][0]:.3f}" for r in results.values()) + " |")
    rows.append("| receive path / CRC alone, timed call by call in turns (paired) | <= 1.05 | " +
                " | ".join(f"{r['paired receive_over_crc'][0]:.3f}" for r in results.values()) + " |")
    add("receive path / CRC alone over the same frames, separate benchmarks", "-",
        "BM_receive_path/354", "BM_receive_path_crc_only/354")
    add("receive path / crc16/298 on other random blocks", "-", "BM_receive_path/354",
        "BM_crc16/298")
    for name in ("BM_new_parse", "BM_old_parse", "BM_extract_floor"):
        for lo, hi in ((512, 1024), (1024, 2048), (2048, 4096)):
            rows.append(f"| {name[3:]}: ns per added byte, {lo} to {hi} B | linear: same on "
                        "each step | " + " | ".join(f"{marginal(r, name, lo, hi):.3f}"
                                                   for r in results.values()) + " |")
    return "\n".join(rows)


def write_readme_headline(results):
    rows = ["| | " + " | ".join(results) + " |", "|---|" + "---:|" * len(results)]

    def row(label, cell):
        rows.append(f"| {label} | " + " | ".join(cell(r) for r in results.values()) + " |")

    row("`protocol_crc16`, 300 B", lambda r: f"{r['BM_crc16/300'][0]:.0f} ns")
    row("... / Boost table-driven CRC (goal <= 3.7)",
        lambda r: f"{ratio(r, 'BM_crc16/300', 'BM_crc16_boost_table/300'):.2f}x")
    row("... / Boost bitwise `crc_basic` (goal < 1)",
        lambda r: f"{ratio(r, 'BM_crc16/300', 'BM_crc16_boost_basic/300'):.2f}x")
    row("`new_parse` + `protocol_verify`, 354 B notification",
        lambda r: f"{r['BM_receive_path/354'][0]:.0f} ns")
    row("... / CRC alone, paired call by call (goal <= 1.05)",
        lambda r: f"{r['paired receive_over_crc'][0]:.2f}x")
    row("stream assembler / LF line splitter, 64 B chunks (goal <= 3)",
        lambda r: f"{ratio(r, 'BM_stream_assemble/64', 'BM_stream_line_floor/64'):.2f}x")
    row("stream + view + verify / CRC alone per byte, paired (goal <= 1.15)",
        lambda r: f"{r['paired stream_over_crc'][0]:.2f}x")
    row("`new_parse` / floor, 64 B .. 4 KiB (goal <= 2)", lambda r: " .. ".join(
        f"{ratio(r, f'BM_new_parse/{n}', f'BM_extract_floor/{n}'):.1f}" for n in (64, 354, 1024, 4096)))
    readme = ROOT / "docs" / "speed.md"
    begin, end = "<!-- bench-headline:begin -->", "<!-- bench-headline:end -->"
    block = begin + "\n" + "\n".join(rows) + "\n" + end
    readme.write_text(re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _: block,
                             readme.read_text(), flags=re.S))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--min-time", default="0.5")
    ap.add_argument("--out", default="docs")
    args = ap.parse_args()
    out_dir = ROOT / args.out
    out_dir.mkdir(exist_ok=True)

    results, ir = {}, {}
    for compiler, preset in BUILDS.items():
        print(f"building and running {preset} ...", file=sys.stderr)
        bench_dir = build(preset)
        results[compiler] = medians(bench_dir, args.min_time)
        ir[compiler] = callgrind_ir_per_byte(bench_dir)
    plot(results, out_dir)

    versions = {c: subprocess.run([c, "--version"], capture_output=True, text=True)
                .stdout.splitlines()[0] for c in BUILDS}
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), platform.processor())
    doc = f"""# Benchmarks

Generated by `scripts/bench_report.py` (Release builds, `-O3`, baseline x86-64
flags, no `-march`). Each benchmark ran 5 times with random interleaving; the
figures are medians of one run. Every benchmark cycles through 512 distinct
random inputs, so no branch predictor can learn one buffer.

- CPU: {cpu}, {os.cpu_count()} logical CPUs (a shared machine: absolute times
  drift between runs, ratios within one run hold better)
- compilers: {versions['g++']}; {versions['clang++']}

## Ratios

{ratios(results)}

`floor` is what any extractor must do at least: find the tag with `strstr`, then
copy the frame from its place after the tag. Notifications of 64, 128 and 354
bytes carry frames of 10, 74 and 300 bytes right after the tag; from 512 bytes
on, a 300-byte frame follows other modem text, so the tag search grows with the
length.

The receive path (`new_parse` + `protocol_verify`) costs about 1 % more than the
CRC it contains, less than the drift of this machine's speed between two
benchmarks. Its goal is therefore read from `receive_path_paired`, which times
the path and the CRC alone call by call, in turns, on the same notifications;
the medians of the two separate benchmarks stand beside it.

The stream benchmarks feed 64 notifications of 300-byte frames (356 bytes each
with CR LF) to the assembler, whole, in 64-byte chunks and one byte at a time;
the floor is a line splitter over the same chunks that `memchr`s for LF and
`memcpy`s each line into a buffer (what most firmware does, and wrong for
binary payloads). `stream_receive_paired` times the whole receive path of one
notification (assemble in 64-byte chunks, view, `protocol_verify`) and the CRC
alone of its frame in turns.

## Instructions per byte of protocol_crc16 (callgrind)

Counted with `valgrind --tool=callgrind --toggle-collect=protocol_crc16*` over
{CALLGRIND_BLOCKS} blocks of {CALLGRIND_LEN} bytes (`mparse_crc_callgrind`);
repeatable where wall time is not.

| build | instructions per byte |
|---|---:|
""" + "".join(f"| {c} | {v:.2f} |\n" for c, v in ir.items()) + f"""
## All benchmarks

{table(results)}

![time against size](benchmarks.png)
"""
    (out_dir / "benchmarks.md").write_text(doc)
    write_readme_headline(results)
    print(doc)


if __name__ == "__main__":
    main()
