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
"""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

BINDING = "sendWebMChunk"
CHUNK_INTERVAL_MS = 1000
FRAMES_AHEAD = 16  # images handed to the page and not yet acknowledged, as the feeding loop keeps

# The flags qel-encoder's launcher gives the browser, but for the pipe.
BROWSER_FLAGS = ["--headless=new", "--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
                 "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
                 "--disable-renderer-backgrounding"]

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


def recorder_script(path, alpha):
    """The recorder script as the program renders it: {{.Name}} replaced."""
    fields = {"BindingName": BINDING, "ChunkInterval": str(CHUNK_INTERVAL_MS),
              "Alpha": "true" if alpha else "false", "RecorderOptions": "{}",
              "CanvasWidth": "0", "CanvasHeight": "0"}
    with open(path) as f:
        text = f.read()
    return re.sub(r"\{\{\.(\w+)\}\}", lambda m: fields[m.group(1)], text)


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
