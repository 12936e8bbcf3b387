#!/usr/bin/env python3
"""Writes lib/auth/src/sha256_thumb1.cpp: SHA-256's compression function in Thumb-1
assembly for ARMv6-M (Cortex-M0, M0+, M1), the form sha256.cpp calls there. It
is a naked C++ function, so that it builds with the library's own compiler
flags wherever the library does (CMake, the Arduino layout, a vendored copy),
and MPARSE_SHA256_THUMB1 (sha256_compress.h) alone decides where it exists.

    scripts/gen_sha256_thumb1.py            rewrite the file
    scripts/gen_sha256_thumb1.py --check    fail when the committed file differs

The C form, mparse_detail::sha256_compress_portable in lib/auth/src/
sha256_compress.h, is the reference: the board test compares the two.

    void mparse_sha256_compress_thumb1(uint32_t h[8], const uint8_t* block,
                                       const uint32_t* k);

Layout. Thumb-1 has eight low registers for arithmetic and rotates only by a
register, so the rounds are unrolled four times and the roles rotate through
the registers with that period:
- the a chain: a_t, a_(t-1) (b), the cached b ^ c, and a free register that
  becomes a_(t+1) (T1 + T2) during round t;
- the e chain: e_t, e_(t-1) (f), e_(t-2) (g), and a free register that takes
  e_(t+1) = d + T1;
the free registers and g, once Ch has read it, are the round's scratch. c is
never needed: Maj(a, b, c) = a ^ ((a ^ b) & ~(b ^ c)), and this round's a ^ b
is the next round's b ^ c. d = a_(t-3) and h = e_(t-3) come from two rings of
four words on the stack, which take a_(t+1) and e_(t+1) in their place; the
rings are laid out so that they read a..h in order at the start and at the
end. K_t and W_t are read through pointers in r8 and r9.

The message schedule is 16 words kept twice (W_t at B[t mod 16] and
B[t mod 16 + 16]), so that a loop computes the next 16 words in place with
fixed offsets: W_(t-16), W_(t-15), W_(t-7), W_(t-2) at P[0], P[1], P[9], P[14].
The block is read with word loads and rev where it is word-aligned, byte by
byte where it is not. Before returning, the schedule, the rings and the low
registers are zeroed word by word.
"""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "lib" / "auth" / "src" / "sha256_thumb1.cpp"
NAME = "mparse_sha256_compress_thumb1"

# The frame below the saved registers: the schedule (32 words), the a ring,
# the e ring (4 words each) and the h pointer.
SCHEDULE, A_RING, E_RING, H_POINTER = 0, 128, 144, 160
FRAME = 164
SAVED = 36  # r4-r7, lr and copies of r8-r11
SCHEDULE_SAVE = 24  # the six live registers pushed around the schedule loop
STACK_BYTES = SAVED + FRAME + SCHEDULE_SAVE  # the deepest the stack goes

# Physical registers of the two chains: index k holds a_t (e_t) for t = k mod 4.
RA = ["r0", "r3", "r2", "r1"]
RE = ["r4", "r7", "r6", "r5"]


def ring_slot(base, t):
    """a_t (e_t) lives at word (-t) mod 4 of its ring: a, b, c, d in order at t = 0"""
    return base + 4 * ((-t) % 4)


def round_code(t):
    """one round; t mod 4 fixes the registers, t itself only the comments"""
    a, b, cache, x = RA[t % 4], RA[(t - 1) % 4], RA[(t - 2) % 4], RA[(t + 1) % 4]
    e, f, g, free = RE[t % 4], RE[(t - 1) % 4], RE[(t - 2) % 4], RE[(t + 1) % 4]
    i = t % 4
    ring_d = ring_slot(A_RING, t - 3)  # d = a_(t-3); a_(t+1) goes there
    ring_h = ring_slot(E_RING, t - 3)  # h = e_(t-3); e_(t+1) goes there
    return [
        f"@@ round 4j+{i}: a {a}, b {b}, b^c {cache}, e {e}, f {f}, g {g}",
        f"ldr   {x}, [sp, #{ring_h}]", "@ T1 = h",
        f"mov   {free}, r8",
        f"ldr   {free}, [{free}, #{4 * i}]",
        f"adds  {x}, {x}, {free}", "@ + K_t",
        f"mov   {free}, r9",
        f"ldr   {free}, [{free}, #{4 * i}]",
        f"adds  {x}, {x}, {free}", "@ + W_t",
        f"movs  {free}, {f}",
        f"eors  {free}, {g}",
        f"ands  {free}, {e}",
        f"eors  {free}, {g}",
        f"adds  {x}, {x}, {free}", "@ + Ch(e, f, g); g is free from here",
        f"movs  {free}, {e}",
        f"movs  {g}, #14",
        f"rors  {free}, {g}",
        f"eors  {free}, {e}",
        f"movs  {g}, #5",
        f"rors  {free}, {g}",
        f"eors  {free}, {e}",
        f"movs  {g}, #6",
        f"rors  {free}, {g}",
        f"adds  {x}, {x}, {free}", "@ + S1(e) = ror6 ^ ror11 ^ ror25: T1 done",
        f"ldr   {free}, [sp, #{ring_d}]",
        f"adds  {free}, {free}, {x}",
        f"str   {free}, [sp, #{ring_h}]", "@ e_(t+1) = d + T1",
        f"eors  {b}, {a}", "@ a ^ b: the next round b ^ c",
        f"movs  {g}, {b}",
        f"bics  {g}, {cache}",
        f"eors  {g}, {a}",
        f"adds  {x}, {x}, {g}", "@ + Maj(a, b, c)",
        f"movs  {g}, {a}",
        f"movs  {cache}, #9",
        f"rors  {g}, {cache}",
        f"eors  {g}, {a}",
        f"movs  {cache}, #11",
        f"rors  {g}, {cache}",
        f"eors  {g}, {a}",
        f"movs  {cache}, #2",
        f"rors  {g}, {cache}",
        f"adds  {x}, {x}, {g}", "@ + S0(a) = ror2 ^ ror13 ^ ror22: a_(t+1)",
        f"str   {x}, [sp, #{ring_d}]",
    ]


def schedule_step(offset):
    """W_t = W_(t-16) + s0(W_(t-15)) + W_(t-7) + s1(W_(t-2)) at r0 + offset;
    r4..r7 hold the rotate amounts 7, 11, 17, 2"""
    return [
        f"ldr   r1, [r0, #{offset}]", "@ W_(t-16)",
        f"ldr   r2, [r0, #{offset + 4}]", "@ W_(t-15)",
        "lsrs  r3, r2, #3",
        "rors  r2, r4",
        "eors  r3, r2",
        "rors  r2, r5",
        "eors  r3, r2", "@ s0 = ror7 ^ ror18 ^ shr3",
        "adds  r1, r1, r3",
        f"ldr   r2, [r0, #{offset + 36}]", "@ W_(t-7)",
        "adds  r1, r1, r2",
        f"ldr   r2, [r0, #{offset + 56}]", "@ W_(t-2)",
        "lsrs  r3, r2, #10",
        "rors  r2, r6",
        "eors  r3, r2",
        "rors  r2, r7",
        "eors  r3, r2", "@ s1 = ror17 ^ ror19 ^ shr10",
        "adds  r1, r1, r3",
        f"str   r1, [r0, #{offset}]",
        f"str   r1, [r0, #{offset + 64}]", "@ both copies",
    ]


def body():
    live = ", ".join(sorted({RA[0], RA[3], RA[2], RE[0], RE[3], RE[2]}, key=lambda r: int(r[1:])))
    free_a, free_e = RA[1], RE[1]
    code = [
        f"push  {{r4-r7, lr}}",
        "mov   r4, r8",
        "mov   r5, r9",
        "mov   r6, r10",
        "mov   r7, r11",
        "push  {r4-r7}",
        f"sub   sp, #{FRAME}",
        f"str   r0, [sp, #{H_POINTER}]",
        "mov   r8, r2", "@ r8: K_t",
        "@@ W_0..W_15 from the block, big-endian",
        "mov   r0, sp",
        f"add   r6, sp, #{SCHEDULE + 64}",
        "lsls  r3, r1, #30",
        "bne   .Lunaligned",
        ".Laligned:",
        "ldm   r1!, {r2-r5}",
        "rev   r2, r2",
        "rev   r3, r3",
        "rev   r4, r4",
        "rev   r5, r5",
        "stm   r0!, {r2-r5}",
        "cmp   r0, r6",
        "bne   .Laligned",
        "b     .Lloaded",
        ".Lunaligned:",
        "ldrb  r2, [r1]",
        "ldrb  r3, [r1, #1]",
        "lsls  r2, r2, #8",
        "orrs  r2, r3",
        "ldrb  r3, [r1, #2]",
        "lsls  r2, r2, #8",
        "orrs  r2, r3",
        "ldrb  r3, [r1, #3]",
        "lsls  r2, r2, #8",
        "orrs  r2, r3",
        "stm   r0!, {r2}",
        "adds  r1, #4",
        "cmp   r0, r6",
        "bne   .Lunaligned",
        ".Lloaded:",
        "@@ a..h into the rings (words 0..3: a b c d, then e f g h)",
        f"ldr   r0, [sp, #{H_POINTER}]",
        f"add   r3, sp, #{A_RING}",
        "ldm   r0!, {r4-r7}",
        "stm   r3!, {r4-r7}",
        "ldm   r0!, {r4-r7}",
        "stm   r3!, {r4-r7}",
        f"ldr   {RA[0]}, [sp, #{A_RING}]", "@ a",
        f"ldr   {RA[3]}, [sp, #{A_RING + 4}]", "@ b",
        f"ldr   {RA[2]}, [sp, #{A_RING + 8}]",
        f"eors  {RA[2]}, {RA[3]}", "@ b ^ c",
        "@@ e, f, g are in r4, r5, r6: the e chain registers for t = 0",
        "mov   r9, sp", "@ r9: W_t",
        f"add   {free_a}, sp, #{SCHEDULE + 64}",
        f"mov   r10, {free_a}", "@ r10: the end of the first copy of the schedule",
        f"mov   {free_a}, r8",
        f"adds  {free_a}, #255",
        f"adds  {free_a}, #1",
        f"mov   r11, {free_a}", "@ r11: the end of K",
        ".Lrounds:",
    ]
    for t in range(4):
        code += round_code(t)
    code += [
        f"movs  {free_a}, #16",
        f"add   r8, {free_a}",
        f"add   r9, {free_a}",
        f"mov   {free_a}, r9",
        f"cmp   {free_a}, r10",
        "beq   .Lgroup_end",
        "b     .Lrounds",
        ".Lgroup_end:",
        f"mov   {free_a}, r8",
        f"cmp   {free_a}, r11",
        "beq   .Ldone",
        "@@ the next 16 words of the schedule, in place",
        f"push  {{{live}}}",
        f"add   r0, sp, #{SCHEDULE + SCHEDULE_SAVE}",
        f"add   r1, sp, #{SCHEDULE + SCHEDULE_SAVE + 64}",
        "mov   r12, r1",
        "movs  r4, #7",
        "movs  r5, #11",
        "movs  r6, #17",
        "movs  r7, #2",
        ".Lschedule:",
    ]
    code += schedule_step(0) + schedule_step(4)
    code += [
        "adds  r0, #8",
        "cmp   r0, r12",
        "bne   .Lschedule",
        f"pop   {{{live}}}",
        "mov   r9, sp",
        "b     .Lrounds",
        ".Ldone:",
        "@@ h += a..h, three words at a time from the rings",
        f"ldr   r0, [sp, #{H_POINTER}]",
        f"add   r1, sp, #{A_RING}",
    ]
    for n in (3, 3, 2):
        regs = [f"r{2 + k}" for k in range(n)]
        sums = [f"r{5 + k}" for k in range(n)]
        code += [f"ldm   r1!, {{{', '.join(regs)}}}", f"ldm   r0!, {{{', '.join(sums)}}}"]
        code += [f"adds  {s}, {s}, {r}" for s, r in zip(sums, regs)]
        code += [f"subs  r0, #{4 * n}", f"stm   r0!, {{{', '.join(sums)}}}"]
    code += ["@@ zero the schedule, the rings and the h pointer, and the registers"]
    code += [f"movs  r{k}, #0" for k in range(1, 8)]
    code += ["mov   r0, sp"]
    words = FRAME // 4
    while words > 0:
        n = min(words, 7)
        code.append(f"stm   r0!, {{r1-r{n}}}" if n > 1 else "stm   r0!, {r1}")
        words -= n
    code += [
        f"add   sp, #{FRAME}",
        "pop   {r4-r7}",
        "mov   r8, r4",
        "mov   r9, r5",
        "mov   r10, r6",
        "mov   r11, r7",
        "pop   {r4-r7, pc}",
    ]
    return code


def render():
    asm = [".syntax unified"]
    for item in body():
        if item.startswith("@@"):
            asm.append(f"    {item[1:]}")  # a comment line of its own
        elif item.startswith("@"):
            asm[-1] = f"{asm[-1]:<40}{item}"  # on the instruction before it
        elif item.endswith(":"):
            asm.append(item)
        else:
            asm.append(f"    {item}")
    opening = f'extern "C" __attribute__((naked)) void {NAME}('
    lines = [
        "// SHA-256's compression function for ARMv6-M (Cortex-M0, M0+, M1).",
        "// Generated by scripts/gen_sha256_thumb1.py, which explains the layout; do",
        "// not edit. Its reference is the C form in sha256_compress.h. Uses",
        f"// {STACK_BYTES} bytes of stack; the block may sit at any address.",
        '#include "sha256_compress.h"',
        "",
        "#if MPARSE_SHA256_THUMB1",
        f"{opening}uint32_t* /*h*/,",
        " " * len(opening) + "const uint8_t* /*block*/,",
        " " * len(opening) + "const uint32_t* /*k*/)",
        "{",
        "    // clang-format off",
        "    __asm__ volatile(",
    ]
    lines += [f'        "{line}\\n"' for line in asm]
    lines += ["    );", "    // clang-format on", "}", "#endif", ""]
    return "\n".join(lines)


def main():
    text = render()
    if "--check" in sys.argv:
        if not OUT.exists() or OUT.read_text() != text:
            print(f"{OUT.relative_to(ROOT)} differs from scripts/gen_sha256_thumb1.py's output: "
                  "run the generator and commit the result")
            return 1
        print(f"{OUT.relative_to(ROOT)} matches its generator")
        return 0
    OUT.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
