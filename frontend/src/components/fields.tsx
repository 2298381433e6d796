import type { ComponentChildren, Ref } from "preact";
import type { Certificate } from "../envelope";
import { pinWarning, type PinState } from "../pinStatus";
import { texts } from "../texts";
import { visibleLine } from "../visible";
import { MessageLine } from "./layout";

interface CertificateSelectProps {
  certificates: Certificate[];
  serial: string;
  onChoose: (serial: string) => void;
  selectRef?: Ref<HTMLSelectElement>;
}

// Until the person picks one, the chosen serial is empty. Names are shown with their hidden
// characters marked, as everywhere a certificate is chosen. Enter in the list submits its form,
// as it does in the PIN field.
export function CertificateSelect({ certificates, serial, onChoose, selectRef }: CertificateSelectProps) {
  return (
    <select
      ref={selectRef}
      class="select"
      name="certificate"
      aria-label={texts.certificates}
      value={serial}
      onChange={(e) => onChoose(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key !== "Enter") return;
        e.preventDefault();
        e.currentTarget.form?.requestSubmit();
      }}
    >
      <option value="">{texts.chooseCertificate}</option>
      {certificates.map((c, i) => (
        <option key={`${i}:${c.SerialNumber}`} value={c.SerialNumber}>
          {visibleLine(c.CN)}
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
  inputRef?: Ref<HTMLInputElement>;
}

export const PasswordField = ({ name, label, value, onInput, placeholder = texts.pinPlaceholder, inputRef }: PasswordFieldProps) => (
  <label class="field">
    <span class="label">{label}</span>
    <input
      ref={inputRef}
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

// Where a PIN is asked: the warning while wrong tries count, or, for a locked token, its
// message in place of everything that would ask for the PIN, and what is left to do then
// (`whenLocked`).
export function PinGate({ state, whenLocked, children }: { state: PinState | null; whenLocked?: ComponentChildren; children: ComponentChildren }) {
  if (state?.status === "locked") {
    return (
      <>
        <MessageLine text={texts.pinLocked} />
        {whenLocked}
      </>
    );
  }
  const warning = pinWarning(state);
  return (
    <>
      {warning && (
        <p class="warning" role="alert">
          {warning}
        </p>
      )}
      {children}
    </>
  );
}

// The PIN fields, or, on a reader with a keypad, what tells the person to type there instead
// (`onReader`): the screen never takes a PIN the reader would ignore.
export function PinFields({ pinPad, onReader, children }: { pinPad: boolean; onReader: string; children: ComponentChildren }) {
  if (!pinPad) return <>{children}</>;
  return (
    <p class="notice reader" role="note">
      {onReader}
    </p>
  );
}
