// The real program under Xvfb: its window, the page bridge, and the PIN prompt of the signing
// service answered from the page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createVerify } from "node:crypto";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { launch, manifest, sizeHints, sleep, until, userPin, windowInfo, wsRequest } from "./harness.mjs";
import { assertPainted, captureWindow } from "./page.mjs";

let app;
before(async () => {
  app = await launch();
});
after(async () => {
  await app?.close();
});

test("the window opens titled, centred and fixed at 0.3 × 0.8 of a 1440×900 screen", async () => {
  const info = await until("the window", () => windowInfo());
  assert.equal(info.width, 432);
  assert.equal(info.height, 720);
  assert.equal(info.x, (1440 - 432) / 2);
  const hints = sizeHints();
  assert.match(hints, /minimum size: 432 by 720/);
  assert.match(hints, /maximum size: 432 by 720/);
  assert.equal(await app.page.title(), "ORVEL Client");
  assert.equal(await app.page.evaluate(() => document.documentElement.lang), "en");
  const font = await app.page.evaluate(async () => {
    await document.fonts.ready;
    return document.fonts.check("16px Nunito");
  });
  assert.ok(font, "the embedded Nunito font loads");
});

test("the main menu reaches the X screen: the white page and the logo's colours, drawn without a graphics card", async () => {
  await until("the main menu", () => app.page.evaluate(() => document.body.innerText.includes("Тоон гэрчилгээ")));
  assertPainted(await captureWindow("00-main-menu-on-x"));
  // Xvfb's OpenGL is Mesa's llvmpipe, which Chromium refuses: the window is drawn in software.
  const log = readFileSync(join(app.home, ".orvel-client.log"), "utf8");
  assert.match(log, /window drawn by software \(OpenGL renderer llvmpipe[^)]*\) is software\)/);
});

test("a bound call resolves on its own thread while another still runs", async () => {
  // OpenPdfFile waits on the file dialog; GetCerts must answer meanwhile.
  await app.page.evaluate(() => {
    window.__dialog = window.shell.call("App", "OpenPdfFile");
  });
  const certs = JSON.parse(await app.page.evaluate(() => window.shell.call("App", "GetCerts")));
  assert.equal(certs.status, "success");
  assert.ok(certs.result.some((c) => c.SerialNumber === manifest().users.alice.serial));
  assert.equal(await app.page.evaluate(() => Promise.race([window.__dialog, "pending"])), "pending");

  // Cancelling the dialog answers an error with an empty message.
  await until("the file dialog", () => {
    execFileSync("xdotool", ["key", "Escape"]);
    return app.page.evaluate(() => Promise.race([window.__dialog, new Promise((r) => setTimeout(() => r(null), 300))]));
  }).then((answer) => assert.equal(answer, '{"status":"error","error":"","result":null}'));

  await assert.rejects(app.page.evaluate(() => window.shell.call("App", "NoSuchMethod")), /no bound method/);
  await assert.rejects(app.page.evaluate(() => window.shell.call("App", "GetKeys")), /takes 1 arguments/);
});

test("a web page's request raises the PIN prompt and the page's answer signs it", async () => {
  await app.page.evaluate(() => {
    window.__prompts = 0;
    window.shell.on("pinEventScreen", (value) => {
      window.__prompts += 1;
      window.__promptValue = value;
    });
  });
  const request = JSON.stringify({ type: "e457cb50ed64bde0", data: "сайн уу" });
  const reply = wsRequest(app.service, request);
  await until("the PIN prompt", () => app.page.evaluate(() => window.__prompts === 1));
  assert.equal(await app.page.evaluate(() => window.__promptValue), "");
  // The page shows its PIN prompt: a bar without a title over the certificate choice.
  const prompt = await until("the prompt screen", () =>
    app.page.evaluate(() =>
      location.pathname.startsWith("/login/") && document.querySelector("select option")
        ? [document.querySelector("nav").textContent, document.querySelector("select option").textContent]
        : null
    )
  );
  assert.deepEqual(prompt, ["", "Тоон гарын үсгээ сонгоно уу."]);

  const answer = JSON.stringify({ pin: userPin, serialNumber: manifest().users.alice.serial });
  await app.page.evaluate((a) => window.shell.emit("runtime-api", a), answer);
  const result = JSON.parse((await reply).text);
  assert.equal(result.status, "success", JSON.stringify(result));
  const verifier = createVerify("sha256");
  verifier.update("сайн уу");
  const certificate = `-----BEGIN CERTIFICATE-----\n${result.certificate}\n-----END CERTIFICATE-----\n`;
  assert.ok(verifier.verify(certificate, Buffer.from(result.signature, "base64")));

  const log = readFileSync(join(app.home, ".orvel-client.log"), "utf8");
  assert.match(log, /request: SignType="e457cb50ed64bde0"/);
  assert.ok(!log.includes(userPin), "the PIN never reaches the log");
});

test("the page sets the window size", async () => {
  await app.page.evaluate(() => window.shell.setWindowSize(410, 614));
  await until("the new size", () => {
    const info = windowInfo();
    return info.width === 410 && info.height === 614;
  });
});

test("the window never leaves its own page: no outside page gets window.shell", async () => {
  for (const target of ["https://example.org/", "file:///etc/passwd", "data:text/html,<b>x</b>", "about:blank"]) {
    await app.page
      .evaluate((url) => {
        const a = document.createElement("a");
        a.href = url;
        document.body.append(a);
        a.click();
        a.remove();
        location.href = url;
      }, target)
      .catch(() => {}); // a navigation that did start takes the script's context with it
    await sleep(500);
    await until(`the page back after ${target}`, () => app.page.url().startsWith("orvel://app/"));
    assert.ok(
      await until("the bridge", () => app.page.evaluate(() => typeof window.shell?.call === "function")),
      `window.shell after ${target}`
    );
  }
  assert.equal(app.page.context().pages().length, 1, "no second page was opened");
});
