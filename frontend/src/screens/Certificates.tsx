import { useEffect, useState } from "preact/hooks";
import { PasswordField, PinGate } from "../components/fields";
import { useCall, useCertificateList, useFocusOnShow, usePinStatus, useWindowSize } from "../components/hooks";
import { Dialog, MessageLine, NavBar, Overlay } from "../components/layout";
import { Visible } from "../components/text";
import { messageOf, type Certificate } from "../envelope";
import { app } from "../methods";
import { texts } from "../texts";
import { visibleLine } from "../visible";
import { certificatesSize } from "../windowSize";

function DeleteDialog({ certificate, onDeleted, onClose }: { certificate: Certificate; onDeleted: () => void; onClose: () => void }) {
  const call = useCall();
  const pinStatus = usePinStatus();
  const pinField = useFocusOnShow<HTMLInputElement>();
  const [pin, setPin] = useState("");
  const [message, setMessage] = useState("");

  const remove = async (e: Event) => {
    e.preventDefault();
    if (pin === "") return setMessage(texts.enterPin);
    const reply = await call(app.deleteCert(pin, certificate.SerialNumber));
    if (reply.kind === "done") {
      setMessage("");
      setPin("");
      onDeleted();
    } else {
      setMessage(messageOf(reply, () => texts.internalError));
      pinStatus.refresh();
    }
  };

  return (
    <Dialog size="narrow" label={texts.removeTitle} onClose={onClose}>
      <p class="notice">
        <Visible text={certificate.CN} layout="line" />
        {texts.removeNotice}
      </p>
      <PinGate status={pinStatus.status}>
        <form class="form" onSubmit={remove}>
          <PasswordField name="pin" label={texts.pinLabel} value={pin} onInput={setPin} inputRef={pinField} />
          <MessageLine text={message} />
          <button type="submit" class="button">
            {texts.removeButton}
          </button>
        </form>
      </PinGate>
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

export function Certificates() {
  const { certificates, setCertificates, message, loading } = useCertificateList();
  const [deleting, setDeleting] = useState<Certificate | null>(null);

  useWindowSize(certificatesSize);
  // A dialog for a row that may no longer be there is closed whenever the list changes.
  useEffect(() => setDeleting(null), [certificates]);

  const removeDeleted = (serial: string) => setCertificates((list) => list.filter((c) => c.SerialNumber !== serial));

  return (
    <div class="page page-fixed">
      <NavBar />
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
