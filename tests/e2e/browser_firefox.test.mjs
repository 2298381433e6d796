// The web pages' client in Debian's Firefox ESR (driven over WebDriver BiDi) against the real
// program, from an https page of the test's own. Firefox keeps its trusted certificates in each
// profile's own database: the trust step finds the profile through profiles.ini and writes
// the program's certificate there.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import puppeteer from "puppeteer-core";
import { fiveRequests, programCommand, requestArgs, signEach, signThroughPage, startSiteAndProgram, trustAuthority } from "./browsers.mjs";

const executablePath = process.env.ORVEL_FIREFOX ?? "/usr/bin/firefox-esr";
assert.ok(existsSync(executablePath), `no Firefox at ${executablePath}`);

let started;
let site;
let app;
let profile;
let browser;

before(async () => {
  started = await startSiteAndProgram("firefox");
  ({ site, app } = started);
  // A person's profile as Firefox lists it, its database trusting the site's authority.
  const firefox = join(app.home, ".mozilla/firefox");
  profile = join(firefox, "e2e7.default-esr");
  mkdirSync(profile, { recursive: true });
  writeFileSync(join(firefox, "profiles.ini"), "[Profile0]\nName=default-esr\nIsRelative=1\nPath=e2e7.default-esr\nDefault=1\n");
  trustAuthority(profile, started.certificates.authority);
});
after(async () => {
  await browser?.close();
  await started?.close();
});

async function openPage() {
  await browser?.close();
  browser = await puppeteer.launch({
    browser: "firefox",
    executablePath,
    userDataDir: profile,
    headless: true,
    env: { ...process.env, HOME: app.home },
  });
  const page = await browser.newPage();
  await page.goto(site.url);
  await page.waitForFunction(() => document.title === "ready");
  return page;
}

const runner = (page) => (body, args) => page.evaluate((body, args) => window.orvelRun(body, args), body, args);

test("before the trust step: a text signed over ws://, which Firefox allows to loopback from https pages", async () => {
  const page = await openPage();
  const args = requestArgs(app.address);
  const outcome = await signThroughPage(runner(page), app.page, fiveRequests[0], args);
  assert.deepEqual(outcome.opened, [`ws://${app.address}/`]);
});

test("after the trust step, through the profile's database: the five requests, and a text by an EC key, over wss://", async () => {
  const said = programCommand(app.home, "-trust-local-certificate");
  assert.match(said, new RegExp(`trusted in the NSS database ${profile}`));
  const page = await openPage();
  await signEach(runner(page), app.page, requestArgs(app.address), "wss");
});
