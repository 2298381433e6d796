// Runs the real program for a test: its own HOME, a copy of the test token, the DevTools
// protocol on a free port, and the signing service on another.
import assert from "node:assert/strict";
import { spawn, spawnSync, execFileSync } from "node:child_process";
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { chromium } from "playwright-core";
import WebSocket from "ws";

export const program = process.env.ORVEL_CLIENT;
export const pkiDir = process.env.ORVEL_TEST_PKI_DIR;
export const allowedOrigin = "https://e2e.orvel.test";
export const userPin = "Orvel-PIN-7q4x"; // the test token's; scripts/test.sh checks no output holds it
export const title = "Тоон гарын үсгийн клиент програм";

export const manifest = () => JSON.parse(readFileSync(join(pkiDir, "manifest.json"), "utf8"));
export const userCertificatePem = (user) => readFileSync(join(pkiDir, "users", `${user}.cert.pem`), "utf8");

// A loopback port free now, below the system's range for outgoing connections, so that no
// connection another test opens meanwhile can take it before the program binds it.
function ephemeralLow() {
  try {
    return Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").split(/\s+/)[0]);
  } catch {
    return 49152;
  }
}

export async function freePort() {
  const low = ephemeralLow();
  for (let tries = 0; tries < 200; tries++) {
    const port = 20000 + Math.floor(Math.random() * (low - 20000));
    const free = await new Promise((resolve) => {
      const server = createServer();
      server.once("error", () => resolve(false));
      server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error("no free port below the ephemeral range");
}

// A fresh home with a token of the test users, seen through test vendor module "a". A copy of
// the token as made is kept beside it for restoreToken.
export function makeHome() {
  const home = mkdtempSync(join(tmpdir(), "orvel-e2e-"));
  execFileSync(process.env.ORVEL_MAKE_TOKEN, [join(home, "token")]);
  cpSync(join(home, "token"), join(home, "token-as-made"), { recursive: true });
  setScenario(home, "a token");
  return home;
}

// What the test module does besides forwarding to SoftHSM (tests/p11/fault_module.cpp), one
// line each; it reads them again at every token operation.
export const setScenario = (home, ...lines) => writeFileSync(join(home, "scenario"), lines.map((l) => `${l}\n`).join(""));

// The token back as makeHome made it (its certificates, keys and PIN), and the plain scenario.
// SoftHSM reads its files afresh at each token operation, so a running program sees it at once.
export function restoreToken(home) {
  rmSync(join(home, "token"), { recursive: true, force: true });
  cpSync(join(home, "token-as-made"), join(home, "token"), { recursive: true });
  setScenario(home, "a token");
}

// Removes a test home; its log is kept first for the run's secret scan (scripts/test.sh).
export function removeHome(home) {
  const keep = process.env.ORVEL_TEST_LOGS;
  const log = join(home, ".orvel-client.log");
  if (keep && existsSync(log)) {
    mkdirSync(keep, { recursive: true });
    copyFileSync(log, join(keep, `e2e-${basename(home)}.log`));
  }
  rmSync(home, { recursive: true, force: true });
}

// No session bus: with none named, libdbus "autolaunches" one for the window's libraries, which
// forks the multi-threaded program; under AddressSanitizer such a child can spin forever on a
// lock another thread held at the fork, and the program waits for it.
export const noSessionBus = { DBUS_SESSION_BUS_ADDRESS: "disabled:" };

export function programEnv(home, extra = {}) {
  return {
    ...process.env,
    HOME: home,
    SOFTHSM2_CONF: join(home, "token", "softhsm2.conf"),
    ORVEL_P11_SCENARIO: join(home, "scenario"),
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    ASAN_OPTIONS: "detect_leaks=0",
    ...noSessionBus,
    ...extra,
  };
}

// Process groups of the programs started here, each led by its program: whatever way a test
// ends, nothing the program started (WebEngine's processes, a forked child) outlives it.
const groups = new Set();
const killGroup = (pid, signal) => {
  try {
    process.kill(-pid, signal);
  } catch {
    // the group is gone
  }
};
process.on("exit", () => groups.forEach((pid) => killGroup(pid, "SIGKILL")));

// The program in a process group of its own, killed with this process should that die first.
export function start(home, args, extraEnv = {}) {
  const child = spawn("setpriv", ["--pdeathsig", "KILL", program, ...args], {
    env: programEnv(home, extraEnv),
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  groups.add(child.pid);
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return child;
}

// Ends the program, then whatever of its group is left.
export async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
  await child.exited;
  killGroup(child.pid, "SIGKILL");
  groups.delete(child.pid);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, check, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

// The window's page of a program started with the DevTools protocol on `port`, once its
// bridge is up. `output` tells what the program said, for a program that never gets there.
export async function attachWindow(port, output) {
  const browser = await until("the DevTools protocol", () =>
    chromium.connectOverCDP(`http://127.0.0.1:${port}`, { timeout: 2000, noDefaults: true })
  ).catch((e) => {
    throw new Error(`${e.message}; the program said:\n${output()}`);
  });
  const page = await until("the page", async () => {
    const p = browser.contexts()[0]?.pages()[0];
    return p && (await p.evaluate(() => !!window.shell && document.readyState === "complete")) ? p : null;
  });
  return { browser, page };
}

// The program with its window and the page, attached over the DevTools protocol; its service
// allows `origins`.
export async function launch(extraEnv = {}, { origins = [allowedOrigin] } = {}) {
  const home = makeHome();
  const devtools = await freePort();
  const service = await freePort();
  const child = start(home, ["-addr", `127.0.0.1:${service}`, "-origins", origins.join(",")], {
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}`,
    ...extraEnv,
  });
  // A program that never shows its page must not outlive the test that started it.
  const { browser, page } = await attachWindow(devtools, () => child.output).catch(async (e) => {
    await stop(child);
    removeHome(home);
    throw e;
  });
  return {
    home,
    child,
    page,
    service,
    async close() {
      await browser.close().catch(() => {});
      await stop(child);
      removeHome(home);
    },
  };
}

// Options for the X tools: the given display, or the one the test runs on.
export const onDisplay = (display) => ({ encoding: "utf8", env: display ? { ...process.env, DISPLAY: display } : process.env });

// The window's geometry as the X server has it.
export function windowInfo(name = title, display) {
  const out = execFileSync("xwininfo", ["-name", name], onDisplay(display));
  const number = (label) => Number(out.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    width: number("Width"),
    height: number("Height"),
    x: number("Absolute upper-left X"),
    y: number("Absolute upper-left Y"),
  };
}

// The window of a program started with `start`. A program that has not shown it within the
// wait has its threads' stacks put into the failure (where gdb is installed): a start that
// stalls says where.
export async function untilWindow(child, what = "the window") {
  try {
    return await until(what, () => windowInfo());
  } catch (e) {
    const stacks = spawnSync("gdb", ["-p", String(child.pid), "-batch", "-ex", "thread apply all bt 20"], {
      encoding: "utf8",
      timeout: 60000,
    });
    const frames = (stacks.stdout ?? "").split("\n").filter((line) => /^(Thread|#)/.test(line));
    throw new Error(`${e.message}; the program said:\n${child.output}\nits threads:\n${frames.join("\n")}`);
  }
}

export function sizeHints(name = title) {
  const id = execFileSync("xdotool", ["search", "--name", name], { encoding: "utf8" }).trim().split("\n")[0];
  return execFileSync("xprop", ["-id", id, "WM_NORMAL_HINTS"], { encoding: "utf8" });
}

// A virtual screen of its own, on a display number the X server picks (-displayfd).
export async function startScreen(width, height) {
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  const exited = new Promise((resolve) => server.on("exit", resolve));
  let said = "";
  server.stderr.on("data", (d) => (said += d));
  let number = "";
  server.stdio[3].on("data", (d) => (number += d));
  const up = await until(`Xvfb at ${width}×${height}`, () => server.exitCode !== null || number.endsWith("\n")).catch(
    () => false
  );
  if (!up || server.exitCode !== null) {
    server.kill();
    throw new Error(`no Xvfb at ${width}×${height}; it said:\n${said}`);
  }
  return {
    display: `:${number.trim()}`,
    async stop() {
      if (server.exitCode === null) server.kill();
      await exited;
    },
  };
}

// One WebSocket request to the service; resolves with the reply text. `sockets`, when given,
// collects the connection, for a test to close what is still waiting when it ends.
export function wsRequest(port, message, { origin = allowedOrigin, binary = false, sockets } = {}) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/`, { origin });
    sockets?.add(socket);
    socket.on("open", () => socket.send(message, { binary }));
    socket.on("message", (data, isBinary) => resolve({ text: data.toString(), binary: isBinary }));
    socket.on("unexpected-response", (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
    socket.on("error", reject);
  });
}

// A signed PDF checked three ways, each catching what the others miss: its structure (qpdf), the
// signature over the whole document (pdfsig, whose verdict is read: it prints "Signature #1" for
// a digest that does not match too), and the signer's chain up to the test root (openssl cms).
export function assertSignedPdf(file) {
  execFileSync("qpdf", ["--check", file]);
  const report = execFileSync("pdfsig", ["-nocert", file], { encoding: "utf8" });
  assert.equal(report.match(/Signature is Valid/g)?.length, 1, report);
  assert.match(report, /Total document signed/);

  const pdf = readFileSync(file);
  const ranges = [...pdf.toString("latin1").matchAll(/\/ByteRange\s*\[\s*0\s+(\d+)\s+(\d+)\s+(\d+)\s*\]/g)];
  assert.ok(ranges.length > 0, "a byte range");
  const [a, b, c] = ranges.at(-1).slice(1).map(Number);
  // The reserved room after the CMS is zeros: it ends where its outer DER length says.
  const contents = Buffer.from(pdf.subarray(a + 1, b - 1).toString("latin1"), "hex");
  let length = contents[1];
  let header = 2;
  if (length & 0x80) {
    const count = length & 0x7f;
    length = [...contents.subarray(2, 2 + count)].reduce((n, byte) => n * 256 + byte, 0);
    header += count;
  }
  const dir = mkdtempSync(join(tmpdir(), "orvel-cms-"));
  try {
    writeFileSync(join(dir, "sig.der"), contents.subarray(0, header + length));
    writeFileSync(join(dir, "signed"), Buffer.concat([pdf.subarray(0, a), pdf.subarray(b, b + c)]));
    execFileSync("openssl", [
      "cms", "-verify", "-binary", "-inform", "DER", "-in", join(dir, "sig.der"), "-content", join(dir, "signed"),
      "-CAfile", join(pkiDir, "ca", "root.cert.pem"), "-purpose", "any", "-out", "/dev/null",
    ], { stdio: "pipe" });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
