"""Summarise a hyperfine JSON export: each mean as a ratio of the first
command's mean, and each command's peak RSS (largest of a few runs, through GNU time).

usage: report.py RESULTS.json [--goal-ratio R] [--goal-rss-kib K]
                 [--goal NAME R|none ...] --cmd NAME "COMMAND LINE" [--cmd ...]

The first --cmd is the baseline. --goal gives one command a ratio goal of
its own (or none) instead of --goal-ratio. Commands are split on blanks, as
hyperfine -N does. Goals are reported, never enforced.
"""

import argparse
import json
import os
import shlex
import subprocess

RSS_RUNS = 5
GNU_TIME = "/usr/bin/time"


def peak_rss_kib(argv):
    """Largest maximum resident set size over a few runs, in KiB, or None.

    Measured through GNU time, whose own small footprint is the floor: the
    kernel counts the launcher's memory before exec in the child's figure,
    so measuring from this Python process would report Python's size.
    """
    if not os.access(GNU_TIME, os.X_OK):
        return None
    peak = 0
    for _ in range(RSS_RUNS):
        proc = subprocess.run([GNU_TIME, "-f", "%M", "--"] + argv, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              check=False)
        peak = max(peak, int(proc.stderr.strip().splitlines()[-1]))
    return peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--goal-ratio", type=float)
    parser.add_argument("--goal-rss-kib", type=int)
    parser.add_argument("--goal", nargs=2, action="append", default=[], metavar=("NAME", "RATIO"))
    parser.add_argument("--cmd", nargs=2, action="append", metavar=("NAME", "COMMAND"),
                        required=True)
    args = parser.parse_args()

    with open(args.results) as f:
        results = {r["command"]: r for r in json.load(f)["results"]}
    base_name = args.cmd[0][0]
    base = results[base_name]["mean"]
    own_goals = {name: None if ratio == "none" else float(ratio) for name, ratio in args.goal}

    print()
    # The median ratio is printed beside the mean ratio: on a busy machine a
    # few descheduled runs move the mean but hardly the median.
    print(f"{'command':<18} {'mean ms':>9} {'± ms':>7} {'ratio':>7} {'median ratio':>13} "
          f"{'peak RSS KiB':>13}")
    misses = []
    for name, command in args.cmd:
        r = results[name]
        ratio = r["mean"] / base
        rss = peak_rss_kib(shlex.split(command))
        shown = "n/a" if rss is None else str(rss)
        median_ratio = r["median"] / results[base_name]["median"]
        print(f"{name:<18} {r['mean'] * 1e3:9.3f} {r['stddev'] * 1e3:7.3f} {ratio:7.2f} "
              f"{median_ratio:13.2f} {shown:>13}")
        if name == base_name:
            continue
        goal = own_goals.get(name, args.goal_ratio)
        if goal is not None and ratio > goal:
            misses.append(f"{name}: ratio {ratio:.2f} > {goal}")
        if args.goal_rss_kib is not None and rss is not None and rss >= args.goal_rss_kib:
            misses.append(f"{name}: peak RSS {rss} KiB >= {args.goal_rss_kib} KiB")
    print()
    goals = []
    if args.goal_ratio is not None:
        goals.append(f"ratio <= {args.goal_ratio} against {base_name}")
    for name, goal in own_goals.items():
        goals.append(f"{name}: " + ("no ratio goal" if goal is None else f"ratio <= {goal}"))
    if args.goal_rss_kib is not None:
        goals.append(f"peak RSS < {args.goal_rss_kib} KiB")
        if not os.access(GNU_TIME, os.X_OK):
            misses.append(f"peak RSS not measured: {GNU_TIME} is missing")
    if goals:
        print("goal (" + ", ".join(goals) + "): " + ("met" if not misses else "MISSED"))
        for miss in misses:
            print("  " + miss)


if __name__ == "__main__":
    main()
