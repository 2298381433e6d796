// A PDF page drawn by pdf.js, on which a click places the stamp.
import * as pdfjs from "/pdfjs/pdf.min.mjs";

pdfjs.GlobalWorkerOptions.workerSrc = "/pdfjs/pdf.worker.min.mjs";

// pdf.js takes the buffer it is given over to its worker: it gets a copy.
export const openPdf = (bytes) => pdfjs.getDocument({ data: bytes.slice() }).promise;

// Draws page `number` (from 1) `cssWidth` pixels wide; the viewport maps the drawing to points.
export async function drawPage(pdf, number, canvas, cssWidth) {
  const page = await pdf.getPage(number);
  const viewport = page.getViewport({ scale: cssWidth / page.getViewport({ scale: 1 }).width });
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(viewport.width * ratio);
  canvas.height = Math.round(viewport.height * ratio);
  canvas.style.width = `${viewport.width}px`;
  canvas.style.height = `${viewport.height}px`;
  await page.render({ canvas, viewport, transform: ratio === 1 ? undefined : [ratio, 0, 0, ratio, 0, 0] }).promise;
  return viewport;
}

// The stamp centred on a click at (left, top) CSS pixels of the drawn page, as the service takes
// it: its lower-left corner in points from the lower-left corner of the page as drawn. The
// drawing is the page as shown (turned by its /Rotate, its visible area only), which is what the
// service's points count on, so only the scale lies between them. A click near an edge moves the
// stamp inwards: the service refuses one that reaches past the page.
export function stampAt(viewport, left, top, width, height) {
  const round = (value) => Math.round(value * 100) / 100;
  const within = (value, room) => Math.min(Math.max(value, 0), Math.max(room, 0));
  return {
    x: round(within(left / viewport.scale - width / 2, viewport.width / viewport.scale - width)),
    y: round(within((viewport.height - top) / viewport.scale - height / 2, viewport.height / viewport.scale - height)),
  };
}

// Where the stamp shows over the drawn page, in CSS pixels from its top-left corner.
export function stampBox(viewport, { x, y, width, height }) {
  return {
    left: x * viewport.scale,
    top: viewport.height - (y + height) * viewport.scale,
    width: width * viewport.scale,
    height: height * viewport.scale,
  };
}
