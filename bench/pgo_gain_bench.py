#!/usr/bin/env python3
"""The profile's gain: the demo's speed in a profile-guided build against a
plain build of the same tree.

Runs each build's demo benchmark (bench/demo_run_bench, case BM_DemoRun:
the whole demo headless and unpaced, 600 vblanks a run, for at least three
seconds) in turn, alternating the two builds, each run pinned to one CPU
(--cpu, default the last of this process's affinity mask), so that a
machine whose load changes meanwhile weighs on both alike. Reports each
build's median vblanks per second (frames of the demo per host second)
and guest speed (x real time), the ratio of the medians (profile-guided over
plain) and the median of the ratios of the pairs run side by side, with the
machine's load average before and after. A run that fails ends the
benchmark with status 1.

  pgo_gain_bench.py --pgo build --plain build-plain [--runs 15] [--cpu 14]
                    [--json FILE]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

FILTER = "^BM_DemoRun/"


def run_once(build, cpu):
    """One run of the build's demo benchmark: (vblanks/s, x real time)."""
    exe = os.path.join(build, "bench", "demo_run_bench")
    proc = subprocess.run([exe, "--benchmark_filter=" + FILTER, "--benchmark_format=json"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          preexec_fn=lambda: os.sched_setaffinity(0, {cpu}), check=False)
    if proc.returncode != 0:
        raise RuntimeError("%s exited with %d: %s" % (exe, proc.returncode, proc.stderr.decode()[-500:]))
    report = json.loads(proc.stdout)
    cases = [b for b in report.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"]
    if not cases:
        raise RuntimeError("%s ran no benchmark for %s" % (exe, FILTER))
    case = cases[0]
    if case.get("error_occurred"):
        raise RuntimeError("%s: %s" % (exe, case.get("error_message", "error")))
    return float(case["vblanks_per_s"]), float(case["x_realtime"])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pgo", required=True, help="the profile-guided build tree")
    ap.add_argument("--plain", required=True, help="the plain build tree")
    ap.add_argument("--runs", type=int, default=15, help="runs of each build")
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)), help="the CPU every run is pinned to")
    ap.add_argument("--json", help="write the figures here too")
    args = ap.parse_args()

    builds = [("pgo", args.pgo), ("plain", args.plain)]
    rates = {name: [] for name, _ in builds}
    speeds = {name: [] for name, _ in builds}
    pair_ratios = []
    load_before = os.getloadavg()
    try:
        for i in range(args.runs):
            # Alternate which build goes first, so neither always follows
            # the other's cache and frequency state.
            order = builds if i % 2 == 0 else builds[::-1]
            got = {}
            for name, build in order:
                rate, speed = run_once(build, args.cpu)
                rates[name].append(rate)
                speeds[name].append(speed)
                got[name] = rate
            pair_ratios.append(got["pgo"] / got["plain"])
            print("run %2d: pgo %.1f vblanks/s, plain %.1f vblanks/s, ratio %.3f" %
                  (i + 1, got["pgo"], got["plain"], pair_ratios[-1]), flush=True)
    except (OSError, RuntimeError, ValueError, KeyError) as e:
        print("pgo_gain_bench: %s" % e, file=sys.stderr)
        return 1
    load_after = os.getloadavg()

    med = {name: statistics.median(rates[name]) for name, _ in builds}
    figures = {
        "cpu": args.cpu,
        "runs": args.runs,
        "load_before": load_before[0],
        "load_after": load_after[0],
        "pgo_vblanks_per_s": med["pgo"],
        "plain_vblanks_per_s": med["plain"],
        "pgo_x_realtime": statistics.median(speeds["pgo"]),
        "plain_x_realtime": statistics.median(speeds["plain"]),
        "ratio_of_medians": med["pgo"] / med["plain"],
        "median_pair_ratio": statistics.median(pair_ratios),
        "pair_ratio_min": min(pair_ratios),
        "pair_ratio_max": max(pair_ratios),
    }
    print("cpu %d, %d runs each, load %.1f -> %.1f" % (args.cpu, args.runs, load_before[0], load_after[0]))
    for name, _ in builds:
        print("%-5s median %.1f vblanks/s, %.2f x real time" %
              (name, med[name], figures[name + "_x_realtime"]))
    print("ratio pgo/plain: %.3f of the medians, %.3f the median pair (%.3f to %.3f)" %
          (figures["ratio_of_medians"], figures["median_pair_ratio"], figures["pair_ratio_min"],
           figures["pair_ratio_max"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
