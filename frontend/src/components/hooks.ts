import { useEffect, useRef, useState } from "preact/hooks";
import type { Certificate } from "../envelope";
import { app } from "../methods";
import type { PinStatus } from "../pinStatus";
import { setWindowSize } from "../shell";
import type { ScreenSize } from "../windowSize";

// A screen can be dropped while its call runs (a web page's request jumps to the PIN prompt):
// the call's reply then belongs to nobody and is thrown away.
export function useCall() {
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  return <T>(reply: Promise<T>) =>
    new Promise<T>((resolve) => {
      reply.then((value) => alive.current && resolve(value));
    });
}

// The certificate list fetch, run once when the screen or dialog shows, under the overlay.
export function useCertificateList() {
  const call = useCall();
  const [certificates, setCertificates] = useState<Certificate[]>([]);
  const [message, setMessage] = useState("");
  const [loading, setLoading] = useState(true);
  useEffect(() => {
    call(app.getCerts()).then((list) => {
      setLoading(false);
      if ("certificates" in list) setCertificates(list.certificates);
      else setMessage(list.message);
    });
  }, []);
  return { certificates, setCertificates, message, loading };
}

// Where a certificate is chosen for a PIN: the only one is chosen already, and the keyboard
// starts in the list when there is a choice to make, else in the PIN field.
export function useCertificateChoice(certificates: Certificate[], loading: boolean) {
  const [serial, setSerial] = useState("");
  const list = useRef<HTMLSelectElement>(null);
  const pin = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (loading) return;
    if (certificates.length === 1) setSerial(certificates[0].SerialNumber);
    (certificates.length > 1 ? list : pin).current?.focus();
  }, [loading, certificates]);
  return { serial, setSerial, list, pin };
}

// The token's PIN state as the screen shows it: read when the screen shows, and again after a
// PIN the token refused.
export function usePinStatus() {
  const call = useCall();
  const [status, setStatus] = useState<PinStatus | null>(null);
  const refresh = () => void call(app.getPinStatus()).then(setStatus);
  useEffect(refresh, []);
  return { status, refresh };
}

// Escape is the way back. An open dialog listens first (in the capture phase) and takes the key,
// so the screen behind it stays.
export function useEscape(onEscape: () => void, { first = false } = {}) {
  const latest = useRef(onEscape);
  latest.current = onEscape;
  useEffect(() => {
    const listener = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      latest.current();
    };
    document.addEventListener("keydown", listener, first);
    return () => document.removeEventListener("keydown", listener, first);
  }, []);
}

// Each screen asks for the window it needs when it shows, wherever it was reached from.
export function useWindowSize(sizeFor: (screen: ScreenSize) => { width: number; height: number }) {
  useEffect(() => setWindowSize(sizeFor(screen)), []);
}

// The element keeps the keyboard when it shows.
export function useFocusOnShow<T extends HTMLElement>() {
  const element = useRef<T>(null);
  useEffect(() => element.current?.focus(), []);
  return element;
}
