// The window's screens, used as a person uses them: the real program under Xvfb with its test
// token, the page driven over the DevTools protocol, the Qt file dialog answered with xdotool,
// and web pages' requests sent to the signing service. Each screen and dialog is read back from
// the X screen and checked by axe-core. Every test starts from the main menu with the token as
// made, and closes the requests it left waiting.
import { after, afterEach, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { createVerify } from "node:crypto";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import WebSocket from "ws";
import {
  allowedOrigin,
  assertSignedPdf,
  launch,
  manifest,
  program,
  restoreToken,
  setScenario,
  until,
  userCertificatePem,
  userPin,
  windowInfo,
  wsRequest,
} from "./harness.mjs";
import { answerFileDialog, answerPinPrompt, enableActions, look, onMainMenu, promptShowing } from "./page.mjs";

const signTypeOne = "e457cb50ed64bde0";
const signTypeTwo = "055a3cb74cc69e86";
const wrongPin = "000000";
const cancelled = "Хэрэглэгч гарын үсэг зурахыг цуцаллаа.";
const pinLocked = "Пин код блок хийгдсэн байна. Та гэрчилгээ олгогч байгууллагаар блокоо гаргуулна уу.";
const pinFinalTry = "Анхааруулга: дахин нэг удаа буруу пин код оруулбал токен блоклогдоно.";
const pinCountLow = "Пин кодыг буруу оруулсан байна. Оролдлогын тоо хязгаартай тул анхааралтай оруулна уу.";
// A reader with a keypad: what the screens say before and while the PIN is typed there.
const onReader = (button) => `«${button}» товчийг дарсны дараа пин кодоо картын уншигчийн товчлуураар оруулна уу.`;
const bothOnReader = "«Солих» товчийг дарсны дараа хуучин болон шинэ пин кодоо картын уншигчийн товчлуураар оруулна уу.";
const typeOnReader = "Пин кодоо картын уншигчийн товчлуураар оруулна уу.";
const waitingForReader = "Картын уншигчийг хүлээж байна...";
const padNewPin = "Orvel-PAD-NEW-5k2"; // what the test module's keypad types as a new PIN
const menuSize = { width: 432, height: 720 }; // 0.3 × 0.8 of the 1440×900 screen, rounded
const tableSize = { width: 864, height: 360 }; // 0.6 × 0.4, rounded up
const fixturePdf = new URL("../fixtures/one-page-no-xref.pdf", import.meta.url);

// The test PKI names its users "<Name> Testuser".
const cn = (user) => `${user[0].toUpperCase()}${user.slice(1)} Testuser`;
const der = (user) => Buffer.from(userCertificatePem(user).replace(/-----[^-]+-----|\s/g, ""), "base64");

let app;
let page;
let viewerLog;
let journal;
const sockets = new Set();
const readersWaiting = new Set();

before(async () => {
  // The certificate preview is an outside program; a stand-in records what it was asked to show.
  const bin = join(process.env.TMPDIR ?? "/tmp", `orvel-viewer-${process.pid}`);
  mkdirSync(bin, { recursive: true });
  viewerLog = join(bin, "shown");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${viewerLog}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  journal = join(bin, "journal");
  rmSync(journal, { force: true });
  app = await launch({ PATH: `${bin}:${process.env.PATH}`, ORVEL_P11_JOURNAL: journal });
  page = app.page;
  await enableActions(page);
});
after(async () => {
  await app?.close();
});
beforeEach(async () => {
  if (!page) return;
  restoreToken(app.home);
  rmSync(viewerLog, { force: true });
  await page.goto("orvel://app/");
  await until("the main menu", () => page.evaluate(() => !!window.shell && !!document.querySelector(".menu")));
  await until("the stand-in in Playwright's world", () => page.locator("#root").isVisible());
});
// A web page that goes away takes its request with it, so none waits into the next test.
// A keypad login still going holds the token: its person types, and the next test starts once
// a token call gets through again.
afterEach(async () => {
  for (const socket of sockets) socket.terminate();
  sockets.clear();
  if (readersWaiting.size > 0) {
    for (const type of readersWaiting) type();
    readersWaiting.clear();
    if (page) await page.evaluate(() => window.shell.call("App", "GetPinStatus"));
  }
  if (page) await until("the prompt to go", async () => !(await promptShowing(page)));
});

const link = (name) => page.getByRole("link", { name, exact: true });
const button = (name, scope = page) => scope.getByRole("button", { name, exact: true });
const text = (value, scope = page) => scope.getByText(value, { exact: true });
const back = () => button("Буцах").click();
const request = (data, type = signTypeOne) => wsRequest(app.service, JSON.stringify({ type, data }), { sockets });
const replyOf = async (reply) => JSON.parse((await reply).text);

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

// The token operations so far on the test token's module: each opens with a C_Initialize that
// succeeds (a second one, which finds the module initialized, may follow).
const tokenOperations = () =>
  existsSync(journal) ? readFileSync(journal, "utf8").split("\n").filter((line) => line === "a C_Initialize 0x0").length : 0;

// The token behind a reader with a keypad, whose person types the PIN on it once the test says
// so (the returned function); `more` are further scenario lines. Each reader waits for a go of
// its own, which no earlier one gave.
let readersMade = 0;
function keypadReader(...more) {
  const typed = join(app.home, `typed-on-reader-${++readersMade}`);
  setScenario(app.home, "a token", "a protected-path", `a pad-waits-for ${typed}`, ...more);
  const type = () => writeFileSync(typed, "");
  readersWaiting.add(type);
  return type;
}

// The test token made again with one more certificate, named as a test needs (no key: it is only
// listed). No token operation runs meanwhile, and the next test restores the token as made.
function addCertificate(holder, issuer) {
  const file = join(app.home, "extra.der");
  const make = `
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
key = ec.generate_private_key(ec.SECP256R1())
name = lambda cn: x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn, _validate=False)])
now = datetime.datetime(2026, 1, 1)
cert = (x509.CertificateBuilder().subject_name(name(sys.argv[2])).issuer_name(name(sys.argv[3]))
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=700)).sign(key, hashes.SHA256()))
open(sys.argv[1], "wb").write(cert.public_bytes(serialization.Encoding.DER))`;
  execFileSync("/usr/bin/python3", ["-c", make, file, holder, issuer]);
  rmSync(join(app.home, "token"), { recursive: true, force: true });
  execFileSync(process.env.ORVEL_MAKE_TOKEN, [join(app.home, "token"), file]);
}

// The page's own view of the preview box and what is said under it.
const previewShown = () =>
  page.evaluate(() => {
    const box = document.querySelector(".preview");
    return {
      text: box.textContent,
      scrolls: box.scrollHeight > box.clientHeight,
      notes: [...document.querySelectorAll(".preview-note")].map((p) => p.textContent),
    };
  });

// The footer names the version the program itself prints: the page is told it by the program.
test("the main menu: five cards, the footer with the program's version, the window at 0.3 × 0.8 of the screen", async () => {
  const labels = ["Тоон гэрчилгээ", "Хос түлхүүр", "Пин код солих", "Тоон гарын үсэг", "Гарын үсэг шалгах"];
  assert.deepEqual(await page.locator(".card").allTextContents(), labels);
  assert.equal(await page.getByRole("navigation").count(), 0, "no navigation bar on the main menu");
  const version = execFileSync(program, ["-version"], { encoding: "utf8" }).trimEnd();
  assert.match(version, /^\d+\.\d+\.\d+$/);
  assert.equal(await page.locator("footer").textContent(), `ORVEL | © ${new Date().getFullYear()}, хувилбар ${version}`);
  await windowSizeIs(menuSize);
  await look(page, "01-main-menu");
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
  await look(page, "02-certificates");

  // The preview gets the certificate itself, written to the home directory.
  const aliceRow = rows.filter({ hasText: cn("alice") });
  await button("нээх", aliceRow).click();
  const previewFile = join(app.home, ".tmp.cer");
  await until("the preview", () => existsSync(viewerLog) && readFileSync(viewerLog, "utf8").includes(previewFile));
  assert.deepEqual(readFileSync(previewFile), der("alice"));

  const daveRow = rows.filter({ hasText: cn("dave") });
  await button("устгах", daveRow).click();
  const dialog = page.getByRole("dialog", { name: "Гэрчилгээ устгах" });
  await text(`${cn("dave")} гэрчилгээг устгах гэж байна...`, dialog).waitFor();
  await until("the PIN field to take the keyboard", () => page.evaluate(() => document.activeElement?.name === "pin"));
  await button("Устгах", dialog).click();
  await text("пин код оруулна уу.", dialog).waitFor();
  await dialog.getByLabel("пин код").fill(wrongPin);
  await button("Устгах", dialog).click();
  await text("Пин код буруу байна.", dialog).waitFor();
  // SoftHSM counts the wrong PIN: the dialog warns before the next try.
  await text(pinCountLow, dialog).waitFor();
  await look(page, "03-delete-dialog");

  // Escape closes the dialog, not the screen behind it.
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await onMainMenu(page), false);
  await button("устгах", daveRow).click();
  await dialog.getByLabel("пин код").fill(userPin);
  await dialog.getByLabel("пин код").press("Enter");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await daveRow.count(), 0, "the row is gone");

  // Coming back fetches the list afresh: the token no longer has it.
  await back();
  await windowSizeIs(menuSize);
  await link("Тоон гэрчилгээ").click();
  await text(cn("alice")).waitFor();
  assert.equal(await daveRow.count(), 0, "deleted on the token");
  await page.keyboard.press("Escape");
  await until("the main menu", () => onMainMenu(page));
  await windowSizeIs(menuSize);
});

test("certificate names are shown as they are: hidden characters marked, a long name cut in its column and whole on hover", async () => {
  const spoofed = "Saraa Bat\u202Efdp.exe";
  addCertificate(spoofed, "x".repeat(3000));
  await link("Тоон гэрчилгээ").click();
  const row = page.locator("tbody tr").filter({ hasText: "Saraa Bat" });
  await row.waitFor();
  const [holder, issuer] = await row.locator("td").evaluateAll((cells) =>
    cells.slice(1, 3).map((cell) => ({ text: cell.textContent, title: cell.title, cut: cell.scrollWidth > cell.clientWidth }))
  );
  assert.deepEqual(holder, { text: "Saraa Bat⟨U+202E⟩fdp.exe", title: "Saraa Bat⟨U+202E⟩fdp.exe", cut: false });
  assert.deepEqual(issuer, { text: "x".repeat(3000), title: "x".repeat(3000), cut: true });
  const widths = await page.evaluate(() => ({ table: document.querySelector("table").scrollWidth, page: innerWidth }));
  assert.ok(widths.table <= widths.page, `the table keeps to the window: ${JSON.stringify(widths)}`);
  await look(page, "04-certificate-names");

  // The same name where a certificate is chosen for a web page's request.
  const reply = request("x");
  await until("the PIN prompt", () => promptShowing(page));
  const choice = page.getByRole("combobox", { name: "Тоон гэрчилгээ" });
  await until("the certificate list", async () => (await choice.locator("option").count()) > 1);
  assert.ok((await choice.locator("option").allTextContents()).includes("Saraa Bat⟨U+202E⟩fdp.exe"));
  await page.keyboard.press("Escape");
  assert.deepEqual(await replyOf(reply), { status: "error", message: cancelled });
});

test("keys: an empty and a wrong PIN are refused, the count of wrong tries warned of, the right PIN lists every key", async () => {
  await link("Хос түлхүүр").click();
  await text("Хос түлхүүр", page.getByRole("navigation")).waitFor();
  await until("the PIN field to take the keyboard", () => page.evaluate(() => document.activeElement?.name === "pin"));
  await button("Цааш").click();
  await text("пин код оруулна уу.").waitFor();
  await page.getByLabel("пин код").fill(wrongPin);
  await button("Цааш").click();
  await text("Пин код буруу байна.").waitFor();
  await text(pinCountLow).waitFor();
  await look(page, "05-keys-wrong-pin");

  await page.getByLabel("пин код").fill(userPin);
  await button("Цааш").click();
  await page.locator("tbody tr").first().waitFor();
  const shown = await page.locator("tbody td:nth-child(2)").allTextContents();
  // The token lists its keys in no fixed order.
  const keys = JSON.parse(await page.evaluate((pin) => window.shell.call("App", "GetKeys", pin), userPin)).result;
  assert.deepEqual([...shown].sort(), keys.map((k) => `${k.slice(0, 20)}....${k.slice(-24)}`).sort());
  assert.deepEqual(await page.locator("tbody td:first-child").allTextContents(), keys.map((_, i) => String(i + 1)));
  assert.equal(await page.getByLabel("пин код").count(), 0, "the form gave way to the table");
  await look(page, "06-keys");
});

test("PDF signing: a file that is not a PDF, an empty PIN, then a valid signed copy beside the file, its path shown", async () => {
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
  await look(page, "07-sign-not-pdf");

  await fileButton.click();
  await answerFileDialog(pdf);
  const dialog = page.getByRole("dialog", { name: "Тоон гарын үсэг" });
  await text(`${pdf} файлд гарын үсэг зурах гэж байна.`, dialog).waitFor();
  assert.equal(await text("PDF файл сонгоно уу.").count(), 0, "a good choice empties the message");
  const choice = dialog.getByRole("combobox");
  await until("the certificate list", async () => (await choice.locator("option").count()) > 1);
  await until("the list to take the keyboard (a choice to make)", () => page.evaluate(() => document.activeElement?.name === "certificate"));
  await button("Зурах", dialog).click();
  await text("пин код оруулна уу.", dialog).waitFor();
  await choice.selectOption({ label: cn("alice") });
  await look(page, "08-sign-dialog");

  await dialog.getByLabel("пин код").fill(userPin);
  await button("Зурах", dialog).click();
  const signedPath = join(app.home, "contract.signed.pdf");
  const done = page.getByRole("status").filter({ hasText: "Амжилттай зурагдлаа." });
  await done.waitFor({ timeout: 60000 });
  assert.deepEqual(await done.locator("p").allTextContents(), ["Амжилттай зурагдлаа.", signedPath]);
  assert.equal(await dialog.count(), 0);
  assert.ok(readFileSync(signedPath).length > readFileSync(pdf).length);
  assertSignedPdf(signedPath);
  await look(page, "09-sign-done");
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
  await look(page, "10-sign-revoked");
});

test("a web request while a screen and its dialog are open: the prompt replaces them in its own window size, takes the keyboard and signs", async () => {
  await link("Тоон гэрчилгээ").click();
  await windowSizeIs(tableSize);
  await text("Тоон гэрчилгээ", page.getByRole("navigation")).waitFor();
  await button("устгах", page.locator("tbody tr").filter({ hasText: cn("bob") })).click();
  await page.getByRole("dialog").getByLabel("пин код").fill("half-typed");

  const data = "гэрээ №7";
  const reply = request(data);
  await until("the PIN prompt", () => promptShowing(page));
  assert.equal(await page.getByRole("dialog").count(), 0, "the dialog is dropped");
  assert.equal(await page.locator(".navbar-title").textContent(), "", "the prompt's bar has no title");
  await windowSizeIs(menuSize);
  const choice = page.getByRole("combobox", { name: "Тоон гэрчилгээ" });
  assert.equal(await choice.locator("option").first().textContent(), "Тоон гарын үсгээ сонгоно уу.");
  await until("the list to take the keyboard", () => page.evaluate(() => document.activeElement?.name === "certificate"));
  await look(page, "10-prompt-over-certificates");
  const footer = await page.evaluate(() => ({ bottom: document.querySelector("footer").getBoundingClientRect().bottom, height: innerHeight }));
  assert.ok(footer.bottom <= footer.height, `the footer in the window: ${JSON.stringify(footer)}`);

  await answerPrompt({ user: "alice" });
  signedOver(await reply, data);
  assert.ok(await onMainMenu(page));
  await windowSizeIs(menuSize);
});

test("the prompt by keyboard alone: the list, the PIN, Enter; with one certificate it is chosen and the PIN field has the keyboard", async () => {
  const first = request("by keyboard");
  await until("the list to take the keyboard", () => page.evaluate(() => document.activeElement?.name === "certificate"));
  const labels = await page.getByRole("combobox").locator("option").allTextContents();
  for (let i = 0; i < labels.indexOf(cn("alice")); i++) await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Tab");
  await page.keyboard.type(userPin);
  await page.keyboard.press("Enter");
  assert.equal(signedOver(await first, "by keyboard"), der("alice").toString("base64"));

  // Down to one certificate on the token.
  const { result: certificates } = JSON.parse(await page.evaluate(() => window.shell.call("App", "GetCerts")));
  for (const c of certificates.filter((c) => c.CN !== cn("alice"))) {
    const removed = JSON.parse(await page.evaluate(([pin, serial]) => window.shell.call("App", "DeleteCert", pin, serial), [userPin, c.SerialNumber]));
    assert.equal(removed.status, "success");
  }
  const second = request("the only one");
  await until("the PIN field to take the keyboard", () => page.evaluate(() => document.activeElement?.name === "pin"));
  assert.equal(await page.getByRole("combobox").inputValue(), manifest().users.alice.serial, "the only certificate is chosen");
  await page.keyboard.type(userPin);
  await page.keyboard.press("Enter");
  signedOver(await second, "the only one");
});

test("two web requests in a row are answered one at a time, each reply reaching its own client", async () => {
  const first = "first request";
  const second = "second request";
  const replies = [first, second].map((data) => request(data));
  await answerPrompt({ user: "alice" });
  await answerPrompt({ user: "bob" });
  const [a, b] = await Promise.all(replies);
  const certificates = [signedOver(a, first), signedOver(b, second)];
  const pemBody = (user) => userCertificatePem(user).replace(/-----[^-]+-----|\s/g, "");
  assert.deepEqual(certificates.sort(), [pemBody("alice"), pemBody("bob")].sort(), "each answer served one request");
});

test("back on the prompt, Escape or a history step cancels that request and shows the next one at once", async () => {
  const first = request("first, cancelled by the back button");
  await until("the first prompt", async () => (await promptShowing(page)) && (await previewShown()).text.startsWith("first"));
  // Three more wait behind it, in the order the service took them.
  const waiting = new Map(["one", "another", "a third"].map((data) => [data, request(data)]));
  await page.getByLabel("пин код").fill("typed, then left");
  await back();
  assert.deepEqual(await replyOf(first), { status: "error", message: cancelled });

  const nextShown = async () => (await promptShowing(page)) && waiting.has((await previewShown()).text) && (await previewShown()).text;
  const ways = [
    ["Escape", () => page.keyboard.press("Escape")],
    ["an answer", () => answerPrompt({ user: "alice" })],
    // What Alt+Left or a mouse's back button does in the window.
    ["a history step", () => page.evaluate(() => history.back())],
  ];
  for (const [how, act] of ways) {
    const shown = await until(`the prompt left by ${how}`, nextShown);
    assert.equal(await page.getByLabel("пин код").inputValue(), "", "a fresh prompt");
    await act();
    const reply = await waiting.get(shown);
    if (how === "an answer") signedOver(reply, shown);
    else assert.deepEqual(await replyOf(reply), { status: "error", message: cancelled }, how);
    waiting.delete(shown);
  }
  assert.ok(await onMainMenu(page));
  // A step forward leads to no prompt whose request is gone.
  await page.evaluate(
    () => new Promise((stepped) => {
      addEventListener("popstate", () => setTimeout(stepped, 0), { once: true });
      history.forward();
    })
  );
  assert.ok(await onMainMenu(page), "the main menu after a step forward");
});

test("the prompt sends an empty serial when no certificate was chosen", async () => {
  const reply = request("x");
  await answerPrompt({});
  const result = await replyOf(reply);
  assert.equal(result.status, "error");
  assert.match(result.message, /choose cert/);
});

test("the prompt shows which web page asks and what it wants signed", async () => {
  const data = '{"contract":"Гэрээ №42"}';
  const reply = request(data, signTypeTwo);
  await until("the PIN prompt", () => promptShowing(page));
  await page.locator(".preview").waitFor();
  const summary = await page.locator(".request").allTextContents();
  await look(page, "11-prompt-with-request");
  await answerPrompt({ user: "alice" });
  assert.equal((await replyOf(reply)).status, "success");

  assert.equal(summary.length, 1, "a request summary above the certificate list");
  assert.match(summary[0], /Хүсэлт илгээсэн хуудас:\s*https:\/\/e2e\.orvel\.test/);
  assert.match(summary[0], /загварт гарын үсэг зурах/);
  assert.ok(summary[0].includes(data), summary[0]);
});

test("what the person sees is what is signed: reordering and hidden characters marked, lines kept, a cut said", async () => {
  // The payment that read "Pay 100 100000 TUF to Saraa".
  const spoof = "Pay 100 \u202EFUT 000001\u202C to Saraa";
  const spoofReply = request(spoof);
  await until("the PIN prompt", () => promptShowing(page));
  await page.locator(".preview").waitFor();
  assert.deepEqual(await previewShown(), {
    text: "Pay 100 ⟨U+202E⟩FUT 000001⟨U+202C⟩ to Saraa",
    scrolls: false,
    notes: ["⟨U+…⟩: харагддаггүй эсвэл дарааллыг өөрчилдөг тэмдэгт."],
  });
  await look(page, "12-prompt-spoofing-attempt");
  await answerPrompt({ user: "alice" });
  signedOver(await spoofReply, spoof);

  // A megabyte: lines after blank lines, a NUL, and far more than the host sends.
  const head = "Гэрээ\n\n\n\nТөлбөр: 100\u0000\r\nТал: Сараа\n";
  const big = head + "x".repeat((1 << 20) - [...head].length);
  const bigReply = request(big);
  await until("the next prompt", async () => (await promptShowing(page)) && (await previewShown()).text.startsWith("Гэрээ"));
  const shown = await previewShown();
  assert.equal(shown.text, `Гэрээ\n\n\n\nТөлбөр: 100⟨U+0000⟩\nТал: Сараа\n${"x".repeat(10000 - [...head].length)}…`);
  assert.ok(shown.scrolls, "the box scrolls");
  assert.deepEqual(shown.notes, [
    "Доош гүйлгэж үргэлжлэлийг харна уу.",
    "Нийт 1\u00a0048\u00a0576 тэмдэгтээс эхний 10\u00a0000 тэмдэгтийг харуулав.",
    "⟨U+…⟩: харагддаггүй эсвэл дарааллыг өөрчилдөг тэмдэгт.",
  ]);
  await look(page, "13-prompt-megabyte");
  await page.keyboard.press("Escape");
  assert.deepEqual(await replyOf(bigReply), { status: "error", message: cancelled });
});

test("the PIN state: before the last try the prompt, the keys screen and the PIN change warn; a locked token says so instead of asking", async () => {
  setScenario(app.home, "a token", "a pin-flag final-try");
  const warned = request("one try left");
  await until("the PIN prompt", () => promptShowing(page));
  await text(pinFinalTry).waitFor();
  await look(page, "14-prompt-final-try");
  await answerPrompt({ user: "alice" });
  signedOver(await warned, "one try left");
  for (const [card, name] of [["Хос түлхүүр", "15-keys-final-try"], ["Пин код солих", "16-pin-change-final-try"]]) {
    await link(card).click();
    await text(pinFinalTry).waitFor();
    await look(page, name);
    await back();
    await until("the main menu", () => onMainMenu(page));
  }

  setScenario(app.home, "a token", "a pin-flag locked", "a C_Login=0xA4");
  const refused = request("locked");
  await until("the PIN prompt", () => promptShowing(page));
  await text(pinLocked).waitFor();
  assert.equal(await page.getByLabel("пин код").count(), 0, "no PIN is asked");
  await until("Цуцлах to take the keyboard", () => page.evaluate(() => document.activeElement?.textContent === "Цуцлах"));
  await look(page, "17-prompt-locked");
  // Going back is all the person can do, and the web page learns why.
  await page.keyboard.press("Enter");
  assert.deepEqual(await replyOf(refused), { status: "error", message: pinLocked });
  assert.ok(await onMainMenu(page));
  for (const [card, name] of [["Хос түлхүүр", "18-keys-locked"], ["Пин код солих", "19-pin-change-locked"]]) {
    await link(card).click();
    await text(pinLocked).waitFor();
    assert.equal(await page.locator("input[type=password]").count(), 0, "no PIN is asked");
    await look(page, name);
    await back();
    await until("the main menu", () => onMainMenu(page));
  }
});

// The page asks the token nothing of its own while the prompt is up: a call of its would wait
// for the request, which waits for the page.
test("the prompt lists what the request read from the token, which is the request's until the answer: a certificate list asked for meanwhile waits", async () => {
  const data = "the token is the request's";
  const operationsBefore = tokenOperations();
  const reply = request(data);
  await until("the PIN prompt", () => promptShowing(page));
  const choice = page.getByRole("combobox", { name: "Тоон гэрчилгээ" });
  await until("the certificate list", async () => (await choice.locator("option").count()) > 1);
  const holders = (await choice.locator("option").allTextContents()).slice(1);
  assert.deepEqual(holders.sort(), Object.keys(manifest().users).map(cn).sort(), "every certificate on the token");

  let listed = false;
  const certificates = page.evaluate(() => window.shell.call("App", "GetCerts")).then((text) => {
    listed = true;
    return JSON.parse(text);
  });
  await choice.selectOption({ label: cn("alice") });
  await page.getByLabel("пин код").fill(userPin);
  assert.equal(listed, false, "no certificate list while the request holds the token");
  assert.equal(tokenOperations() - operationsBefore, 1, "the request's one token operation, none of the page's");
  await button("Зурах").click();
  signedOver(await reply, data);
  assert.equal((await certificates).status, "success", "the list once the request is done");
  assert.equal(tokenOperations() - operationsBefore, 2, "then the list's own");
});

test("a token that cannot be read: the prompt says why where the list would be and asks nothing; back answers the web page with it", async () => {
  setScenario(app.home); // the test module shows no token
  const reply = request("no token");
  await until("the PIN prompt", () => promptShowing(page));
  const why = "Токен төхөөрөмжөө залгана уу.2";
  await text(why).waitFor();
  assert.equal(await page.locator("form, select, input").count(), 0, "nothing to answer");
  await button("Цуцлах").waitFor();
  await look(page, "22-prompt-no-token");
  await back();
  assert.deepEqual(await replyOf(reply), { status: "error", message: why });
  assert.ok(await onMainMenu(page));
});

test("a reader with a keypad: the prompt asks no PIN, waits for the reader after Зурах, and the request ends with what the person typed there", async () => {
  const type = keypadReader();
  const data = "typed on the reader";
  const reply = request(data);
  await until("the PIN prompt", () => promptShowing(page));
  await text(onReader("Зурах")).waitFor();
  assert.equal(await page.locator("input").count(), 0, "no PIN field");
  await page.getByRole("combobox", { name: "Тоон гэрчилгээ" }).selectOption({ label: cn("alice") });
  await look(page, "23-prompt-keypad");

  await button("Зурах").click();
  await text(waitingForReader).waitFor();
  await text(typeOnReader).waitFor();
  await until("Cancel to take the keyboard", () => page.evaluate(() => document.activeElement?.textContent === "Цуцлах"));
  assert.ok(await promptShowing(page), "the prompt stays while the reader waits");
  await look(page, "24-prompt-keypad-waiting");

  type();
  await until("the prompt to go once the reader is done", () => onMainMenu(page));
  signedOver(await reply, data);

  // A wrong PIN on the keypad: the token's word for it reaches the web page.
  const typeWrong = keypadReader("a pad-types-wrong");
  const refused = request("mistyped on the reader");
  await until("the PIN prompt", async () => (await promptShowing(page)) && (await previewShown()).text === "mistyped on the reader");
  await page.getByRole("combobox", { name: "Тоон гэрчилгээ" }).selectOption({ label: cn("alice") });
  await button("Зурах").click();
  await text(waitingForReader).waitFor();
  typeWrong();
  await until("the prompt to go once the reader is done", () => onMainMenu(page));
  assert.deepEqual(await replyOf(refused), { status: "error", message: "Пин код буруу байна." });

  // No certificate chosen: the program answers at once and the reader is not asked.
  keypadReader();
  const unchosen = request("no certificate chosen");
  await until("the PIN prompt", async () => (await promptShowing(page)) && (await previewShown()).text === "no certificate chosen");
  await button("Зурах").click();
  await until("the main menu", () => onMainMenu(page));
  const result = await replyOf(unchosen);
  assert.equal(result.status, "error");
  assert.match(result.message, /choose cert/);
});

test("a reader with a keypad: Цуцлах, Escape or a history step while it waits gives up at once, and the web page is told the person cancelled", async () => {
  const ways = [
    ["Цуцлах", () => button("Цуцлах").click()],
    ["Escape", () => page.keyboard.press("Escape")],
    ["a history step", () => page.evaluate(() => history.back())],
  ];
  for (const [how, act] of ways) {
    const type = keypadReader();
    const reply = request(`given up by ${how}`);
    // The previous round's reader holds the token until its person typed: the prompt waits for it.
    await until("the PIN prompt", async () => (await promptShowing(page)) && (await previewShown()).text === `given up by ${how}`);
    // By keyboard alone: the list, then Enter.
    await until("the list to take the keyboard", () => page.evaluate(() => document.activeElement?.name === "certificate"));
    const labels = await page.getByRole("combobox").locator("option").allTextContents();
    for (let i = 0; i < labels.indexOf(cn("alice")); i++) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await text(waitingForReader).waitFor();
    await act();
    assert.deepEqual(await replyOf(reply), { status: "error", message: cancelled }, how);
    assert.ok(await onMainMenu(page), `the main menu after ${how}`);
    type();
  }
});

test("a reader with a keypad: a web page that goes away while the reader waits takes the wait with it", async () => {
  keypadReader();
  const leaving = new WebSocket(`ws://127.0.0.1:${app.service}/`, { origin: allowedOrigin });
  sockets.add(leaving);
  await new Promise((resolve, reject) => leaving.on("open", resolve).on("error", reject));
  leaving.send(JSON.stringify({ type: signTypeOne, data: "gone while typing" }));
  await until("the PIN prompt", () => promptShowing(page));
  await page.getByRole("combobox", { name: "Тоон гэрчилгээ" }).selectOption({ label: cn("alice") });
  await button("Зурах").click();
  await text(waitingForReader).waitFor();
  leaving.close();
  await until("the main menu", () => onMainMenu(page));
});

test("PIN change on a reader with a keypad: no PIN fields, both PINs typed on the reader under an overlay that says so, the token's PIN changed", async () => {
  const type = keypadReader();
  await link("Пин код солих").click();
  await text(bothOnReader).waitFor();
  assert.equal(await page.locator("input").count(), 0, "no PIN fields");
  await until("the button to take the keyboard", () => page.evaluate(() => document.activeElement?.textContent === "Солих  "));
  await look(page, "25-pin-change-keypad");

  await page.keyboard.press("Enter");
  await page.getByRole("status").filter({ hasText: typeOnReader }).waitFor();
  await look(page, "26-pin-change-keypad-typing");
  type();
  await text("Амжилттай солилоо.").waitFor();
  setScenario(app.home, "a token");
  const withTypedPin = JSON.parse(await page.evaluate((pin) => window.shell.call("App", "GetKeys", pin), padNewPin));
  assert.equal(withTypedPin.status, "success", "the token takes the new PIN typed on the reader");
});

test("keys and a certificate deletion on a reader with a keypad: no PIN field, the button has the keyboard, the overlay says where to type", async () => {
  const typeKeys = keypadReader();
  await link("Хос түлхүүр").click();
  await text(onReader("Цааш")).waitFor();
  assert.equal(await page.locator("input").count(), 0, "no PIN field");
  await until("the button to take the keyboard", () => page.evaluate(() => document.activeElement?.textContent === "Цааш"));
  await page.keyboard.press("Enter");
  await page.getByRole("status").filter({ hasText: typeOnReader }).waitFor();
  typeKeys();
  await page.locator("tbody tr").first().waitFor();
  setScenario(app.home, "a token");
  const { result: keys } = JSON.parse(await page.evaluate((pin) => window.shell.call("App", "GetKeys", pin), userPin));
  assert.equal(await page.locator("tbody tr").count(), keys.length, "every key on the token");
  await back();
  await until("the main menu", () => onMainMenu(page));

  const typeDelete = keypadReader();
  await link("Тоон гэрчилгээ").click();
  const daveRow = page.locator("tbody tr").filter({ hasText: cn("dave") });
  await button("устгах", daveRow).click();
  const dialog = page.getByRole("dialog", { name: "Гэрчилгээ устгах" });
  await text(onReader("Устгах"), dialog).waitFor();
  assert.equal(await dialog.locator("input").count(), 0, "no PIN field");
  await until("the button to take the keyboard", () => page.evaluate(() => document.activeElement?.textContent === "Устгах"));
  await look(page, "27-delete-keypad");
  await page.keyboard.press("Enter");
  await dialog.getByRole("status").filter({ hasText: typeOnReader }).waitFor();
  typeDelete();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await daveRow.count(), 0, "the row is gone");
});

// The person may give up a wait on the reader's keypad in the window's own flows as on the
// prompt: the overlay's Цуцлах (which has the keyboard) or Escape ends it at once, the screen
// stays, and the token is let go though nobody typed. Each flow's button is pressed only once
// its screen says the PIN goes on the reader: pressed before the screen has learnt that, it
// asks for a PIN field's value and never reaches the token.
test("the window's own flows on a reader with a keypad: Цуцлах or Escape under the overlay gives up the wait, and the token is free again", async () => {
  const pdf = join(app.home, "cancelled.pdf");
  writeFileSync(pdf, readFileSync(fixturePdf));
  const flows = [
    {
      name: "keys",
      start: async () => {
        await link("Хос түлхүүр").click();
        await text(onReader("Цааш")).waitFor();
        await button("Цааш").click();
      },
      leave: "Escape",
    },
    {
      name: "PIN change",
      start: async () => {
        await link("Пин код солих").click();
        await text(bothOnReader).waitFor();
        await button("Солих  ").click();
      },
      leave: "Цуцлах",
    },
    {
      name: "certificate deletion",
      start: async () => {
        await link("Тоон гэрчилгээ").click();
        await button("устгах", page.locator("tbody tr").filter({ hasText: cn("dave") })).click();
        const dialog = page.getByRole("dialog", { name: "Гэрчилгээ устгах" });
        await text(onReader("Устгах"), dialog).waitFor();
        await button("Устгах", dialog).click();
      },
      leave: "Цуцлах",
    },
    {
      name: "PDF signing",
      start: async () => {
        await link("Тоон гарын үсэг").click();
        await button("Файл").click();
        await answerFileDialog(pdf);
        const dialog = page.getByRole("dialog", { name: "Тоон гарын үсэг" });
        await text(onReader("Зурах"), dialog).waitFor();
        const choice = dialog.getByRole("combobox");
        await until("the certificate list", async () => (await choice.locator("option").count()) > 1);
        await choice.selectOption({ label: cn("alice") });
        await button("Зурах", dialog).click();
      },
      leave: "Цуцлах",
    },
  ];
  for (const flow of flows) {
    keypadReader();
    await flow.start();
    const overlay = page.locator(".overlay").filter({ hasText: typeOnReader });
    await overlay.waitFor().catch((e) => {
      throw new Error(`${flow.name}: ${e.message}`);
    });
    await until("Цуцлах to take the keyboard", () => page.evaluate(() => document.activeElement?.textContent === "Цуцлах"));
    if (flow.name === "keys") await look(page, "28-keypad-wait-with-cancel");
    if (flow.leave === "Escape") await page.keyboard.press("Escape");
    else await button("Цуцлах", overlay).click();
    await overlay.waitFor({ state: "detached" });
    assert.equal(await onMainMenu(page), false, `${flow.name}: its screen stays`);
    // The module was told to stop waiting: the next token call gets through with nobody typing.
    setScenario(app.home, "a token");
    const status = JSON.parse(await page.evaluate(() => window.shell.call("App", "GetPinStatus")));
    assert.equal(status.status, "success", `${flow.name}: ${JSON.stringify(status)}`);
    await page.goto("orvel://app/");
    await until("the main menu", () => page.evaluate(() => !!document.querySelector(".menu")));
  }
  assert.ok(!existsSync(join(app.home, "cancelled.signed.pdf")), "nothing was signed");
  readersWaiting.clear();
});

test("PDF signing on a reader with a keypad: the dialog asks no PIN, the signing waits for the reader, and the signed copy is valid", async () => {
  const type = keypadReader();
  const pdf = join(app.home, "keypad.pdf");
  writeFileSync(pdf, readFileSync(fixturePdf));
  await link("Тоон гарын үсэг").click();
  await button("Файл").click();
  await answerFileDialog(pdf);
  const dialog = page.getByRole("dialog", { name: "Тоон гарын үсэг" });
  await text(onReader("Зурах"), dialog).waitFor();
  assert.equal(await dialog.locator("input").count(), 0, "no PIN field");
  const choice = dialog.getByRole("combobox");
  await until("the certificate list", async () => (await choice.locator("option").count()) > 1);
  await choice.selectOption({ label: cn("alice") });
  await button("Зурах", dialog).click();
  await page.getByRole("status").filter({ hasText: typeOnReader }).waitFor();
  type();
  const done = page.getByRole("status").filter({ hasText: "Амжилттай зурагдлаа." });
  await done.waitFor({ timeout: 60000 });
  assertSignedPdf(join(app.home, "keypad.signed.pdf"));
});

test("a web page that goes away takes its prompt with it; the next request gets a prompt of its own", async () => {
  const leaving = new WebSocket(`ws://127.0.0.1:${app.service}/`, { origin: allowedOrigin });
  sockets.add(leaving);
  await new Promise((resolve, reject) => leaving.on("open", resolve).on("error", reject));
  leaving.send(JSON.stringify({ type: signTypeOne, data: "never mind" }));
  await until("the PIN prompt", () => promptShowing(page));
  await page.getByLabel("пин код").fill("typed for nobody");
  leaving.close();
  await until("the main menu", () => onMainMenu(page));

  // Again with the next request waiting behind it: its prompt follows at once, fresh.
  const again = new WebSocket(`ws://127.0.0.1:${app.service}/`, { origin: allowedOrigin });
  sockets.add(again);
  await new Promise((resolve, reject) => again.on("open", resolve).on("error", reject));
  again.send(JSON.stringify({ type: signTypeOne, data: "never mind either" }));
  await until("the PIN prompt", async () => (await promptShowing(page)) && (await previewShown()).text === "never mind either");
  await page.getByLabel("пин код").fill("typed for nobody");
  const requestsLogged = () => readFileSync(join(app.home, ".orvel-client.log"), "utf8").split("request: SignType").length;
  const before = requestsLogged();
  const data = "the next one";
  const reply = request(data);
  await until("the next request in the service", () => requestsLogged() > before);
  again.close();
  await until("the next prompt", async () => (await promptShowing(page)) && (await previewShown()).text === data);
  assert.equal(await page.getByLabel("пин код").inputValue(), "", "a fresh prompt");
  await answerPrompt({ user: "alice" });
  signedOver(await reply, data);
});

test("PIN change: the checks in order, a wrong current PIN, success, and back to the menu", async () => {
  await link("Пин код солих").click();
  const field = (label) => page.getByLabel(label, { exact: true });
  const submit = button("Солих  ");
  const fieldMessages = () => page.locator(".message-field").allTextContents();
  await until("the current PIN to take the keyboard", () => page.evaluate(() => document.activeElement?.name === "oldPin"));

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
  await look(page, "20-pin-change-mismatch");

  await field("Шинэ пин давтах").fill("654321");
  await submit.click();
  await text("Пин код буруу байна.").waitFor();
  assert.deepEqual(await fieldMessages(), ["", "", ""]);
  await text(pinCountLow).waitFor();

  await field("Хуучин пин").fill(userPin);
  await submit.click();
  await text("Амжилттай солилоо.").waitFor();
  for (const label of ["Хуучин пин", "Шинэ пин", "Шинэ пин давтах"]) assert.equal(await field(label).inputValue(), "");
  await look(page, "21-pin-change-done");
  const withNewPin = JSON.parse(await page.evaluate(() => window.shell.call("App", "GetKeys", "654321")));
  assert.equal(withNewPin.status, "success", "the token takes the new PIN");

  await back();
  await until("the main menu", () => onMainMenu(page));
  await windowSizeIs(menuSize);
});
