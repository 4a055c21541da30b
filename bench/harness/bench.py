#!/usr/bin/python3
"""Runs every measurement against replay-server on loopback and writes the table and chart."""
import argparse
import json
import os
import platform
import re
import socket
import statistics
import subprocess
import sys
import time

PATH_SUFFIX = "/replay/RI1_CAM-1-VIDEO-1"


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, file=sys.stderr, flush=True)


def last_json(text):
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    return None


def run_json(command, timeout):
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        log("timed out:", " ".join(command[:4]))
        return None
    return last_json(done.stdout)


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as info:
        memory_kib = int(info.readline().split()[1])
    os_name = platform.platform()
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as release:
            fields = dict(line.rstrip().split("=", 1) for line in release if "=" in line)
            os_name = fields.get("PRETTY_NAME", os_name).strip('"')
    gst = subprocess.run(["gst-launch-1.0", "--version"], stdout=subprocess.PIPE, text=True).stdout
    gst_version = re.search(r"GStreamer (\S+)", gst)
    return {
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory_gib": round(memory_kib / 1024 / 1024, 1),
        "os": os_name,
        "kernel": platform.release(),
        "gstreamer": gst_version.group(1) if gst_version else "unknown",
        "load_at_start": os.getloadavg()[0],
    }


def recording(media_dir, width, height, seconds):
    """An MP4 like the server's own recording, made once and kept, so a second run starts at once."""
    os.makedirs(media_dir, exist_ok=True)
    path = os.path.join(media_dir, f"ball-{width}x{height}-{seconds}s.mp4")
    if os.path.exists(path):
        return path
    log(f"encoding {path}")
    partial = path + ".part"
    subprocess.run(
        ["gst-launch-1.0", "-q", "videotestsrc", "pattern=ball", f"num-buffers={seconds * 30}", "!",
         f"video/x-raw,format=I420,width={width},height={height},framerate=30/1", "!",
         "timeoverlay", "!", "x264enc", "speed-preset=ultrafast", "bframes=2", "b-adapt=false",
         "option-string=scenecut=0", "key-int-max=30", "!", "mp4mux", "!", "filesink", f"location={partial}"],
        check=True, stdout=subprocess.DEVNULL)
    os.rename(partial, path)
    return path


def port_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Server:
    def __init__(self, binary, archive, port, cameras=1):
        archives = [argument for _ in range(cameras) for argument in ("--archive", archive)]
        self.process = subprocess.Popen([binary, "--port", str(port), "--cameras", str(cameras), *archives],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = None
        for line in self.process.stdout:
            found = re.match(r"^Serving (rtsp://127\.0\.0\.1:\d+/\S+)$", line.strip())
            if found:
                self.url = found.group(1)
                break
        # The request log keeps coming; it is drained so the server never blocks on it.
        import threading
        threading.Thread(target=lambda: [None for _ in self.process.stdout], daemon=True).start()

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def floor_chain(url):
    # Out of process the floor has no probes; it times the start only, where they play no part.
    return ["gst-launch-1.0", "rtspsrc", f"location={url}", "onvif-mode=true", "protocols=tcp", "latency=300", "buffer-mode=none", "!",
            "rtponvifparse", "!", "rtph264depay", "!", "avdec_h264", "!", "queue2", "max-size-bytes=40000000", "!",
            "videoconvert", "!", "video/x-raw,format=RGBA", "!", "timeoverlay", "font-desc=Sans, 24", "!", "glimagesink"]


def external_runs(harness, command, runs, cpu, extra=()):
    results = []
    for _ in range(runs):
        result = run_json([harness, "launch", "--cpu", str(cpu), *extra, "--", *command], timeout=60 + cpu)
        if result:
            results.append(result)
        time.sleep(0.3)
    return results


def column(results, key):
    return [r[key] for r in results if r.get(key, -1) is not None and r.get(key, -1) >= 0]


def measure_size(args, width, height, layout):
    archive = recording(args.media, width, height, 120)
    port = 554 if port_free(554) else 0
    server = Server(args.server, archive, port)
    if not server.url:
        raise SystemExit("replay-server did not start")
    log(f"{width}x{height}: serving {server.url}")
    own_port = server.url.startswith("rtsp://127.0.0.1:554/")
    out = {"url": server.url, "player_external_on_default_url": own_port}
    try:
        video = layout["video"]
        log("player, in process")
        player_args = [args.harness, "player", "--url", server.url, "--runs", str(args.runs), "--cpu", str(args.cpu)]
        if not args.no_ceilings:
            player_args.append("--ceilings")
        out["player"] = run_json(player_args, timeout=args.runs * (60 + 3 * args.cpu) + 400)
        if (width, height) == (1280, 720):
            log("cameras side by side, in process")
            cameras = Server(args.server, archive, 0, 4)
            try:
                out["cameras"] = run_json([args.harness, "cameras", "--url", cameras.url, "--cameras", "4", "--runs",
                                           str(args.runs), "--cpu", str(args.cpu)],
                                          timeout=args.runs * (80 + 2 * args.cpu))
            finally:
                cameras.stop()
        if (width, height) == (1920, 1080):
            log("stepping back held down, and a drag of the timeline, in process")
            out["stepback"] = run_json([args.harness, "stepback", "--url", server.url, "--runs", str(args.runs)],
                                       timeout=args.runs * 90)
        log("floor, in process")
        out["floor"] = run_json([args.harness, "floor", "--url", server.url, "--runs", str(args.runs), "--cpu",
                                 str(args.cpu), "--video-size", f"{video[2]}x{video[3]}"],
                                timeout=args.runs * (60 + 3 * args.cpu))
        log("clip export, in process")
        out["export"] = run_json([args.harness, "export", "--url", server.url, "--runs", str(args.runs), "--clip", "30"],
                                 timeout=args.runs * 120)
        # The real binary opens the default URL, so it gets the stream only when port 554 is ours.
        log("orvela-player, external")
        extra = ["--click", f"{layout['play'][0]},{layout['play'][1]}", "--region", ",".join(map(str, video))]
        out["player_external"] = external_runs(args.harness, [args.player], args.runs,
                                               args.cpu if own_port else 0, extra if own_port else ())
        log("gst-launch-1.0")
        out["gst_launch"] = external_runs(args.harness, floor_chain(server.url), args.runs, args.cpu)
        log("gst-play-1.0")
        out["gst_play"] = external_runs(args.harness, ["gst-play-1.0", "--no-interactive", server.url], args.runs,
                                        args.cpu)
        log("ffplay")
        out["ffplay"] = external_runs(args.harness, ["ffplay", "-loglevel", "error", "-rtsp_transport", "tcp",
                                                     "-an", server.url], args.runs, args.cpu)
        log("ffmpeg")
        out["ffmpeg"] = external_runs(args.harness, ["ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport",
                                                     "tcp", "-i", server.url, "-an", "-f", "rawvideo", "-pix_fmt",
                                                     "yuv420p", "-"], args.runs, args.cpu, ["--pipe"])
    finally:
        server.stop()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--cpu", type=float, default=6)
    parser.add_argument("--sizes", default="1920x1080,1280x720")
    parser.add_argument("--no-ceilings", action="store_true")
    args = parser.parse_args()
    args.harness = os.path.join(args.build, "bench/harness/bench-harness")
    args.server = os.path.join(args.build, "server/replay-server")
    args.player = os.path.join(args.build, "orvela-player")
    args.media = os.path.join(args.build, "bench-media")
    os.makedirs(args.results, exist_ok=True)

    started = time.time()
    data = {"machine": machine(), "runs": args.runs, "cpu_seconds_per_run": args.cpu, "sizes": {}}
    layout = run_json([args.harness, "layout"], timeout=60)
    data["layout"] = layout
    for size in args.sizes.split(","):
        width, height = map(int, size.split("x"))
        data["sizes"][size] = measure_size(args, width, height, layout)
        with open(os.path.join(args.results, "raw.json"), "w") as raw:
            json.dump(data, raw, indent=1)
    data["wall_seconds"] = round(time.time() - started)
    with open(os.path.join(args.results, "raw.json"), "w") as raw:
        json.dump(data, raw, indent=1)
    import report
    report.write(data, args.results)
    log("done in", data["wall_seconds"], "s")


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()
