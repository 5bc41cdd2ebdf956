#!/usr/bin/env bash
# The reference results of this machine in results/, and the table of
# results/README.md over every machine's file there:
#   bash bench/reference.sh NAME [BUILD_DIR]
#   bash bench/reference.sh --table          (the table alone, from the files)
# NAME names the machine (results/NAME.json, results/block-bench/NAME.json);
# BUILD_DIR is a release build (default build/release). Each timed program
# holds /tmp/vantor-perf.lock for its own run only, pinned one thread a core.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || [ $# -gt 2 ] || ! [[ $1 =~ ^([A-Za-z0-9._+][A-Za-z0-9._+-]*|--table)$ ]]; then
  echo "usage: bash bench/reference.sh NAME [BUILD_DIR]   (NAME: letters, digits, . _ + -)" >&2
  echo "       bash bench/reference.sh --table" >&2
  exit 1
fi
name=$1
if [ "$name" != --table ]; then
  build=${2:-build/release}
  for program in "$build/vantor-bench" "$build/vantor-block-bench"; do
    [ -x "$program" ] || { echo "reference.sh: no $program; build the release preset" >&2; exit 1; }
  done
  export OMP_PROC_BIND=close OMP_PLACES=cores
  lock=/tmp/vantor-perf.lock
  mkdir -p results/block-bench
  # Written beside the file and renamed when complete: an interrupted run
  # leaves the last reference as it was.
  bench=results/$name.json
  flock "$lock" "$build/vantor-bench" --repeats 5 --json "$bench.partial" >/dev/null
  mv "$bench.partial" "$bench"
  blocks=results/block-bench/$name.json
  flock "$lock" "$build/vantor-block-bench" --benchmark_format=json \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true >"$blocks.partial"
  mv "$blocks.partial" "$blocks"
fi

# The table between the README's markers, from the files alone.
python3 - results <<'PY'
import glob, json, os, re, sys

WIDTH = {"AVX3_SPR": 512, "AVX3_ZEN4": 512, "AVX3_DL": 512, "AVX3": 512, "AVX2": 256,
         "SSE4": 128, "SSSE3": 128, "SSE2": 128, "NEON": 128, "NEON_BF16": 128,
         "SVE_256": 256, "SVE2_128": 128}
VARIANTS = ["plain OpenMP loop", "vantor, default blocks", "vantor, best blocks"]

def cell(fig):
    return "%.0f ± %.0f" % (fig["median"], fig["spread"]) if fig else "-"

rows = []
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.json"))):
    d = json.load(open(path))
    c, p, r = d["context"], d["parameters"], d["results"]
    target = c.get("kernel_target") or "?"
    width = WIDTH.get(target, "scalable" if str(target).startswith("SVE") else "?")
    byname = {v["name"]: v["throughput"] for v in r["variants"]}
    name = os.path.splitext(os.path.basename(path))[0]
    roof = r.get("memory", {}).get("roofline")
    load = c.get("load_average") or {}
    start, end = (load.get("start") or [None])[0], (load.get("end") or [None])[0]
    # A machine busier than its CPUs makes figures that do not stand for it.
    busy = any(x is not None and x > c["cpu"]["logical_cpus"] for x in (start, end))
    rows.append("| [%s](%s.json) | %s, %s cores | %s (%s bit) | %s | %s | %s threads, %s | %s | %s | %s%s | %s |" % (
        name, name, c["cpu"]["model"], c["cpu"]["cores"], target, width,
        c["build"]["compiler"], c["openmp"]["runtime"], p["threads"],
        "×".join(str(n) for n in p["grid"]),
        " / ".join(cell(byname.get(v)) for v in VARIANTS), cell(roof),
        "%s → %s" % (start, end), " (busier than its CPUs: not a reference)" if busy else "",
        "%s, %s" % (c["date_utc"][:10], c["vantor_version"])))
head = ("| machine | CPU | kernel target (vector width) | compiler | runtime | run | "
        "MPoints/s: plain loop / default blocks / best blocks | roofline | load average | "
        "date, version |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n")
# vantor-block-bench: the median of each benchmark's points per second.
blocks = []
names = []
for path in sorted(glob.glob(os.path.join(sys.argv[1], "block-bench", "*.json"))):
    d = json.load(open(path))
    medians = {}
    for b in d["benchmarks"]:
        if b.get("aggregate_name") == "median" and "items_per_second" in b:
            name = b["run_name"]
            medians[name] = b["items_per_second"] / 1e6
            if name not in names:
                names.append(name)
    c = d["context"]
    load = (c.get("load_avg") or [None])[0]
    busy = load is not None and load > c.get("num_cpus", 0)
    blocks.append((os.path.splitext(os.path.basename(path))[0], c.get("kernel", "?"), medians,
                   "%s%s" % (load, " (busier than its CPUs: not a reference)" if busy else "")))
head += "\n".join(rows) + "\n\n"
head += ("vantor-block-bench, the median of 5 repetitions in MPoints/s:\n\n| machine | kernel | " +
         " | ".join("`%s`" % n for n in names) + " | load average |\n|---|---|" +
         "---|" * len(names) + "---|\n")
head += "\n".join("| [%s](block-bench/%s.json) | %s | %s | %s |" % (
    m, m, k, " | ".join("%.0f" % med[n] if n in med else "-" for n in names), load)
    for m, k, med, load in blocks) + "\n"
readme = os.path.join(sys.argv[1], "README.md")
text = open(readme).read()
new = re.sub(r"(<!-- table -->\n).*?(<!-- end of table -->)",
             lambda m: m.group(1) + head + m.group(2), text, flags=re.S)
if new == text and "<!-- table -->" not in text:
    sys.exit("reference.sh: results/README.md has no <!-- table --> marker")
open(readme, "w").write(new)
PY
if [ "$name" = --table ]; then
  echo "reference.sh: results/README.md written"
else
  echo "reference.sh: $bench, $blocks and results/README.md written"
fi
