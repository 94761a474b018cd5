"""Turns hyperfine's JSON into the benchmark's markdown table.

Ratios are of medians. A forced run cannot avoid the 1 ms pause and one start
of /bin/true by its child, so its excess is measured over that floor.
"""
import json
import statistics
import sys

PAUSE = 1e-3
TARGETS = {
    "skip, default build": ("within 15% of /bin/true", lambda r: r <= 1.15),
    "skip, static build": ("below /bin/true", lambda r: r < 1.0),
}

kernel, rounds = sys.argv[1], sys.argv[2:]
times = {}
for path in rounds:
    for result in json.load(open(path))["results"]:
        times.setdefault(result["command"], []).extend(result["times"])
order = ["/bin/true", "skip, default build", "skip, static build",
         "forced, default build", "forced, static build"]
median = {name: statistics.median(times[name]) for name in order}
floor = median["/bin/true"]
runs = len(times["/bin/true"])

print(f"Medians of {runs} runs of each command in {len(rounds)} rounds, "
      f"kernel {kernel}.\n")
print("| command | median | vs /bin/true | target | excess over unavoidable |")
print("|---|---:|---:|---|---:|")
for name in order:
    ratio = median[name] / floor
    target = ""
    if name in TARGETS:
        text, met = TARGETS[name]
        target = f"{text}: {'met' if met(ratio) else 'MISSED'}"
    excess = ""
    if name.startswith("forced"):
        unavoidable = PAUSE + floor
        excess = (f"{(median[name] - unavoidable) * 1e3:+.3f} ms over "
                  f"{unavoidable * 1e3:.3f} ms")
    print(f"| {name} | {median[name] * 1e3:.3f} ms | {ratio:.2f} | {target} | {excess} |")
