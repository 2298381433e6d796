import { describe, expect, it } from "vitest";
import { texts } from "../src/texts";
import { characterCount, markOf, visibleLine, visiblePieces } from "../src/visible";

const hex = (code: number) => code.toString(16).toUpperCase().padStart(4, "0");

describe("hidden characters are marked, never applied", () => {
  // Every character that reorders text or shows nothing, by family.
  const families: Array<[family: string, codes: number[]]> = [
    ["left-to-right and right-to-left marks", [0x200e, 0x200f, 0x061c]],
    ["embeddings and overrides", [0x202a, 0x202b, 0x202c, 0x202d, 0x202e]],
    ["isolates", [0x2066, 0x2067, 0x2068, 0x2069]],
    ["C0 controls but tab and line breaks", [0x00, 0x01, 0x07, 0x08, 0x0b, 0x0c, 0x1b, 0x1f, 0x7f]],
    ["C1 controls", [0x80, 0x85, 0x9b, 0x9f]],
    ["zero-width characters and joiners", [0x200b, 0x200c, 0x200d, 0x2060, 0xfeff, 0x180e]],
    ["soft hyphen, invisible operators, interlinear annotation", [0xad, 0x2061, 0x2064, 0xfff9, 0xfffb]],
    ["line and paragraph separators", [0x2028, 0x2029]],
    ["fillers and variation selectors", [0x115f, 0x3164, 0xfe0f, 0xe0100]],
    ["tags", [0xe0001, 0xe0041, 0xe007f]],
    ["half of a broken surrogate pair", [0xd800, 0xdfff]],
  ];
  it.each(families)("%s", (_family, codes) => {
    for (const code of codes) {
      const character = String.fromCharCode(...(code > 0xffff ? [0xd800 + ((code - 0x10000) >> 10), 0xdc00 + ((code - 0x10000) & 0x3ff)] : [code]));
      expect(visiblePieces(`a${character}b`)).toEqual([{ text: "a" }, { mark: `⟨U+${hex(code)}⟩` }, { text: "b" }]);
    }
  });

  it.each([
    ["letters of every script", "Сараа Бат · ᠮᠣᠩᠭᠣᠯ · שלום · مرحبا · 漢字"],
    ["blanks, no-break and wide spaces", "a b\u00a0c\u3000d"],
    ["emoji and marks that combine with a letter", "😀 é ö"],
    ["a tab", "a\tb"],
  ])("%s stay as they are", (_name, text) => expect(visiblePieces(text)).toEqual([{ text }]));

  it("the spoofed payment reads in its true order", () => {
    const data = "Pay 100 \u202eFUT 000001\u202c to Saraa";
    expect(visiblePieces(data)).toEqual([
      { text: "Pay 100 " },
      { mark: "⟨U+202E⟩" },
      { text: "FUT 000001" },
      { mark: "⟨U+202C⟩" },
      { text: " to Saraa" },
    ]);
  });

  it("line breaks of every kind become one break; blank lines stay", () => {
    expect(visiblePieces("a\r\nb\rc\nd\n\n\ne")).toEqual([{ text: "a\nb\nc\nd\n\n\ne" }]);
  });

  it("on one line, tabs and line breaks are marked too", () => {
    expect(visibleLine("Saraa\u202eexe.pdf\nBat\tX")).toBe("Saraa⟨U+202E⟩exe.pdf⟨U+000A⟩Bat⟨U+0009⟩X");
    expect(visibleLine("a\r\nb")).toBe("a⟨U+000D⟩⟨U+000A⟩b");
  });

  it("marks run together without merging", () => {
    expect(visiblePieces("\u202e\u202e")).toEqual([{ mark: "⟨U+202E⟩" }, { mark: "⟨U+202E⟩" }]);
    expect(visiblePieces("")).toEqual([]);
  });

  it("names code points above the basic plane by their whole number", () => {
    expect(markOf("\u{E0041}")).toBe("⟨U+E0041⟩");
    expect(markOf("\u0000")).toBe("⟨U+0000⟩");
  });
});

describe("the cut preview", () => {
  it("counts characters as the host does, not UTF-16 units", () => {
    expect(characterCount("𝒜я\u202e")).toBe(3);
  });
  it("states the shown and the whole length with their thousands apart", () => {
    expect(texts.previewCut(10000, 1048576)).toBe("Нийт 1\u00a0048\u00a0576 тэмдэгтээс эхний 10\u00a0000 тэмдэгтийг харуулав.");
    expect(texts.previewCut(200, 999)).toBe("Нийт 999 тэмдэгтээс эхний 200 тэмдэгтийг харуулав.");
  });
});
