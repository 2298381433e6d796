import { useMemo, useState } from "preact/hooks";
import { useHistoryState } from "wouter-preact/use-browser-location";
import { useParams } from "wouter-preact";
import { CertificateSelect, PasswordField } from "../components/fields";
import { useCertificateList } from "../components/hooks";
import { MessageLine, Overlay, PageLayout } from "../components/layout";
import { formatSize, parseRequestInfo, type RequestInfo } from "../request";
import { goHome, requestOf, routeTitle } from "../routes";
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

// Who asks and for what, shown as plain text: the page never trusts it as markup.
function RequestSummary({ request }: { request: RequestInfo }) {
  return (
    <section class="request">
      {requestDetails(request).map(([label, value]) => (
        <p key={label} class="request-row">
          <span class="label">{label}</span> <span class="request-value">{value}</span>
        </p>
      ))}
      {"preview" in request && (
        <>
          <span class="label">{texts.requestContent}</span>
          <p class="request-preview">{request.preview}</p>
        </>
      )}
    </section>
  );
}

// The service's request waits on this screen's answer; the screen itself checks nothing, the
// service answers the web page when the PIN or the certificate is missing.
export function PinPrompt() {
  const params = useParams<{ title: string }>();
  const requestText = requestOf(useHistoryState());
  const request = useMemo(() => parseRequestInfo(requestText), [requestText]);
  const { certificates, message, loading } = useCertificateList();
  const [serialNumber, setSerialNumber] = useState("");
  const [pin, setPin] = useState("");

  const submit = (e: Event) => {
    e.preventDefault();
    emitToHost("runtime-api", JSON.stringify({ pin, serialNumber }));
    goHome();
  };

  return (
    <PageLayout title={routeTitle(params.title)}>
      {request && <RequestSummary request={request} />}
      <CertificateSelect certificates={certificates} onChoose={setSerialNumber} />
      <MessageLine text={message} />
      <form class="form" onSubmit={submit}>
        <PasswordField name="pin" label={texts.pinLabel} value={pin} onInput={setPin} />
        <button type="submit" class="button">
          {texts.sign}
        </button>
      </form>
      {loading && <Overlay />}
    </PageLayout>
  );
}
