// The demo page: each section sends one request through the JavaScript client, then checks
// the reply in the browser and says what it found.
import {
  decodeBase64,
  LocalCertificateNotTrustedError,
  LocalNetworkAccessDeniedError,
  ProtocolError,
  requestAccess,
  ServiceUnavailableError,
  signAndEncrypt,
  SigningError,
  signPdf,
  signPdfAt,
  signTemplate,
  signText,
} from "/orvel/index.js";
import { checkKeepsOriginal, checkPdfSignature, checkTemplateData, checkTextSignature, holderOf } from "/checks.js";
import { drawPage, openPdf, stampAt, stampBox } from "/placement.js";

const $ = (id) => document.getElementById(id);
const config = await (await fetch("/config.json")).json();
// The client picks the scheme: ws:// on the http page, wss:// first on the https one.
const service = { address: config.address };

// --- saying what happened -------------------------------------------------------------------

// An error of the client's call, kept apart from the page's own checks of the reply.
class RequestFailed extends Error {
  constructor(cause) {
    super(cause.message, { cause });
  }
}

async function ask(call) {
  try {
    return await call();
  } catch (error) {
    throw new RequestFailed(error);
  }
}

function explain(error) {
  if (!(error instanceof RequestFailed)) return `The reply did not pass the page's check: ${error.message}.`;
  const cause = error.cause;
  if (cause instanceof LocalNetworkAccessDeniedError) return `The browser does not let this page reach ORVEL Client: ${cause.message}.`;
  if (cause instanceof LocalCertificateNotTrustedError) return `This browser needs ORVEL Client's certificate trusted: ${cause.message}.`;
  if (cause instanceof ServiceUnavailableError) return `ORVEL Client could not be reached: ${cause.message}.`;
  if (cause instanceof SigningError) return `ORVEL Client refused: ${cause.message}`;
  if (cause instanceof ProtocolError) return `Something other than ORVEL Client answered: ${cause.message}.`;
  if (cause instanceof TypeError || cause instanceof RangeError) return `The request was not sent: ${cause.message}.`;
  return `The request failed: ${cause.message}.`;
}

// A section's result: a headline and the details, always as text.
function show(result, state, headline, details = []) {
  result.dataset.state = state;
  result.replaceChildren();
  const line = document.createElement("p");
  line.className = "headline";
  line.textContent = headline;
  result.append(line);
  for (const detail of details) result.append(detail);
}

function field(label, value) {
  const row = document.createElement("p");
  const name = document.createElement("span");
  name.className = "label";
  name.textContent = `${label}: `;
  const text = document.createElement("span");
  text.className = "value";
  text.textContent = value;
  row.append(name, text);
  return row;
}

function block(text) {
  const pre = document.createElement("pre");
  pre.textContent = text;
  return pre;
}

function download(bytes, name) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([bytes], { type: "application/pdf" }));
  link.download = name;
  link.textContent = `Download ${name}`;
  link.className = "download";
  return link;
}

const short = (base64) => (base64.length > 48 ? `${base64.slice(0, 48)}… (${decodeBase64(base64).length} bytes)` : base64);

// Runs one section's request: the button waits, the result tells how it went.
function action(buttonId, resultId, run) {
  const button = $(buttonId);
  const result = $(resultId);
  button.addEventListener("click", async () => {
    button.disabled = true;
    show(result, "busy", "Waiting for ORVEL Client: choose a certificate and type the PIN in its window.");
    try {
      const [headline, details] = await run();
      show(result, "ok", headline, details);
    } catch (error) {
      show(result, "error", explain(error));
    } finally {
      button.disabled = false;
    }
  });
}

// --- the data requests ----------------------------------------------------------------------

action("text-sign", "text-result", async () => {
  const data = $("text-data").value;
  const { signature, certificate } = await ask(() => signText(data, service));
  await checkTextSignature(certificate, signature, data);
  return [`Verified: the signature over the text is ${holderOf(certificate)}'s.`, [field("Signature", short(signature))]];
});

action("template-sign", "template-result", async () => {
  const data = $("template-data").value;
  const { signature, certificate, toBeSigned } = await ask(() => signTemplate(data, service));
  await checkTextSignature(certificate, signature, toBeSigned);
  const template = JSON.parse(toBeSigned);
  checkTemplateData(template, data);
  const signedAt = new Date(Number(template.timeStamp) * 1000).toISOString();
  return [
    `Verified: ${holderOf(certificate)} signed this template.`,
    [block(JSON.stringify(template, null, 2)), field("Signed at", signedAt)],
  ];
});

// What the recipient's own back end does with the three values: the demo server plays it.
async function recipientOpens(cipher, meta) {
  const response = await fetch("/recipient/open", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ cipher, meta }),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`the recipient could not open it: ${answer.error}`);
  return answer.template;
}

$("recipient-name").textContent = config.recipient.name;
action("encrypt-sign", "encrypt-result", async () => {
  const data = $("encrypt-data").value;
  const { signature, cipher, meta } = await ask(() => signAndEncrypt(data, config.recipient.certificate, service));
  const text = await recipientOpens(cipher, meta);
  const template = JSON.parse(text);
  checkTemplateData(template, data);
  await checkTextSignature(template.certificate, signature, text);
  const shown = { ...template, certificate: short(template.certificate) };
  return [
    `Verified: ${config.recipient.name} opened the template, and the signature in it is ${holderOf(template.certificate)}'s.`,
    [block(JSON.stringify(shown, null, 2)), field("Sent encrypted", `${decodeBase64(cipher).length} bytes`)],
  ];
});

// --- the document ---------------------------------------------------------------------------

const documentState = { name: "", bytes: null, pdf: null, viewport: null, click: null };

async function useDocument(name, bytes) {
  documentState.pdf?.destroy();
  Object.assign(documentState, { name, bytes, pdf: null, viewport: null, click: null });
  $("document-name").textContent = `${name}, ${bytes.length} bytes`;
  $("pdf-sign").disabled = false;
  const pages = $("stamp-page");
  pages.replaceChildren();
  $("stamp-view").hidden = true;
  try {
    documentState.pdf = await openPdf(bytes);
    pages.replaceChildren(
      ...Array.from({ length: documentState.pdf.numPages }, (_, i) => new Option(String(i + 1), String(i + 1))),
    );
    await drawChosenPage();
  } catch (error) {
    // The program reads PDFs on its own: plain signing may still work.
    $("stamp-where").textContent = `pdf.js cannot show this document (${error.message}), so no stamp can be placed on it.`;
  }
}

async function drawChosenPage() {
  documentState.click = null;
  $("stamp-box").hidden = true;
  $("stamp-sign").disabled = true;
  $("stamp-where").textContent = "Click on the page where the stamp's centre goes.";
  documentState.viewport = await drawPage(documentState.pdf, Number($("stamp-page").value), $("stamp-canvas"), 560);
  $("stamp-view").hidden = false;
}

$("pdf-file").addEventListener("change", async (event) => {
  const file = event.currentTarget.files[0];
  if (file) await useDocument(file.name, new Uint8Array(await file.arrayBuffer()));
});
$("pdf-sample").addEventListener("click", async () => {
  const response = await fetch("/sample.pdf");
  await useDocument("sample.pdf", new Uint8Array(await response.arrayBuffer()));
});
$("stamp-page").addEventListener("change", drawChosenPage);

const signedName = (name) => (/\.pdf$/i.test(name) ? name.replace(/\.pdf$/i, ".signed.pdf") : `${name}.signed.pdf`);

action("pdf-sign", "pdf-result", async () => {
  const { name, bytes } = documentState;
  const { certificate, pdf } = await ask(() => signPdf(bytes, service));
  const signed = decodeBase64(pdf);
  const covered = await checkPdfSignature(signed, certificate);
  checkKeepsOriginal(bytes, signed);
  return [
    `Verified: ${holderOf(certificate)}'s signature covers the whole signed PDF, and your document is kept unchanged in front of it.`,
    [
      field("Signed", `all ${signed.length} bytes but the ${signed.length - covered} that hold the signature itself`),
      download(signed, signedName(name)),
    ],
  ];
});

// --- the stamp ------------------------------------------------------------------------------

function stampSize() {
  return { width: Number($("stamp-width").value), height: Number($("stamp-height").value) };
}

// The stamp as the service takes it, centred where the person clicked.
function placedStamp() {
  const { viewport, click } = documentState;
  const size = stampSize();
  return { ...stampAt(viewport, click.left, click.top, size.width, size.height), ...size };
}

function showStamp() {
  if (!documentState.click) return;
  const stamp = placedStamp();
  const box = stampBox(documentState.viewport, stamp);
  Object.assign($("stamp-box").style, {
    left: `${box.left}px`,
    top: `${box.top}px`,
    width: `${box.width}px`,
    height: `${box.height}px`,
  });
  $("stamp-box").hidden = false;
  $("stamp-where").textContent = `Stamp at x = ${stamp.x} pt, y = ${stamp.y} pt on page ${$("stamp-page").value}.`;
}

$("stamp-canvas").addEventListener("click", (event) => {
  if (!documentState.viewport) return;
  documentState.click = { left: event.offsetX, top: event.offsetY };
  $("stamp-sign").disabled = false;
  showStamp();
});
$("stamp-width").addEventListener("input", showStamp);
$("stamp-height").addEventListener("input", showStamp);

action("stamp-sign", "stamp-result", async () => {
  const { name, bytes } = documentState;
  const picture = $("stamp-picture").files[0];
  const position = { page: Number($("stamp-page").value), ...placedStamp(), ...(picture && { image: picture }) };
  const { certificate, signer, pdf } = await ask(() => signPdfAt(bytes, position, service));
  const signed = decodeBase64(pdf);
  await checkPdfSignature(signed, certificate);
  const canvas = document.createElement("canvas");
  await drawPage(await openPdf(signed), position.page, canvas, 560);
  return [
    `Verified: ${holderOf(certificate)}'s signature covers the whole stamped PDF.`,
    [
      field("Signer", `${signer.givenName} ${signer.surname}, ${signer.title}, ${signer.organizationalUnit}, ${signer.organization}`),
      download(signed, signedName(name)),
      canvas,
    ],
  ];
});

// --- the service ----------------------------------------------------------------------------

try {
  const reached = await requestAccess(service);
  $("service-status").textContent = `ORVEL Client is running at ${reached} and accepts this page.`;
  $("service-status").dataset.state = "ok";
} catch (error) {
  $("service-status").textContent = explain(new RequestFailed(error));
  $("service-status").dataset.state = "error";
}
