// A stand-in for the signing service: the same handshake rule (an allowed Origin, or 403), one
// message per connection, and a reply that each test scripts. Given a certificate it also
// speaks TLS on the same port, told apart by the first byte as the program does.
import { createServer as createHttpServer } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { createServer as createNetServer } from "node:net";
import { WebSocketServer } from "ws";

const TLS_HANDSHAKE = 0x16;

export async function startStub({ allowedOrigin, tls } = {}) {
  const stub = {
    requests: [], // { message (parsed), binary, secure }
    handshakes: 0,
    refuseNext: 0, // refuse this many otherwise allowed handshakes
    holdHandshakes: false, // leave handshakes unanswered, as a browser's pending prompt would
    // (socket, text) => reply text, or nothing to leave the request waiting
    respond: () => JSON.stringify({ status: "error", message: "no reply scripted" }),
    // resolves with each connection's close code, in order of arrival
    closes: [],
  };
  const sockets = new Set();
  const server = new WebSocketServer({
    noServer: true,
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
  server.on("connection", (socket, request) => {
    stub.closes.push(new Promise((resolve) => socket.on("close", (code) => resolve(code))));
    socket.once("message", (data, binary) => {
      const text = data.toString();
      stub.requests.push({ message: JSON.parse(text), binary, secure: !!request.socket.encrypted });
      const reply = stub.respond(socket, text);
      if (reply !== undefined) socket.send(reply);
    });
  });
  const upgrade = (request, socket, head) => server.handleUpgrade(request, socket, head, (ws) => server.emit("connection", ws, request));
  const plain = createHttpServer().on("upgrade", upgrade);
  const secure = tls ? createHttpsServer(tls).on("upgrade", upgrade) : null;
  const front = createNetServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.once("data", (first) => {
      socket.pause();
      socket.unshift(first);
      (secure && first[0] === TLS_HANDSHAKE ? secure : plain).emit("connection", socket);
      process.nextTick(() => socket.resume());
    });
  });
  await new Promise((resolve) => front.listen(0, "127.0.0.1", resolve));
  stub.address = `127.0.0.1:${front.address().port}`;
  stub.url = `ws://${stub.address}/`;
  // Waits until the service has seen what the test waits for (a handshake, a request).
  stub.until = async (check, timeoutMs = 10_000) => {
    const end = Date.now() + timeoutMs;
    while (!check()) {
      if (Date.now() > end) throw new Error(`the stub service did not see it within ${timeoutMs} ms: ${check}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };
  // Every connection goes, held handshakes too: those are no client of the WebSocket server.
  stub.close = () =>
    new Promise((resolve) => {
      server.close();
      front.close(resolve);
      for (const socket of sockets) socket.destroy();
    });
  return stub;
}
