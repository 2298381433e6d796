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

export const succeeded = (envelope: Envelope) => envelope.status === "success";

function toCertificate(value: unknown): Certificate {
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
  const outcome = outcomeOf(answer);
  if (outcome.kind === "failed") return { message: texts.certsCallFailed };
  if (outcome.kind === "undecodable") return { message: texts.decodeFailed };
  const { envelope } = outcome;
  if (!succeeded(envelope)) return { message: envelope.error };
  const list = Array.isArray(envelope.result) ? envelope.result : [];
  if (list.length === 0) return { message: texts.noCertificates };
  return { certificates: list.map(toCertificate) };
}

// The message line an action leaves when it did not succeed; screens differ only in what a
// call that broke off shows. A success leaves the line empty.
export function messageOf(outcome: Outcome, onFailure: (reason: string) => string): string {
  switch (outcome.kind) {
    case "failed":
      return onFailure(outcome.reason);
    case "undecodable":
      return texts.decodeFailed;
    case "answered":
      return succeeded(outcome.envelope) ? "" : outcome.envelope.error;
  }
}
