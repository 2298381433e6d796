/// <reference types="vite/client" />
import { afterEach, describe, expect, it, vi } from "vitest";
import checkerSource from "../../src/pdf/verify/report.cpp?raw";
import { app } from "../src/methods";
import { factsOf, problemWords, readReport, signatureOf, timeWords, verdictOf, type Signature } from "../src/signatures";
import { texts } from "../src/texts";

// A valid signature of ours with a time stamp, as the screen takes it and as the checker writes it.
const read: Signature = {
  field: "Signature1",
  signer: "Alice Testuser",
  signingTime: "2026-12-16T10:00:00Z",
  timestamp: { time: "2026-12-16T10:00:01Z", authority: "Test TSA", valid: true },
  intact: true,
  trusted: true,
  revocation: "good",
  coversWholeFile: true,
  laterChanges: "none",
  level: "B-T",
  valid: true,
  problems: [],
};
const written: Record<string, unknown> = { ...read };

// Nothing of a signature could be read: every fact reads as what holds least.
const nothingRead: Signature = {
  field: "",
  signer: "",
  signingTime: null,
  timestamp: null,
  intact: false,
  trusted: false,
  revocation: "unknown",
  coversWholeFile: false,
  laterChanges: null,
  level: "",
  valid: false,
  problems: [],
};

describe("the checker's report read into what the screen shows", () => {
  it.each([
    ["a signature as written", written, read],
    ["no time stamp and no claimed signing time", { ...written, timestamp: null, signingTime: null }, { ...read, timestamp: null, signingTime: null }],
    [
      "a time stamp whose time does not read, from an authority not trusted",
      { ...written, timestamp: { time: null, authority: "Rogue TSA", valid: false } },
      { ...read, timestamp: { time: null, authority: "Rogue TSA", valid: false } },
    ],
    [
      "problems keep their code and the checker's text",
      { ...written, valid: false, problems: [{ code: "digest-mismatch", text: "The signed bytes were changed after they were signed." }] },
      { ...read, valid: false, problems: [{ code: "digest-mismatch", text: "The signed bytes were changed after they were signed." }] },
    ],
    ["valid only when it says true: a string does not count", { ...written, valid: "true", intact: 1, trusted: "yes" }, { ...read, valid: false, intact: false, trusted: false }],
    ["a revocation word it does not know reads as unknown", { ...written, revocation: "GOOD" }, { ...read, revocation: "unknown" }],
    ["later changes it does not know are no claim of none", { ...written, laterChanges: "some" }, { ...read, laterChanges: null }],
    ["a signature that is not an object", "Signature1", nothingRead],
    ["a signature that is an array", [written], nothingRead],
    ["a signature that is null", null, nothingRead],
    [
      "problems that are not objects, and members of other types",
      { ...written, problems: ["digest-mismatch", { code: 7, text: null }] },
      { ...read, problems: [{ code: "", text: "" }, { code: "", text: "" }] },
    ],
    ["problems that are not a list", { ...written, problems: "digest-mismatch" }, read],
  ])("%s", (_name, signature, shown) => expect(signatureOf(signature)).toEqual(shown));

  it.each([
    ["an unsigned file", { signatures: [] }, { signatures: [] }],
    ["two signatures in the checker's order", { signatures: [written, null] }, { signatures: [read, nothingRead] }],
    ["no signatures member", { signature: [] }, null],
    ["signatures that are not a list", { signatures: {} }, null],
    ["no result", null, null],
    ["a result that is a text", "{\"signatures\":[]}", null],
  ])("%s", (_name, result, report) => expect(readReport(result)).toEqual(report));
});

describe("a problem's words, by its code", () => {
  it.each([
    ["digest-mismatch", texts.problems["digest-mismatch"]],
    ["revoked", texts.problems.revoked],
    ["issuer-not-trusted", texts.problems["issuer-not-trusted"]],
    ["later-change-disallowed", texts.problems["later-change-disallowed"]],
    ["a code of a newer checker", texts.problemUnknown],
    ["", texts.problemUnknown],
    // The words are looked up by the code as data: an object's own members are no words.
    ["constructor", texts.problemUnknown],
    ["__proto__", texts.problemUnknown],
    ["toString", texts.problemUnknown],
  ])("%s", (code, words) => expect(problemWords(code)).toBe(words));

  // Every code the checker writes has Mongolian words of its own, read from its table of codes.
  const checkerCodes = [...checkerSource.matchAll(/\{ProblemCode::\w+,\s*"([a-z-]+)"/g)].map((m) => m[1]);
  it("the checker's table of codes is read", () => expect(checkerCodes.length).toBeGreaterThan(20));
  it.each(checkerCodes)("%s", (code) => {
    const words = problemWords(code);
    expect(words).not.toBe(texts.problemUnknown);
    expect(words).toMatch(/[\u0400-\u04FF]/);
  });

  it("no two codes share words", () => {
    const all = Object.values(texts.problems);
    expect(new Set(all).size).toBe(all.length);
  });
});

describe("the report's verdict line", () => {
  const invalid = { ...read, valid: false };
  it.each([
    ["no signatures", [], { tone: "none", text: texts.noSignatures }],
    ["the one signature holds", [read], { tone: "valid", text: "Гарын үсэг хүчинтэй байна." }],
    ["every one of two holds", [read, read], { tone: "valid", text: "2 гарын үсэг бүгд хүчинтэй байна." }],
    ["the one signature does not hold", [invalid], { tone: "invalid", text: "Гарын үсэг хүчингүй байна." }],
    ["one of three does not hold", [read, invalid, read], { tone: "invalid", text: "3 гарын үсгээс 1 нь хүчингүй байна." }],
  ])("%s", (_name, signatures, verdict) => expect(verdictOf({ signatures })).toEqual(verdict));
});

describe("a signature's facts: their words, and which stand against it", () => {
  const fact = (signature: Signature, label: string) => factsOf(signature).find((f) => f.label === label);
  it("a valid signature has nothing against it", () => expect(factsOf(read).filter((f) => f.bad)).toEqual([]));

  it.each([
    ["the signer", read, texts.signer, { value: "Alice Testuser", bad: false }],
    ["an unnamed signer", nothingRead, texts.signer, { value: texts.unknown, bad: false }],
    ["no claimed signing time", nothingRead, texts.signingTime, { value: texts.notGiven, bad: false }],
    ["the claimed signing time", read, texts.signingTime, { value: "2026-12-16 10:00:00 UTC", bad: false }],
    ["a time stamp that holds", read, texts.timeStamp, { value: "2026-12-16 10:00:01 UTC, Test TSA (хүчинтэй)", bad: false }],
    [
      "a time stamp that does not hold, its time unreadable",
      { ...read, timestamp: { time: null, authority: "", valid: false } },
      texts.timeStamp,
      { value: "тодорхойгүй, тодорхойгүй (хүчингүй)", bad: true },
    ],
    ["no time stamp is nothing against it", nothingRead, texts.timeStamp, { value: texts.none, bad: false }],
    ["changed bytes", { ...read, intact: false }, texts.intact, { value: texts.no, bad: true }],
    ["an untrusted issuer", { ...read, trusted: false }, texts.trusted, { value: texts.no, bad: true }],
    ["revoked", { ...read, revocation: "revoked" as const }, texts.revocation, { value: "Хүчингүй болсон", bad: true }],
    ["revocation unknown", nothingRead, texts.revocation, { value: "Тодорхойгүй", bad: true }],
    ["part of the file", { ...read, coversWholeFile: false }, texts.coverage, { value: texts.partOfFile, bad: false }],
    ["allowed later changes", { ...read, laterChanges: "allowed" as const }, texts.laterChanges, { value: "Зөвшөөрөгдөх өөрчлөлт орсон", bad: false }],
    ["disallowed later changes", { ...read, laterChanges: "disallowed" as const }, texts.laterChanges, { value: "Зөвшөөрөгдөөгүй өөрчлөлт орсон", bad: true }],
    ["later changes not known", nothingRead, texts.laterChanges, { value: texts.unknown, bad: true }],
    ["the level", read, texts.level, { value: "PAdES B-T", bad: false }],
  ])("%s", (_name, signature, label, shown) => expect(fact(signature, label)).toEqual({ label, ...shown }));
});

describe("times as the checker writes them", () => {
  it.each([
    ["UTC to the second", "2026-12-01T10:00:00Z", "2026-12-01 10:00:00 UTC"],
    ["another form is left as it came", "2026-12-01T10:00:00+08:00", "2026-12-01T10:00:00+08:00"],
    ["fractions of a second are left as they came", "2026-12-01T10:00:00.5Z", "2026-12-01T10:00:00.5Z"],
    ["text around a time is no time", "at 2026-12-01T10:00:00Z", "at 2026-12-01T10:00:00Z"],
  ])("%s", (_name, time, shown) => expect(timeWords(time)).toBe(shown));
});

describe("CheckSignatures", () => {
  afterEach(() => vi.unstubAllGlobals());
  const answering = (text: string) => {
    const calls: string[][] = [];
    vi.stubGlobal("window", { shell: { call: (...names: string[]) => (calls.push(names), Promise.resolve(text)) } });
    return calls;
  };

  it.each([
    ["a report", { status: "success", error: "", result: { signatures: [written] } }, { kind: "done", result: { signatures: [read] } }],
    ["a success that is no report", { status: "success", error: "", result: "ok" }, { kind: "done", result: null }],
    [
      "a file that is no PDF",
      { status: "error", error: "PDF файлыг уншиж чадсангүй: not a PDF", result: null },
      { kind: "answered", envelope: { status: "error", error: "PDF файлыг уншиж чадсангүй: not a PDF", result: null } },
    ],
  ])("%s", async (_name, envelope, reply) => {
    const calls = answering(JSON.stringify(envelope));
    expect(await app.checkSignatures("/tmp/a.pdf")).toEqual(reply);
    expect(calls).toEqual([["App", "CheckSignatures", "/tmp/a.pdf"]]);
  });
});
