import { useEffect, useRef, useState } from "preact/hooks";
import { useCall, useFocusOnShow } from "../components/hooks";
import { MessageLine, Overlay, PageLayout } from "../components/layout";
import { PdfFileIcon } from "../components/icons";
import { Visible } from "../components/text";
import { messageOf } from "../envelope";
import { app } from "../methods";
import { droppedFileOf } from "../routes";
import { onHostEvent } from "../shell";
import { factsOf, isKnownProblem, problemWords, verdictOf, type Problem, type Signature, type SignatureReport } from "../signatures";
import { texts } from "../texts";

// The Mongolian words lead; the checker's English sentence, which names what the case adds (a
// certificate, an object, a byte count), is one step away. For a code this page does not know
// those are the only specific words, so they show at once.
function ProblemItem({ problem }: { problem: Problem }) {
  const known = isKnownProblem(problem.code);
  return (
    <li class="problem">
      <span class="problem-words">{problemWords(problem.code)}</span>
      {problem.text && (
        <details class="problem-detail" open={!known}>
          <summary>{texts.problemDetail}</summary>
          <span lang="en">
            <Visible text={problem.text} layout="line" />
          </span>
        </details>
      )}
    </li>
  );
}

function SignatureCard({ signature, number }: { signature: Signature; number: number }) {
  const headingId = `signature-${number}`;
  const { valid, problems } = signature;
  return (
    <section class={`signature ${valid ? "signature-valid" : "signature-invalid"}`} aria-labelledby={headingId}>
      <h2 id={headingId} class="signature-heading">
        <span class="signature-number">{texts.signatureNumber(number)}</span>
        <span class="verdict">
          <span aria-hidden="true">{valid ? "✓ " : "✗ "}</span>
          {valid ? texts.holds : texts.failsToHold}
        </span>
      </h2>
      <dl class="facts">
        {factsOf(signature).map(({ label, value, bad }) => (
          <div key={label} class={bad ? "fact fact-bad" : "fact"}>
            <dt>{label}</dt>
            <dd>
              <Visible text={value} layout="line" />
            </dd>
          </div>
        ))}
      </dl>
      {problems.length > 0 && (
        <div class="problems">
          <p class="problems-heading">{valid ? texts.notes : texts.reasons}</p>
          <ul>
            {problems.map((problem, i) => (
              <ProblemItem key={i} problem={problem} />
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}

function Report({ path, report }: { path: string; report: SignatureReport }) {
  const verdict = verdictOf(report);
  return (
    <>
      <p class="notice checked-file">
        {texts.checkedFile} <Visible text={path} layout="line" />
      </p>
      <p class={`verdict-line verdict-${verdict.tone}`} role="status">
        {verdict.text}
      </p>
      {report.signatures.map((signature, i) => (
        <SignatureCard key={i} signature={signature} number={i + 1} />
      ))}
    </>
  );
}

export function CheckSignatures({ title }: { title: string }) {
  const call = useCall();
  const chooser = useFocusOnShow<HTMLButtonElement>();
  const [message, setMessage] = useState("");
  const [checked, setChecked] = useState<{ path: string; report: SignatureReport } | null>(null);
  const [busy, setBusy] = useState(false);
  // Files come by the dialog and by drops, one over another: only the last one's report shows.
  const latest = useRef(0);

  const check = async (path: string) => {
    const ticket = ++latest.current;
    setBusy(true);
    const reply = await call(app.checkSignatures(path));
    if (ticket !== latest.current) return;
    setBusy(false);
    if (reply.kind === "done" && reply.result) {
      setMessage("");
      setChecked({ path, report: reply.result });
    } else {
      setChecked(null);
      setMessage(reply.kind === "done" ? texts.decodeFailed : messageOf(reply, () => texts.internalError));
    }
  };

  const chooseFile = async () => {
    const reply = await call(app.openPdfFile());
    if (reply.kind === "done") void check(reply.result);
    else setMessage(messageOf(reply, (reason) => reason));
  };

  // A file dropped on the main menu came along in the history entry; those dropped here come as
  // the host's events.
  useEffect(() => {
    const dropped = droppedFileOf(history.state);
    if (dropped !== undefined) void check(dropped);
    return onHostEvent("fileDropped", (path) => void check(path));
  }, []);

  return (
    <PageLayout title={title}>
      <div class="drop-zone">
        <button ref={chooser} type="button" class="button choose-button" onClick={chooseFile}>
          <PdfFileIcon />
          {texts.chooseFile}
        </button>
        <p class="drop-hint">{texts.dropHint}</p>
      </div>
      <MessageLine text={message} />
      {checked && <Report path={checked.path} report={checked.report} />}
      {busy && <Overlay />}
    </PageLayout>
  );
}
