#!/usr/bin/env python3
"""Turns the runner's cell file into the results table (markdown) and the plot (PNG).

Input: a tab-separated file with one line per cell:
  workload  server  status  rate  unit  p50_us  p99_us  mismatches  lost  errors
status is "ok" or a short reason the cell failed. The first server listed in
--servers is the floor; --ours names this library's column.

--filter-cells is a file of the same form for this library's server with chains of
pass-through filters (the "server" column names the chain's length); --figures names
the output of engine_bench or scale_bench, whose FIGURE lines become sections of their
own. A section whose figures are missing says so. --tls-cells is a file of the same
form for the TLS rows, where --ours is compared with the one peer, asio; it may be the
only input (the cell file empty), and then there is no plot.
"""
import argparse
import csv
import os
import shutil
import subprocess
import sys


def read_cells(path):
    cells = {}
    order = []
    with open(path, newline="") as handle:
        for row in csv.reader(handle, delimiter="\t"):
            if len(row) < 10:
                continue
            workload, server, status, rate, unit, p50, p99, mismatches, lost, errors = row[:10]
            if workload not in order:
                order.append(workload)
            cell = {
                "status": status, "rate": float(rate or 0), "unit": unit, "p50": float(p50 or 0),
                "p99": float(p99 or 0), "mismatches": int(mismatches or 0), "lost": int(lost or 0),
                "errors": int(errors or 0),
            }
            # Several rounds of one cell: the best rate (and its latencies) stands, the
            # checks of every round add up, and one failed round fails the cell.
            previous = cells.get((workload, server))
            if previous is not None:
                keep = cell if cell["rate"] > previous["rate"] else previous
                merged = dict(keep)
                for key in ("mismatches", "lost", "errors"):
                    merged[key] = previous[key] + cell[key]
                merged["status"] = next((c["status"] for c in (previous, cell) if c["status"] != "ok"), "ok")
                merged["unit"] = cell["unit"] or previous["unit"]
                cell = merged
            cells[(workload, server)] = cell
    return order, cells


def good(cell):
    return cell is not None and cell["status"] == "ok" and cell["rate"] > 0


def human(value):
    # Three significant digits; a value that rounds up to the next unit (999.7k) is
    # shown in that unit (1M), never as 1e+03k.
    for limit, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if float(f"{value:.3g}") >= limit:
            return f"{float(f'{value:.3g}') / limit:.3g}{suffix}"
    return f"{value:.3g}"


def ratio(numerator, denominator):
    if not good(numerator) or not good(denominator):
        return None
    return numerator["rate"] / denominator["rate"]


def build_markdown(order, cells, servers, floor, ours, header_lines):
    # Other engines of this library (ours-uring) are columns of their own, not peers.
    peers = [s for s in servers if s not in (floor, ours) and not s.startswith(ours + "-")]
    lines = list(header_lines)
    lines.append("")
    head = ["workload", "unit"] + [f"{s} (floor)" if s == floor else s for s in servers]
    head += [f"{ours} / {p}" for p in peers]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join(["---"] * 2 + ["---:"] * (len(head) - 2)) + "|")
    for workload in order:
        unit = next((cells[(workload, s)]["unit"] for s in servers if (workload, s) in cells), "")
        row = [workload, unit]
        for server in servers:
            cell = cells.get((workload, server))
            if cell is None:
                row.append("not run")
            elif not good(cell):
                row.append(f"FAILED ({cell['status']})")
            else:
                text = human(cell["rate"])
                if server != floor:
                    r = ratio(cell, cells.get((workload, floor)))
                    text += f" ({r:.2f})" if r is not None else ""
                if cell["mismatches"]:
                    text += " BAD BYTES"
                row.append(text)
        for peer in peers:
            r = ratio(cells.get((workload, ours)), cells.get((workload, peer)))
            row.append(f"{r:.2f}" if r is not None else "-")
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append(f"Each cell: the rate, then (in brackets) its ratio to the {floor} floor; the last columns "
                 f"divide {ours}'s rate by each peer's (above 1: {ours} is faster).")
    lines.append("")
    lines.append("Latency (round trip, or connect-exchange-close for connrate), p50 / p99 in microseconds, "
                 "and the checks (mismatched bytes, lost, errors) per cell:")
    lines.append("")
    for workload in order:
        parts = []
        for server in servers:
            cell = cells.get((workload, server))
            if cell is None:
                continue
            latency = f"{cell['p50']:.0f}/{cell['p99']:.0f} us " if cell["p50"] > 0 else ""
            checks = f"{cell['mismatches']}/{cell['lost']}/{cell['errors']}"
            parts.append(f"{server} {latency}[{checks}]")
        lines.append(f"- {workload}: " + "; ".join(parts))
    return "\n".join(lines) + "\n"


def read_figures(paths):
    figures = []
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as handle:
            for line in handle:
                words = line.split()
                if len(words) < 2 or words[0] != "FIGURE":
                    continue
                figure = {"kind": words[1]}
                for word in words[2:]:
                    key, _, value = word.partition("=")
                    figure[key] = value
                figures.append(figure)
    return figures


def filter_section(path):
    lines = ["", "## What a filter chain costs", ""]
    order, cells = read_cells(path) if path and os.path.exists(path) else ([], {})
    lengths = []
    for key in cells:
        if key[1] not in lengths:
            lengths.append(key[1])
    lengths.sort(key=lambda name: int(name.split()[0]))
    if not order or not lengths:
        return lines + ["Not measured (the run failed or was skipped)."]
    lines.append("This library's echo server with a chain of pass-through filters on every link (each hook "
                 "hands its event to the neighbour and does nothing else); the rate, and in brackets its "
                 f"ratio to {lengths[0]}, best of the rounds:")
    lines.append("")
    lines.append("| workload | unit | " + " | ".join(lengths) + " |")
    lines.append("|---|---|" + "|".join(["---:"] * len(lengths)) + "|")
    for workload in order:
        base = cells.get((workload, lengths[0]))
        unit = next((cells[(workload, n)]["unit"] for n in lengths if (workload, n) in cells), "")
        row = [workload, unit]
        for name in lengths:
            cell = cells.get((workload, name))
            if not good(cell):
                row.append(f"FAILED ({cell['status']})" if cell else "not run")
                continue
            text = human(cell["rate"])
            if name != lengths[0]:
                r = ratio(cell, base)
                text += f" ({r:.2f})" if r is not None else ""
            if cell["mismatches"]:
                text += " BAD BYTES"
            row.append(text)
        lines.append("| " + " | ".join(row) + " |")
    return lines


def tls_section(path, ours):
    lines = ["", "## Over TLS", ""]
    order, cells = read_cells(path) if path and os.path.exists(path) else ([], {})
    servers = []
    for key in cells:
        if key[1] not in servers:
            servers.append(key[1])
    if ours in servers:
        servers = [ours] + [s for s in servers if s != ours]
    peers = servers[1:]
    if not order or ours not in servers or not peers:
        return lines + ["Not measured (the run failed or was skipped)."]
    lines.append(f"{ours} = this library's echo server through its TLS filter (the library's defaults); "
                 "asio = asio's ssl::stream over OpenSSL, one io_context per thread with SO_REUSEPORT. Both "
                 "serve one ECDSA P-256 certificate made for the run; the load generator speaks TLS 1.3 with "
                 "TLS_AES_128_GCM_SHA256 and X25519 to both, checks every byte, never resumes a session (each "
                 "connrate exchange is a full handshake) and does not verify the certificate. Best of the "
                 "rounds, measured in the same run:")
    lines.append("")
    head = ["workload", "unit"] + servers + [f"{ours} / {p}" for p in peers]
    lines.append("| " + " | ".join(head) + " |")
    lines.append("|" + "|".join(["---"] * 2 + ["---:"] * (len(head) - 2)) + "|")
    for workload in order:
        unit = next((cells[(workload, s)]["unit"] for s in servers if (workload, s) in cells), "")
        row = [workload, unit]
        for server in servers:
            cell = cells.get((workload, server))
            if not good(cell):
                row.append(f"FAILED ({cell['status']})" if cell else "not run")
                continue
            row.append(human(cell["rate"]) + (" BAD BYTES" if cell["mismatches"] else ""))
        for peer in peers:
            r = ratio(cells.get((workload, ours)), cells.get((workload, peer)))
            row.append(f"{r:.2f}" if r is not None else "-")
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append("Latency p50 / p99 in microseconds and the checks (mismatched bytes, lost, errors):")
    lines.append("")
    for workload in order:
        parts = []
        for server in servers:
            cell = cells.get((workload, server))
            if cell is not None:
                latency = f"{cell['p50']:.0f}/{cell['p99']:.0f} us " if cell["p50"] > 0 else ""
                parts.append(f"{server} {latency}[{cell['mismatches']}/{cell['lost']}/{cell['errors']}]")
        lines.append(f"- {workload}: " + "; ".join(parts))
    return lines


def engine_section(figures):
    lines = ["", "## The engine", ""]
    work = [f for f in figures if f["kind"] == "work"]
    pings = {f.get("name"): f for f in figures if f["kind"] == "pingpong"}
    if not work and not pings:
        return lines + ["Not measured (engine_bench failed or was skipped)."]
    if work:
        lines.append("Work items through QueueWorkItem, items a second: queued by threads outside the pool, "
                     "and chained (each item queues the next from its pool thread, one chain per thread):")
        lines.append("")
        lines.append("| pool threads | producers | queued outside | chained inside |")
        lines.append("|---:|---:|---:|---:|")
        for f in work:
            outside, chained = float(f.get("outside_per_s", 0)), float(f.get("chained_per_s", 0))
            lines.append(f"| {f.get('pool_threads')} | {f.get('producers')} | "
                         f"{human(outside) if outside > 0 else 'FAILED'} | "
                         f"{human(chained) if chained > 0 else 'FAILED'} |")
        lines.append("")
    engine, floor = pings.get("engine"), pings.get("floor")

    def describe(figure, what):
        if figure is None or figure.get("ok") != "1":
            return f"{what}: FAILED"
        return f"{what}: {human(float(figure['round_trips_per_s']))} round trips/s, {float(figure['mean_us']):.1f} us each"

    if engine or floor:
        threads = engine.get("threads") if engine else "?"
        lines.append("One-byte ping-pong over loopback TCP: " + describe(engine, f"through the engine (pool of {threads})")
                     + "; " + describe(floor, "blocking sockets on two threads (the floor)") + ".")
        if engine and floor and engine.get("ok") == "1" and floor.get("ok") == "1":
            lines.append(f"The engine's round trip takes {float(engine['mean_us']) / float(floor['mean_us']):.2f} "
                         "times the floor's.")
    return lines


def scale_section(figures):
    lines = ["", "## Idle links at scale", ""]
    servers = {f.get("server"): f for f in figures if f["kind"] == "scale"}
    library, raw = servers.get("library"), servers.get("raw")
    if library is None or raw is None:
        return lines + ["Not measured (scale_bench failed or was skipped)."]
    links = int(library["accepted"])
    megabytes = lambda value: f"{int(value) / 1e6:.1f} MB"
    per_link = (int(library["rss_open"]) - int(library["rss_before"])) / links if links else 0

    def seconds_row(label, key):
        a, b = float(library[key]), float(raw[key])
        return f"| {label} | {a:.3f} | {b:.3f} | {a / b:.2f} |" if b > 0 else f"| {label} | {a:.3f} | {b:.3f} | - |"

    lines.append(f"{library['links']} links to one acceptor on loopback from a client in another process, one "
                 f"{library['recv_size']}-byte receive posted on each accepted link; the plain loop accepts on one "
                 "thread, keeps the sockets and closes them newest first. Opening ends when every link was "
                 "accepted; closing is Acceptor::DestroyHandle, until OnClosed ran for every link (a close "
                 "loop for the plain server). Every client socket saw its close: "
                 f"{library['ends_seen']} and {raw['ends_seen']}.")
    lines.append("")
    lines.append("| | library | plain loop | library / plain |")
    lines.append("|---|---:|---:|---:|")
    lines.append(seconds_row("time to open, s", "open_s"))
    lines.append(seconds_row("time to close, s", "close_s"))
    lines.append(f"| resident bytes per idle link | {per_link:.0f} | - | - |")
    lines.append(f"| resident set before the links | {megabytes(library['rss_before'])} | "
                 f"{megabytes(raw['rss_before'])} | - |")
    lines.append(f"| resident set with the links open | {megabytes(library['rss_open'])} | "
                 f"{megabytes(raw['rss_open'])} | - |")
    lines.append(f"| resident set after the close | {megabytes(library['rss_closed'])} | "
                 f"{megabytes(raw['rss_closed'])} | - |")
    back = lambda f: int(f["rss_closed"]) / int(f["rss_before"]) if int(f["rss_before"]) > 0 else 0
    lines.append(f"| resident set after the close / before the links | {back(library):.2f} | "
                 f"{back(raw):.2f} | - |")
    return lines


def plot(order, cells, servers, floor, png, work_dir, title):
    shown = [s for s in servers if s != floor]
    data_path = os.path.join(work_dir, "ratios.dat")
    with open(data_path, "w") as out:
        out.write('"workload" ' + " ".join(f'"{s}"' for s in shown) + "\n")
        for workload in order:
            values = []
            for server in shown:
                r = ratio(cells.get((workload, server)), cells.get((workload, floor)))
                values.append(f"{r:.4f}" if r is not None else "0")
            out.write(f'"{workload}" ' + " ".join(values) + "\n")
    if shutil.which("gnuplot"):
        script = f"""
set terminal pngcairo size 1400,700 font ",11"
set output '{png}'
set title "{title}"
set ylabel "ratio to the {floor} floor (higher is faster)"
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top right
set grid ytics
set yrange [0:*]
set xtics rotate by -20 noenhanced
set key noenhanced
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 dt 2 lc rgb "black"
set arrow from graph 0, first 0.9 to graph 1, first 0.9 nohead lw 1 dt 3 lc rgb "gray40"
plot for [i=2:{len(shown) + 1}] '{data_path}' using i:xtic(1) title columnheader(i)
"""
        result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if result.returncode != 0 and "pngcairo" in result.stderr:
            result = subprocess.run(["gnuplot"], input=script.replace("pngcairo", "png"), text=True,
                                    capture_output=True)
        if result.returncode == 0:
            return True
        sys.stderr.write(result.stderr)
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.stderr.write("report: neither gnuplot nor matplotlib is available; no plot\n")
        return False
    width = 0.8 / max(1, len(shown))
    figure, axes = plt.subplots(figsize=(14, 7))
    for index, server in enumerate(shown):
        values = [ratio(cells.get((w, server)), cells.get((w, floor))) or 0 for w in order]
        axes.bar([x + index * width for x in range(len(order))], values, width, label=server)
    axes.axhline(1.0, color="black", linestyle="--")
    axes.axhline(0.9, color="gray", linestyle=":")
    axes.set_xticks([x + width * (len(shown) - 1) / 2 for x in range(len(order))])
    axes.set_xticklabels(order, rotation=20, ha="right")
    axes.set_ylabel(f"ratio to the {floor} floor (higher is faster)")
    axes.set_title(title)
    axes.legend()
    figure.tight_layout()
    figure.savefig(png)
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", required=True)
    parser.add_argument("--servers", required=True, help="comma-separated, the floor first")
    parser.add_argument("--ours", required=True)
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--png", default="", help="empty: no plot")
    parser.add_argument("--work", required=True)
    parser.add_argument("--header", action="append", default=[])
    parser.add_argument("--title", default="Echo servers compared")
    parser.add_argument("--filter-cells")
    parser.add_argument("--figures", action="append", default=[])
    parser.add_argument("--tls-cells")
    args = parser.parse_args()
    servers = args.servers.split(",")
    order, cells = read_cells(args.cells)
    servers = [s for s in servers if any(key[1] == s for key in cells)]
    if not servers and args.tls_cells is None:
        sys.stderr.write("report: no cells\n")
        return 1
    if servers:
        markdown = build_markdown(order, cells, servers, servers[0], args.ours, args.header)
    else:
        markdown = "\n".join(args.header) + "\n"
    if args.filter_cells is not None or args.figures:
        figures = read_figures(args.figures)
        extra = filter_section(args.filter_cells) + engine_section(figures) + scale_section(figures)
        markdown += "\n".join(extra) + "\n"
    if args.tls_cells is not None:
        markdown += "\n".join(tls_section(args.tls_cells, args.ours)) + "\n"
    with open(args.markdown, "w") as out:
        out.write(markdown)
    sys.stdout.write(markdown)
    if servers and args.png and plot(order, cells, servers, servers[0], args.png, args.work, args.title):
        sys.stdout.write(f"\nplot: {args.png}\n")
    bad = any(c["mismatches"] for c in cells.values())
    if args.filter_cells and os.path.exists(args.filter_cells):
        bad = bad or any(c["mismatches"] for c in read_cells(args.filter_cells)[1].values())
    if args.tls_cells and os.path.exists(args.tls_cells):
        bad = bad or any(c["mismatches"] for c in read_cells(args.tls_cells)[1].values())
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
