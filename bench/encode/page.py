"""The page alone: the recorder script that qel-encoder puts into its hidden
tab, run in headless Chromium with the images already in the page, so that
its own pace shows without the program, the protocol or the transport.

The browser is driven over --remote-debugging-pipe (the protocol's JSON
messages, each ended by a NUL byte, on file descriptors 3 and 4), by the
small client below. The images go into the page first, untimed, as the data
URLs that addFrame takes. A driver inside the page then feeds them to the
script as qel-encoder's feeding loop does (at most kFramesAhead images
unacknowledged) and answers the script's binding calls itself. The time runs
from the first draw on the canvas to the acknowledgement of the last frame
written; the browser's start-up and the loading of the images stay out.

With trace_path, the browser's own trace of the timed part (the protocol's
Tracing domain) is written there as JSON.

run_tabs does the same for the page's video encoder (WebCodecs) in several
tabs at once, as a run with --jobs has them; see its section below.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

BINDING = "sendWebMChunk"
CHUNK_INTERVAL_MS = 1000
FRAMES_AHEAD = 16  # images handed to the page and not yet acknowledged, as the feeding loop keeps

# The flags qel-encoder's launcher gives the browser (browser/launcher.cc),
# the ones that keep it from reaching the outside included.
BROWSER_FLAGS = ["--headless=new", "--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
                 "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
                 "--disable-renderer-backgrounding", "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-extensions",
                 "--disable-features=OptimizationHints,NetworkTimeServiceQuerying,MediaRouter"]

TRACE_CATEGORIES = ["toplevel", "v8", "blink", "devtools.timeline", "disabled-by-default-devtools.timeline",
                    "media", "gpu", "cc", "renderer.scheduler", "ipc", "mojom", "base"]


class ProtocolError(Exception):
    pass


def pipe_fds():
    """The two pipes of --remote-debugging-pipe: gives (ours to write, the
    browser's end to read as fd 3, the browser's end to write as fd 4, ours
    to read), and the function that puts the browser's ends in place in the
    child, before exec."""
    cmd_r, cmd_w = os.pipe()
    out_r, out_w = os.pipe()

    def in_child():
        # Through copies: a pipe end that already is fd 3 or 4 would keep
        # its close-on-exec flag under dup2 onto itself.
        a, b = os.dup(cmd_r), os.dup(out_w)
        os.dup2(a, 3)
        os.dup2(b, 4)
    return cmd_w, cmd_r, out_w, out_r, in_child


def launch(browser, profile):
    """Starts the browser with qel-encoder's flags and the debugging pipe."""
    cmd_w, cmd_r, out_w, out_r, in_child = pipe_fds()
    argv = [browser] + BROWSER_FLAGS + ["--user-data-dir=" + profile]
    if os.geteuid() == 0:
        argv.append("--no-sandbox")  # the browser refuses to run as root inside its sandbox
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, close_fds=False, preexec_fn=in_child,
                            start_new_session=True)
    os.close(cmd_r)
    os.close(out_w)
    return Pipe(cmd_w, out_r, proc)


class Pipe:
    """A synchronous client of the browser's protocol over the debugging pipe."""

    def __init__(self, write_fd, read_fd, proc=None):
        self._cmd_w, self._out_r, self.proc = write_fd, read_fd, proc
        self._next_id = 0
        self._replies = {}
        self._events = []
        self._cv = threading.Condition()
        self._closed = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        buf = b""
        while True:
            try:
                block = os.read(self._out_r, 1 << 20)
            except OSError:
                block = b""
            if not block:
                break
            buf += block
            *messages, buf = buf.split(b"\0")
            with self._cv:
                for m in messages:
                    msg = json.loads(m)
                    if "id" in msg:
                        self._replies[msg["id"]] = msg
                    else:
                        self._events.append(msg)
                self._cv.notify_all()
        with self._cv:
            self._closed = True
            self._cv.notify_all()

    def call(self, method, params=None, session=None, timeout=600):
        with self._cv:
            self._next_id += 1
            mid = self._next_id
        msg = {"id": mid, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        data = json.dumps(msg, separators=(",", ":")).encode() + b"\0"
        view = memoryview(data)
        while view:
            view = view[os.write(self._cmd_w, view):]
        deadline = time.monotonic() + timeout
        with self._cv:
            while mid not in self._replies:
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise ProtocolError("%s: %s" % (method, "browser gone" if self._closed else "no answer"))
                self._cv.wait(left)
            reply = self._replies.pop(mid)
        if "error" in reply:
            raise ProtocolError("%s: %s" % (method, reply["error"].get("message")))
        return reply.get("result", {})

    def wait_event(self, method, timeout=120):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for i, e in enumerate(self._events):
                    if e.get("method") == method:
                        return self._events.pop(i)
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise ProtocolError("no %s" % method)
                self._cv.wait(left)

    def wait_closed(self):
        self._reader.join()

    def close(self):
        if self.proc:
            try:
                self.call("Browser.close", timeout=10)
            except ProtocolError:
                pass
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, 9)
                self.proc.wait()
        os.close(self._cmd_w)
        self._reader.join(timeout=5)
        os.close(self._out_r)


def script_text(path):
    """A page script's text with its parts in place, as recording/template.cc
    includes them: {{template "<file>"}} is the file of that name beside it
    (page_image.js, the image fetch and decode both scripts share)."""
    with open(path) as f:
        text = f.read()

    def part(m):
        with open(os.path.join(os.path.dirname(path), m.group(1))) as f:
            return f.read()
    return re.sub(r'\{\{ *template "([\w.]+)" *\}\}', part, text)


def recorder_script(path, alpha):
    """The recorder script as the program renders it: {{.Name}} replaced."""
    fields = {"BindingName": BINDING, "ChunkInterval": str(CHUNK_INTERVAL_MS),
              "Alpha": "true" if alpha else "false", "RecorderOptions": "{}",
              # the program's own browser marks an opaque recording opaque
              "MarkOpaque": "false" if alpha else "true", "MimeType": "video/webm;codecs=vp9",
              "CanvasWidth": "0", "CanvasHeight": "0"}
    return re.sub(r"\{\{\.(\w+)\}\}", lambda m: fields[m.group(1)], script_text(path))


# Set up before the images come: the binding that the script calls, answered
# in the page, and a note of the first draw on any 2D canvas.
HARNESS = r"""
(() => {
  const b = window.__bench = {images: [], acks: [], firstDraw: null, done: null, lost: 0, data: []};
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function(...a) {
    if (b.firstDraw === null) b.firstDraw = performance.now();
    return draw.apply(this, a);
  };
  window['%s'] = (text) => {
    const m = JSON.parse(text);
    if (m.data) b.data.push(m.data);
    if (!m.done && !m.data) { b.acks.push(performance.now()); if (b.onAck) b.onAck(); }
    if (m.done) { b.lost = m.lost || 0; b.error = m.error || null; b.done = performance.now(); if (b.onDone) b.onDone(); }
  };
})()
""" % BINDING

# Feeds the images as the feeding loop does, and answers once the recording is
# stopped: the frames were timed from the first draw to the last one written.
RUN = r"""
new Promise(resolve => {
  const b = window.__bench, rec = b.rec, n = b.images.length, ahead = %d;
  let next = 0;
  function feed() {
    while (next < n && next - b.acks.length < ahead) {
      rec.addFrame(b.images[next]);
      b.images[next++] = null;  // the page holds only what qel-encoder's would
    }
    if (next === n && !b.stopped) { b.stopped = true; rec.stop(); }
  }
  b.onAck = feed;
  b.onDone = () => resolve({frames: n, acks: b.acks.length, first_draw_ms: b.firstDraw,
                            done_ms: b.done, ack_ms: b.acks, lost: b.lost, error: b.error, data: b.data});
  feed();
})
""" % FRAMES_AHEAD


def split_pngs(path, offsets):
    with open(path, "rb") as f:
        data = f.read()
    ends = offsets[1:] + [len(data)]
    return [data[a:b] for a, b in zip(offsets, ends)]


def png_can_hold_alpha(png):
    """As qel-encoder decides it from the first image: an alpha channel in
    the colour type, or a transparency chunk before the image data."""
    if len(png) < 33:
        return True
    if png[25] in (4, 6):
        return True
    pos = 8
    while pos + 8 <= len(png):
        kind = png[pos + 4:pos + 8]
        if kind == b"tRNS":
            return True
        if kind in (b"IDAT", b"IEND"):
            return False
        pos += 12 + int.from_bytes(png[pos:pos + 4], "big")
    return True


def steady_page_fps(acks):
    """Frames/s between the acknowledgements of 50 % and 90 % of the frames."""
    n = len(acks)
    a, b = int(0.5 * n), int(0.9 * n) - 1
    if b <= a or acks[b] - acks[a] < 500:
        return None
    return (b - a) / ((acks[b] - acks[a]) / 1000.0)


def run_page(browser, script_path, input_path, offsets, out_path, timeout_s, trace_path=None):
    """One page-alone run. Writes the recording to out_path; gives the figures."""
    pngs = split_pngs(input_path, offsets)
    profile = tempfile.mkdtemp(prefix="qel-bench-page-")
    os.chmod(profile, 0o700)
    pipe = launch(browser, profile)
    try:
        target = pipe.call("Target.createTarget", {"url": "about:blank", "background": True, "hidden": True})
        session = pipe.call("Target.attachToTarget", {"targetId": target["targetId"], "flatten": True})["sessionId"]

        def evaluate(expr, await_promise=False):
            r = pipe.call("Runtime.evaluate", {"expression": expr, "awaitPromise": await_promise,
                                               "returnByValue": True}, session, timeout=timeout_s)
            if "exceptionDetails" in r:
                raise ProtocolError("page: %s" % json.dumps(r["exceptionDetails"])[:500])
            return r.get("result", {}).get("value")

        evaluate(HARNESS)
        t0 = time.monotonic()
        for png in pngs:
            evaluate("window.__bench.images.push('data:image/png;base64,%s')" % base64.b64encode(png).decode())
        load_s = time.monotonic() - t0
        evaluate("window.__bench.rec = " + recorder_script(script_path, png_can_hold_alpha(pngs[0])))
        if trace_path:
            start_trace(pipe)
        r = evaluate(RUN, await_promise=True)
        if trace_path:
            write_trace(pipe, trace_path)
    finally:
        pipe.close()
        shutil.rmtree(profile, ignore_errors=True)
    with open(out_path, "wb") as f:
        for chunk in r["data"]:  # each sent on its own, padded on its own
            f.write(base64.b64decode(chunk))
    acks = r["ack_ms"]
    span_s = (acks[-1] - r["first_draw_ms"]) / 1000.0 if acks and r["first_draw_ms"] is not None else 0.0
    return {"frames_page": r["frames"], "acks": r["acks"], "lost_page": r["lost"], "page_error": r["error"],
            "load_s": round(load_s, 2),
            "span_s": span_s, "fps_page": len(acks) / span_s if span_s > 0 else 0.0,
            "steady_fps": steady_page_fps(acks)}


def start_trace(pipe):
    pipe.call("Tracing.start", {"transferMode": "ReturnAsStream",
                                "traceConfig": {"includedCategories": TRACE_CATEGORIES}})


def write_trace(pipe, path):
    """Ends the trace and writes it as the browser gives it (JSON)."""
    pipe.call("Tracing.end")
    done = pipe.wait_event("Tracing.tracingComplete", timeout=300)
    handle = done["params"]["stream"]
    with open(path, "wb") as f:
        while True:
            chunk = pipe.call("IO.read", {"handle": handle, "size": 1 << 22})
            data = chunk.get("data", "")
            f.write(base64.b64decode(data) if chunk.get("base64Encoded") else data.encode())
            if chunk.get("eof"):
                break
    pipe.call("IO.close", {"handle": handle})


# ---------------------------------------------------------------- the encoder script in tabs
#
# The page's video encoder (recording/encoder_script.js, the script of a
# run with --frame-rate) in N hidden tabs of one browser, as a parallel run
# has them: each tab keeps its encoder for the whole run and takes every
# N-th segment of the input, the first frame of each a key frame, and
# fetches the images from a loopback HTTP server as from the program's
# frame server. The time runs from the first image handed to any tab to the
# last frame out of any encoder; the browser's start, the tabs' opening,
# the script's evaluation and the encoder's configure stay out.


SETTLE_S = 0.5  # from the script's evaluation in every tab to the first image


def encoder_script(path, frame_rate, bits_per_second, width, height, key_frame_interval=128):
    """The encoder script as the program renders it for a tab of a parallel
    run (recording/encoder_script.cc): VP9, the run's size, a constant bit
    rate (0: the encoder's own), the program's default key-frame interval."""
    fields = {"BindingName": BINDING, "FrameRateNum": str(frame_rate), "FrameRateDen": "1", "Codec": "vp9",
              "BitsPerSecond": str(int(bits_per_second)), "KeyFrameInterval": str(key_frame_interval),
              "Quantizer": "-1", "CanvasWidth": str(width), "CanvasHeight": str(height)}
    return re.sub(r"\{\{\.(\w+)\}\}", lambda m: fields[m.group(1)], script_text(path))


def png_size(png):
    """Width and height from the IHDR chunk."""
    return int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")


def serve_frames(input_path, offsets_path):
    """The frame server stand-in, run in a process of its own (so that its
    work shares no interpreter with the sampling): HTTP/1.1 on 127.0.0.1,
    the page at /<token>/ and image n at /<token>/frames/<n>, every answer
    "Cache-Control: no-store", as the program's frame server answers. Writes
    "<port> <token>" on a line to standard output, then serves until killed."""
    import http.server
    import mmap
    import secrets
    with open(offsets_path) as f:
        offsets = json.load(f)
    f = open(input_path, "rb")
    data = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    ends = offsets[1:] + [len(data)]
    token = secrets.token_hex(16)
    page_body = b"<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title></title></head><body></body></html>"
    prefix = "/%s/frames/" % token

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # the tail of an image must not wait for the browser's delayed ACK

        def do_GET(self):
            body, kind = None, None
            if self.path == "/%s/" % token:
                body, kind = page_body, "text/html; charset=utf-8"
            elif self.path.startswith(prefix) and self.path[len(prefix):].isdigit():
                n = int(self.path[len(prefix):])
                if n < len(offsets):
                    body, kind = memoryview(data)[offsets[n]:ends[n]], "image/png"
            if body is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], token, flush=True)
    server.serve_forever()


class FrameServer:
    """serve_frames in a child process; origin, page_url and frame_url(n)."""

    def __init__(self, input_path, offsets, workdir):
        self._offsets_path = os.path.join(workdir, "offsets.json")
        with open(self._offsets_path, "w") as f:
            json.dump(offsets, f)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", input_path,
                                      self._offsets_path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     start_new_session=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2:
            self.close()
            raise ProtocolError("frame server did not start")
        self.origin = "http://127.0.0.1:%d" % int(line[0])
        self.page_url = "%s/%s/" % (self.origin, line[1].decode())

    def frame_url(self, n):
        return "%sframes/%d" % (self.page_url, n)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


# In each tab before the script: the binding answered in the page. The
# chunk messages are kept as they come (parsed once the time is taken);
# the clock is the machine's (timeOrigin + now), the same in every tab.
TABS_HARNESS = r"""
(() => {
  const clock = () => performance.timeOrigin + performance.now();
  const b = window.__bench = {chunks: [], acks: [], segmentEnds: 0, config: null, first: null, done: null,
                              doneMsg: null};
  window['%s'] = (text) => {
    if (text.startsWith('{"chunk"')) { b.chunks.push(text); return; }
    const m = JSON.parse(text);
    if (m.config) { b.config = m.config; return; }
    if (m.done) { b.doneMsg = m; b.done = clock(); if (b.onDone) b.onDone(); return; }
    if (m.segmentEnd) { b.segmentEnds++; return; }
    b.acks.push(clock());
    if (b.onAck) b.onAck();
  };
  // Feeds this tab's segments as the program's feeding loop does: at most
  // `ahead` images unacknowledged, a segment's first image with its index
  // in the video, endSegment after its last; stop once all are handed on.
  b.go = (segments, urlOf, ahead) => {
    const items = [];
    for (const [first, count] of segments) {
      for (let i = 0; i < count; i++) items.push([first + i, i === 0]);
      items.push(null);
    }
    let next = 0, sent = 0;
    b.finished = new Promise(resolve => {
      b.onDone = () => resolve({frames: sent, acks: b.acks, segmentEnds: b.segmentEnds, first: b.first,
                                done: b.done, last_ack: b.acks.length ? b.acks[b.acks.length - 1] : null,
                                doneMsg: b.doneMsg, config: b.config});
      if (b.done !== null) b.onDone();  // the script failed before the first image
    });
    function feed() {
      while (next < items.length && sent - b.acks.length < ahead) {
        const item = items[next++];
        if (item === null) { b.rec.endSegment(); continue; }
        if (b.first === null) b.first = clock();
        if (item[1]) b.rec.addFrame(urlOf(item[0]), item[0]); else b.rec.addFrame(urlOf(item[0]));
        sent++;
      }
      while (next < items.length && items[next] === null) { next++; b.rec.endSegment(); }
      if (next === items.length && !b.stopped) { b.stopped = true; b.rec.stop(); }
    }
    b.onAck = feed;
    feed();
  };
})()
""" % BINDING


def tab_segments(nframes, segment_frames, tabs, tab):
    """Tab `tab`'s segments, as (first frame, frames): every tabs-th one."""
    out = []
    for k, first in enumerate(range(0, nframes, segment_frames)):
        if k % tabs == tab:
            out.append((first, min(segment_frames, nframes - first)))
    return out


def write_ivf(path, frames, width, height, rate):
    """The encoded frames (index -> bytes) in video order, as an IVF file
    (VP9), which ffprobe and ffmpeg read as they read WebM."""
    import struct
    order = sorted(frames)
    with open(path, "wb") as f:
        f.write(b"DKIF" + struct.pack("<HH4sHHIIII", 0, 32, b"VP90", width, height, rate, 1, len(order), 0))
        for i in order:
            f.write(struct.pack("<IQ", len(frames[i]), i))
            f.write(frames[i])


def run_tabs(browser, script_path, input_path, offsets, out_path, timeout_s, tabs, segment_frames, frame_rate,
             bits_per_second, workdir, sampler=None):
    """One run of the encoder script in `tabs` tabs. Writes the frames to
    out_path (IVF, in video order); gives the figures. sampler(pid), when
    given, is called with the browser's pid and gives an object whose
    begin() and end() bracket the timed part; end() gives a dict of figures
    that joins the result."""
    with open(input_path, "rb") as f:
        first_png = f.read(64)
    width, height = png_size(first_png)
    script = encoder_script(script_path, frame_rate, bits_per_second, width, height)
    n = len(offsets)
    server = FrameServer(input_path, offsets, workdir)
    profile = tempfile.mkdtemp(prefix="qel-bench-page-")
    os.chmod(profile, 0o700)
    watch = pipe = None
    try:
        pipe = launch(browser, profile)
        if sampler:
            watch = sampler(pipe.proc.pid)
        sessions = []
        for _ in range(tabs):
            target = pipe.call("Target.createTarget", {"url": server.page_url, "background": True, "hidden": True})
            pipe.call("Target.activateTarget", {"targetId": target["targetId"]})
            sessions.append(pipe.call("Target.attachToTarget", {"targetId": target["targetId"],
                                                                "flatten": True})["sessionId"])

        def evaluate(session, expr, await_promise=False):
            r = pipe.call("Runtime.evaluate", {"expression": expr, "awaitPromise": await_promise,
                                               "returnByValue": True}, session, timeout=timeout_s)
            if "exceptionDetails" in r:
                raise ProtocolError("page: %s" % json.dumps(r["exceptionDetails"])[:500])
            return r.get("result", {}).get("value")

        loaded = ("new Promise(r => { const f = () => document.readyState === 'complete' && "
                  "location.href === %s ? r(true) : setTimeout(f, 10); f(); })" % json.dumps(server.page_url))
        for s in sessions:
            evaluate(s, loaded, await_promise=True)
            evaluate(s, TABS_HARNESS)
            evaluate(s, "window.__bench.rec = " + script)
        # The encoder's configure and the image workers' start, asked for
        # by the script's evaluation, finish on their own time: they are the
        # tab's start-up, not its pace.
        time.sleep(SETTLE_S)
        if watch:
            watch.begin()
        url_of = "(i => %s + i)" % json.dumps(server.frame_url(0)[:-1])
        for t, s in enumerate(sessions):
            evaluate(s, "window.__bench.go(%s, %s, %d)" % (json.dumps(tab_segments(n, segment_frames, tabs, t)),
                                                            url_of, FRAMES_AHEAD))
        results = [evaluate(s, "window.__bench.finished", await_promise=True) for s in sessions]
        figures = watch.end() if watch else {}
        chunks = []
        for s in sessions:
            chunks += evaluate(s, "window.__bench.chunks")
    finally:
        if pipe:
            pipe.close()
        if watch:
            watch.close()
        server.close()
        shutil.rmtree(profile, ignore_errors=True)
    frames, keys, errors, lost = {}, [], [], 0
    for text in chunks:
        m = json.loads(text)
        i = round(m["timestamp"] * frame_rate / 1e6)
        if i in frames:
            errors.append("frame %d came twice" % i)
        frames[i] = base64.b64decode(m["chunk"])
        if m["key"]:
            keys.append(i)
    write_ivf(out_path, frames, width, height, frame_rate)
    for r in results:
        d = r["doneMsg"] or {}
        lost += d.get("lost", 0)
        if d.get("error"):
            errors.append(d["error"])
    if len(frames) != n:
        errors.append("%d frames out of %d" % (len(frames), n))
    starts = list(range(0, n, segment_frames))
    if sum(r["segmentEnds"] for r in results) != len(starts):
        errors.append("%d segment ends for %d segments" % (sum(r["segmentEnds"] for r in results), len(starts)))
    if sorted(keys) != starts:
        errors.append("key frames at %s, segments starting at %s" % (sorted(keys)[:8], starts[:8]))
    firsts = [r["first"] for r in results if r["first"] is not None]
    lasts = [r["last_ack"] for r in results if r["last_ack"] is not None]
    span_s = (max(lasts) - min(firsts)) / 1000.0 if firsts and lasts else 0.0
    acks = sorted(a for r in results for a in r["acks"])
    return {"frames_page": sum(r["frames"] for r in results), "acks": len(acks),
            "lost_page": lost, "page_error": "; ".join(errors) or None, "tabs": tabs,
            "segment_frames": segment_frames, "segments": len(starts), "key_frames": len(keys),
            "span_s": span_s, "fps_page": n / span_s if span_s > 0 else 0.0, "steady_fps": steady_page_fps(acks),
            "tab_spans_s": [round((r["last_ack"] - r["first"]) / 1000.0, 3) if r["first"] and r["last_ack"] else 0
                            for r in results], **figures}


if __name__ == "__main__" and len(sys.argv) == 4 and sys.argv[1] == "serve":
    serve_frames(sys.argv[2], sys.argv[3])
