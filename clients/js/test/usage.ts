// Compiled against index.d.ts only: the calls a page makes, as the integrator's guide shows them.
import {
  LocalCertificateNotTrustedError,
  LocalNetworkAccessDeniedError,
  ProtocolError,
  ServiceUnavailableError,
  SigningCancelledError,
  SigningError,
  TRUST_COMMAND,
  decodeBase64,
  localNetworkAccessState,
  requestAccess,
  signAndEncrypt,
  signPdf,
  signPdfAt,
  signTemplate,
  signText,
  verifySignature,
  type LocalNetworkAccessState,
  type PositionedPdf,
} from "../index.js";

export async function page(file: File, seal: Blob, recipient: string): Promise<void> {
  const controller = new AbortController();
  const options = { url: "ws://127.0.0.1:59001/", signal: controller.signal };

  const state: LocalNetworkAccessState = await localNetworkAccessState();
  if (state === "prompt") await requestAccess(options);
  const reached: string = await requestAccess({ address: "127.0.0.1:59001" });
  void reached;

  const one: { signature: string; certificate: string } = await signText("hello", options);
  const genuine: boolean = await verifySignature(one.certificate, one.signature, "hello");
  const overBytes: boolean = await verifySignature(decodeBase64(one.certificate), decodeBase64(one.signature), new Uint8Array(8));
  const two: string = (await signTemplate("order 7")).toBeSigned;
  const three: string = (await signAndEncrypt("secret", recipient, options)).meta;
  const signed: Uint8Array = decodeBase64((await signPdf(file)).pdf);
  const stamped: PositionedPdf = await signPdfAt(await file.arrayBuffer(), {
    page: 1,
    x: 72,
    y: 72,
    width: 150,
    height: 60,
    image: seal,
  });
  const title: string = stamped.signer.title;
  void [one, genuine, overBytes, two, three, signed, title];

  try {
    await signPdf(new Uint8Array(signed), { signal: AbortSignal.timeout(600_000) });
  } catch (error) {
    if (error instanceof LocalNetworkAccessDeniedError) return;
    if (error instanceof LocalCertificateNotTrustedError) console.info(`run ${TRUST_COMMAND}`);
    if (error instanceof ServiceUnavailableError) return;
    if (error instanceof SigningCancelledError) return;
    if (error instanceof SigningError) throw new Error(error.message);
    if (error instanceof ProtocolError) console.error(error.reply);
  }
}
