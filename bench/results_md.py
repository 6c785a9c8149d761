"""bench/results.md holds the main table and, in a section of its own, the
WAN table; each benchmark replaces only its own part, and the chart
(results.png beside it) is drawn again from both."""

from pathlib import Path

WAN_HEADING = "## Many small files over a 50 ms round trip"
CHART_LINE = "![Throughput, CPU time and many-files time per client and case]({name})\n"


def split(text):
    """(the main part, the WAN section); the chart's line belongs to neither."""
    main, wan, in_wan = [], [], False
    for line in text.splitlines(keepends=True):
        if line.startswith("![") and "](" in line:
            continue
        if line.startswith("#"):
            in_wan = line.startswith(WAN_HEADING)
        (wan if in_wan else main).append(line)
    return "".join(main), "".join(wan)


def write(path, main=None, wan=None):
    """Write the main part or the WAN section (None keeps the one in the
    file), then draw the chart and add its line."""
    path = Path(path)
    old_main, old_wan = split(path.read_text()) if path.exists() else ("# Benchmark results\n", "")
    main = old_main if main is None else main
    wan = old_wan if wan is None else wan
    text = main.rstrip("\n") + "\n"
    if wan.strip():
        text += "\n" + wan.strip("\n") + "\n"
    path.write_text(text)
    chart_path = path.with_suffix(".png")
    try:
        import chart
        chart.draw(path, chart_path)
    except ImportError as e:
        print(f"no chart ({e}): apt-get install python3-matplotlib")
        return
    with open(path, "a") as f:
        f.write("\n" + CHART_LINE.format(name=chart_path.name))
    print(f"chart written to {chart_path}")
