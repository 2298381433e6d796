import type { ComponentChildren } from "preact";
import { programVersion } from "../shell";
import { texts } from "../texts";
import { mainMenuSize } from "../windowSize";
import { useEscape, useFocusOnShow, useWindowSize } from "./hooks";
import { ChevronLeftIcon, Logo } from "./icons";

const historyBack = () => history.back();

// The bar slides in from the left. Its back button, and Escape, walk the window's history one
// step back, unless the screen has its own way back.
export function NavBar({ title, onBack = historyBack }: { title?: string; onBack?: () => void }) {
  useEscape(onBack);
  return (
    <nav class="navbar">
      <button type="button" class="navbar-back" aria-label={texts.back} onClick={onBack}>
        <ChevronLeftIcon />
      </button>
      <span class="navbar-title">{title}</span>
      <span class="navbar-end" />
    </nav>
  );
}

export function Footer() {
  return (
    <footer class="footer">
      {texts.maker} | © {new Date().getFullYear()}
      {texts.version(programVersion())}
    </footer>
  );
}

interface PageLayoutProps {
  title?: string;
  onBack?: () => void;
  children: ComponentChildren;
}

// Every screen but the certificate table: bar (not on the main menu), logo, content, footer, in
// the main menu's window.
export function PageLayout({ title, onBack, children }: PageLayoutProps) {
  useWindowSize(mainMenuSize);
  return (
    <div class="page">
      {title !== undefined && <NavBar title={title} onBack={onBack} />}
      <main class="column">
        <Logo class="logo" />
        <div class="content">{children}</div>
        <Footer />
      </main>
    </div>
  );
}

// Over the screen while a call runs; a call that waits for the person at the reader's keypad
// says so instead, and can be given up (`onCancel`) with its button, which has the keyboard, or
// with Escape.
export const Overlay = ({ text = texts.loading, onCancel }: { text?: string; onCancel?: () => void }) => (
  <div class={onCancel ? "overlay overlay-cancellable" : "overlay"} role="status">
    <span>{text}</span>
    {onCancel && <OverlayCancel onCancel={onCancel} />}
  </div>
);

function OverlayCancel({ onCancel }: { onCancel: () => void }) {
  useEscape(onCancel, { first: true });
  const button = useFocusOnShow<HTMLButtonElement>();
  return (
    <button ref={button} type="button" class="button overlay-cancel" onClick={onCancel}>
      {texts.cancel}
    </button>
  );
}

interface DialogProps {
  size: "narrow" | "wide";
  label: string;
  onClose: () => void;
  children: ComponentChildren;
}

// A box on a darkening layer; what it holds is dropped when it closes. Escape closes it.
export function Dialog({ size, label, onClose, children }: DialogProps) {
  useEscape(onClose, { first: true });
  return (
    <div class="dialog-layer">
      <div class={`dialog dialog-${size}`} role="dialog" aria-modal="true" aria-label={label}>
        <button type="button" class="dialog-close" aria-label={texts.close} onClick={onClose}>
          ×
        </button>
        <Logo class="logo" />
        {children}
      </div>
    </div>
  );
}

export const MessageLine = ({ text, tone = "error" }: { text: string; tone?: "error" | "field" | "done" | "done-light" }) => (
  <p class={`message message-${tone}`}>{text}</p>
);
