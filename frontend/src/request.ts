// The optional second value of "pinEventScreen": which web page asks and what it wants signed,
// so the person knows who is asking before typing the PIN.
import { texts } from "./texts";

type TextKind = "text" | "template" | "encrypted-template";
type PdfKind = "pdf" | "positioned-pdf";

// For data, `preview` is the start of it and `length` its whole length in characters.
export type RequestInfo =
  | { origin: string; kind: TextKind; preview: string; length: number }
  | { origin: string; kind: PdfKind; size: number; pages: number | null };

const textKinds: readonly string[] = ["text", "template", "encrypted-template"];
const pdfKinds: readonly string[] = ["pdf", "positioned-pdf"];

// The host sends at most this many characters of the data; a longer preview is cut here too, so
// no request can make the page draw a megabyte.
const previewLength = 10_000;

const isCount = (value: unknown): value is number =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 && Number.isInteger(value);

// Anything that is not a well-formed description gives null: the prompt then shows as it would
// without one.
export function parseRequestInfo(value: string | undefined): RequestInfo | null {
  if (!value) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    return null;
  }
  if (typeof parsed !== "object" || parsed === null) return null;
  const { origin, kind, preview, length, size, pages } = parsed as Record<string, unknown>;
  if (typeof origin !== "string" || origin === "" || typeof kind !== "string") return null;
  if (textKinds.includes(kind) && typeof preview === "string" && isCount(length)) {
    return { origin, kind: kind as TextKind, preview: Array.from(preview).slice(0, previewLength).join(""), length };
  }
  if (pdfKinds.includes(kind) && isCount(size) && (pages === null || isCount(pages))) {
    return { origin, kind: kind as PdfKind, size, pages };
  }
  return null;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} ${texts.bytes}`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} ${texts.kilobytes}`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} ${texts.megabytes}`;
}
