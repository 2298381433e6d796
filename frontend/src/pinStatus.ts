// The token's user PIN state, read before a PIN is asked (GetPinStatus), and what it tells the
// person: a warning while wrong tries count against the PIN, the token's own message once it is
// locked.
import { replyOf } from "./envelope";
import type { CallAnswer } from "./shell";
import { texts } from "./texts";

export type PinStatus = "ok" | "countLow" | "finalTry" | "locked";

const known: readonly string[] = ["ok", "countLow", "finalTry", "locked"];

// A call that fails, or a state this page does not know, warns of nothing: the token answers
// the PIN itself then.
export function pinStatusOf(answer: CallAnswer): PinStatus | null {
  const reply = replyOf(answer, (result) => (typeof result === "string" && known.includes(result) ? (result as PinStatus) : null));
  return reply.kind === "done" ? reply.result : null;
}

export function pinWarning(status: PinStatus | null): string {
  switch (status) {
    case "countLow":
      return texts.pinCountLow;
    case "finalTry":
      return texts.pinFinalTry;
    default:
      return "";
  }
}
