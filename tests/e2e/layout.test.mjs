// Every screen fits the window it asks for, on the screen sizes people have: each screen size
// gets an X server of its own, the program runs on it, and each screen is shown in its tallest
// state (messages, warnings, a web page's megabyte) and read back from that X screen.
import { test } from "node:test";
import assert from "node:assert/strict";
import { launch, setScenario, startScreen, until, windowInfo, wsRequest } from "./harness.mjs";
import { assertPainted, captureWindow, enableActions, onMainMenu, promptShowing } from "./page.mjs";

// Screen, then the window of the main menu and of every screen in its layout (0.3 × 0.8,
// rounded), then the certificate table's (0.6 × 0.4, rounded up).
const sizes = [
  [[1440, 900], [432, 720], [864, 360]],
  [[1280, 800], [384, 640], [768, 320]],
  [[1920, 1080], [576, 864], [1152, 432]],
];

for (const [[screenWidth, screenHeight], [menuWidth, menuHeight], [tableWidth, tableHeight]] of sizes) {
  test(`on a ${screenWidth}×${screenHeight} screen every screen's window fits it, footer in sight unscrolled`, async (t) => {
    const screen = await startScreen(screenWidth, screenHeight);
    t.after(() => screen.stop());
    const app = await launch({ DISPLAY: screen.display });
    t.after(() => app.close());
    const { page } = app;
    await enableActions(page);
    const named = `${screenWidth}x${screenHeight}`;

    // The window at its size on the X server, and nothing of the page below its edge or scrolled.
    async function fits(what, width, height) {
      await until(`${what} at ${width}×${height}`, () => {
        const info = windowInfo(undefined, screen.display);
        return info.width === width && info.height === height;
      });
      const layout = await until(`${what} laid out in ${width}×${height}`, () =>
        page.evaluate(([w, h]) => (innerWidth === w && innerHeight === h ? {
          scrolled: scrollY,
          overflow: document.scrollingElement.scrollHeight - innerHeight,
          footer: document.querySelector("footer")?.getBoundingClientRect().bottom ?? null,
        } : null), [width, height])
      );
      assert.equal(layout.scrolled, 0, `${what}: not scrolled`);
      assert.ok(layout.overflow <= 0, `${what}: nothing below the window (${JSON.stringify(layout)})`);
      if (layout.footer !== null) assert.ok(layout.footer <= height, `${what}: footer inside (${JSON.stringify(layout)})`);
    }
    const link = (name) => page.getByRole("link", { name, exact: true });
    const button = (name) => page.getByRole("button", { name, exact: true });
    const home = async () => {
      await button("Буцах").click();
      await until("the main menu", () => onMainMenu(page));
    };

    await page.locator(".menu").waitFor();
    await fits("main menu", menuWidth, menuHeight);
    assertPainted(await captureWindow(`layout-${named}-main-menu`, { display: screen.display }));

    await link("Тоон гэрчилгээ").click();
    await page.locator("tbody tr").first().waitFor();
    await fits("certificates", tableWidth, tableHeight);
    await home();

    await link("Хос түлхүүр").click();
    await page.getByLabel("пин код").fill("000000");
    await button("Цааш").click();
    await page.locator(".warning").waitFor();
    await fits("keys after a wrong PIN", menuWidth, menuHeight);
    await home();

    await link("Пин код солих").click();
    for (const [label, value] of [["Хуучин пин", "000000"], ["Шинэ пин", "654321"], ["Шинэ пин давтах", "654321"]]) {
      await page.getByLabel(label, { exact: true }).fill(value);
    }
    await button("Солих  ").click();
    await page.locator(".warning").waitFor();
    await page.getByLabel("Шинэ пин давтах", { exact: true }).fill("");
    await button("Солих  ").click();
    await page.getByText("Шинэ пин код давтан оруулна уу.", { exact: true }).waitFor();
    await fits("PIN change with every message", menuWidth, menuHeight);
    await home();

    await link("Тоон гарын үсэг").click();
    await fits("PDF signing", menuWidth, menuHeight);
    await home();

    await link("Гарын үсэг шалгах").click();
    await fits("signature check", menuWidth, menuHeight);
    await home();

    // From the certificate table's window, as the prompt often arrives.
    await link("Тоон гэрчилгээ").click();
    await page.locator("tbody tr").first().waitFor();
    setScenario(app.home, "a token", "a pin-flag final-try");
    const data = `Гэрээ\u202E\n\n${"мөр\n".repeat(200)}${"x".repeat(1 << 20)}`;
    const reply = wsRequest(app.service, JSON.stringify({ type: "e457cb50ed64bde0", data }));
    await until("the PIN prompt", () => promptShowing(page));
    await page.locator(".warning").waitFor();
    await page.locator(".preview-note").first().waitFor();
    await fits("PIN prompt with a megabyte and a warning", menuWidth, menuHeight);
    await captureWindow(`layout-${named}-prompt`, { display: screen.display });
    await page.keyboard.press("Escape");
    assert.equal(JSON.parse((await reply).text).status, "error");
    assert.ok(await onMainMenu(page));
  });
}
