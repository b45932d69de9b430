#!/usr/bin/env python3
"""Per-kernel resources of a CUDA build, from nvcc's `-Xptxas -v` report.

    cmake -S . -B build-cuda -G Ninja -DTORV_BACKEND=cuda -DCMAKE_CUDA_FLAGS="-Xptxas -v"
    cmake --build build-cuda --target TORVDLL 2>&1 | tee cuda-build.log
    python3 scripts/cuda-kernel-resources.py cuda-build.log [--max-stack 1024] [--max-spill 256] [--check]

Prints one row per kernel (registers, stack bytes per thread, spill bytes);
with --check, exits 1 when a kernel is over a limit.
"""
import argparse
import re
import shutil
import subprocess
import sys

ENTRY = re.compile(r"Compiling entry function '([^']+)' for '([^']+)'")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
REGS = re.compile(r"Used (\d+) registers")


def demangle(names):
    tool = shutil.which("c++filt")
    if not tool or not names:
        return {n: n for n in names}
    out = subprocess.run([tool], input="\n".join(names), capture_output=True, text=True).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def kernel_name(demangled):
    # gridStrideKernel<krName> / blockMaxKernel<krName>: the struct is the kernel's name.
    m = re.search(r"(?:gridStrideKernel|blockMaxKernel)<(.+)>\(", demangled)
    return (m.group(1) if m else demangled.split("(")[0]).replace("torv::", "")


def parse(lines):
    rows, current = {}, None
    for line in lines:
        m = ENTRY.search(line)
        if m:
            current = m.group(1)
            rows.setdefault(current, {"regs": 0, "stack": 0, "spill": 0})
            continue
        if current is None:
            continue
        m = FRAME.search(line)
        if m:
            r = rows[current]
            r["stack"] = max(r["stack"], int(m.group(1)))
            r["spill"] = max(r["spill"], int(m.group(2)) + int(m.group(3)))
            continue
        m = REGS.search(line)
        if m:
            rows[current]["regs"] = max(rows[current]["regs"], int(m.group(1)))
            current = None
    return rows


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("log", help="build log with ptxas -v lines ('-' for standard input)")
    ap.add_argument("--max-stack", type=int, default=1024)
    ap.add_argument("--max-spill", type=int, default=256)
    ap.add_argument("--check", action="store_true", help="exit 1 when a kernel is over a limit")
    a = ap.parse_args(argv)
    text = sys.stdin.read() if a.log == "-" else open(a.log, errors="replace").read()
    rows = parse(text.splitlines())
    if not rows:
        print("no ptxas report found: build with -DCMAKE_CUDA_FLAGS=\"-Xptxas -v\"", file=sys.stderr)
        return 2
    names = demangle(sorted(rows))
    table = sorted(((kernel_name(names[k]), v) for k, v in rows.items()), key=lambda kv: -kv[1]["stack"])
    table = [(n if len(n) <= 72 else n[:69] + "...", v) for n, v in table]
    width = max(len(n) for n, _ in table)
    print("%-*s %9s %11s %11s" % (width, "kernel", "registers", "stack (B)", "spills (B)"))
    over = []
    for name, v in table:
        flag = ""
        if v["stack"] > a.max_stack or v["spill"] > a.max_spill:
            flag = "  over the limit"
            over.append(name)
        print("%-*s %9d %11d %11d%s" % (width, name, v["regs"], v["stack"], v["spill"], flag))
    if over:
        print("%d of %d kernels over %d B of stack or %d B of spills" % (len(over), len(table), a.max_stack,
                                                                         a.max_spill), file=sys.stderr)
    return 1 if (a.check and over) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
