#!/usr/bin/env python3
"""Checks that SHA-256's vectorised-schedule build keeps the round state in registers.

The rounds run eight at a time in a loop (six rotations a round); the eight state
words and the carried b ^ c are that loop's only 32-bit values, so a 32-bit store
from a general register into the stack frame inside it is a state word kept on the
stack, which costs a store and a load in the middle of the round chain. Compiles the
build with each compiler present, at each build type's flags, and disassembles it, as
check-dot-registers.py does for the integer convolution, whose compiling,
disassembly and loop finding this check shares. Every build is held to it but the
emulated 128-bit one, which only an x86 processor without SSSE3 would run and where
Clang keeps words on the stack.

usage: check-sha256-registers.py SOURCE_DIR 'TYPE=FLAGS' ...   (e.g. 'RelWithDebInfo=-O2 -g')
"""
import importlib.util
import os
import re
import sys

_spec = importlib.util.spec_from_file_location(
    "check_dot_registers", os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-dot-registers.py"))
dot = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(dot)

SOURCE = ("graph/zo_sha256_simd.cpp", r"::Sha256ScheduledBlocks\([^)]*\)$")
ROTATIONS = {
    "x86-64": re.compile(r"^(rorx|rorl?|roll?)$"),
    "aarch64": re.compile(r"^ror$"),  # the others ride on eor's shifted operand
}
# The builds held to it, by Highway target.
CHECKED = {"x86-64": re.compile(r"^N_(?!EMU128)"), "aarch64": re.compile(r"^N_")}
# Rotations in eight rounds: six a round on x86; on AArch64 eor takes two of each
# sigma's three as its shifted operand, so two a round stand alone.
ROUND_LOOP = {"x86-64": 8 * 6, "aarch64": 8 * 2}


def spills_word(arch, mnemonic, operands):
    """A store of a 32-bit general register into the stack frame (the state words'
    own stores after each block go through the state pointer)."""
    if not dot.is_store(arch, mnemonic, operands):
        return False
    if arch == "x86-64":
        return (mnemonic in ("mov", "movl") and re.match(r"^%(e[a-z]{2}|r\d+d),", operands) is not None
                and re.search(r"\(%r[sb]p", operands) is not None)
    return (re.match(r"^st(r|ur|p|np)$", mnemonic) is not None and operands.startswith("w")
            and re.search(r"\[(sp|x29)\b", operands) is not None)


def loops(arch, body):
    """Every loop [start, end] of addresses: a backward branch within the body."""
    start = body[0][0] if body else 0
    found = []
    for address, mnemonic, operands in body:
        m = dot.TARGET.search(operands) if dot.is_branch(arch, mnemonic) else None
        if m and start <= int(m.group(1), 16) <= address:
            found.append((int(m.group(1), 16), address))
    return found


def check(arch, name_filter, disassembly):
    """Per build: the round loops found (the smallest loops holding eight rounds'
    rotations, and whatever else the compiler laid out among them), and the faults:
    words stored between the first and the last rotation of such a loop (before and
    after them, a compiler may save the state for the block's final additions)."""
    found, faults = {}, []
    for name, body in dot.functions(disassembly):
        m = dot.BUILD.search(name)
        build = (m.group(1) or m.group(2)) if m else "?"
        if not re.search(name_filter, name) or not CHECKED[arch].match(build):
            continue
        rounds = {}
        for lo, hi in loops(arch, body):
            rotations = [a for a, mn, _ in body if lo <= a <= hi and ROTATIONS[arch].match(mn)]
            if len(rotations) >= ROUND_LOOP[arch]:
                rounds[(lo, hi)] = (rotations[0], rotations[-1])
        # The smallest such loops; a loop around them (blocks, groups) holds more.
        spans = [span for (lo, hi), span in rounds.items()
                 if not any(o != (lo, hi) and lo <= o[0] and o[1] <= hi for o in rounds)]
        if not spans:
            faults.append(f"{name[:120]}: no loop of eight rounds found")
        found[build] = found.get(build, 0) + len(spans)
        for address, mn, ops in body:
            if any(lo <= address <= hi for lo, hi in spans) and spills_word(arch, mn, ops):
                faults.append(f"{name[:120]}: {address:x}: {mn} {ops}")
    return found, faults


if __name__ == "__main__":
    dot.__doc__ = __doc__
    dot.SOURCES = {"x86-64": [SOURCE], "aarch64": [SOURCE]}
    dot.LOOP_KIND = "eight rounds"
    dot.check = check
    sys.exit(dot.main())
