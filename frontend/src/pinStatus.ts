// The token's user PIN state and whether its reader has a keypad, read before a PIN is asked
// (GetPinStatus, or the prompt's event), and what they tell the person: a warning while wrong
// tries count against the PIN, the token's own message once it is locked, the reader's keypad
// in place of the PIN fields.
import { replyOf } from "./envelope";
import type { CallAnswer } from "./shell";
import { texts } from "./texts";

export type PinStatus = "ok" | "countLow" | "finalTry" | "locked";

export interface PinState {
  // None for a state this page does not know, which warns of nothing: the token answers the
  // PIN itself then.
  status: PinStatus | null;
  // The PIN is typed on the reader's own keypad, never on the screen.
  pinPad: boolean;
}

const known: readonly string[] = ["ok", "countLow", "finalTry", "locked"];

// {"pinStatus":...,"pinPad":...}; without a keypad flag it is nothing this page can go by.
export function readPinState(value: unknown): PinState | null {
  if (typeof value !== "object" || value === null) return null;
  const { pinStatus, pinPad } = value as Record<string, unknown>;
  if (typeof pinPad !== "boolean") return null;
  const status = typeof pinStatus === "string" && known.includes(pinStatus) ? (pinStatus as PinStatus) : null;
  return { status, pinPad };
}

// A call that fails gives no state: the screen asks for the PIN as it always did, and the token
// answers it.
export function pinStateOf(answer: CallAnswer): PinState | null {
  const reply = replyOf(answer, readPinState);
  return reply.kind === "done" ? reply.result : null;
}

export function pinWarning(state: PinState | null): string {
  switch (state?.status) {
    case "countLow":
      return texts.pinCountLow;
    case "finalTry":
      return texts.pinFinalTry;
    default:
      return "";
  }
}
