import { afterEach, describe, expect, it, vi } from "vitest";
import { app } from "../src/methods";
import { texts } from "../src/texts";

// The window's bridge, recording what the page asks of the host and answering with `text`.
function hostAnswering(text: string | Error) {
  const calls: string[][] = [];
  const call = (...names: string[]) => {
    calls.push(names);
    return text instanceof Error ? Promise.reject(text) : Promise.resolve(text);
  };
  vi.stubGlobal("window", { shell: { call } });
  return calls;
}

const success = (result: unknown) => JSON.stringify({ status: "success", error: "", result });
const refusal = JSON.stringify({ status: "error", error: "Пин код буруу байна.", result: null });

afterEach(() => vi.unstubAllGlobals());

describe("the host's bound methods: names and argument order as the host binds them, replies read", () => {
  it.each([
    ["GetCerts", () => app.getCerts(), [], success([]), { message: texts.noCertificates }],
    ["DeleteCert", () => app.deleteCert("1234", "RuU9"), ["1234", "RuU9"], success(null), { kind: "done", result: null }],
    ["GetKeys", () => app.getKeys("1234"), ["1234"], success(["ab", 12]), { kind: "done", result: ["ab", "12"] }],
    ["GetKeys", () => app.getKeys("1234"), ["1234"], success(null), { kind: "done", result: [] }],
    ["GetPinStatus", () => app.getPinStatus(), [], success({ pinStatus: "finalTry", pinPad: true }), { status: "finalTry", pinPad: true }],
    ["ChangePin", () => app.changePin("old", "new"), ["old", "new"], success("Амжилттай солилоо."), { kind: "done", result: "Амжилттай солилоо." }],
    ["OpenPdfFile", () => app.openPdfFile(), [], success("/tmp/a.pdf"), { kind: "done", result: "/tmp/a.pdf" }],
    ["SignPdfFile", () => app.signPdfFile("/tmp/a.pdf", "1234", "RuU9"), ["/tmp/a.pdf", "1234", "RuU9"], success(null), { kind: "done", result: "" }],
  ])("%s", async (method, invoke, args, answer, reply) => {
    const calls = hostAnswering(answer);
    expect(await invoke()).toEqual(reply);
    expect(calls).toEqual([["App", method, ...args]]);
  });

  it.each([
    ["a refusal keeps the host's envelope", refusal, { kind: "answered", envelope: JSON.parse(refusal) }],
    ["a call that broke off resolves with its reason", new Error("no bound method"), { kind: "failed", reason: "no bound method" }],
  ])("%s", async (_name, answer, reply) => {
    hostAnswering(answer);
    expect(await app.getKeys("1234")).toEqual(reply);
  });

  it("OpenCert asks the host to show the certificate and waits for nothing", () => {
    const calls = hostAnswering(new Error("the preview failed"));
    expect(app.openCert("MIIB")).toBeUndefined();
    expect(calls).toEqual([["App", "OpenCert", "MIIB"]]);
  });
});
