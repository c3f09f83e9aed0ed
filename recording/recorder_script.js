(function() {
  'use strict';
  // Paints each image given to addFrame onto a canvas and records the canvas
  // as WebM/VP9, sending the recording back through the page binding.
  //
  // Every valid image becomes exactly one video frame, in addFrame order.
  // The page's media recorder silently drops frames when too many wait for
  // its encoder, and throws away frames still being encoded when it stops;
  // the canvas capture drops a frame now and then when two captures come
  // close together (more often on a busy machine). So frames are paced
  // twice: a new frame is drawn only once the capture of the last one has
  // been seen on a second reader of the canvas's track, and only while few
  // drawn frames are missing from the recorder's output, whose data is
  // requested and walked as it comes, counting the frames the muxer has
  // written.
  //
  // Images are decoded off the main thread (createImageBitmap), a few
  // ahead of drawing. The canvas is opaque unless the caller says the first
  // image can hold transparency (`alpha`): an opaque canvas is encoded once
  // per frame, a transparent one twice (colour and alpha).
  //
  // The binding messages are those of recording/binding_message.h: the
  // recording's data, one acknowledgement per addFrame call, and the last
  // message after stop.
  const bindingName = '{{.BindingName}}';
  const chunkInterval = {{.ChunkInterval}};
  const alpha = {{.Alpha}};
  // Whether the track's AlphaMode is set to 0 in the stream: the browser's
  // muxer marks every VP9 recording as having alpha, an opaque canvas's too.
  const markOpaque = {{.MarkOpaque}};
  // The canvas's size when the caller fixes it (0 by 0: the first image's).
  const canvasWidth = {{.CanvasWidth}}, canvasHeight = {{.CanvasHeight}};

  const maxUnwritten = 3;   // frames drawn but not yet in the output
  const maxDecoding = 3;    // images decoded ahead of drawing
  const minFrameGapMs = 4;  // between two captures when they cannot be seen
  const minSeenGapMs = 2;   // after a capture was seen: distinct millisecond time codes
  const pollMs = 5;         // between two requests for the recorder's data
  // Without output progress for this long, the frames still missing count
  // as lost: 3 s, and 2 s more for every million pixels of the canvas. A
  // large canvas takes the recorder seconds a frame on a busy machine (a
  // transparent 4480x4480 frame: 10 to 20 s with four such runs at once),
  // which is no frame dropped.
  const baseStallMs = 3000, stallMsPerMegapixel = 2000;
  let stallMs = baseStallMs;

  // Unless the caller fixes it, the canvas takes the size of the first image
  // that decodes: a header may claim any size, the decoded image has the
  // one it really has.
  const canvas = document.createElement('canvas');
  let ctx = null;
  let stream = null;
  let recorder = null;

  function send(msg) { window[bindingName](JSON.stringify(msg)); }

  // Once the recorder has failed the recording cannot be completed: the
  // page gives up at once, and its last message says why.
  let failure = null;
  function fail(what) {
    if (failure !== null) return;
    failure = String(what);
    send({data: '', done: true, error: failure});
    poke();
  }
  // Acknowledges `n` addFrame calls: their images reached the output, were
  // skipped, or were given up on.
  function acknowledge(n) { for (let i = 0; i < n; i++) send({data: '', done: false}); }
  function sleep(ms) { return new Promise(resolve => setTimeout(resolve, ms)); }

  // The page's own time: the clock's advance between two looks, each
  // counted up to maxStepMs. The waits for a capture and for output look
  // every few milliseconds; a longer gap between two looks is the page's
  // process standing still (stopped, or starved by the machine), and the
  // browser's encoder stood still with it, so that time counts towards no
  // frame being given up on.
  const maxStepMs = 100;
  let pageClock = 0, lastLook = performance.now();
  function pageNow() {
    const now = performance.now();
    pageClock += Math.min(Math.max(0, now - lastLook), maxStepMs);
    lastLook = now;
    return pageClock;
  }

  // --- the recorder's output: frames counted, data sent about once a second

  const ebmlSegment = 0x18538067, ebmlCluster = 0x1F43B675;
  const ebmlSimpleBlock = 0xA3, ebmlBlockGroup = 0xA0;
  const ebmlTracks = 0x1654AE6B, ebmlTrackEntry = 0xAE, ebmlVideo = 0xE0, ebmlAlphaMode = 0x53C0;
  let skip = 0;                   // bytes of the current element still to pass over
  let carry = new Uint8Array(0);  // an element header cut by a data boundary
  let alphaModeNext = false;      // the AlphaMode's value is the next blob's first byte
  function vintLength(b) {
    for (let i = 0; i < 8; i++) if (b & (0x80 >> i)) return i + 1;
    return 0;
  }
  // Walks the EBML stream, entering the segment and clusters, and gives the
  // number of frames (simple blocks and block groups) that start in `bytes`.
  // With markOpaque it enters the track too, and sets a one-byte AlphaMode
  // to 0 in `bytes` itself; it says whether it did in `marked.done`.
  const marked = {done: false};
  function countFrames(bytes) {
    if (alphaModeNext && bytes.length > 0) {
      bytes[0] = 0;
      alphaModeNext = false;
      marked.done = true;
    }
    const carried = carry.length;  // the header bytes before `bytes` begins
    let buf = bytes;
    if (carry.length) {
      buf = new Uint8Array(carry.length + bytes.length);
      buf.set(carry);
      buf.set(bytes, carry.length);
    }
    let pos = 0, frames = 0;
    for (;;) {
      if (skip > 0) {
        const k = Math.min(skip, buf.length - pos);
        skip -= k;
        pos += k;
        if (skip > 0) break;
      }
      if (pos >= buf.length) break;
      const idLen = vintLength(buf[pos]);
      if (idLen === 0 || idLen > 4) { skip = Infinity; break; }  // not EBML: stop counting
      if (pos + idLen >= buf.length) break;
      const sizeLen = vintLength(buf[pos + idLen]);
      if (sizeLen === 0) { skip = Infinity; break; }
      if (pos + idLen + sizeLen > buf.length) break;
      let id = 0;
      for (let i = 0; i < idLen; i++) id = id * 256 + buf[pos + i];
      const mask = 0xFF >> sizeLen;
      let size = buf[pos + idLen] & mask;
      let unknown = size === mask;
      for (let i = 1; i < sizeLen; i++) {
        const b = buf[pos + idLen + i];
        size = size * 256 + b;
        if (b !== 0xFF) unknown = false;
      }
      pos += idLen + sizeLen;
      if (id === ebmlSegment || id === ebmlCluster) continue;  // look inside
      if (markOpaque && (id === ebmlTracks || id === ebmlTrackEntry || id === ebmlVideo)) continue;
      if (markOpaque && id === ebmlAlphaMode && size === 1 && !unknown) {
        // Its header ended in `bytes`, so its value lies in it or in the next blob.
        if (pos < buf.length) {
          bytes[pos - carried] = 0;
          marked.done = true;
        } else {
          alphaModeNext = true;
        }
      }
      if (id === ebmlSimpleBlock || id === ebmlBlockGroup) frames++;
      skip = unknown ? Infinity : size;
    }
    carry = buf.slice(pos);
    return frames;
  }

  let written = 0;      // frames seen in the output
  let lost = 0;         // frames given up on: drawn, never seen in the output
  let progress = null;  // wakes the frame loop when `written` grows
  let unsent = [];      // output blobs not yet sent
  let lastSent = performance.now();
  let dataChain = Promise.resolve();  // output blobs are handled in order

  function readBase64(blob) {
    return new Promise(resolve => {
      const reader = new FileReader();
      reader.onloadend = () => resolve(String(reader.result).split(',')[1] || '');
      reader.readAsDataURL(blob);
    });
  }
  async function flush(done) {
    const blob = new Blob(unsent, {type: 'video/webm'});
    unsent = [];
    lastSent = performance.now();
    if (blob.size === 0 && !done) return;
    const data = blob.size ? await readBase64(blob) : '';
    send(done ? lastMessage(data) : {data: data, done: false});
  }
  async function takeOutput(blob) {
    if (blob.size > 0) {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      marked.done = false;
      const n = countFrames(bytes);
      unsent.push(marked.done ? new Blob([bytes]) : blob);
      if (n > 0) {
        written += n;
        acknowledge(n);
        if (progress) { const p = progress; progress = null; p(); }
      }
    }
    if (performance.now() - lastSent >= chunkInterval) await flush(false);
  }
  function outputGrew() { return new Promise(resolve => { progress = resolve; }); }

  // Waits until at most `unwritten` drawn frames are missing from the
  // output. The recorder's data is asked for only here, and not too often:
  // each request costs the page's main thread a few milliseconds. Frames
  // the recorder has not written after stallMs without any progress are
  // taken as lost (and acknowledged), so a frame the recorder dropped
  // after all can never hold the loop, or the stop, for ever.
  async function awaitOutput(unwritten) {
    let seen = written, since = pageNow();
    while (drawn - lost - written > unwritten) {
      if (failure !== null || recorder.state === 'inactive') return;
      if (written !== seen) {
        seen = written;
        since = pageNow();
      } else if (pageNow() - since > stallMs) {
        const missing = drawn - lost - written - unwritten;
        lost += missing;
        acknowledge(missing);
        return;
      }
      recorder.requestData();
      await Promise.race([outputGrew(), sleep(pollMs)]);
    }
  }

  // --- the canvas's captures, seen through a second reader of its track

  let captured = 0;         // frames the canvas capture has delivered
  let captureTrack = null;  // the second reader's track, when the page has one
  let captureSeen = null;   // wakes the frame loop when `captured` grows
  let lastCaptureSeen = -Infinity;
  function watchCaptures(track) {
    if (typeof MediaStreamTrackProcessor !== 'function') return;
    captureTrack = track.clone();
    const reader = new MediaStreamTrackProcessor({track: captureTrack, maxBufferSize: 30}).readable.getReader();
    (async () => {
      for (;;) {
        const {value, done} = await reader.read();
        if (done) return;
        value.close();
        captured++;
        lastCaptureSeen = performance.now();
        if (captureSeen) { const w = captureSeen; captureSeen = null; w(); }
      }
    })();
  }
  // Waits until every drawn frame has been captured. A capture that never
  // comes holds the loop for stallMs at most; the output count then shows
  // the frame as lost.
  async function awaitCapture() {
    const until = pageNow() + stallMs;
    while (captured < drawn && pageNow() < until) {
      await Promise.race([new Promise(resolve => { captureSeen = resolve; }), sleep(pollMs)]);
    }
    captured = Math.max(captured, drawn);
  }

  // --- setting up on the first image that decodes

  function setUp(bitmap) {
    const fixed = canvasWidth > 0 && canvasHeight > 0;
    canvas.width = fixed ? canvasWidth : bitmap.width;
    canvas.height = fixed ? canvasHeight : bitmap.height;
    stallMs = baseStallMs + stallMsPerMegapixel * canvas.width * canvas.height / 1e6;
    ctx = canvas.getContext('2d', {alpha: alpha});
    if (!ctx) throw new Error('no canvas of ' + canvas.width + 'x' + canvas.height);
    stream = canvas.captureStream(0);
    // The caller's recorder options (bit rate, key-frame interval), if any.
    recorder = new MediaRecorder(stream, {...{{.RecorderOptions}}, mimeType: '{{.MimeType}}'});
    watchCaptures(stream.getVideoTracks()[0]);
    recorder.ondataavailable = e => { const blob = e.data; dataChain = dataChain.then(() => takeOutput(blob)); };
    recorder.onerror = e => {
      const err = e.error;
      fail('recorder error: ' + (err ? err.name + ': ' + err.message : 'unknown'));
    };
    recorder.onstop = () => {
      stream.getTracks().forEach(t => t.stop());
      if (captureTrack) captureTrack.stop();
      if (failure !== null) return;
      if (!stopAsked) {  // not asked to: a failure, whose error event may still come
        setTimeout(() => fail('recorder stopped by itself'), 100);
        return;
      }
      dataChain = dataChain.then(() => flush(true));
    };
    recorder.start(chunkInterval);
  }

  // --- the frame loop

  const inbox = [];  // image addresses not yet being decoded, in addFrame order
  const ahead = [];  // decodings under way, in the same order
  let stopAsked = false;
  let work = null;   // wakes the frame loop when addFrame or stop is called
  function poke() { if (work) { const w = work; work = null; w(); } }
  let drawn = 0;
  let taken = 0;        // images taken from the decodings, in addFrame order
  function lastMessage(data) {
    return {data: data, done: true, ...imagesMissed(Math.max(0, drawn - written))};
  }
  let lastCapture = -Infinity;

{{template "page_image.js"}}
  function decodeAhead() {
    while (ahead.length < maxDecoding && inbox.length > 0) ahead.push(decodeImage(inbox.shift()));
  }

  async function frameLoop() {
    for (;;) {
      if (failure !== null) return;
      decodeAhead();
      if (ahead.length === 0) {
        if (stopAsked) break;
        await new Promise(resolve => { work = resolve; });
        continue;
      }
      const bitmap = await ahead.shift();
      const index = taken++;
      decodeAhead();
      if (!bitmap) {  // undecodable: skipped, and acknowledged as done
        skipImage(index);
        continue;
      }
      if (bitmap.unfetched !== undefined) {  // never arrived: lost, and acknowledged
        loseImage(index, bitmap.unfetched);
        continue;
      }
      if (!recorder) {
        try {
          setUp(bitmap);
        } catch (e) {
          bitmap.close();
          fail('recorder set-up: ' + e);
          return;
        }
      }
      await awaitOutput(maxUnwritten - 1);
      if (failure !== null) {
        bitmap.close();
        return;
      }
      // A task boundary and a short gap after the last capture.
      const gapFrom = captureTrack && drawn > 0 ? lastCaptureSeen + minSeenGapMs : lastCapture + minFrameGapMs;
      await sleep(Math.max(0, gapFrom - performance.now()));
      try {
        // Cleared first, or a transparent image would show the one before.
        ctx.clearRect(0, 0, canvas.width, canvas.height);
        ctx.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      } catch (e) {
        skipImage(index);
        continue;
      } finally {
        bitmap.close();
      }
      stream.getVideoTracks()[0].requestFrame();
      lastCapture = performance.now();
      drawn++;
      if (captureTrack) await awaitCapture();
    }
    if (!recorder) {  // nothing was ever drawn: there is no recording to stop
      send(lastMessage(''));
      return;
    }
    // The recorder's stop discards frames still in its encoder.
    await awaitOutput(0);
    if (failure === null && recorder.state !== 'inactive') recorder.stop();
  }
  frameLoop();

  return {
    stop: function() {
      if (stopAsked || failure !== null || (recorder && recorder.state === 'inactive')) return;
      stopAsked = true;
      poke();
    },
    addFrame: function(url) {
      if (stopAsked || failure !== null) return;
      inbox.push(String(url));
      poke();
    },
  };
})()
