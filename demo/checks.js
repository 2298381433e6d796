// What the page checks in each reply, with the browser's own WebCrypto: signatures over the
// bytes that were signed, made by the key of the certificate that came back.
import { decodeBase64, verifySignature } from "/orvel/index.js";
import { cmsSigner, commonName, ecdsaRaw, sameBytes } from "/der.js";

export const holderOf = (certificateBase64) => commonName(decodeBase64(certificateBase64));

// Throws unless `signatureBase64` is the certificate's signature over the UTF-8 of `text`.
export async function checkTextSignature(certificateBase64, signatureBase64, text) {
  if (!(await verifySignature(certificateBase64, signatureBase64, text))) {
    throw new Error(`the signature does not verify with ${holderOf(certificateBase64)}'s certificate`);
  }
}

// The signed template must carry the page's own data.
export function checkTemplateData(template, data) {
  if (template.data !== data) throw new Error("the signed template does not carry the text that was sent");
}

// --- PDF ------------------------------------------------------------------------------------

const latin1 = (bytes) => new TextDecoder("latin1").decode(bytes);

function lastByteRange(text) {
  const ranges = [...text.matchAll(/\/ByteRange\s*\[\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*\]/g)];
  if (ranges.length === 0) throw new Error("the signed PDF has no signature");
  return ranges.at(-1).slice(1).map(Number);
}

function hexBytes(text) {
  const clean = text.replace(/\s+/g, "");
  if (!/^(?:[0-9a-fA-F]{2})*$/.test(clean)) throw new Error("the signature's /Contents is not hexadecimal");
  return Uint8Array.from(clean.match(/../g) ?? [], (pair) => parseInt(pair, 16));
}

// The newest signature of `signed` checked as a PDF reader does: its byte range covers the whole
// file but the signature itself, the CMS's message digest is that of those bytes by the
// algorithm it names (SHA-256, or SHA-384 for EC keys from P-384 up), and the signer's key
// signed the signed attributes. Returns the number of bytes the signature covers.
export async function checkPdfSignature(signed, certificateBase64) {
  const [start, firstLength, secondStart, secondLength] = lastByteRange(latin1(signed));
  if (start !== 0 || secondStart + secondLength !== signed.length || firstLength >= secondStart) {
    throw new Error("the signature's byte range leaves part of the document unsigned");
  }
  if (signed[firstLength] !== 0x3c || signed[secondStart - 1] !== 0x3e) throw new Error("the byte range does not frame /Contents");
  const signer = cmsSigner(hexBytes(latin1(signed.subarray(firstLength + 1, secondStart - 1))));

  const covered = new Uint8Array(firstLength + secondLength);
  covered.set(signed.subarray(0, firstLength));
  covered.set(signed.subarray(secondStart), firstLength);
  const digest = new Uint8Array(await crypto.subtle.digest(signer.digest, covered));
  if (!sameBytes(digest, signer.messageDigest)) throw new Error("the document was changed after it was signed");
  // A CMS carries an ECDSA signature in DER; WebCrypto, as the data replies do, takes r‖s.
  const signature = signer.ecdsa ? ecdsaRaw(signer.signature, decodeBase64(certificateBase64)) : signer.signature;
  if (!(await verifySignature(certificateBase64, signature, signer.signedAttributes))) {
    throw new Error(`the PDF signature does not verify with ${holderOf(certificateBase64)}'s certificate`);
  }
  return covered.length;
}

// A plain signature is an incremental update: the document as sent stays byte for byte in front.
export function checkKeepsOriginal(original, signed) {
  if (signed.length <= original.length || !sameBytes(signed.subarray(0, original.length), original)) {
    throw new Error("the signed PDF does not begin with the document as it was sent");
  }
}
