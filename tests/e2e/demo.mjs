// Runs scripts/demo.sh for a test as a person runs it from a terminal: its own process group
// (Ctrl-C is SIGINT to that group), its own HOME and free ports, and a marker in its environment
// that every process it starts inherits, so a test can find whatever it left behind.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort } from "./harness.mjs";

export const demoScript = fileURLToPath(new URL("../../scripts/demo.sh", import.meta.url));
export const demoPin = "123456";
// The last line the demo prints once it is ready, after the addresses and the PIN.
export const readyLine = "Ctrl-C stops the demo.";

// The environment of each process that carries `marker`, by process id.
export function processesWith(marker) {
  const found = new Map();
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    let environ;
    try {
      environ = readFileSync(`/proc/${pid}/environ`, "latin1").split("\0");
    } catch {
      continue; // gone meanwhile, or not ours to read
    }
    if (!environ.includes(`ORVEL_DEMO_TEST_RUN=${marker}`)) continue;
    const env = Object.fromEntries(environ.filter(Boolean).map((entry) => entry.split(/=(.*)/s, 2)));
    let command = "";
    try {
      command = readFileSync(`/proc/${pid}/cmdline`, "latin1").replaceAll("\0", " ").trim();
    } catch {
      continue;
    }
    found.set(Number(pid), { env, command });
  }
  return found;
}

// Whether something accepts connections on the loopback port.
export function listening(port) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Starts the demo; resolves once it printed its ready line. `prefix` wraps the command (xvfb-run).
export async function startDemo({ prefix = [], env = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), "orvel-demo-"));
  const marker = randomUUID();
  const ports = { page: await freePort(), https: await freePort(), service: await freePort() };
  const command = [...prefix, "bash", demoScript, "--no-browser"];
  const child = spawn(command[0], command.slice(1), {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      ...process.env,
      HOME: home,
      ORVEL_DEMO_TEST_RUN: marker,
      ORVEL_DEMO_PAGE_PORT: String(ports.page),
      ORVEL_DEMO_HTTPS_PORT: String(ports.https),
      ORVEL_DEMO_SERVICE_PORT: String(ports.service),
      ...env,
    },
  });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const demo = {
    child,
    home,
    marker,
    ports,
    url: `http://127.0.0.1:${ports.page}/`,
    origin: `http://127.0.0.1:${ports.page}`,
    httpsUrl: `https://127.0.0.1:${ports.https}/`,
    // Ctrl-C in the terminal: SIGINT to the whole foreground group.
    async interrupt() {
      if (child.exitCode === null && child.signalCode === null) process.kill(-child.pid, "SIGINT");
      return child.exited;
    },
    async close() {
      await demo.interrupt();
      rmSync(home, { recursive: true, force: true });
    },
  };
  try {
    await new Promise((resolve, reject) => {
      child.stdout.on("data", () => child.output.includes(readyLine) && resolve());
      child.once("exit", () => reject(new Error("the demo ended before it was ready")));
    });
  } catch (error) {
    await demo.close();
    throw new Error(`${error.message}; it said:\n${child.output}`);
  }
  return demo;
}
