import type { ComponentChildren } from "preact";
import { texts } from "../texts";
import { ChevronLeftIcon, Logo } from "./icons";

// The bar slides in from the left; its back button walks the window's history one step back.
export function NavBar({ title }: { title?: string }) {
  return (
    <nav class="navbar">
      <button type="button" class="navbar-back" aria-label={texts.back} onClick={() => history.back()}>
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
      {texts.version}
    </footer>
  );
}

// Every screen but the certificate table: bar (not on the main menu), logo, content, footer.
export function PageLayout({ title, children }: { title?: string; children: ComponentChildren }) {
  return (
    <div class="page">
      {title !== undefined && <NavBar title={title} />}
      <main class="column">
        <Logo class="logo" />
        <div class="content">{children}</div>
        <Footer />
      </main>
    </div>
  );
}

export const Overlay = () => (
  <div class="overlay" role="status">
    <span>{texts.loading}</span>
  </div>
);

// A box on a darkening layer; what it holds is dropped when it closes.
export function Dialog({ size, onClose, children }: { size: "narrow" | "wide"; onClose: () => void; children: ComponentChildren }) {
  return (
    <div class="dialog-layer">
      <div class={`dialog dialog-${size}`} role="dialog" aria-modal="true">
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
