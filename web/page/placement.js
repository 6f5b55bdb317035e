// Where a frame goes in the picture area and which frame pixel a click hits: the same integer
// arithmetic as the station's image panel (console/ImagePlacement), so a click in the page gives
// the pixel a click in the window gives.
(function (root) {
  'use strict';
  const kImageMargin = 5;
  const kMaxUpscale = 4;

  function placeAlong(clientSize, frameSize) {
    const area = clientSize - 2 * kImageMargin;
    return frameSize < area ? kImageMargin + Math.trunc((area - frameSize) / 2) : kImageMargin;
  }

  // The frame at its own size, centred inside the margin when smaller than the area.
  function unscaled(clientWidth, clientHeight, frameWidth, frameHeight) {
    return {
      left: placeAlong(clientWidth, frameWidth), top: placeAlong(clientHeight, frameHeight),
      width: frameWidth, height: frameHeight, frameWidth, frameHeight,
    };
  }

  // Scaled down whole when larger than the area, up by a whole factor (at most 4) when at most half
  // of it, else at its own size; centred.
  function fitFrame(clientWidth, clientHeight, frameWidth, frameHeight) {
    const areaWidth = clientWidth - 2 * kImageMargin;
    const areaHeight = clientHeight - 2 * kImageMargin;
    if (areaWidth <= 0 || areaHeight <= 0 || frameWidth <= 0 || frameHeight <= 0)
      return unscaled(clientWidth, clientHeight, frameWidth, frameHeight);
    let width = frameWidth;
    let height = frameHeight;
    if (frameWidth > areaWidth || frameHeight > areaHeight) {
      if (frameWidth * areaHeight >= frameHeight * areaWidth) {
        width = areaWidth;
        height = Math.max(1, Math.floor(frameHeight * areaWidth / frameWidth));
      } else {
        height = areaHeight;
        width = Math.max(1, Math.floor(frameWidth * areaHeight / frameHeight));
      }
    } else if (2 * frameWidth <= areaWidth && 2 * frameHeight <= areaHeight) {
      const factor = Math.min(Math.floor(areaWidth / frameWidth), Math.floor(areaHeight / frameHeight), kMaxUpscale);
      width = frameWidth * factor;
      height = frameHeight * factor;
    }
    return {
      left: kImageMargin + Math.trunc((areaWidth - width) / 2), top: kImageMargin + Math.trunc((areaHeight - height) / 2),
      width, height, frameWidth, frameHeight,
    };
  }

  function placeFrame(clientWidth, clientHeight, frameWidth, frameHeight, fit) {
    return fit ? fitFrame(clientWidth, clientHeight, frameWidth, frameHeight)
      : unscaled(clientWidth, clientHeight, frameWidth, frameHeight);
  }

  function frameAlong(offset, shown, frameSize) {
    const pixel = Math.floor((2 * offset + 1) * frameSize / (2 * shown));
    return Math.min(Math.max(pixel, 0), frameSize - 1);
  }

  // The frame pixel under the centre of area pixel (x, y); null in the margin.
  function framePixelAt(view, x, y) {
    if (view.width <= 0 || view.height <= 0 || view.frameWidth <= 0 || view.frameHeight <= 0)
      return null;
    const dx = x - view.left;
    const dy = y - view.top;
    if (dx < 0 || dx >= view.width || dy < 0 || dy >= view.height)
      return null;
    return { x: frameAlong(dx, view.width, view.frameWidth), y: frameAlong(dy, view.height, view.frameHeight) };
  }

  // The area pixel at the centre of frame pixel (x, y) as shown.
  function clientPixelOf(view, x, y) {
    if (view.frameWidth <= 0 || view.frameHeight <= 0)
      return { x: view.left, y: view.top };
    return {
      x: view.left + Math.floor((2 * x + 1) * view.width / (2 * view.frameWidth)),
      y: view.top + Math.floor((2 * y + 1) * view.height / (2 * view.frameHeight)),
    };
  }

  root.KxPlacement = { fitFrame, placeFrame, framePixelAt, clientPixelOf };
})(typeof window !== 'undefined' ? window : globalThis);
