"""Turns raw.json into results.md and results.png. Also runs alone: report.py RESULTS_DIR."""
import json
import os
import statistics
import sys


def stats(values):
    values = sorted(v for v in values if v is not None and v >= 0)
    if not values:
        return None
    return {"median": statistics.median(values), "min": values[0], "max": values[-1], "n": len(values)}


def fmt(s, unit="", digits=0):
    if not s:
        return "n/a"
    f = f"{{:.{digits}f}}"
    return f"{f.format(s['median'])}{unit} ({f.format(s['min'])}–{f.format(s['max'])}, n={s['n']})"


def col(results, key):
    return [r.get(key, -1) for r in (results or [])]


def percentile(values, share):
    values = sorted(v for v in values if v is not None and v >= 0)
    return values[int(share * (len(values) - 1))] if values else None


def step_text(values):
    s = stats(values)
    if not s:
        return "n/a"
    return f"median {s['median']:.0f}, p95 {percentile(values, 0.95):.0f}, slowest {s['max']:.0f} (n={s['n']})"


def step_target(name, values, limit):
    s = stats(values)
    if not s:
        return f"| {name} | n/a | ≤ {limit} ms | not measured |"
    return f"| {name} | {s['median']:.0f} ms | ≤ {limit} ms | {'met' if s['median'] <= limit else 'not met'} |"


def ratio_line(name, ours, floor, limit):
    if not ours or not floor or floor["median"] <= 0:
        return f"| {name} | n/a | n/a | not measured |"
    ratio = ours["median"] / floor["median"]
    return f"| {name} | {ratio:.2f}× | ≤ {limit:.2f}× | {'met' if ratio <= limit else 'not met'} |"


def cameras_rows(cameras, size):
    """One camera, then several side by side, in the same run."""
    if not cameras:
        return []
    one, several, count = cameras["one"], cameras["several"], cameras["cameras"]
    cpu_one, cpu_several = stats(one["cpu_1x_pct"]), stats(several["cpu_1x_pct"])
    lines = [f"### {count} cameras side by side, {size}, against one camera", "",
             "| figure | one camera | " + f"{count} cameras | target |", "| --- | --- | --- | --- |"]
    if cpu_one and cpu_several:
        ratio = cpu_several["median"] / cpu_one["median"]
        lines.append(f"| CPU at 1x | {fmt(cpu_one, ' %')} | {fmt(cpu_several, ' %')} ({ratio:.2f}× one camera's) | "
                     f"≤ 4.4× ({'met' if ratio <= 4.4 else 'not met'}) |")
    lines.append(f"| frames drawn per second, each tile | {fmt(stats(one['drawn_fps_per_tile']), '', 1)} | "
                 f"{fmt(stats(several['drawn_fps_per_tile']), '', 1)} | 30 |")
    dropped = several["dropped_pct_per_tile"]
    lines.append(f"| dropped as late, each tile | {fmt(stats(one['dropped_pct_per_tile']), ' %', 1)} | "
                 f"{fmt(stats(dropped), ' %', 1)} | none ({'met' if dropped and max(dropped) == 0 else 'not met'}) |")
    lines.append(f"| skew between the tiles' frames over 10 s, median of the runs | — | median "
                 f"{fmt(stats(several['skew_median_ms']), ' ms', 1)}, worst {fmt(stats(several['skew_worst_ms']), ' ms', 1)} "
                 f"| under a frame (33 ms) |")
    lines.append(f"| \"+ 10s\" until every tile shows its new frame | {fmt(stats(one['jump_ms']), ' ms')} | "
                 f"{fmt(stats(several['jump_ms']), ' ms')} | |")
    return lines + [""]


def stepback_rows(stepback, size):
    """Stepping back with the key held, the memory it takes, and a drag of the timeline, paused."""
    if not stepback:
        return []
    shown = [share for share in stepback["held_shown_pct"] if share >= 0]
    lines = [f"### \"|<\" held down, and a drag of the timeline, {size}", "",
             "| figure | value | target |", "| --- | --- | --- |",
             f"| presses in each second of 10 s, at 30 a second | {fmt(stats(stepback['held_presses_per_s']), '', 1)} | |",
             f"| of them, those that showed a new frame, each second | {fmt(stats(shown), ' %', 1)}"
             f" (worst second {min(shown):.1f} %) | every one |" if shown else "| presses that showed a new frame | — | |",
             f"| resident memory before, and at the peak while stepping back through 10 s | "
             f"{fmt(stats(stepback['resident_before_mib']), ' MiB')} → {fmt(stats(stepback['resident_peak_mib']), ' MiB')}"
             f" | kept frames ≤ 256 MiB |",
             f"| distinct frames shown per second, dragging the timeline across 10 s, paused | "
             f"{fmt(stats(stepback['scrub_frames_per_s']), '', 1)} | none yet |"]
    return lines + [""]


def write(data, results_dir):
    m = data["machine"]
    lines = ["# Benchmark results", "",
             f"Machine: {m['cpu']}, {m['cores']} cores, {m['memory_gib']} GiB, {m['os']} (kernel {m['kernel']}), "
             f"GStreamer {m['gstreamer']}; load average at start {m['load_at_start']:.2f}.", "",
             f"{data['runs']} runs per figure; CPU is % of one core over {data['cpu_seconds_per_run']} s per run "
             f"({data['runs'] * data['cpu_seconds_per_run']:g} s in all, after 1 s to settle each time), median "
             f"(min–max). Everything on loopback under Xvfb (software GL).", ""]
    if "steps_merged" in data:
        lines += [data["steps_merged"], ""]
    chart = {}
    for size, d in data["sizes"].items():
        p, f = d.get("player") or {}, d.get("floor") or {}
        ext = {k: d.get(k) or [] for k in ("player_external", "gst_launch", "gst_play", "ffplay", "ffmpeg")}
        lines += [f"## {size}, 30 frames/s", "",
                  "| figure | our player | floor, in process (same chain, same window size) | gst-launch-1.0 (floor) | gst-play-1.0 | ffplay | ffmpeg |",
                  "|---|---|---|---|---|---|---|"]
        pe = ext["player_external"]
        lines.append("| start-up: process start → window mapped (ms) | " + fmt(stats(col(pe, "map_ms"))) +
                     " | n/a | " + " | ".join(fmt(stats(col(ext[k], "map_ms"))) for k in ("gst_launch", "gst_play", "ffplay")) +
                     " | no window |")
        lines.append("| first frame: click on play → first frame in the window (ms) | " +
                     fmt(stats(p.get("first_frame_ms", []))) + " | " + fmt(stats(f.get("first_frame_ms", []))) +
                     " | no play button | no play button | no play button | no play button |")
        lines.append("| first frame: process start → first frame (ms) | " + fmt(stats(col(pe, "frame_ms"))) + " | n/a | " +
                     " | ".join(fmt(stats(col(ext[k], "frame_ms"))) for k in ("gst_launch", "gst_play", "ffplay", "ffmpeg")) + " |")
        no_seek = " | can't: no seek control | can't: keyboard on a terminal only | not measured: its seek key gives no frame mark to time against | can't: no seek control |"
        lines.append("| seek \"+ 10s\" → first new frame at the sink (ms) | " + fmt(stats(p.get("seek_jump_ms", []))) + " | " +
                     fmt(stats(f.get("seek_jump_ms", []))) + no_seek)
        lines.append("| typed date-time + Return → first new frame at the sink (ms) | " + fmt(stats(p.get("seek_absolute_ms", []))) +
                     " | " + fmt(stats(f.get("seek_absolute_ms", []))) + no_seek)
        lines.append("| a click on the timeline, half a GOP past a key frame → first new frame at the sink (ms) | " +
                     fmt(stats(p.get("seek_timeline_ms", []))) + " | " + fmt(stats(f.get("seek_timeline_ms", []))) +
                     " | no timeline | no timeline | no timeline | no timeline |")
        lines.append("| speed 1 → 2: until frames arrive at 2x, ±10 % (ms) | " + fmt(stats(p.get("rate_change_ms", []))) + " | " +
                     fmt(stats(f.get("rate_change_ms", []))) + " | can't | can't: keyboard on a terminal only | can't | can't |")
        lines.append("| CPU at 1x (% of one core) | " + fmt(stats(p.get("cpu_1x_pct", [])), "", 1) + " in process; " +
                     fmt(stats(col(pe, "cpu_pct")), "", 1) + " as its own process | " + fmt(stats(f.get("cpu_1x_pct", [])), "", 1) + " | " +
                     " | ".join(fmt(stats(col(ext[k], "cpu_pct")), "", 1) for k in ("gst_launch", "gst_play", "ffplay", "ffmpeg")) + " |")
        lines.append("| frames drawn per second at 1x, and % dropped as late, in the CPU window | " +
                     fmt(stats(p.get("drawn_fps_1x", [])), " fps", 1) + "; " + fmt(stats(p.get("dropped_pct_1x", [])), " %", 1) +
                     " | " + fmt(stats(f.get("drawn_fps_1x", [])), " fps", 1) + "; " + fmt(stats(f.get("dropped_pct_1x", [])), " %", 1) +
                     " | not read | not read | not read | not read |")
        for action, key in (("\"+ 10s\"", "jump"), ("typed date-time", "typed"), ("speed 1 → 2", "speed")):
            lines.append(f"| frames drawn per second in the 3 s after {action}, and frames dropped as late | " +
                         fmt(stats(p.get(f"drawn_fps_after_{key}", [])), " fps", 1) + "; " +
                         fmt(stats(p.get(f"dropped_after_{key}", [])), "", 0) + " | " +
                         fmt(stats(f.get(f"drawn_fps_after_{key}", [])), " fps", 1) + "; " +
                         fmt(stats(f.get(f"dropped_after_{key}", [])), "", 0) + " | can't | can't | can't | can't |")
        redraw = step_text(f.get("redraw_ms", [])) + " (the sink taking a frame already decoded: the call's duration)"
        for name, key in (("\">\\|\"", "step_forward_ms"), ("\"\\|<\"", "step_backward_ms")):
            lines.append(f"| frame step {name} from paused: press → the frame at the sink (ms) | " +
                         step_text(p.get(key, [])) + " | " + redraw + " | can't | can't | can't | can't |")
        lines.append("| CPU at 8x \"Intra\" (% of one core) | " + fmt(stats(p.get("cpu_8x_intra_pct", [])), "", 1) +
                     " | " + fmt(stats(f.get("cpu_8x_intra_pct", [])), "", 1) + " | can't | can't | can't | can't |")
        lines.append("| position rate reached at 8x \"Intra\" | " + fmt(stats(p.get("rate_8x_intra", [])), "x", 2) + " | " +
                     fmt(stats(f.get("rate_8x_intra", [])), "x", 2) + " | | | | |")
        lines.append("| peak resident memory (MB) | " + fmt(stats([v / 1024 for v in col(pe, "peak_rss_kib")]), "", 0) +
                     " as its own process | " + fmt({"median": f.get("peak_rss_kib", -1) / 1024, "min": f.get("peak_rss_kib", -1) / 1024,
                                                     "max": f.get("peak_rss_kib", -1) / 1024, "n": 1} if f else None) + " (harness process) | " +
                     " | ".join(fmt(stats([v / 1024 for v in col(ext[k], "peak_rss_kib")])) for k in ("gst_launch", "gst_play", "ffplay", "ffmpeg")) + " |")
        cad = stats(p.get("cadence_ms", []))
        if cad:
            values = sorted(p["cadence_ms"])
            worst = max(abs(v - 100) for v in values)
            p95 = values[int(0.95 * (len(values) - 1))]
            lines.append(f"| position label cadence at 1x (ms) | median {cad['median']:.1f}, p95 {p95:.1f}, "
                         f"worst off 100 ms by {worst:.1f} (n={cad['n']}) | n/a | n/a | n/a | n/a | n/a |")
        ceilings = p.get("ceilings")
        if ceilings:
            text = "; ".join(f"{mode} {c['ceiling']:g}x" for mode, c in ceilings.items())
            lines.append(f"| speed ceiling, within 5 % (of 1–32x) | {text} | not measured | can't | can't | can't | can't |")
        lines.append("")

        # Targets.
        lines += [f"### Targets at {size}", "", "| target | ours / floor | limit | result |", "|---|---|---|---|"]
        lines.append(ratio_line("first frame (click → picture) vs floor", stats(p.get("first_frame_ms", [])), stats(f.get("first_frame_ms", [])), 1.10))
        lines.append(ratio_line("seek \"+ 10s\" vs floor", stats(p.get("seek_jump_ms", [])), stats(f.get("seek_jump_ms", [])), 1.10))
        lines.append(ratio_line("typed seek vs floor", stats(p.get("seek_absolute_ms", [])), stats(f.get("seek_absolute_ms", [])), 1.10))
        lines.append(ratio_line("timeline click vs floor", stats(p.get("seek_timeline_ms", [])), stats(f.get("seek_timeline_ms", [])), 1.10))
        lines.append(step_target("timeline click → frame, median", p.get("seek_timeline_ms", []), 250))
        lines.append(ratio_line("CPU at 1x vs floor (in process)", stats(p.get("cpu_1x_pct", [])), stats(f.get("cpu_1x_pct", [])), 1.10))
        lines.append(ratio_line("CPU at 1x vs gst-launch-1.0 (own processes)", stats(col(pe, "cpu_pct")), stats(col(ext["gst_launch"], "cpu_pct")), 1.10))
        def start_rows(ours, how):
            rows = []
            for k, name in (("gst_launch", "gst-launch-1.0"), ("gst_play", "gst-play-1.0"), ("ffplay", "ffplay"), ("ffmpeg", "ffmpeg")):
                peer = stats(col(ext[k], "frame_ms"))
                if ours and peer:
                    r = ours["median"] / peer["median"]
                    rows.append(f"| process start → first frame vs {name}{how} | {r:.2f}× | < 1.00× | {'met' if r < 1 else 'not met'} |")
            return rows
        lines += start_rows(stats(col(pe, "frame_ms")), " (ours includes a click 0.3 s after the window maps)")
        # The same, less the scripted wait between the window mapping and the click.
        lines += start_rows(stats([r["map_ms"] + r["click_to_frame_ms"] for r in pe
                                   if r.get("map_ms", -1) >= 0 and r.get("click_to_frame_ms", -1) >= 0]),
                            ", ours less the wait before the click (window mapped + click → frame)")
        lines.append(step_target("\">\\|\": press → frame, median", p.get("step_forward_ms", []), 100))
        lines.append(step_target("\"\\|<\": press → frame, median", p.get("step_backward_ms", []), 250))
        backward = p.get("step_backward_ms", [])
        if size == "1920x1080" and backward:
            slowest = max(backward)
            lines.append(f"| \"\\|<\": press → frame, slowest | {slowest:.0f} ms | ≤ 100 ms | "
                         f"{'met' if slowest <= 100 else 'not met'} |")
        rss = stats([v / 1024 for v in col(pe, "peak_rss_kib")])
        if rss:
            lines.append(f"| peak memory < 200 MB | {rss['max']:.0f} MB (max) | 200 MB | {'met' if rss['max'] < 200 else 'not met'} |")
        if ceilings:
            c = ceilings.get("Intra", {}).get("ceiling", 0)
            lines.append(f"| \"Intra\" sustains 32x | {c:g}x | 32x | {'met' if c >= 32 else 'not met'} |")
        if cad:
            lines.append(f"| label cadence 100 ms ± 20 ms | worst {worst:.1f} ms off | 20 ms | {'met' if worst <= 20 else 'not met'} |")
        exported = d.get("export") or {}
        ours = stats(exported.get("export_ms", []))
        if ours:
            clip = exported["clip_seconds"]
            speed = clip * 1000 / ours["median"]
            lines.append(f"| clip export ≥ 10× real time ({clip} s clip; {fmt(ours, ' ms')}; floor, the bare chain to the "
                         f"server's end of range: {fmt(stats(exported.get('floor_ms', [])), ' ms')}) | {speed:.0f}× | 10× | "
                         f"{'met' if speed >= 10 else 'not met'} |")
        lines.append("")
        lines += cameras_rows(d.get("cameras"), size)
        lines += stepback_rows(d.get("stepback"), size)
        chart[size] = {
            "ours: first frame": p.get("first_frame_ms", []), "floor: first frame": f.get("first_frame_ms", []),
            "ours: +10s": p.get("seek_jump_ms", []), "floor: +10s": f.get("seek_jump_ms", []),
            "ours: typed seek": p.get("seek_absolute_ms", []), "floor: typed seek": f.get("seek_absolute_ms", []),
            "ours: timeline click": p.get("seek_timeline_ms", []), "floor: timeline click": f.get("seek_timeline_ms", []),
            "ours: rate 2x": p.get("rate_change_ms", []), "floor: rate 2x": f.get("rate_change_ms", []),
            "ours: step >|": p.get("step_forward_ms", []), "ours: step |<": p.get("step_backward_ms", []),
            "floor: redraw": f.get("redraw_ms", []),
            "start→frame: ours (process)": col(pe, "frame_ms"), "start→frame: gst-launch": col(ext["gst_launch"], "frame_ms"),
            "start→frame: gst-play": col(ext["gst_play"], "frame_ms"), "start→frame: ffplay": col(ext["ffplay"], "frame_ms"),
            "start→frame: ffmpeg": col(ext["ffmpeg"], "frame_ms"),
            "cpu": {"ours": p.get("cpu_1x_pct", []), "floor": f.get("cpu_1x_pct", []),
                    "ours (process)": col(pe, "cpu_pct"), "gst-launch": col(ext["gst_launch"], "cpu_pct"),
                    "gst-play": col(ext["gst_play"], "cpu_pct"), "ffplay": col(ext["ffplay"], "cpu_pct"),
                    "ffmpeg": col(ext["ffmpeg"], "cpu_pct")},
        }
    if "wall_seconds" in data:
        lines.append(f"Whole benchmark: {data['wall_seconds'] / 60:.1f} min.")
    lines.append("")
    lines.append("Chart: results.png. Raw figures: raw.json.")
    with open(os.path.join(results_dir, "results.md"), "w") as out:
        out.write("\n".join(lines) + "\n")
    draw(chart, m, os.path.join(results_dir, "results.png"))


def draw(chart, m, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    sizes = list(chart)
    if not sizes:
        return
    fig, axes = plt.subplots(len(sizes), 2, figsize=(15, 6.5 * len(sizes)), squeeze=False,
                             gridspec_kw={"width_ratios": [3, 2]})
    for row, size in enumerate(sizes):
        latency = {k: [v for v in vals if v is not None and v >= 0] for k, vals in chart[size].items() if k != "cpu"}
        labels = [k for k in latency if latency[k]]
        ax = axes[row][0]
        if labels:
            ax.boxplot([latency[k] for k in labels], vert=False, labels=labels, whis=(0, 100))
        ax.set_xlabel("ms")
        ax.set_title(f"{size}: latencies (box: IQR, whiskers: min–max)")
        ax.invert_yaxis()
        cpu = {k: [v for v in vals if v is not None and v >= 0] for k, vals in chart[size]["cpu"].items()}
        names = [k for k in cpu if cpu[k]]
        ax = axes[row][1]
        if names:
            ax.boxplot([cpu[k] for k in names], vert=False, labels=names, whis=(0, 100))
        ax.set_xlabel("% of one core at 1x")
        ax.set_title(f"{size}: CPU at 1x")
        ax.invert_yaxis()
    fig.suptitle(f"{m['cpu']}, {m['cores']} cores, {m['memory_gib']} GiB, {m['os']}, GStreamer {m['gstreamer']}")
    fig.tight_layout()
    fig.savefig(path, dpi=90)


if __name__ == "__main__":
    directory = sys.argv[1]
    with open(os.path.join(directory, "raw.json")) as raw:
        write(json.load(raw), directory)
