#!/usr/bin/env python3
"""Checks that the integer convolution's row-sum builds keep their sums in registers.

Compiles the row-sum sources (every dot-product build and the 16-bit build on each
Highway target) with each compiler present (GCC and Clang, x86-64 and the AArch64
cross compilers) at each build type's flags, disassembles them, and fails where an
innermost loop holding a multiply-add instruction stores to memory: its sums belong
in registers, so a store there is a sum kept on the stack (addressed by the stack
pointer or through another register), which costs a load and a store per product.
No processor of the target is needed.

usage: check-dot-registers.py SOURCE_DIR 'TYPE=FLAGS' ...   (e.g. 'RelWithDebInfo=-O2 -g')
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The row-sum sources of each architecture, and the functions holding their loops:
# the dot-product tiles, and the 16-bit build's tiles per Highway target (inlined
# into the direct form's row function and the four-column form's span and row
# functions on some compilers).
WIDE_TILES = r"Tile<|RowSumsWide\(|WinogradSpan<|FourColumnRows\("
SOURCES = {
    "x86-64": [("graph/int8conv_dot_x86.cpp", r"tile<"), ("graph/int8conv_simd.cpp", WIDE_TILES)],
    "aarch64": [("graph/int8conv_dot_arm.cpp", r"sdotTile<|smmlaTile<"), ("graph/int8conv_simd.cpp", WIDE_TILES)],
}
# The instructions that add products into a sum, and what the loops holding them are
# called in the messages.
LOOP_KIND = "multiply-adds"
MULTIPLY_ADDS = {
    "x86-64": re.compile(r"^(v?pmaddwd|vpdpbusds?|vpdpwssds?)$"),
    "aarch64": re.compile(r"^(sdot|smmla|smlal2?|smlal[bt]|mla|mad)$"),
}
# Compilers per architecture: (name, command, extra flags per source, the programs it
# needs). Clang 14 offers the AArch64 dot-product intrinsics only when the whole file
# is compiled for them, so the dot-product file gets those architecture flags there;
# Clang's AArch64 build takes the headers of the cross GCC.
COMPILERS = {
    "x86-64": [("gcc", ["g++"], {}, ["g++"]), ("clang", ["clang++"], {}, ["clang++"])],
    "aarch64": [("gcc", ["aarch64-linux-gnu-g++"], {}, ["aarch64-linux-gnu-g++"]),
                ("clang", ["clang++", "--target=aarch64-linux-gnu"],
                 {"graph/int8conv_dot_arm.cpp": ["-march=armv8.2-a+dotprod+i8mm"]},
                 ["clang++", "aarch64-linux-gnu-g++"])],
}
OBJDUMP = {"x86-64": ["objdump"], "aarch64": ["aarch64-linux-gnu-objdump"]}
COMMON_FLAGS = ["-std=c++20", "-ffp-contract=off", "-fno-fast-math", "-fPIC", "-w"]

FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
TARGET = re.compile(r"^(?:.*[ ,])?([0-9a-f]+)$")
# The namespace that names a build: a Highway target, or the x86 dot-product sets.
BUILD = re.compile(r"::(N_[A-Z0-9_]+|zmm|ymm|vex)::|(sdotTile|smmlaTile)")


def functions(disassembly):
    """(name, [(address, mnemonic, operands)]) per function."""
    name, body = None, []
    for line in disassembly.splitlines():
        m = FUNCTION.match(line)
        if m:
            if name:
                yield name, body
            name, body = m.group(1), []
            continue
        m = INSTRUCTION.match(line)
        if m and name:
            # Comments (x86 "# ...", AArch64 "// ..."), the symbol named after an
            # address and prefixes such as {vex} dropped.
            text = re.sub(r"\s*(//|# ).*$", "", m.group(2))
            text = re.sub(r"\s*<.*>$", "", text)
            parts = [p for p in text.split() if not p.startswith("{")] or [""]
            body.append((int(m.group(1), 16), parts[0], " ".join(parts[1:])))
    if name:
        yield name, body


def is_branch(arch, mnemonic):
    if arch == "x86-64":
        return mnemonic.startswith("j")
    return mnemonic in ("b", "cbz", "cbnz", "tbz", "tbnz") or mnemonic.startswith("b.")


def last_operand(operands):
    """The last of AT&T operands (the destination), commas inside parentheses kept."""
    depth, start = 0, 0
    for i, c in enumerate(operands):
        depth += c == "("
        depth -= c == ")"
        if c == "," and depth == 0:
            start = i + 1
    return operands[start:]


def is_store(arch, mnemonic, operands):
    """A write to memory: in a loop of sums kept in registers there is none, so any
    store there is a spilled sum (to the stack, addressed by the stack pointer or
    through another register)."""
    if arch == "x86-64":
        if "(" not in last_operand(operands):
            return False
        return not re.match(r"^(cmp|test|bt|v?u?comis|vptest|prefetch|nop)", mnemonic)
    return re.match(r"^st", mnemonic) is not None


def inner_loops(arch, body):
    """Innermost loops [start, end] of addresses: backward branches within the body
    whose range holds no other loop."""
    start = body[0][0] if body else 0
    loops = []
    for address, mnemonic, operands in body:
        if not is_branch(arch, mnemonic):
            continue
        m = TARGET.search(operands)
        if m:
            target = int(m.group(1), 16)
            if start <= target <= address:
                loops.append((target, address))
    return [l for l in loops if not any(o != l and l[0] <= o[0] and o[1] <= l[1] for o in loops)]


def check(arch, name_filter, disassembly):
    """Per build: innermost multiply-add loops found, and the faults."""
    found, faults = {}, []
    multiply_add = MULTIPLY_ADDS[arch]
    for name, body in functions(disassembly):
        if not re.search(name_filter, name):
            continue
        m = BUILD.search(name)
        build = (m.group(1) or m.group(2)) if m else "?"
        for lo, hi in inner_loops(arch, body):
            loop = [i for i in body if lo <= i[0] <= hi]
            if not any(multiply_add.match(mn) for _, mn, _ in loop):
                continue
            found[build] = found.get(build, 0) + 1
            for address, mn, ops in loop:
                if is_store(arch, mn, ops):
                    faults.append(f"{name[:120]}: {address:x}: {mn} {ops}")
    return found, faults


def run_one(source_dir, arch, compiler, build_type, flags, source, name_filter, work):
    name, command, extra, _ = compiler
    obj = os.path.join(work, f"{arch}-{name}-{build_type}-{os.path.basename(source)}.o")
    cmd = command + COMMON_FLAGS + flags + extra.get(source, []) + ["-I", source_dir, "-c",
                                                                    os.path.join(source_dir, source), "-o", obj]
    compiled = subprocess.run(cmd, capture_output=True, text=True)
    label = f"{arch} {name} {build_type} {source}"
    if compiled.returncode != 0:
        return label, None, [f"does not compile: {' '.join(cmd)}\n{compiled.stderr[-2000:]}"]
    dump = subprocess.run(OBJDUMP[arch] + ["-d", "-C", "--no-show-raw-insn", obj], capture_output=True, text=True,
                          check=True).stdout
    found, faults = check(arch, name_filter, dump)
    if not found:
        faults.append(f"no loop of {LOOP_KIND} found: the check no longer sees the builds")
    return label, found, faults


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    source_dir = sys.argv[1]
    build_types = []
    for arg in sys.argv[2:]:
        build_type, _, flags = arg.partition("=")
        # Debug information does not change the code; it only slows the compile.
        build_types.append((build_type, [f for f in flags.split() if not f.startswith("-g")]))
    jobs, skipped = [], []
    work = tempfile.mkdtemp(prefix="zo-dot-registers-")
    try:
        for arch, compilers in COMPILERS.items():
            if not shutil.which(OBJDUMP[arch][0]):
                skipped.append(f"{arch}: no {OBJDUMP[arch][0]}")
                continue
            for compiler in compilers:
                missing = [p for p in compiler[3] if not shutil.which(p)]
                if missing:
                    skipped.append(f"{arch} {compiler[0]}: no {', '.join(missing)}")
                    continue
                for build_type, flags in build_types:
                    for source, name_filter in SOURCES[arch]:
                        jobs.append((source_dir, arch, compiler, build_type, flags, source, name_filter, work))
        failed = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for label, found, faults in pool.map(lambda j: run_one(*j), jobs):
                if faults:
                    failed += 1
                    print(f"FAIL {label}:")
                    for fault in faults[:20]:
                        print(f"  {fault}")
                else:
                    print(f"ok   {label}: loops per build " + ", ".join(f"{b} {n}" for b, n in sorted(found.items())))
        for s in skipped:
            print(f"skipped {s}")
        print(f"{len(jobs) - failed} passed, {failed} failed")
        return 1 if failed or not jobs else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
