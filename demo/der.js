// Just enough DER to hand WebCrypto what it checks: a certificate's public key and common name,
// and the signer's parts of a PDF signature's CMS. Every read stays inside its element.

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

const TAG = { sequence: 0x30, set: 0x31, oid: 0x06, octets: 0x04, context0: 0xa0 };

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

// SubjectPublicKeyInfo, as WebCrypto's "spki" import takes it.
export function publicKeyInfo(certificateDer) {
  return expect(tbsFields(certificateDer)[5], TAG.sequence, "subjectPublicKeyInfo").whole;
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

// The one signer of a detached CMS signature: its SHA-256 message digest, the signed attributes
// re-tagged as the SET that the signature covers, and the signature value.
export function cmsSigner(cmsDer) {
  const contentInfo = children(expect(element(cmsDer), TAG.sequence, "ContentInfo"));
  const explicit = expect(contentInfo[1], TAG.context0, "SignedData");
  const signedData = children(expect(children(explicit)[0], TAG.sequence, "SignedData"));
  const signerInfos = expect(signedData.at(-1), TAG.set, "signerInfos");
  const signerInfo = children(expect(children(signerInfos)[0], TAG.sequence, "SignerInfo"));
  const [, , digestAlgorithm, signedAttrs, , signature] = signerInfo;
  if (!isOid(children(digestAlgorithm)[0], OID.sha256)) throw new Error("the signature's digest is not SHA-256");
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
  return { messageDigest, signedAttributes: signed, signature: expect(signature, TAG.octets, "signature").content };
}
