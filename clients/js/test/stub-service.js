// A stand-in for the signing service: the same handshake rule (an allowed Origin, or 403), one
// message per connection, and a reply that each test scripts.
import { createServer } from "node:http";
import { WebSocketServer } from "ws";

export async function startStub({ allowedOrigin } = {}) {
  const stub = {
    requests: [], // { message (parsed), binary }
    handshakes: 0,
    refuseNext: 0, // refuse this many otherwise allowed handshakes
    holdHandshakes: false, // leave handshakes unanswered, as a browser's pending prompt would
    // (socket, text) => reply text, or nothing to leave the request waiting
    respond: () => JSON.stringify({ status: "error", message: "no reply scripted" }),
    // resolves with each connection's close code, in order of arrival
    closes: [],
  };
  const http = createServer();
  const sockets = new Set();
  http.on("connection", (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
  });
  const server = new WebSocketServer({
    server: http,
    verifyClient: ({ origin }, accept) => {
      stub.handshakes++;
      if (stub.holdHandshakes) return;
      const allowed = allowedOrigin === undefined || origin === allowedOrigin;
      if (allowed && stub.refuseNext > 0) {
        stub.refuseNext--;
        return accept(false, 403);
      }
      accept(allowed, 403);
    },
  });
  server.on("connection", (socket) => {
    stub.closes.push(new Promise((resolve) => socket.on("close", (code) => resolve(code))));
    socket.once("message", (data, binary) => {
      const text = data.toString();
      stub.requests.push({ message: JSON.parse(text), binary });
      const reply = stub.respond(socket, text);
      if (reply !== undefined) socket.send(reply);
    });
  });
  await new Promise((resolve) => http.listen(0, "127.0.0.1", resolve));
  stub.url = `ws://127.0.0.1:${http.address().port}/`;
  // Waits until the service has seen what the test waits for (a handshake, a request).
  stub.until = async (check) => {
    while (!check()) await new Promise((resolve) => setTimeout(resolve, 5));
  };
  // Every connection goes, held handshakes too: those are no client of the WebSocket server.
  stub.close = () =>
    new Promise((resolve) => {
      server.close();
      http.close(resolve);
      for (const socket of sockets) socket.destroy();
    });
  return stub;
}
