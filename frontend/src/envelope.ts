// Every bound method but OpenCert answers with the envelope {"status","error","result"}; these
// helpers turn a call's ending into what a screen shows.
import type { CallAnswer } from "./shell";
import { texts } from "./texts";

export interface Envelope {
  status: string;
  error: string;
  result: unknown;
}

export interface Certificate {
  CN: string;
  IssuerCN: string;
  ValidDate: string;
  SerialNumber: string;
  Value: string;
}

// What a call came to: it broke off, its answer could not be read, or the host answered.
export type Outcome =
  | { kind: "failed"; reason: string }
  | { kind: "undecodable" }
  | { kind: "answered"; envelope: Envelope };

// A call's outcome as the screens take it: once the host reports success the result is read
// into the method's own type ("done"); "answered" is then left for an answer without success.
export type Reply<T> = Outcome | { kind: "done"; result: T };

const textOf = (value: unknown) => (typeof value === "string" ? value : value == null ? "" : String(value));

export function parseEnvelope(text: string): Envelope | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  return { status: textOf(record.status), error: textOf(record.error), result: record.result ?? null };
}

export function outcomeOf(answer: CallAnswer): Outcome {
  if (!answer.ok) return { kind: "failed", reason: answer.reason };
  const envelope = parseEnvelope(answer.text);
  return envelope ? { kind: "answered", envelope } : { kind: "undecodable" };
}

const succeeded = (envelope: Envelope) => envelope.status === "success";

export function replyOf<T>(answer: CallAnswer, read: (result: unknown) => T): Reply<T> {
  const outcome = outcomeOf(answer);
  return outcome.kind === "answered" && succeeded(outcome.envelope)
    ? { kind: "done", result: read(outcome.envelope.result) }
    : outcome;
}

// A result that is a text; no result reads as the empty one.
export const textResult = (result: unknown) => String(result ?? "");

// A certificate record as GetCerts and the prompt's event give it: absent fields read as empty.
export function toCertificate(value: unknown): Certificate {
  const record = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  return {
    CN: textOf(record.CN),
    IssuerCN: textOf(record.IssuerCN),
    ValidDate: textOf(record.ValidDate),
    SerialNumber: textOf(record.SerialNumber),
    Value: textOf(record.Value),
  };
}

// The certificate list fetch shared by the PIN prompt, the certificates screen and the signing
// dialog: either the list or the one message to show.
export type CertificateList = { certificates: Certificate[] } | { message: string };

export function certificateList(answer: CallAnswer): CertificateList {
  const reply = replyOf(answer, (result) => (Array.isArray(result) ? result.map(toCertificate) : []));
  switch (reply.kind) {
    case "failed":
      return { message: texts.certsCallFailed };
    case "undecodable":
      return { message: texts.decodeFailed };
    case "answered":
      return { message: reply.envelope.error };
    case "done":
      return reply.result.length === 0 ? { message: texts.noCertificates } : { certificates: reply.result };
  }
}

// The message line an action leaves when it did not succeed; screens differ only in what a
// call that broke off shows. A success leaves the line empty.
export function messageOf(reply: Reply<unknown>, onFailure: (reason: string) => string): string {
  switch (reply.kind) {
    case "failed":
      return onFailure(reply.reason);
    case "undecodable":
      return texts.decodeFailed;
    case "answered":
      return succeeded(reply.envelope) ? "" : reply.envelope.error;
    case "done":
      return "";
  }
}
