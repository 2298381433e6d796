// The web page's side of the ORVEL Client signing service: one WebSocket connection per
// request to the program on the person's own computer, one JSON request, one JSON reply.

// Where the program listens unless it was started with another `-addr`. Both schemes answer
// there: ws:// and, with the program's own loopback certificate, wss://.
export const DEFAULT_ADDRESS = "127.0.0.1:59001";
export const DEFAULT_URL = `ws://${DEFAULT_ADDRESS}/`;

// The command that makes this user's browsers trust the program's loopback certificate.
export const TRUST_COMMAND = "orvel-client -trust-local-certificate";

// The service's words when the person turned the request down on the PIN prompt.
const CANCELLED = "Хэрэглэгч гарын үсэг зурахыг цуцаллаа.";

// The service picks the handler by these 16-character codes, compared exactly.
export const TYPE_CODES = Object.freeze({
  signText: "e457cb50ed64bde0",
  signTemplate: "055a3cb74cc69e86",
  signAndEncrypt: "bb4702f31917793f",
  signPdf: "90b1e65ce10d2df8",
  signPdfAt: "mP8zopg3cXr1JCm6",
});

export class OrvelError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// A browser reports neither a refused handshake (origin not allowed) nor a refused TCP
// connection (program not running) to the page: both are one failed WebSocket.
export class ServiceUnavailableError extends OrvelError {}

// The browser's local network access permission for this site is "denied": the connection
// failed without reaching the program.
export class LocalNetworkAccessDeniedError extends ServiceUnavailableError {}

// The browser refused the insecure ws:// connection from this https page (Safari's engine does,
// as mixed content), and the secure wss:// one failed: the program's loopback certificate is
// not trusted here yet (or the program is not running, which such a browser cannot tell apart).
export class LocalCertificateNotTrustedError extends ServiceUnavailableError {}

// The service answered {"status":"error","message":...}; `message` is its text unchanged,
// worded for the person (token, PIN, certificate and PDF messages).
export class SigningError extends OrvelError {}

// The person turned the request down on the program's PIN prompt.
export class SigningCancelledError extends SigningError {}

// The service answered something that is not one of its replies.
export class ProtocolError extends OrvelError {
  constructor(message, reply) {
    super(message);
    this.reply = reply;
  }
}

// --- requests ---------------------------------------------------------------------------

export async function signText(data, options) {
  const reply = await request({ type: TYPE_CODES.signText, data: text(data, "data") }, options);
  return { signature: field(reply, "signature"), certificate: field(reply, "certificate") };
}

export async function signTemplate(data, options) {
  const reply = await request({ type: TYPE_CODES.signTemplate, data: text(data, "data") }, options);
  return {
    signature: field(reply, "signature"),
    certificate: field(reply, "certificate"),
    toBeSigned: field(reply, "tobesigned"),
  };
}

export async function signAndEncrypt(data, recipientCertificate, options) {
  const message = {
    type: TYPE_CODES.signAndEncrypt,
    data: text(data, "data"),
    cert: await toBase64(recipientCertificate, "recipientCertificate"),
  };
  const reply = await request(message, options);
  return { signature: field(reply, "signature"), cipher: field(reply, "cipher"), meta: field(reply, "meta") };
}

export async function signPdf(pdf, options) {
  const reply = await request({ type: TYPE_CODES.signPdf, pdf: await toBase64(pdf, "pdf") }, options);
  return { certificate: field(reply, "certificate"), pdf: field(reply, "pdf") };
}

export async function signPdfAt(pdf, position, options) {
  const { page, x, y, width, height, image } = position ?? {};
  const message = {
    type: TYPE_CODES.signPdfAt,
    pdf: await toBase64(pdf, "pdf"),
    page: pageNumber(page),
    x: finite(x, "x"),
    y: finite(y, "y"),
    width: positive(width, "width"),
    height: positive(height, "height"),
    coverImage: image != null,
  };
  if (image != null) message.image = await toBase64(image, "image");
  const reply = await request(message, options);
  return { certificate: field(reply, "certificate"), signer: signer(reply), pdf: field(reply, "pdf") };
}

// Makes the browser ask the person for local network access now, from the page's own button,
// rather than in the middle of the first signing. Opens a connection and closes it unused, so
// it also proves that the program runs and accepts this page's origin. Resolves with the
// address it reached (wss://… or ws://…).
export async function requestAccess(options = {}) {
  const socket = await connect(options);
  socket.close(1000);
  return socket.url;
}

// The site's local network access permission as the browser reports it: "granted", "denied",
// "prompt", or "unsupported" where the browser has no such permission.
export async function localNetworkAccessState() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function") return "unsupported";
  // Chromium 145 split "local-network-access" (142 to 144) into "local-network" and
  // "loopback-network"; the old name stays as an alias of both. Ask for the narrow one first.
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // this browser does not know the name: try the next one
    }
  }
  return "unsupported";
}

// --- checking a signature ---------------------------------------------------------------

// Whether `signature` is the signature of `certificate`'s key over `data`, checked with the
// browser's WebCrypto as the program signs: RSA PKCS#1 v1.5 with SHA-256, or ECDSA as r‖s (each
// as long as the curve's order) with SHA-256 on P-256 and SHA-384 on P-384 and P-521. A text
// `data` is its UTF-8 bytes.
export async function verifySignature(certificate, signature, data) {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) throw new TypeError("no WebCrypto here: browsers offer it to https pages only");
  const [spki, algorithm] = publicKey(await toBytes(certificate, "certificate"));
  const signed = typeof data === "string" ? new TextEncoder().encode(data) : await toBytes(data, "data");
  const key = await subtle.importKey("spki", spki, algorithm, false, ["verify"]);
  return subtle.verify(algorithm, key, await toBytes(signature, "signature"), signed);
}

// Each algorithm serves both the key's import and the check; the keys' and curves' OIDs are
// the hex of their DER content.
const RSA_ENCRYPTION = "2a864886f70d010101";
const EC_PUBLIC_KEY = "2a8648ce3d0201";
const RSA_SHA256 = { name: "RSASSA-PKCS1-v1_5", hash: "SHA-256" };
const CURVES = new Map([
  ["2a8648ce3d030107", { name: "ECDSA", namedCurve: "P-256", hash: "SHA-256" }],
  ["2b81040022", { name: "ECDSA", namedCurve: "P-384", hash: "SHA-384" }],
  ["2b81040023", { name: "ECDSA", namedCurve: "P-521", hash: "SHA-384" }],
]);

// The certificate's SubjectPublicKeyInfo, as WebCrypto imports it, and its key's algorithm.
function publicKey(certificate) {
  const [tbs] = derChildren(derExpect(derElement(certificate, 0), DER.sequence));
  const fields = derChildren(derExpect(tbs, DER.sequence));
  // The version is an explicit [0] that version 1 certificates leave out.
  const spki = derExpect(fields[fields[0]?.tag === DER.version ? 6 : 5], DER.sequence);
  const [kind, parameters] = derChildren(derExpect(derChildren(spki)[0], DER.sequence));
  const oid = hex(derExpect(kind, DER.oid).content);
  if (oid === RSA_ENCRYPTION) return [spki.whole, RSA_SHA256];
  const curve = oid === EC_PUBLIC_KEY && parameters?.tag === DER.oid ? CURVES.get(hex(parameters.content)) : undefined;
  if (!curve) throw new TypeError("certificate: its key is neither RSA nor EC on P-256, P-384 or P-521");
  return [spki.whole, curve];
}

const DER = { sequence: 0x30, oid: 0x06, version: 0xa0 };
const notCertificate = () => new TypeError("certificate: not an X.509 certificate in DER");

// One element at `offset` of `bytes`: its tag, the whole encoding, and its content. The bytes
// are whatever the page passed: every read stays inside them.
function derElement(bytes, offset) {
  if (offset + 2 > bytes.length) throw notCertificate();
  let start = offset + 2;
  let length = bytes[offset + 1];
  if (length & 0x80) {
    // A definite length in up to 4 bytes: no certificate needs more.
    const count = length & 0x7f;
    if (count === 0 || count > 4 || start + count > bytes.length) throw notCertificate();
    length = bytes.subarray(start, start + count).reduce((sum, byte) => sum * 256 + byte, 0);
    start += count;
  }
  const end = start + length;
  if (end > bytes.length) throw notCertificate();
  return { tag: bytes[offset], whole: bytes.subarray(offset, end), content: bytes.subarray(start, end) };
}

function derChildren(parent) {
  const out = [];
  for (let at = 0; at < parent.content.length; ) {
    const child = derElement(parent.content, at);
    out.push(child);
    at += child.whole.length;
  }
  return out;
}

function derExpect(element, tag) {
  if (element?.tag !== tag) throw notCertificate();
  return element;
}

const hex = (bytes) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");

// --- base64 -----------------------------------------------------------------------------

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

// Standard base64 with padding, the form every binary field of the service takes and gives.
export function encodeBase64(bytes) {
  if (typeof bytes.toBase64 === "function") return bytes.toBase64();
  // btoa takes a "binary string"; build it in slices so that no argument list grows with
  // the document. A slice is a multiple of 3 bytes, so no padding lands mid-text.
  const slice = 3 * 8192;
  let out = "";
  for (let i = 0; i < bytes.length; i += slice) {
    out += btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + slice)));
  }
  return out;
}

export function decodeBase64(text) {
  if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function base64Text(value, name) {
  if (!BASE64.test(value)) throw new TypeError(`${name}: not standard base64 with padding`);
  return value;
}

// Text goes out as it is: a document need not be decoded only to be encoded again.
async function toBase64(value, name) {
  return typeof value === "string" ? base64Text(value, name) : encodeBase64(await toBytes(value, name));
}

async function toBytes(value, name) {
  if (typeof value === "string") return decodeBase64(base64Text(value, name));
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof Blob !== "undefined" && value instanceof Blob) return new Uint8Array(await value.arrayBuffer());
  throw new TypeError(`${name}: expected a Uint8Array, ArrayBuffer, Blob or base64 text`);
}

// --- argument checks --------------------------------------------------------------------

function text(value, name) {
  if (typeof value !== "string") throw new TypeError(`${name}: expected text`);
  return value;
}

function finite(value, name) {
  if (typeof value !== "number" || !Number.isFinite(value)) throw new TypeError(`${name}: expected a finite number`);
  return value;
}

function positive(value, name) {
  if (finite(value, name) <= 0) throw new RangeError(`${name}: expected a number above 0`);
  return value;
}

// Pages count from 1; the service holds the number in 32 bits.
function pageNumber(value) {
  if (!Number.isInteger(value) || value < 1 || value > 0xffffffff) {
    throw new RangeError("page: expected a whole number from 1");
  }
  return value;
}

// --- replies ----------------------------------------------------------------------------

function field(reply, name) {
  const value = reply[name];
  if (typeof value !== "string") throw new ProtocolError(`reply without a text "${name}"`, reply);
  return value;
}

const SIGNER_NAMES = { surname: "SN", givenName: "G", organization: "O", organizationalUnit: "OU", title: "T" };

function signer(reply) {
  const names = reply.signer;
  if (!isObject(names)) throw new ProtocolError('reply without a "signer" object', reply);
  return Object.fromEntries(Object.entries(SIGNER_NAMES).map(([mine, wire]) => [mine, field(names, wire)]));
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The reply object of a success; an error reply becomes a SigningError.
function parseReply(data) {
  if (typeof data !== "string") throw new ProtocolError("binary reply to a text request", data);
  let reply;
  try {
    reply = JSON.parse(data);
  } catch {
    throw new ProtocolError("reply is not JSON", data);
  }
  if (!isObject(reply)) throw new ProtocolError("reply is not a JSON object", data);
  if (reply.status === "error") {
    const message = field(reply, "message");
    throw message === CANCELLED ? new SigningCancelledError(message) : new SigningError(message);
  }
  if (reply.status !== "success") throw new ProtocolError('reply status is neither "success" nor "error"', reply);
  return reply;
}

// --- the connection ---------------------------------------------------------------------

async function request(message, options = {}) {
  const socket = await connect(options);
  return exchange(socket, JSON.stringify(message), options.signal);
}

// The addresses to try, in order. `url` names one. Otherwise a page served over https tries
// wss:// first, which every browser opens once the program's certificate is trusted, then ws://,
// which Chromium and Firefox allow to loopback from https pages without that step; any other
// page (and a program outside a browser) uses ws://.
function addresses({ url, address = DEFAULT_ADDRESS }) {
  if (url !== undefined) return [url];
  if (globalThis.location?.protocol === "https:") return [`wss://${address}/`, `ws://${address}/`];
  return [`ws://${address}/`];
}

// An open WebSocket to the service, or the typed reason why there is none.
async function connect(options = {}) {
  const { signal, WebSocket: Socket = globalThis.WebSocket } = options;
  signal?.throwIfAborted();
  if (typeof Socket !== "function") throw new TypeError("no WebSocket here: pass options.WebSocket");
  const urls = addresses(options);
  const before = await localNetworkAccessState();
  let outcome = await openFirst(Socket, urls, signal);
  if (outcome.socket) return outcome.socket;
  const after = await localNetworkAccessState();
  // The browser may hold the connection while its prompt is on screen, and a slow answer runs
  // past the service's handshake limit: once the person has allowed, try again.
  if (before === "prompt" && after === "granted") outcome = await openFirst(Socket, urls, signal);
  if (outcome.socket) return outcome.socket;
  throw unreachable(urls, after, outcome.refused);
}

// The first address that opens; otherwise the insecure one that the browser refused, if any.
async function openFirst(Socket, urls, signal) {
  let refused;
  for (const url of urls) {
    const outcome = await open(Socket, url, signal);
    if (outcome.socket) return outcome;
    if (outcome.refused && url.startsWith("ws:")) refused = url;
  }
  return { refused };
}

// The open socket, or how the attempt ended. A browser that blocks the address itself (WebKit
// from an https page, as mixed content) fires `error` while the socket still says CONNECTING,
// and never `close`: so the first of the two settles it. A socket that really tried is CLOSING
// or CLOSED by its `error`.
function open(Socket, url, signal) {
  return new Promise((resolve, reject) => {
    let socket;
    try {
      socket = new Socket(url);
    } catch (error) {
      // Older engines throw instead of firing `error`.
      if (error?.name === "SecurityError") resolve({ refused: true });
      else reject(error);
      return;
    }
    socket.binaryType = "arraybuffer";
    const done = settle(socket, signal, reject);
    socket.addEventListener("open", () => done(() => resolve({ socket })));
    const CONNECTING = 0;
    socket.addEventListener("error", () => done(() => resolve({ refused: socket.readyState === CONNECTING })));
    socket.addEventListener("close", () => done(() => resolve({})));
  });
}

function unreachable(urls, permission, refused) {
  // Chromium denies the permission outright to pages that are not served over https, and
  // refuses their loopback connections without a word.
  const insecure = globalThis.isSecureContext === false;
  const httpsOnly = "this page is not served over https, and browsers let only https pages reach the local device";
  const tried = urls.join(" and ");
  if (permission === "denied") {
    return new LocalNetworkAccessDeniedError(
      insecure
        ? `local network access is denied: ${httpsOnly}`
        : `local network access is blocked for this site, so ${tried} cannot be reached; the person can allow it in the site's settings`,
    );
  }
  const secure = urls.find((url) => url.startsWith("wss:"));
  if (refused && secure) {
    return new LocalCertificateNotTrustedError(
      `this browser refuses ${refused} from an https page, and did not accept ${secure}: ` +
        `the signing program's certificate is not trusted here, or the program is not running. ` +
        `The person runs "${TRUST_COMMAND}" once (macOS asks for their password), then reloads the page`,
    );
  }
  if (refused) {
    return new ServiceUnavailableError(
      `this browser refuses ${refused} from an https page: leave out the url option, so that wss:// is tried`,
    );
  }
  let message = `the signing program did not accept a connection at ${tried}: it is not running, or it does not allow this page's origin`;
  if (permission === "prompt") message += "; local network access has not been granted to this site yet";
  if (insecure) message += `; ${httpsOnly}`;
  return new ServiceUnavailableError(message);
}

// Sends the request and waits for the one reply, however long the person takes.
function exchange(socket, text, signal) {
  return new Promise((resolve, reject) => {
    const done = settle(socket, signal, reject);
    socket.addEventListener("message", (event) =>
      done(() => {
        socket.close(1000);
        try {
          resolve(parseReply(event.data));
        } catch (error) {
          reject(error);
        }
      }),
    );
    const lost = () =>
      done(() => reject(new ServiceUnavailableError("the signing program closed the connection without a reply")));
    socket.addEventListener("error", lost);
    socket.addEventListener("close", lost);
    if (!signal?.aborted) socket.send(text);
  });
}

// Runs the first outcome only, and lets an abort win while none has come: closing the
// connection is how the service learns that the page no longer waits.
function settle(socket, signal, reject) {
  let finished = false;
  const onAbort = () =>
    finish(() => {
      socket.close(1000);
      reject(signal.reason);
    });
  function finish(outcome) {
    if (finished) return;
    finished = true;
    signal?.removeEventListener("abort", onAbort);
    outcome();
  }
  if (signal?.aborted) onAbort();
  else signal?.addEventListener("abort", onAbort);
  return finish;
}
