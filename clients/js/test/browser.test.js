// The client in a real Chromium, on pages that the browser takes for public sites, so that its
// local network access guard, and its WebCrypto for secure pages only, apply as they do for a
// signing page on the internet.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { X509Certificate, sign } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { chromium } from "playwright-core";

import { startStub } from "./stub-service.js";

const executablePath = process.env.ORVEL_CHROMIUM ?? "/usr/bin/chromium";
const client = readFileSync(new URL("../index.js", import.meta.url));

// Without the browser nothing here can pass: the run says so with the skip status that ctest
// knows (77), rather than as a pass. Run it as `node test/browser.test.js`.
if (!existsSync(executablePath)) {
  console.log(`# SKIP: no Chromium at ${executablePath}`);
  process.exit(77);
}

// A site serving an empty page and the client module.
async function site(scheme, tls) {
  const serve = (req, res) => {
    const script = req.url === "/index.js";
    res.setHeader("content-type", script ? "text/javascript" : "text/html");
    res.end(script ? client : "<!doctype html><title>shop</title>");
  };
  const server = scheme === "https" ? createHttpsServer(tls, serve) : createHttpServer(serve);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { scheme, server, port: server.address().port };
}

describe("in Chromium", () => {
  let dir;
  let https;
  let http;
  let browser;
  let stub;
  let context;
  // A key and self-signed certificate per kind that the program signs with: the site's own RSA
  // one, and EC ones named by their curve.
  const signers = {};

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), "orvel-js-"));
    for (const kind of ["rsa:2048", "P-256", "P-384", "P-521"]) {
      const newkey = kind.startsWith("rsa") ? [kind] : ["ec", "-pkeyopt", `ec_paramgen_curve:${kind}`];
      const [key, cert] = [join(dir, `${kind}.key`), join(dir, `${kind}.pem`)];
      execFileSync("openssl", ["req", "-x509", "-newkey", ...newkey, "-nodes", "-days", "1", "-subj", "/CN=shop.test",
        "-keyout", key, "-out", cert], { stdio: "ignore" });
      signers[kind] = { key: readFileSync(key), cert: readFileSync(cert) };
    }
    const tls = signers["rsa:2048"];
    https = await site("https", tls);
    http = await site("http");
    browser = await chromium.launch({
      executablePath,
      args: [
        "--no-sandbox",
        "--ignore-certificate-errors",
        "--host-resolver-rules=MAP shop.test 127.0.0.1",
        // The sites are on this machine; the browser is to treat them as out on the internet.
        `--ip-address-space-overrides=127.0.0.1:${https.port}=public,127.0.0.1:${http.port}=public`,
      ],
    });
  });
  after(async () => {
    await browser?.close();
    https?.server.close();
    http?.server.close();
    rmSync(dir, { recursive: true, force: true });
  });
  afterEach(async () => {
    await context?.close();
    await stub?.close();
  });

  // A page of the site, with the service allowing its origin, and `permissions` granted.
  async function openPage({ scheme, port }, permissions = []) {
    const origin = `${scheme}://shop.test:${port}`;
    stub = await startStub({ allowedOrigin: origin });
    context = await browser.newContext({ ignoreHTTPSErrors: true });
    if (permissions.length) await context.grantPermissions(permissions, { origin });
    const page = await context.newPage();
    await page.goto(`${origin}/`);
    return page;
  }

  // Runs one call of the client in the page; its outcome comes back as plain data.
  const call = (page, body) =>
    page.evaluate(
      async ([url, body]) => {
        const client = await import("/index.js");
        try {
          return { result: await new Function("client", "url", body)(client, url) };
        } catch (error) {
          const classes = ["LocalNetworkAccessDeniedError", "ServiceUnavailableError", "SigningError", "ProtocolError"];
          return { error: { message: error.message, is: classes.filter((name) => error instanceof client[name]) } };
        }
      },
      [stub.url, body],
    );

  it("knows the permission, and with it granted signs a PDF given as a Blob", async () => {
    const page = await openPage(https, ["local-network-access"]);
    assert.equal(await call(page, "return client.localNetworkAccessState()").then((r) => r.result), "granted");
    stub.respond = () => JSON.stringify({ status: "success", certificate: "Y2VydA==", pdf: "c2lnbmVk" });
    const outcome = await call(page, "return client.signPdf(new Blob(['%PDF-1.7 ✓']), { url })");
    assert.deepEqual(outcome, { result: { certificate: "Y2VydA==", pdf: "c2lnbmVk" } });
    assert.equal(stub.requests[0].message.pdf, Buffer.from("%PDF-1.7 ✓").toString("base64"));
  });

  it("without the permission the service is never reached, and the error says why", async () => {
    const page = await openPage(https);
    const { error } = await call(page, "return client.signText('x', { url })");
    assert.ok(error.is.includes("ServiceUnavailableError"), JSON.stringify(error));
    assert.equal(stub.handshakes, 0);
  });

  it("a plain-http page is denied before it tries, and told to move to https", async () => {
    const page = await openPage(http);
    assert.equal(await call(page, "return client.localNetworkAccessState()").then((r) => r.result), "denied");
    const { error } = await call(page, "return client.requestAccess({ url })");
    assert.deepEqual(error.is, ["LocalNetworkAccessDeniedError", "ServiceUnavailableError"]);
    assert.match(error.message, /not served over https/);
    assert.equal(stub.handshakes, 0);
  });

  it("on an https page the browser's WebCrypto verifies each kind of signature, and not one with a byte flipped", async () => {
    const page = await openPage(https);
    const text = "Гэрээ №7 ₮";
    // r‖s for ECDSA, with the hash the program pairs with the curve.
    const hashes = { "rsa:2048": "sha256", "P-256": "sha256", "P-384": "sha384", "P-521": "sha384" };
    for (const [kind, hash] of Object.entries(hashes)) {
      const certificate = new X509Certificate(signers[kind].cert).raw.toString("base64");
      const signature = sign(hash, Buffer.from(text), { key: signers[kind].key, dsaEncoding: "ieee-p1363" });
      const flipped = Buffer.from(signature);
      flipped[signature.length >> 1] ^= 0x01;
      const verify = (bytes) =>
        `client.verifySignature(${JSON.stringify(certificate)}, "${bytes.toString("base64")}", ${JSON.stringify(text)})`;
      const outcome = await call(page, `return Promise.all([${verify(signature)}, ${verify(flipped)}])`);
      assert.deepEqual(outcome, { result: [true, false] }, kind);
    }
  });

  it("a plain-http page has no WebCrypto, and verifySignature says that https is needed", async () => {
    const page = await openPage(http);
    const { error } = await call(page, "return client.verifySignature('', '', '')");
    assert.match(error.message, /no WebCrypto here: browsers offer it to https pages only/);
  });
});
