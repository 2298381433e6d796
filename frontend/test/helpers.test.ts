import { describe, expect, it } from "vitest";
import { certificateList, messageOf, outcomeOf, parseEnvelope } from "../src/envelope";
import { shortenKey } from "../src/keys";
import { checkPinChange } from "../src/pinChange";
import { pinStateOf, pinWarning } from "../src/pinStatus";
import { formatSize, parsePromptEvent, promptAnswer } from "../src/request";
import type { CallAnswer } from "../src/shell";
import { texts } from "../src/texts";
import { certificatesSize, mainMenuSize } from "../src/windowSize";

const answered = (text: string): CallAnswer => ({ ok: true, text });
const broke: CallAnswer = { ok: false, reason: "the window is gone" };
const alice = { CN: "Alice", IssuerCN: "IA 1", ValidDate: "2028-12-14", SerialNumber: "RuU9", Value: "MIIB" };

describe("key text shortening", () => {
  const hex = "0123456789abcdef".repeat(16);
  it.each([
    ["a long key keeps its first 20 and last 24 characters", hex, `${hex.slice(0, 20)}....${hex.slice(-24)}`],
    ["a key under 24 characters repeats whole after its head", "abcdefghijklmnopqrstuvw", "abcdefghijklmnopqrst....abcdefghijklmnopqrstuvw"],
    ["a key under 20 characters shows twice", "abc", "abc....abc"],
    ["an empty key leaves the dots", "", "...."],
    ["characters outside the basic plane are never split", "𝒜".repeat(30), `${"𝒜".repeat(20)}....${"𝒜".repeat(24)}`],
  ])("%s", (_name, key, shown) => expect(shortenKey(key)).toBe(shown));
});

describe("PIN change checks, in order, first failure only", () => {
  it.each([
    ["all empty", ["", "", ""], { field: "oldPin", message: texts.enterOldPin }],
    ["new PIN empty", ["1", "", ""], { field: "newPin", message: texts.enterNewPin }],
    ["new PIN empty beats a filled repeat", ["1", "", "2"], { field: "newPin", message: texts.enterNewPin }],
    ["repeat empty", ["1", "2", ""], { field: "confirmNewPin", message: texts.repeatNewPin }],
    ["repeat differs", ["1", "2", "3"], { field: "confirmNewPin", message: texts.pinsDiffer }],
    ["old PIN empty is reported before a mismatch", ["", "2", "3"], { field: "oldPin", message: texts.enterOldPin }],
    ["a blank is a character, not emptiness", [" ", "x", "x"], null],
    ["all good", ["123456", "654321", "654321"], null],
  ])("%s", (_name, [oldPin, newPin, confirmNewPin], problem) =>
    expect(checkPinChange({ oldPin, newPin, confirmNewPin })).toEqual(problem)
  );
});

describe("envelope parsing", () => {
  it.each([
    ["a success", '{"status":"success","error":"","result":"Амжилттай солилоо."}', { status: "success", error: "", result: "Амжилттай солилоо." }],
    ["an error with a null result", '{"status":"error","error":"PDF файл сонгоно уу.","result":null}', { status: "error", error: "PDF файл сонгоно уу.", result: null }],
    ["missing members read as empty", '{"status":"success"}', { status: "success", error: "", result: null }],
    ["not JSON", "<html>", null],
    ["JSON that is not an object", "[1,2]", null],
    ["JSON null", "null", null],
  ])("%s", (_name, text, envelope) => expect(parseEnvelope(text)).toEqual(envelope));
});

describe("certificate list fetch", () => {
  const list = (result: unknown) => answered(JSON.stringify({ status: "success", error: "", result }));
  it.each([
    ["the call breaks off", broke, { message: texts.certsCallFailed }],
    ["the answer is not JSON", answered("oops"), { message: texts.decodeFailed }],
    ["the host reports an error", answered('{"status":"error","error":"Токен олдсонгүй.","result":null}'), { message: "Токен олдсонгүй." }],
    ["an empty list", list([]), { message: texts.noCertificates }],
    ["a success without a list", list(null), { message: texts.noCertificates }],
    ["a list", list([alice]), { certificates: [alice] }],
    ["absent fields read as empty texts", list([{ CN: "Bob" }]), { certificates: [{ CN: "Bob", IssuerCN: "", ValidDate: "", SerialNumber: "", Value: "" }] }],
  ])("%s", (_name, answer, shown) => expect(certificateList(answer)).toEqual(shown));
});

describe("an action's message line", () => {
  const internal = () => texts.internalError;
  it.each([
    ["a call that broke off shows the screen's own text", broke, internal, texts.internalError],
    ["a screen may show the reason itself", broke, (reason: string) => reason, "the window is gone"],
    ["an unreadable answer", answered("{"), internal, texts.decodeFailed],
    ["the host's error", answered('{"status":"error","error":"Пин код буруу байна.","result":null}'), internal, "Пин код буруу байна."],
    ["a cancelled file dialog shows nothing", answered('{"status":"error","error":"","result":null}'), internal, ""],
    ["a success leaves the line empty", answered('{"status":"success","error":"","result":null}'), internal, ""],
  ])("%s", (_name, answer, onFailure, message) => expect(messageOf(outcomeOf(answer), onFailure)).toBe(message));
});

describe("the web page's request description", () => {
  const origin = "https://shop.example";
  const text = (value: object) => JSON.stringify({ origin, ...value });
  it.each([
    ["a text request", text({ kind: "text", preview: "сайн уу", length: 7 }), { origin, kind: "text", preview: "сайн уу", length: 7 }],
    ["an encrypted template", text({ kind: "encrypted-template", preview: "{}", length: 2 }), { origin, kind: "encrypted-template", preview: "{}", length: 2 }],
    ["a PDF with a page count", text({ kind: "pdf", size: 123456, pages: 3 }), { origin, kind: "pdf", size: 123456, pages: 3 }],
    ["a positioned PDF of unknown pages", text({ kind: "positioned-pdf", size: 10, pages: null }), { origin, kind: "positioned-pdf", size: 10, pages: null }],
    ["the start of a megabyte", text({ kind: "text", preview: "я".repeat(10000), length: 1 << 20 }), { origin, kind: "text", preview: "я".repeat(10000), length: 1 << 20 }],
    ["a preview past 10,000 characters is cut here too", text({ kind: "template", preview: "𝒜".repeat(10005), length: 10005 }), { origin, kind: "template", preview: "𝒜".repeat(10000), length: 10005 }],
    ["no second value", undefined, null],
    ["an empty value", "", null],
    ["not JSON", "{origin", null],
    ["no origin", JSON.stringify({ kind: "text", preview: "x", length: 1 }), null],
    ["an unknown kind", text({ kind: "video", preview: "x", length: 1 }), null],
    ["a text kind without its preview", text({ kind: "text", size: 1, length: 1 }), null],
    ["a preview without the data's length", text({ kind: "text", preview: "x" }), null],
    ["a length that is not a count", text({ kind: "text", preview: "x", length: 1.5 }), null],
    ["a PDF without its size", text({ kind: "pdf", pages: 1 }), null],
    ["a negative size", text({ kind: "pdf", size: -1, pages: 1 }), null],
    ["pages as text", text({ kind: "pdf", size: 1, pages: "3" }), null],
  ])("%s", (_name, value, info) => expect(parsePromptEvent(value).request).toEqual(info));

  it.each([
    [0, "0 байт"],
    [1023, "1023 байт"],
    [1024, "1.0 КБ"],
    [123456, "120.6 КБ"],
    [5 * 1024 * 1024, "5.0 МБ"],
  ])("%d bytes read as %s", (bytes, shown) => expect(formatSize(bytes)).toBe(shown));
});

describe("window sizes", () => {
  it.each([
    [{ width: 1440, height: 900 }, { width: 432, height: 720 }, { width: 864, height: 360 }],
    // 409.8 rounds up to 410, 614.4 down; the table screen always rounds up
    [{ width: 1366, height: 768 }, { width: 410, height: 614 }, { width: 820, height: 308 }],
    [{ width: 1365, height: 767 }, { width: 410, height: 614 }, { width: 819, height: 307 }],
  ])("a %o screen", (screen, menu, table) => {
    expect(mainMenuSize(screen)).toEqual(menu);
    expect(certificatesSize(screen)).toEqual(table);
  });
});

describe("the token's PIN state and keypad", () => {
  const status = (result: unknown) => answered(JSON.stringify({ status: "success", error: "", result }));
  const state = (pinStatus: string, pinPad = false) => status({ pinStatus, pinPad });
  it.each([
    ["ok", state("ok"), { status: "ok", pinPad: false }, ""],
    ["a wrong PIN since the last good one", state("countLow"), { status: "countLow", pinPad: false }, texts.pinCountLow],
    ["one try left", state("finalTry"), { status: "finalTry", pinPad: false }, texts.pinFinalTry],
    ["locked: the form gives way to the token's message, no warning besides", state("locked"), { status: "locked", pinPad: false }, ""],
    ["a reader with a keypad, one try left", state("finalTry", true), { status: "finalTry", pinPad: true }, texts.pinFinalTry],
    ["a state this page does not know still tells the keypad", state("maybe", true), { status: null, pinPad: true }, ""],
    ["the bare state text of an older host", status("finalTry"), null, ""],
    ["a keypad flag that is not a truth value", status({ pinStatus: "ok", pinPad: "yes" }), null, ""],
    ["no token", answered('{"status":"error","error":"Токен төхөөрөмжөө залгана уу.2","result":null}'), null, ""],
    ["a call that broke off", broke, null, ""],
  ])("%s", (_name, answer, read, warning) => {
    expect(pinStateOf(answer)).toEqual(read);
    expect(pinWarning(pinStateOf(answer))).toBe(warning);
  });
});

describe("the token as the prompt's event carries it", () => {
  const event = (token: unknown) => JSON.stringify({ origin: "https://shop.example", kind: "text", preview: "x", length: 1, token });
  const unreadable = { error: texts.decodeFailed };
  it.each([
    ["a token read", event({ certificates: [alice], pinStatus: "ok", pinPad: false }), { certificates: [alice], state: { status: "ok", pinPad: false } }],
    ["a reader with a keypad", event({ certificates: [alice], pinStatus: "countLow", pinPad: true }), { certificates: [alice], state: { status: "countLow", pinPad: true } }],
    ["a locked PIN", event({ certificates: [alice], pinStatus: "locked", pinPad: false }), { certificates: [alice], state: { status: "locked", pinPad: false } }],
    ["no certificates", event({ certificates: [], pinStatus: "ok", pinPad: false }), { certificates: [], state: { status: "ok", pinPad: false } }],
    ["absent certificate fields read as empty texts", event({ certificates: [{ CN: "Bob" }], pinStatus: "ok", pinPad: false }), { certificates: [{ CN: "Bob", IssuerCN: "", ValidDate: "", SerialNumber: "", Value: "" }], state: { status: "ok", pinPad: false } }],
    ["a PIN state this page does not know warns of nothing", event({ certificates: [alice], pinStatus: "maybe", pinPad: false }), { certificates: [alice], state: { status: null, pinPad: false } }],
    ["a token that could not be read: its error alone", event({ error: "Токен төхөөрөмжөө залгана уу." }), { error: "Токен төхөөрөмжөө залгана уу." }],
    ["no token part", JSON.stringify({ origin: "https://shop.example", kind: "text", preview: "x", length: 1 }), unreadable],
    ["no event value at all", undefined, unreadable],
    ["an event value that is not JSON", "{token", unreadable],
    ["a token that is a list", event([alice]), unreadable],
    ["a token that is text", event("ok"), unreadable],
    ["an empty error", event({ error: "" }), unreadable],
    ["certificates that are not a list", event({ certificates: alice, pinStatus: "ok", pinPad: false }), unreadable],
    ["no keypad flag: whether to ask for the PIN is unknown", event({ certificates: [alice], pinStatus: "ok" }), unreadable],
    ["a keypad flag that is not a truth value", event({ certificates: [alice], pinStatus: "ok", pinPad: 0 }), unreadable],
  ])("%s", (_name, value, token) => expect(parsePromptEvent(value).token).toEqual(token));

  it("a request description that cannot be read leaves the token readable", () => {
    const value = JSON.stringify({ kind: "video", token: { certificates: [alice], pinStatus: "ok", pinPad: true } });
    expect(parsePromptEvent(value)).toEqual({ request: null, token: { certificates: [alice], state: { status: "ok", pinPad: true } } });
  });
});

describe("the prompt's answer", () => {
  const state = (pinPad: boolean) => ({ status: "ok" as const, pinPad });
  it.each([
    ["a PIN typed on the screen", state(false), "1234", "RuU9", { pin: "1234", serialNumber: "RuU9" }, false],
    ["no certificate chosen: the program refuses it at once", state(false), "1234", "", { pin: "1234", serialNumber: "" }, false],
    ["a reader with a keypad: no PIN, and the reader is waited for", state(true), "", "RuU9", { pin: "", serialNumber: "RuU9" }, true],
    ["a reader with a keypad never passes on a PIN typed on the screen", state(true), "1234", "RuU9", { pin: "", serialNumber: "RuU9" }, true],
    ["a reader with a keypad and no certificate chosen: nothing to wait for", state(true), "", "", { pin: "", serialNumber: "" }, false],
  ])("%s", (_name, pinState, pin, serial, answer, waits) => {
    const made = promptAnswer(pinState, pin, serial);
    expect(JSON.parse(made.answer)).toEqual(answer);
    expect(made.waitsForReader).toBe(waits);
  });
});
