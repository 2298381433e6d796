import { useState } from "preact/hooks";
import { PasswordField, PinFields, PinGate } from "../components/fields";
import { useFocusOnShow, usePinState, useReaderCall } from "../components/hooks";
import { MessageLine, Overlay, PageLayout } from "../components/layout";
import { textResult } from "../envelope";
import { app } from "../methods";
import { checkPinChange, type PinChangeFields } from "../pinChange";
import { texts } from "../texts";

// Both the three fields and their three message lines start out empty.
const blank: PinChangeFields = { oldPin: "", newPin: "", confirmNewPin: "" };
const labels: ReadonlyArray<[keyof PinChangeFields, string]> = [
  ["oldPin", texts.oldPin],
  ["newPin", texts.newPin],
  ["confirmNewPin", texts.confirmNewPin],
];

type Result = { text: string; failed: boolean } | null;

export function PinChange({ title }: { title: string }) {
  const { call, giveUp } = useReaderCall();
  const pinState = usePinState();
  const { pinPad } = pinState;
  const firstField = useFocusOnShow<HTMLInputElement>(!pinPad);
  const submitButton = useFocusOnShow<HTMLButtonElement>(pinPad);
  const [fields, setFields] = useState(blank);
  const [messages, setMessages] = useState(blank);
  const [result, setResult] = useState<Result>(null);
  const [busy, setBusy] = useState(false);

  // On a reader with a keypad both PINs are typed there while the call runs: nothing to check
  // here, and nothing to send.
  const submit = async (e: Event) => {
    e.preventDefault();
    const problem = pinPad ? null : checkPinChange(fields);
    setMessages(problem ? { ...blank, [problem.field]: problem.message } : blank);
    if (problem) return;
    setBusy(true);
    const reply = await call(pinPad ? app.changePin("", "") : app.changePin(fields.oldPin, fields.newPin));
    setBusy(false);
    // Beside the current PIN's field, or, with none on the screen, above the form.
    if (reply.kind === "failed") {
      return pinPad ? setResult({ text: texts.changeFailed, failed: true }) : setMessages({ ...blank, oldPin: texts.changeFailed });
    }
    if (reply.kind === "undecodable") return setResult({ text: texts.decodeFailed, failed: true });
    if (reply.kind === "done") {
      setResult({ text: reply.result, failed: false });
      return setFields(blank);
    }
    // The host's refusal is "error"; any other status this page does not know shows its result
    // as a success's would, but keeps the fields.
    const { envelope } = reply;
    const failed = envelope.status === "error";
    setResult({ text: failed ? envelope.error : textResult(envelope.result), failed });
    if (failed) pinState.refresh();
  };

  return (
    <PageLayout title={title}>
      <p class="notice">{texts.pinNotice}</p>
      {result && <MessageLine text={result.text} tone={result.failed ? "error" : "done-light"} />}
      <PinGate state={pinState.state}>
        <form class="form" onSubmit={submit}>
          <PinFields pinPad={pinPad} onReader={texts.pinsOnReader(texts.changeButton.trim())}>
            {labels.map(([name, label]) => (
              <div key={name}>
                <PasswordField
                  name={name}
                  label={label}
                  value={fields[name]}
                  placeholder={texts.newPinPlaceholder}
                  onInput={(value) => setFields((f) => ({ ...f, [name]: value }))}
                  inputRef={name === "oldPin" ? firstField : undefined}
                />
                <MessageLine text={messages[name]} tone="field" />
              </div>
            ))}
          </PinFields>
          <button ref={submitButton} type="submit" class="button" disabled={busy}>
            {texts.changeButton}
          </button>
        </form>
      </PinGate>
      {busy && (
        <Overlay
          text={pinPad ? texts.typeOnReader : undefined}
          onCancel={pinPad ? () => (giveUp(), setBusy(false)) : undefined}
        />
      )}
    </PageLayout>
  );
}
