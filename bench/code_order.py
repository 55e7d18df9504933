#!/usr/bin/python3
"""Writes the order in which the linker lays out the agent's functions
(cmake/agent-code-order.txt): the functions a benchmark run executes first,
then everything else.

A code page counts in a process's memory once it is mapped, and the kernel
maps the pages around a faulting one too; with the code that runs at start-up,
per request and while idle kept together, the pages of code that only rare
requests and errors run stay out of the idle agent's memory
(docs/performance.md, "Idle memory, item by item").

    bench/code_order.py --bench build-bench/bench/tarq-bench \
        --agent build-bench/tarq-agent --echo build-bench/bench/ws-echo \
        --tls-dir DIR [--out cmake/agent-code-order.txt]

runs tarq-bench's round trips, throughput, idle windows and reconnections
with every agent under callgrind (each its own output file), then lists the
functions of the agent's binary that ran. A function the list does not name
(new code, a renamed one) is laid out after the listed ones: a stale list
costs memory, never correctness.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile


def executed(out_file, binary_name):
    """Names (mangled) of the functions of binary_name that ran in one callgrind output."""
    names, objects, functions = set(), {}, {}
    in_binary = False
    with open(out_file, errors="replace") as f:
        for line in f:
            m = re.match(r"^(c?ob|c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if not m:
                continue
            kind, ident, name = m.groups()
            table = objects if kind.endswith("ob") else functions
            if name is not None:
                table[ident] = name
            name = table.get(ident, "")
            if kind == "ob":
                in_binary = os.path.basename(name) == binary_name
            elif kind == "fn" and in_binary:
                names.add(name)
    return names


def section_names(symbol):
    """The input sections GCC's -ffunction-sections gives the function."""
    if symbol.endswith(".cold"):
        return [".text.unlikely." + symbol[: -len(".cold")]]
    return [".text." + symbol, ".text.startup." + symbol, ".text.hot." + symbol]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--agent", required=True)
    ap.add_argument("--echo", required=True)
    ap.add_argument("--tls-dir", required=True)
    ap.add_argument("--idle-seconds", default="65", help="long enough for one status pass (60 s)")
    ap.add_argument("--out", default="cmake/agent-code-order.txt")
    args = ap.parse_args()

    agent = os.path.abspath(args.agent)
    with tempfile.TemporaryDirectory(prefix="tarq-code-order-") as tmp:
        wrapper = os.path.join(tmp, "agent")
        with open(wrapper, "w") as f:
            f.write(
                "#!/bin/sh\nexec valgrind --tool=callgrind --quiet --demangle=no "
                f"--callgrind-out-file={tmp}/out.%p {agent} \"$@\"\n"
            )
        os.chmod(wrapper, 0o755)
        run = subprocess.run(
            [args.bench, "--agent", wrapper, "--echo", args.echo, "--no-one-core", "--requests", "2000",
             "--seconds", "0.5", "--idle-seconds", args.idle_seconds, "--reconnects", "2",
             "--reconnect-hold", "0.5", "--tls-dir", args.tls_dir],
            stdout=subprocess.DEVNULL)
        outs = [os.path.join(tmp, n) for n in os.listdir(tmp) if n.startswith("out.")]
        if not outs:
            sys.exit(f"no callgrind output (tarq-bench exit {run.returncode})")
        runs = collections.Counter()
        for o in outs:
            runs.update(executed(o, os.path.basename(agent)))

    # In the binary's own order: a module's functions stay together (ordering
    # them by how many agents ran them spread them over more pages). Given a
    # binary laid out by an earlier list, the order of that list is kept.
    nm = subprocess.run(["nm", "--defined-only", agent], capture_output=True, text=True, check=True).stdout
    address, at = {}, collections.defaultdict(list)
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            address.setdefault(parts[2], int(parts[0], 16))
            at[int(parts[0], 16)].append(parts[2])
    # Every name at an executed address: callgrind names a constructor or
    # destructor by one of its aliases (C1/C2, D1/D2), whose section bears the
    # other, and names one of the functions that identical code folding merged.
    listed = sorted({a for n in runs if n in address for a in at[address[n]]}, key=lambda n: (address[n], n))
    with open(args.out, "w") as f:
        f.write("# Written by bench/code_order.py: the agent's functions that a benchmark run\n"
                f"# executed ({len(listed)} of them, in {len(outs)} agents), laid out first.\n")
        for n in listed:
            f.write("\n".join(section_names(n)) + "\n")
    print(f"{args.out}: {len(listed)} functions from {len(outs)} agents")


if __name__ == "__main__":
    main()
