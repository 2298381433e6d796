import { useState } from "preact/hooks";
import { PasswordField, PinFields, PinGate } from "../components/fields";
import { useFocusOnShow, usePinState, useReaderCall } from "../components/hooks";
import { MessageLine, Overlay, PageLayout } from "../components/layout";
import { messageOf } from "../envelope";
import { shortenKey } from "../keys";
import { app } from "../methods";
import { texts } from "../texts";

const KeyTable = ({ keys }: { keys: string[] }) => (
  <table class="table">
    <thead>
      <tr>
        <th>#</th>
        <th>{texts.key}</th>
      </tr>
    </thead>
    <tbody>
      {keys.map((key, i) => (
        <tr key={i}>
          <td>{i + 1}</td>
          <td class="mono">{shortenKey(key)}</td>
        </tr>
      ))}
    </tbody>
  </table>
);

export function Keys({ title }: { title: string }) {
  const { call, giveUp } = useReaderCall();
  const pinState = usePinState();
  const { pinPad } = pinState;
  const pinField = useFocusOnShow<HTMLInputElement>(!pinPad);
  const submitButton = useFocusOnShow<HTMLButtonElement>(pinPad);
  const [pin, setPin] = useState("");
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState(false);
  const [keys, setKeys] = useState<string[]>([]);

  // On a reader with a keypad the PIN is typed there while the call runs.
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!pinPad && pin === "") return setMessage(texts.enterPin);
    setMessage("");
    setBusy(true);
    const reply = await call(app.getKeys(pinPad ? "" : pin));
    setBusy(false);
    if (reply.kind === "done") {
      setKeys(reply.result);
    } else {
      // A call that broke off leaves the form as it was, without a message.
      setMessage(messageOf(reply, () => ""));
      pinState.refresh();
    }
  };

  return (
    <PageLayout title={title}>
      {keys.length > 0 ? (
        <KeyTable keys={keys} />
      ) : (
        <PinGate state={pinState.state}>
          <form class="form" onSubmit={submit}>
            <PinFields pinPad={pinPad} onReader={texts.pinOnReader(texts.next)}>
              <PasswordField name="pin" label={texts.pinLabel} value={pin} onInput={setPin} inputRef={pinField} />
            </PinFields>
            <MessageLine text={message} />
            <button ref={submitButton} type="submit" class="button" disabled={busy}>
              {texts.next}
            </button>
          </form>
        </PinGate>
      )}
      {busy && (
        <Overlay
          text={pinPad ? texts.typeOnReader : undefined}
          onCancel={pinPad ? () => (giveUp(), setBusy(false)) : undefined}
        />
      )}
    </PageLayout>
  );
}
