#!/usr/bin/env python3
"""Times the start-up of tovrin-ek: a short run (`calendars` on a small
store that exists) beside a C++ program that does nothing, one that loads
the C++ runtime and does next to nothing, and other builds of tovrin-ek
given by name.

    bench/startup.py [--bin build/tovrin-ek] [--runs 300]
                     [--compare NAME=PATH ...]

    e.g. --compare static=build-static/tovrin-ek --compare lazy=/tmp/tovrin-ek-lazy

The programs run in turn, so that a load on the machine falls on all alike.
For each it prints the median wall time, the median CPU time (user and
system, from the kernel's account of the child, steadier than wall time on a
busy machine), and what the dynamic loader reports (LD_DEBUG=statistics: its
own time, the relocations it applied and the libraries loaded). Every run
gets a temporary HOME, XDG_* folders and TZ; nothing outside the temporary
folder is touched.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time


def run_once(command, env):
    start = time.perf_counter()
    pid = os.posix_spawn(command[0], command, env,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{command} failed")
    return wall, usage.ru_utime + usage.ru_stime


def loader_statistics(command, env):
    result = subprocess.run(command, env=dict(env, LD_DEBUG="statistics"), capture_output=True, text=True)
    text = result.stderr
    cycles = re.search(r"total startup time in dynamic loader: (\d+) cycles", text)
    relocations = re.search(r"final number of relocations: (\d+)", text)
    relative = re.search(r"number of relative relocations: (\d+)", text)
    libraries = subprocess.run(["ldd", command[0]], capture_output=True, text=True).stdout
    return {
        "loader Mcycles": f"{int(cycles.group(1)) / 1e6:.1f}" if cycles else "-",
        "symbol relocs": relocations.group(1) if relocations else "-",
        "relative relocs": relative.group(1) if relative else "-",
        "libraries": str(len(re.findall(r"=> /", libraries))) if "=>" in libraries else "0",
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default="build/tovrin-ek")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=PATH")
    options = parser.parse_args()

    root = tempfile.mkdtemp(prefix="tovrin-startup-")
    try:
        env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(root, "home"), "TZ": "UTC", "LANG": "C.UTF-8",
               "XDG_CACHE_HOME": os.path.join(root, "cache"), "XDG_DATA_HOME": os.path.join(root, "data"),
               "TOVRIN_EK_STORE": os.path.join(root, "store")}
        os.makedirs(env["HOME"])
        # The linker drops the C++ runtime from an empty program; the second
        # one loads it, as every C++ program that uses it does, to tell the
        # runtime's share from that of libical and ICU.
        empty, runtime = os.path.join(root, "empty"), os.path.join(root, "runtime")
        with open(empty + ".cpp", "w") as f:
            f.write("int main() {}\n")
        subprocess.run(["g++", "-O2", empty + ".cpp", "-o", empty], check=True)
        subprocess.run(["g++", "-O2", "-Wl,--no-as-needed", empty + ".cpp", "-o", runtime], check=True)

        programs = {"tovrin-ek": [os.path.abspath(options.bin), "calendars"]}
        for entry in options.compare:
            name, path = entry.split("=", 1)
            programs[name] = [os.path.abspath(path), "calendars"]
        programs["empty C++ program"] = [empty]
        programs["C++ program on libstdc++"] = [runtime]
        for command in programs.values():
            run_once(command, env)  # the store, the index and the page cache, once

        wall = {name: [] for name in programs}
        cpu = {name: [] for name in programs}
        for _ in range(options.runs):
            for name, command in programs.items():
                w, c = run_once(command, env)
                wall[name].append(w)
                cpu[name].append(c)

        columns = ["program", "wall ms", "cpu ms", "loader Mcycles", "symbol relocs", "relative relocs", "libraries"]
        rows = []
        for name, command in programs.items():
            stats = loader_statistics(command, env)
            rows.append([name, f"{statistics.median(wall[name]) * 1e3:.2f}", f"{statistics.median(cpu[name]) * 1e3:.2f}"]
                        + [stats[c] for c in columns[3:]])
        widths = [max(len(row[i]) for row in rows + [columns]) for i in range(len(columns))]
        print(f"{options.runs} runs each, medians; {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
        for row in [columns] + rows:
            print("  ".join(cell.ljust(width) if i == 0 else cell.rjust(width)
                            for i, (cell, width) in enumerate(zip(row, widths))))
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
