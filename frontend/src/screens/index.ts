// The window's screens but the main menu, in one list: the router draws them, in this order,
// and the main menu shows a card for each screen that has one, in this order too.
import type { ComponentType } from "preact";
import { AsteriskIcon, ClipboardCrossIcon, KeyIcon, PenIcon, ShieldCheckIcon } from "../components/icons";
import { checkScreen, prompt } from "../routes";
import { texts } from "../texts";
import { Certificates } from "./Certificates";
import { CheckSignatures } from "./CheckSignatures";
import { Keys } from "./Keys";
import { PinChange } from "./PinChange";
import { PinPrompt } from "./PinPrompt";
import { SignPdf } from "./SignPdf";

export interface Screen {
  // The path's first part.
  place: string;
  // Its card's label, and the path's second part, from which the screen's bar shows it.
  title: string;
  component: ComponentType<{ title: string }>;
  // The icon of its card on the main menu; without one the screen has no card.
  card?: ComponentType<{ class?: string }>;
}

export const screens: readonly Screen[] = [
  { ...prompt, component: PinPrompt },
  { place: "certs", title: texts.certificates, component: Certificates, card: ClipboardCrossIcon },
  { place: "key", title: texts.keyPairs, component: Keys, card: KeyIcon },
  { place: "pin", title: texts.changePin, component: PinChange, card: AsteriskIcon },
  { place: "sign", title: texts.signature, component: SignPdf, card: PenIcon },
  { ...checkScreen, component: CheckSignatures, card: ShieldCheckIcon },
];
