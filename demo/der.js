// Just enough DER to hand WebCrypto what it checks: a certificate's common name, the signer's
// parts of a PDF signature's CMS, and an ECDSA value in the form WebCrypto takes. Every read
// stays inside its element.

// One element at `offset` of `bytes`: its tag, the whole encoding, and its content.
export function element(bytes, offset = 0) {
  if (offset + 2 > bytes.length) throw new Error("DER: data ends before an element");
  const tag = bytes[offset];
  let length = bytes[offset + 1];
  let start = offset + 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    if (count === 0 || count > 4) throw new Error("DER: unsupported length form");
    length = 0;
    for (let i = 0; i < count; i++) length = length * 256 + bytes[start + i];
    start += count;
  }
  const end = start + length;
  if (end > bytes.length) throw new Error("DER: element runs past its data");
  return { tag, whole: bytes.subarray(offset, end), content: bytes.subarray(start, end) };
}

export function children(parent) {
  const out = [];
  for (let at = 0; at < parent.content.length; ) {
    const child = element(parent.content, at);
    out.push(child);
    at += child.whole.length;
  }
  return out;
}

const TAG = { integer: 0x02, bitString: 0x03, sequence: 0x30, set: 0x31, oid: 0x06, octets: 0x04, context0: 0xa0 };

function expect(node, tag, what) {
  if (node?.tag !== tag) throw new Error(`DER: ${what} not found`);
  return node;
}

// OIDs compared in their encoded form.
const oid = (...bytes) => Uint8Array.from(bytes);
const OID = {
  commonName: oid(0x55, 0x04, 0x03),
  messageDigest: oid(0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x09, 0x04),
  sha256: oid(0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01),
  sha384: oid(0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02),
  rsaEncryption: oid(0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01),
  ecdsaWithSha256: oid(0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02),
  ecdsaWithSha384: oid(0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03),
};
export const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
const isOid = (node, value) => node?.tag === TAG.oid && sameBytes(node.content, value);

// --- certificates -------------------------------------------------------------------------

function tbsFields(certificateDer) {
  const certificate = expect(element(certificateDer), TAG.sequence, "certificate");
  const fields = children(expect(children(certificate)[0], TAG.sequence, "tbsCertificate"));
  // The version is an explicit [0] that version 1 certificates leave out.
  return fields[0].tag === TAG.context0 ? fields.slice(1) : fields;
}

// An ECDSA-Sig-Value, the SEQUENCE of the INTEGERs r and s that a CMS carries, as r‖s: each
// unsigned and as long as the curve's order, which on the curves the program signs with is as
// long as a coordinate of the certificate's public point (04‖X‖Y).
export function ecdsaRaw(signatureDer, certificateDer) {
  const spki = expect(tbsFields(certificateDer)[5], TAG.sequence, "subjectPublicKeyInfo");
  const point = expect(children(spki)[1], TAG.bitString, "subjectPublicKey").content.subarray(1);
  if (point[0] !== 0x04) throw new Error("the certificate's key is not an EC point in uncompressed form");
  const size = (point.length - 1) / 2;
  const values = children(expect(element(signatureDer), TAG.sequence, "ECDSA signature"));
  if (values.length !== 2) throw new Error("the ECDSA signature is not the pair r and s");
  const raw = new Uint8Array(2 * size);
  values.forEach((node, i) => {
    const value = expect(node, TAG.integer, "ECDSA r and s").content;
    // DER puts a zero byte before a value whose top bit is set, and writes a small value shorter.
    const extra = value.length - size;
    if (value.subarray(0, Math.max(extra, 0)).some((byte) => byte !== 0)) {
      throw new Error("the ECDSA signature does not fit the certificate's curve");
    }
    raw.set(value.subarray(Math.max(extra, 0)), i * size + Math.max(-extra, 0));
  });
  return raw;
}

export function commonName(certificateDer) {
  const subject = expect(tbsFields(certificateDer)[4], TAG.sequence, "subject");
  for (const rdn of children(subject)) {
    for (const attribute of children(rdn)) {
      const [type, value] = children(attribute);
      if (isOid(type, OID.commonName)) return new TextDecoder().decode(value.content);
    }
  }
  return "";
}

// --- CMS SignedData -----------------------------------------------------------------------

const DIGESTS = [
  [OID.sha256, "SHA-256"],
  [OID.sha384, "SHA-384"],
];

// The one signer of a detached CMS signature: its digest algorithm as WebCrypto names it, its
// message digest, the signed attributes re-tagged as the SET that the signature covers, the
// signature value, and whether that is an ECDSA-Sig-Value rather than an RSA signature.
export function cmsSigner(cmsDer) {
  const contentInfo = children(expect(element(cmsDer), TAG.sequence, "ContentInfo"));
  const explicit = expect(contentInfo[1], TAG.context0, "SignedData");
  const signedData = children(expect(children(explicit)[0], TAG.sequence, "SignedData"));
  const signerInfos = expect(signedData.at(-1), TAG.set, "signerInfos");
  const signerInfo = children(expect(children(signerInfos)[0], TAG.sequence, "SignerInfo"));
  const [, , digestAlgorithm, signedAttrs, signatureAlgorithm, signature] = signerInfo;
  const digest = DIGESTS.find(([value]) => isOid(children(digestAlgorithm)[0], value))?.[1];
  if (!digest) throw new Error("the signature's digest is neither SHA-256 nor SHA-384");
  const algorithm = children(expect(signatureAlgorithm, TAG.sequence, "signature algorithm"))[0];
  const ecdsa = isOid(algorithm, OID.ecdsaWithSha256) || isOid(algorithm, OID.ecdsaWithSha384);
  if (!ecdsa && !isOid(algorithm, OID.rsaEncryption)) throw new Error("the signature's algorithm is none that the program signs with");
  expect(signedAttrs, TAG.context0, "signed attributes");
  let messageDigest = null;
  for (const attribute of children(signedAttrs)) {
    const [type, values] = children(attribute);
    if (isOid(type, OID.messageDigest)) messageDigest = expect(children(values)[0], TAG.octets, "messageDigest").content;
  }
  if (!messageDigest) throw new Error("the signature has no message digest");
  // The signature covers the attributes' DER with the SET tag, not the [0] they are sent under.
  const signed = signedAttrs.whole.slice();
  signed[0] = TAG.set;
  return { digest, messageDigest, signedAttributes: signed, signature: expect(signature, TAG.octets, "signature").content, ecdsa };
}
