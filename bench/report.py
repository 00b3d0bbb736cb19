#!/usr/bin/env python3
"""The table and the plots of a benchmark run (scripts/bench runs this).

    report.py RESULTS.json [--cold COLD.json] [--svg PATH] [--open-svg PATH]
              [--markdown PATH]

RESULTS.json is the benchmark program's JSON output (- for none); COLD.json the cold runs
of scripts/bench (one object a run: shape, files, case, ms). Every time is
the median of the repetitions in wall-clock milliseconds, shown with the
range (fastest to slowest repetition). Exits 1 when a case failed.
"""
import argparse
import json
import math
import statistics
import sys


def load_runs(path):
    """Median, min and max of each GROUP/SIZE/SIDE, and the errors."""
    with open(path) as f:
        data = json.load(f)
    runs, errors = {}, []
    for b in data["benchmarks"]:
        name = "/".join(b.get("run_name", b["name"]).split("/")[:3])
        if b.get("error_occurred"):
            errors.append("%s: %s" % (name, b.get("error_message", "error")))
            continue
        kind = b.get("aggregate_name", "median") if b.get("run_type") == "aggregate" else "median"
        if kind in ("median", "min", "max"):
            runs.setdefault(name, {})[kind] = b
    return runs, errors


class Results:
    def __init__(self, runs):
        self.runs = runs

    def ms(self, name, kind="median"):
        b = self.runs.get(name, {}).get(kind)
        if b is None:
            return None
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        return b["real_time"] * scale

    def counter(self, name, key, kind="median"):
        b = self.runs.get(name, {}).get(kind)
        return None if b is None or key not in b else b[key]

    def sizes(self, group):
        found = {n.split("/")[1] for n in self.runs if n.split("/")[0] == group}
        return sorted(found, key=lambda s: int(s.rstrip("MiB")))


class Table:
    """Rows of case, layer (median, low, high), baseline (same), ratio, peak, goal."""

    def __init__(self):
        self.rows = []

    def add(self, case, layer, base, goal=None, peak="", invert=False, ratio=None):
        if layer is None or base is None or None in (layer[0], base[0]):
            return
        if ratio is None:
            ratio = base[0] / layer[0] if invert else layer[0] / base[0]
        met = ""
        if goal is not None:
            met = "yes" if (ratio >= goal if invert else ratio <= goal) else "NO"
        goal_text = "" if goal is None else ((">= %g" if invert else "<= %g") % goal)
        self.rows.append((case, layer, base, ratio, peak, goal_text, met))

    def value(self, case, value, goal):
        if value is not None:
            self.rows.append((case, None, None, value, "", "<= %g" % goal,
                              "yes" if value <= goal else "NO"))

    @staticmethod
    def fmt(v):
        # Opens by id take a few microseconds: shown to a tenth of one.
        if v is None:
            return ""
        if v < 0.1:
            return "%.4f" % v
        return "%.3f" % v if v < 1 else "%.1f" % v

    def cells(self):
        def side(t):
            return ("", "") if t is None else (
                self.fmt(t[0]), "" if t[1] is None else "%s-%s" % (self.fmt(t[1]), self.fmt(t[2])))
        out = []
        for case, layer, base, ratio, peak, goal, met in self.rows:
            lm, lr = side(layer)
            bm, br = side(base)
            out.append((case, lm, lr, bm, br, "%.2f" % ratio, peak, goal, met))
        return out


HEADER = ("case", "layer ms", "layer range", "baseline ms", "baseline range", "ratio",
          "peak memory", "goal", "met")


def print_table(table, markdown_path):
    lines = [HEADER] + table.cells()
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(HEADER))]
    left = (0, 6, 7)
    for k, line in enumerate(lines):
        print("  ".join(str(v).ljust(widths[i]) if i in left else str(v).rjust(widths[i])
                        for i, v in enumerate(line)).rstrip())
        if k == 0:
            print("  ".join("-" * w for w in widths))
    if markdown_path:
        with open(markdown_path, "w") as f:
            f.write("| " + " | ".join(HEADER) + " |\n")
            f.write("|" + "|".join(["---"] + ["---:"] * 5 + ["---"] * 3) + "|\n")
            for line in lines[1:]:
                f.write("| " + " | ".join(str(v) for v in line) + " |\n")


def warm_rows(r, table):
    def t(name):
        m = r.ms(name)
        return None if m is None else (m, r.ms(name, "min"), r.ms(name, "max"))

    def peak_text(layer, base=None, body=False):
        p = r.counter(layer, "peak_mib")
        if p is None:
            return ""
        text = "%.1f MiB" % p
        if base is not None and r.counter(base, "peak_mib") is not None:
            text += " (baseline %.1f)" % r.counter(base, "peak_mib")
        if body and r.counter(layer, "peak_per_body") is not None:
            text += ", %.2f x body" % r.counter(layer, "peak_per_body")
        return text

    for n in r.sizes("scan_dtype"):
        floor = t("scan_dtype/%s/baseline" % n)
        table.add("scan %s files, checking off (baseline: d_type walk)" % n,
                  t("scan_off/%s/layer" % n), floor)
        table.add("scan %s files, checking on (baseline: d_type walk)" % n,
                  t("scan_on/%s/layer" % n), floor)
        table.add("stat walk of %s files (layer column) against the d_type walk" % n,
                  t("scan/%s/baseline" % n), floor)
        table.add("d_type walk + 3 blocks a data file, %s files (layer column), against the walk"
                  % n, t("scan_blocks/%s/baseline" % n), floor)
    for n in r.sizes("startup_scan_on"):
        table.add("scan start-up, %s files, checking on (baseline: d_type walk)" % n,
                  t("startup_scan_on/%s/layer" % n), t("scan_dtype/%s/baseline" % n), 1.4)
        table.add("scan start-up on the caller's thread alone, %s files, checking on "
                  "(baseline: d_type walk)" % n,
                  t("startup_scan_one/%s/layer" % n), t("scan_dtype/%s/baseline" % n))
    def counted(name, key):
        m = r.counter(name, key)
        return None if m is None else (m, r.counter(name, key, "min"), r.counter(name, key, "max"))

    for n in r.sizes("startup_cache"):
        table.add("start-up from cache files, %s entries (baseline: read + 3 blocks an entry)" % n,
                  t("startup_cache/%s/layer" % n), t("startup_cache/%s/baseline" % n), 1.2)
        paired = "startup_cache_paired/%s/pair" % n
        table.add("the same, each start-up beside one of the baseline's in turn, %s entries "
                  "(median ratio of the pairs)" % n, counted(paired, "layer_ms"),
                  counted(paired, "floor_ms"), 1.2, ratio=r.counter(paired, "ratio"))
        table.add("list file parse alone, no index, %s entries (layer column), against the same"
                  % n, t("list_parse/%s/layer" % n), t("startup_cache/%s/baseline" % n))
        table.add("cache start-up speed-up over scan start-up writing the cache files "
                  "(scan / cache)", t("startup_cache/%s/layer" % n),
                  t("startup_scan/%s/layer" % n), invert=True)
    for n in r.sizes("read"):
        table.add("read %s in 64 KiB reads" % n, t("read/%s/layer" % n),
                  t("read/%s/baseline" % n), 1.05)
    open_sizes = r.sizes("open_id")
    for n in open_sizes:
        table.add("open by id, %s entries" % n, t("open_id/%s/layer" % n),
                  t("open_id/%s/baseline" % n), 1.3)
        paired = "open_id_paired/%s/pair" % n
        table.add("the same, each open beside an fopen of its path in turn, %s entries "
                  "(median ratio of the pairs)" % n, counted(paired, "layer_ms"),
                  counted(paired, "floor_ms"), 1.3, ratio=r.counter(paired, "ratio"))
    if len(open_sizes) >= 2:
        table.add("open by id, layer time at %s against %s entries"
                  % (open_sizes[-1], open_sizes[0]),
                  t("open_id/%s/layer" % open_sizes[-1]), t("open_id/%s/layer" % open_sizes[0]))
    for n in r.sizes("url"):
        layer, base = "url/%s/layer" % n, "url/%s/baseline" % n
        table.add("URL body %s" % n, t(layer), t(base), 1.05, peak_text(layer, base, body=True))
        table.value("URL peak memory per body byte", r.counter(layer, "peak_per_body"), 1.05)
    for group, what in (("url_miss", "URL open and close of a new URL (baseline: the same file:// "
                                      "transfer on one reused handle)"),
                        ("url_hit", "URL open and close of a held URL (baseline: a hash map "
                                     "lookup of it)")):
        held = r.sizes(group)
        for n in held:
            table.add("%s, %s contents held" % (what, n), t("%s/%s/layer" % (group, n)),
                      t("%s/%s/baseline" % (group, n)))
        if len(held) >= 2:
            table.add("the same, layer time at %s against %s contents held" % (held[-1], held[0]),
                      t("%s/%s/layer" % (group, held[-1])), t("%s/%s/layer" % (group, held[0])), 2.0)
    for n in r.sizes("url_close"):
        table.add("closing %s held URL contents, the oldest first (baseline: erasing the same "
                  "strings from a hash map and freeing a block each)" % n,
                  t("url_close/%s/layer" % n), t("url_close/%s/baseline" % n))
    for n in r.sizes("url_parallel"):
        table.add("%s distinct URLs of about 1 s each from %s threads, all done (baseline: a "
                  "handle a thread)" % (n, n), t("url_parallel/%s/layer" % n),
                  t("url_parallel/%s/baseline" % n), 1.5)
    for n in r.sizes("audio"):
        layer, base = "audio/%s/layer" % n, "audio/%s/baseline" % n
        table.add("audio reference %s (baseline: 1 MiB read/write into a temporary file, "
                  "renamed)" % n, t(layer), t(base), 0.7, peak_text(layer, base))
        table.value("audio reference %s peak memory, MiB" % n, r.counter(layer, "peak_mib"), 1.0)


def scan_round_rows(r, table):
    """The scan start-up in rounds beside its floors, both shapes, quiet and busy."""
    groups = sorted({n.split("/")[0] for n in r.runs if n.startswith("scan_rounds_")})
    for group in groups:
        shape = group[len("scan_rounds_"):]
        busy = shape.endswith("_busy")
        shape = shape[:-5] if busy else shape
        for n in r.sizes(group):
            name = "%s/%s/rounds" % (group, n)
            what = "%s tree, %s files%s" % (shape, "{:,}".format(int(n)),
                                           ", busy (a CPU-bound process a processor)" if busy else "")

            def side(key):
                v = r.counter(name, key)
                return None if v is None else (v, None, None)

            def ratio(key):
                lo, hi = r.counter(name, key + "_lo"), r.counter(name, key + "_hi")
                return r.counter(name, key), ("" if lo is None else "rounds %.2f-%.2f" % (lo, hi))

            for key, base, label, goal in (
                    ("to_floor", "floor_ms", "parallel floor: 8 threads, getdents64, three blocks "
                     "a file, spliced", 1.5),
                    ("to_walk", "walk_ms", "one-thread d_type walk", 0.5),
                    ("to_one", "one_thread_ms", "HOSTLAYER_SCAN_THREADS=1", 1.05)):
                value, span = ratio(key)
                if value is None:
                    continue
                table.add("scan start-up in rounds, %s (baseline: %s)" % (what, label),
                          side("layer_ms"), side(base), goal, span, ratio=value)


def cold_rows(path, table):
    """The cold cases: each run after a remount, beside the cold d_type walk."""
    with open(path) as f:
        runs = [json.loads(line) for line in f if line.strip()]
    by, iops, reads = {}, {}, {}
    for run in runs:
        if run["case"] == "device":
            iops[(run["shape"], run["files"])] = run["iops"]
            continue
        by.setdefault((run["shape"], run["files"], run["case"]), []).append(run["ms"])
        if run["case"] == "scan" and "reads" in run:
            reads.setdefault((run["shape"], run["files"]), []).append(run["reads"])

    def t(key):
        v = by.get(key)
        return None if not v else (statistics.median(v), min(v), max(v))

    keys = sorted({(s, n) for s, n, _ in by}, key=lambda k: (k[0] != "present", k[1]))
    for shape, n in keys:
        walk = t((shape, n, "walk"))
        what = "%s tree, %s files" % (shape, "{:,}".format(n))
        table.add("COLD scan start-up, %s (baseline: d_type walk cold, one thread)" % what,
                  t((shape, n, "scan")), walk, 0.35)
        table.add("COLD scan start-up against the cold parallel floor, %s (baseline: 8 threads, "
                  "getdents64, three blocks a file)" % what, t((shape, n, "scan")),
                  t((shape, n, "floor")), 1.1)
        if iops.get((shape, n)) and reads.get((shape, n)):
            # The device's limit: the scan's own reads at the rate fio measured.
            limit = statistics.median(reads[(shape, n)]) * 1000.0 / iops[(shape, n)]
            table.add("COLD scan start-up against the device's limit, %s (baseline: its reads "
                      "at %d IOPS, fio 4 KiB random, depth 32)" % (what, iops[(shape, n)]),
                      t((shape, n, "scan")), (limit, limit, limit))
        table.add("COLD scan start-up on the caller's thread alone, %s (baseline: the same walk)"
                  % what, t((shape, n, "scan1")), walk)
        table.add("COLD start-up from the cache files, %s (baseline: the same walk)" % what,
                  t((shape, n, "cache")), walk)
        table.add("COLD start-up from the cache files against the cold scan start-up, %s "
                  "(scan / cache)" % what, t((shape, n, "cache")), t((shape, n, "scan")),
                  invert=True)


def plot(path, title, xlabel, ylabel, series):
    """A log-log line plot of (label, colour, dash, marker, [(x, y)]) series. Every
    label, tick and the legend lie inside the picture; series that meet are told
    apart by their dash and marker, and drawn widest first so none hides another."""
    W, H, L, R, T = 720, 500, 78, 44, 36
    B = 64 + 18 * ((len(series) + 1) // 2)   # room for the axis label and the legend
    xs = [x for *_, pts in series for x, _ in pts]
    ys = [y for *_, pts in series for _, y in pts]
    xlo, xhi = 10 ** math.floor(math.log10(min(xs))), 10 ** math.ceil(math.log10(max(xs)))
    ylo, yhi = nice_below(min(ys)), nice_above(max(ys))

    def X(x):
        return L + (W - L - R) * (math.log10(x) - math.log10(xlo)) / (math.log10(xhi) - math.log10(xlo))

    def Y(y):
        return H - B - (H - T - B) * (math.log10(y) - math.log10(ylo)) / (math.log10(yhi) - math.log10(ylo))

    def label(v):
        return "{:,}".format(int(v)) if v >= 1 else "%g" % v

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'font-family="sans-serif" font-size="13">' % (W, H, W, H),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="%d" y="22" font-size="15">%s</text>' % (L, title)]
    # Over a narrow range every step of a decade gets a tick of its own.
    steps = (1, 2, 5) if yhi / ylo > 30 else (1, 2, 3, 4, 5, 6, 7, 8, 9)
    decade = 10 ** math.floor(math.log10(ylo))
    while decade <= yhi * 1.0001:
        for m in steps:
            y = decade * m
            if y > yhi * 1.0001 or y < ylo * 0.9999:
                continue
            out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="%s"/>'
                       % (L, Y(y), W - R, Y(y), "#c8c8c8" if m == 1 else "#ececec"))
            out.append('<text x="%d" y="%.1f" text-anchor="end"%s>%s</text>'
                       % (L - 6, Y(y) + 4, "" if m == 1 else ' fill="#777"', label(y)))
        decade *= 10
    x = xlo
    while x <= xhi * 1.0001:
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#c8c8c8"/>'
                   % (X(x), T, X(x), H - B))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>'
                   % (X(x), H - B + 18, label(x)))
        x *= 10
    out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="black"/>'
               % (L, T, W - L - R, H - T - B))
    out.append('<text x="%d" y="%d" text-anchor="middle">%s</text>'
               % ((L + W - R) // 2, H - B + 40, xlabel))
    # The unit of the y axis at its top, inside the frame, where the lines
    # of a cost that grows with the size do not pass (a rotated label is
    # lost by some renderers).
    out.append('<rect x="%d" y="%d" width="%d" height="20" fill="white" stroke="none"/>'
               % (L + 1, T + 1, 7 * len(ylabel) + 10))
    out.append('<text x="%d" y="%d">%s</text>' % (L + 6, T + 15, ylabel))
    for i, (name, colour, dash, marker, pts) in enumerate(series):
        # Each later line thinner than the one before: where two meet, the
        # earlier still shows on both sides of the later.
        width = 1.5 + 1.0 * (len(series) - 1 - i)
        line = " ".join("%.1f,%.1f" % (X(px), Y(py)) for px, py in pts)
        out.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="%.1f" '
                   'stroke-opacity="0.85"%s/>'
                   % (line, colour, width, ' stroke-dasharray="%s"' % dash[1] if dash[1] else ""))
        for px, py in pts:
            out.append(marker_svg(marker, X(px), Y(py), colour))
    for i, (name, colour, dash, marker, _) in enumerate(series):
        lx = L + (i % 2) * (W - L - R) // 2
        ly = H - B + 62 + 18 * (i // 2)
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="3"%s/>'
                   % (lx, ly - 4, lx + 30, ly - 4, colour,
                      ' stroke-dasharray="%s"' % dash[1] if dash[1] else ""))
        out.append(marker_svg(marker, lx + 15, ly - 4, colour))
        out.append('<text x="%d" y="%d">%s</text>' % (lx + 38, ly, name))
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")
    print("plot: " + path)


def nice_below(v):
    """The largest of 1, 2 or 5 times a power of ten that is at most v."""
    decade = 10 ** math.floor(math.log10(v))
    return max(decade * m for m in (1, 2, 5) if decade * m <= v * 1.0001)


def nice_above(v):
    """The smallest of 1, 2 or 5 times a power of ten that is at least v."""
    decade = 10 ** math.floor(math.log10(v))
    return min(decade * m for m in (1, 2, 5, 10) if decade * m >= v * 0.9999)


def marker_svg(marker, x, y, colour):
    if marker == "square":
        return '<rect x="%.1f" y="%.1f" width="8" height="8" fill="%s"/>' % (x - 4, y - 4, colour)
    if marker == "triangle":
        return '<polygon points="%.1f,%.1f %.1f,%.1f %.1f,%.1f" fill="%s"/>' % (
            x, y - 5, x - 5, y + 4, x + 5, y + 4, colour)
    if marker == "ring":
        return '<circle cx="%.1f" cy="%.1f" r="4.5" fill="white" stroke="%s" stroke-width="2"/>' % (
            x, y, colour)
    return '<circle cx="%.1f" cy="%.1f" r="4" fill="%s"/>' % (x, y, colour)


def series(r, wanted, keys, scale=1.0):
    found = []
    for name, pattern, colour, dash, marker in wanted:
        pts = [(int(n), r.ms(pattern % n) * scale) for n in keys if r.ms(pattern % n) is not None]
        if pts:
            found.append((name, colour, dash, marker, pts))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--cold")
    parser.add_argument("--svg")
    parser.add_argument("--open-svg")
    parser.add_argument("--markdown")
    args = parser.parse_args()
    # --cold-only before any warm run: the cold table alone.
    runs, errors = load_runs(args.results) if args.results != "-" else ({}, [])
    r = Results(runs)
    table = Table()
    warm_rows(r, table)
    scan_round_rows(r, table)
    if args.cold:
        cold_rows(args.cold, table)
    print_table(table, args.markdown)
    for e in errors:
        print("ERROR " + e)
    # Dash patterns as (name, SVG dasharray); a solid line has none.
    solid, dashed, dotted, dashdot = ("solid", ""), ("dash", "9 5"), ("dot", "2 4"), ("dashdot", "10 4 2 4")
    scan_sizes = r.sizes("scan_dtype")
    points = series(r, [
        ("stat walk: readdir + stat of each", "scan/%s/baseline", "#8c8c8c", solid, "square"),
        ("d_type walk (the floor)", "scan_dtype/%s/baseline", "#222222", solid, "dot"),
        ("d_type walk + 3 blocks a data file", "scan_blocks/%s/baseline", "#2ca02c", dashed, "triangle"),
        ("layer, checking off", "scan_off/%s/layer", "#1f77b4", dotted, "ring"),
        ("layer, checking on", "scan_on/%s/layer", "#d62728", dashdot, "dot")], scan_sizes)
    if args.svg and points and len(scan_sizes) >= 2:
        plot(args.svg, "Scan time against the number of files (median, wall clock)",
             "data files in the tree", "milliseconds per scan", points)
    open_sizes = r.sizes("open_id")
    points = series(r, [
        ("fopen + fclose of the path", "open_id/%s/baseline", "#222222", dashed, "square"),
        ("layer: IDataStream Open + Close by id", "open_id/%s/layer", "#d62728", solid, "dot")],
        open_sizes, scale=1000.0)
    if args.open_svg and points and len(open_sizes) >= 2:
        plot(args.open_svg, "Open by id against the registry size (median, wall clock)",
             "registry entries", "microseconds per open", points)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
