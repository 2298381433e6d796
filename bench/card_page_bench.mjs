// A web page's sign type one request answered in the window, on a token as slow as a USB card
// (the test module's "card" profile) whose keys show only after login: from the person's click
// on "Зурах" to the reply at the web page, against what the token itself takes for that
// signature.
//
//   xvfb-run -a -s "-screen 0 1440x900x24" node bench/card_page_bench.mjs [BUILD_DIR] [REQUESTS]
//
// BUILD_DIR is a test build (scripts/test-build.sh) with its test CRL server running
// (tests/support/crl_server_ctl.sh); build-bench by default, as bench/run.sh makes it.
//
// The click is timed in the page (a capturing listener, before the page's own handler runs) and
// the reply where the web page's socket receives it, on the same clock. The floor is the card
// profile's own delays for C_Login, the search for the key by CKA_ID (C_FindObjectsInit,
// C_FindObjects, C_FindObjectsFinal), C_SignInit and C_Sign: 235 ms, less than the token
// really takes (SoftHSM's RSA signature comes on top), so the ratio errs against the program.
import { join, resolve } from "node:path";

const root = resolve(new URL("..", import.meta.url).pathname);
const build = resolve(process.argv[2] ?? join(root, "build-bench"));
const requests = Number(process.argv[3] ?? 15);
process.env.ORVEL_CLIENT ??= join(build, "orvel-client");
process.env.ORVEL_MAKE_TOKEN ??= join(build, "tests", "make_test_token");
process.env.ORVEL_TEST_PKI_DIR ??= join(build, "pki");
const { launch, setScenario, until, wsRequest, userPin } = await import("../tests/e2e/harness.mjs");
const { enableActions, promptShowing } = await import("../tests/e2e/page.mjs");

const floor = 50 + 5 + 20 + 5 + 5 + 150;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const app = await launch();
const times = [];
try {
  setScenario(app.home, "a token", "a card");
  const { page } = app;
  await enableActions(page);
  await page.evaluate(() =>
    document.addEventListener("click", () => (window.__clickAt = performance.timeOrigin + performance.now()), true)
  );
  for (let i = 0; i <= requests; i++) {
    const reply = wsRequest(app.service, JSON.stringify({ type: "e457cb50ed64bde0", data: `card ${i}` })).then((r) => ({
      ...r,
      at: performance.timeOrigin + performance.now(),
    }));
    await until("the PIN prompt", () => promptShowing(page));
    const choice = page.getByRole("combobox");
    await until(`the certificate list of request ${i}`, async () => (await choice.locator("option").count()) > 1);
    await choice.selectOption({ label: "Alice Testuser" });
    await page.getByLabel("пин код").fill(userPin);
    await page.getByRole("button", { name: "Зурах", exact: true }).click();
    const answered = await reply;
    const result = JSON.parse(answered.text);
    if (result.status !== "success") throw new Error(`request ${i}: ${answered.text}`);
    const clickAt = await page.evaluate(() => window.__clickAt);
    // The first request warms the page and the program's caches; it is not counted.
    if (i > 0) times.push(answered.at - clickAt);
    await until("the prompt to close", async () => !(await promptShowing(page)));
  }
} finally {
  await app.close();
}

const m = median(times);
console.log(`card token, keys shown after login, ${requests} requests through the window (medians):`);
console.log(`  click on Зурах to the reply:  ${m.toFixed(1)} ms  (all: ${times.map((t) => t.toFixed(0)).join(", ")})`);
console.log(`  the token's own floor:        ${floor} ms (login, key search, signature)`);
console.log(`  ratio:                        ${(m / floor).toFixed(2)}x  (goal <= 1.15x)`);
