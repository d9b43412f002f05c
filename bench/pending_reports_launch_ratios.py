#!/usr/bin/python3
"""What pending crash reports add to a launch: runs crash_startup_bench's launches with 0, 1 and 4
reports pending (each launch a process of its own, fifteen of each, interleaved) and prints, for 1
and 4, the ratio of their processor time to that of a launch with none, of the medians and of the
minimums; then the reports' own work, the product's against its floor's (each a process of its
own, fifteen of each), for 1 and 4 reports. Pin it to one core:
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
        [program, "--benchmark_filter=LaunchWithPendingReports|ProcessPendingReports",
         "--benchmark_out_format=json", f"--benchmark_out={results.name}",
         "--benchmark_enable_random_interleaving=true"],
        check=True, capture_output=True)
    runs = json.load(open(results.name))["benchmarks"]
times = {}
for run in runs:
    if run.get("run_type") != "iteration":
        continue
    name, reports = run["run_name"].split("/")[:2]
    times.setdefault(name, {}).setdefault(int(reports), []).append(run["real_time"])


def ratios(label, values, base):
    return (f"{label}: median {statistics.median(values):.1f} ms "
            f"({statistics.median(values) / statistics.median(base):.2f}x), "
            f"min {min(values):.1f} ms ({min(values) / min(base):.2f}x)")


launches = times["LaunchWithPendingReports"]
none = launches[0]
print(f"launch, 0 reports: median {statistics.median(none):.1f} ms, min {min(none):.1f} ms "
      f"({len(none)} launches)")
for reports in sorted(launches):
    if reports:
        print(ratios(f"launch, {reports} reports", launches[reports], none))
project = times.get("ProcessPendingReports_Project", {})
floor = times.get("ProcessPendingReports_Floor", {})
for reports in sorted(project):
    if reports in floor:
        print(f"floor, {reports} reports: median {statistics.median(floor[reports]):.1f} ms, "
              f"min {min(floor[reports]):.1f} ms")
        print(ratios(f"product, {reports} reports", project[reports], floor[reports]))
