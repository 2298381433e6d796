import { useEffect, useRef, useState } from "preact/hooks";
import { certificateList, type Certificate } from "../envelope";
import { callApp, type CallAnswer } from "../shell";

// A screen can be dropped while its call runs (a web page's request jumps to the PIN prompt):
// the call's outcome then belongs to nobody and is thrown away.
export function useCall() {
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  return (method: string, ...args: string[]) =>
    new Promise<CallAnswer>((resolve) => {
      callApp(method, ...args).then((answer) => alive.current && resolve(answer));
    });
}

// The certificate list fetch, run once when the screen or dialog shows, under the overlay.
export function useCertificateList() {
  const call = useCall();
  const [certificates, setCertificates] = useState<Certificate[]>([]);
  const [message, setMessage] = useState("");
  const [loading, setLoading] = useState(true);
  useEffect(() => {
    call("GetCerts").then((answer) => {
      setLoading(false);
      const list = certificateList(answer);
      if ("certificates" in list) setCertificates(list.certificates);
      else setMessage(list.message);
    });
  }, []);
  return { certificates, setCertificates, message, loading };
}
