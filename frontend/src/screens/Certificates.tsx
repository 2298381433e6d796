import { useEffect, useState } from "preact/hooks";
import { PasswordField, PinFields, PinGate } from "../components/fields";
import { useCertificateList, useFocusOnShow, usePinState, useReaderCall, useWindowSize } from "../components/hooks";
import { Dialog, MessageLine, NavBar, Overlay } from "../components/layout";
import { Visible } from "../components/text";
import { messageOf, type Certificate } from "../envelope";
import { app } from "../methods";
import { texts } from "../texts";
import { visibleLine } from "../visible";
import { certificatesSize } from "../windowSize";

function DeleteDialog({ certificate, onDeleted, onClose }: { certificate: Certificate; onDeleted: () => void; onClose: () => void }) {
  const { call, giveUp } = useReaderCall();
  const pinState = usePinState();
  const { pinPad } = pinState;
  const pinField = useFocusOnShow<HTMLInputElement>(!pinPad);
  const submitButton = useFocusOnShow<HTMLButtonElement>(pinPad);
  const [pin, setPin] = useState("");
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);

  // On a reader with a keypad the PIN is typed there while the call runs, under the overlay
  // that says so.
  const remove = async (e: Event) => {
    e.preventDefault();
    if (!pinPad && pin === "") return setMessage(texts.enterPin);
    setBusy(true);
    const reply = await call(app.deleteCert(pinPad ? "" : pin, certificate.SerialNumber));
    setBusy(false);
    if (reply.kind === "done") {
      setMessage("");
      setPin("");
      onDeleted();
    } else {
      setMessage(messageOf(reply, () => texts.internalError));
      pinState.refresh();
    }
  };

  return (
    <Dialog size="narrow" label={texts.removeTitle} onClose={onClose}>
      <p class="notice">
        <Visible text={certificate.CN} layout="line" />
        {texts.removeNotice}
      </p>
      <PinGate state={pinState.state}>
        <form class="form" onSubmit={remove}>
          <PinFields pinPad={pinPad} onReader={texts.pinOnReader(texts.removeButton)}>
            <PasswordField name="pin" label={texts.pinLabel} value={pin} onInput={setPin} inputRef={pinField} />
          </PinFields>
          <MessageLine text={message} />
          <button ref={submitButton} type="submit" class="button" disabled={busy}>
            {texts.removeButton}
          </button>
        </form>
      </PinGate>
      {busy && (
        <Overlay
          text={pinPad ? texts.typeOnReader : undefined}
          onCancel={pinPad ? () => (giveUp(), setBusy(false)) : undefined}
        />
      )}
    </Dialog>
  );
}

// A name of any length keeps to its column: cut with "…", shown whole on hover.
const NameCell = ({ name }: { name: string }) => (
  <td class="cut" title={visibleLine(name)}>
    <Visible text={name} layout="line" />
  </td>
);

function CertificateTable({ certificates, onRemove }: { certificates: Certificate[]; onRemove: (c: Certificate) => void }) {
  return (
    <table class="table table-fixed">
      <colgroup>
        <col class="col-number" />
        <col />
        <col />
        <col class="col-date" />
        <col class="col-actions" />
      </colgroup>
      <thead>
        <tr>
          <th>#</th>
          <th>{texts.holder}</th>
          <th>{texts.issuer}</th>
          <th class="centred">{texts.validity}</th>
          <th class="centred">-</th>
        </tr>
      </thead>
      <tbody>
        {certificates.map((c, i) => (
          <tr key={`${i}:${c.SerialNumber}`}>
            <td>{i + 1}</td>
            <NameCell name={c.CN} />
            <NameCell name={c.IssuerCN} />
            <td class="centred cut">{c.ValidDate}</td>
            <td class="centred nowrap">
              <button type="button" class="link" onClick={() => app.openCert(c.Value)}>
                {texts.open}
              </button>
              {" / "}
              <button type="button" class="link" onClick={() => onRemove(c)}>
                {texts.remove}
              </button>
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function Certificates({ title }: { title: string }) {
  const { certificates, setCertificates, message, loading } = useCertificateList();
  const [deleting, setDeleting] = useState<Certificate | null>(null);

  useWindowSize(certificatesSize);
  // A dialog for a row that may no longer be there is closed whenever the list changes.
  useEffect(() => setDeleting(null), [certificates]);

  const removeDeleted = (serial: string) => setCertificates((list) => list.filter((c) => c.SerialNumber !== serial));

  return (
    <div class="page page-fixed">
      <NavBar title={title} />
      <main class="certificates">
        <div class="frame">
          {certificates.length > 0 && <CertificateTable certificates={certificates} onRemove={setDeleting} />}
          <MessageLine text={message} />
        </div>
      </main>
      {deleting && (
        <DeleteDialog
          certificate={deleting}
          onDeleted={() => removeDeleted(deleting.SerialNumber)}
          onClose={() => setDeleting(null)}
        />
      )}
      {loading && <Overlay />}
    </div>
  );
}
