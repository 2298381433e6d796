// What the person reads before typing the PIN must be what is signed. Characters that change
// the visual order of text (bidirectional controls) or that show nothing at all (controls,
// zero-width and other format characters) would let a web page or a certificate's name show
// one text and sign another: they are shown as marks naming them, ⟨U+202E⟩, and never applied.

// Format characters (bidirectional controls, zero-width characters, the byte order mark, soft
// hyphen, tags), line and paragraph separators, controls, halves of a broken surrogate pair and
// whatever else Unicode marks as ignorable for display (fillers, variation selectors).
const hidden = /[\p{Cc}\p{Cf}\p{Cs}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}]/u;
const lineBreak = /\r\n|\r|\n/y;

export type Piece = { text: string } | { mark: string };

export const markOf = (character: string) =>
  `⟨U+${character.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}⟩`;

// Text shown with its lines (data to be signed) keeps tabs and line breaks; text shown on one
// line (a name in a table, a list or a tooltip) marks them too, since one line would hide them.
export type Layout = "lines" | "line";

// The text as plain runs and marks, in order. With lines, a line break (CR LF, CR or LF) becomes
// "\n".
export function visiblePieces(text: string, layout: Layout = "lines"): Piece[] {
  const pieces: Piece[] = [];
  let run = "";
  for (let at = 0; at < text.length; ) {
    lineBreak.lastIndex = at;
    const ending = layout === "lines" ? lineBreak.exec(text) : null;
    if (ending) {
      run += "\n";
      at += ending[0].length;
      continue;
    }
    const character = String.fromCodePoint(text.codePointAt(at)!);
    at += character.length;
    if (!hidden.test(character) || (layout === "lines" && character === "\t")) {
      run += character;
      continue;
    }
    if (run) pieces.push({ text: run });
    run = "";
    pieces.push({ mark: markOf(character) });
  }
  if (run) pieces.push({ text: run });
  return pieces;
}

// One line as plain text, for places that take no markup: a list's entries, a tooltip.
export const visibleLine = (text: string) =>
  visiblePieces(text, "line")
    .map((piece) => ("mark" in piece ? piece.mark : piece.text))
    .join("");

// Counted as the host counts them: in characters (code points), not UTF-16 units.
export const characterCount = (text: string) => [...text].length;
