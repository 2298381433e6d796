// Driving the page as a person does, on the Chromium 102 that Qt 6.4 embeds.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { until } from "./harness.mjs";

// Playwright's visibility checks call Element.checkVisibility, which Chromium 102 lacks. It runs
// them in a world of its own, so the stand-in goes into every execution context: those that
// exist (reported when Runtime is enabled) and those still to come.
const checkVisibilityStandIn = `Element.prototype.checkVisibility ??= function () {
  return getComputedStyle(this).display === "contents" || this.getClientRects().length > 0;
};`;

export async function enableActions(page) {
  const session = await page.context().newCDPSession(page);
  session.on("Runtime.executionContextCreated", ({ context }) => {
    session.send("Runtime.evaluate", { expression: checkVisibilityStandIn, contextId: context.id }).catch(() => {});
  });
  await session.send("Runtime.enable");
  // A visibility check that throws has not met the stand-in yet.
  await until("the stand-in in Playwright's world", () => page.locator("#root").isVisible());
}

export const screenshotDir = process.env.ORVEL_SCREENSHOT_DIR ?? join(tmpdir(), "orvel-screenshots");

// The window's content at its real size, for a person to look at afterwards.
export async function screenshot(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  // The navigation bar's slide-in and the overlay's end settle first.
  await page.waitForTimeout(600);
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

const fileDialogs = () => {
  try {
    return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Open$"], { encoding: "utf8" }).trim();
  } catch {
    return ""; // xdotool exits 1 when nothing matches
  }
};

// The Qt file dialog has its file-name field focused: type the path and confirm.
export async function answerFileDialog(path) {
  await until("the file dialog", fileDialogs);
  execFileSync("xdotool", ["type", "--delay", "10", path]);
  execFileSync("xdotool", ["key", "Return"]);
  await until("the file dialog to close", () => !fileDialogs());
}

export const promptShowing = (page) => page.evaluate(() => location.pathname.startsWith("/login/"));
export const onMainMenu = (page) => page.evaluate(() => location.pathname === "/");

// Answers the window's PIN prompt as a person does: the certificate of `holder` (none leaves the
// choice empty), the PIN, then "Зурах".
export async function answerPinPrompt(page, { holder, pin }) {
  await until("the PIN prompt", () => promptShowing(page));
  const choice = page.getByRole("combobox");
  await until("the certificate list", async () => (await choice.locator("option").count()) > 1);
  if (holder) await choice.selectOption({ label: holder });
  await page.getByLabel("пин код").fill(pin);
  // The next request's prompt may follow at once, so what tells that this one is done is its
  // own form leaving the page.
  const form = await choice.elementHandle();
  await page.getByRole("button", { name: "Зурах", exact: true }).click();
  await until("the prompt to close", () => page.evaluate((element) => !element.isConnected, form));
}
