// The program as a process: command line, log file, start-up failures, a second copy.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { join } from "node:path";
import { freePort, makeHome, program, programEnv, removeHome, start, stop, until, windowInfo, wsRequest } from "./harness.mjs";

const run = (args, env) => spawnSync(program, args, { env, encoding: "utf8", timeout: 60000 });

// Clean-up goes through t.after: a failed assertion must not leave a program or a home behind.
const homeFor = (t) => {
  const home = makeHome();
  t.after(() => removeHome(home));
  return home;
};
const startFor = (t, home, args) => {
  const child = start(home, args);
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
  await until("the first window", () => windowInfo());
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
