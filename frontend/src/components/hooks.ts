import { useEffect, useRef, useState } from "preact/hooks";
import type { Certificate } from "../envelope";
import { app } from "../methods";
import type { PinState } from "../pinStatus";
import { emitToHost, setWindowSize } from "../shell";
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

// A call that may wait for the person at the reader's keypad, which the person can give up: the
// host is told to end the wait ("pinPadCancel") and the screen goes on at once. The reply that
// comes when the module lets go of the token belongs to nobody.
export function useReaderCall() {
  const call = useCall();
  const latest = useRef(0);
  const run = <T>(reply: Promise<T>) => {
    const mine = ++latest.current;
    return new Promise<T>((resolve) => {
      call(reply).then((value) => mine === latest.current && resolve(value));
    });
  };
  const giveUp = () => {
    latest.current++;
    emitToHost("pinPadCancel");
  };
  return { call: run, giveUp };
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

// Where a certificate is chosen for a PIN: the only one is chosen already, and once the list
// is `ready` the keyboard starts in it when there is a choice to make, else where the PIN goes
// next: the PIN field, or the button that hands it to the reader's keypad (`pinPad`).
export function useCertificateChoice(certificates: Certificate[], { ready, pinPad }: { ready: boolean; pinPad: boolean }) {
  const [serial, setSerial] = useState("");
  const list = useRef<HTMLSelectElement>(null);
  const pin = useRef<HTMLInputElement>(null);
  const submit = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!ready) return;
    if (certificates.length === 1) setSerial(certificates[0].SerialNumber);
    (certificates.length > 1 ? list : pinPad ? submit : pin).current?.focus();
  }, [ready, certificates, pinPad]);
  return { serial, setSerial, list, pin, submit };
}

// The token's PIN state as the screen shows it: read when the screen shows, and again after a
// PIN the token refused. Until it answers, the PIN is asked on the screen.
export function usePinState() {
  const call = useCall();
  const [state, setState] = useState<PinState | null>(null);
  const refresh = () => void call(app.getPinStatus()).then(setState);
  useEffect(refresh, []);
  return { state, pinPad: state?.pinPad ?? false, refresh };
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

// The element takes the keyboard when it shows, or, for one that has it only `when` something
// holds, as soon as that holds.
export function useFocusOnShow<T extends HTMLElement>(when = true) {
  const element = useRef<T>(null);
  useEffect(() => {
    if (when) element.current?.focus();
  }, [when]);
  return element;
}
