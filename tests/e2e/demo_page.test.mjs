// The demo page in Debian's Chromium against the demo as scripts/demo.sh runs it (its test
// build has the DevTools protocol on): each request from the page's buttons, the PIN typed into
// the program's own prompt, and what the page then shows.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { attachWindow, freePort } from "./harness.mjs";
import { answerPinPrompt, enableActions, screenshotDir } from "./page.mjs";
import { demoPin, startDemo } from "./demo.mjs";

const valid = "Saraa Bat";
const revoked = "Bold Dorj";
const chromiumFlags = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

let demo;
let windowBrowser;
let prompt; // the program's own page, where the PIN is typed
let browser;
let page; // the demo page in Chromium

before(async () => {
  const devtools = await freePort();
  demo = await startDemo({ env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}` } });
  ({ browser: windowBrowser, page: prompt } = await attachWindow(devtools, () => demo.child.output));
  await enableActions(prompt);
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: chromiumFlags });
  page = await browser.newPage({ acceptDownloads: true, viewport: { width: 1000, height: 1400 } });
  await page.goto(demo.url);
  await page.locator('#service-status[data-state="ok"]').waitFor();
});
after(async () => {
  // The page as the requests left it, for a person to look at afterwards.
  await page?.screenshot({ path: join(screenshotDir, "demo-page.png"), fullPage: true }).catch(() => {});
  await browser?.close();
  await windowBrowser?.close().catch(() => {});
  await demo?.close();
});

const button = (name) => page.getByRole("button", { name, exact: true });

// Presses the section's button, answers the program's prompt, and waits for the section's verdict.
async function request(buttonName, resultId, answer = { holder: valid, pin: demoPin }, on = page) {
  const result = on.locator(`#${resultId}`);
  await on.getByRole("button", { name: buttonName, exact: true }).click();
  await answerPinPrompt(prompt, answer);
  // The click has set the section busy; the verdict replaces that.
  await on.locator(`#${resultId}:is([data-state="ok"], [data-state="error"])`).waitFor({ timeout: 60000 });
  return { state: await result.getAttribute("data-state"), text: await result.innerText(), result };
}

function assertVerified({ state, text }, words) {
  assert.equal(state, "ok", text);
  assert.match(text, /^Verified: /);
  for (const word of words) assert.ok(text.includes(word), `"${word}" in: ${text}`);
}

describe("data requests", () => {
  test("a text with markup characters and Cyrillic: the signature verifies with the chosen certificate", async () => {
    await page.locator("#text-data").fill("Гэрээ <7> & \"quotes\" ₮");
    assertVerified(await request("Sign the text", "text-result"), [`is ${valid}'s`]);
  });

  test("a template: shown as signed, with the token's serial, the key and the time", async () => {
    const data = "Order 8: <b>two</b> chairs";
    await page.locator("#template-data").fill(data);
    const outcome = await request("Sign the template", "template-result");
    assertVerified(outcome, [`${valid} signed this template`]);
    const template = JSON.parse(await outcome.result.locator("pre").innerText());
    assert.deepEqual(Object.keys(template), ["data", "sn", "keyID", "timeStamp"]);
    assert.equal(template.data, data);
    assert.ok(Math.abs(Number(template.timeStamp) - Date.now() / 1000) < 600, "signed about now");
  });

  test("sign and encrypt: the recipient opens it and the signature inside verifies", async () => {
    const outcome = await request("Sign and encrypt", "encrypt-result");
    assertVerified(outcome, ["Tax Office opened the template", `is ${valid}'s`]);
    const template = JSON.parse(await outcome.result.locator("pre").innerText());
    assert.equal(template.data, await page.locator("#encrypt-data").inputValue());
  });

  // Refusals reach the page as the client's SigningError, worded by the program and the token.
  const refusals = [
    { name: "a wrong PIN", answer: { holder: valid, pin: "000000" }, message: "Пин код буруу байна." },
    { name: "the revoked certificate", answer: { holder: revoked, pin: demoPin }, message: "таны гэрчилгээ хүчингүй болсон байна" },
    { name: "no certificate chosen", answer: { pin: demoPin }, message: "enter your pin and choose cert" },
  ];
  for (const { name, answer, message } of refusals) {
    test(`${name} is refused in the token's or the program's words`, async () => {
      const { state, text } = await request("Sign the text", "text-result", answer);
      assert.equal(state, "error", text);
      assert.equal(text, `ORVEL Client refused: ${message}`);
    });
  }

  test("a service that does not answer is told as such, not as a failed signature", async () => {
    const other = await browser.newPage();
    const closedPort = await freePort();
    await other.route("**/config.json", async (route) => {
      const config = await (await route.fetch()).json();
      await route.fulfill({ json: { ...config, address: `127.0.0.1:${closedPort}` } });
    });
    await other.goto(demo.url);
    const status = other.locator('#service-status[data-state="error"]');
    await status.waitFor();
    assert.match(await status.innerText(), /^ORVEL Client could not be reached: the signing program did not accept a connection/);
    await other.close();
  });
});

describe("PDF requests", () => {
  const sample = async () => Buffer.from(await (await fetch(`${demo.url}sample.pdf`)).arrayBuffer());

  before(async () => {
    await button("Use the sample document").click();
    await page.locator("#document-name", { hasText: "sample.pdf" }).waitFor();
  });

  // Saves what the page's download link offers and checks it with the PDF tools: structure,
  // and a signature valid over the whole document.
  async function download(result, name, saveAs) {
    const [file] = await Promise.all([page.waitForEvent("download"), result.getByRole("link").click()]);
    assert.equal(file.suggestedFilename(), name);
    const path = join(demo.home, saveAs);
    await file.saveAs(path);
    execFileSync("qpdf", ["--check", path]);
    const report = execFileSync("pdfsig", ["-nocert", path], { encoding: "utf8" });
    assert.match(report, /Signature is Valid/);
    assert.match(report, /Total document signed/);
    return path;
  }

  test("the sample signed: verified in the page, offered for download, the original kept in front", async () => {
    const outcome = await request("Sign the PDF", "pdf-result");
    assertVerified(outcome, [`${valid}'s signature covers the whole signed PDF`]);
    const signed = readFileSync(await download(outcome.result, "sample.signed.pdf", "plain.pdf"));
    const original = await sample();
    assert.deepEqual(signed.subarray(0, original.length), original);
  });

  test("a stamp placed by a click on page 2 lands there, in points from the lower-left corner", async () => {
    await page.locator("#stamp-page").selectOption("2");
    await page.locator("#stamp-where", { hasText: "Click on the page" }).waitFor();
    // The sample's pages are 595 × 842 points, drawn 560 pixels wide; the click is the centre
    // of a 150 × 60 point stamp.
    const click = { x: 150, y: 500 };
    await page.locator("#stamp-canvas").click({ position: click });
    const scale = 560 / 595;
    const expected = { x: click.x / scale - 75, y: 842 - click.y / scale - 30 };
    const where = await page.locator("#stamp-where").innerText();
    const [x, y] = where.match(/x = ([\d.]+) pt, y = ([\d.]+) pt on page 2/).slice(1).map(Number);
    assert.ok(Math.abs(x - expected.x) < 0.01 && Math.abs(y - expected.y) < 0.01, where);

    const outcome = await request("Sign with the stamp", "stamp-result");
    assertVerified(outcome, [`${valid}'s signature covers the whole stamped PDF`, "Saraa Bat, Accountant, Finance, ORVEL Demo"]);
    const path = await download(outcome.result, "sample.signed.pdf", "stamped.pdf");
    // PyMuPDF measures from the top-left corner: the stamp's picture must be where the click put
    // it. It is the signature field's appearance, which PyMuPDF draws with the page but does not
    // list among the page's own images.
    const script = [
      "import fitz, json, sys",
      "doc = fitz.open(sys.argv[1])",
      "(info,) = doc[1].get_image_info()",
      "r = fitz.Rect(info['bbox'])",
      "print(json.dumps([r.x0, r.y0, r.x1, r.y1]))",
    ].join("\n");
    const box = JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, path], { encoding: "utf8" }));
    const want = [x, 842 - y - 60, x + 150, 842 - y];
    assert.ok(box.every((v, i) => Math.abs(v - want[i]) < 1), `stamp at ${box}, wanted ${want}`);
  });
});

// The same page over https, served with the program's own loopback certificate: once the trust
// step has put that certificate into the NSS database Chromium reads, the browser trusts the
// page and the service's wss:// alike, and the requests work as they do over http.
describe("the https page", () => {
  let secureBrowser;
  let secure;
  before(async () => {
    const program = join(process.env.ORVEL_DEMO_BUILD, "orvel-client");
    execFileSync(program, ["-trust-local-certificate"], { env: { ...process.env, HOME: demo.home } });
    secureBrowser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: chromiumFlags,
      env: { ...process.env, HOME: demo.home },
    });
    secure = await secureBrowser.newPage({ viewport: { width: 1000, height: 1400 } });
    await secure.goto(demo.httpsUrl);
    await secure.locator('#service-status[data-state="ok"]').waitFor();
  });
  after(async () => {
    await secure?.screenshot({ path: join(screenshotDir, "demo-page-https.png"), fullPage: true }).catch(() => {});
    await secureBrowser?.close();
  });

  test("trusted after the trust step: the service reached over wss://", async () => {
    const status = await secure.locator("#service-status").innerText();
    assert.match(status, new RegExp(`^ORVEL Client is running at wss://127\\.0\\.0\\.1:${demo.ports.service}/ and accepts this page\\.$`));
  });

  test("a text and the sample PDF signed from it, verified in the page", async () => {
    await secure.locator("#text-data").fill("Over https ✓");
    assertVerified(await request("Sign the text", "text-result", undefined, secure), [`is ${valid}'s`]);
    await secure.getByRole("button", { name: "Use the sample document", exact: true }).click();
    await secure.locator("#document-name", { hasText: "sample.pdf" }).waitFor();
    assertVerified(await request("Sign the PDF", "pdf-result", undefined, secure), [`${valid}'s signature covers the whole signed PDF`]);
  });
});

describe("the page's own checks", () => {
  // One byte of the reply's field changed on its way from the service to the page.
  function flipByte(text, field, at) {
    const reply = JSON.parse(text);
    const bytes = Buffer.from(reply[field], "base64");
    bytes[at] ^= 0x01;
    return JSON.stringify({ ...reply, [field]: bytes.toString("base64") });
  }

  const tamperings = [
    {
      name: "a signature that is not the key's over the text",
      button: "Sign the text",
      result: "text-result",
      alter: (text) => flipByte(text, "signature", 10),
      verdict: `The reply did not pass the page's check: the signature does not verify with ${valid}'s certificate.`,
    },
    {
      name: "a signed PDF changed after it was signed",
      button: "Sign the PDF",
      result: "pdf-result",
      document: true,
      alter: (text) => flipByte(text, "pdf", 200),
      verdict: "The reply did not pass the page's check: the document was changed after it was signed.",
    },
  ];
  for (const { name, button: buttonName, result, document, alter, verdict } of tamperings) {
    test(`${name} is not shown as verified`, async (t) => {
      const altered = await browser.newPage();
      t.after(() => altered.close());
      await altered.routeWebSocket(/^ws:/, (socket) => {
        const service = socket.connectToServer();
        socket.onMessage((message) => service.send(message));
        service.onMessage((message) => socket.send(alter(message)));
      });
      await altered.goto(demo.url);
      await altered.locator('#service-status[data-state="ok"]').waitFor();
      if (document) {
        await altered.getByRole("button", { name: "Use the sample document", exact: true }).click();
        await altered.locator("#document-name", { hasText: "sample.pdf" }).waitFor();
      }
      const { state, text } = await request(buttonName, result, undefined, altered);
      assert.equal(state, "error", text);
      assert.equal(text, verdict);
    });
  }
});
