// The program as a process: command line, log file, start-up failures, a second copy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { X509Certificate } from "node:crypto";
import { createServer } from "node:net";
import { connect as connectTls } from "node:tls";
import { join } from "node:path";
import { allowedOrigin, freePort, launch, makeHome, program, programEnv, removeHome, start, stop, until, untilWindow, windowInfo, wsRequest } from "./harness.mjs";
import { assertPainted, captureWindow } from "./page.mjs";

const run = (args, env) => spawnSync(program, args, { env, encoding: "utf8", timeout: 60000 });

// Clean-up goes through t.after: a failed assertion must not leave a program or a home behind.
const homeFor = (t) => {
  const home = makeHome();
  t.after(() => removeHome(home));
  return home;
};
const startFor = (t, home, args, extraEnv) => {
  const child = start(home, args, extraEnv);
  t.after(() => stop(child));
  return child;
};

test("-h prints the usage naming addr; a rejected command line ends with status 2", (t) => {
  const home = homeFor(t);
  const help = run(["-h"], programEnv(home));
  assert.equal(help.status, 0);
  assert.match(help.stderr, /-addr string\n\s+ws service address \(default "127\.0\.0\.1:59001"\)/);
  const bad = run(["-port", "1"], programEnv(home));
  assert.equal(bad.status, 2);
  assert.match(bad.stderr, /flag provided but not defined: -port/);
});

test("-version prints the version and ends with status 0, starting nothing", (t) => {
  const home = homeFor(t);
  const env = programEnv(home);
  delete env.XDG_CONFIG_HOME;
  const result = run(["-version", "-addr", "127.0.0.1:1"], env);
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /^\d+\.\d+\.\d+\n$/);
  assert.equal(result.stderr, "");
  assert.ok(!existsSync(join(home, ".orvel-client.log")), "no log: the program never started");
  assert.ok(!existsSync(join(home, ".config/orvel-client")), "no loopback certificate made");
});

test("without HOME the program ends with status 1 before any window", () => {
  const env = programEnv("/tmp");
  delete env.HOME;
  const result = run([], env);
  assert.equal(result.status, 1);
  assert.match(result.stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} \$HOME is not defined\n$/);
  const empty = run([], { ...env, HOME: "" });
  assert.equal(empty.status, 1);
});

test("a log file that cannot be created ends the program with status 2", (t) => {
  const home = homeFor(t);
  chmodSync(home, 0o500);
  const result = spawnSync("setpriv", ["--reuid=65534", "--regid=65534", "--clear-groups", program], {
    env: programEnv(home),
    encoding: "utf8",
  });
  chmodSync(home, 0o700);
  assert.equal(result.status, 2, result.stderr);
  assert.match(result.stderr, /\.orvel-client\.log: Permission denied/);
});

test("each start empties the log; a second copy on the same address ends with status 1", async (t) => {
  const home = homeFor(t);
  const log = join(home, ".orvel-client.log");
  writeFileSync(log, "left from an earlier run\n");
  const port = await freePort();
  const addr = `127.0.0.1:${port}`;
  const first = startFor(t, home, ["-addr", addr, "-origins", "https://e2e.orvel.test"]);
  await untilWindow(first, "the first window");
  assert.ok(!readFileSync(log, "utf8").includes("earlier run"));
  // The listener moved to the given address.
  const reply = await wsRequest(port, '{"type":"x"}', { origin: "https://e2e.orvel.test" });
  assert.equal(reply.text, '{"status":"error","message":"unknown type."}');

  const second = startFor(t, home, ["-addr", addr]);
  assert.equal(await second.exited, 1);
  assert.match(readFileSync(log, "utf8"), new RegExp(`: listen tcp ${addr}: bind: Address already in use\\n$`));
  assert.equal(first.exitCode, null, "the first copy keeps running");
  assert.ok(windowInfo());
});

// A signal that asks the program to end leaves no web page's document behind: the pages
// waiting at the prompt (the one shown and one queued behind it) are answered with an error,
// their documents leave the home directory, and the program ends by that signal.
test("SIGTERM, SIGINT and SIGHUP answer the waiting pages, remove their documents and end the program", async (t) => {
  const pdf = readFileSync(new URL("../fixtures/one-page-no-xref.pdf", import.meta.url)).toString("base64");
  const request = JSON.stringify({ type: "90b1e65ce10d2df8", pdf });
  const documentsIn = (home) => readdirSync(home).filter((name) => name.endsWith(".pdf"));
  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    const home = homeFor(t);
    const log = join(home, ".orvel-client.log");
    const port = await freePort();
    const child = startFor(t, home, ["-addr", `127.0.0.1:${port}`, "-origins", allowedOrigin]);
    await untilWindow(child);
    const sockets = new Set();
    const replies = Promise.all([wsRequest(port, request, { sockets }), wsRequest(port, request, { sockets })]);
    await until("both requests at the prompt", () => readFileSync(log, "utf8").split("waits for the person's answer").length === 3);
    assert.equal(documentsIn(home).length, 2, signal);
    // A connection's close comes after its reply: closed both, and no reply, is a program that died.
    const closed = Promise.all([...sockets].map((socket) => new Promise((resolve) => socket.on("close", resolve))));

    child.kill(signal);
    const answered = await Promise.race([replies, closed.then(() => assert.fail(`${signal}: closed without a reply`))]);
    for (const reply of answered) {
      assert.deepEqual(JSON.parse(reply.text), { status: "error", message: "the program is ending" }, signal);
    }
    await child.exited;
    assert.equal(child.signalCode, signal);
    assert.deepEqual(documentsIn(home), [], signal);
    assert.match(readFileSync(log, "utf8"), new RegExp(`: ending on ${signal}\n`));
  }
});

test("the loopback certificate's commands do their work and end, leaving the log alone", (t) => {
  const home = homeFor(t);
  const log = join(home, ".orvel-client.log");
  writeFileSync(log, "the running copy's log\n");
  const env = programEnv(home);
  delete env.XDG_CONFIG_HOME;

  const printed = run(["-local-certificate"], env);
  assert.equal(printed.status, 0, printed.stderr);
  const path = join(home, ".config/orvel-client/loopback-certificate.pem");
  assert.equal(printed.stdout, `${path}\n`);
  assert.match(readFileSync(path, "utf8"), /^-----BEGIN CERTIFICATE-----\n/);
  // Asked again, the same certificate.
  const pem = readFileSync(path, "utf8");
  assert.equal(run(["-local-certificate"], env).stdout, printed.stdout);
  assert.equal(readFileSync(path, "utf8"), pem);

  const trusted = run(["-trust-local-certificate"], env);
  assert.equal(trusted.status, 0, trusted.stderr);
  assert.equal(trusted.stdout, `trusted in the NSS database ${home}/.pki/nssdb\n`);
  const untrusted = run(["-untrust-local-certificate"], env);
  assert.equal(untrusted.status, 0, untrusted.stderr);
  assert.equal(untrusted.stdout, `no longer trusted in the NSS database ${home}/.pki/nssdb\n`);
  assert.equal(readFileSync(log, "utf8"), "the running copy's log\n");

  // A folder that cannot be made: status 1 and the reason.
  rmSync(join(home, ".config"), { recursive: true, force: true });
  writeFileSync(join(home, ".config"), "a file where the folder goes");
  const failed = run(["-local-certificate"], env);
  assert.equal(failed.status, 1);
  assert.equal(failed.stdout, "");
  assert.match(failed.stderr, /^Error: loopback certificate: mkdir .*\/\.config\/orvel-client: Not a directory\n$/);
});

test("-untrust-local-certificate without certutil ends with status 1 and the reason, and keeps its record until the store changed", (t) => {
  const home = homeFor(t);
  const env = programEnv(home);
  delete env.XDG_CONFIG_HOME;
  const nssdb = join(home, ".pki/nssdb");
  const trusted = () => spawnSync("certutil", ["-L", "-d", `sql:${nssdb}`, "-n", "ORVEL Client loopback"]).status === 0;
  const trust = run(["-trust-local-certificate"], env);
  assert.equal(trust.status, 0, trust.stderr);
  const record = join(home, ".config/orvel-client/loopback-trust");
  const recorded = readFileSync(record, "utf8");
  assert.ok(trusted());

  // A PATH whose only folder holds no certutil.
  const bin = join(home, "bin");
  mkdirSync(bin);
  const without = run(["-untrust-local-certificate"], { ...env, PATH: bin });
  assert.equal(without.status, 1, without.stdout);
  assert.equal(without.stdout, "");
  assert.equal(
    without.stderr,
    'Error: certutil -L: exec: "certutil": executable file not found in $PATH (it comes with NSS\'s tools: libnss3-tools)\n',
  );
  assert.equal(readFileSync(record, "utf8"), recorded);
  assert.ok(trusted(), "still trusted in the store");

  // With certutil back, the same command takes the trust back.
  const untrust = run(["-untrust-local-certificate"], env);
  assert.equal(untrust.status, 0, untrust.stderr);
  assert.equal(untrust.stdout, `no longer trusted in the NSS database ${nssdb}\n`);
  assert.ok(!trusted());
  assert.ok(!existsSync(record));
});

// The certificate that a TLS client is served on `port`; fails when no TLS handshake completes.
const servedCertificate = (port) =>
  new Promise((resolve, reject) => {
    const socket = connectTls({ host: "127.0.0.1", port, rejectUnauthorized: false }, () => {
      resolve(socket.getPeerX509Certificate());
      socket.destroy();
    });
    socket.on("error", reject);
  });

// A loopback certificate in its last days, made by openssl in the program's shape: the command
// that prints the certificate, and the program's start, each make a new one, which takes the old
// one's place in the store where the old one was trusted. The started program serves the new one.
test("a loopback certificate near its end is renewed by the command and at start, and trusted again where it was", async (t) => {
  const home = homeFor(t);
  const config = { XDG_CONFIG_HOME: join(home, ".config") };
  const env = programEnv(home, config);
  const folder = join(home, ".config/orvel-client");
  const certificate = () => new X509Certificate(readFileSync(join(folder, "loopback-certificate.pem")));
  const nssdb = join(home, ".pki/nssdb");
  const trusted = () => {
    const listed = spawnSync("certutil", ["-L", "-d", `sql:${nssdb}`, "-n", "ORVEL Client loopback", "-a"], { encoding: "utf8" });
    return listed.status === 0 ? new X509Certificate(listed.stdout) : null;
  };
  const nearItsEnd = () => {
    const made = spawnSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "10",
      "-subj", "/CN=ORVEL Client loopback test", "-addext", "basicConstraints=critical,CA:FALSE",
      "-addext", "extendedKeyUsage=serverAuth", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
      "-keyout", join(folder, "loopback-key.pem"), "-out", join(folder, "loopback-certificate.pem"),
    ], { encoding: "utf8" });
    assert.equal(made.status, 0, made.stderr);
    return certificate().fingerprint256;
  };
  const trust = run(["-trust-local-certificate"], env);
  assert.equal(trust.status, 0, trust.stderr);

  const old = nearItsEnd();
  const printed = run(["-local-certificate"], env);
  assert.equal(printed.status, 0, printed.stderr);
  assert.notEqual(certificate().fingerprint256, old);
  assert.equal(trusted()?.fingerprint256, certificate().fingerprint256);

  const older = nearItsEnd();
  const port = await freePort();
  startFor(t, home, ["-addr", `127.0.0.1:${port}`, "-origins", allowedOrigin], config);
  const served = await until("the service on wss://", () => servedCertificate(port));
  assert.notEqual(served.fingerprint256, older);
  assert.equal(served.fingerprint256, certificate().fingerprint256);
  // The store takes it on a thread of its own, after the service started.
  await until("the new certificate trusted", () => trusted()?.fingerprint256 === served.fingerprint256);
});

// Without a loopback certificate, the service still serves ws:// (which Chromium and Firefox
// accept from https pages), and the log says why there is no TLS.
test("a loopback certificate that cannot be made leaves the service on ws:// alone, and the log says why", async (t) => {
  const home = homeFor(t);
  writeFileSync(join(home, ".config"), "a file where the folder goes");
  const port = await freePort();
  startFor(t, home, ["-addr", `127.0.0.1:${port}`, "-origins", allowedOrigin], { XDG_CONFIG_HOME: join(home, ".config") });
  const reply = await until("the service on ws://", () => wsRequest(port, '{"type":"x"}'));
  assert.equal(reply.text, '{"status":"error","message":"unknown type."}');
  assert.match(
    readFileSync(join(home, ".orvel-client.log"), "utf8"),
    /: ws: serving ws:\/\/ only, without TLS: loopback certificate: mkdir .*\/\.config\/orvel-client: Not a directory\n/,
  );
  await assert.rejects(servedCertificate(port));
});

// A loopback port held by the test: a service that did start would fail on it and say so in
// the log ("listen tcp ...: bind: Address already in use").
async function heldPort(t) {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return server.address().port;
}

function unservedDisplay() {
  let number = 4242;
  while (existsSync(`/tmp/.X11-unix/X${number}`)) number++;
  return `:${number}`;
}

const runAsync = (args, env) =>
  new Promise((resolve) => {
    const child = spawn(program, args, { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    child.on("exit", (status) => resolve({ status, stderr }));
  });

test("without a display, or with one that cannot be reached, the program says so and ends with status 1 before its service starts, every time", async (t) => {
  const home = homeFor(t);
  const port = await heldPort(t);
  const noDisplay = programEnv(home);
  for (const name of ["DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"]) delete noDisplay[name];
  const cases = [
    ["no display", noDisplay, /^Error: no display to open the window on\n$/],
    ["an empty DISPLAY", { ...noDisplay, DISPLAY: "" }, /^Error: no display to open the window on\n$/],
    // A display socket nobody listens on: Qt's own fatal message, then the same ending.
    ["a display nobody serves", { ...noDisplay, DISPLAY: unservedDisplay() }, /could not connect to display[^]*\nError: the window cannot start: /],
  ];
  for (const [name, env, message] of cases) {
    for (let run = 1; run <= 10; run++) {
      const result = await runAsync(["-addr", `127.0.0.1:${port}`], env);
      assert.equal(result.status, 1, `${name}, run ${run}: ${result.stderr}`);
      assert.match(result.stderr, message, `${name}, run ${run}`);
      const log = join(home, ".orvel-client.log");
      assert.ok(!existsSync(log) || !readFileSync(log, "utf8").includes("listen tcp"), `${name}, run ${run}: the service never started`);
    }
  }
});

test("forced onto OpenGL under Xvfb the window stays grey: what the read-back catches", async () => {
  const forced = await launch({ QT_QUICK_BACKEND: "rhi" });
  try {
    await until("the main menu in the page", () => forced.page.evaluate(() => document.body.innerText.includes("Тоон гэрчилгээ")));
    const capture = await captureWindow("00-forced-opengl-on-x");
    assert.throws(() => assertPainted(capture), /no empty grey window|a white page/);
    assert.match(readFileSync(join(forced.home, ".orvel-client.log"), "utf8"), /window drawn by OpenGL \(QT_QUICK_BACKEND=rhi\)/);
  } finally {
    await forced.close();
  }
});

