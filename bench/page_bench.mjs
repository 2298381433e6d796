// How fast the window shows its main menu, against an empty page shown the same way.
//
//   xvfb-run -a -s "-screen 0 1440x900x24" node bench/page_bench.mjs [BUILD_DIR] [LAUNCHES]
//
// BUILD_DIR is a test build (scripts/test-build.sh) with DevTools on; build-page by default.
//
// Launch: from the process's start (its start time in /proc) to the main menu's first
// contentful paint, as the page's own Paint Timing reports it over the DevTools protocol.
//
// Baseline: the program cannot be told to open another page, so the empty page is measured in
// the same window of the same run: the view navigates to a plain text file the window serves
// itself (assets/nunito-LICENSE.txt: no script, no style, no font) and back to the page,
// several times, each time from navigation start to first contentful paint. The process and
// Chromium start-up is the same for any page, so the launch with an empty page is the menu's
// launch less the difference of the two navigations.
//
// Both ways of drawing the window are measured: as the program chooses by itself (under Xvfb,
// Qt Quick's software renderer, since Mesa's OpenGL is a software rasteriser), and forced onto
// OpenGL with QT_QUICK_BACKEND=rhi (which under Xvfb paints the page for the engine only: the
// window stays grey, but the page's own timing still runs).
import { readFileSync, statSync } from "node:fs";
import { join, resolve } from "node:path";

const root = resolve(new URL("..", import.meta.url).pathname);
const build = resolve(process.argv[2] ?? join(root, "build-page"));
const launches = Number(process.argv[3] ?? 5);
const navigations = 10;
process.env.ORVEL_CLIENT ??= join(build, "orvel-client");
process.env.ORVEL_MAKE_TOKEN ??= join(build, "tests", "make_test_token");
process.env.ORVEL_TEST_PKI_DIR ??= join(build, "pki");
const { launch, until } = await import("../tests/e2e/harness.mjs");

const pageUrl = "orvel://app/";
const emptyUrl = "orvel://app/assets/nunito-LICENSE.txt";

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// Wall-clock time of a process's start, from its start tick in /proc.
function processStart(pid) {
  const ticksPerSecond = 100; // USER_HZ on Linux
  const bootSeconds = Number(readFileSync("/proc/stat", "utf8").match(/^btime (\d+)$/m)[1]);
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (bootSeconds + Number(fields[19]) / ticksPerSecond) * 1000;
}

// The document's first contentful paint: its wall-clock time and its time from navigation start.
const firstPaint = (page) =>
  until("the first contentful paint", () =>
    page.evaluate(() => {
      const paint = performance.getEntriesByName("first-contentful-paint")[0];
      return paint ? { at: performance.timeOrigin + paint.startTime, fromStart: paint.startTime } : null;
    })
  );

async function navigationPaint(page, url) {
  await page.goto(url, { waitUntil: "load" });
  return (await firstPaint(page)).fromStart;
}

async function measure(env) {
  const launchTimes = [];
  const menuNavigations = [];
  const emptyNavigations = [];
  for (let run = 0; run < launches; run++) {
    const app = await launch(env);
    try {
      await until("the main menu", () => app.page.evaluate(() => document.body.innerText.includes("Тоон гэрчилгээ")));
      launchTimes.push((await firstPaint(app.page)).at - processStart(app.child.pid));
      for (let i = 0; i < navigations; i++) {
        emptyNavigations.push(await navigationPaint(app.page, emptyUrl));
        menuNavigations.push(await navigationPaint(app.page, pageUrl));
      }
    } finally {
      await app.close();
    }
  }
  const launchMenu = median(launchTimes);
  const menu = median(menuNavigations);
  const empty = median(emptyNavigations);
  return { launchTimes, launchMenu, menu, empty, launchEmpty: launchMenu - (menu - empty) };
}

const ms = (v) => `${v.toFixed(0)} ms`;
console.log(`launches: ${launches}, navigations per launch: ${navigations} of each page (medians below)`);
for (const [path, env] of [
  ["software, as chosen by the program", {}],
  ["OpenGL, forced (QT_QUICK_BACKEND=rhi)", { QT_QUICK_BACKEND: "rhi" }],
]) {
  const m = await measure(env);
  console.log(`\n${path}`);
  console.log(`  launch to main menu painted:          ${ms(m.launchMenu)}  (all: ${m.launchTimes.map((v) => v.toFixed(0)).join(", ")})`);
  console.log(`  navigation to main menu painted:      ${ms(m.menu)}`);
  console.log(`  navigation to empty page painted:     ${ms(m.empty)}`);
  console.log(`  launch to empty page painted (est.):  ${ms(m.launchEmpty)}`);
  console.log(`  launch ratio menu / empty:            ${(m.launchMenu / m.launchEmpty).toFixed(2)}x  (goal <= 1.3x)`);
  console.log(`  navigation ratio menu / empty:        ${(m.menu / m.empty).toFixed(2)}x`);
}

const size = (name) => statSync(join(root, "frontend", "dist", "assets", name)).size;
const script = size("index.4789320f.js");
const style = size("index.623dfb33.css");
console.log(`\nscript ${script} B + stylesheet ${style} B = ${script + style} B (goal < 100 KB)`);
