import { render } from "preact";
import { useLayoutEffect } from "preact/hooks";
import { Route, Switch, useLocation } from "wouter-preact";
import { isPromptShowing, leavePrompt, showPrompt } from "./routes";
import { onHostEvent, presentWindow } from "./shell";
import { MainMenu } from "./screens/MainMenu";
import { PinPrompt } from "./screens/PinPrompt";
import { Certificates } from "./screens/Certificates";
import { Keys } from "./screens/Keys";
import { PinChange } from "./screens/PinChange";
import { SignPdf } from "./screens/SignPdf";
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

function App() {
  // A screen opens at its top, however far the one before it was scrolled.
  const [location] = useLocation();
  useLayoutEffect(() => window.scrollTo(0, 0), [location]);
  return (
    <Switch>
      <Route path="/login/:title" component={PinPrompt} />
      <Route path="/certs/:title" component={Certificates} />
      <Route path="/key/:title" component={Keys} />
      <Route path="/pin/:title" component={PinChange} />
      <Route path="/sign/:title" component={SignPdf} />
      <Route component={MainMenu} />
    </Switch>
  );
}

render(<App />, document.getElementById("root")!);
