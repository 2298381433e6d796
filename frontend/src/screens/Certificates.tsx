import { useEffect, useState } from "preact/hooks";
import { PasswordField } from "../components/fields";
import { useCall, useCertificateList } from "../components/hooks";
import { Dialog, MessageLine, NavBar, Overlay } from "../components/layout";
import { outcomeOf, messageOf, succeeded, type Certificate } from "../envelope";
import { callApp, setWindowSize } from "../shell";
import { texts } from "../texts";
import { certificatesSize } from "../windowSize";

function DeleteDialog({ certificate, onDeleted, onClose }: { certificate: Certificate; onDeleted: () => void; onClose: () => void }) {
  const call = useCall();
  const [pin, setPin] = useState("");
  const [message, setMessage] = useState("");

  const remove = async () => {
    if (pin === "") return setMessage(texts.enterPin);
    const outcome = outcomeOf(await call("DeleteCert", pin, certificate.SerialNumber));
    if (outcome.kind === "answered" && succeeded(outcome.envelope)) {
      setMessage("");
      setPin("");
      onDeleted();
    } else {
      setMessage(messageOf(outcome, () => texts.internalError));
    }
  };

  return (
    <Dialog size="narrow" onClose={onClose}>
      <p class="notice">
        {certificate.CN}
        {texts.removeNotice}
      </p>
      <PasswordField name="pin" label={texts.pinLabel} value={pin} onInput={setPin} />
      <MessageLine text={message} />
      <button type="button" class="button" onClick={remove}>
        {texts.removeButton}
      </button>
    </Dialog>
  );
}

function CertificateTable({ certificates, onRemove }: { certificates: Certificate[]; onRemove: (c: Certificate) => void }) {
  return (
    <table class="table">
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
            <td>{c.CN}</td>
            <td>{c.IssuerCN}</td>
            <td class="centred">{c.ValidDate}</td>
            <td class="centred nowrap">
              {/* The preview runs outside the page; how it ends tells the page nothing. */}
              <button type="button" class="link" onClick={() => void callApp("OpenCert", c.Value)}>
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

  useEffect(() => setWindowSize(certificatesSize(screen)), []);
  // A dialog for a row that may no longer be there is closed whenever the list changes.
  useEffect(() => setDeleting(null), [certificates]);

  const removeDeleted = (serial: string) => setCertificates((list) => list.filter((c) => c.SerialNumber !== serial));

  return (
    <div class="page">
      <NavBar />
      <div class="certificates">
        <div class="frame">
          {certificates.length > 0 && <CertificateTable certificates={certificates} onRemove={setDeleting} />}
          <MessageLine text={message} />
        </div>
      </div>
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
