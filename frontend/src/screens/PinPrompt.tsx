import { useMemo, useState } from "preact/hooks";
import { useHistoryState } from "wouter-preact/use-browser-location";
import { CertificateSelect, PasswordField, PinFields, PinGate } from "../components/fields";
import { useCertificateChoice, useFocusOnShow } from "../components/hooks";
import { MessageLine, PageLayout } from "../components/layout";
import { DataPreview, Visible } from "../components/text";
import { formatSize, parsePromptEvent, promptAnswer, type PromptToken, type RequestInfo } from "../request";
import { leavePrompt, promptStage, requestOf, waitForTheReader, waitsForTheReader, type PromptStage } from "../routes";
import { emitToHost } from "../shell";
import { texts } from "../texts";

function requestDetails(request: RequestInfo): Array<[label: string, value: string]> {
  const rows: Array<[string, string]> = [
    [texts.requestFrom, request.origin],
    [texts.requestKind, texts.kindNames[request.kind]],
  ];
  if ("preview" in request) return rows;
  const pages = request.pages === null ? texts.pagesUnknown : String(request.pages);
  return [...rows, [texts.requestSize, formatSize(request.size)], [texts.requestPages, pages]];
}

// Who asks and for what, shown as plain text with its hidden characters marked: the page never
// trusts it as markup, nor lets it reorder itself.
function RequestSummary({ request }: { request: RequestInfo }) {
  return (
    <section class="request">
      {requestDetails(request).map(([label, value]) => (
        <p key={label} class="request-row">
          <span class="label">{label}</span>{" "}
          <span class="request-value">
            <Visible text={value} layout="line" />
          </span>
        </p>
      ))}
      {"preview" in request && (
        <>
          <span class="label" id="request-content">
            {texts.requestContent}
          </span>
          <DataPreview preview={request.preview} length={request.length} labelId="request-content" />
        </>
      )}
    </section>
  );
}

// The person leaves the prompt: the request waiting on it is told so, and the next one may
// show. Once the answer is given and the reader's keypad waits, it is that wait the person
// gives up.
export const tellLeft = (left: PromptStage) =>
  left === "reader" ? emitToHost("pinPadCancel") : emitToHost("runtime-api", JSON.stringify({ cancel: true }));
const cancel = () => {
  tellLeft(promptStage());
  leavePrompt();
};

// The certificates and the PIN state come with the request: the token is the request's until
// the answer, and the screen calls nothing on it. On a reader with a keypad the prompt stays
// after the answer, waiting for the reader.
function PromptForm({ token }: { token: Exclude<PromptToken, { error: string }> }) {
  const { certificates, state } = token;
  const { serial, setSerial, list, pin: pinField, submit: submitButton } = useCertificateChoice(certificates, {
    ready: true,
    pinPad: state.pinPad,
  });
  const [pin, setPin] = useState("");

  const submit = (e: Event) => {
    e.preventDefault();
    const { answer, waitsForReader } = promptAnswer(state, pin, serial);
    emitToHost("runtime-api", answer);
    if (waitsForReader) waitForTheReader();
    else leavePrompt();
  };

  return (
    <PinGate state={state} whenLocked={<CancelButton />}>
      <form class="form" onSubmit={submit}>
        <CertificateSelect certificates={certificates} serial={serial} onChoose={setSerial} selectRef={list} />
        <MessageLine text={certificates.length === 0 ? texts.noCertificates : ""} />
        <PinFields pinPad={state.pinPad} onReader={texts.pinOnReader(texts.sign)}>
          <PasswordField name="pin" label={texts.pinLabel} value={pin} onInput={setPin} inputRef={pinField} />
        </PinFields>
        <button ref={submitButton} type="submit" class="button">
          {texts.sign}
        </button>
      </form>
    </PinGate>
  );
}

// Where the prompt leaves nothing else to do: the button, like Back or Escape, gives up, and has
// the keyboard.
function CancelButton() {
  const cancelButton = useFocusOnShow<HTMLButtonElement>();
  return (
    <button ref={cancelButton} type="button" class="button" onClick={cancel}>
      {texts.cancel}
    </button>
  );
}

// The answer is given and the person types the PIN on the reader, until the host says the login
// ended.
const ReaderWait = () => (
  <div class="form">
    <p class="notice reader" role="note">
      {texts.typeOnReader}
    </p>
    <p class="waiting" role="status">
      {texts.waitingForReader}
    </p>
    <CancelButton />
  </div>
);

// The service's request waits on this screen's answer; the screen itself checks nothing, the
// service answers the web page when the PIN or the certificate is missing. A token that could
// not be read, or a locked PIN, leaves nothing to answer: only why, and the way back.
export function PinPrompt() {
  const entry = useHistoryState();
  const requestText = requestOf(entry);
  const { request, token } = useMemo(() => parsePromptEvent(requestText), [requestText]);

  return (
    <PageLayout title="" onBack={cancel}>
      {request && <RequestSummary request={request} />}
      {"error" in token ? (
        <>
          <MessageLine text={token.error} />
          <CancelButton />
        </>
      ) : waitsForTheReader(entry) ? (
        <ReaderWait />
      ) : (
        <PromptForm token={token} />
      )}
    </PageLayout>
  );
}
