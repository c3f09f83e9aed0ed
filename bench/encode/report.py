"""Reporting: encode.md and encode.png rendered from the raw records
(encode.json, encode-memory.json) that the measuring wrote."""

import json
import os
import shutil
import statistics
import subprocess

from measure import (BASELINE, ENCODERS, EQRATE, EQRATE_CLOSE, EQRATE_TRIES, INPUT_RATE, JOBS, JOBS_EQSIZE,
                     PAGE, PAGE_TABS, QEL_ENCODERS, SEGMENT_FRAMES, SETS, log)

PAGE_J4 = "page-j4"  # four tabs of the page alone, the ceiling of --jobs=4


def med_range(values, fmt="%.1f"):
    values = [v for v in values if v is not None]
    if not values:
        return "–"
    m = statistics.median(values)
    lo, hi = min(values), max(values)
    if len(values) == 1 or fmt % lo == fmt % hi:
        return fmt % m
    return (fmt + " [" + fmt + "–" + fmt + "]") % (m, lo, hi)


def group(results, **match):
    return [r for r in results if all(r.get(k) == v for k, v in match.items())]


def same_run(results, r, **match):
    """The rows of the run that r was measured in: rows merged in from
    another measurement pair only with their own."""
    return [b for b in group(results, run=r["run"], **match) if b.get("facts") == r.get("facts")]


def fps_ratios(results, s, e, baseline=BASELINE):
    """Per run, the encoder's frames/s over the baseline's in the same run
    (the equal-rate row's over that of the rt8 run it was matched to)."""
    out = []
    for r in group(results, set=s, encoder=e):
        if baseline == BASELINE and e == EQRATE and r.get("ref_fps"):
            out.append(r["fps"] / r["ref_fps"])
            continue
        base = same_run(results, r, set=s, encoder=baseline)
        if base and base[0]["fps"] > 0 and (baseline not in PAGE_TABS or base[0]["exit"] == 0):
            out.append(r["fps"] / base[0]["fps"])
    return out


def shown(encoders):
    """The table order: the equal-rate row right after the rt8 row it is matched to."""
    out = [e for e in encoders if e != EQRATE]
    if EQRATE in encoders:
        out.insert(out.index(BASELINE) + 1 if BASELINE in out else len(out), EQRATE)
    return out


def page_ratios(results, s, e):
    """Per run, the encoder's steady frames/s over the page alone's frames/s
    (timed in the page) in the same run; for the page itself, 1."""
    out = []
    for r in group(results, set=s, encoder=e):
        base = same_run(results, r, set=s, encoder=PAGE)
        if not base or base[0]["fps"] <= 0 or base[0]["exit"] != 0:
            continue
        mine = r["fps"] if e == PAGE else r.get("steady_fps")
        if mine:
            out.append(mine / base[0]["fps"])
    return out


def quarter_peaks(timeline, input_bytes, kind=None):
    """Peak browser memory (MB) while each quarter of the input was being
    read; the last quarter also holds the drain after the input ended. With
    kind, that of the browser's processes of that kind only."""
    if kind is None:
        pts = [(s[4], s[1]) for s in timeline if s[3]]
    else:
        pts = [(s[4], s[5].get(kind, 0)) for s in timeline if s[3] and len(s) > 5]
    if len(pts) < 8 or input_bytes <= 0:
        return []
    peaks = [None] * 4  # a short run may have no sample in some quarter
    for pos, pss in pts:
        q = min(3, int(pos / input_bytes * 4))
        peaks[q] = max(peaks[q] or 0, pss)
    return [None if p is None else p / 1024 for p in peaks]


def facts_md(f):
    text = ("Measured %s on %d cores (%s, %.0f GB), Linux %s; %s; %s; %s (built %s; the repository "
            "was at %s when measured)." %
            (f["date"], f["nproc"], f["cpu"], f["memory_gb"], f["kernel"], f["browser"] or "browser ?",
             f["ffmpeg"], f["binary"], f.get("binary_built", "?"), f["commit"]))
    if f.get("load") and f.get("load_end"):
        text += " Load average (1, 5, 15 min) at the start %s, at the end %s." % (
            ", ".join(f["load"]), ", ".join(f["load_end"]))
    return text + "\n"


def speed_md(d):
    res = d["results"]
    lines = ["## Throughput", "", facts_md(d["facts"]),
             "Runs per row: %d, interleaved (each run encodes every set with every encoder in turn); "
             "figures are median [min–max] over the runs. Wall time is the whole process, start-up of "
             "the browser included; frames/s = frames out / wall time; \"× rt8\" and \"× rt5\" are "
             "frames/s over ffmpeg's realtime cpu-used 8 and cpu-used 5 in the same run. Steady frames/s is the pace "
             "at which the encoder read frames 50 %% to 90 %% of its input (its read position in /proc): "
             "the pace without the start-up (for qel-encoder, the browser's) and past ffmpeg's "
             "read-ahead. Wall time is /usr/bin/time's. The page alone is qel-encoder's page script in "
             "the same browser, with every image put into the page beforehand (untimed) and fed to it "
             "from inside the page as the program feeds it (16 unacknowledged at most); its wall time "
             "runs from the first draw to the last frame written, without the browser's start-up, and its "
             "steady frames/s is the pace of the acknowledgements from 50 %% to 90 %% of the frames. "
             "\"× page\" is the row's steady frames/s over the page alone's frames/s in the same run. "
             "The row of qel-encoder at the output bit rate of rt8 is its kept try (see PSNR at an equal "
             "output bit rate below); its × rt8 is over the rt8 run it was matched to, and rows merged in "
             "from another measurement pair only with rows of that measurement." % d["runs"],
             "",
             "| set | input | encoder | frames in | frames out | wall s | frames/s | × rt8 | × page | × rt5 | "
             "steady frames/s |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    lines += merged_md(d)
    for s in d["sets"]:
        inp = d["inputs"][s]
        for e in shown(d["encoders"]):
            g = group(res, set=s, encoder=e)
            if not g:
                continue
            lines.append("| %s | %s, %.2f MB/frame | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                s, SETS[s]["size"], inp["bytes"] / inp["frames"] / 1e6 if inp["frames"] else 0,
                ENCODERS[e]["label"], med_range([r["frames_in"] for r in g], "%d"),
                med_range([r["frames_out"] for r in g], "%d"), med_range([r["wall_s"] for r in g], "%.2f"),
                med_range([r["fps"] for r in g]), med_range(fps_ratios(res, s, e), "%.2f"),
                med_range(page_ratios(res, s, e), "%.2f"), med_range(fps_ratios(res, s, e, "vp9-rt5"), "%.2f"),
                med_range([r.get("steady_fps") for r in g])))
    lines += ["", "## Resources and quality", "",
              "CPU s (encoder) is the encoder process alone: /usr/bin/time's user+sys less the CPU of "
              "the browser processes it reaped. Browser CPU s and browser peak MB cover all the "
              "browser's processes, sampled from /proc every 100 ms (peak of the summed PSS). Peak RSS "
              "is the encoder's own high-water mark (VmHWM). PSNR is the average over all frames, in "
              "RGB, against the input images in order.", "",
              "| set | encoder | CPU s (encoder) | browser CPU s | encoder/browser CPU | peak RSS MB | "
              "browser peak MB | output MB | PSNR dB |",
              "|---|---|---|---|---|---|---|---|---|"]
    for s in d["sets"]:
        for e in shown(d["encoders"]):
            g = group(res, set=s, encoder=e)
            if not g:
                continue
            qel = e in QEL_ENCODERS or e in PAGE_TABS  # a browser's figures
            own = e != PAGE and e not in PAGE_TABS  # the page alone has no program; its first row no samples
            share = [100 * r["cpu_encoder_s"] / r["cpu_browser_s"] for r in g if r["cpu_browser_s"] > 0]
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                s, ENCODERS[e]["label"], med_range([r["cpu_encoder_s"] for r in g], "%.2f") if own else "–",
                med_range([r["cpu_browser_s"] for r in g], "%.2f") if qel else "–",
                (med_range(share, "%.1f") + " %") if qel and share else "–",
                med_range([r["peak_rss_kb"] / 1024 for r in g], "%.0f") if own else "–",
                med_range([r["browser_peak_pss_kb"] / 1024 for r in g], "%.0f") if qel else "–",
                med_range([r["bytes_out"] / 1e6 for r in g], "%.2f"),
                med_range([r["psnr_db"] for r in g], "%.2f")))
    lines += eqrate_md(d)
    bad = [r for r in res if r["exit"] != 0 or r["timed_out"] or r["lingered"]]
    for r in bad:
        lines.append("")
        lines.append("Run %d, %s on %s: exit %s%s%s." % (
            r["run"] + 1, r["encoder"], r["set"], r["exit"], ", timed out" if r["timed_out"] else "",
            ", %d browser processes outlived it" % r["lingered"] if r["lingered"] else ""))
    return lines


def merged_md(d):
    """Which rows were measured later and merged in (the equal-rate rows
    say so in their own section), with their measurement's facts."""
    batches = {}
    for r in d["results"]:
        if r.get("facts") and r["encoder"] != EQRATE:
            key = json.dumps(r["facts"], sort_keys=True)
            batch = batches.setdefault(key, (r["facts"], set(), set()))
            batch[1].add((r["set"], r["encoder"]))
            batch[2].add(r["run"])
    lines = []
    for facts, pairs, runs in batches.values():
        sets = sorted({s for s, _ in pairs}, key=d["sets"].index)
        encoders = sorted({e for _, e in pairs}, key=d["encoders"].index)
        lines += ["The rows of %s on %s were measured apart from the others (%d runs) and merged in: compare "
                  "them with each other only. %s" % (", ".join(ENCODERS[e]["label"] for e in encoders),
                                                     ", ".join(sets), len(runs), facts_md(facts).strip()), ""]
    return lines


def eqrate_md(d):
    """PSNR of qel-encoder and ffmpeg rt8 at the same output size."""
    res = d["results"]
    rows = [r for r in res if r["encoder"] == EQRATE]
    if not rows:
        return []
    facts = rows[0].get("facts")
    ratios = [r["size_ratio"] for r in rows if r.get("size_ratio")]
    tries = [len(r.get("tries", [])) for r in rows]
    lines = ["", "### PSNR at an equal output bit rate", ""]
    if facts:
        lines += ["These rows were measured apart from the others and merged in: " + facts_md(facts)]
    lines += ["\"Equal output bit rate\" means equal bits over equal video time: qel-encoder runs with "
              "`--frame-rate=%d` (the rate at which ffmpeg reads the images, so both videos last frames/%d s) "
              "and a `--bitrate` calibrated so that its output file is as large as ffmpeg rt8's for the same "
              "set in the same run. The browser meets `--bitrate` over its capture clock (the time the "
              "recording took), not over the video's time, so the first try asks for rt8's output rate (its "
              "bits over its duration), the second scales the bit rate by rt8's size over the size it "
              "got, the third follows the slope of size over bit rate between the first two (in logs), at most %d tries (ended early within %.0f %%), and the closest is kept. Runs per row: %d; "
              "median [min–max]. The sizes came within %s of rt8's (size ratio %s, %s tries per run); "
              "ΔPSNR is qel-encoder's PSNR less rt8's in the same run, and the last column is qel-encoder "
              "with no flags, for comparison." % (
                  INPUT_RATE, INPUT_RATE, EQRATE_TRIES, 100 * EQRATE_CLOSE,
                  max(len(group(rows, set=x)) for x in {r["set"] for r in rows}),
                  ("%.1f %%" % (100 * max(abs(x - 1) for x in ratios))) if ratios else "–",
                  med_range(ratios, "%.3f"), med_range(tries, "%d")), "",
              "| set | rt8 output MB | rt8 PSNR dB | qel --bitrate used | qel output MB | size / rt8 | "
              "qel PSNR dB | ΔPSNR dB | qel (no flags) PSNR dB |",
              "|---|---|---|---|---|---|---|---|---|"]
    for s in d["sets"]:
        g = group(res, set=s, encoder=EQRATE)
        if not g:
            continue
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            s, med_range([r["ref_bytes_out"] / 1e6 for r in g], "%.2f"),
            med_range([r["ref_psnr_db"] for r in g], "%.2f"),
            med_range([r.get("bitrate_bits", 0) / 1e6 for r in g], "%.2fM"),
            med_range([r["bytes_out"] / 1e6 for r in g], "%.2f"),
            med_range([r.get("size_ratio") for r in g], "%.3f"),
            med_range([r["psnr_db"] for r in g], "%.2f"),
            med_range(psnr_deltas(g), "%+.2f"),
            med_range([r["psnr_db"] for r in group(res, set=s, encoder="qel")], "%.2f")))
    return lines


def cpu_frames(r):
    """Frames per CPU-second: for qel-encoder its own CPU and all its
    browser's, for ffmpeg its process's, for the page alone in tabs all its
    browser's (its CPU total)."""
    cpu = r["cpu_encoder_s"] + r["cpu_browser_s"] if r["encoder"] in QEL_ENCODERS else r["cpu_total_s"]
    return r["frames_out"] / cpu if cpu > 0 else None


def parallel_md(d):
    res = d["results"]
    lines = ["## Parallel recording", "", facts_md(d["facts"]),
             "qel-encoder with `--frame-rate=%d --jobs=N` (segments of the default length), against ffmpeg's "
             "realtime cpu-used 8 in the same run. Runs per row: %d, interleaved; median [min–max]. Frames/s "
             "= frames out / wall time (the browser's start-up included); the steady pace of the throughput "
             "table is not shown, as with --jobs the program reads up to N segments of its input ahead of "
             "the recording. Frames per CPU-second: frames out over "
             "the CPU of the encoder and all its browser's processes (ffmpeg: its own). Peak RSS is the "
             "encoder's own, which holds the images of the segments in flight and the finished segments "
             "waiting for their turn; browser peak MB is the summed PSS of all the browser's processes, "
             "sampled once a second. The road is the program's own browser (images fetched from its frame "
             "server), the encoder the page's WebCodecs VP9. %s" % (
                 INPUT_RATE, d["runs"],
                 "Equal size: every --jobs row ran with the `--bitrate` at which rt8's output of the same set in "
                 "the same run came out (size / rt8 says how close it came)."
                 if any(r.get("bitrate_bits") and r["encoder"] != JOBS_EQSIZE for r in res)
                 else "At the browser's default bit rate.")]
    if any(group(res, encoder=e) for e in PAGE_TABS):
        lines[-1] += (
            " The page alone in N tabs is the program's WebCodecs encoder script (recording/encoder_script.js, "
            "rendered as the program renders it, at the same `--bitrate`) in N hidden tabs of one headless "
            "browser that the bench starts, without the program: each tab keeps its encoder and takes every "
            "N-th segment of %d frames, the first frame of each a key frame, fetching the images from a "
            "loopback HTTP server as from the program's frame server, at most 16 unacknowledged per tab. Its "
            "wall time runs from the first image handed to a tab to the last frame out of any encoder (the "
            "browser's start, the tabs' opening, the script and the encoder's configure left out); its CPU is "
            "that of all the browser's processes over that time, and its output the encoded frames in video "
            "order (IVF). \"× page-j4\" is the row's frames/s over four tabs of the page alone in the same "
            "run." % SEGMENT_FRAMES)
    lines += ["",
              "| set | encoder | frames in | frames out | wall s | frames/s | × rt8 | × page-j4 | frames per "
              "CPU-second | peak RSS MB | browser peak MB | output MB | size / rt8 | PSNR dB |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for s in d["sets"]:
        for e in d["encoders"]:
            g = group(res, set=s, encoder=e)
            if not g or e == JOBS_EQSIZE:
                continue
            qel = e in QEL_ENCODERS
            browser = qel or e in PAGE_TABS
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                s, ENCODERS[e]["label"], med_range([r["frames_in"] for r in g], "%d"),
                med_range([r["frames_out"] for r in g], "%d"),
                med_range([r["wall_s"] for r in g], "%.2f"), med_range([r["fps"] for r in g]),
                med_range(fps_ratios(res, s, e), "%.2f"), med_range(fps_ratios(res, s, e, PAGE_J4), "%.2f"),
                med_range([cpu_frames(r) for r in g]),
                med_range([r["peak_rss_kb"] / 1024 for r in g], "%.0f") if e not in PAGE_TABS else "–",
                med_range([r["browser_peak_pss_kb"] / 1024 for r in g], "%.0f") if browser else "–",
                med_range([r["bytes_out"] / 1e6 for r in g], "%.2f"),
                med_range([r.get("size_ratio") for r in g], "%.3f") if browser else "1",
                med_range([r["psnr_db"] for r in g], "%.2f")))
    rows = group(res, encoder=JOBS_EQSIZE)
    if rows:
        lines += ["", "### --jobs=4 at the output size of --jobs=1", "",
                  "The four tabs' recording with a `--bitrate` calibrated, as for the equal-rate row of the "
                  "throughput table, so that its output is as large as `--jobs=1`'s for the same set in the same "
                  "run; ΔPSNR is its PSNR less `--jobs=1`'s.", "",
                  "| set | --jobs=1 output MB | --jobs=1 PSNR dB | --bitrate used | --jobs=4 output MB | size / --jobs=1 "
                  "| --jobs=4 PSNR dB | ΔPSNR dB |", "|---|---|---|---|---|---|---|---|"]
        for s in d["sets"]:
            g = group(rows, set=s)
            if not g:
                continue
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                s, med_range([r["ref_bytes_out"] / 1e6 for r in g], "%.2f"),
                med_range([r["ref_psnr_db"] for r in g], "%.2f"),
                med_range([r.get("bitrate_bits", 0) / 1e6 for r in g], "%.2fM"),
                med_range([r["bytes_out"] / 1e6 for r in g], "%.2f"), med_range([r.get("size_ratio") for r in g], "%.3f"),
                med_range([r["psnr_db"] for r in g], "%.2f"), med_range(psnr_deltas(g), "%+.2f")))
    return lines


def psnr_deltas(rows):
    return [r["psnr_db"] - r["ref_psnr_db"] for r in rows
            if r.get("psnr_db") is not None and r.get("ref_psnr_db") is not None]


def set_label(s):
    """The set as the targets name it: its size, and "noisy" for the noisy one."""
    return ("noisy " if SETS[s].get("noise") else "") + SETS[s]["size"]


def cpu_ratios(results, s, e, baseline=BASELINE):
    """Per run, the encoder's CPU a frame over the baseline's in the same run."""
    out = []
    for r in group(results, set=s, encoder=e):
        base = same_run(results, r, set=s, encoder=baseline)
        mine, theirs = cpu_frames(r), base and cpu_frames(base[0])
        if mine and theirs:
            out.append(theirs / mine)  # frames per CPU-second, inverted: CPU a frame
    return out


def parallel_targets(d):
    res = d["results"]
    lines = []
    jobs = [e for e in ("qel-j" + n for n in JOBS) if group(res, encoder=e)]
    runs = [r for e in jobs + [JOBS_EQSIZE, "qel-jauto-av1"] for r in group(res, encoder=e)]
    if not runs:
        return lines

    def target(what, s, ratios, goal):
        if ratios:
            m = statistics.median(ratios)
            lines.append("- %s: %s at least %.1f×: %s (median %.2f× [%.2f–%.2f])." % (
                set_label(s), what, goal, verdict(m >= goal), m, min(ratios), max(ratios)))

    for s in d["sets"]:
        target("one tab (--jobs=1) against ffmpeg's realtime cpu-used 8", s, fps_ratios(res, s, "qel-j1"), 1.0)
        target("--jobs=auto against ffmpeg's realtime cpu-used 8", s, fps_ratios(res, s, "qel-jauto"),
               2.5 if SETS[s].get("noise") else 3.0)
        target("--codec=av1 --jobs=auto against SVT-AV1 preset 12", s,
               fps_ratios(res, s, "qel-jauto-av1", "av1-svt12"), 1.0)
        ratios = fps_ratios(res, s, "qel-j4", PAGE_J4)
        if ratios:
            m = statistics.median(ratios)
            lines.append("- %s: --jobs=4 at 0.9 or more of four tabs of the page alone: %s (median %.2f× "
                         "[%.2f–%.2f])." % (set_label(s), verdict(m >= 0.9), m, min(ratios), max(ratios)))
        ratios = cpu_ratios(res, s, "qel-jauto")
        if ratios:
            m = statistics.median(ratios)
            lines.append("- %s: CPU a frame of --jobs=auto (program and browser) within 1.3× ffmpeg rt8's: %s "
                         "(median %.2f× [%.2f–%.2f])." % (set_label(s), verdict(m <= 1.3), m, min(ratios),
                                                         max(ratios)))
    deltas = psnr_deltas(group(res, encoder=JOBS_EQSIZE))
    if deltas:
        lines.append("- PSNR of --jobs=4 within 0.5 dB of --jobs=1 at an equal size: %s (ΔPSNR %s dB)." % (
            verdict(min(deltas) >= -0.5), med_range(deltas, "%+.2f")))
    lost = [r for r in runs if r["frames_out"] != r["frames_in"] or r["exit"] != 0]
    lines.append("- Zero frames lost with --jobs: %s (%d of %d runs lost frames or failed)." % (
        verdict(not lost), len(lost), len(runs)))
    return lines


def memory_md(d):
    res = d["results"]
    lines = ["## Memory growth", "", facts_md(d["facts"]),
             "qel-encoder on %s testsrc2 (%s), runs per row: %d; median [min–max]. Browser peak is the "
             "summed PSS of all its processes; per quarter, the peak while the encoder read that quarter "
             "of its input (the first holds the browser's start, the last the final drain)." % (
                 d["set"], SETS[d["set"]]["size"], d["runs"]), "",
             "| frames | frames out | frames lost | wall s | peak RSS MB (encoder) | browser peak MB | "
             "browser peak per quarter MB |", "|---|---|---|---|---|---|---|"]
    for n in d["counts"]:
        g = group(res, frames=n)
        quarters = [quarter_peaks(r["timeline"], r["bytes_in"]) for r in g]
        quarters = [q for q in quarters if q]
        qtext = " / ".join(med_range([q[i] for q in quarters], "%.0f") for i in range(4)) if quarters else "–"
        lines.append("| %d | %s | %s | %s | %s | %s | %s |" % (
            n, med_range([r["frames_out"] for r in g], "%d"),
            med_range([r["frames_in"] - r["frames_out"] for r in g], "%d"), med_range([r["wall_s"] for r in g], "%.1f"),
            med_range([r["peak_rss_kb"] / 1024 for r in g], "%.1f"),
            med_range([r["browser_peak_pss_kb"] / 1024 for r in g], "%.0f"), qtext))
    # Which of the browser's processes grow, in the longest run.
    longest = group(res, frames=max(d["counts"]))
    kinds = sorted({k for r in longest for s in r["timeline"] if len(s) > 5 for k in s[5]})
    if kinds:
        lines += ["", "By kind of browser process, %d frames (summed PSS of the processes of that kind, peak "
                  "per quarter, MB):" % max(d["counts"]), "", "| process kind | per quarter MB |", "|---|---|"]
        for kind in kinds:
            quarters = [q for q in (quarter_peaks(r["timeline"], r["bytes_in"], kind) for r in longest) if q]
            if quarters:
                lines.append("| %s | %s |" % (kind, " / ".join(
                    med_range([q[i] for q in quarters], "%.0f") for i in range(4))))
    return lines


def verdict(ok):
    return "met" if ok else "NOT met"


def targets_md(speed, memory, parallel=None):
    lines = ["## Targets", ""]
    if speed:
        res = speed["results"]
        q = group(res, encoder="qel")
        if q:
            lost = [r for r in q if r["frames_out"] != r["frames_in"] or r["exit"] != 0]
            lines.append("- Zero frames lost in every run: %s (%d of %d runs lost frames or failed)." % (
                verdict(not lost), len(lost), len(q)))
            ratios = fps_ratios(res, "noisy1080p", "qel")
            if ratios:
                m = statistics.median(ratios)
                lines.append("- The noisy %s set at least 0.25× ffmpeg's realtime cpu-used 8: %s (median %.2f×)." % (
                    SETS["noisy1080p"]["size"], verdict(m >= 0.25), m))
            for s in ("720p", "1080p"):
                ratios = page_ratios(res, s, "qel")
                if ratios:
                    m = statistics.median(ratios)
                    lines.append("- %s at least 0.9× the page alone, steady: %s (median %.2f× [%.2f–%.2f])." % (
                        SETS[s]["size"], verdict(m >= 0.9), m, min(ratios), max(ratios)))
            shares = [100 * r["cpu_encoder_s"] / r["cpu_browser_s"] for r in q if r["cpu_browser_s"] > 0]
            if shares:
                lines.append("- Encoder CPU under 10%% of the browser's: %s (largest %.1f %%, median %.1f %%)." % (
                    verdict(max(shares) < 10), max(shares), statistics.median(shares)))
    if memory:
        res = memory["results"]
        lo, hi = min(memory["counts"]), max(memory["counts"])
        a = [r["peak_rss_kb"] / 1024 for r in group(res, frames=lo)]
        b = [r["peak_rss_kb"] / 1024 for r in group(res, frames=hi)]
        if a and b:
            ma, mb = statistics.median(a), statistics.median(b)
            # Flat: within 10 % or 5 MB, whichever is larger, of the short run.
            flat = mb <= ma + max(5.0, 0.1 * ma)
            lines.append("- Encoder peak RSS flat from %d to %d frames: %s (%.1f MB → %.1f MB)." % (
                lo, hi, verdict(flat), ma, mb))
        quarters = [quarter_peaks(r["timeline"], r["bytes_in"]) for r in group(res, frames=hi)]
        q2s = [x[1] for x in quarters if x and x[1] is not None]
        q4s = [x[3] for x in quarters if x and x[3] is not None]
        if q2s and q4s:
            q2, q4 = statistics.median(q2s), statistics.median(q4s)
            flat = q4 <= q2 * 1.2
            lines.append("- Browser peak memory flat within 20 %% from the second quarter to the last of %d frames: "
                         "%s (second quarter %.0f MB, last %.0f MB, %+.0f %%)." % (
                             hi, verdict(flat), q2, q4, 100 * (q4 / q2 - 1)))
        lost = [r for r in res if r["frames_out"] != r["frames_in"] or r["exit"] != 0]
        lines.append("- Zero frames lost in the memory runs: %s (%d of %d runs lost frames or failed)." % (
            verdict(not lost), len(lost), len(res)))
    if parallel:
        lines += parallel_targets(parallel)
    if len(lines) == 2:
        return []
    return lines + [""]


def write_report(out):
    def load(name):
        p = os.path.join(out, name)
        return json.load(open(p)) if os.path.exists(p) else None
    speed, memory, parallel = load("encode.json"), load("encode-memory.json"), load("encode-parallel.json")
    lines = ["# qel-encoder against ffmpeg libvpx-vp9", "",
             "Made by `bench/encode/run`%s%s. Every encoder reads the same file of PNG images back to back "
             "on standard input. To make a new set: `bench/encode/run`, then `bench/encode/run --memory` "
             "and `bench/encode/run --parallel` (options: `bench/encode/run --help`); the raw figures of "
             "every run are in encode.json, encode-memory.json and encode-parallel.json." % (
                 ", `bench/encode/run --memory`" if memory else "",
                 " and `bench/encode/run --parallel`" if parallel else ""), ""]
    lines += targets_md(speed, memory, parallel)
    if speed:
        lines += speed_md(speed) + [""]
        if os.path.exists(os.path.join(out, "encode.png")):
            lines += ["![frames/s per set](encode.png)", ""]
    if memory:
        lines += memory_md(memory) + [""]
    if parallel:
        lines += parallel_md(parallel) + [""]
        for r in parallel["results"]:
            if r["exit"] != 0 or r["timed_out"] or r["lingered"]:
                lines.append("Parallel run %d, %s on %s: exit %s%s." % (
                    r["run"] + 1, r["encoder"], r["set"], r["exit"], ", timed out" if r["timed_out"] else ""))
    with open(os.path.join(out, "encode.md"), "w") as f:
        f.write("\n".join(lines))
    log("wrote %s", os.path.join(out, "encode.md"))


def write_plot(out, d, workdir):
    if not shutil.which("gnuplot"):
        log("gnuplot not found (Debian package gnuplot-nox): no plot")
        return
    res = d["results"]
    dat = os.path.join(workdir, "encode.dat")
    with open(dat, "w") as f:
        for s in d["sets"]:
            row = [s]
            for e in d["encoders"]:
                v = [r["fps"] for r in group(res, set=s, encoder=e)] or [0]
                row += ["%.2f" % statistics.median(v), "%.2f" % min(v), "%.2f" % max(v)]
            f.write(" ".join(row) + "\n")
    plots = []
    for i, e in enumerate(d["encoders"]):
        c = 2 + 3 * i
        plots.append("'%s' using %d:%d:%d:xtic(1) title '%s'" % (dat, c, c + 1, c + 2, ENCODERS[e]["label"]))
    script = "\n".join([
        "set terminal pngcairo size 1000,560 font 'sans,11'",
        "set output '%s'" % os.path.join(out, "encode.png"),
        "set title 'frames/s: median, bars min–max over runs (%d); %d frames; %s'" % (
            d["runs"], d["frames"], d["facts"]["date"]),
        "set style data histogram",
        "set style histogram errorbars gap 2 lw 1",
        "set style fill solid 0.8 border -1",
        "set ylabel 'frames/s'",
        "set yrange [0:*]",
        "set grid ytics",
        "set key top right",
        "plot " + ", ".join(plots),
    ])
    r = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if r.returncode != 0:
        log("gnuplot failed: %s", r.stderr.strip())
    else:
        log("wrote %s", os.path.join(out, "encode.png"))
