// Types of the web pages' client of the ORVEL Client signing service.

/** "127.0.0.1:59001", where the program listens unless started with another `-addr`. */
export const DEFAULT_ADDRESS: string;

/** "ws://127.0.0.1:59001/", the plain address there. */
export const DEFAULT_URL: string;

/** "orvel-client -trust-local-certificate": makes this user's browsers trust the program's loopback certificate. */
export const TRUST_COMMAND: string;

/** The "type" codes of the five requests. */
export const TYPE_CODES: Readonly<{
  signText: "e457cb50ed64bde0";
  signTemplate: "055a3cb74cc69e86";
  signAndEncrypt: "bb4702f31917793f";
  signPdf: "90b1e65ce10d2df8";
  signPdfAt: "mP8zopg3cXr1JCm6";
}>;

/** Binary input: the bytes themselves, or their standard base64 text (with padding). */
export type Binary = Uint8Array | ArrayBuffer | ArrayBufferView | Blob | string;

export interface RequestOptions {
  /**
   * "host:port" of the service; default {@link DEFAULT_ADDRESS}. The scheme follows the page: an
   * https page tries wss:// first and ws:// when the secure connection fails, any other page ws://.
   */
  address?: string;
  /** A whole WebSocket URL instead, scheme and all ("wss://127.0.0.1:59001/"); `address` is then unused. */
  url?: string;
  /** Aborting closes the connection: a request still queued for the PIN prompt is dropped. */
  signal?: AbortSignal;
  /** A WebSocket constructor for places without a global one (Node before 22, tests). */
  WebSocket?: new (url: string) => WebSocket;
}

/** Every base64 value below is standard base64 with padding. */
export interface TextSignature {
  /**
   * Wire name "signature", over the UTF-8 bytes of the data: RSA PKCS#1 v1.5 with SHA-256 for an
   * RSA certificate; for an EC one ECDSA as r‖s (64 bytes on P-256, 96 on P-384, 132 on P-521)
   * with SHA-256 on P-256 and SHA-384 on P-384 and P-521. {@link verifySignature} checks it.
   */
  signature: string;
  /** Wire name "certificate": DER of the signing certificate. */
  certificate: string;
}

export interface TemplateSignature extends TextSignature {
  /** Wire name "tobesigned": the JSON text that was signed, {"data","sn","keyID","timeStamp"}. */
  toBeSigned: string;
}

export interface EncryptedTemplate {
  /** Wire name "signature": the signature, as {@link TextSignature}'s, over the template JSON {"data","certificate","sn","keyID"}. */
  signature: string;
  /** Wire name "cipher": the template, AES-128-CBC with PKCS #7 padding. */
  cipher: string;
  /** Wire name "meta": IV (16 bytes) then AES key (16 bytes), RSA PKCS#1 v1.5 to the recipient. */
  meta: string;
}

export interface SignedPdf {
  /** Wire name "certificate": DER of the signing certificate. */
  certificate: string;
  /** Wire name "pdf": the signed document. {@link decodeBase64} gives its bytes. */
  pdf: string;
}

/** Names from the signing certificate's subject; a name the subject lacks is "". */
export interface Signer {
  /** Wire name "SN". */
  surname: string;
  /** Wire name "G". */
  givenName: string;
  /** Wire name "O". */
  organization: string;
  /** Wire name "OU". */
  organizationalUnit: string;
  /** Wire name "T". */
  title: string;
}

export interface PositionedPdf extends SignedPdf {
  /** Wire name "signer". */
  signer: Signer;
}

export interface StampPosition {
  /** Page number, counted from 1. */
  page: number;
  /** Lower-left corner in PDF points, from the page's lower-left corner. */
  x: number;
  y: number;
  /** Stamp size in points, above 0; the stamp is drawn at 2 pixels per point. */
  width: number;
  height: number;
  /** A PNG or JPEG drawn into the stamp (a seal, a hand-written signature). */
  image?: Binary;
}

export function signText(data: string, options?: RequestOptions): Promise<TextSignature>;
export function signTemplate(data: string, options?: RequestOptions): Promise<TemplateSignature>;
export function signAndEncrypt(
  data: string,
  recipientCertificate: Binary,
  options?: RequestOptions,
): Promise<EncryptedTemplate>;
export function signPdf(pdf: Binary, options?: RequestOptions): Promise<SignedPdf>;
export function signPdfAt(pdf: Binary, position: StampPosition, options?: RequestOptions): Promise<PositionedPdf>;

/**
 * Whether `signature` is the signature of `certificate`'s key over `data`, checked with WebCrypto:
 * RSA PKCS#1 v1.5 with SHA-256, or ECDSA (r‖s) with the hash of the key's curve, as the program
 * signs. Text `data` is checked as its UTF-8 bytes; the certificate and the signature are bytes,
 * or base64 as the replies give them. Rejects with a TypeError when the certificate cannot be
 * read or its key is of another kind, and where there is no WebCrypto (plain-http pages).
 */
export function verifySignature(
  certificate: Binary,
  signature: Binary,
  data: string | Uint8Array | ArrayBuffer | ArrayBufferView | Blob,
): Promise<boolean>;

/**
 * Opens a connection to the service and closes it unused. Call it from a button before the
 * first request: the browser asks for local network access then, and the page learns whether
 * the program can be reached at all. Resolves with the URL it reached (wss://… or ws://…).
 */
export function requestAccess(options?: RequestOptions): Promise<string>;

export type LocalNetworkAccessState = "granted" | "denied" | "prompt" | "unsupported";

/** The local network access permission of this site, without asking the person anything. */
export function localNetworkAccessState(): Promise<LocalNetworkAccessState>;

export function encodeBase64(bytes: Uint8Array): string;
export function decodeBase64(text: string): Uint8Array;

export class OrvelError extends Error {}

/** No connection: the program is not running, or it does not allow this page's origin. */
export class ServiceUnavailableError extends OrvelError {}

/** No connection, and the browser's local network access permission for the site is denied. */
export class LocalNetworkAccessDeniedError extends ServiceUnavailableError {}

/**
 * No connection from an https page: the browser refused ws:// (Safari does) and wss:// failed, because
 * the program's certificate is not trusted yet ({@link TRUST_COMMAND}) or the program is not running.
 */
export class LocalCertificateNotTrustedError extends ServiceUnavailableError {}

/** The service's {"status":"error","message":...}; `message` is its text, worded for the person. */
export class SigningError extends OrvelError {}

/** The person turned the request down on the program's PIN prompt. */
export class SigningCancelledError extends SigningError {}

/** A reply that is not one of the service's replies. */
export class ProtocolError extends OrvelError {
  /** The reply as received: its text, or the parsed value. */
  readonly reply: unknown;
}
