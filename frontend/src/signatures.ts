// The report of CheckSignatures, as the checker writes it for -verify -json, read into what the
// check screen shows. Whatever is missing or not of its kind reads as what holds least: a
// signature is shown valid only when the report says so in so many words.
import { texts } from "./texts";

export type Revocation = "good" | "revoked" | "unknown";
export type LaterChanges = "none" | "allowed" | "disallowed";

export interface TimeStamp {
  // None when the token's time does not read.
  time: string | null;
  authority: string;
  valid: boolean;
}

// `text` is the checker's own English sentence with what the case adds; `code` never changes,
// and chooses the words shown.
export interface Problem {
  code: string;
  text: string;
}

export interface Signature {
  field: string;
  signer: string;
  // As the signer's computer claimed it.
  signingTime: string | null;
  timestamp: TimeStamp | null;
  intact: boolean;
  trusted: boolean;
  revocation: Revocation;
  coversWholeFile: boolean;
  // None for a word this page does not know: shown as unknown, never as no change.
  laterChanges: LaterChanges | null;
  level: string;
  valid: boolean;
  problems: Problem[];
}

export interface SignatureReport {
  signatures: Signature[];
}

type Fields = Record<string, unknown>;

const fieldsOf = (value: unknown): Fields =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Fields) : {};
const textOf = (value: unknown) => (typeof value === "string" ? value : "");
const textOrNone = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);
const holds = (value: unknown) => value === true;
const oneOf = <T extends string>(value: unknown, known: readonly T[]): T | null =>
  known.find((word) => word === value) ?? null;

function timeStampOf(value: unknown): TimeStamp | null {
  if (typeof value !== "object" || value === null) return null;
  const { time, authority, valid } = fieldsOf(value);
  return { time: textOrNone(time), authority: textOf(authority), valid: holds(valid) };
}

const problemsOf = (value: unknown): Problem[] =>
  Array.isArray(value) ? value.map(fieldsOf).map(({ code, text }) => ({ code: textOf(code), text: textOf(text) })) : [];

export function signatureOf(value: unknown): Signature {
  const s = fieldsOf(value);
  return {
    field: textOf(s.field),
    signer: textOf(s.signer),
    signingTime: textOrNone(s.signingTime),
    timestamp: timeStampOf(s.timestamp),
    intact: holds(s.intact),
    trusted: holds(s.trusted),
    revocation: oneOf(s.revocation, ["good", "revoked", "unknown"] as const) ?? "unknown",
    coversWholeFile: holds(s.coversWholeFile),
    laterChanges: oneOf(s.laterChanges, ["none", "allowed", "disallowed"] as const),
    level: textOf(s.level),
    valid: holds(s.valid),
    problems: problemsOf(s.problems),
  };
}

// None when the result is not a report at all: the screen then says the answer could not be read.
export function readReport(result: unknown): SignatureReport | null {
  const { signatures } = fieldsOf(result);
  return Array.isArray(signatures) ? { signatures: signatures.map(signatureOf) } : null;
}

// The person's words for a problem; a code this page does not know yet (a newer checker) still
// says that something is wrong, and its English text stays at hand beside it.
export const isKnownProblem = (code: string) => Object.prototype.hasOwnProperty.call(texts.problems, code);
export const problemWords = (code: string) => (isKnownProblem(code) ? texts.problems[code] : texts.problemUnknown);

// The report's one line: none, all or how many of the signatures hold.
export function verdictOf({ signatures }: SignatureReport): { tone: "none" | "valid" | "invalid"; text: string } {
  const invalid = signatures.filter((s) => !s.valid).length;
  if (signatures.length === 0) return { tone: "none", text: texts.noSignatures };
  if (invalid === 0) return { tone: "valid", text: texts.allValid(signatures.length) };
  return { tone: "invalid", text: texts.someInvalid(invalid, signatures.length) };
}

// Each fact as a label, the words for its value, and whether it stands against the signature.
export interface Fact {
  label: string;
  value: string;
  bad: boolean;
}

const yesNo = (value: boolean) => (value ? texts.yes : texts.no);

// The checker's UTC times, "2026-12-01T10:00:00Z", read as "2026-12-01 10:00:00 UTC"; any other
// form is shown as it came.
export const timeWords = (time: string) => time.replace(/^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)Z$/, "$1 $2 UTC");

function timeStampWords(t: TimeStamp | null): string {
  if (!t) return texts.none;
  const validity = t.valid ? texts.timeStampHolds : texts.timeStampFails;
  return `${t.time ? timeWords(t.time) : texts.unknown}, ${t.authority || texts.unknown} (${validity})`;
}

export function factsOf(s: Signature): Fact[] {
  return [
    { label: texts.signer, value: s.signer || texts.unknown, bad: false },
    { label: texts.field, value: s.field || texts.unknown, bad: false },
    { label: texts.signingTime, value: s.signingTime ? timeWords(s.signingTime) : texts.notGiven, bad: false },
    { label: texts.timeStamp, value: timeStampWords(s.timestamp), bad: s.timestamp !== null && !s.timestamp.valid },
    { label: texts.intact, value: yesNo(s.intact), bad: !s.intact },
    { label: texts.trusted, value: yesNo(s.trusted), bad: !s.trusted },
    { label: texts.revocation, value: texts.revocationNames[s.revocation], bad: s.revocation !== "good" },
    { label: texts.coverage, value: s.coversWholeFile ? texts.wholeFile : texts.partOfFile, bad: false },
    {
      label: texts.laterChanges,
      value: s.laterChanges ? texts.laterChangeNames[s.laterChanges] : texts.unknown,
      bad: s.laterChanges !== "none" && s.laterChanges !== "allowed",
    },
    { label: texts.level, value: s.level ? `PAdES ${s.level}` : texts.unknown, bad: false },
  ];
}
