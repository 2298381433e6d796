import { render } from "preact";
import { Route, Switch } from "wouter-preact";
import { isPromptShowing, showPrompt } from "./routes";
import { onHostEvent } from "./shell";
import { MainMenu } from "./screens/MainMenu";
import { PinPrompt } from "./screens/PinPrompt";
import { Certificates } from "./screens/Certificates";
import { Keys } from "./screens/Keys";
import { PinChange } from "./screens/PinChange";
import { SignPdf } from "./screens/SignPdf";
import "./styles.css";

// Subscribed before the first draw so that no request is missed while the page starts. A
// prompt already showing stays as it is: the person may be half-way through it.
onHostEvent("pinEventScreen", (_first, request) => {
  if (!isPromptShowing()) showPrompt(request);
});

const App = () => (
  <Switch>
    <Route path="/login/:title" component={PinPrompt} />
    <Route path="/certs/:title" component={Certificates} />
    <Route path="/key/:title" component={Keys} />
    <Route path="/pin/:title" component={PinChange} />
    <Route path="/sign/:title" component={SignPdf} />
    <Route component={MainMenu} />
  </Switch>
);

render(<App />, document.getElementById("root")!);
