// The screens' places in the window's history. Titles travel in the path, so the back button
// brings a screen back with its title.
import { navigate } from "wouter-preact/use-browser-location";

// The PIN prompt's place and title: the host's events lead there, so they are known here; the
// other screens' are in the list of screens.
export const prompt = { place: "login", title: "..." };

export const screenPath = (place: string, title: string) => `/${place}/${encodeURIComponent(title)}`;
export const screenPattern = (place: string): `/${string}/:title` => `/${place}/:title`;

export const isPromptShowing = () => location.pathname.startsWith(`/${prompt.place}/`);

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
  promptUp = true;
  navigate(screenPath(prompt.place, prompt.title), { state: { request }, replace: isPromptShowing() });
}

export const requestOf = (state: unknown): string | undefined =>
  typeof state === "object" && state !== null && "request" in state && typeof state.request === "string"
    ? state.request
    : undefined;

// The prompt is left for the main menu in its own place in the history, so that no way back
// leads to a prompt whose request is gone.
export function leavePrompt() {
  promptUp = false;
  navigate("/", { replace: true });
}

// Whether a request's prompt is up: set by the host's events and the prompt's own ways out, so
// that a history step (Alt+Left, a mouse's back button) is told apart from them.
let promptUp = false;

// A history step off the prompt leaves its request as the screen's back button does
// (`onLeft`); one onto an old prompt, whose request is gone, goes on to the main menu. Steps
// are seen before the router redraws, while the prompt's own listeners may already be gone.
export function followHistorySteps(onLeft: () => void) {
  addEventListener("popstate", () => {
    if (promptUp && !isPromptShowing()) {
      promptUp = false;
      onLeft();
    } else if (!promptUp && isPromptShowing()) {
      leavePrompt();
    }
  });
}
