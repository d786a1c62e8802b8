#!/usr/bin/python3
"""Runs every benchmark against a built tree and writes the table.

Timings are Google Benchmark medians of repetitions run in random
interleaved order within one process, so that library and bare share the
same machine state; instruction counts are callgrind totals of the measured
thread only, which repeat exactly where timings do not; recv calls per frame
come from strace -c. Results go to OUT/results.json and OUT/results.md, and
the table is printed."""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

DETECTION_COUNTS = (0, 10, 300)
# Frames per callgrind / strace run; fewer where a frame costs more.
CALLGRIND_FRAMES = {0: 5000, 10: 2000, 300: 200}
STRACE_FRAMES = {0: 20000, 10: 20000, 300: 5000}
LISTENER_WARM_UP = 200  # frames every --run reads first (listener_bench.cpp)
BUS_OPERATIONS = 200
# Small frames after one frame of about 1.8 MB (listener_bench --run after-big),
# against the same frames alone; the count includes the first frame after the
# big one, which clears what that one wrote.
BIG_FRAME_DETECTION_COUNTS = (0, 10)
BIG_FRAME_FRAMES = 20000
BIG_FRAME_LIMIT = 1.3
BUS_CASES = (("create", "create + close"), ("connect", "connect + disconnect"))


def log(text):
    print("bench: " + text, file=sys.stderr, flush=True)


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


# ---- Google Benchmark --------------------------------------------------------

def gbench(binary, out_json, repetitions, min_time, name="side_by_side"):
    """The side-by-side benchmarks: median over repetitions of each counter."""
    run([binary,
         "--benchmark_filter=" + name,
         "--benchmark_repetitions=%d" % repetitions,
         "--benchmark_enable_random_interleaving=true",
         "--benchmark_min_time=%g" % min_time,
         "--benchmark_report_aggregates_only=true",
         "--benchmark_out_format=json",
         "--benchmark_out=" + out_json],
        stdout=subprocess.DEVNULL)
    with open(out_json) as f:
        data = json.load(f)
    medians = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            # "BM_side_by_side/10/real_time" -> "10"
            key = b["run_name"].split("/")[1]
            medians[key] = b
    return medians


# ---- callgrind -------------------------------------------------------------------

def callgrind_total(argv, workdir, keep=None):
    """Instructions collected, and those of them spent in memset."""
    out = os.path.join(workdir, "callgrind.out")
    run(["valgrind", "--tool=callgrind", "--collect-atstart=no", "--callgrind-out-file=" + out]
        + argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = None
    with open(out) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                total = int(line.split()[1])
    memset = 0
    if shutil.which("callgrind_annotate"):
        annotated = subprocess.run(["callgrind_annotate", "--threshold=100", out],
                                   capture_output=True, text=True).stdout
        for line in annotated.splitlines():
            match = re.match(r"\s*([\d,]+) .*memset", line)
            if match:
                memset += int(match.group(1).replace(",", ""))
    if keep:
        shutil.move(out, keep)
    else:
        os.unlink(out)
    return total, memset


# ---- strace -------------------------------------------------------------------------

def recv_calls(argv, workdir):
    out = os.path.join(workdir, "strace.out")
    run(["strace", "-f", "-c", "-e", "trace=recvfrom,recvmsg,recv", "-o", out] + argv,
        stdout=subprocess.DEVNULL)
    calls = 0
    with open(out) as f:
        for line in f:
            fields = line.split()
            if fields and fields[-1] in ("recvfrom", "recvmsg", "recv"):
                calls += int(fields[3])
    os.unlink(out)
    return calls


# ---- the machine ---------------------------------------------------------------------

def machine():
    model = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem_kib = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal:"):
                mem_kib = int(line.split()[1])
    os_name = ""
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    os_name = line.split("=", 1)[1].strip().strip('"')
    virt = ""
    try:
        virt = subprocess.run(["systemd-detect-virt"], capture_output=True, text=True).stdout.strip()
    except OSError:
        pass
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return {
        "cpu": model, "cpus": os.cpu_count(), "memory_gib": round(mem_kib / 2**20, 1),
        "kernel": platform.release(), "os": os_name, "virtualization": virt or "unknown",
        "machine": platform.machine(), "compiler": compiler,
    }


# ---- the table --------------------------------------------------------------------------

# What pexor-client -t may hold at its peak at 100 frames/s.
PACED_PEAK_LIMIT_KIB = 4096


def ratio(a, b):
    return a / b if b else float("nan")


def fmt_ratio(r, limit=None):
    text = "%.4f" % r
    if limit is not None and r > limit:
        text += " (above %.2f)" % limit
    return text


def cell(row, key, form="%.0f", limit=None):
    """A table cell from row[key]: a ratio against `limit`, or as `form`
    puts it; n/a where it was not measured (no valgrind, no strace)."""
    if key not in row:
        return "n/a"
    return fmt_ratio(row[key], limit) if limit is not None else form % row[key]


def table(results):
    lines = []
    m = results["machine"]
    lines.append("Measured %s on %s (%d CPUs, %s GiB, %s, %s, virtualization: %s), %s."
                 % (results["date"], m["cpu"], m["cpus"], m["memory_gib"], m["os"], m["kernel"],
                    m["virtualization"], m["compiler"]))
    lines.append("")
    lines.append("### Listener against the bare loop (per frame)")
    lines.append("")
    lines.append("| detections | instr. ratio | instr. ratio without memset | time ratio | CPU-time ratio "
                 "| instr. listener | instr. bare | ns listener | ns bare | recv/frame listener "
                 "| recv/frame bare |")
    lines.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row in results["listener"]:
        lines.append("| %d | %s | %s | %.3f | %.3f | %s | %s | %.0f | %.0f | %s | %s |" % (
            row["detections"],
            cell(row, "ir_ratio", limit=1.03),
            cell(row, "ir_nomemset_ratio", "%.4f"),
            row["time_ratio"], row["cpu_ratio"],
            cell(row, "ir_listener"), cell(row, "ir_bare"),
            row["ns_listener"], row["ns_bare"],
            cell(row, "recv_listener", "%.3f"), cell(row, "recv_bare", "%.3f")))
    lines.extend(big_frame_table(results))
    lines.append("")
    lines.append("### Bus operations against bare sd-bus (per operation, client side)")
    lines.append("")
    lines.append("| operation | instr. ratio | time ratio | CPU-time ratio | instr. library "
                 "| instr. bare | us library | us bare |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for row in results["bus"]:
        lines.append("| %s | %s | %.3f | %.3f | %s | %s | %.0f | %.0f |" % (
            row["label"],
            cell(row, "ir_ratio", limit=1.05),
            row["time_ratio"], row["cpu_ratio"],
            cell(row, "ir_lib"), cell(row, "ir_bare"),
            row["us_lib"], row["us_bare"]))
    e2e = results.get("e2e")
    if e2e:
        t = e2e["throughput"]
        ref = t["listener"]
        lines.append("")
        lines.append("### pexor-client end to end against pexor-sim --fps 0 --detections %d "
                     "(%d frames per run, median of %d interleaved runs)"
                     % (e2e["detections"], e2e["frames"], e2e["rounds"]))
        lines.append("")
        lines.append("| program | frames/s | detections/s | frames/s ratio to listener "
                     "| CPU us/frame | CPU ratio to listener |")
        lines.append("|---|---:|---:|---:|---:|---:|")
        for name, label in (("listener", "listener alone (pexor-bench-listen)"),
                            ("client_file", "pexor-client -t"),
                            ("client_logger", "pexor-client, logger path (logger_level 0)")):
            r = t[name]
            lines.append("| %s | %.0f | %.0f | %.3f | %.2f | %.2f |" % (
                label, r["frames_per_s"], r["detections_per_s"],
                ratio(r["frames_per_s"], ref["frames_per_s"]), r["cpu_us_per_frame"],
                ratio(r["cpu_us_per_frame"], ref["cpu_us_per_frame"])))
        mem = e2e.get("memory")
        if mem:
            lines.append("")
            lines.append("### pexor-client -t memory over %d frames of %d detections"
                         % (mem["frames"], e2e["detections"]))
            lines.append("")
            lines.append("| peak RSS (VmHWM) | RSS at frame %d | RSS at frame %d | growth |"
                         % (mem["early_frame"], mem["last_frame"]))
            lines.append("|---:|---:|---:|---:|")
            lines.append("| %d KiB | %d KiB | %d KiB | %+d KiB |" % (
                mem["peak_rss_kib"], mem["early_rss_kib"], mem["last_rss_kib"],
                mem["last_rss_kib"] - mem["early_rss_kib"]))
        paced = e2e.get("paced")
        if paced:
            clients = paced["clients"]
            lines.append("")
            lines.append("### pexor-client -t peak memory at %d frames/s, %d detections per frame "
                         "(%d frames per run, median of %d runs in turns)"
                         % (paced["fps"], e2e["detections"], paced["frames"], paced["rounds"]))
            lines.append("")
            lines.append("| build | peak RSS (VmHWM) | ratio to baseline | runs | needs |")
            lines.append("|---|---:|---:|---|---|")
            base = clients.get("baseline")
            for name in ("client", "baseline"):
                c = clients.get(name)
                if not c:
                    continue
                lines.append("| %s | %d KiB%s | %s | %s | %s |" % (
                    "this build" if name == "client" else "baseline (%s)" % c["path"],
                    c["peak_kib"], " (above %d)" % PACED_PEAK_LIMIT_KIB if c["peak_kib"] > PACED_PEAK_LIMIT_KIB else "",
                    "%.3f" % ratio(c["peak_kib"], base["peak_kib"]) if base else "n/a",
                    ", ".join("%d" % p for p in c["peaks_kib"]),
                    ", ".join(c["needed"]) if c["needed"] is not None else "n/a"))
    lines.append("")
    lines.append("Ratios are library / bare (or client / listener alone); below 1 means the library "
                 "is cheaper. Instructions: callgrind, user space, the measuring thread only "
                 "(not the writer thread, the service thread or dbus-daemon). Times: median over "
                 "%d repetitions, run in random order, each repetition alternating library and bare "
                 "batch by batch; CPU time is the measuring thread's. \"Without memset\": callgrind "
                 "counts every byte of memset's rep stosb as one instruction; this column leaves "
                 "all memset out of both sides."
                 % results.get("repetitions", 0))
    notes = results.get("notes")
    if notes:
        lines.append("")
        for n in notes:
            lines.append("- " + n)
    return "\n".join(lines) + "\n"


def big_frame_table(results):
    rows = results.get("big_frame")
    if not rows:
        return []
    lines = ["", "### Small frames after one big frame (%d frames after one of %s bytes, per frame)"
             % (BIG_FRAME_FRAMES, "{:,}".format(results.get("big_frame_bytes", 0))), ""]
    lines.append("| detections | instr. ratio | time ratio | CPU-time ratio | instr. after big "
                 "| instr. alone | ns after big | ns alone |")
    lines.append("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for row in rows:
        lines.append("| %d | %s | %s | %s | %s | %s | %.0f | %.0f |" % (
            row["detections"],
            cell(row, "ir_ratio", limit=BIG_FRAME_LIMIT),
            fmt_ratio(row["time_ratio"], BIG_FRAME_LIMIT), fmt_ratio(row["cpu_ratio"], BIG_FRAME_LIMIT),
            cell(row, "ir_after_big"),
            cell(row, "ir_alone"),
            row["ns_after_big"], row["ns_alone"]))
    return lines


def big_frame_rows(listener, out, work, repetitions, min_time, have_valgrind):
    """The listener on small frames after one big frame, against the same frames alone."""
    log("small frames after one big frame: timings (side by side, interleaved repetitions)")
    medians = gbench(listener, os.path.join(out, "big_frame_gbench.json"), repetitions, min_time,
                     name="big_frame_then_small")
    rows = []
    for d in BIG_FRAME_DETECTION_COUNTS:
        m = medians[str(d)]
        row = {"detections": d, "ns_after_big": m["after_big_ns"], "ns_alone": m["alone_ns"],
               "time_ratio": m["ratio"], "cpu_ratio": m["cpu_ratio"]}
        if have_valgrind:
            log("small frames after one big frame: instructions, %d detections" % d)
            for impl, key in (("after-big", "after_big"), ("listener", "alone")):
                total, _ = callgrind_total(
                    [listener, "--run", impl, str(d), str(BIG_FRAME_FRAMES)], work,
                    keep=os.path.join(out, "callgrind.big_frame.%s.%d" % (key, d)))
                row["ir_" + key] = total / BIG_FRAME_FRAMES
            row["ir_ratio"] = ratio(row["ir_after_big"], row["ir_alone"])
        rows.append(row)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--repetitions", type=int, default=20)
    parser.add_argument("--min-time", type=float, default=0.5)
    parser.add_argument("--e2e-frames", type=int, default=200000)
    parser.add_argument("--e2e-rounds", type=int, default=5)
    parser.add_argument("--memory-frames", type=int, default=1000000)
    parser.add_argument("--paced-frames", type=int, default=500)
    parser.add_argument("--baseline-client", help="another build's pexor-client for the paced run")
    parser.add_argument("--skip-e2e", action="store_true")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="pexor-bench-")
    bench_dir = os.path.join(args.build, "bench")
    listener = os.path.join(bench_dir, "listener_bench")
    bus = os.path.join(bench_dir, "bus_bench")
    have_valgrind = shutil.which("valgrind") is not None
    have_strace = shutil.which("strace") is not None
    notes = []
    if not have_valgrind:
        notes.append("valgrind is not installed: no instruction counts.")
    if not have_strace:
        notes.append("strace is not installed: no recv counts.")
    results = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
               "machine": machine(), "notes": notes}
    results["repetitions"] = args.repetitions
    started = time.monotonic()

    log("listener timings (side by side, interleaved repetitions)")
    medians = gbench(listener, os.path.join(args.out, "listener_gbench.json"),
                     args.repetitions, args.min_time)
    rows = []
    for d in DETECTION_COUNTS:
        m = medians[str(d)]
        row = {"detections": d, "ns_listener": m["listener_ns"], "ns_bare": m["bare_ns"],
               "time_ratio": m["ratio"], "cpu_ratio": m["cpu_ratio"],
               "cpu_ns_listener": m["listener_cpu_ns"], "cpu_ns_bare": m["bare_cpu_ns"]}
        if have_valgrind:
            log("listener instructions, %d detections" % d)
            frames = CALLGRIND_FRAMES[d]
            for impl in ("listener", "bare"):
                total, memset = callgrind_total(
                    [listener, "--run", impl, str(d), str(frames)], work,
                    keep=os.path.join(args.out, "callgrind.listener.%s.%d" % (impl, d)))
                row["ir_" + impl] = total / frames
                row["ir_nomemset_" + impl] = (total - memset) / frames
            row["ir_ratio"] = ratio(row["ir_listener"], row["ir_bare"])
            row["ir_nomemset_ratio"] = ratio(row["ir_nomemset_listener"], row["ir_nomemset_bare"])
        if have_strace:
            log("listener recv calls, %d detections" % d)
            frames = STRACE_FRAMES[d]
            for impl in ("listener", "bare"):
                row["recv_" + impl] = recv_calls(
                    [listener, "--run", impl, str(d), str(frames)], work) / (frames + LISTENER_WARM_UP)
        rows.append(row)
    results["listener"] = rows
    results["big_frame"] = big_frame_rows(listener, args.out, work, args.repetitions, args.min_time,
                                          have_valgrind)
    results["big_frame_bytes"] = int(subprocess.run(
        [listener, "--big-frame-bytes"], check=True, capture_output=True, text=True).stdout)

    log("bus timings (side by side, interleaved repetitions)")
    medians = gbench(bus, os.path.join(args.out, "bus_gbench.json"), args.repetitions, args.min_time)
    rows = []
    for op, label in BUS_CASES:
        m = medians[op]
        row = {"operation": op, "label": label, "us_lib": m["lib_us"], "us_bare": m["bare_us"],
               "time_ratio": m["ratio"], "cpu_ratio": m["cpu_ratio"],
               "cpu_us_lib": m["lib_cpu_us"], "cpu_us_bare": m["bare_cpu_us"]}
        if have_valgrind:
            log("bus instructions, %s" % label)
            for impl in ("lib", "bare"):
                total, _ = callgrind_total(
                    [bus, "--run", impl, op, str(BUS_OPERATIONS)], work,
                    keep=os.path.join(args.out, "callgrind.bus.%s.%s" % (impl, op)))
                row["ir_" + impl] = total / BUS_OPERATIONS
            row["ir_ratio"] = ratio(row["ir_lib"], row["ir_bare"])
        rows.append(row)
    results["bus"] = rows

    if not args.skip_e2e:
        log("end to end and memory")
        e2e = subprocess.run(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e.py"),
             "--build", args.build, "--frames", str(args.e2e_frames), "--rounds", str(args.e2e_rounds),
             "--memory-frames", str(args.memory_frames), "--paced-frames", str(args.paced_frames)]
            + (["--baseline-client", args.baseline_client] if args.baseline_client else []),
            check=True, stdout=subprocess.PIPE, text=True).stdout
        results["e2e"] = json.loads(e2e)

    shutil.rmtree(work, ignore_errors=True)
    results["seconds"] = round(time.monotonic() - started)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    text = table(results)
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(text)
    print(text, end="")
    log("done in %d s; results in %s" % (results["seconds"], args.out))


if __name__ == "__main__":
    main()
