#!/usr/bin/env python3
"""Flash and stack cost of the library on Cortex-M0 and Cortex-M4.

Builds the two library archives (-Os, Thumb, newlib-nano, -fstack-usage) for
each core, then prints per function its .text bytes and static stack, the
.text/.data/.bss totals, and checks the goals: under 1 KiB of .text on the M0
(the C library's own functions aside), no function above 64 bytes of stack, no
.data, and nothing in .bss but the sequence counter.

    tools/size_report.py            print the report, fail when a goal is missed
    tools/size_report.py --readme   also rewrite the table in README.md
"""
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORES = ["cortex-m0", "cortex-m4"]
LIBS = ["protocol/libmparse_protocol.a", "urc/libmparse_urc.a"]
BEGIN, END = "<!-- size-report:begin -->", "<!-- size-report:end -->"


def sh(*cmd):
    return subprocess.run(cmd, cwd=ROOT, check=True, capture_output=True, text=True).stdout


def build(core):
    build_dir = ROOT / "build" / f"size-{core}"
    sh("cmake", "-S", ".", "-B", str(build_dir),
       f"--toolchain=cmake/toolchains/arm-{core}.cmake", "-DCMAKE_BUILD_TYPE=MinSizeRel",
       "-DMPARSE_BUILD_DEMO=OFF", "-DMPARSE_INSTALL=OFF",
       # The configuration's flags, so that the toolchain's core flags stay.
       "-DCMAKE_CXX_FLAGS_MINSIZEREL=-Os -DNDEBUG -fstack-usage")
    sh("cmake", "--build", str(build_dir), "--target", "mparse_protocol", "mparse_urc")
    return build_dir


def short_name(signature):
    """build_frame from 'int build_frame(unsigned char, ...)' or '(anonymous namespace)::f(...)'"""
    head = signature.replace("(anonymous namespace)::", "").split("(")[0]
    return head.split()[-1].split("::")[-1]


def symbols(build_dir):
    """[(size, type letter, demangled name)] of the sized symbols both archives define"""
    found = []
    for lib in LIBS:
        for line in sh("arm-none-eabi-nm", "-S", "-C", "--defined-only", str(build_dir / lib)).splitlines():
            m = re.match(r"^[0-9a-f]+ ([0-9a-f]+) (\w) (.+)$", line)
            if m:
                found.append((int(m.group(1), 16), m.group(2).lower(), m.group(3)))
    return found


def functions(build_dir, syms):
    """{name: [text bytes, stack bytes]} over both archives"""
    result = {}
    for size, kind, name in syms:
        if kind == "t":
            result.setdefault(short_name(name), [0, 0])[0] += size
    for su in [*(build_dir / "protocol").rglob("*.su"), *(build_dir / "urc").rglob("*.su")]:
        for line in su.read_text().splitlines():
            where, size, _kind = line.split("\t")
            entry = result.setdefault(short_name(where.split(":", 3)[3]), [0, 0])
            entry[1] = max(entry[1], int(size))
    return result


def totals(build_dir):
    text = data = bss = 0
    for line in sh("arm-none-eabi-size", *[str(build_dir / lib) for lib in LIBS]).splitlines()[1:]:
        fields = line.split()
        text, data, bss = text + int(fields[0]), data + int(fields[1]), bss + int(fields[2])
    return text, data, bss


def bss_symbols(syms):
    return [f"{name} ({size} B)" for size, kind, name in syms if kind == "b"]


def main():
    per_core = {}
    for core in CORES:
        d = build(core)
        syms = symbols(d)
        per_core[core] = (functions(d, syms), totals(d), bss_symbols(syms))

    names = sorted(set().union(*[set(f) for f, _, _ in per_core.values()]))
    head = "| function | " + " | ".join(f"{c} .text | {c} stack" for c in CORES) + " |"
    lines = [head, "|---|" + "---:|---:|" * len(CORES)]
    for n in names:
        cells = []
        for core in CORES:
            text, stack = per_core[core][0].get(n, [0, 0])
            cells += [str(text), str(stack)]
        lines.append(f"| `{n}` | " + " | ".join(cells) + " |")
    for label, index in (("**.text total**", 0), ("**.data total**", 1), ("**.bss total**", 2)):
        lines.append(f"| {label} | " + " | ".join(f"**{per_core[c][1][index]}** | " for c in CORES) + "|")
    lines.append("")
    for core in CORES:
        lines.append(f"- {core} .bss: " + (", ".join(per_core[core][2]) or "empty"))
    table = "\n".join(lines)

    failures = []
    m0_funcs, (m0_text, _, _), _ = per_core["cortex-m0"]
    if m0_text >= 1024:
        failures.append(f"Cortex-M0 .text is {m0_text} bytes, goal under 1024")
    for core, (funcs, (_, data, bss), bss_names) in per_core.items():
        for n, (_, stack) in funcs.items():
            if stack > 64:
                failures.append(f"{core}: {n} uses {stack} bytes of stack, goal at most 64")
        if data != 0:
            failures.append(f"{core}: .data is {data} bytes, goal 0")
        if len(bss_names) != 1 or not bss_names[0].startswith("(anonymous namespace)::seq "):
            failures.append(f"{core}: .bss holds {bss_names}, goal only the sequence counter")

    print(table)
    print()
    print("\n".join(f"GOAL MISSED: {f}" for f in failures) or "all goals met")

    if "--readme" in sys.argv:
        readme = ROOT / "README.md"
        text = readme.read_text()
        block = f"{BEGIN}\n{table}\n{END}"
        text = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: block, text, flags=re.S)
        readme.write_text(text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
