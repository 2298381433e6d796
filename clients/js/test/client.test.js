import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { X509Certificate, randomBytes, sign } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, afterEach, before, beforeEach, describe, it } from "node:test";
import WebSocket from "ws";

import {
  LocalCertificateNotTrustedError,
  LocalNetworkAccessDeniedError,
  OrvelError,
  ProtocolError,
  ServiceUnavailableError,
  SigningCancelledError,
  SigningError,
  TRUST_COMMAND,
  TYPE_CODES,
  decodeBase64,
  encodeBase64,
  localNetworkAccessState,
  requestAccess,
  signAndEncrypt,
  signPdf,
  signPdfAt,
  signTemplate,
  signText,
  verifySignature,
} from "../index.js";
import { startStub } from "./stub-service.js";

const PAGE_ORIGIN = "https://shop.example";

// The `ws` client sends the Origin a browser would; Node's own WebSocket (where there is one)
// is the standard implementation that browsers share, and sends none.
class PageSocket extends WebSocket {
  constructor(url) {
    super(url, [], { origin: PAGE_ORIGIN });
  }
}
const implementations = [{ name: "ws", WebSocket: PageSocket, allowedOrigin: PAGE_ORIGIN }];
if (typeof globalThis.WebSocket === "function") {
  implementations.push({ name: "platform WebSocket", WebSocket: globalThis.WebSocket, allowedOrigin: undefined });
}

const success = (fields) => JSON.stringify({ status: "success", ...fields });
const pdfBytes = new TextEncoder().encode("%PDF-1.7\n%âãÏÓ\n");
const pdfBase64 = Buffer.from(pdfBytes).toString("base64");

// Puts a browser's Permissions API in place for one test: `states` maps a permission name to
// its state, or to a function giving the state at each query.
function withPermissions(states) {
  const original = Object.getOwnPropertyDescriptor(globalThis, "navigator");
  const query = async ({ name }) => {
    const state = states[name];
    if (state === undefined) throw new TypeError(`'${name}' is not a valid enum value of type PermissionName`);
    return { name, state: typeof state === "function" ? state() : state };
  };
  Object.defineProperty(globalThis, "navigator", { value: { permissions: { query } }, configurable: true });
  return () => {
    if (original) Object.defineProperty(globalThis, "navigator", original);
    else delete globalThis.navigator;
  };
}

async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

for (const impl of implementations) {
  describe(`requests over ${impl.name}`, () => {
    let stub;
    beforeEach(async () => (stub = await startStub({ allowedOrigin: impl.allowedOrigin })));
    afterEach(() => stub.close());
    const options = () => ({ url: stub.url, WebSocket: impl.WebSocket });

    const cases = [
      {
        name: "signText sends the text as it is",
        call: (o) => signText('abc ✓ {"x":1}', o),
        sent: { type: TYPE_CODES.signText, data: 'abc ✓ {"x":1}' },
        reply: { signature: "c2ln", certificate: "Y2VydA==" },
        result: { signature: "c2ln", certificate: "Y2VydA==" },
      },
      {
        name: "signTemplate returns the signed template text as toBeSigned",
        call: (o) => signTemplate("invoice 42", o),
        sent: { type: TYPE_CODES.signTemplate, data: "invoice 42" },
        reply: { signature: "c2ln", certificate: "Y2VydA==", tobesigned: '{"data":"invoice 42","sn":"1"}' },
        result: { signature: "c2ln", certificate: "Y2VydA==", toBeSigned: '{"data":"invoice 42","sn":"1"}' },
      },
      {
        name: "signAndEncrypt sends the recipient's certificate as cert",
        call: (o) => signAndEncrypt("secret", new Uint8Array([0x30, 0x82, 0x01]), o),
        sent: { type: TYPE_CODES.signAndEncrypt, data: "secret", cert: "MIIB" },
        reply: { signature: "c2ln", cipher: "Y2lwaGVy", meta: "bWV0YQ==" },
        result: { signature: "c2ln", cipher: "Y2lwaGVy", meta: "bWV0YQ==" },
      },
      {
        name: "signPdf sends the document in base64",
        call: (o) => signPdf(pdfBytes, o),
        sent: { type: TYPE_CODES.signPdf, data: undefined, pdf: pdfBase64 },
        reply: { certificate: "Y2VydA==", pdf: "c2lnbmVk" },
        result: { certificate: "Y2VydA==", pdf: "c2lnbmVk" },
      },
      {
        name: "signPdfAt without an image draws no picture",
        call: (o) => signPdfAt(pdfBytes, { page: 2, x: 10.5, y: 20, width: 100, height: 50 }, o),
        sent: { type: TYPE_CODES.signPdfAt, pdf: pdfBase64, page: 2, x: 10.5, y: 20, width: 100, height: 50, coverImage: false },
        reply: { certificate: "Y2VydA==", signer: { SN: "Бат", G: "Болд", O: "ХХК", OU: "", T: "захирал" }, pdf: "c2lnbmVk" },
        result: {
          certificate: "Y2VydA==",
          signer: { surname: "Бат", givenName: "Болд", organization: "ХХК", organizationalUnit: "", title: "захирал" },
          pdf: "c2lnbmVk",
        },
      },
      {
        name: "signPdfAt with an image sets coverImage",
        call: (o) => signPdfAt(pdfBase64, { page: 1, x: 0, y: 0, width: 1, height: 1, image: new Uint8Array([137, 80, 78, 71]) }, o),
        sent: { type: TYPE_CODES.signPdfAt, pdf: pdfBase64, page: 1, x: 0, y: 0, width: 1, height: 1, coverImage: true, image: "iVBORw==" },
        reply: { certificate: "Y2VydA==", signer: { SN: "", G: "", O: "", OU: "", T: "" }, pdf: "c2lnbmVk" },
        result: {
          certificate: "Y2VydA==",
          signer: { surname: "", givenName: "", organization: "", organizationalUnit: "", title: "" },
          pdf: "c2lnbmVk",
        },
      },
    ];
    for (const c of cases) {
      it(c.name, async () => {
        stub.respond = () => success(c.reply);
        assert.deepEqual(await c.call(options()), c.result);
        assert.equal(stub.requests.length, 1);
        const { message, binary } = stub.requests[0];
        assert.equal(binary, false, "requests go as text messages");
        assert.deepEqual(message, JSON.parse(JSON.stringify(c.sent)));
      });
    }

    it("aborting while the request waits for the person closes the connection", async () => {
      stub.respond = () => undefined;
      const controller = new AbortController();
      const pending = signText("x", { ...options(), signal: controller.signal });
      await stub.until(() => stub.requests.length === 1);
      const reason = new Error("the person left the page");
      controller.abort(reason);
      await assert.rejects(pending, (e) => e === reason);
      await stub.closes[0];
    });
  });
}

describe("binary inputs", () => {
  let stub;
  beforeEach(async () => (stub = await startStub({ allowedOrigin: PAGE_ORIGIN })));
  afterEach(() => stub.close());
  const options = () => ({ url: stub.url, WebSocket: PageSocket });

  const bytes = randomBytes(1000);
  const framed = Buffer.concat([Buffer.from("head"), bytes, Buffer.from("tail")]);
  const inputs = {
    Uint8Array: new Uint8Array(bytes),
    ArrayBuffer: new Uint8Array(bytes).buffer,
    "Uint8Array over part of a larger buffer": new Uint8Array(framed.buffer, framed.byteOffset + 4, bytes.length),
    "DataView over part of a larger buffer": new DataView(framed.buffer, framed.byteOffset + 4, bytes.length),
    Blob: new Blob([bytes]),
    "base64 text": bytes.toString("base64"),
  };
  for (const [name, input] of Object.entries(inputs)) {
    it(`a PDF given as ${name} goes out as the base64 of exactly its bytes`, async () => {
      stub.respond = () => success({ certificate: "", pdf: "" });
      await signPdf(input, options());
      assert.equal(stub.requests[0].message.pdf, bytes.toString("base64"));
    });
  }

  it("encodeBase64 and decodeBase64 agree with Node's codec at every slice boundary", () => {
    for (const length of [0, 1, 2, 3, 4, 3 * 8192 - 1, 3 * 8192, 3 * 8192 + 1, 100_000]) {
      const data = randomBytes(length);
      const text = encodeBase64(new Uint8Array(data));
      assert.equal(text, data.toString("base64"), `length ${length}`);
      assert.deepEqual(Buffer.from(decodeBase64(text)), data, `length ${length}`);
    }
  });

  const refused = [
    ["a PDF that is not base64", (o) => signPdf("%PDF-1.7", o), TypeError],
    ["a PDF in base64 without padding", (o) => signPdf("YWI", o), TypeError],
    ["a PDF in URL-safe base64", (o) => signPdf("a-_a", o), TypeError],
    ["a PDF of another kind", (o) => signPdf(42, o), TypeError],
    ["a recipient certificate in PEM", (o) => signAndEncrypt("x", "-----BEGIN CERTIFICATE-----", o), TypeError],
    ["data that is not text", (o) => signText({ a: 1 }, o), TypeError],
    ["an image that is not base64", (o) => signPdfAt(pdfBytes, { page: 1, x: 0, y: 0, width: 1, height: 1, image: "png!" }, o), TypeError],
    ["page 0", (o) => signPdfAt(pdfBytes, { page: 0, x: 0, y: 0, width: 1, height: 1 }, o), RangeError],
    ["a page with a fraction", (o) => signPdfAt(pdfBytes, { page: 1.5, x: 0, y: 0, width: 1, height: 1 }, o), RangeError],
    ["a page beyond 32 bits", (o) => signPdfAt(pdfBytes, { page: 2 ** 32, x: 0, y: 0, width: 1, height: 1 }, o), RangeError],
    ["a width of 0", (o) => signPdfAt(pdfBytes, { page: 1, x: 0, y: 0, width: 0, height: 1 }, o), RangeError],
    ["x that is not a number", (o) => signPdfAt(pdfBytes, { page: 1, x: "10", y: 0, width: 1, height: 1 }, o), TypeError],
    ["an infinite height", (o) => signPdfAt(pdfBytes, { page: 1, x: 0, y: 0, width: 1, height: Infinity }, o), TypeError],
    ["no position", (o) => signPdfAt(pdfBytes, undefined, o), RangeError],
  ];
  for (const [name, call, type] of refused) {
    it(`${name} is refused before anything is sent`, async () => {
      await assert.rejects(call(options()), type);
      assert.equal(stub.handshakes, 0);
    });
  }
});

describe("errors", () => {
  let stub;
  beforeEach(async () => (stub = await startStub({ allowedOrigin: PAGE_ORIGIN })));
  afterEach(() => stub.close());
  const options = () => ({ url: stub.url, WebSocket: PageSocket });

  it("no program listening: ServiceUnavailableError", async () => {
    const url = `ws://127.0.0.1:${await closedPort()}/`;
    await assert.rejects(signText("x", { url, WebSocket: PageSocket }), (e) => {
      assert.ok(e instanceof ServiceUnavailableError && e instanceof OrvelError);
      assert.ok(!(e instanceof LocalNetworkAccessDeniedError));
      assert.match(e.message, /not running, or it does not allow this page's origin/);
      return true;
    });
  });

  it("an origin the program does not allow: the same ServiceUnavailableError, nothing sent", async () => {
    class OtherPage extends WebSocket {
      constructor(url) {
        super(url, [], { origin: "https://other.example" });
      }
    }
    await assert.rejects(signText("x", { url: stub.url, WebSocket: OtherPage }), ServiceUnavailableError);
    assert.equal(stub.handshakes, 1);
    assert.equal(stub.requests.length, 0);
  });

  it("the person turning the request down on the prompt: SigningCancelledError, a SigningError", async () => {
    const cancelled = "Хэрэглэгч гарын үсэг зурахыг цуцаллаа.";
    stub.respond = () => JSON.stringify({ status: "error", message: cancelled });
    await assert.rejects(signText("x", options()), (e) => {
      assert.ok(e instanceof SigningCancelledError && e instanceof SigningError);
      assert.equal(e.name, "SigningCancelledError");
      assert.equal(e.message, cancelled);
      return true;
    });
    stub.respond = () => JSON.stringify({ status: "error", message: `${cancelled} ` });
    await assert.rejects(signText("x", options()), (e) => e.constructor === SigningError);
  });

  it("an error reply: SigningError carrying the service's message unchanged", async () => {
    stub.respond = () => '{"status":"error","message":"Пин код буруу байна."}';
    await assert.rejects(signPdf(pdfBytes, options()), (e) => {
      assert.ok(e instanceof SigningError && e instanceof OrvelError);
      assert.equal(e.name, "SigningError");
      assert.equal(e.message, "Пин код буруу байна.");
      return true;
    });
  });

  const offProtocol = [
    ["text that is not JSON", () => "abc"],
    ["a JSON array", () => "[]"],
    ["JSON null", () => "null"],
    ["an unknown status", () => '{"status":"ok","signature":"","certificate":""}'],
    ["a success without its fields", () => '{"status":"success"}'],
    ["a success with a field that is not text", () => '{"status":"success","signature":1,"certificate":""}'],
    ["an error without a message", () => '{"status":"error"}'],
    ["a binary message", (socket) => void socket.send(Buffer.from('{"status":"success"}'), { binary: true })],
  ];
  for (const [name, respond] of offProtocol) {
    it(`${name}: ProtocolError`, async () => {
      stub.respond = respond;
      await assert.rejects(signText("x", options()), ProtocolError);
    });
  }

  it("a positioned reply whose signer lacks a name: ProtocolError", async () => {
    stub.respond = () => success({ certificate: "", signer: { SN: "", G: "", O: "", OU: "" }, pdf: "" });
    const position = { page: 1, x: 0, y: 0, width: 1, height: 1 };
    await assert.rejects(signPdfAt(pdfBytes, position, options()), ProtocolError);
  });

  it("the connection closed before any reply: ServiceUnavailableError", async () => {
    stub.respond = (socket) => void socket.close(1001);
    await assert.rejects(signText("x", options()), (e) => {
      assert.ok(e instanceof ServiceUnavailableError);
      assert.match(e.message, /closed the connection without a reply/);
      return true;
    });
  });
});

describe("abort", () => {
  let stub;
  beforeEach(async () => (stub = await startStub({ allowedOrigin: PAGE_ORIGIN })));
  afterEach(() => stub.close());

  it("a signal aborted beforehand rejects with its reason and connects to nothing", async () => {
    const signal = AbortSignal.abort();
    await assert.rejects(signText("x", { url: stub.url, WebSocket: PageSocket, signal }), { name: "AbortError" });
    assert.equal(stub.handshakes, 0);
  });

  it("aborting during the handshake gives up the connection", async () => {
    stub.holdHandshakes = true;
    const controller = new AbortController();
    const pending = signText("x", { url: stub.url, WebSocket: PageSocket, signal: controller.signal });
    await stub.until(() => stub.handshakes === 1);
    controller.abort();
    await assert.rejects(pending, { name: "AbortError" });
  });
});

describe("local network access", () => {
  let stub;
  let restore = () => {};
  beforeEach(async () => (stub = await startStub({ allowedOrigin: PAGE_ORIGIN })));
  afterEach(async () => {
    restore();
    restore = () => {};
    delete globalThis.isSecureContext;
    await stub.close();
  });
  const options = () => ({ url: stub.url, WebSocket: PageSocket });

  it("the state comes from whichever permission name the browser knows", async () => {
    const browsers = [
      [undefined, "unsupported"],
      [{}, "unsupported"],
      [{ "local-network-access": "denied" }, "denied"],
      [{ "local-network-access": "granted", "loopback-network": "prompt", "local-network": "denied" }, "prompt"],
    ];
    for (const [states, expected] of browsers) {
      restore();
      restore = states ? withPermissions(states) : () => {};
      assert.equal(await localNetworkAccessState(), expected, JSON.stringify(states));
    }
  });

  it("a denied permission does not stop a connection that the browser lets through", async () => {
    restore = withPermissions({ "local-network-access": "denied" });
    stub.respond = () => success({ signature: "", certificate: "" });
    await signText("x", options());
    assert.equal(stub.requests.length, 1);
  });

  it("a connection lost while the person was allowing access is made again once", async () => {
    let state = "prompt";
    restore = withPermissions({ "loopback-network": () => state });
    stub.refuseNext = 1;
    stub.respond = () => success({ signature: "c2ln", certificate: "" });
    const WebSocket = GrantingSocket(() => (state = "granted"));
    assert.deepEqual(await signText("x", { ...options(), WebSocket }), { signature: "c2ln", certificate: "" });
    assert.equal(stub.handshakes, 2);
    assert.equal(stub.requests.length, 1);
  });

  // What a failed connection is reported as, by the permission's state and the page's scheme.
  const failures = [
    { permission: "prompt", secure: true, type: ServiceUnavailableError, message: /not running.*not been granted/ },
    { permission: "denied", secure: true, type: LocalNetworkAccessDeniedError, message: /allow it in the site's settings/ },
    // Chromium's answer for a plain-http public page, before anything was tried
    { permission: "denied", secure: false, type: LocalNetworkAccessDeniedError, message: /^local network access is denied: this page is not served over https/ },
    { permission: undefined, secure: false, type: ServiceUnavailableError, message: /not running.*not served over https/ },
  ];
  for (const f of failures) {
    it(`a failed connection with the permission ${f.permission ?? "unknown"} from a${f.secure ? "n https" : " plain-http"} page: ${f.type.name}`, async () => {
      restore = withPermissions(f.permission ? { "loopback-network": f.permission } : {});
      globalThis.isSecureContext = f.secure;
      stub.refuseNext = 2;
      await assert.rejects(signText("x", options()), (e) => {
        assert.equal(e.constructor, f.type);
        assert.match(e.message, f.message);
        return true;
      });
      assert.equal(stub.handshakes, 1, "no second attempt while the permission is not granted");
    });
  }

  it("requestAccess opens a connection and closes it without a request", async () => {
    await requestAccess(options());
    assert.equal(await stub.closes[0], 1000);
    assert.equal(stub.requests.length, 0);
  });

  it("requestAccess fails with the typed error when the program cannot be reached", async () => {
    restore = withPermissions({ "loopback-network": "denied" });
    stub.refuseNext = 1;
    await assert.rejects(requestAccess(options()), LocalNetworkAccessDeniedError);
  });
});

// A page socket whose first connection attempt ends with the person granting access.
function GrantingSocket(grant) {
  let first = true;
  return class extends PageSocket {
    constructor(url) {
      super(url);
      if (first) this.addEventListener("error", grant, { once: true });
      first = false;
    }
  };
}

// The scheme follows the page, against a stub that speaks ws:// and wss:// on one port as the
// program does. A page's socket here trusts the stub's certificate only when told to; the
// browser that refuses ws:// from https pages is WebKit's behaviour, measured in WebKitGTK: an
// `error` while the socket still says CONNECTING, and never a `close`.
describe("choosing the scheme", () => {
  let dir;
  let tls;
  let stub;
  before(() => {
    dir = mkdtempSync(join(tmpdir(), "orvel-js-tls-"));
    execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
      "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
      "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem")], { stdio: "ignore" });
    tls = { key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) };
  });
  after(() => rmSync(dir, { recursive: true, force: true }));
  beforeEach(async () => (stub = await startStub({ allowedOrigin: PAGE_ORIGIN, tls })));
  afterEach(async () => {
    delete globalThis.location;
    await stub.close();
  });

  // A page's WebSocket: `trusted` says whether the stub's certificate is, `refusesInsecure`
  // whether ws:// is blocked as mixed content. `tried` lists every address it was given.
  function browser({ trusted, refusesInsecure = false }) {
    const tried = [];
    class Socket extends WebSocket {
      constructor(url) {
        tried.push(url);
        if (refusesInsecure && url.startsWith("ws:")) return blockedSocket();
        super(url, [], { origin: PAGE_ORIGIN, ca: trusted ? tls.cert : undefined });
      }
    }
    return { Socket, tried };
  }
  function blockedSocket() {
    const socket = new EventTarget();
    socket.readyState = 0;
    socket.close = () => {};
    setTimeout(() => socket.dispatchEvent(new Event("error")));
    return socket;
  }

  const cases = [
    { name: "outside a browser: ws://", page: undefined, trusted: true, tried: ["ws"], secure: false },
    { name: "an http page: ws://", page: "http:", trusted: true, tried: ["ws"], secure: false },
    { name: "an https page, the certificate trusted: wss://", page: "https:", trusted: true, tried: ["wss"], secure: true },
    { name: "an https page, the certificate not trusted: wss://, then ws://", page: "https:", trusted: false, tried: ["wss", "ws"], secure: false },
    { name: "an https page in a browser that refuses ws://, after the trust step: wss://", page: "https:", trusted: true, refusesInsecure: true, tried: ["wss"], secure: true },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      if (c.page) globalThis.location = { protocol: c.page };
      const { Socket, tried } = browser(c);
      stub.respond = () => success({ signature: "c2ln", certificate: "" });
      await signText("x", { address: stub.address, WebSocket: Socket });
      assert.deepEqual(tried, c.tried.map((scheme) => `${scheme}://${stub.address}/`));
      assert.equal(stub.requests.length, 1);
      assert.equal(stub.requests[0].secure, c.secure);
    });
  }

  it("url names the one address, whatever the page", async () => {
    globalThis.location = { protocol: "https:" };
    const { Socket, tried } = browser({ trusted: true });
    stub.respond = () => success({ signature: "", certificate: "" });
    await signText("x", { url: stub.url, address: "127.0.0.1:1", WebSocket: Socket });
    assert.deepEqual(tried, [stub.url]);
  });

  it("requestAccess tells which address it reached", async () => {
    globalThis.location = { protocol: "https:" };
    assert.equal(await requestAccess({ address: stub.address, WebSocket: browser({ trusted: true }).Socket }), `wss://${stub.address}/`);
    assert.equal(await requestAccess({ address: stub.address, WebSocket: browser({ trusted: false }).Socket }), `ws://${stub.address}/`);
  });

  it("ws:// refused and wss:// not trusted: LocalCertificateNotTrustedError naming the trust command", async () => {
    globalThis.location = { protocol: "https:" };
    const { Socket, tried } = browser({ trusted: false, refusesInsecure: true });
    await assert.rejects(signText("x", { address: stub.address, WebSocket: Socket }), (e) => {
      assert.ok(e instanceof LocalCertificateNotTrustedError && e instanceof ServiceUnavailableError, e.stack);
      assert.ok(e.message.includes(`"${TRUST_COMMAND}"`), e.message);
      assert.ok(e.message.includes(`refuses ws://${stub.address}/`), e.message);
      return true;
    });
    assert.equal(tried.length, 2);
    assert.equal(stub.handshakes, 0, "the secure attempt ended in TLS, the insecure one never left the browser");
  });

  it("a ws:// url refused by the browser: ServiceUnavailableError saying to leave url out", async () => {
    globalThis.location = { protocol: "https:" };
    const { Socket } = browser({ trusted: true, refusesInsecure: true });
    await assert.rejects(signText("x", { url: stub.url, WebSocket: Socket }), (e) => {
      assert.equal(e.constructor, ServiceUnavailableError);
      assert.match(e.message, /leave out the url option/);
      return true;
    });
  });

  it("the program not running, from an https page in Chromium or Firefox: ServiceUnavailableError naming both tries", async () => {
    globalThis.location = { protocol: "https:" };
    const address = `127.0.0.1:${await closedPort()}`;
    await assert.rejects(signText("x", { address, WebSocket: browser({ trusted: true }).Socket }), (e) => {
      assert.equal(e.constructor, ServiceUnavailableError);
      assert.ok(e.message.includes(`wss://${address}/ and ws://${address}/`), e.message);
      return true;
    });
  });
});

// Signatures made here as the program makes them, checked with Node's WebCrypto: the same
// standard as browsers', whose own run in test/browser.test.js and the browser suites.
describe("verifySignature", () => {
  let dir;
  let made = 0;
  before(() => (dir = mkdtempSync(join(tmpdir(), "orvel-js-verify-"))));
  after(() => rmSync(dir, { recursive: true, force: true }));

  // A new key (`newkey` as openssl req takes it) and its self-signed certificate in base64 DER;
  // `version1` leaves the version field out, as certificates of version 1 do.
  function keyAndCertificate(newkey, { version1 = false } = {}) {
    const key = join(dir, `${++made}.key`);
    const certificate = join(dir, `${made}.pem`);
    const openssl = (...args) => execFileSync("openssl", args, { stdio: "ignore" });
    const request = ["-newkey", ...newkey, "-nodes", "-subj", "/CN=Signer", "-keyout", key];
    if (version1) {
      openssl("req", "-new", ...request, "-out", `${certificate}.csr`);
      openssl("x509", "-req", "-in", `${certificate}.csr`, "-signkey", key, "-days", "1", "-out", certificate);
    } else {
      openssl("req", "-x509", ...request, "-days", "1", "-out", certificate);
    }
    return { key: readFileSync(key), certificate: new X509Certificate(readFileSync(certificate)).raw.toString("base64") };
  }
  const ec = (curve) => ["ec", "-pkeyopt", `ec_paramgen_curve:${curve}`];
  const text = 'Гэрээ №7 <b> & "₮"';
  // r‖s for ECDSA, as the program's replies carry it; RSA takes no encoding.
  const signWith = (hash, key, data = text, dsaEncoding = "ieee-p1363") => sign(hash, Buffer.from(data), { key, dsaEncoding });
  const flipped = (bytes, at) => {
    const copy = Buffer.from(bytes);
    copy[at] ^= 0x01;
    return copy;
  };

  // Each kind of key the program signs with, and the hash it pairs with it: a signature over
  // another hash must not verify.
  const kinds = [
    { name: "RSA", newkey: ["rsa:2048"], hash: "sha256", otherHash: "sha384" },
    { name: "EC P-256", newkey: ec("P-256"), hash: "sha256", otherHash: "sha384" },
    { name: "EC P-384", newkey: ec("P-384"), hash: "sha384", otherHash: "sha256" },
    { name: "EC P-521", newkey: ec("P-521"), hash: "sha384", otherHash: "sha512" },
  ];
  for (const kind of kinds) {
    describe(`a signature by an ${kind.name} key`, () => {
      const s = {};
      before(() => {
        Object.assign(s, keyAndCertificate(kind.newkey));
        s.other = keyAndCertificate(kind.newkey).certificate;
        s.signature = signWith(kind.hash, s.key);
      });

      const verifies = [
        ["over the text, everything as a reply gives it", () => [s.certificate, s.signature.toString("base64"), text]],
        ["over the text's UTF-8 bytes, the certificate and the signature as bytes", () =>
          [Buffer.from(s.certificate, "base64"), new Uint8Array(s.signature), new TextEncoder().encode(text).buffer]],
        ["over a Blob of the text", () => [s.certificate, s.signature, new Blob([text])]],
      ];
      for (const [name, args] of verifies) {
        it(`verifies ${name}`, async () => assert.equal(await verifySignature(...args()), true));
      }

      const fails = [
        ["over a text one character longer", () => [s.certificate, s.signature, `${text} `]],
        ["with its first byte flipped", () => [s.certificate, flipped(s.signature, 0), text]],
        ["with its last byte flipped", () => [s.certificate, flipped(s.signature, s.signature.length - 1), text]],
        ["with another key's certificate", () => [s.other, s.signature, text]],
        [`made over ${kind.otherHash}`, () => [s.certificate, signWith(kind.otherHash, s.key), text]],
        ...(kind.name.startsWith("EC")
          ? [["in DER, as a CMS carries it", () => [s.certificate, signWith(kind.hash, s.key, text, "der"), text]]]
          : []),
      ];
      for (const [name, args] of fails) {
        it(`does not verify ${name}`, async () => assert.equal(await verifySignature(...args()), false));
      }
    });
  }

  it("reads a certificate of version 1, which has no version field", async () => {
    const { key, certificate } = keyAndCertificate(ec("P-384"), { version1: true });
    assert.equal(await verifySignature(certificate, signWith("sha384", key), text), true);
  });

  const refused = [
    ["bytes that are no certificate", () => [Buffer.from("no certificate").toString("base64"), "", text], /not an X.509 certificate/],
    ["a certificate cut short", () => [Buffer.from(keyAndCertificate(ec("P-256")).certificate, "base64").subarray(0, 200), "", text], /not an X.509 certificate/],
    ["an Ed25519 key", () => [keyAndCertificate(["ed25519"]).certificate, "", text], /neither RSA nor EC on P-256, P-384 or P-521/],
    ["an EC key on P-224", () => [keyAndCertificate(ec("P-224")).certificate, "", text], /neither RSA nor EC/],
    ["a signature that is not base64", () => [keyAndCertificate(ec("P-256")).certificate, "c2ln!", text], /^signature: not standard base64/],
  ];
  for (const [name, args, message] of refused) {
    it(`refuses ${name} with a TypeError`, async () => {
      await assert.rejects(verifySignature(...args()), (e) => {
        assert.equal(e.constructor, TypeError);
        assert.match(e.message, message);
        return true;
      });
    });
  }
});
