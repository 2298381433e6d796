import { useMemo, useState } from "preact/hooks";
import { useHistoryState } from "wouter-preact/use-browser-location";
import { CertificateSelect, PasswordField, PinGate } from "../components/fields";
import { useCertificateChoice, useCertificateList, usePinStatus } from "../components/hooks";
import { MessageLine, Overlay, PageLayout } from "../components/layout";
import { DataPreview, Visible } from "../components/text";
import { formatSize, parseRequestInfo, type RequestInfo } from "../request";
import { leavePrompt, requestOf } from "../routes";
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

// The person leaves the prompt: the request waiting on it is told so, and the next one may show.
export const tellCancelled = () => emitToHost("runtime-api", JSON.stringify({ cancel: true }));
const cancel = () => {
  tellCancelled();
  leavePrompt();
};

// The service's request waits on this screen's answer; the screen itself checks nothing, the
// service answers the web page when the PIN or the certificate is missing.
export function PinPrompt({ title }: { title: string }) {
  const requestText = requestOf(useHistoryState());
  const request = useMemo(() => parseRequestInfo(requestText), [requestText]);
  const { certificates, message, loading } = useCertificateList();
  const { serial, setSerial, list, pin: pinField } = useCertificateChoice(certificates, loading);
  const { status } = usePinStatus();
  const [pin, setPin] = useState("");

  const submit = (e: Event) => {
    e.preventDefault();
    emitToHost("runtime-api", JSON.stringify({ pin, serialNumber: serial }));
    leavePrompt();
  };

  return (
    <PageLayout title={title} onBack={cancel}>
      {request && <RequestSummary request={request} />}
      <PinGate status={status}>
        <form class="form" onSubmit={submit}>
          <CertificateSelect certificates={certificates} serial={serial} onChoose={setSerial} selectRef={list} />
          <MessageLine text={message} />
          <PasswordField name="pin" label={texts.pinLabel} value={pin} onInput={setPin} inputRef={pinField} />
          <button type="submit" class="button">
            {texts.sign}
          </button>
        </form>
      </PinGate>
      {loading && <Overlay />}
    </PageLayout>
  );
}
