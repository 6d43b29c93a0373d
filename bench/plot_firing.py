#!/usr/bin/python3
"""Plots the firing errors that bench_run_firing wrote as CSV: one curve per variant and vantage
point, the share of order workers whose request had arrived within a given error.

    /usr/bin/python3 bench/plot_firing.py errors.csv docs/run_firing_errors.png

Needs python3-matplotlib (Debian).
"""

import csv
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

FLOOR_MS = 0.01  # errors at or below this sit at the left edge of the log axis


def read(path):
    series = defaultdict(list)
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            if row["kind"] != "order":
                continue
            series[(row["variant"], "at the emulator")].append(float(row["emulator_error_ms"]))
            if row["wire_error_ms"]:
                series[(row["variant"], "on the wire")].append(float(row["wire_error_ms"]))
    return series


def main(source, target):
    series = read(source)
    fig, ax = plt.subplots(figsize=(9, 5), dpi=110)
    styles = {"engine": "tab:blue", "baseline": "tab:red"}
    for (variant, where), errors in sorted(series.items()):
        errors = sorted(max(e, FLOOR_MS) for e in errors)
        share = [(i + 1) / len(errors) for i in range(len(errors))]
        ax.step(errors, share, where="post", color=styles.get(variant, "gray"),
                linestyle="-" if where == "on the wire" else "--",
                label=f"{variant}, {where} (n={len(errors)})")
    ax.axvline(1.0, color="black", linewidth=0.8, linestyle=":")
    ax.text(1.05, 0.03, "1 ms", fontsize=8)
    ax.set_xscale("log")
    ax.set_xlabel("order firing error: arrival − (sale + delay), ms")
    ax.set_ylabel("share of order workers")
    ax.set_title("500 order workers per round over −200..+299 ms, all rounds")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
