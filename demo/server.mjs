// The demo page's web server on the loopback interface, over http and, with the program's own
// loopback certificate, over https on a second port; and the demo recipient's back end: the
// party that sign-and-encrypt writes to opens what the page forwards, with a key that never
// leaves this process.
//   node demo/server.mjs --port 8480 --https-port 8481 --certificate PEM --key PEM --pki DIR
//     --service 127.0.0.1:59001 --sample FILE
import { createDecipheriv, createPrivateKey } from "node:crypto";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const here = dirname(fileURLToPath(import.meta.url));
const { values: args } = parseArgs({
  options: {
    port: { type: "string" },
    "https-port": { type: "string" },
    certificate: { type: "string" },
    key: { type: "string" },
    pki: { type: "string" },
    service: { type: "string" },
    sample: { type: "string" },
  },
});
for (const name of ["port", "https-port", "certificate", "key", "pki", "service", "sample"]) {
  if (!args[name]) throw new Error(`--${name} is required`);
}

const manifest = JSON.parse(readFileSync(join(args.pki, "manifest.json"), "utf8"));
const [recipientId, recipient] = Object.entries(manifest.users).find(([, user]) => user.recipient);
const recipientCertificate = readFileSync(join(args.pki, "users", `${recipientId}.cert.der`));
const recipientKey = createPrivateKey(readFileSync(join(args.pki, "users", `${recipientId}.key.pem`))).export({
  format: "jwk",
});

const pdfjs = join(here, "node_modules", "pdfjs-dist", "build");
// Every path the server answers, and nothing else: no request path ever reaches the file system.
const files = {
  "/": [join(here, "index.html"), "text/html"],
  "/style.css": [join(here, "style.css"), "text/css"],
  "/demo.js": [join(here, "demo.js"), "text/javascript"],
  "/checks.js": [join(here, "checks.js"), "text/javascript"],
  "/der.js": [join(here, "der.js"), "text/javascript"],
  "/placement.js": [join(here, "placement.js"), "text/javascript"],
  "/orvel/index.js": [join(here, "..", "clients", "js", "index.js"), "text/javascript"],
  "/pdfjs/pdf.min.mjs": [join(pdfjs, "pdf.min.mjs"), "text/javascript"],
  "/pdfjs/pdf.worker.min.mjs": [join(pdfjs, "pdf.worker.min.mjs"), "text/javascript"],
  "/sample.pdf": [args.sample, "application/pdf"],
};

const config = JSON.stringify({
  address: args.service,
  recipient: { name: recipient.name, certificate: recipientCertificate.toString("base64") },
});

// --- the recipient --------------------------------------------------------------------------

const bigint = (base64url) => BigInt(`0x${Buffer.from(base64url, "base64url").toString("hex")}`);

function modPow(base, exponent, modulus) {
  let result = 1n;
  for (base %= modulus; exponent > 0n; exponent >>= 1n) {
    if (exponent & 1n) result = (result * base) % modulus;
    base = (base * base) % modulus;
  }
  return result;
}

// RSA PKCS#1 v1.5 decryption. Node refuses this padding for private keys (a padding oracle
// defence for servers); the demo recipient's key guards nothing but this demo.
function rsaDecrypt(ciphertext) {
  const n = bigint(recipientKey.n);
  const size = Buffer.from(recipientKey.n, "base64url").length;
  const c = BigInt(`0x${ciphertext.toString("hex") || "0"}`);
  if (ciphertext.length !== size || c >= n) throw new Error("meta is not a block for the recipient's key");
  const block = Buffer.from(modPow(c, bigint(recipientKey.d), n).toString(16).padStart(size * 2, "0"), "hex");
  const end = block.indexOf(0, 2);
  if (block[0] !== 0 || block[1] !== 2 || end < 10) throw new Error("meta is not encrypted for the recipient");
  return block.subarray(end + 1);
}

// "meta" holds the AES-128-CBC IV and key, "cipher" the template they encrypt.
function openTemplate({ cipher, meta }) {
  if (typeof cipher !== "string" || typeof meta !== "string") throw new Error("cipher and meta are needed");
  const keyBlock = rsaDecrypt(Buffer.from(meta, "base64"));
  if (keyBlock.length !== 32) throw new Error(`the key block has ${keyBlock.length} bytes, not 32`);
  const decipher = createDecipheriv("aes-128-cbc", keyBlock.subarray(16), keyBlock.subarray(0, 16));
  return Buffer.concat([decipher.update(Buffer.from(cipher, "base64")), decipher.final()]).toString("utf8");
}

// --- HTTP -----------------------------------------------------------------------------------

const maxBody = 1 << 20;

function send(res, status, type, body) {
  res.writeHead(status, { "content-type": type, "cache-control": "no-store", "x-content-type-options": "nosniff" });
  res.end(body);
}

function readJson(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > maxBody) req.destroy(new Error("request too large"));
      else chunks.push(chunk);
    });
    req.on("end", () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString("utf8")));
      } catch (error) {
        reject(error);
      }
    });
    req.on("error", reject);
  });
}

async function recipientOpens(req, res) {
  // A JSON content type makes every cross-site caller ask first, and nobody answers that.
  if (req.headers["content-type"] !== "application/json") return send(res, 415, "text/plain", "JSON only");
  try {
    const template = openTemplate(await readJson(req));
    send(res, 200, "application/json", JSON.stringify({ template }));
  } catch (error) {
    send(res, 400, "application/json", JSON.stringify({ error: error.message }));
  }
}

// Only this machine's own names: a site that points its host name at 127.0.0.1 gets nothing.
const hosts = new Set(
  [args.port, args["https-port"]].flatMap((port) => [`127.0.0.1:${port}`, `localhost:${port}`]),
);

function serve(req, res) {
  if (!hosts.has(req.headers.host)) return send(res, 421, "text/plain", "Misdirected request");
  const path = new URL(req.url, "http://localhost").pathname;
  if (req.method === "POST" && path === "/recipient/open") return recipientOpens(req, res);
  if (req.method !== "GET" && req.method !== "HEAD") return send(res, 405, "text/plain", "Method not allowed");
  if (path === "/config.json") return send(res, 200, "application/json", config);
  const file = files[path];
  if (!file) return send(res, 404, "text/plain", "Not found");
  try {
    send(res, 200, file[1], readFileSync(file[0]));
  } catch {
    send(res, 500, "text/plain", `cannot read ${path}`);
  }
}

createServer(serve).listen(Number(args.port), "127.0.0.1", () =>
  console.log(`page server listening on http://127.0.0.1:${args.port}/`),
);
// The program's own certificate: once the person has trusted it, the browser trusts this page
// and the signing service alike.
const tls = { cert: readFileSync(args.certificate), key: readFileSync(args.key) };
createHttpsServer(tls, serve).listen(Number(args["https-port"]), "127.0.0.1", () =>
  console.log(`page server listening on https://127.0.0.1:${args["https-port"]}/`),
);
