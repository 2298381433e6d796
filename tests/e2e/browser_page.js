// The test site's page. Whichever browser drives it calls orvelRun(body, args): one call of the
// web pages' client, its outcome as plain data, and the addresses its sockets opened.
import * as client from "/index.js";

const opened = [];

// The browser's own WebSocket, noting each address that opened, so a test tells wss:// from ws://.
class NotedSocket extends WebSocket {
  constructor(url) {
    super(url);
    this.addEventListener("open", () => opened.push(url));
  }
}

const classes = [
  "LocalCertificateNotTrustedError",
  "LocalNetworkAccessDeniedError",
  "ServiceUnavailableError",
  "SigningCancelledError",
  "SigningError",
  "ProtocolError",
];
const AsyncFunction = (async () => {}).constructor;

window.orvelRun = async (body, args) => {
  opened.length = 0;
  const options = { address: args.address, WebSocket: NotedSocket };
  try {
    const result = await new AsyncFunction("client", "options", "args", body)(client, options, args);
    return { result, opened: [...opened] };
  } catch (error) {
    const is = classes.filter((name) => error instanceof client[name]);
    return { error: { name: error.name, message: error.message, is }, opened: [...opened] };
  }
};
document.title = "ready";
