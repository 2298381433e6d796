import type { Certificate } from "../envelope";
import { texts } from "../texts";

// Until the person picks one, the chosen serial is empty.
export function CertificateSelect({ certificates, onChoose }: { certificates: Certificate[]; onChoose: (serial: string) => void }) {
  return (
    <select class="select" name="certificate" onChange={(e) => onChoose(e.currentTarget.value)}>
      <option value="">{texts.chooseCertificate}</option>
      {certificates.map((c, i) => (
        <option key={`${i}:${c.SerialNumber}`} value={c.SerialNumber}>
          {c.CN}
        </option>
      ))}
    </select>
  );
}

interface PasswordFieldProps {
  name: string;
  label: string;
  value: string;
  onInput: (value: string) => void;
  placeholder?: string;
}

export const PasswordField = ({ name, label, value, onInput, placeholder = texts.pinPlaceholder }: PasswordFieldProps) => (
  <label class="field">
    <span class="label">{label}</span>
    <input
      class="input"
      type="password"
      name={name}
      autocomplete="off"
      placeholder={placeholder}
      value={value}
      onInput={(e) => onInput(e.currentTarget.value)}
    />
  </label>
);
