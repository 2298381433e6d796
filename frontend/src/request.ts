// The second value of "pinEventScreen": which web page asks and what it wants signed, so the
// person knows who is asking before typing the PIN, and the token as the program read it for the
// request.
import { toCertificate, type Certificate } from "./envelope";
import { readPinState, type PinState } from "./pinStatus";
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

// The token is the request's from the moment the prompt shows until the answer: the program
// answers no other call on it meanwhile, so the prompt lists what this tells, or, when the token
// could not be read, only says why.
export type PromptToken = { certificates: Certificate[]; state: PinState } | { error: string };

export interface PromptEvent {
  // None when the description is not well-formed: the prompt then shows without one.
  request: RequestInfo | null;
  token: PromptToken;
}

function requestInfoOf(record: Record<string, unknown>): RequestInfo | null {
  const { origin, kind, preview, length, size, pages } = record;
  if (typeof origin !== "string" || origin === "" || typeof kind !== "string") return null;
  if (textKinds.includes(kind) && typeof preview === "string" && isCount(length)) {
    return { origin, kind: kind as TextKind, preview: Array.from(preview).slice(0, previewLength).join(""), length };
  }
  if (pdfKinds.includes(kind) && isCount(size) && (pages === null || isCount(pages))) {
    return { origin, kind: kind as PdfKind, size, pages };
  }
  return null;
}

// A token part this page cannot read is an error too: no certificate can be chosen from it, and
// the person can only go back.
function promptTokenOf(value: unknown): PromptToken {
  const unreadable = { error: texts.decodeFailed };
  if (typeof value !== "object" || value === null || Array.isArray(value)) return unreadable;
  const { error, certificates } = value as Record<string, unknown>;
  if (typeof error === "string" && error !== "") return { error };
  const state = readPinState(value);
  if (!Array.isArray(certificates) || state === null) return unreadable;
  return { certificates: certificates.map(toCertificate), state };
}

const objectOf = (value: string | undefined): Record<string, unknown> | null => {
  if (!value) return null;
  try {
    const parsed: unknown = JSON.parse(value);
    return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
};

export function parsePromptEvent(value: string | undefined): PromptEvent {
  const record = objectOf(value);
  return { request: record && requestInfoOf(record), token: promptTokenOf(record?.token) };
}

// The prompt's answer to the request ("runtime-api"), and whether the prompt then waits for the
// reader's keypad. On such a reader the answer carries no PIN and the program logs in there;
// without a certificate chosen the program answers the web page at once and asks the reader
// nothing, so there is nothing to wait for.
export function promptAnswer({ pinPad }: PinState, pin: string, serialNumber: string) {
  return {
    answer: JSON.stringify({ pin: pinPad ? "" : pin, serialNumber }),
    waitsForReader: pinPad && serialNumber !== "",
  };
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} ${texts.bytes}`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} ${texts.kilobytes}`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} ${texts.megabytes}`;
}
