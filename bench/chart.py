#!/usr/bin/python3
"""Draws bench/results.md's tables as a PNG: throughput per client and case
(with the loopback limit as a line), CPU seconds per client and case, the
time of the many-files cases, and, when results.md has a WAN section, the
time of its cases beside their limit. Usage: chart.py [results.md [out.png]]."""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HERE = Path(__file__).resolve().parent
COLOURS = {"vanto": "#1f77b4", "curl": "#ff7f0e", "lftp": "#2ca02c"}
WAN_COLOURS = {**COLOURS, "limit": "#999999"}


def read_table(path):
    """The rows of every table in the file, their cells found by the names
    in the table's own header, so tables with other columns (the WAN one,
    or an older one without "spread s") read alike."""
    def number(text):
        try:
            return float(text)
        except ValueError:
            return None

    rows, columns = [], None
    for line in Path(path).read_text().splitlines():
        if not line.lstrip().startswith("|"):
            columns = None
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if cells[0] == "case":
            columns = {name: i for i, name in enumerate(cells)}
            continue
        if columns is None or set(cells[0]) <= {"-", ""} or len(cells) < len(columns):
            continue
        rate = columns.get("MiB/s", columns.get("files/s"))
        rows.append({"case": cells[0], "client": cells[columns["client"]],
                     "xfer": number(cells[columns["xfer s"]]),
                     "rate": None if rate is None else number(cells[rate]),
                     "cpu": number(cells[columns["cpu s"]])})
    return rows


def grouped(ax, rows, cases, field, unit, colours=COLOURS):
    clients = [c for c in colours if any(r["client"] == c for r in rows)]
    height = 0.8 / max(1, len(clients))
    for i, client in enumerate(clients):
        values = []
        for case in cases:
            got = [r[field] for r in rows if r["case"] == case and r["client"] == client]
            values.append(got[0] if got and got[0] is not None else 0)
        ax.barh([y + i * height for y in range(len(cases))], values, height,
                label=client, color=colours[client])
    ax.set_yticks([y + height * (len(clients) - 1) / 2 for y in range(len(cases))])
    ax.set_yticklabels(cases, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel(unit)
    ax.grid(axis="x", alpha=0.3)


def draw(results, out):
    rows = read_table(results)
    limit = next((r for r in rows if "loopback limit" in r["case"]), None)
    wan_rows = [r for r in rows if " WAN " in r["case"] and r["client"] in WAN_COLOURS]
    rows = [r for r in rows if " WAN " not in r["case"] and r["client"] in COLOURS]
    cases = list(dict.fromkeys(r["case"] for r in rows))
    wan = list(dict.fromkeys(r["case"] for r in wan_rows))
    bulk = [c for c in cases if "files" not in c]
    many = [c for c in cases if "files" in c]
    if not cases:           # a results.md with the WAN section alone
        fig, axes = plt.subplots(1, 1, figsize=(10, 1 + len(wan)))
        axes = [None, None, None, axes]
    else:
        heights = [len(bulk), len(cases), max(1, len(many))] + ([len(wan)] if wan else [])
        fig, axes = plt.subplots(len(heights), 1, figsize=(10, 13 + 3 * bool(wan)),
                                 gridspec_kw={"height_ratios": heights})
        grouped(axes[0], rows, bulk, "rate", "MiB/s (more is better)")
        if limit and limit["rate"]:
            axes[0].axvline(limit["rate"], color="red", linestyle="--",
                            label=f"loopback limit ({limit['rate']:.0f} MiB/s)")
        axes[0].set_title("Throughput")
        axes[0].legend(loc="lower right", fontsize=8)
        grouped(axes[1], rows, cases, "cpu", "CPU seconds (less is better)")
        axes[1].set_title("CPU time")
        grouped(axes[2], rows, many, "xfer", "seconds (less is better)")
        axes[2].set_title("Many small files: transfer time")
    if wan:
        grouped(axes[3], wan_rows, wan, "xfer", "seconds (less is better)", WAN_COLOURS)
        axes[3].set_title("Many small files over a 50 ms round trip: transfer time "
                          "(limit: the round trips it needs)")
        axes[3].legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(out, dpi=80)
    plt.close(fig)


if __name__ == "__main__":
    results = sys.argv[1] if len(sys.argv) > 1 else HERE / "results.md"
    out = sys.argv[2] if len(sys.argv) > 2 else HERE / "results.png"
    draw(results, out)
    print(f"chart written to {out}")
