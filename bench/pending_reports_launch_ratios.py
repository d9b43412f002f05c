#!/usr/bin/python3
"""What pending crash reports add to a launch: runs crash_startup_bench's launches with 0, 1 and 4
reports pending (each launch a process of its own, nine of each, interleaved) and prints, for 1 and
4, the ratio of their processor time to that of a launch with none, of the medians and of the
minimums. Pin it to one core:
  taskset -c 5 bench/pending_reports_launch_ratios.py build/rel/bench/crash_startup_bench
"""
import json
import statistics
import subprocess
import sys
import tempfile

program = sys.argv[1] if len(sys.argv) > 1 else "build/rel/bench/crash_startup_bench"
with tempfile.NamedTemporaryFile(suffix=".json") as results:
    subprocess.run(
        [program, "--benchmark_filter=LaunchWithPendingReports", "--benchmark_out_format=json",
         f"--benchmark_out={results.name}", "--benchmark_enable_random_interleaving=true"],
        check=True, capture_output=True)
    runs = json.load(open(results.name))["benchmarks"]
times = {}
for run in runs:
    if run.get("run_type") != "iteration":
        continue
    reports = int(run["run_name"].split("/")[1])
    times.setdefault(reports, []).append(run["real_time"])
none = times[0]
print(f"0 reports: median {statistics.median(none):.1f} ms, min {min(none):.1f} ms "
      f"({len(none)} launches)")
for reports in sorted(times):
    if reports == 0:
        continue
    with_reports = times[reports]
    print(f"{reports} reports: median {statistics.median(with_reports):.1f} ms "
          f"({statistics.median(with_reports) / statistics.median(none):.2f}x), "
          f"min {min(with_reports):.1f} ms ({min(with_reports) / min(none):.2f}x)")
