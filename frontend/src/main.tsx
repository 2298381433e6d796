import { render } from "preact";
import { useLayoutEffect } from "preact/hooks";
import { Route, Switch, useLocation } from "wouter-preact";
import {
  followHistorySteps,
  isMainMenuShowing,
  isPromptShowing,
  leavePrompt,
  promptStage,
  routeTitle,
  screenPattern,
  showDroppedFile,
  showPrompt,
} from "./routes";
import { onHostEvent, presentWindow } from "./shell";
import { screens } from "./screens";
import { MainMenu } from "./screens/MainMenu";
import { tellLeft } from "./screens/PinPrompt";
import "./styles.css";

// Subscribed before the first draw so that no request is missed while the page starts.
onHostEvent("pinEventScreen", (_first, request) => {
  showPrompt(request);
  presentWindow();
});
// The request whose prompt shows went away (its web page closed the connection): an answer
// now would serve nobody.
onHostEvent("pinEventCancel", () => {
  if (isPromptShowing()) leavePrompt();
});
// The login on the reader's keypad ended, whichever way: its request goes on without the
// prompt. One that ends after the person gave up, or after the next request's prompt came,
// changes nothing.
onHostEvent("pinPadDone", () => {
  if (promptStage() === "reader") leavePrompt();
});
// A file dropped on the main menu is checked on the check screen, which takes the drops made on
// it itself. The other screens are in the middle of something of their own (a PIN typed, a
// signing under way, a web page's request): a drop there changes nothing.
onHostEvent("fileDropped", (path) => {
  if (isMainMenuShowing()) showDroppedFile(path);
});
followHistorySteps(tellLeft);

function App() {
  // A screen opens at its top, however far the one before it was scrolled.
  const [location] = useLocation();
  useLayoutEffect(() => window.scrollTo(0, 0), [location]);
  return (
    <Switch>
      {screens.map(({ place, component: Screen }) => (
        <Route key={place} path={screenPattern(place)}>
          {(params) => <Screen title={routeTitle(params.title)} />}
        </Route>
      ))}
      <Route component={MainMenu} />
    </Switch>
  );
}

render(<App />, document.getElementById("root")!);
