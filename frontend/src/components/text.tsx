import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { texts } from "../texts";
import { characterCount, visiblePieces, type Layout } from "../visible";

// Text from outside (data to be signed, certificate names, paths) with its hidden characters
// drawn as marks.
export function Visible({ text, layout = "lines" }: { text: string; layout?: Layout }) {
  return (
    <>
      {visiblePieces(text, layout).map((piece, i) =>
        "mark" in piece ? (
          <span key={i} class="mark">
            {piece.mark}
          </span>
        ) : (
          piece.text
        )
      )}
    </>
  );
}

// Whether a scrolling box holds more than it has room to show, measured again when its content
// changes or its room does.
function useOverflow(content: unknown) {
  const box = useRef<HTMLDivElement>(null);
  const [overflows, setOverflows] = useState(false);
  useLayoutEffect(() => {
    const measure = () => box.current && setOverflows(box.current.scrollHeight > box.current.clientHeight + 1);
    measure();
    const observer = new ResizeObserver(measure);
    if (box.current) observer.observe(box.current);
    return () => observer.disconnect();
  }, [content]);
  return { box, overflows };
}

// The data a web page asks to sign, as much as the host sent of it, with its lines, in a box
// that scrolls and says so when there is more than it shows; a cut is marked with "…" and the
// data's whole length.
export function DataPreview({ preview, length, labelId }: { preview: string; length: number; labelId: string }) {
  const { box, overflows } = useOverflow(preview);
  const shown = characterCount(preview);
  const cut = length > shown;
  const pieces = visiblePieces(preview);
  return (
    <>
      <div ref={box} class="preview" role="region" aria-labelledby={labelId} tabIndex={0}>
        <Visible text={preview} />
        {cut && <span class="preview-cut">…</span>}
      </div>
      {overflows && <p class="preview-note">{texts.previewMore}</p>}
      {cut && <p class="preview-note">{texts.previewCut(shown, length)}</p>}
      {pieces.some((piece) => "mark" in piece) && <p class="preview-note">{texts.marksNotice}</p>}
    </>
  );
}
