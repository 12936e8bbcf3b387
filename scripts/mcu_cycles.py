#!/usr/bin/env python3
"""Cycle meter for the Cortex-M cores: instructions and modelled cycles of the
receive path, counted from QEMU's trace of every executed instruction.

Builds bench/mcu (the workloads) for each core with the project's toolchain
files and board start-up, runs it under
    qemu-system-arm -M <board> -singlestep -d exec,nochain -D trace.log
(QEMU 7.2 has no TCG plugins; -singlestep makes every translation block one
instruction and nochain logs each execution, so the log lists every
instruction executed), cuts the trace between the markers mcu_begin and
mcu_end, and prices each executed address with the core's cycle table applied
to the disassembly. Cycles are modelled, not measured on silicon.

Cortex-M0 table (ARM DDI 0432C, 3.3), as applied here:
  ALU, MOV, CMP, MULS (single-cycle multiplier) 1; LDR*/STR* 2;
  B<cond> 3 taken, 1 not; B 3; BL 4; BX, BLX 3; an ALU op writing PC 3;
  PUSH, LDM, STM 1+N; POP 1+N, POP with PC 4+N.
Cortex-M4 table (ARM DDI 0439B, 3.3), with P, the pipeline refill, taken as 2
(it ranges from 1 to 3; no flash wait states):
  ALU, MUL 1; IT 1 (no folding assumed); an instruction skipped by IT 1;
  LDR*/STR* 2, but 1 when it directly follows another single LDR/STR
  (address and data phases pipeline; a dependency on the loaded register is
  not modelled); LDRD/STRD 3; PUSH, LDM, STM 1+N; POP 1+N, with PC 1+N+P;
  B<cond>, CBZ, CBNZ 1+P taken, 1 not; B, BL, BX, BLX 1+P; UDIV/SDIV 12
  (the worst case; none runs in the measured code).
Both: no wait states, no interrupts, caches absent (the M0 and M4 have none).

    scripts/mcu_cycles.py            print the tables
    scripts/mcu_cycles.py --check    also fail when a goal or the meter's own
                                   validation is missed (CI)
    scripts/mcu_cycles.py --readme   also rewrite the table in docs/mcu_cycles.md
    scripts/mcu_cycles.py --validate ELF MACHINE CORE
                                   only the meter's validation on a built ELF
"""
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORES = {"cortex-m0": "microbit", "cortex-m4": "mps2-an386"}
P_M4 = 2

# Regions in the order the harness runs them: (name, bytes for per-byte figures).
REGIONS = [
    ("known_loop", None),
    ("crc16 10 B", 10), ("crc16 74 B", 74), ("crc16 300 B", 300),
    ("new_parse + verify, 64 B notification", 64),
    ("new_parse + verify, 128 B notification", 128),
    ("new_parse + verify, 354 B notification", 354),
    ("stream a byte at a time (put) + verify, 354 B notification + CR LF", 356),
    ("stream in 16 B chunks + verify, 354 B notification + CR LF", 356),
    ("stream in 64 B chunks + verify, 354 B notification + CR LF", 356),
    ("stream in 16 B chunks one byte off alignment + verify, 354 B notification + CR LF", 356),
    ("length-field setting, a byte at a time (put) + verify, 358 B notification + CR LF", 360),
    ("length-field setting, 16 B chunks + verify, 358 B notification + CR LF", 360),
    ("length-field setting, 64 B chunks + verify, 358 B notification + CR LF", 360),
    ("auth_open, 300 B command (CRC, then HMAC-SHA256 over 7 blocks)", 300),
    ("device: one command through device_receive and device_done, record in RAM", None),
    ("device: auth_open of that command alone", None),
    ("device: auth_ack_seal of its acknowledgement alone", None),
]
DEVICE_REGIONS = REGIONS[-3:]
# The stream assembler's hostile streams (tests/hostile_streams.h, 1,600 bytes
# each), in the harness's order: family, setting, buffer size, entry.
HOSTILE_LEN = 1600
HOSTILE_FAMILIES = ("nested headers", "empty lines", "one-byte lines", "nested to one end")
HOSTILE_SETTINGS = ("either (urc_stream_init)", "plain", "length field",
                    "length field, status without its length field")
HOSTILE_SIZES = (64, 400, 512, 1024, 4096)
HOSTILE_ENTRIES = ("64 B chunks", "put")
HOSTILE = [(f, st, size, e) for f in HOSTILE_FAMILIES for st in HOSTILE_SETTINGS
           for size in HOSTILE_SIZES for e in HOSTILE_ENTRIES
           if st == HOSTILE_SETTINGS[0] or size >= 333]  # URC_STREAM_BUF_SIZE(0)
FIRST_HOSTILE = len(REGIONS)
REGIONS += [(f"hostile: {f}, {st}, {size} B buffer, {e}", HOSTILE_LEN) for f, st, size, e in HOSTILE]
# Goals, Cortex-M0: cycles per input byte in 64-byte chunks and through put,
# and the figure at 1,024 bytes against the one at 400.
HOSTILE_GOAL = {"64 B chunks": 400.0, "put": 700.0}
HOSTILE_GROWTH_GOAL = 1.5
# Hostile goals missed when they were set, reported without failing --check:
# in the either setting the 700- and 1,000-byte counts outgrow a 400-byte
# buffer and are trusted (a cheap scan), while at 1,024 bytes they fit, miss
# and are cut, and the lines after them are read again as events.
# The length-field setting's streams whose status notification has no length
# field (an ordinary line there, so that the headers after it are read) miss
# it the same way since rule 3e: counts of 700 and 1,000 outgrow a 400-byte
# buffer and are trusted (3d), while at 1,024 bytes 3e reads them and the
# lines after them again. At 4,096 bytes the figures are those at 1,024.
HOSTILE_OPEN = {("one-byte lines", "either (urc_stream_init)", "growth", "64 B chunks"),
                ("nested to one end", "either (urc_stream_init)", "growth", "64 B chunks"),
                ("empty lines", "length field, status without its length field", "growth",
                 "64 B chunks"),
                ("one-byte lines", "length field, status without its length field", "growth",
                 "64 B chunks"),
                ("nested to one end", "length field, status without its length field", "growth",
                 "64 B chunks")}
AUTH_REGION = "auth_open, 300 B command (CRC, then HMAC-SHA256 over 7 blocks)"
# The meter's validation: movs, 100 x (subs, bne), bx. M0: 1 + 100 + 99 * 3 +
# 1 + 3; M4 with P = 2: 1 + 100 + 99 * (1 + 2) + 1 + (1 + 2).
KNOWN_LOOP_INSTRUCTIONS = 202
KNOWN_LOOP_CYCLES = {"cortex-m0": 402, "cortex-m4": 402}

# (core, region, measure, limit, enforced). measure: "crc" is protocol_crc16's
# cycles a byte, "region" the whole region's cycles a byte, "cycles" the
# region's cycles. A goal is enforced by --check once it is met; an open one
# is missed today and reported on every run without failing it.
GOALS = [
    ("cortex-m0", "crc16 300 B", "crc", 25.0, True),
    ("cortex-m4", "crc16 300 B", "crc", 30.0, True),
    ("cortex-m0", "new_parse + verify, 354 B notification", "region", 45.0, True),
    ("cortex-m0", "stream a byte at a time (put) + verify, 354 B notification + CR LF", "region",
     60.0, False),
    ("cortex-m0", "stream in 16 B chunks + verify, 354 B notification + CR LF", "region", 45.0,
     True),
    ("cortex-m0", "stream in 64 B chunks + verify, 354 B notification + CR LF", "region", 38.0,
     True),
    ("cortex-m0", "stream in 16 B chunks one byte off alignment + verify, 354 B notification + CR LF",
     "region", 52.0, True),
    # The length-field setting's rows: no worse than before rule 3e and the
    # prompt (65.2, 44.4 and 33.0, the last two rounded up here); the
    # byte-at-a-time figure is missed by a
    # line start's first byte, now looked at for the prompt.
    ("cortex-m0", "length-field setting, a byte at a time (put) + verify, 358 B notification + CR LF",
     "region", 65.2, False),
    ("cortex-m0", "length-field setting, 16 B chunks + verify, 358 B notification + CR LF",
     "region", 44.5, True),
    ("cortex-m0", "length-field setting, 64 B chunks + verify, 358 B notification + CR LF",
     "region", 33.1, True),
    ("cortex-m0", AUTH_REGION, "cycles", 50000, True),  # a 300-byte command
    # One command through the device library besides auth_open, auth_ack_seal
    # and the flash's own wait (its flash is RAM here). Open: 7,078 when set,
    # most of it the record's CRC written and read back, the acknowledgement's
    # CRC stamped twice, and the slot's bytes encoded and copied one at a time.
    ("cortex-m0", DEVICE_REGIONS[0][0], "device", 3000, False),
]
CRC_TEXT_GOAL_M0 = 96
BEGIN, END = "<!-- mcu-cycles:begin -->", "<!-- mcu-cycles:end -->"

CONDITIONS = ("eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt",
              "gt", "le")


def sh(*cmd):
    return subprocess.run(cmd, cwd=ROOT, check=True, capture_output=True, text=True).stdout


def build(core):
    build_dir = ROOT / "build" / f"mcu-{core}"
    sh("cmake", "-S", ".", "-B", str(build_dir), f"--toolchain=cmake/toolchains/arm-{core}.cmake",
       "-DCMAKE_BUILD_TYPE=MinSizeRel", f"-DMPARSE_BOARD={CORES[core]}", "-DMPARSE_INSTALL=OFF")
    sh("cmake", "--build", str(build_dir), "--target", "mparse_mcu_cycles", "mparse_protocol")
    return build_dir / "bench" / "mcu" / "mparse_mcu_cycles", build_dir


def disassembly(elf):
    """{address: (mnemonic, operands, size in bytes)}"""
    table = {}
    line_re = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{4})(?: ([0-9a-f]{4}))?\s+(\S+)\s*(.*)$")
    for line in sh("arm-none-eabi-objdump", "-d", str(elf)).splitlines():
        m = line_re.match(line)
        if m and not m.group(4).startswith("."):
            table[int(m.group(1), 16)] = (m.group(4), m.group(5), 4 if m.group(3) else 2)
    return table


def symbols(elf):
    """{name: (start, end)} of the functions"""
    result = {}
    for line in sh("arm-none-eabi-nm", "-S", str(elf)).splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2].lower() == "t":
            start, size = int(parts[0], 16) & ~1, int(parts[1], 16)
            result[parts[3]] = (start, start + size)
    return result


def trace(elf, machine):
    """the executed PCs, in order, with the function QEMU names for each; read
    as it is needed (the hostile workloads run millions of instructions)"""
    with tempfile.TemporaryDirectory() as tmp:
        log = pathlib.Path(tmp) / "trace.log"
        subprocess.run(["qemu-system-arm", "-M", machine, "-display", "none", "-monitor", "none",
                        "-serial", "none", "-semihosting-config", "enable=on,target=native",
                        "-singlestep", "-d", "exec,nochain", "-D", str(log), "-kernel", str(elf)],
                       check=True, capture_output=True, timeout=900)
        entry = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/[0-9a-f]+/[0-9a-f]+\] ?(\S*)")
        with open(log) as f:
            for line in f:
                m = entry.match(line)
                if m:
                    yield int(m.group(1), 16), m.group(2)


def with_next(items):
    """(item, the item after it or None), for each item"""
    iterator = iter(items)
    current = next(iterator, None)
    while current is not None:
        following = next(iterator, None)
        yield current, following
        current = following


def register_count(operands):
    inside = operands[operands.find("{") + 1:operands.find("}")]
    return len([r for r in inside.split(",") if r.strip()]), "pc" in inside


def base_mnemonic(mnemonic):
    return mnemonic.split(".")[0]


def is_conditional_branch(m):
    return m.startswith("b") and m[1:] in CONDITIONS


def cycles_m0(m, ops, taken, _previous):
    if is_conditional_branch(m):
        return 3 if taken else 1
    if m == "b":
        return 3
    if m == "bl":
        return 4
    if m in ("bx", "blx"):
        return 3
    if m in ("push", "stmia", "stm", "ldmia", "ldm"):
        return 1 + register_count(ops)[0]
    if m == "pop":
        n, pc = register_count(ops)
        return 4 + n if pc else 1 + n
    if m.startswith("ldr") or m.startswith("str"):
        return 2
    if ops.split(",")[0].strip() == "pc":
        return 3
    return 1


def is_single_load_store(m):
    return (m.startswith("ldr") or m.startswith("str")) and m not in ("ldrd", "strd")


def cycles_m4(m, ops, taken, previous):
    if m in ("cbz", "cbnz") or is_conditional_branch(m):
        return 1 + P_M4 if taken else 1
    if m in ("b", "bl", "bx", "blx"):
        return 1 + P_M4
    if m in ("push", "stmia", "stm", "stmdb", "ldmia", "ldm"):
        return 1 + register_count(ops)[0]
    if m == "pop":
        n, pc = register_count(ops)
        return 1 + n + (P_M4 if pc else 0)
    if m in ("ldrd", "strd"):
        return 3
    if is_single_load_store(m):
        return 1 if previous is not None and is_single_load_store(previous) else 2
    if m in ("udiv", "sdiv"):
        return 12
    if ops.split(",")[0].strip() == "pc":
        return 1 + P_M4
    return 1


def measure(core, elf):
    """[(region name, bytes, {function: [instructions, cycles]})] in harness order"""
    code = disassembly(elf)
    funcs = symbols(elf)
    begin, end = funcs["mcu_begin"], funcs["mcu_end"]
    price = cycles_m0 if core == "cortex-m0" else cycles_m4
    regions, current, after_begin, previous = [], None, False, None
    for (pc, func), following in with_next(trace(elf, CORES[core])):
        if begin[0] <= pc < begin[1]:
            after_begin = True
            continue
        if end[0] <= pc < end[1]:
            if current is not None:
                regions.append(current)
            current, after_begin = None, False
            continue
        if after_begin:
            current, after_begin, previous = {}, False, None
        if current is None:
            continue
        if pc not in code:
            raise SystemExit(f"no instruction at {pc:#x} ({func}) in the disassembly")
        mnemonic, ops, size = code[pc]
        m = base_mnemonic(mnemonic)
        taken = following is not None and following[0] != pc + size
        entry = current.setdefault(func or f"{pc:#x}", [0, 0])
        entry[0] += 1
        entry[1] += price(m, ops, taken, previous)
        previous = m
    if len(regions) != len(REGIONS):
        raise SystemExit(f"{core}: {len(regions)} regions in the trace, expected {len(REGIONS)}")
    return [(name, n, r) for (name, n), r in zip(REGIONS, regions)]


def crc_text(build_dir):
    for line in sh("arm-none-eabi-nm", "-S", str(build_dir / "lib" / "protocol" / "libmparse_protocol.a")).splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] == "protocol_crc16":
            return int(parts[1], 16)
    return 0


def totals(funcs):
    return sum(v[0] for v in funcs.values()), sum(v[1] for v in funcs.values())


def validation(core, regions):
    """the meter's check on the loop of known length: [] when exact"""
    funcs = regions[0][2]
    got = funcs.get("mcu_known_loop", [0, 0])
    problems = []
    if got[0] != KNOWN_LOOP_INSTRUCTIONS:
        problems.append(f"{core}: known loop counted {got[0]} instructions, expected {KNOWN_LOOP_INSTRUCTIONS}")
    if got[1] != KNOWN_LOOP_CYCLES[core]:
        problems.append(f"{core}: known loop priced {got[1]} cycles, expected {KNOWN_LOOP_CYCLES[core]}")
    return problems


def report(results, crc_sizes):
    lines = ["| workload | " + " | ".join(f"{c} instr/B | {c} cycles/B" for c in results) + " |",
             "|---|" + "---:|---:|" * len(results)]
    for index, (name, nbytes) in enumerate(REGIONS[1:FIRST_HOSTILE], start=1):
        if nbytes is None:
            continue  # a whole-operation figure, reported below
        cells = []
        for core, regions in results.items():
            funcs = regions[index][2]
            instr, cyc = funcs.get("protocol_crc16", [0, 0]) if name.startswith("crc16") else totals(funcs)
            cells += [f"{instr / nbytes:.1f}", f"{cyc / nbytes:.1f}"]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines += ["", "Highest 8N1 baud rate the receive path keeps up with at 50 % CPU (10 bits a byte, "
              "no flash wait states):", "",
              "| path | core | 16 MHz | 48 MHz | 64 MHz |", "|---|---|---:|---:|---:|"]
    for index in (6, 7, 8, 9, 10):
        for core, regions in results.items():
            _, cyc = totals(regions[index][2])
            per_byte = cyc / REGIONS[index][1]
            lines.append(f"| {REGIONS[index][0]} | {core} | " + " | ".join(
                f"{0.5 * mhz * 1e6 / per_byte * 10 / 1000:.0f} kbaud" for mhz in (16, 48, 64)) + " |")
    auth_index = [n for n, _ in REGIONS].index(AUTH_REGION)
    lines += ["", "`auth_open` per 300-byte command: " + ", ".join(
        f"{c} {totals(r[auth_index][2])[1]} cycles "
        f"({totals(r[auth_index][2])[1] / 7:.0f} a SHA-256 block of the 7, "
        f"compression {100 * sum(v[1] for f, v in r[auth_index][2].items() if 'compress' in f) / totals(r[auth_index][2])[1]:.0f} %)"
        for c, r in results.items())]
    device = [[n for n, _ in REGIONS].index(name) for name, _ in DEVICE_REGIONS]
    lines += ["", "One command through the device library (`device_receive`, then `device_done`; "
              "a 4-byte body, the record's page log in RAM, so no flash wait): " + ", ".join(
                  f"{c} {totals(r[device[0]][2])[1]} cycles, of which `auth_open` "
                  f"{totals(r[device[1]][2])[1]} and `auth_ack_seal` {totals(r[device[2]][2])[1]}: "
                  f"{device_own_cycles(results, c)} the library's own"
                  for c, r in results.items()) + " (Cortex-M0 goal: at most 3,000 of its own)"]
    lines += ["", "Where the cycles go (Cortex-M0, cycles per region):", ""]
    for index in (6, 7, 8, 9, 10, auth_index, device[0]):
        top = sorted(results["cortex-m0"][index][2].items(), key=lambda kv: -kv[1][1])[:6]
        names = sh("arm-none-eabi-c++filt", *[f for f, _ in top]).splitlines()
        lines.append(f"- {REGIONS[index][0]}: " + ", ".join(
            f"`{name.replace('(anonymous namespace)::', '').split('(')[0]}` {v[1]}"
            for name, (_, v) in zip(names, top)))
    lines += ["", "`.text` of `protocol_crc16`: " + ", ".join(f"{c} {n} B" for c, n in crc_sizes.items())]
    lines += ["", hostile_report(results)]
    return "\n".join(lines)


def hostile_cycles(results, core):
    """{(family, setting, size, entry): cycles per input byte} of the hostile regions"""
    return {key: totals(results[core][FIRST_HOSTILE + i][2])[1] / HOSTILE_LEN
            for i, key in enumerate(HOSTILE)}


def hostile_report(results):
    figures = {core: hostile_cycles(results, core) for core in results}
    lines = [f"Hostile streams ({HOSTILE_LEN} bytes each, `tests/hostile_streams.h`), cycles per "
             "input byte; goals on the Cortex-M0: at most "
             f"{HOSTILE_GOAL['64 B chunks']:.0f} in 64-byte chunks and {HOSTILE_GOAL['put']:.0f} "
             f"through `urc_stream_put`, and at 1,024 bytes at most {HOSTILE_GROWTH_GOAL} times the "
             "figure at 400:", "",
             "| stream | setting | buffer | " + " | ".join(
                 f"{c} {e}" for c in results for e in HOSTILE_ENTRIES) + " |",
             "|---|---|---:|" + "---:|" * (len(results) * len(HOSTILE_ENTRIES))]
    for f in HOSTILE_FAMILIES:
        for st in HOSTILE_SETTINGS:
            for size in HOSTILE_SIZES:
                if (f, st, size, HOSTILE_ENTRIES[0]) not in figures["cortex-m0"]:
                    continue
                cells = [f"{figures[c][(f, st, size, e)]:.0f}" for c in results for e in HOSTILE_ENTRIES]
                lines.append(f"| {f} | {st} | {size} | " + " | ".join(cells) + " |")
    worst = {e: max((v, k) for k, v in figures["cortex-m0"].items() if k[3] == e) for e in HOSTILE_ENTRIES}
    growth = max((figures["cortex-m0"][(f, st, 1024, e)] / figures["cortex-m0"][(f, st, 400, e)], (f, st, e))
                 for f in HOSTILE_FAMILIES for st in HOSTILE_SETTINGS for e in HOSTILE_ENTRIES)
    lines += ["", "Cortex-M0 worst: " + ", ".join(
        f"{e} {v:.0f} cycles a byte ({k[0]}, {k[1]}, {k[2]} B)" for e, (v, k) in worst.items()) +
        f"; largest growth from 400 to 1,024 bytes {growth[0]:.2f} times ({', '.join(growth[1])})"]
    return "\n".join(lines)


def hostile_goal_failures(results):
    """(enforced hostile goals missed, open ones missed), Cortex-M0"""
    figures = hostile_cycles(results, "cortex-m0")
    failures, open_misses = [], []

    def judge(key, text):
        (open_misses if key in HOSTILE_OPEN else failures).append(text)

    for (f, st, size, e), per_byte in figures.items():
        if per_byte > HOSTILE_GOAL[e]:
            judge((f, st, size, e), f"cortex-m0 hostile {f}, {st}, {size} B, {e}: "
                  f"{per_byte:.0f} cycles/byte, goal at most {HOSTILE_GOAL[e]:.0f}")
    for f in HOSTILE_FAMILIES:
        for st in HOSTILE_SETTINGS:
            for e in HOSTILE_ENTRIES:
                ratio = figures[(f, st, 1024, e)] / figures[(f, st, 400, e)]
                if ratio > HOSTILE_GROWTH_GOAL:
                    judge((f, st, "growth", e), f"cortex-m0 hostile {f}, {st}, {e}: 1,024 B "
                          f"{ratio:.2f} times 400 B, goal at most {HOSTILE_GROWTH_GOAL}")
    return failures, open_misses


def device_own_cycles(results, core):
    """Cycles of one command through the device library less auth_open and
    auth_ack_seal (measured alone on the same command and acknowledgement)"""
    index = {name: i for i, (name, _) in enumerate(REGIONS)}
    whole, opened, sealed = (totals(results[core][index[name]][2])[1] for name, _ in DEVICE_REGIONS)
    return whole - opened - sealed


def goal_failures(results, crc_sizes):
    """(enforced goals missed, open goals missed)"""
    failures, open_misses = [], []
    index = {name: i for i, (name, _) in enumerate(REGIONS)}
    for core, region, measure, limit, enforced in GOALS:
        funcs = results[core][index[region]][2]
        _, cyc = funcs.get("protocol_crc16", [0, 0]) if measure == "crc" else totals(funcs)
        if measure == "device":
            got = device_own_cycles(results, core)
        else:
            got = cyc if measure == "cycles" else cyc / REGIONS[index[region]][1]
        if got > limit:
            shown = (f"{got} cycles" if measure in ("cycles", "device")
                     else f"{got:.1f} cycles/byte")
            (failures if enforced else open_misses).append(
                f"{core} {region}: {shown}, goal at most {limit}")
    if crc_sizes["cortex-m0"] > CRC_TEXT_GOAL_M0:
        failures.append(f"cortex-m0 protocol_crc16 .text {crc_sizes['cortex-m0']} B, goal at most {CRC_TEXT_GOAL_M0}")
    return failures, open_misses


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--validate":
        regions = measure(sys.argv[4], pathlib.Path(sys.argv[2]))
        problems = validation(sys.argv[4], regions)
        print("\n".join(problems) or f"{sys.argv[4]}: known loop {KNOWN_LOOP_INSTRUCTIONS} instructions, "
              f"{KNOWN_LOOP_CYCLES[sys.argv[4]]} cycles: exact")
        return 1 if problems else 0
    results, crc_sizes, problems = {}, {}, []
    for core in CORES:
        elf, build_dir = build(core)
        results[core] = measure(core, elf)
        crc_sizes[core] = crc_text(build_dir)
        problems += validation(core, results[core])
    table = report(results, crc_sizes)
    print(table)
    print()
    print("\n".join(f"VALIDATION FAILED: {p}" for p in problems) or
          "meter validation: known loop exact on both cores")
    failures, open_misses = goal_failures(results, crc_sizes)
    hostile_failures, hostile_open = hostile_goal_failures(results)
    failures += hostile_failures
    open_misses += hostile_open
    print("\n".join(f"GOAL MISSED: {f}" for f in failures) or "all enforced cycle goals met")
    if open_misses:
        print("\n".join(f"GOAL MISSED (open, not enforced): {f}" for f in open_misses))
    if "--readme" in sys.argv:
        block = f"{BEGIN}\n{table}\n{END}"
        for path in (ROOT / "docs" / "mcu_cycles.md",):
            text = path.read_text() if path.exists() else f"# Cycles on the microcontroller\n\n{BEGIN}\n{END}\n"
            path.write_text(re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: block, text,
                                   flags=re.S))
    return 1 if "--check" in sys.argv and (problems or failures) else 0


if __name__ == "__main__":
    sys.exit(main())
