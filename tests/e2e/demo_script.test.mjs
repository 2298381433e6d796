// scripts/demo.sh as a person runs it: on a virtual screen it comes up with the page, the
// service and the window; Ctrl-C takes down everything it started; without a display it says
// how to run it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import { request } from "node:http";
import { basename, dirname, join } from "node:path";
import { connect as tlsConnect } from "node:tls";
import { until, wsRequest, title } from "./harness.mjs";
import { demoScript, listening, processesWith, startDemo } from "./demo.mjs";

const xvfb = ["xvfb-run", "-a", "-s", "-screen 0 1440x900x24"];

function statusFor(port, host) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, path: "/config.json", headers: { host } }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on("error", reject);
    req.end();
  });
}

function windowsOnDisplay(env) {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], {
      env: { ...process.env, DISPLAY: env.DISPLAY, XAUTHORITY: env.XAUTHORITY },
      encoding: "utf8",
    }).trim();
  } catch {
    return ""; // xdotool exits 1 when nothing matches
  }
}

test("under xvfb-run the demo comes up whole, and Ctrl-C leaves no process and no listening port", async (t) => {
  const demo = await startDemo({ prefix: xvfb });
  t.after(() => demo.close());
  const crlPort = Number(new URL(demo.child.output.match(/CRL server:\s+(\S+)/)[1]).port);
  const ports = [demo.ports.page, demo.ports.https, demo.ports.service, crlPort];

  const page = await fetch(demo.url);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /<title>ORVEL Client demo<\/title>/);
  // The https page is served with the program's own loopback certificate.
  assert.match(demo.child.output, new RegExp(`also over https: https://127\\.0\\.0\\.1:${demo.ports.https}/`));
  const served = await new Promise((resolve, reject) => {
    const socket = tlsConnect({ host: "127.0.0.1", port: demo.ports.https, rejectUnauthorized: false }, () => {
      resolve(socket.getPeerX509Certificate());
      socket.end();
    });
    socket.on("error", reject);
  });
  const own = new X509Certificate(readFileSync(join(demo.home, ".config/orvel-client/loopback-certificate.pem")));
  assert.equal(served.fingerprint256, own.fingerprint256);
  // A site whose host name someone pointed at 127.0.0.1 reads nothing from the page's server.
  assert.equal(await statusFor(demo.ports.page, "rebound.example.com"), 421);
  // The service takes the page's own origin, and only that one.
  const reply = await wsRequest(demo.ports.service, '{"type":"x"}', { origin: demo.origin });
  assert.equal(reply.text, '{"status":"error","message":"unknown type."}');
  await assert.rejects(wsRequest(demo.ports.service, '{"type":"x"}', { origin: "http://127.0.0.1:1" }), /HTTP 403/);
  assert.match(demo.child.output, /token PIN:\s+123456/);

  const started = processesWith(demo.marker);
  const program = [...started.values()].find((p) => basename(p.command.split(" ")[0]) === "orvel-client");
  assert.ok(program, `the program runs; started: ${[...started.values()].map((p) => p.command).join(" | ")}`);
  assert.ok(windowsOnDisplay(program.env), "the program's window is on the virtual screen");
  for (const port of ports) assert.ok(await listening(port), `port ${port} listens`);

  const { code, signal } = await demo.interrupt();
  assert.ok(code !== 0 || signal, "an interrupted demo does not report success");
  await until("every process the demo started to end", () => processesWith(demo.marker).size === 0, 15000).catch(
    () => assert.fail(`still running: ${[...processesWith(demo.marker).values()].map((p) => p.command).join(" | ")}`),
  );
  for (const port of ports) assert.equal(await listening(port), false, `port ${port} is free`);
});

test("without a display the demo installs and builds first, then says so and names xvfb-run, which is there by then", () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const result = spawnSync("bash", [demoScript, "--no-browser"], { env, encoding: "utf8", timeout: 600000 });
  assert.equal(result.status, 1, result.stderr);
  assert.match(result.stdout, /Building the demo configuration/);
  assert.match(result.stderr, /No display/);
  assert.match(result.stderr, /xvfb-run -a .*bash scripts\/demo\.sh --no-browser/);
  // The advice holds on a fresh machine too: the package that holds xvfb-run is one that the
  // demo's set-up installs.
  const xvfbRun = execFileSync("bash", ["-c", "command -v xvfb-run"], { encoding: "utf8" }).trim();
  const owner = execFileSync("dpkg", ["-S", xvfbRun], { encoding: "utf8" }).split(":")[0];
  const setup = readFileSync(join(dirname(demoScript), "setup.sh"), "utf8");
  assert.match(setup, new RegExp(`(^|\\s)${owner}(\\s|$)`, "m"), `scripts/setup.sh installs ${owner}`);
});
