// The screens' places in the window's history. Titles travel in the path, so the back button
// brings a screen back with its title.
import { navigate } from "wouter-preact/use-browser-location";
import { texts } from "./texts";

// The PIN prompt's place: the host's events lead there, so it is known here; the other screens'
// are in the list of screens. Its bar has no title (the request it shows says what it is), and
// its path names it as a request's.
export const prompt = { place: "login", title: "request" };

export const screenPath = (place: string, title: string) => `/${place}/${encodeURIComponent(title)}`;
export const screenPattern = (place: string): `/${string}/:title` => `/${place}/:title`;

export const isPromptShowing = () => location.pathname.startsWith(`/${prompt.place}/`);
export const isMainMenuShowing = () => location.pathname === "/";

// The check screen's place and title: a file dropped on the main menu leads there, with the file
// in the history entry, so that the screen checks it as it shows.
export const checkScreen = { place: "check", title: texts.checkSignatures };

export const showDroppedFile = (path: string) => navigate(screenPath(checkScreen.place, checkScreen.title), { state: { dropped: path } });

export function routeTitle(param: string | undefined): string {
  try {
    return decodeURIComponent(param ?? "");
  } catch {
    return param ?? "";
  }
}

// The web page's description of its request rides in the history entry of the prompt. A
// prompt already showing keeps what the person typed and chose; only who asks may change, as
// the answer goes to the request the host raised last.
export function showPrompt(request: string | undefined) {
  stage = "asking";
  navigate(screenPath(prompt.place, prompt.title), { state: { request }, replace: isPromptShowing() });
}

const member = (state: unknown, name: string): unknown =>
  typeof state === "object" && state !== null && name in state ? (state as Record<string, unknown>)[name] : undefined;

const textMember = (state: unknown, name: string): string | undefined => {
  const value = member(state, name);
  return typeof value === "string" ? value : undefined;
};

export const requestOf = (state: unknown) => textMember(state, "request");
export const droppedFileOf = (state: unknown) => textMember(state, "dropped");

// The prompt is left for the main menu in its own place in the history, so that no way back
// leads to a prompt whose request is gone.
export function leavePrompt() {
  stage = "none";
  navigate("/", { replace: true });
}

// On a reader with a keypad the answer does not end the prompt: its request waits while the
// person types the PIN on the reader, and so does the prompt, in the same history entry, until
// the host says the login ended ("pinPadDone") or the person gives up.
export function waitForTheReader() {
  stage = "reader";
  navigate(location.pathname, { state: { ...(history.state as object), reader: true }, replace: true });
}

export const waitsForTheReader = (state: unknown) => member(state, "reader") === true;

// Where a request's prompt stands: not up, asking the person, or waiting for the reader's
// keypad after the answer. Set by the host's events and the prompt's own ways out, so that a
// history step (Alt+Left, a mouse's back button) is told apart from them, and what it leaves is
// known.
export type PromptStage = "none" | "asking" | "reader";
let stage: PromptStage = "none";
export const promptStage = () => stage;

// A history step off the prompt leaves its request as the screen's back button does
// (`onLeft`, told what it left); one onto an old prompt, whose request is gone, goes on to the
// main menu. Steps are seen before the router redraws, while the prompt's own listeners may
// already be gone.
export function followHistorySteps(onLeft: (left: PromptStage) => void) {
  addEventListener("popstate", () => {
    if (stage !== "none" && !isPromptShowing()) {
      const left = stage;
      stage = "none";
      onLeft(left);
    } else if (stage === "none" && isPromptShowing()) {
      leavePrompt();
    }
  });
}
