import { Link } from "wouter-preact";
import type { ComponentType } from "preact";
import { PageLayout } from "../components/layout";
import { AsteriskIcon, ClipboardCrossIcon, KeyIcon, PenIcon } from "../components/icons";
import { screenPath } from "../routes";
import { texts } from "../texts";

const cards: ReadonlyArray<[Icon: ComponentType<{ class?: string }>, title: string, path: string]> = [
  [ClipboardCrossIcon, texts.certificates, screenPath("certs", texts.certificates)],
  [KeyIcon, texts.keyPairs, screenPath("key", texts.keyPairs)],
  [AsteriskIcon, texts.changePin, screenPath("pin", texts.changePin)],
  [PenIcon, texts.signature, screenPath("sign", texts.signature)],
];

// Its layout restores the menu's window, whatever size the screen before it had.
export function MainMenu() {
  return (
    <PageLayout>
      <div class="menu">
        {cards.map(([Icon, title, path]) => (
          <Link key={path} href={path} class="card">
            <Icon class="card-icon" />
            <span class="card-label">{title}</span>
          </Link>
        ))}
      </div>
    </PageLayout>
  );
}
