(function() {
  'use strict';
  // Encodes each image given to addFrame with the browser's video encoder
  // (WebCodecs) and sends the encoded frames back through the page binding;
  // the program muxes them into WebM itself.
  //
  // Unlike the media recorder, the encoder runs on the video's own clock:
  // frame i (from 0) is stamped i/R and lasts 1/R, the encoder is told the
  // frame rate, and so its rate control meets the bit rate asked for over
  // the video's time, not over the time the encoding took. Key frames are
  // where the caller asks for them (the first frame, and every Nth of the
  // interval), and nowhere else: the encoder alone would make only the
  // first one a key frame.
  //
  // Every valid image becomes exactly one video frame, in addFrame order.
  // The video takes the size of the first image that decodes; later images
  // of another size are scaled to it. The encoder keeps no transparency: the
  // caller gives this page opaque input only.
  //
  // The binding messages are those of recording/binding_message.h: the
  // encoder's config once, one chunk message per encoded frame, one
  // acknowledgement per addFrame call (sent once its frame is out of the
  // encoder, or it was skipped, or its image never arrived), and the last
  // message after stop.
  //
  // Segments (a tab of a parallel recording, recording/segments.h): the
  // one encoder records segment after segment. addFrame(url, first) begins
  // a segment whose first frame is frame `first` of the video: its frames
  // are stamped from first/R on (the encoder's clock jumps forward past the
  // other tabs' segments), and the first of them is a key frame.
  // endSegment() ends it: once its last frame is out of the encoder, the
  // segment-end message follows its chunks. A skipped image's index is then
  // its index in the video.
  const bindingName = '{{.BindingName}}';
  const frameRateNum = {{.FrameRateNum}};
  const frameRateDen = {{.FrameRateDen}};
  const codecFamily = '{{.Codec}}';            // 'vp9' or 'av1'
  const bitsPerSecond = {{.BitsPerSecond}};    // 0: the encoder's default
  const keyFrameInterval = {{.KeyFrameInterval}};  // 0: the first frame only
  // The quantizer index of every frame, 0 to 255 (Chromium reads VP9's and
  // AV1's per-frame quantizer so); -1: rate control by bit rate.
  const quantizer = {{.Quantizer}};
  // The video's size; 0 by 0 takes the first image's (a segment of a
  // parallel recording takes the run's).
  const canvasWidth = {{.CanvasWidth}}, canvasHeight = {{.CanvasHeight}};

  const maxDecoding = 6;  // images decoded ahead of encoding, one to three in each worker
  const maxQueued = 4;    // frames waiting in the encoder

  function send(msg) { window[bindingName](JSON.stringify(msg)); }
  function acknowledge(n) { for (let i = 0; i < n; i++) send({data: '', done: false}); }

  let failure = null;
  function fail(what) {
    if (failure !== null) return;
    failure = String(what);
    send({data: '', done: true, error: failure});
    poke();
  }

  function base64(bytes) {
    if (bytes.toBase64) return bytes.toBase64();
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  }

  // The codec string: VP9 profile 0, or AV1 main profile, 8 bits, at a
  // level that holds the size.
  function codecString(width, height) {
    if (codecFamily !== 'av1') return 'vp09.00.10.08';
    const pixels = width * height;
    const level = pixels <= 2359296 ? '08' : pixels <= 8912896 ? '12' : '16';
    return 'av01.0.' + level + 'M.08';
  }

  // --- the encoder, set up on the first image that decodes

  let encoder = null;
  let width = 0, height = 0;
  let scaler = null;   // an OffscreenCanvas of the video's size, for images of another size
  let encoded = 0;     // frames handed to the encoder
  let output = 0;      // frames out of it
  let configSent = false;
  let dequeued = null;  // wakes the frame loop when the encoder's queue shrinks

  function onOutput(chunk, metadata) {
    if (failure !== null) return;
    if (!configSent) {
      const config = (metadata && metadata.decoderConfig) || {};
      const cs = config.colorSpace || {};
      let description = '';
      if (config.description) {
        const d = config.description;
        description = base64(d instanceof ArrayBuffer ? new Uint8Array(d)
                                                      : new Uint8Array(d.buffer, d.byteOffset, d.byteLength));
      }
      send({config: {codec: config.codec || encoder.codecString, width: width, height: height,
                     frameRateNum: frameRateNum, frameRateDen: frameRateDen,
                     matrix: cs.matrix || '', primaries: cs.primaries || '', transfer: cs.transfer || '',
                     fullRange: typeof cs.fullRange === 'boolean' ? cs.fullRange : null,
                     description: description}});
      configSent = true;
    }
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    send({chunk: base64(bytes), key: chunk.type === 'key', timestamp: chunk.timestamp,
          duration: chunk.duration || 0});
    output++;
    acknowledge(1);
    endSegments();
  }

  async function setUp(bitmap) {
    width = canvasWidth > 0 ? canvasWidth : bitmap.width;
    height = canvasHeight > 0 ? canvasHeight : bitmap.height;
    const config = {
      codec: codecString(width, height), width: width, height: height,
      framerate: frameRateNum / frameRateDen, latencyMode: 'quality',
    };
    if (quantizer >= 0) {
      config.bitrateMode = 'quantizer';
    } else {
      config.bitrateMode = 'constant';
      if (bitsPerSecond > 0) config.bitrate = bitsPerSecond;
    }
    // No isConfigSupported first: it costs a round trip to the browser's
    // media code (0.2 to 0.3 s at 1920x1080 on a busy machine) before the
    // encoder is even made, and a config the encoder cannot take fails its
    // configure anyway, through the error callback (NotSupportedError).
    const made = new VideoEncoder({
      output: onOutput,
      error: e => fail('encoder error: ' + (e ? e.name + ': ' + e.message : 'unknown')),
    });
    made.codecString = config.codec;
    made.addEventListener('dequeue', () => { if (dequeued) { const d = dequeued; dequeued = null; d(); } });
    made.configure(config);
    encoder = made;  // only once configured: a config it refuses is a set-up failure
  }

  function frameOf(bitmap, index) {
    const timestamp = Math.round(index * 1e6 * frameRateDen / frameRateNum);
    const next = Math.round((index + 1) * 1e6 * frameRateDen / frameRateNum);
    const init = {timestamp: timestamp, duration: next - timestamp};
    if (bitmap.width === width && bitmap.height === height) return new VideoFrame(bitmap, init);
    if (!scaler) scaler = new OffscreenCanvas(width, height);
    const ctx = scaler.getContext('2d', {alpha: false});
    ctx.drawImage(bitmap, 0, 0, width, height);
    return new VideoFrame(scaler, init);
  }

  // --- the frame loop

  const inbox = [];  // image URLs (and segment marks) not yet being decoded, in call order
  const ahead = [];  // decodings under way (and segment marks), in the same order
  let stopAsked = false;
  let work = null;
  function poke() { if (work) { const w = work; work = null; w(); } }
  let segmentFirst = 0;    // the video's index of this segment's first frame
  let segmentTaken = 0;    // images of this segment taken
  let segmentEncoded = 0;  // frames of this segment handed to the encoder
  const segmentEnds = [];  // for each segment ended: the frames out of the encoder at its end
  function endSegments() {
    while (segmentEnds.length > 0 && output >= segmentEnds[0] && failure === null) {
      segmentEnds.shift();
      send({data: '', done: false, segmentEnd: true});
    }
  }
{{template "page_image.js"}}
  // Fetching and decoding run in workers, several images in each: on the
  // main thread they took about a third of its time at 1920x1080, and three
  // large images decoding at once left the encoder waiting for the next one
  // (noisy full-HD images: about 40 % of the page's time). Each worker runs
  // this page's own imageBlob and decodeImage, and gives back what
  // decodeImage gives; the frames stay in addFrame order, as `ahead` keeps it.
  const workerCount = 4;
  const workers = [];
  const pending = new Map();  // request id -> resolve
  let nextRequest = 0;
  try {
    const code = imageBlob.toString() + '\n' + decodeImage.toString() + '\n' +
        'self.onmessage = async e => { const b = await decodeImage(e.data.url); ' +
        'self.postMessage({id: e.data.id, bitmap: b}, b instanceof ImageBitmap ? [b] : []); };';
    const source = URL.createObjectURL(new Blob([code], {type: 'text/javascript'}));
    for (let i = 0; i < workerCount; i++) {
      const w = new Worker(source);
      w.onmessage = e => {
        const resolve = pending.get(e.data.id);
        pending.delete(e.data.id);
        if (resolve) resolve(e.data.bitmap);
      };
      // A worker that died would leave its images unanswered for ever.
      w.onerror = e => fail('image worker: ' + ((e && e.message) || 'failed'));
      workers.push(w);
    }
  } catch (e) {
    workers.length = 0;  // no workers here: the main thread decodes
  }
  function decode(url) {
    if (workers.length === 0) return decodeImage(url);
    const id = nextRequest++;
    return new Promise(resolve => {
      pending.set(id, resolve);
      workers[id % workers.length].postMessage({id: id, url: url});
    });
  }
  function decodeAhead() {
    while (ahead.length < maxDecoding && inbox.length > 0) {
      const item = inbox.shift();
      ahead.push(typeof item === 'string' ? decode(item) : item);
    }
  }

  // With the video's size given (a segment of a parallel recording) the
  // encoder is configured at once, while the first image is fetched and
  // decoded, rather than after it; a failure shows with the first frame.
  let early = null;
  if (canvasWidth > 0 && canvasHeight > 0) {
    early = setUp({width: canvasWidth, height: canvasHeight});
    early.catch(() => {});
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
      decodeAhead();
      if (bitmap && bitmap.segmentFirst !== undefined) {
        segmentFirst = bitmap.segmentFirst;
        segmentTaken = 0;
        segmentEncoded = 0;
        continue;
      }
      if (bitmap && bitmap.segmentEnd) {
        segmentEnds.push(encoded);
        endSegments();
        continue;
      }
      const index = segmentFirst + segmentTaken++;
      if (!bitmap) {
        skipImage(index);
        continue;
      }
      if (bitmap.unfetched !== undefined) {  // never arrived: lost, and acknowledged
        loseImage(index, bitmap.unfetched);
        continue;
      }
      try {
        if (early) {
          const e = early;
          early = null;
          await e;
        }
        if (!encoder) await setUp(bitmap);
        while (encoder.encodeQueueSize >= maxQueued && failure === null) {
          await new Promise(resolve => { dequeued = resolve; setTimeout(resolve, 50); });
        }
        if (failure !== null) return;
        let frame;
        try {
          frame = frameOf(bitmap, segmentFirst + segmentEncoded);
        } catch (e) {
          skipImage(index);
          continue;
        }
        const options = {keyFrame: segmentEncoded === 0 ||
                                   (keyFrameInterval > 0 && segmentEncoded % keyFrameInterval === 0)};
        if (quantizer >= 0) options[codecFamily] = {quantizer: quantizer};
        encoder.encode(frame, options);
        frame.close();
        encoded++;
        segmentEncoded++;
      } catch (e) {
        fail((encoder ? 'encode: ' : 'encoder set-up: ') + e);
        return;
      } finally {
        bitmap.close();
      }
    }
    if (encoder) {
      try {
        await encoder.flush();
      } catch (e) {
        fail('encoder flush: ' + e);
        return;
      }
      encoder.close();
    }
    if (failure !== null) return;
    send({data: '', done: true, ...imagesMissed(Math.max(0, encoded - output))});
  }
  frameLoop();

  return {
    stop: function() {
      if (stopAsked || failure !== null) return;
      stopAsked = true;
      poke();
    },
    addFrame: function(url, first) {
      if (stopAsked || failure !== null) return;
      if (first !== undefined) inbox.push({segmentFirst: first});
      inbox.push(url);
      poke();
    },
    endSegment: function() {
      if (stopAsked || failure !== null) return;
      inbox.push({segmentEnd: true});
      poke();
    },
  };
})()
