// Driving the page as a person does, on the Chromium 102 that Qt 6.4 embeds.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { onDisplay, title, until, windowInfo } from "./harness.mjs";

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

// The window's part of the X screen, as raw RGB, read back from the X server: what a person
// sees, which the engine's own copy of the page is not (a window that stays grey shows the page
// there all the same).
function readWindow(display) {
  const { width, height, x, y } = windowInfo(title, display);
  const rgb = execFileSync("import", ["-window", "root", "-crop", `${width}x${height}+${x}+${y}`, "-depth", "8", "rgb:-"], {
    ...onDisplay(display),
    encoding: "buffer",
    maxBuffer: 64 << 20,
  });
  return { width, height, rgb };
}

// The window as the X screen shows it once it stops changing (the navigation bar's slide-in, the
// overlay's end), kept as `name`.png for a person to look at afterwards.
export async function captureWindow(name, { display } = {}) {
  let last = null;
  const settled = await until("the window to settle on the screen", () => {
    const now = readWindow(display);
    const same = last && last.width === now.width && last.height === now.height && last.rgb.equals(now.rgb);
    last = now;
    return same && now;
  });
  mkdirSync(screenshotDir, { recursive: true });
  const file = join(screenshotDir, `${name}.png`);
  execFileSync("convert", ["-size", `${settled.width}x${settled.height}`, "-depth", "8", "rgb:-", file], { input: settled.rgb });
  return { ...settled, file };
}

// The share of the window's pixels within a small distance of each colour.
export function colourShares({ rgb }, colours) {
  const targets = colours.map((hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)));
  const counts = targets.map(() => 0);
  for (let i = 0; i < rgb.length; i += 3) {
    targets.forEach(([r, g, b], k) => {
      if (Math.abs(rgb[i] - r) + Math.abs(rgb[i + 1] - g) + Math.abs(rgb[i + 2] - b) <= 24) counts[k]++;
    });
  }
  return counts.map((count) => count / (rgb.length / 3));
}

// The main menu reached the screen: the white page with the logo's blue and green, not the grey
// of a window whose page is never drawn.
export function assertPainted(capture) {
  const [white, blue, green, grey] = colourShares(capture, ["#ffffff", "#02266a", "#28b53f", "#efefef"]);
  const shares = JSON.stringify({ white, blue, green, grey });
  assert.ok(white > 0.5, `a white page: ${shares} (${capture.file})`);
  assert.ok(blue > 0.005 && green > 0.003, `the logo's colours: ${shares} (${capture.file})`);
  assert.ok(grey < 0.1, `no empty grey window: ${shares} (${capture.file})`);
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// axe-core's serious and critical findings on what the page shows now, with where they are.
export async function accessibilityFaults(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const { violations } = await window.axe.run(document, { resultTypes: ["violations"] });
    return violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({ rule: v.id, where: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`) }));
  });
}

// A screen or dialog as a person meets it: read back from the X screen and kept as `name`.png,
// and checked by axe-core.
export async function look(page, name) {
  const capture = await captureWindow(name);
  assert.deepEqual(await accessibilityFaults(page), [], `axe-core on ${name}`);
  return capture;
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

// Signs the PDF at `path` on the signing screen as a person does, from the main menu, with the
// certificate of `holder`; resolves once the signed copy is written.
export async function signOnScreen(page, path, { holder, pin }) {
  await page.getByRole("link", { name: "Тоон гарын үсэг", exact: true }).click();
  await page.getByRole("button", { name: "Файл", exact: true }).click();
  await answerFileDialog(path);
  const dialog = page.getByRole("dialog", { name: "Тоон гарын үсэг" });
  const choice = dialog.getByRole("combobox");
  await until("the certificate list", async () => (await choice.locator("option").count()) > 1);
  await choice.selectOption({ label: holder });
  await dialog.getByLabel("пин код").fill(pin);
  await dialog.getByRole("button", { name: "Зурах", exact: true }).click();
  await page.getByRole("status").filter({ hasText: "Амжилттай зурагдлаа." }).waitFor({ timeout: 60000 });
}
