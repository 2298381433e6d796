// The window's screens, used as a person uses them: the real program under Xvfb with its test
// token, the page driven over the DevTools protocol, the Qt file dialog answered with xdotool,
// and web pages' requests sent to the signing service.
import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { createVerify } from "node:crypto";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import { allowedOrigin, launch, manifest, until, userCertificatePem, userPin, windowInfo, wsRequest } from "./harness.mjs";
import { answerFileDialog, answerPinPrompt, enableActions, onMainMenu, promptShowing, screenshot, screenshotDir } from "./page.mjs";

const signTypeOne = "e457cb50ed64bde0";
const signTypeTwo = "055a3cb74cc69e86";
const wrongPin = "000000";
const menuSize = { width: 432, height: 720 }; // 0.3 × 0.8 of the 1440×900 screen, rounded
const tableSize = { width: 864, height: 360 }; // 0.6 × 0.4, rounded up
const fixturePdf = new URL("../fixtures/one-page-no-xref.pdf", import.meta.url);

// The test PKI names its users "<Name> Testuser".
const cn = (user) => `${user[0].toUpperCase()}${user.slice(1)} Testuser`;
const der = (user) => Buffer.from(userCertificatePem(user).replace(/-----[^-]+-----|\s/g, ""), "base64");

let app;
let page;
let viewerLog;

before(async () => {
  // The certificate preview is an outside program; a stand-in records what it was asked to show.
  const bin = join(process.env.TMPDIR ?? "/tmp", `orvel-viewer-${process.pid}`);
  mkdirSync(bin, { recursive: true });
  viewerLog = join(bin, "shown");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${viewerLog}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  app = await launch({ PATH: `${bin}:${process.env.PATH}` });
  page = app.page;
  await enableActions(page);
});
after(async () => {
  await app?.close();
});
// Each test starts on the main menu, wherever the one before it stopped.
beforeEach(async () => {
  if (!page) return;
  while (!(await onMainMenu(page))) await page.evaluate(() => history.back());
});

const link = (name) => page.getByRole("link", { name, exact: true });
const button = (name, scope = page) => scope.getByRole("button", { name, exact: true });
const text = (value, scope = page) => scope.getByText(value, { exact: true });
const back = () => button("Буцах").click();

async function windowSizeIs(size) {
  await until(`the window at ${size.width}×${size.height}`, () => {
    const info = windowInfo();
    return info.width === size.width && info.height === size.height;
  });
}

// A data signing reply carries a signature over the request's own data, made with the key of
// the certificate it returns.
function signedOver(reply, data) {
  const result = JSON.parse(reply.text);
  assert.equal(result.status, "success", reply.text);
  const verifier = createVerify("sha256");
  verifier.update(data);
  const pem = `-----BEGIN CERTIFICATE-----\n${result.certificate}\n-----END CERTIFICATE-----\n`;
  assert.ok(verifier.verify(pem, Buffer.from(result.signature, "base64")), "the signature verifies");
  return result.certificate;
}

const answerPrompt = ({ user, pin = userPin }) => answerPinPrompt(page, { holder: user && cn(user), pin });

test("the main menu: four cards, the footer, the window at 0.3 × 0.8 of the screen", async () => {
  for (const label of ["Тоон гэрчилгээ", "Хос түлхүүр", "Пин код солих", "Тоон гарын үсэг"]) await link(label).waitFor();
  assert.equal(await page.getByRole("navigation").count(), 0, "no navigation bar on the main menu");
  assert.equal(await page.locator("footer").textContent(), `ORVEL | © ${new Date().getFullYear()}, хувилбар 1.1.13`);
  await windowSizeIs(menuSize);
  await screenshot(page, "01-main-menu");
});

test("certificates: the table at 0.6 × 0.4, a preview, a deletion refused then done, the menu's size back", async () => {
  await link("Тоон гэрчилгээ").click();
  await windowSizeIs(tableSize);
  const rows = page.locator("tbody tr");
  await text(cn("alice")).waitFor();
  assert.deepEqual(await page.locator("thead th").allTextContents(), ["#", "Эзэмшигч", "Олгогч байгууллага", "Хүчинтэй хугацаа", "-"]);
  const holders = await page.locator("tbody td:nth-child(2)").allTextContents();
  assert.deepEqual(holders.sort(), Object.keys(manifest().users).map(cn).sort(), "one row per certificate on the token");
  const numbers = await page.locator("tbody td:first-child").allTextContents();
  assert.deepEqual(numbers, holders.map((_, i) => String(i + 1)));
  await screenshot(page, "02-certificates");

  // The preview gets the certificate itself, written to the home directory.
  const aliceRow = rows.filter({ hasText: cn("alice") });
  await button("нээх", aliceRow).click();
  const previewFile = join(app.home, ".tmp.cer");
  await until("the preview", () => existsSync(viewerLog) && readFileSync(viewerLog, "utf8").includes(previewFile));
  assert.deepEqual(readFileSync(previewFile), der("alice"));

  const daveRow = rows.filter({ hasText: cn("dave") });
  await button("устгах", daveRow).click();
  const dialog = page.getByRole("dialog");
  await text(`${cn("dave")} гэрчилгээг устгах гэж байна...`, dialog).waitFor();
  await button("Устгах", dialog).click();
  await text("пин код оруулна уу.", dialog).waitFor();
  await dialog.getByLabel("пин код").fill(wrongPin);
  await button("Устгах", dialog).click();
  await text("Пин код буруу байна.", dialog).waitFor();
  await screenshot(page, "03-delete-dialog");

  await dialog.getByLabel("пин код").fill(userPin);
  await button("Устгах", dialog).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await daveRow.count(), 0, "the row is gone");

  // Coming back fetches the list afresh: the token no longer has it.
  await back();
  await windowSizeIs(menuSize);
  await link("Тоон гэрчилгээ").click();
  await text(cn("alice")).waitFor();
  assert.equal(await daveRow.count(), 0, "deleted on the token");
  await back();
  await windowSizeIs(menuSize);
});

test("keys: an empty and a wrong PIN are refused, the right one lists every key shortened", async () => {
  await link("Хос түлхүүр").click();
  await text("Хос түлхүүр", page.getByRole("navigation")).waitFor();
  await button("Цааш").click();
  await text("пин код оруулна уу.").waitFor();
  await page.getByLabel("пин код").fill(wrongPin);
  await button("Цааш").click();
  await text("Пин код буруу байна.").waitFor();
  await screenshot(page, "04-keys-wrong-pin");

  await page.getByLabel("пин код").fill(userPin);
  await button("Цааш").click();
  await page.locator("tbody tr").first().waitFor();
  const shown = await page.locator("tbody td:nth-child(2)").allTextContents();
  // The token lists its keys in no fixed order.
  const keys = JSON.parse(await page.evaluate((pin) => window.shell.call("App", "GetKeys", pin), userPin)).result;
  assert.deepEqual([...shown].sort(), keys.map((k) => `${k.slice(0, 20)}....${k.slice(-24)}`).sort());
  assert.deepEqual(await page.locator("tbody td:first-child").allTextContents(), keys.map((_, i) => String(i + 1)));
  assert.equal(await page.getByLabel("пин код").count(), 0, "the form gave way to the table");
  await screenshot(page, "05-keys");
});

test("PDF signing: a file that is not a PDF, an empty PIN, then a signed copy beside the file", async () => {
  const pdf = join(app.home, "contract.pdf");
  const notes = join(app.home, "notes.txt");
  writeFileSync(pdf, readFileSync(fixturePdf));
  writeFileSync(notes, "not a pdf\n");
  await link("Тоон гарын үсэг").click();
  const fileButton = button("Файл");

  await fileButton.click();
  await answerFileDialog(notes);
  await text("PDF файл сонгоно уу.").waitFor();
  assert.equal(await page.getByRole("dialog").count(), 0, "no signing dialog for it");
  await screenshot(page, "06-sign-not-pdf");

  await fileButton.click();
  await answerFileDialog(pdf);
  const dialog = page.getByRole("dialog");
  await text(`${pdf} файлд гарын үсэг зурах гэж байна.`, dialog).waitFor();
  assert.equal(await text("PDF файл сонгоно уу.").count(), 0, "a good choice empties the message");
  const choice = dialog.getByRole("combobox");
  await until("the certificate list", async () => (await choice.locator("option").count()) > 1);
  await button("Зурах", dialog).click();
  await text("пин код оруулна уу.", dialog).waitFor();
  await choice.selectOption({ label: cn("alice") });
  await screenshot(page, "07-sign-dialog");

  await dialog.getByLabel("пин код").fill(userPin);
  await button("Зурах", dialog).click();
  await text("Амжилттай зурагдлаа.").waitFor({ timeout: 60000 });
  assert.equal(await dialog.count(), 0);
  const signedCopy = readFileSync(join(app.home, "contract.signed.pdf"));
  assert.ok(signedCopy.subarray(0, 5).equals(Buffer.from("%PDF-")));
  assert.ok(signedCopy.length > readFileSync(pdf).length);
  assert.match(execFileSync("pdfsig", [join(app.home, "contract.signed.pdf")], { encoding: "utf8" }), /Signature #1/);
  await screenshot(page, "08-sign-done");
});

test("PDF signing with a revoked certificate: refused with the revocation message, no signed copy", async () => {
  const pdf = join(app.home, "revoked.pdf");
  writeFileSync(pdf, readFileSync(fixturePdf));
  await link("Тоон гарын үсэг").click();
  await button("Файл").click();
  await answerFileDialog(pdf);
  const dialog = page.getByRole("dialog");
  const choice = dialog.getByRole("combobox");
  await until("the certificate list", async () => (await choice.locator("option").count()) > 1);
  await choice.selectOption({ label: cn("revoked") });
  await dialog.getByLabel("пин код").fill(userPin);
  await button("Зурах", dialog).click();
  await text("таны гэрчилгээ хүчингүй болсон байна").waitFor({ timeout: 60000 });
  assert.equal(existsSync(join(app.home, "revoked.signed.pdf")), false, "no signed copy");
  // What the person sees: the X screen itself.
  mkdirSync(screenshotDir, { recursive: true });
  await page.waitForTimeout(600);
  execFileSync("import", ["-window", "root", join(screenshotDir, "08-sign-revoked-screen.png")]);
});

test("a web request while a screen and its dialog are open: the prompt replaces them and signs", async () => {
  await link("Тоон гэрчилгээ").click();
  await button("устгах", page.locator("tbody tr").filter({ hasText: cn("bob") })).click();
  await page.getByRole("dialog").getByLabel("пин код").fill("half-typed");

  const data = "гэрээ №7";
  const reply = wsRequest(app.service, JSON.stringify({ type: signTypeOne, data }));
  await until("the PIN prompt", () => promptShowing(page));
  assert.equal(await page.getByRole("dialog").count(), 0, "the dialog is dropped");
  await text("...", page.getByRole("navigation")).waitFor();
  assert.equal(await page.getByRole("combobox").locator("option").first().textContent(), "Тоон гарын үсгээ сонгоно уу.");
  await screenshot(page, "09-prompt-over-certificates");

  await answerPrompt({ user: "alice" });
  signedOver(await reply, data);
  assert.ok(await onMainMenu(page));
  await windowSizeIs(menuSize);
});

test("two web requests in a row are answered one at a time, each reply reaching its own client", async () => {
  const first = "first request";
  const second = "second request";
  const replies = [first, second].map((data) => wsRequest(app.service, JSON.stringify({ type: signTypeOne, data })));
  await answerPrompt({ user: "alice" });
  await answerPrompt({ user: "bob" });
  const [a, b] = await Promise.all(replies);
  const certificates = [signedOver(a, first), signedOver(b, second)];
  const pemBody = (user) => userCertificatePem(user).replace(/-----[^-]+-----|\s/g, "");
  assert.deepEqual(certificates.sort(), [pemBody("alice"), pemBody("bob")].sort(), "each answer served one request");
});

test("the prompt sends an empty serial when no certificate was chosen", async () => {
  const reply = wsRequest(app.service, JSON.stringify({ type: signTypeOne, data: "x" }));
  await answerPrompt({});
  const result = JSON.parse((await reply).text);
  assert.equal(result.status, "error");
  assert.match(result.message, /choose cert/);
});

test("the prompt shows which web page asks and what it wants signed", async () => {
  const data = '{"contract":"Гэрээ №42"}';
  const reply = wsRequest(app.service, JSON.stringify({ type: signTypeTwo, data }));
  await until("the PIN prompt", () => promptShowing(page));
  const summary = await page.locator(".request").allTextContents();
  await screenshot(page, "10-prompt-with-request");
  await answerPrompt({ user: "alice" });
  assert.equal(JSON.parse((await reply).text).status, "success");

  assert.equal(summary.length, 1, "a request summary above the certificate list");
  assert.match(summary[0], /Хүсэлт илгээсэн хуудас:\s*https:\/\/e2e\.orvel\.test/);
  assert.match(summary[0], /загварт гарын үсэг зурах/);
  assert.ok(summary[0].includes(data), summary[0]);
});

test("a web page that goes away takes its prompt with it; the next request gets a prompt of its own", async () => {
  const leaving = new WebSocket(`ws://127.0.0.1:${app.service}/`, { origin: allowedOrigin });
  await new Promise((resolve, reject) => leaving.on("open", resolve).on("error", reject));
  leaving.send(JSON.stringify({ type: signTypeOne, data: "never mind" }));
  await until("the PIN prompt", () => promptShowing(page));
  await page.getByLabel("пин код").fill("typed for nobody");
  leaving.close();
  await until("the main menu", () => onMainMenu(page));

  const data = "the next one";
  const reply = wsRequest(app.service, JSON.stringify({ type: signTypeOne, data }));
  await until("the PIN prompt", () => promptShowing(page));
  assert.equal(await page.getByLabel("пин код").inputValue(), "", "a fresh prompt");
  await answerPrompt({ user: "alice" });
  signedOver(await reply, data);
});

test("PIN change: the checks in order, a wrong current PIN, success, and back to the menu", async () => {
  await link("Пин код солих").click();
  const field = (label) => page.getByLabel(label, { exact: true });
  const submit = button("Солих  ");
  const fieldMessages = () => page.locator(".message-field").allTextContents();

  await submit.click();
  await text("Пин код оруулна уу.").waitFor();
  assert.deepEqual(await fieldMessages(), ["Пин код оруулна уу.", "", ""]);
  await field("Хуучин пин").fill(wrongPin);
  await submit.click();
  await text("Шин пин код оруулна уу.").waitFor();
  assert.deepEqual(await fieldMessages(), ["", "Шин пин код оруулна уу.", ""]);
  await field("Шинэ пин").fill("654321");
  await submit.click();
  await text("Шинэ пин код давтан оруулна уу.").waitFor();
  await field("Шинэ пин давтах").fill("654320");
  await submit.click();
  await text("Шинэ пин таарахгүй байна.").waitFor();
  assert.deepEqual(await fieldMessages(), ["", "", "Шинэ пин таарахгүй байна."]);
  await screenshot(page, "11-pin-change-mismatch");

  await field("Шинэ пин давтах").fill("654321");
  await submit.click();
  await text("Пин код буруу байна.").waitFor();
  assert.deepEqual(await fieldMessages(), ["", "", ""]);

  await field("Хуучин пин").fill(userPin);
  await submit.click();
  await text("Амжилттай солилоо.").waitFor();
  for (const label of ["Хуучин пин", "Шинэ пин", "Шинэ пин давтах"]) assert.equal(await field(label).inputValue(), "");
  await screenshot(page, "12-pin-change-done");
  const withNewPin = JSON.parse(await page.evaluate(() => window.shell.call("App", "GetKeys", "654321")));
  assert.equal(withNewPin.status, "success", "the token takes the new PIN");

  await back();
  await until("the main menu", () => onMainMenu(page));
  await windowSizeIs(menuSize);
});
