  // --- an image's fetch and decode (page_image.js, in both page scripts)
  //
  // imageBlob and decodeImage use nothing else of the page: the encoder
  // script runs them in its workers too, from their own text.

  // The image behind a URL as {blob}, or {why} it never came. A base64
  // data URL is decoded here: fetching it costs the main thread several
  // times as much, and more the larger the image (a fifth of a second for
  // 2.5 MB). An address on the page's own origin is fetched as bytes
  // (nothing is cached), and a fetch that fails (no answer, or one other
  // than 200) is tried again after a short wait, a few times: the image is
  // still there until the page acknowledges it.
  async function imageBlob(url) {
    if (url.startsWith('data:')) {
      const comma = url.indexOf(',');
      const head = comma < 0 ? '' : url.slice(0, comma);
      if (head.endsWith(';base64') && Uint8Array.fromBase64) {
        const type = head.slice('data:'.length, -';base64'.length);
        return {blob: new Blob([Uint8Array.fromBase64(url.slice(comma + 1))], {type: type})};
      }
      return {blob: await (await fetch(url)).blob()};
    }
    const tries = 5, backoffMs = 100;
    let why = '';
    for (let attempt = 0; attempt < tries; attempt++) {
      if (attempt > 0) await new Promise(resolve => setTimeout(resolve, backoffMs << (attempt - 1)));
      try {
        const response = await fetch(url, {cache: 'no-store'});
        if (response.status === 200) return {blob: await response.blob()};
        why = 'HTTP ' + response.status;
      } catch (e) {
        why = String((e && e.message) || e);
      }
    }
    return {why: why + ' (' + tries + ' tries)'};
  }

  // Fetches and decodes off the main thread: the bitmap; null for an image
  // that arrived and cannot be decoded (skipped); {unfetched: why} for one
  // that never arrived (its frame is lost). Its acknowledgement comes only
  // after this, so its bytes may be dropped from where they came once it is
  // given.
  async function decodeImage(url) {
    try {
      const got = await imageBlob(url);
      if (!got.blob) return {unfetched: got.why};
      return await createImageBitmap(got.blob);
    } catch (e) {
      return null;
    }
  }

  // Images that make no frame, each acknowledged at once: skipped (it
  // arrived and could not be decoded or drawn) or lost (it never arrived).
  // The last message counts both and names the first few of each.
  let skipped = 0;
  const skippedAt = [];     // the addFrame indices of the first few of them
  function skipImage(index) {
    skipped++;
    if (skippedAt.length < 3) skippedAt.push(index);
    acknowledge(1);
  }
  let unfetched = 0;
  const unfetchedAt = [];   // the addFrame indices of the first few of them
  let unfetchedWhy = '';    // why the first of them did not arrive
  function loseImage(index, why) {
    unfetched++;
    if (unfetchedAt.length < 3) unfetchedAt.push(index);
    if (!unfetchedWhy) unfetchedWhy = why;
    acknowledge(1);
  }
  // The last message's counts: `dropped` frames lost in the encoding, and
  // the images above.
  function imagesMissed(dropped) {
    return {lost: dropped + unfetched, lostAt: unfetchedAt, lostWhy: unfetchedWhy, skipped: skipped,
            skippedAt: skippedAt};
  }
