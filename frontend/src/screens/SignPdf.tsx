import { useState } from "preact/hooks";
import { useParams } from "wouter-preact";
import { CertificateSelect, PasswordField } from "../components/fields";
import { useCall, useCertificateList } from "../components/hooks";
import { Dialog, MessageLine, Overlay, PageLayout } from "../components/layout";
import { PdfFileIcon } from "../components/icons";
import { outcomeOf, messageOf, succeeded } from "../envelope";
import { routeTitle } from "../routes";
import { texts } from "../texts";

interface SignRequest {
  path: string;
  pin: string;
  serial: string;
}

function SignDialog({ path, onSign, onClose }: { path: string; onSign: (r: SignRequest) => void; onClose: () => void }) {
  const { certificates, message: fetchMessage, loading } = useCertificateList();
  const [serial, setSerial] = useState("");
  const [pin, setPin] = useState("");
  const [message, setMessage] = useState("");

  const sign = () => (pin === "" ? setMessage(texts.enterPin) : onSign({ path, pin, serial }));

  return (
    <Dialog size="wide" onClose={onClose}>
      <CertificateSelect certificates={certificates} onChoose={setSerial} />
      <MessageLine text={message} />
      <p class="notice">
        {path}
        {texts.signNotice}
      </p>
      <PasswordField name="pin" label={texts.pinLabel} value={pin} onInput={setPin} />
      <MessageLine text={fetchMessage} />
      <button type="button" class="button" onClick={sign}>
        {texts.sign}
      </button>
      {loading && <Overlay />}
    </Dialog>
  );
}

export function SignPdf() {
  const params = useParams<{ title: string }>();
  const call = useCall();
  const [message, setMessage] = useState("");
  const [success, setSuccess] = useState("");
  const [dialogPath, setDialogPath] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const chooseFile = async () => {
    const outcome = outcomeOf(await call("OpenPdfFile"));
    if (outcome.kind === "answered" && succeeded(outcome.envelope)) {
      setMessage("");
      setDialogPath(String(outcome.envelope.result ?? ""));
    } else {
      setMessage(messageOf(outcome, (reason) => reason));
    }
  };

  const sign = async ({ path, pin, serial }: SignRequest) => {
    setDialogPath(null);
    setBusy(true);
    const outcome = outcomeOf(await call("SignPdfFile", path, pin, serial));
    setBusy(false);
    if (outcome.kind === "answered" && succeeded(outcome.envelope)) setSuccess(String(outcome.envelope.result ?? ""));
    else setMessage(messageOf(outcome, () => ""));
  };

  return (
    <PageLayout title={routeTitle(params.title)}>
      <div class="file-row">
        <label class="field">
          <span class="label">{texts.fileType}</span>
          <select class="select" disabled>
            <option>{texts.adobePdf}</option>
          </select>
        </label>
        <div class="field file-field">
          <span class="label">{texts.file}</span>
          <button type="button" class="file-button" aria-label={texts.file} onClick={chooseFile}>
            <PdfFileIcon />
          </button>
        </div>
      </div>
      <MessageLine text={message} />
      <MessageLine text={success} tone="done" />
      {dialogPath !== null && <SignDialog path={dialogPath} onSign={sign} onClose={() => setDialogPath(null)} />}
      {busy && <Overlay />}
    </PageLayout>
  );
}
