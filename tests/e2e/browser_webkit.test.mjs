// The web pages' client in WebKitGTK, the engine Safari shares its mixed-content rules with,
// against the real program: an https page cannot use ws:// to the program at all, so it signs
// over wss:// once the program's certificate is trusted for 127.0.0.1 (WebKitGTK's
// allow_tls_certificate_for_host stands in for the keychain), and says what to run otherwise.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { fiveRequests, requestArgs, signEach, startSiteAndProgram } from "./browsers.mjs";
import { until } from "./harness.mjs";

const driver = new URL("webkit_driver.py", import.meta.url).pathname;

let started;
let certificates;
let site;
let app;
let view;

before(async () => {
  // The page on localhost, the program on 127.0.0.1: each host trusts one certificate.
  started = await startSiteAndProgram("webkit", "localhost");
  ({ certificates, site, app } = started);
});
after(async () => {
  await view?.close();
  await started?.close();
});

// The site's page in a WebKit view that trusts the certificates `trusted` names by host.
async function openView(trusted) {
  await view?.close();
  const child = spawn("/usr/bin/python3", [driver, site.url, ...Object.entries(trusted).map(([host, path]) => `${host}=${path}`)], {
    env: { ...process.env, HOME: app.home },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const pending = new Map();
  const console = [];
  let ready;
  const loaded = new Promise((resolve, reject) => (ready = { resolve, reject }));
  const exited = new Promise((resolve) => child.on("exit", resolve));
  exited.then((code) => ready.reject(new Error(`the WebKit driver ended (${code}) before the page loaded`)));
  // The engine writes the page's console messages to standard error.
  createInterface({ input: child.stderr }).on("line", (line) => console.push(line));
  createInterface({ input: child.stdout }).on("line", (line) => {
    if (!line.startsWith("@@ ")) return void console.push(line);
    const message = JSON.parse(line.slice(3));
    if (message.ready) ready.resolve();
    else if (message.failed) ready.reject(new Error(message.failed));
    else pending.get(message.id)?.(message.outcome);
  });
  let next = 0;
  const v = {
    console,
    run(body, args) {
      const id = next++;
      child.stdin.write(`${JSON.stringify({ id, body, args })}\n`);
      return new Promise((resolve) => pending.set(id, resolve));
    },
    async close() {
      child.stdin.end();
      if ((await Promise.race([exited, new Promise((r) => setTimeout(r, 10_000, "running"))])) === "running") child.kill();
      await exited;
    },
  };
  await loaded;
  await v.run("return 'up'", {});
  view = v;
  return v;
}

test("untrusted: ws:// is blocked as mixed content, and the client says what to run", async () => {
  const page = await openView({ localhost: certificates.certificatePath });
  const args = requestArgs(app.address);

  const insecure = await page.run("return client.signText(args.text, { ...options, url: `ws://${args.address}/` })", args);
  assert.deepEqual(insecure.error?.is, ["ServiceUnavailableError"], JSON.stringify(insecure));
  assert.match(insecure.error.message, /refuses ws:\/\/.* from an https page/);
  // The engine's console line comes on its standard error, on its own time.
  const blocked = `[blocked] The page at ${site.url} requested insecure content from ws://${args.address}/`;
  await until("WebKit's mixed-content line", () => page.console.some((line) => line.includes(blocked))).catch(() =>
    assert.fail(page.console.join("\n")),
  );

  const chosen = await page.run(fiveRequests[0].body, args);
  assert.deepEqual(chosen.error?.is, ["LocalCertificateNotTrustedError", "ServiceUnavailableError"], JSON.stringify(chosen));
  assert.match(chosen.error.message, /"orvel-client -trust-local-certificate"/);
  assert.deepEqual(chosen.opened, []);
});

test("the program's certificate trusted for 127.0.0.1: the five requests, and a text by an EC key, over wss://", async () => {
  const page = await openView({ localhost: certificates.certificatePath, "127.0.0.1": app.certificatePath });
  await signEach(page.run, app.page, requestArgs(app.address), "wss");
});
