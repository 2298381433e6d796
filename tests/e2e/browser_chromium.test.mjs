// The web pages' client in Debian's Chromium against the real program, from an https page that
// Chromium is told to take for a public site, so that its local network access guard applies
// as it does to a signing site on the internet.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { fiveRequests, programCommand, requestArgs, signEach, startSiteAndProgram, trustAuthority } from "./browsers.mjs";
import { existsSync } from "node:fs";

const executablePath = process.env.ORVEL_CHROMIUM ?? "/usr/bin/chromium";
assert.ok(existsSync(executablePath), `no Chromium at ${executablePath}`);

let started;
let site;
let app;
let browser;

before(async () => {
  started = await startSiteAndProgram("chromium");
  ({ site, app } = started);
  // Chromium on Linux trusts what is in $HOME/.pki/nssdb: the site's authority, as a company's
  // would be, and later the program's own certificate.
  trustAuthority(join(app.home, ".pki/nssdb"), started.certificates.authority);
});
after(async () => {
  await browser?.close();
  await started?.close();
});

// A fresh Chromium in the program's HOME (it reads the NSS database as it starts), and a page
// of the site with the loopback permission set as `permission` says.
async function openPage(permission) {
  await browser?.close();
  browser = await chromium.launch({
    executablePath,
    env: { ...process.env, HOME: app.home },
    args: ["--no-sandbox", "--disable-gpu", `--ip-address-space-overrides=127.0.0.1:${site.port}=public`],
  });
  const context = await browser.newContext();
  const page = await context.newPage();
  const session = await context.newCDPSession(page);
  const { targetInfo } = await session.send("Target.getTargetInfo");
  const browserSession = await browser.newBrowserCDPSession();
  await browserSession.send("Browser.setPermission", {
    permission: { name: "loopback-network" },
    setting: permission,
    origin: site.origin,
    browserContextId: targetInfo.browserContextId,
  });
  await page.goto(site.url);
  await page.waitForFunction(() => document.title === "ready");
  return page;
}

const runner = (page) => (body, args) => page.evaluate(([body, args]) => window.orvelRun(body, args), [body, args]);

test("loopback access granted, no trust step: the five requests, and a text by an EC key, over ws://", async () => {
  const page = await openPage("granted");
  await signEach(runner(page), app.page, requestArgs(app.address), "ws");
});

test("loopback access denied: the client's local network error, nothing reaches the program", async () => {
  const page = await openPage("denied");
  const outcome = await runner(page)(fiveRequests[0].body, requestArgs(app.address));
  assert.deepEqual(outcome.error?.is, ["LocalNetworkAccessDeniedError", "ServiceUnavailableError"], JSON.stringify(outcome));
  assert.match(outcome.error.message, /allow it in the site's settings/);
  assert.deepEqual(outcome.opened, []);
});

test("after the trust step: the five requests, and a text by an EC key, over wss://", async () => {
  const said = programCommand(app.home, "-trust-local-certificate");
  assert.match(said, new RegExp(`trusted in the NSS database ${app.home}/.pki/nssdb`));
  const page = await openPage("granted");
  await signEach(runner(page), app.page, requestArgs(app.address), "wss");
});
