import { useState } from "preact/hooks";
import { useParams } from "wouter-preact";
import { PasswordField, PinGate } from "../components/fields";
import { useCall, useFocusOnShow, usePinStatus } from "../components/hooks";
import { MessageLine, Overlay, PageLayout } from "../components/layout";
import { outcomeOf } from "../envelope";
import { checkPinChange, type PinChangeFields } from "../pinChange";
import { routeTitle } from "../routes";
import { texts } from "../texts";

// Both the three fields and their three message lines start out empty.
const blank: PinChangeFields = { oldPin: "", newPin: "", confirmNewPin: "" };
const labels: ReadonlyArray<[keyof PinChangeFields, string]> = [
  ["oldPin", texts.oldPin],
  ["newPin", texts.newPin],
  ["confirmNewPin", texts.confirmNewPin],
];

type Result = { text: string; failed: boolean } | null;

export function PinChange() {
  const params = useParams<{ title: string }>();
  const call = useCall();
  const pinStatus = usePinStatus();
  const firstField = useFocusOnShow<HTMLInputElement>();
  const [fields, setFields] = useState(blank);
  const [messages, setMessages] = useState(blank);
  const [result, setResult] = useState<Result>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    const problem = checkPinChange(fields);
    setMessages(problem ? { ...blank, [problem.field]: problem.message } : blank);
    if (problem) return;
    setBusy(true);
    const outcome = outcomeOf(await call("ChangePin", fields.oldPin, fields.newPin));
    setBusy(false);
    if (outcome.kind === "failed") return setMessages({ ...blank, oldPin: texts.changeFailed });
    if (outcome.kind === "undecodable") return setResult({ text: texts.decodeFailed, failed: true });
    const { envelope } = outcome;
    const failed = envelope.status === "error";
    setResult({ text: failed ? envelope.error : String(envelope.result ?? ""), failed });
    if (envelope.status === "success") setFields(blank);
    if (failed) pinStatus.refresh();
  };

  return (
    <PageLayout title={routeTitle(params.title)}>
      <p class="notice">{texts.pinNotice}</p>
      {result && <MessageLine text={result.text} tone={result.failed ? "error" : "done-light"} />}
      <PinGate status={pinStatus.status}>
        <form class="form" onSubmit={submit}>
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
          <button type="submit" class="button" disabled={busy}>
            {texts.changeButton}
          </button>
        </form>
      </PinGate>
      {busy && <Overlay />}
    </PageLayout>
  );
}
