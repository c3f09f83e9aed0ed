"""Measuring: the input sets, the encoders' runs under /usr/bin/time -v, the
/proc samples of the process tree (the browser that qel-encoder starts), the
checks of the output (ffprobe's frame count, ffmpeg's PSNR) and the raw
record that the report is rendered from."""

import argparse
import bisect
import ctypes
import datetime
import json
import math
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import page

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CLK_TCK = os.sysconf("SC_CLK_TCK")
SAMPLE_S = 0.1
# The browser's memory is read less often than the rest: reading a process's
# PSS walks its page tables under its memory map's lock, which stalls the
# page's own allocations. At every SAMPLE_S it slowed qel-encoder's runs at
# 1280x720 by 10-35 % (steady 76-110 frames/s against 103-124 at once a
# second, interleaved), while the page-alone row is not sampled at all.
MEMORY_SAMPLE_S = 1.0
CHECK_TIMEOUT_S = 600  # for ffprobe and the PSNR pass over one output

# Input sets: testsrc2 at three sizes, and large noisy full-HD images. The
# noise strengths cycle so that the images span about 1.1 to 3.7 MB each.
SETS = {
    "480p": {"size": "640x480"},
    "720p": {"size": "1280x720"},
    "1080p": {"size": "1920x1080"},
    "noisy1080p": {"size": "1920x1080", "noise": [2, 3, 5, 8, 15, 25]},
    "tiny": {"size": "320x240"},  # --quick only
}
DEFAULT_SETS = ["480p", "720p", "1080p", "noisy1080p"]

# ffmpeg would pick 4:4:4 RGB (VP9 profile 1) for PNG input; the browser's
# recorder writes 4:2:0, so ffmpeg is held to the same form.
# The images carry no rate: ffmpeg reads them at its own default of 25 frames/s,
# named here so that qel-encoder's retimed runs get the same video time.
INPUT_RATE = 25
FFMPEG_IN = ["ffmpeg", "-hide_banner", "-nostats", "-v", "error", "-f", "image2pipe", "-framerate",
             str(INPUT_RATE), "-c:v", "png", "-i", "-"]
ENCODERS = {
    "qel": {"label": "qel-encoder"},
    # qel-encoder retimed to the input's rate, its --bitrate calibrated so that
    # its output is as large as ffmpeg rt8's for the same set in the same run
    # (eqrate_run).
    "qel-eqrate": {"label": "qel-encoder at the output bit rate of rt8", "args": ["--frame-rate=%d" % INPUT_RATE]},
    # Not an encoder of its own: qel-encoder's page with the images already in
    # it, timed in the page (page.py).
    "page": {"label": "the page alone (images already in the page)"},
    "vp9-rt8": {
        "label": "ffmpeg vp9 realtime cpu-used 8",
        "args": ["-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-deadline", "realtime", "-cpu-used", "8"],
    },
    # With a frame rate the program's own browser encodes with the page's
    # video encoder (WebCodecs) on the video's clock, VP9 or AV1.
    "qel-webcodecs": {"label": "qel-encoder --frame-rate (WebCodecs VP9)",
                      "args": ["--frame-rate=%d" % INPUT_RATE]},
    "qel-av1": {"label": "qel-encoder --frame-rate --codec=av1 (WebCodecs AV1)",
                "args": ["--frame-rate=%d" % INPUT_RATE, "--codec=av1"]},
    "av1-rt8": {
        "label": "ffmpeg libaom-av1 realtime cpu-used 8",
        "args": ["-c:v", "libaom-av1", "-pix_fmt", "yuv420p", "-usage", "realtime", "-cpu-used", "8"],
    },
    "vp9-rt5": {
        "label": "ffmpeg vp9 realtime cpu-used 5 row-mt",
        "args": ["-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p", "-deadline", "realtime", "-cpu-used", "5",
                 "-row-mt", "1"],
    },
}
# The parallel mode's rows (--parallel): qel-encoder with --jobs, retimed
# to the input's rate as --jobs needs, and the four tabs' recording at the
# output size of the single one's, for the quality at an equal size.
JOBS = ["1", "2", "4", "8", "auto"]
for _n in JOBS:
    ENCODERS["qel-j" + _n] = {"label": "qel-encoder --jobs=%s" % _n,
                              "args": ["--frame-rate=%d" % INPUT_RATE, "--jobs=" + _n]}
JOBS_EQSIZE = "qel-j4-eqsize"
JOBS_REF = "qel-j1"
ENCODERS[JOBS_EQSIZE] = {"label": "qel-encoder --jobs=4 at the output size of --jobs=1",
                         "args": ENCODERS["qel-j4"]["args"]}
# The data-URL road: qel-encoder attached (QEL_BROWSER_WS_URL) to a browser
# that the bench starts, so every image travels inside its call, where the
# program's own browser fetches it from the frame server.
ENCODERS["qel-attached"] = {"label": "qel-encoder, attached browser (data URLs)", "attached": True}
for _n in ["1", "4"]:
    ENCODERS["qel-attached-j" + _n] = {"label": "qel-encoder --jobs=%s, attached browser (data URLs)" % _n,
                                       "args": ["--frame-rate=%d" % INPUT_RATE, "--jobs=" + _n],
                                       "attached": True}
# AV1: the page's WebCodecs AV1 in tabs against SVT-AV1's fastest preset,
# the fastest AV1 that a user would pick, at its output size.
ENCODERS["av1-svt12"] = {"label": "ffmpeg libsvtav1 preset 12",
                         "args": ["-c:v", "libsvtav1", "-pix_fmt", "yuv420p", "-preset", "12"]}
for _n in ["1", "auto"]:
    ENCODERS["qel-j%s-av1" % _n] = {"label": "qel-encoder --codec=av1 --jobs=%s" % _n,
                                    "args": ["--frame-rate=%d" % INPUT_RATE, "--codec=av1", "--jobs=" + _n],
                                    "size_ref": "av1-svt12"}
# The same rows of another build (--before), run interleaved with this
# build's, for a figure beside the one it replaces.
BEFORE = "-before"
for _n in JOBS:
    ENCODERS["qel-j" + _n + BEFORE] = {"label": "before: qel-encoder --jobs=%s" % _n,
                                       "args": ENCODERS["qel-j" + _n]["args"], "before": True}
# The page's WebCodecs encoder script alone in N tabs of one browser, each
# tab taking every N-th segment (page.run_tabs): the pace that --jobs=N can
# at best reach.
PAGE_TABS = {}
for _n in [1, 4, 8]:
    PAGE_TABS["page-j%d" % _n] = _n
    ENCODERS["page-j%d" % _n] = {"label": "the page alone, %d tab%s (WebCodecs VP9)" % (_n, "s" if _n > 1 else "")}
SEGMENT_FRAMES = 75  # the program's --segment-frames default (pipeline/parallel.h)
PARALLEL_ENCODERS = ["vp9-rt8"] + ["qel-j" + n for n in JOBS] + [JOBS_EQSIZE]
PARALLEL_SETS = ["720p", "1080p", "noisy1080p"]
# Four tabs take 300 frames of 1280x720 in about 2 s, a third of it the
# browser's start: the longer inputs show the pace once every tab is busy.
PARALLEL_FRAMES = {"720p": 1200, "1080p": 1200, "noisy1080p": 300}
BASELINE = "vp9-rt8"  # the figure the throughput target is set against
EQRATE = "qel-eqrate"
EQRATE_TRIES = 3  # runs at most to calibrate --bitrate to the reference's size
EQRATE_CLOSE = 0.02  # a size within 2 % of the reference's ends the calibration early
QEL_ENCODERS = tuple(e for e in ENCODERS if e.startswith("qel"))  # the rows with a browser behind them
DEFAULT_ENCODERS = ["qel", EQRATE, "page", "vp9-rt8", "vp9-rt5"]
PAGE = "page"  # the page's own ceiling, the other figure the targets are set against


def log(fmt, *args):
    print("bench: " + (fmt % args if args else fmt), file=sys.stderr, flush=True)


def die(fmt, *args):
    log(fmt, *args)
    sys.exit(1)


# ---------------------------------------------------------------- inputs


def make_input(cache, name, frames):
    """Gives the path of the cached PNG stream for a set, making it if needed."""
    cfg = SETS[name]
    path = os.path.join(cache, "%s-%d.pngs" % (name, frames))
    if os.path.exists(path):
        return path
    log("making input %s (%d frames)", name, frames)
    tmp = path + ".part"
    noise = cfg.get("noise")
    with open(tmp, "wb") as out:
        if not noise:
            parts = [(frames, None)]
        else:
            # Blocks of frames, one noise strength each, so that every size
            # class occurs throughout long and short runs alike.
            block = 10
            parts, left, i = [], frames, 0
            while left > 0:
                n = min(block, left)
                parts.append((n, noise[i % len(noise)]))
                left -= n
                i += 1
        start = 0
        for n, strength in parts:
            src = "testsrc2=size=%s:rate=30" % cfg["size"]
            cmd = ["ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i", src,
                   "-ss", "%.3f" % (start / 30.0)]
            if strength is not None:
                cmd += ["-vf", "noise=alls=%d:allf=t+u" % strength]
            cmd += ["-frames:v", str(n), "-f", "image2pipe", "-c:v", "png", "-"]
            subprocess.run(cmd, stdout=out, check=True, stdin=subprocess.DEVNULL)
            start += n
    os.replace(tmp, path)
    return path


def png_offsets(path):
    """Byte offsets of the PNG signatures in a stream: one per frame the
    encoders get, and the map from input read so far to frames read."""
    sig = b"\x89PNG\r\n\x1a\n"
    offsets, tail, base = [], b"", 0
    with open(path, "rb") as f:
        while True:
            block = f.read(1 << 22)
            if not block:
                break
            data = tail + block
            start = base - len(tail)
            i = data.find(sig)
            while i >= 0:
                offsets.append(start + i)
                i = data.find(sig, i + 1)
            # The last 7 bytes go on into the next block, so a signature cut
            # by the block edge is still found; they are too short to hold a
            # whole one, so none is found twice.
            tail = data[-(len(sig) - 1):]
            base += len(block)
    return offsets


# ---------------------------------------------------------------- process tree sampling


def become_subreaper():
    """Orphaned browser helpers then come to us, so we reap them and read
    their exact CPU time instead of losing them to init."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_CHILD_SUBREAPER = 36
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except OSError:
        return False


def read_stat(pid):
    """(ppid, starttime, own cpu ticks, reaped-children cpu ticks, comm, state) or None."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            data = f.read().decode("ascii", "replace")
    except OSError:
        return None
    rp = data.rfind(")")
    comm = data[data.find("(") + 1:rp]
    fields = data[rp + 2:].split()
    # fields[0] is the state (field 3 of stat).
    return (int(fields[1]), int(fields[19]), int(fields[11]) + int(fields[12]),
            int(fields[13]) + int(fields[14]), comm, fields[0])


def read_numbers(path, keys):
    out = {}
    try:
        with open(path) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in keys:
                    out[k] = int(v.split()[0])
    except OSError:
        pass
    return out


def process_kind(pid):
    """The browser's name for a process of its own (renderer, gpu-process,
    utility...), from its --type flag; "browser" for the main one. The
    browser rewrites its processes' titles, so the flag may be anywhere in
    one space-separated string."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read()
    except OSError:
        return "?"
    m = re.search(rb"(?:^|[\0 ])--type=([\w-]+)", args)
    return m.group(1).decode("ascii") if m else "browser"


def all_pids():
    for name in os.listdir("/proc"):
        if name.isdigit():
            yield int(name)


class Tree:
    """Tracks the processes below one started process (the /usr/bin/time
    wrapper). With root_is_browser, the started process is the browser
    itself: it counts among the browser's processes, and there is no
    encoder."""

    def __init__(self, root, root_is_browser=False):
        self.root = root
        self.root_is_browser = root_is_browser
        self.me = os.getpid()
        self.encoder = None       # key of the encoder process (the wrapper's child)
        self.procs = {}           # key (pid, starttime) -> dict of last samples
        # (seconds since start, browser pss kB, browser rss kB, processes,
        #  encoder's read position in its input, {process kind: pss kB})
        self.timeline = []
        self.enc_hwm_kb = 0
        self.enc_own_ticks = 0
        self.progress = []        # (seconds since start, encoder's read position in its input)
        self.last_pos = 0

    def scan(self, t, memory=True):
        """One sample; the browser's memory (and a timeline entry) only with
        `memory`."""
        stats = {}
        for pid in all_pids():
            st = read_stat(pid)
            if st:
                stats[pid] = st
        # Descendants: the wrapper's tree, plus orphans of it that came to us.
        # A process is matched by pid and start time, so a reused pid never
        # pulls a stranger in.
        known = {pid for pid, start in self.procs if pid in stats and stats[pid][1] == start}
        known.add(self.root)
        changed = True
        while changed:
            changed = False
            for pid, st in stats.items():
                if pid in known:
                    continue
                if st[0] in known:
                    known.add(pid)
                    changed = True
        pss = rss = n = 0
        kinds = {}
        for pid in known:
            st = stats.get(pid)
            if (pid == self.root and not self.root_is_browser) or st is None:
                continue
            key = (pid, st[1])
            p = self.procs.setdefault(key, {"comm": st[4], "ppid": st[0]})
            p["own"], p["child"] = st[2], st[3]  # a zombie's are its final ones
            if st[5] == "Z":
                continue
            if self.encoder is None and st[0] == self.root and not self.root_is_browser:
                self.encoder = key
            if key == self.encoder:
                m = read_numbers("/proc/%d/status" % pid, ("VmHWM",))
                self.enc_hwm_kb = max(self.enc_hwm_kb, m.get("VmHWM", 0))
                self.enc_own_ticks = st[2]
                pos = read_numbers("/proc/%d/fdinfo/0" % pid, ("pos",)).get("pos")
                if pos is not None:
                    self.progress.append((round(t, 3), pos))
                    self.last_pos = pos
                continue
            if not memory:
                continue
            m = read_numbers("/proc/%d/smaps_rollup" % pid, ("Pss", "Rss"))
            pss += m.get("Pss", 0)
            rss += m.get("Rss", 0)
            if "kind" not in p:
                p["kind"] = process_kind(pid)
            kinds[p["kind"]] = kinds.get(p["kind"], 0) + m.get("Pss", 0)
            n += 1
        if memory and (n or self.timeline):
            self.timeline.append((round(t, 3), pss, rss, n, self.last_pos, kinds))

    def browser_keys(self):
        return [k for k in self.procs if k != self.encoder]

    def reap(self, final=False):
        """Reaps the browser processes that were handed to us. Gives the
        number still alive among them."""
        alive = 0
        for key in self.browser_keys():
            p = self.procs[key]
            if "rusage" in p or "gone" in p:
                continue
            st = read_stat(key[0])
            if st is None or st[1] != key[1]:
                p["gone"] = True  # reaped by its own parent inside the tree
                continue
            if st[0] != self.me:
                alive += 1
                continue
            try:
                pid, _, ru = os.wait4(key[0], 0 if final else os.WNOHANG)
            except ChildProcessError:
                p["gone"] = True
                continue
            if pid == 0:
                alive += 1
                continue
            p["rusage"] = ru.ru_utime + ru.ru_stime
        return alive

    def own_cpu_s(self, key):
        """One browser process's own CPU time. For one we reaped, wait4
        gives its own time plus that of the children it reaped itself;
        those children were sampled on their own, so their part comes off.
        Its own last sample is a floor."""
        p = self.procs[key]
        own = p.get("own", 0) / CLK_TCK
        if "rusage" not in p:
            return own
        reaped_by_it = sum((c.get("own", 0) + c.get("child", 0)) / CLK_TCK
                           for k, c in self.procs.items()
                           if k != key and c["ppid"] == key[0] and "rusage" not in c)
        return max(own, p["rusage"] - reaped_by_it)

    def browser_cpu_s(self):
        return sum(self.own_cpu_s(k) for k in self.browser_keys())

    def browser_cpu_in_encoder_s(self):
        """CPU of browser processes that the encoder itself reaped, which
        /usr/bin/time therefore counts as the encoder's."""
        total = 0.0
        for key in self.browser_keys():
            p = self.procs[key]
            if self.encoder and p["ppid"] == self.encoder[0] and "rusage" not in p:
                total += (p.get("own", 0) + p.get("child", 0)) / CLK_TCK
        return total

    def summary(self):
        """Each browser process's figures and how its CPU was accounted, for the raw record."""
        out = []
        for key in self.browser_keys():
            p = self.procs[key]
            out.append({"pid": key[0], "comm": p["comm"], "ppid": p["ppid"],
                        "cpu_s": round(self.own_cpu_s(key), 2),
                        "how": "reaped by us" if "rusage" in p else "sampled",
                        "own_s": round(p.get("own", 0) / CLK_TCK, 2),
                        "child_s": round(p.get("child", 0) / CLK_TCK, 2),
                        "rusage_s": round(p["rusage"], 2) if "rusage" in p else None})
        return out

    def kill_all(self):
        for key in list(self.procs):
            st = read_stat(key[0])
            if st and st[1] == key[1]:
                try:
                    os.kill(key[0], signal.SIGKILL)
                except OSError:
                    pass


class BrowserWatch:
    """Samples a browser that the bench started itself (the rows of the page
    alone in tabs) from /proc, every SAMPLE_S in a thread of its own, its
    memory every MEMORY_SAMPLE_S as for the program's rows. begin() and
    end() bracket the timed part: the CPU is what every browser process
    spent between them."""

    def __init__(self, pid):
        self.tree = Tree(pid, root_is_browser=True)
        self.t0 = time.monotonic()
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.start_ticks = {}
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        tick, next_memory = 0, 0.0
        while not self.stopped.is_set():
            now = time.monotonic() - self.t0
            memory = now >= next_memory
            if memory:
                next_memory = now + MEMORY_SAMPLE_S
            with self.lock:
                self.tree.scan(now, memory=memory)
            tick = max(tick + 1, int(now / SAMPLE_S) + 1)
            self.stopped.wait(max(0.0, self.t0 + tick * SAMPLE_S - time.monotonic()))

    def _ticks(self, memory=False):
        with self.lock:
            self.tree.scan(time.monotonic() - self.t0, memory=memory)
            return {k: p.get("own", 0) for k, p in self.tree.procs.items()}

    def begin(self):
        self.start_ticks = self._ticks()

    def end(self):
        """The CPU of the timed part (a process that ended in it counts up to
        its last sample), by the browser's kind of process, and the
        browser's peak memory over the whole run."""
        ticks = self._ticks(memory=True)  # a memory sample at the end, however short the run
        by_kind = {}
        for k, v in ticks.items():
            p = self.tree.procs[k]
            if "kind" not in p:
                p["kind"] = process_kind(k[0])
            by_kind[p["kind"]] = by_kind.get(p["kind"], 0.0) + (v - self.start_ticks.get(k, 0)) / CLK_TCK
        timeline = self.tree.timeline
        cpu = sum(by_kind.values())
        return {"cpu_browser_s": cpu, "cpu_total_s": cpu,
                "cpu_browser_by_kind_s": {k: round(v, 2) for k, v in sorted(by_kind.items())},
                "browser_peak_pss_kb": max((x[1] for x in timeline), default=0),
                "browser_peak_rss_kb": max((x[2] for x in timeline), default=0),
                "browser_process_count": len(ticks)}

    def close(self):
        """Once the browser has been closed: reaps the helpers of it that
        came to us, ending those still there after a few seconds."""
        self.stopped.set()
        self.thread.join()
        deadline = time.monotonic() + 5
        while self.tree.reap() and time.monotonic() < deadline:
            time.sleep(SAMPLE_S)
            self.tree.scan(time.monotonic() - self.t0, memory=False)
        if self.tree.reap():
            self.tree.kill_all()
            time.sleep(0.2)
            self.tree.reap(final=True)


def parse_time_v(path):
    out = {}
    try:
        text = open(path).read()
    except OSError:
        return out
    for line in text.splitlines():
        k, _, v = line.strip().rpartition(": ")
        if k == "User time (seconds)":
            out["user_s"] = float(v)
        elif k == "System time (seconds)":
            out["sys_s"] = float(v)
        elif k == "Maximum resident set size (kbytes)":
            out["maxrss_kb"] = int(v)
        elif k.startswith("Elapsed (wall clock) time"):
            secs = 0.0
            for part in v.split(":"):
                secs = secs * 60 + float(part)
            out["elapsed_s"] = secs
        elif k == "Exit status":
            out["exit"] = int(v)
    m = re.search(r"Command terminated by signal (\d+)", text)
    if m:
        out["signal"] = int(m.group(1))
    return out


def run_measured(argv, env, stdin_path, stdout_path, timeout_s, workdir):
    """Runs one encoder under /usr/bin/time -v and samples its process tree."""
    tfile = os.path.join(workdir, "time.txt")
    efile = os.path.join(workdir, "stderr.txt")
    with open(stdin_path, "rb") as fin, open(stdout_path, "wb") as fout, open(efile, "wb") as ferr:
        t0 = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", tfile, "--"] + argv,
                                stdin=fin, stdout=fout, stderr=ferr, env=env, start_new_session=True)
        tree = Tree(proc.pid)
        timed_out = False
        try:
            tick = 0
            next_memory = 0.0
            while proc.poll() is None:
                now = time.monotonic() - t0
                memory = now >= next_memory
                if memory:
                    next_memory = now + MEMORY_SAMPLE_S
                tree.scan(now, memory=memory)
                tree.reap()
                if now > timeout_s:
                    timed_out = True
                    log("time limit of %ds reached: killing the run", timeout_s)
                    break
                # Samples on a fixed beat: a slow scan (PSS of big processes
                # on a busy machine) shortens the wait instead of adding to it.
                tick = max(tick + 1, int(now / SAMPLE_S) + 1)
                time.sleep(max(0.0, t0 + tick * SAMPLE_S - time.monotonic()))
        finally:
            # On the time limit, and when we are interrupted: the run is in a
            # session of its own, so nothing else ends it.
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
                tree.kill_all()
                proc.wait()
        wall = time.monotonic() - t0
    # Helpers that outlive the encoder are the encoder's fault, not ours to
    # keep: give them a few seconds, then end them.
    deadline = time.monotonic() + 10
    lingered = 0
    while True:
        tree.scan(time.monotonic() - t0)
        alive = tree.reap()
        if not alive:
            break
        if time.monotonic() > deadline:
            lingered = alive
            log("%d browser processes outlived the encoder: killing them", alive)
            tree.kill_all()
            time.sleep(0.2)
            tree.reap(final=True)
            break
        time.sleep(SAMPLE_S)
    tv = parse_time_v(tfile)
    total_cpu = tv.get("user_s", 0.0) + tv.get("sys_s", 0.0)
    browser_cpu = tree.browser_cpu_s()
    in_enc = tree.browser_cpu_in_encoder_s()
    stderr_tail = open(efile, "rb").read()[-2000:].decode("utf-8", "replace")
    return {
        # /usr/bin/time's clock runs from the start of the encoder to its
        # end, to the hundredth of a second; ours only sees the end at the
        # next sample.
        "wall_s": tv.get("elapsed_s") or wall,
        "wall_harness_s": wall,
        "exit": tv.get("exit", proc.returncode),
        "signal": tv.get("signal"),
        "timed_out": timed_out,
        "cpu_total_s": total_cpu,  # /usr/bin/time: the encoder and the children it reaped
        "cpu_encoder_s": max(0.0, total_cpu - in_enc),
        "cpu_encoder_sampled_s": tree.enc_own_ticks / CLK_TCK,
        "cpu_browser_s": browser_cpu,
        "maxrss_time_kb": tv.get("maxrss_kb", 0),
        # With a browser, /usr/bin/time's figure is the largest of the encoder
        # and the children it reaped (the browser's main process), so the
        # encoder's own high-water mark is taken; without one it is exact.
        "peak_rss_kb": tree.enc_hwm_kb if tree.browser_keys() else tv.get("maxrss_kb", 0),
        "browser_peak_pss_kb": max((s[1] for s in tree.timeline), default=0),
        "browser_peak_rss_kb": max((s[2] for s in tree.timeline), default=0),
        "browser_processes": tree.summary(),
        "lingered": lingered,
        "timeline": tree.timeline,
        "progress": tree.progress,
        "stderr_tail": stderr_tail if (tv.get("exit", 1) != 0 or timed_out) else "",
    }


# ---------------------------------------------------------------- output checks


def frames_out(path):
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=CHECK_TIMEOUT_S)
        return int(r.stdout.strip().splitlines()[0].strip(","))
    except (ValueError, IndexError, subprocess.TimeoutExpired):
        return 0


def psnr(out_path, in_path):
    """Average PSNR (dB) of the output against the input, frame by frame in
    order. Both sides are renumbered, since the recorder's timestamps follow
    the wall clock and would pair the wrong frames; the comparison is in RGB,
    the input's own colour form."""
    graph = ("[0:v]setpts=N/(25*TB),format=gbrp[a];[1:v]setpts=N/(25*TB),format=gbrp[b];"
             "[a][b]psnr=shortest=1")
    try:
        r = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", out_path, "-f", "image2pipe", "-c:v", "png",
                            "-i", in_path, "-lavfi", graph, "-f", "null", "-"],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=CHECK_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        return None
    m = re.search(r"PSNR .*average:(\S+)", r.stderr)
    if not m:
        return None
    return float("inf") if m.group(1) == "inf" else float(m.group(1))


# ---------------------------------------------------------------- runs


def duration_s(path):
    """The container's duration in seconds, or None."""
    try:
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=CHECK_TIMEOUT_S)
        return float(r.stdout.strip())
    except (ValueError, subprocess.TimeoutExpired):
        return None


def encoder_argv(name, binary, extra=(), before=None):
    if name in QEL_ENCODERS:
        if ENCODERS[name].get("before"):
            binary = before
        return [binary] + ENCODERS[name].get("args", []) + list(extra)
    return FFMPEG_IN + ENCODERS[name]["args"] + ["-f", "webm", "-y", "/dev/stdout"]


def encoder_env(name=None):
    env = dict(os.environ)
    env.setdefault("VIREON_PATH", "/usr/bin/chromium")
    if name and ENCODERS.get(name, {}).get("attached"):
        env["QEL_BROWSER_WS_URL"] = attached_browser(env["VIREON_PATH"])
    return env


_attached = {}


def attached_browser(binary):
    """The debugging endpoint of a headless browser that the bench starts
    once, for the attached rows; it is killed when the bench ends. Its
    processes are not the encoder's children, so its CPU and memory are not
    in those rows' figures."""
    if "url" in _attached:
        return _attached["url"]
    import atexit
    profile = tempfile.mkdtemp(prefix="bench-attached-")
    proc = subprocess.Popen([binary, "--headless=new", "--no-sandbox", "--remote-debugging-port=0",
                             "--user-data-dir=" + profile, "about:blank"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def end():
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.wait()
        shutil.rmtree(profile, ignore_errors=True)
    atexit.register(end)
    port_file = os.path.join(profile, "DevToolsActivePort")
    for _ in range(200):
        try:
            with open(port_file) as f:
                port, path = f.read().split("\n")[:2]
            _attached["url"] = "ws://127.0.0.1:%s%s" % (port.strip(), path.strip())
            return _attached["url"]
        except (OSError, ValueError):
            time.sleep(0.05)
    die("the attached rows' browser did not start")


def steady_fps(progress, offsets):
    """Frames/s while the frames from 50 % to 90 % of the input were read:
    the pace once the start-up is over. ffmpeg reads several megabytes
    ahead at its start and then waits for its encoder, so an earlier mark
    would time the read-ahead. None when that span is too short to time."""
    n = len(offsets)
    marks = {}
    for t, pos in progress:
        read = bisect.bisect_left(offsets, pos)  # frames whose first byte was read
        for name, share in (("a", 0.5), ("b", 0.9)):
            if name not in marks and read >= share * n:
                marks[name] = (t, read)
    if "a" not in marks or "b" not in marks or marks["b"][0] - marks["a"][0] < 0.5:
        return None
    (ta, fa), (tb, fb) = marks["a"], marks["b"]
    return (fb - fa) / (tb - ta)


def page_record(label, out_path, run):
    """A page row's record, in the fields of run_measured where they apply:
    its wall time is the span timed in the page, and a failure to run it
    (or a frame lost or unacknowledged in it) is a failed row. run() gives
    page.py's figures."""
    r = {"exit": 0, "signal": None, "timed_out": False, "cpu_total_s": 0.0, "cpu_encoder_s": 0.0,
         "cpu_encoder_sampled_s": 0.0, "cpu_browser_s": 0.0, "maxrss_time_kb": 0, "peak_rss_kb": 0,
         "browser_peak_pss_kb": 0, "browser_peak_rss_kb": 0, "browser_processes": [], "lingered": 0,
         "timeline": [], "progress": [], "stderr_tail": "", "steady_fps": None}
    try:
        p = run()
    except (page.ProtocolError, OSError, ValueError, KeyError) as e:
        log("%s failed: %s", label, e)
        open(out_path, "wb").close()
        r.update({"exit": 1, "stderr_tail": str(e)[-2000:], "wall_s": 0.0, "wall_harness_s": 0.0})
        return r
    r.update(p)
    r["wall_s"] = r["wall_harness_s"] = p["span_s"]
    if p["lost_page"] or p["acks"] != p["frames_page"] or p["page_error"]:
        r["exit"] = 1
        r["stderr_tail"] = p["page_error"] or ""
        log("%s: %s", label, p["page_error"] or "frames lost")
    return r


def page_measured(input_path, offsets, out_path, timeout_s, trace_path):
    """One page-alone run (page.run_page)."""
    script = os.path.join(REPO, "recording", "recorder_script.js")
    return page_record("page alone", out_path, lambda: page.run_page(
        encoder_env()["VIREON_PATH"], script, input_path, offsets, out_path, timeout_s, trace_path))


def page_tabs_measured(name, input_path, offsets, out_path, timeout_s, bits, workdir):
    """One run of the page's encoder script alone in tabs (page.run_tabs):
    its CPU is that of all the browser's processes in the timed span (there
    is no program: the CPU total is the browser's)."""
    script = os.path.join(REPO, "recording", "encoder_script.js")
    return page_record(name, out_path, lambda: page.run_tabs(
        encoder_env()["VIREON_PATH"], script, input_path, offsets, out_path, timeout_s, PAGE_TABS[name],
        SEGMENT_FRAMES, INPUT_RATE, bits, workdir, BrowserWatch))


def one_run(name, set_name, frames, input_path, offsets, args, workdir, with_psnr, extra=(), keep=None):
    """One run of an encoder; extra goes on its command line. With keep, its
    output is left at that path (and its duration is recorded) instead of
    being removed."""
    nframes_in = len(offsets)
    out_path = keep or os.path.join(workdir, "out.webm")
    if name == PAGE:
        trace = os.path.join(args.trace, "page-%s-%d.json" % (set_name, time.time())) if args.trace else None
        r = page_measured(input_path, offsets, out_path, args.timeout, trace)
    elif name in PAGE_TABS:
        bits = [int(x.split("=", 1)[1]) for x in extra if x.startswith("--bitrate=")]
        r = page_tabs_measured(name, input_path, offsets, out_path, args.timeout, bits[0] if bits else 0, workdir)
    else:
        r = run_measured(encoder_argv(name, args.binary, extra, getattr(args, "before", None)),
                         encoder_env(name), input_path, out_path, args.timeout, workdir)
    r.update({"encoder": name, "set": set_name, "frames": frames, "frames_in": nframes_in,
              "bytes_in": os.path.getsize(input_path),
              "bytes_out": os.path.getsize(out_path)})
    r["frames_out"] = frames_out(out_path) if r["bytes_out"] else 0
    r["fps"] = r["frames_out"] / r["wall_s"] if r["wall_s"] > 0 else 0.0
    if name != PAGE and name not in PAGE_TABS:
        r["steady_fps"] = steady_fps(r["progress"], offsets)
    r["psnr_db"] = psnr(out_path, input_path) if with_psnr and r["frames_out"] else None
    if keep:
        r["duration_s"] = duration_s(out_path) if r["bytes_out"] else None
    else:
        os.remove(out_path)
    log("%-8s %-10s frames %d/%d  %.2fs  %.1f fps (steady %s)  cpu %.2fs (browser %.2fs)  rss %.0f MB  "
        "browser %.0f MB  out %.2f MB  psnr %s  exit %s",
        name, set_name, r["frames_out"], nframes_in, r["wall_s"], r["fps"],
        "-" if r["steady_fps"] is None else "%.1f" % r["steady_fps"], r["cpu_encoder_s"],
        r["cpu_browser_s"], r["peak_rss_kb"] / 1024, r["browser_peak_pss_kb"] / 1024,
        r["bytes_out"] / 1e6, "-" if r["psnr_db"] is None else "%.2f" % r["psnr_db"], r["exit"])
    return r


def eqrate_run(set_name, frames, input_path, offsets, args, workdir, ref, name=EQRATE):
    """qel-encoder retimed to the input's rate (--frame-rate, as ffmpeg reads
    the images) with a --bitrate that makes its output as large as the
    reference's (ffmpeg rt8, or for JOBS_EQSIZE qel-encoder --jobs=1; same
    set, same run): the same bits over the same video time. The browser
    meets BITS over its capture clock, the time the recording took, so the
    output's rate is not BITS: the first try asks for the reference's rate,
    the second scales BITS by target size over the size it got, the third
    follows the slope of size over BITS between the first two, and the
    closest try is the row. Its PSNR is taken on that output alone."""
    target = ref["bytes_out"]
    ref_rate = 8 * target / ref["duration_s"] if ref.get("duration_s") else 0
    if target <= 0 or ref_rate <= 0 or ref["exit"] != 0:
        log("%s %s: no usable %s output to match", name, set_name, ref["encoder"])
        return None
    bits, tries, best = ref_rate, [], None
    for k in range(EQRATE_TRIES):
        path = os.path.join(workdir, "eqrate-%d.webm" % k)
        extra = ["--bitrate=%d" % round(bits)]
        r = one_run(name, set_name, frames, input_path, offsets, args, workdir, False, extra, path)
        r["bitrate_bits"] = round(bits)
        r["size_ratio"] = r["bytes_out"] / target
        tries.append({"bitrate_bits": r["bitrate_bits"], "bytes_out": r["bytes_out"],
                      "size_ratio": round(r["size_ratio"], 4), "wall_s": r["wall_s"], "exit": r["exit"]})
        log("%s %s: try %d, --bitrate=%d gave %.2f MB, %.3f x %s's %.2f MB", name, set_name, k + 1,
            r["bitrate_bits"], r["bytes_out"] / 1e6, r["size_ratio"], ref["encoder"], target / 1e6)
        if r["exit"] == 0 and r["bytes_out"] > 0:
            if best is None or abs(math.log(r["size_ratio"])) < abs(math.log(best[0]["size_ratio"])):
                best = (r, path)
            if abs(r["size_ratio"] - 1) <= EQRATE_CLOSE:
                break
            ok = [t for t in tries if t["exit"] == 0 and t["bytes_out"] > 0]
            # The size grows slower than BITS: once two tries are in, the
            # next follows the slope between them (in logs) when it is sane.
            slope = 0.0
            if len(ok) >= 2 and ok[-1]["bitrate_bits"] != ok[-2]["bitrate_bits"]:
                slope = (math.log(ok[-1]["bytes_out"] / ok[-2]["bytes_out"]) /
                         math.log(ok[-1]["bitrate_bits"] / ok[-2]["bitrate_bits"]))
            bits *= (target / r["bytes_out"]) ** (1 / slope if 0.2 <= slope <= 1.5 else 1)
        else:
            break  # a failed run says nothing about the rate; the row shows the failure
    if best is not None:
        r, path = best
        r["psnr_db"] = psnr(path, input_path) if r["frames_out"] else None
    for k in range(len(tries)):
        os.remove(os.path.join(workdir, "eqrate-%d.webm" % k))
    r.update({"tries": tries, "ref_bytes_out": target, "ref_rate_bits": round(ref_rate),
              "ref_psnr_db": ref.get("psnr_db"), "ref_fps": ref["fps"]})
    if best is None:
        return r
    log("%s %s: kept --bitrate=%d, %.3f x %s's size, psnr %s (reference %s)", name, set_name, r["bitrate_bits"],
        r["size_ratio"], ref["encoder"], "-" if r["psnr_db"] is None else "%.2f" % r["psnr_db"],
        "-" if ref.get("psnr_db") is None else "%.2f" % ref["psnr_db"])
    return r


def machine_facts(binary):
    def out(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, timeout=30,
                                  stdin=subprocess.DEVNULL).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            return ""
    cpu = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    browser = encoder_env()["VIREON_PATH"]
    commit = out(["git", "-C", REPO, "rev-parse", "--short", "HEAD"])
    if out(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"]):
        commit += " (with local changes)"
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "nproc": os.cpu_count(),
        "cpu": cpu,
        "memory_gb": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30, 1),
        "kernel": platform.release(),
        "browser": out([browser, "--version"]),
        "ffmpeg": " ".join(out(["ffmpeg", "-version"]).split()[:3]),
        "load": open("/proc/loadavg").read().split()[:3],
        "binary": os.path.relpath(os.path.abspath(binary), REPO),
        "binary_built": (datetime.datetime.fromtimestamp(os.path.getmtime(binary), datetime.timezone.utc)
                         .strftime("%Y-%m-%d %H:%M UTC") if os.path.exists(binary) else ""),
        "commit": commit,
    }


def set_frames(frames, set_name):
    """The frames of a set: one count for all, or a count per set."""
    return frames[set_name] if isinstance(frames, dict) else frames


def sized(e):
    """Whether a row runs at its size reference's output rate in the equal-size mode."""
    return e.startswith("qel-j") or e in PAGE_TABS


def speed_mode(args, cache, workdir):
    facts = machine_facts(args.binary)
    results = []
    inputs = {}
    for s in args.sets:
        path = make_input(cache, s, set_frames(args.frames, s))
        inputs[s] = (path, png_offsets(path), os.path.getsize(path))
    # A matched row (the equal-rate one, the four tabs' at an equal size)
    # is calibrated to its reference's output of the same run, so the
    # reference runs before it; when the reference is not among the encoders
    # it still runs, and is recorded in the matched row alone.
    matched = {EQRATE: BASELINE, JOBS_EQSIZE: JOBS_REF}
    order = [e for e in args.encoders if e not in matched] + [e for e in args.encoders if e in matched]
    refs_needed = {matched[e] for e in order if e in matched}
    # The equal-size mode (the parallel mode's default): every --jobs row
    # runs with the --bitrate at which rt8's output of the same set in the
    # same run came out, rt8 first. The page's video encoder meets BITS over
    # the video's time (within a few per cent), so one run is the row.
    equal_size = getattr(args, "equal_size", False)
    size_refs = {ENCODERS[e].get("size_ref", BASELINE) for e in order if sized(e)}
    if equal_size:
        order = [r for r in order if r in size_refs] + [e for e in order if e not in size_refs]
        refs_needed |= size_refs
    for run in range(args.runs):
        for s in args.sets:
            path, n, _ = inputs[s]
            refs = {}
            for e in order:
                log("run %d/%d", run + 1, args.runs)
                if e in matched:
                    ref = refs.get(matched[e])
                    if ref is None:
                        ref = one_run(matched[e], s, set_frames(args.frames, s), path, n, args, workdir, True, (),
                                      os.path.join(workdir, "ref-%s.webm" % matched[e]))
                    r = eqrate_run(s, set_frames(args.frames, s), path, n, args, workdir, ref, e)
                    if r is None:
                        continue
                else:
                    keep = os.path.join(workdir, "ref-%s.webm" % e) if e in refs_needed else None
                    extra = ()
                    base = refs.get(ENCODERS.get(e, {}).get("size_ref", BASELINE))
                    if equal_size and sized(e) and base and base.get("duration_s"):
                        extra = ["--bitrate=%d" % round(8 * base["bytes_out"] / base["duration_s"])]
                    r = one_run(e, s, set_frames(args.frames, s), path, n, args, workdir, True, extra, keep)
                    if extra:
                        r["bitrate_bits"] = int(extra[0].split("=")[1])
                        r["size_ratio"] = r["bytes_out"] / base["bytes_out"]
                    if keep:
                        refs[e] = dict(r)
                r["run"] = run
                # The sample series serve the memory mode; here they would
                # only swell the record.
                del r["timeline"], r["progress"]
                results.append(r)
    return {"kind": "parallel" if args.parallel else "speed", "facts": facts, "runs": args.runs,
            "frames": args.frames, "sets": args.sets, "encoders": args.encoders,
            "inputs": {s: {"frames": len(v[1]), "bytes": v[2]} for s, v in inputs.items()},
            "results": results}


def memory_mode(args, cache, workdir):
    facts = machine_facts(args.binary)
    results = []
    set_name = "tiny" if args.quick else "480p"
    counts = args.memory_frames
    inputs = {}
    for n in counts:
        path = make_input(cache, set_name, n)
        inputs[n] = (path, png_offsets(path))
    for run in range(args.runs):
        for n in counts:
            log("memory run %d/%d", run + 1, args.runs)
            # A long run gets time in proportion: at least 20 frames/s.
            long_args = argparse.Namespace(**vars(args))
            long_args.timeout = max(args.timeout, n // 20)
            r = one_run("qel", set_name, n, inputs[n][0], inputs[n][1], long_args, workdir, False)
            r["run"] = run
            results.append(r)
    return {"kind": "memory", "facts": facts, "runs": args.runs,
            "set": set_name, "counts": counts, "results": results}


def merge(old, new):
    """The old record with the new one's rows in place of its rows of the
    same encoders and sets. The new rows keep the facts of their own
    measurement (a merged run is at another time, under another load)."""
    if old.get("frames") != new["frames"]:
        die("cannot merge: the record has %s frames per set, this run %s", old.get("frames"), new["frames"])
    for r in new["results"]:
        r["facts"] = new["facts"]
    pairs = {(r["encoder"], r["set"]) for r in new["results"]}
    out = dict(old)
    out["results"] = [r for r in old["results"] if (r["encoder"], r["set"]) not in pairs] + new["results"]
    out["sets"] = old["sets"] + [s for s in new["sets"] if s not in old["sets"]]
    out["encoders"] = old["encoders"] + [e for e in new["encoders"] if e not in old["encoders"]]
    out["inputs"] = dict(old["inputs"], **new["inputs"])
    return out


def write_json(path, d):
    """The record with one line per run, so that it stays readable and a
    new results set shows as a plain diff."""
    head = {k: v for k, v in d.items() if k != "results"}
    text = json.dumps(head, indent=1)[:-2]
    rows = ",\n  ".join(json.dumps(r, separators=(",", ":")) for r in d["results"])
    with open(path, "w") as f:
        f.write(text + ',\n "results": [\n  ' + rows + "\n ]\n}\n")

