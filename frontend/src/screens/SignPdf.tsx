import { useState } from "preact/hooks";
import { CertificateSelect, PasswordField, PinFields, PinGate } from "../components/fields";
import { useCall, useCertificateChoice, useCertificateList, usePinState, useReaderCall } from "../components/hooks";
import { Dialog, MessageLine, Overlay, PageLayout } from "../components/layout";
import { PdfFileIcon } from "../components/icons";
import { Visible } from "../components/text";
import { messageOf } from "../envelope";
import { app } from "../methods";
import { texts } from "../texts";

interface SignRequest {
  path: string;
  pin: string;
  serial: string;
  // The PIN is typed on the reader's keypad while the signing runs.
  pinPad: boolean;
}

function SignDialog({ path, onSign, onClose }: { path: string; onSign: (r: SignRequest) => void; onClose: () => void }) {
  const { certificates, message: fetchMessage, loading } = useCertificateList();
  const { state, pinPad } = usePinState();
  const { serial, setSerial, list, pin: pinField, submit } = useCertificateChoice(certificates, { ready: !loading, pinPad });
  const [pin, setPin] = useState("");
  const [message, setMessage] = useState("");

  const sign = (e: Event) => {
    e.preventDefault();
    if (!pinPad && pin === "") setMessage(texts.enterPin);
    else onSign({ path, pin: pinPad ? "" : pin, serial, pinPad });
  };

  return (
    <Dialog size="wide" label={texts.signature} onClose={onClose}>
      <form class="form" onSubmit={sign}>
        <CertificateSelect certificates={certificates} serial={serial} onChoose={setSerial} selectRef={list} />
        <MessageLine text={message} />
        <p class="notice">
          <Visible text={path} layout="line" />
          {texts.signNotice}
        </p>
        <PinGate state={state}>
          <PinFields pinPad={pinPad} onReader={texts.pinOnReader(texts.sign)}>
            <PasswordField name="pin" label={texts.pinLabel} value={pin} onInput={setPin} inputRef={pinField} />
          </PinFields>
          <MessageLine text={fetchMessage} />
          <button ref={submit} type="submit" class="button">
            {texts.sign}
          </button>
        </PinGate>
      </form>
      {loading && <Overlay />}
    </Dialog>
  );
}

// The success text, then the line naming where the signed copy went.
function SignedCopy({ result }: { result: string }) {
  const [text, ...rest] = result.split("\n");
  const path = rest.join("\n");
  return (
    <div class="message message-done" role="status">
      <p class="message-line">{text}</p>
      {path && (
        <p class="message-line path">
          <Visible text={path} layout="line" />
        </p>
      )}
    </div>
  );
}

export function SignPdf({ title }: { title: string }) {
  const call = useCall();
  const reader = useReaderCall();
  const [message, setMessage] = useState("");
  const [success, setSuccess] = useState("");
  const [dialogPath, setDialogPath] = useState<string | null>(null);
  // While the signing runs: whether the person types the PIN on the reader meanwhile.
  const [busy, setBusy] = useState<{ pinPad: boolean } | null>(null);

  const chooseFile = async () => {
    const reply = await call(app.openPdfFile());
    if (reply.kind === "done") {
      setMessage("");
      setDialogPath(reply.result);
    } else {
      setMessage(messageOf(reply, (reason) => reason));
    }
  };

  const sign = async ({ path, pin, serial, pinPad }: SignRequest) => {
    setDialogPath(null);
    setBusy({ pinPad });
    const reply = await reader.call(app.signPdfFile(path, pin, serial));
    setBusy(null);
    if (reply.kind === "done") setSuccess(reply.result);
    else setMessage(messageOf(reply, () => ""));
  };

  return (
    <PageLayout title={title}>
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
      {success && <SignedCopy result={success} />}
      {dialogPath !== null && <SignDialog path={dialogPath} onSign={sign} onClose={() => setDialogPath(null)} />}
      {busy && (
        <Overlay
          text={busy.pinPad ? texts.typeOnReader : undefined}
          onCancel={busy.pinPad ? () => (reader.giveUp(), setBusy(null)) : undefined}
        />
      )}
    </PageLayout>
  );
}
