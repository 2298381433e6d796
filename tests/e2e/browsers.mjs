// What the browser suites share: an https site of the test's own on this machine (its own test
// authority and certificate), the real program allowing that site, and the five requests sent
// through the web pages' client with the PIN typed into the program's prompt, and a text signed
// by an EC key.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { X509Certificate, verify } from "node:crypto";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { join } from "node:path";
import { launch, program, programEnv, userCertificatePem, userPin } from "./harness.mjs";
import { answerPinPrompt, enableActions } from "./page.mjs";

const here = new URL(".", import.meta.url);
const files = {
  "/index.js": new URL("../../clients/js/index.js", here),
  "/driver.js": new URL("browser_page.js", here),
};
const pageHtml = '<!doctype html><meta charset="utf-8"><title>loading</title><script type="module" src="/driver.js"></script>';

export const signer = "Alice Testuser";
// A P-256 key, under the test authority that answers by OCSP only.
const ecSigner = "Ecp256 Testuser";
const pdf = readFileSync(new URL("../fixtures/one-page-no-xref.pdf", here));
const pem2der = (pem) => Buffer.from(pem.replace(/-----[^-]+-----|\s/g, ""), "base64");

// A test authority and the site's certificate from it, for 127.0.0.1 and localhost.
function siteCertificates(dir) {
  mkdirSync(dir, { recursive: true });
  const path = (name) => join(dir, name);
  const openssl = (...args) => execFileSync("openssl", args, { stdio: "pipe" });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  openssl("req", "-x509", ...ec, "-days", "2", "-subj", "/CN=ORVEL browser test authority",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
    "-keyout", path("ca-key.pem"), "-out", path("ca.pem"));
  openssl("req", "-x509", ...ec, "-days", "2", "-subj", "/CN=shop.test",
    "-addext", "basicConstraints=critical,CA:FALSE", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
    "-addext", "extendedKeyUsage=serverAuth",
    "-CA", path("ca.pem"), "-CAkey", path("ca-key.pem"), "-keyout", path("key.pem"), "-out", path("cert.pem"));
  return {
    authority: path("ca.pem"),
    certificatePath: path("cert.pem"),
    cert: readFileSync(path("cert.pem")),
    key: readFileSync(path("key.pem")),
  };
}

// Adds the test authority to an NSS database (made when missing), as a person's own would be.
export function trustAuthority(database, authority) {
  mkdirSync(database, { recursive: true });
  spawnSync("certutil", ["-N", "-d", `sql:${database}`, "--empty-password"]);
  execFileSync("certutil", ["-A", "-d", `sql:${database}`, "-n", "ORVEL browser test authority", "-t", "C,,", "-i", authority]);
}

// The site: its page and the client module, nothing else.
async function startSite(tls, host = "127.0.0.1") {
  const server = createServer(tls, (req, res) => {
    const path = new URL(req.url, "https://site").pathname;
    const file = files[path];
    if (path !== "/" && !file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": file ? "text/javascript" : "text/html", "cache-control": "no-store" });
    res.end(file ? readFileSync(file) : pageHtml);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { server, port, origin: `https://${host}:${port}`, url: `https://${host}:${port}/`, close: () => server.close() };
}

// Runs one of the program's own commands in the test's HOME, e.g. -trust-local-certificate.
export function programCommand(home, flag) {
  return execFileSync(program, [flag], { env: programEnv(home), encoding: "utf8" });
}

// The real program allowing the site, with its window's page ready for the PIN.
async function startProgram(site) {
  // The stamp script needs Debian's python3, with PyMuPDF.
  const app = await launch({ PATH: `/usr/bin:${process.env.PATH}` }, { origins: [site.origin] });
  await enableActions(app.page);
  // One address for both schemes: the service tells TLS from plain HTTP by the first byte.
  return { ...app, address: `127.0.0.1:${app.service}`, certificatePath: programCommand(app.home, "-local-certificate").trim() };
}

// What each suite starts with: the site's certificates in a folder named for `suite`, the site
// on `host`, and the program allowing it. `close` ends both and removes the folder.
export async function startSiteAndProgram(suite, host = "127.0.0.1") {
  const dir = join(process.env.TMPDIR ?? "/tmp", `orvel-${suite}-site-${process.pid}`);
  const removeDir = () => rmSync(dir, { recursive: true, force: true });
  const certificates = siteCertificates(dir);
  const site = await startSite(certificates, host).catch((e) => {
    removeDir();
    throw e;
  });
  const app = await startProgram(site).catch((e) => {
    site.close();
    removeDir();
    throw e;
  });
  return {
    certificates,
    site,
    app,
    async close() {
      await app.close();
      site.close();
      removeDir();
    },
  };
}

// --- the requests ------------------------------------------------------------------------

const text = 'Гэрээ №7 <b> & "₮"';

export function requestArgs(address) {
  return { address, text, recipient: pem2der(userCertificatePem("bob")).toString("base64"), pdf: pdf.toString("base64") };
}

// Checked again here, with Node's crypto: an ECDSA signature is r‖s, which Node names
// "ieee-p1363" (RSA takes no encoding); both signers' keys go with SHA-256.
function signedBy(certificate, data, signature, holder = signer) {
  const { publicKey, subject } = new X509Certificate(Buffer.from(certificate, "base64"));
  const key = { key: publicKey, dsaEncoding: "ieee-p1363" };
  assert.ok(verify("sha256", Buffer.from(data), key, Buffer.from(signature, "base64")), "the signature verifies");
  assert.match(subject, new RegExp(`CN=${holder}`));
}

// A data request whose reply the page checks at once with the client's verifySignature: over
// what was signed, and over that with a character more, which must not verify.
const checkedInPage = (call, signed) => `const reply = await ${call};
  const verify = (data) => client.verifySignature(reply.certificate, reply.signature, data);
  return { ...reply, inPage: [await verify(${signed}), await verify(${signed} + " ")] };`;
const assertCheckedInPage = (r) => assert.deepEqual(r.inPage, [true, false], "the page's WebCrypto check");

const signTextBy = (holder) => ({
  name: `signText by ${holder}`,
  holder,
  body: checkedInPage("client.signText(args.text, options)", "args.text"),
  check: (r) => {
    assertCheckedInPage(r);
    signedBy(r.certificate, text, r.signature, holder);
  },
});

// A signed PDF carries a signature; a plain one is the document as sent with the signature
// appended, while the stamp is drawn into a copy first.
function signedPdf(base64, { appended }) {
  const signed = Buffer.from(base64, "base64");
  assert.ok(signed.subarray(0, 5).equals(Buffer.from("%PDF-")), "a PDF");
  if (appended) assert.ok(signed.subarray(0, pdf.length).equals(pdf), "the signed document starts with the one sent");
  assert.ok(signed.includes("/ByteRange"), "it carries a signature");
}

export const fiveRequests = [
  signTextBy(signer),
  {
    name: "signTemplate",
    body: checkedInPage("client.signTemplate(args.text, options)", "reply.toBeSigned"),
    check: (r) => {
      assert.equal(JSON.parse(r.toBeSigned).data, text);
      assertCheckedInPage(r);
      signedBy(r.certificate, r.toBeSigned, r.signature);
    },
  },
  {
    name: "signAndEncrypt",
    body: "return client.signAndEncrypt(args.text, args.recipient, options)",
    check: (r) => {
      assert.equal(Buffer.from(r.meta, "base64").length, 256, "the key block is encrypted to Bob's 2048-bit key");
      assert.ok(Buffer.from(r.cipher, "base64").length > text.length);
    },
  },
  {
    name: "signPdf",
    body: "return client.signPdf(args.pdf, options)",
    check: (r) => signedPdf(r.pdf, { appended: true }),
  },
  {
    name: "signPdfAt",
    body: "return client.signPdfAt(args.pdf, { page: 1, x: 72, y: 72, width: 150, height: 60 }, options)",
    check: (r) => {
      assert.deepEqual([r.signer.givenName, r.signer.surname, r.signer.title], ["Alice", "Testuser", "Engineer"]);
      signedPdf(r.pdf, { appended: false });
    },
  },
];

// One request through the page, the PIN typed into the program's prompt with the request's
// holder chosen. A request that fails before any prompt shows fails the test with the client's
// own error.
export async function signThroughPage(run, prompt, request, args) {
  const pending = run(request.body, args);
  const answered = answerPinPrompt(prompt, { holder: request.holder ?? signer, pin: userPin });
  answered.catch(() => {});
  const early = await Promise.race([pending.then((outcome) => ({ outcome })), answered.then(() => null)]);
  const outcome = early?.outcome ?? (await pending);
  assert.ok(outcome.result, `${request.name}: ${JSON.stringify(outcome.error)}`);
  request.check(outcome.result);
  return outcome;
}

// The five kinds in turn, then the EC signer's text; each must have gone over `scheme`.
export async function signEach(run, prompt, args, scheme) {
  for (const request of [...fiveRequests, signTextBy(ecSigner)]) {
    const outcome = await signThroughPage(run, prompt, request, args);
    assert.deepEqual(outcome.opened, [`${scheme}://${args.address}/`], request.name);
  }
}
