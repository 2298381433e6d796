// The host's bound methods, each named here once, with its arguments in the host's order and
// its answer read into what the screens use. None of the promises rejects: a call that broke
// off is part of the reply.
import { certificateList, replyOf, textResult, type CertificateList, type Reply } from "./envelope";
import { pinStateOf, type PinState } from "./pinStatus";
import { callApp } from "./shell";
import { readReport, type SignatureReport } from "./signatures";

const keyList = (result: unknown) => (Array.isArray(result) ? result.map(String) : []);
const nothing = () => null;

export const app = {
  getCerts: (): Promise<CertificateList> => callApp("GetCerts").then(certificateList),
  // The system's certificate preview runs outside the page; how it ends tells the page nothing.
  openCert: (value: string): void => void callApp("OpenCert", value),
  deleteCert: (pin: string, serial: string): Promise<Reply<null>> =>
    callApp("DeleteCert", pin, serial).then((answer) => replyOf(answer, nothing)),
  // The public keys' moduli, in hex.
  getKeys: (pin: string): Promise<Reply<string[]>> => callApp("GetKeys", pin).then((answer) => replyOf(answer, keyList)),
  getPinStatus: (): Promise<PinState | null> => callApp("GetPinStatus").then(pinStateOf),
  // The host's text telling that the PIN changed.
  changePin: (oldPin: string, newPin: string): Promise<Reply<string>> =>
    callApp("ChangePin", oldPin, newPin).then((answer) => replyOf(answer, textResult)),
  // The chosen file's path; a closed file dialog is an error without a text.
  openPdfFile: (): Promise<Reply<string>> => callApp("OpenPdfFile").then((answer) => replyOf(answer, textResult)),
  // The host's success text, then a line naming where the signed copy went.
  signPdfFile: (path: string, pin: string, serial: string): Promise<Reply<string>> =>
    callApp("SignPdfFile", path, pin, serial).then((answer) => replyOf(answer, textResult)),
  // The report on the document's signatures; none when the result is no report.
  checkSignatures: (path: string): Promise<Reply<SignatureReport | null>> =>
    callApp("CheckSignatures", path).then((answer) => replyOf(answer, readReport)),
};
