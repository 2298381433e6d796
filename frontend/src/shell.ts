// The page reaches the host only through window.shell, which the window injects before the
// page's own script runs.

interface Shell {
  call(object: string, method: string, ...args: string[]): Promise<string>;
  on(name: string, callback: (...values: string[]) => void): () => void;
  emit(name: string, ...values: string[]): void;
  setWindowSize(width: number, height: number): void;
  present(): void;
  readonly version: string;
}

declare global {
  interface Window {
    shell: Shell;
  }
}

// How a bound call ended: its answer text, or the reason it broke off.
export type CallAnswer = { ok: true; text: string } | { ok: false; reason: string };

export function callApp(method: string, ...args: string[]): Promise<CallAnswer> {
  return window.shell.call("App", method, ...args).then(
    (text): CallAnswer => ({ ok: true, text: String(text) }),
    (error: unknown): CallAnswer => ({ ok: false, reason: error instanceof Error ? error.message : String(error) })
  );
}

export const onHostEvent = (name: string, callback: (...values: string[]) => void) => window.shell.on(name, callback);
export const emitToHost = (name: string, ...values: string[]) => window.shell.emit(name, ...values);
export const setWindowSize = (size: { width: number; height: number }) =>
  window.shell.setWindowSize(size.width, size.height);
// Brings the window in front of the person, as a web page's request needs an answer.
export const presentWindow = () => window.shell.present();
// The program's own version: the page is built once for any version, and shows the one it runs in.
export const programVersion = () => window.shell.version;
