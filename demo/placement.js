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
// it: its lower-left corner in points from the page's lower-left corner. pdf.js answers in the
// page's own coordinates, whose origin is the corner of its view box, not always (0, 0).
export function stampAt(viewport, left, top, width, height) {
  const [x, y] = viewport.convertToPdfPoint(left, top);
  const round = (value) => Math.round(value * 100) / 100;
  return { x: round(x - viewport.viewBox[0] - width / 2), y: round(y - viewport.viewBox[1] - height / 2) };
}

// Where the stamp shows over the drawn page, in CSS pixels from its top-left corner.
export function stampBox(viewport, { x, y, width, height }) {
  const [left, top] = viewport.convertToViewportPoint(x + viewport.viewBox[0], y + height + viewport.viewBox[1]);
  const [right, bottom] = viewport.convertToViewportPoint(x + width + viewport.viewBox[0], y + viewport.viewBox[1]);
  return {
    left: Math.min(left, right),
    top: Math.min(top, bottom),
    width: Math.abs(right - left),
    height: Math.abs(bottom - top),
  };
}
