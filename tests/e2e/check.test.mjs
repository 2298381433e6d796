// The check screen, used as a person uses it: the real program under Xvfb with its test token,
// documents signed on the signing screen, chosen in the Qt file dialog (answered with xdotool)
// or dragged onto the window from another X client, and each report compared with what
// `-verify -json` says of the same file. Each state is read back from the X screen and checked by
// axe-core.
import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { copyFileSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, program, programEnv, until, userPin, windowInfo } from "./harness.mjs";
import { answerFileDialog, enableActions, look, onMainMenu, signOnScreen } from "./page.mjs";

const fixturePdf = new URL("../fixtures/one-page-no-xref.pdf", import.meta.url);
const menuSize = { width: 432, height: 720 }; // the main menu's window: 0.3 × 0.8 of 1440×900
const alice = "Alice Testuser";

// The words the screen shows, as a person reads them.
const title = "Гарын үсэг шалгах";
const words = {
  digestMismatch: "Гарын үсэг зурсны дараа зурсан агуулга өөрчлөгдсөн байна.",
  laterChangeDisallowed: "Гарын үсэг зурсны дараа баримтад зөвшөөрөгдөөгүй өөрчлөлт орсон байна.",
  noSignatures: "Энэ файлд тоон гарын үсэг байхгүй байна.",
};

let app;
let page;

before(async () => {
  app = await launch();
  page = app.page;
  await enableActions(page);
});
after(async () => {
  await app?.close();
});
beforeEach(async () => {
  await page.goto("orvel://app/");
  await until("the main menu", () => page.evaluate(() => !!window.shell && !!document.querySelector(".menu")));
  await until("the stand-in in Playwright's world", () => page.locator("#root").isVisible());
});

const link = (name) => page.getByRole("link", { name, exact: true });
const chooseButton = () => page.getByRole("button", { name: "PDF файл сонгох", exact: true });
const verdict = () => page.locator(".verdict-line");
const messageLine = () => page.locator(".message-error");

// What -verify -json says of the file, in the test's home.
function verified(file) {
  try {
    return JSON.parse(execFileSync(program, ["-verify", file, "-json"], { env: programEnv(app.home), encoding: "utf8" }));
  } catch (e) {
    // Exit status 1: a signature that does not hold, or none; the report is printed all the same.
    return JSON.parse(e.stdout);
  }
}

// Each signature's card as the screen shows it: its heading, its facts by label, the labels of
// the facts marked as standing against it, and the words given for its problems.
const cards = () =>
  page.locator("section.signature").evaluateAll((sections) =>
    sections.map((s) => ({
      heading: s.querySelector("h2").textContent,
      holds: s.classList.contains("signature-valid"),
      facts: Object.fromEntries([...s.querySelectorAll(".fact")].map((f) => [f.querySelector("dt").textContent, f.querySelector("dd").textContent])),
      against: [...s.querySelectorAll(".fact-bad dt")].map((d) => d.textContent),
      problems: [...s.querySelectorAll(".problem-words")].map((w) => w.textContent),
      details: [...s.querySelectorAll(".problem-detail span")].map((d) => d.textContent),
    }))
  );

// The facts the screen shows for a signature that the report gives as they are; its times are
// the checker's UTC ones.
const utc = (time) => time.replace(/^(\d{4}-\d\d-\d\d)T(\d\d:\d\d:\d\d)Z$/, "$1 $2 UTC");
const factsFrom = (signature) => ({
  "Гарын үсэг зурагч": signature.signer,
  Талбар: signature.field,
  "Зурагчийн заасан цаг": signature.signingTime ? utc(signature.signingTime) : "заагаагүй",
  Түвшин: `PAdES ${signature.level}`,
});

// A signature of ours on the unchanged copy the signing screen wrote, with no time stamp.
const holdingFacts = {
  "Цагийн тэмдэг": "байхгүй",
  "Зурснаас хойш өөрчлөгдөөгүй": "Тийм",
  "Итгэмжлэгдсэн гэрчилгээ": "Тийм",
  "Гэрчилгээ хүчингүй болсон эсэх": "Хүчингүй болоогүй",
  "Хамрах хүрээ": "Файлыг бүхэлд нь",
  "Зурсны дараах өөрчлөлт": "Байхгүй",
};

async function checkByDialog(file) {
  await chooseButton().click();
  await answerFileDialog(file);
  await until(`the report on ${file}`, async () => (await page.locator(".checked-file").textContent().catch(() => "")).endsWith(file));
}

async function openCheckScreen() {
  await link(title).click();
  await chooseButton().waitFor();
}

test("a signed copy holds; one byte changed in what it signs, it does not and says why; two signatures, one after a change it does not allow", async () => {
  const original = join(app.home, "contract.pdf");
  writeFileSync(original, readFileSync(fixturePdf));
  await signOnScreen(page, original, { holder: alice, pin: userPin });
  const signedCopy = join(app.home, "contract.signed.pdf");
  await page.getByRole("button", { name: "Буцах" }).click();
  await until("the main menu", () => onMainMenu(page));

  // By keyboard: the choice of a file has it as the screen shows.
  await openCheckScreen();
  await until("the file choice to take the keyboard", () => page.evaluate(() => document.activeElement?.textContent === "PDF файл сонгох"));
  await page.keyboard.press("Enter");
  await answerFileDialog(signedCopy);
  await verdict().filter({ hasText: "Гарын үсэг хүчинтэй байна." }).waitFor();
  const [good] = verified(signedCopy).signatures;
  assert.equal(good.valid, true, JSON.stringify(good));
  assert.deepEqual(await cards(), [
    {
      heading: "1-р гарын үсэг✓ Хүчинтэй",
      holds: true,
      facts: { ...factsFrom(good), ...holdingFacts },
      against: [],
      problems: [],
      details: [],
    },
  ]);
  assert.equal(good.signer, alice);
  await look(page, "check-01-valid");

  // One byte of the document's text changed, inside the signed range.
  const tampered = join(app.home, "contract.tampered.pdf");
  const bytes = readFileSync(signedCopy);
  const at = bytes.indexOf("ORVEL test document");
  assert.ok(at > 0 && at < Number(bytes.toString("latin1").match(/\/ByteRange\s*\[\s*0\s+(\d+)/)[1]), "the text lies in the signed range");
  bytes[at + 6] = "T".charCodeAt(0);
  writeFileSync(tampered, bytes);
  await checkByDialog(tampered);
  await verdict().filter({ hasText: "Гарын үсэг хүчингүй байна." }).waitFor();
  const [bad] = verified(tampered).signatures;
  assert.ok(bad.problems.some((p) => p.code === "digest-mismatch"), JSON.stringify(bad));
  const [shown] = await cards();
  assert.equal(shown.holds, false);
  assert.equal(shown.heading, "1-р гарын үсэг✗ Хүчингүй");
  assert.equal(shown.facts["Зурснаас хойш өөрчлөгдөөгүй"], "Үгүй");
  assert.ok(shown.against.includes("Зурснаас хойш өөрчлөгдөөгүй"), JSON.stringify(shown));
  assert.ok(shown.problems.includes(words.digestMismatch), JSON.stringify(shown));
  assert.deepEqual(shown.details, bad.problems.map((p) => p.text), "the checker's own text one step away");
  assert.equal(shown.problems.length, bad.problems.length);
  await look(page, "check-02-changed-byte");

  // The reason's detail opens by keyboard: the first thing after the file choice.
  await page.keyboard.press("Tab");
  await until("Дэлгэрэнгүй to take the keyboard", () => page.evaluate(() => document.activeElement?.textContent === "Дэлгэрэнгүй"));
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.activeElement?.parentElement?.open), true);

  // Page content drawn over by a later update, then a second signature over all of it: the
  // first no longer holds, the second does.
  const changed = join(app.home, "changed.pdf");
  copyFileSync(signedCopy, changed);
  execFileSync("/usr/bin/python3", ["-c", "import fitz,sys; d=fitz.open(sys.argv[1]); d[0].insert_text((72, 700), 'added later'); d.saveIncr()", changed]);
  await page.getByRole("button", { name: "Буцах" }).click();
  await until("the main menu", () => onMainMenu(page));
  await signOnScreen(page, changed, { holder: alice, pin: userPin });
  await page.getByRole("button", { name: "Буцах" }).click();
  await openCheckScreen();
  const twice = join(app.home, "changed.signed.pdf");
  await checkByDialog(twice);
  await verdict().filter({ hasText: "2 гарын үсгээс 1 нь хүчингүй байна." }).waitFor();
  const [first, second] = verified(twice).signatures;
  assert.deepEqual([first.valid, second.valid, first.laterChanges], [false, true, "disallowed"]);
  const [firstShown, secondShown] = await cards();
  assert.deepEqual(
    { holds: firstShown.holds, heading: firstShown.heading, later: firstShown.facts["Зурсны дараах өөрчлөлт"], against: firstShown.against },
    { holds: false, heading: "1-р гарын үсэг✗ Хүчингүй", later: "Зөвшөөрөгдөөгүй өөрчлөлт орсон", against: ["Зурсны дараах өөрчлөлт"] }
  );
  assert.ok(firstShown.problems.includes(words.laterChangeDisallowed), JSON.stringify(firstShown));
  assert.deepEqual(secondShown, {
    heading: "2-р гарын үсэг✓ Хүчинтэй",
    holds: true,
    facts: { ...factsFrom(second), ...holdingFacts },
    against: [],
    problems: [],
    details: [],
  });
  await look(page, "check-03-one-of-two");
  // Below: the first one's reason, and the second one, which holds.
  await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
  await look(page, "check-04-one-of-two-below");
  assert.equal((await page.locator(".checked-file").textContent()).endsWith(twice), true);
});

test("an unsigned file has no signatures; a file that is not a PDF, and one that does not read as one, are refused on the message line", async () => {
  const unsigned = join(app.home, "plain.pdf");
  const notes = join(app.home, "notes.txt");
  const junk = join(app.home, "junk.pdf");
  writeFileSync(unsigned, readFileSync(fixturePdf));
  writeFileSync(notes, "not a pdf\n");
  writeFileSync(junk, "this is no PDF at all\n");
  await openCheckScreen();

  await checkByDialog(unsigned);
  await verdict().filter({ hasText: words.noSignatures }).waitFor();
  assert.equal(await page.locator("section.signature").count(), 0);
  assert.deepEqual(verified(unsigned), { signatures: [] });
  await look(page, "check-05-unsigned");

  await chooseButton().click();
  await answerFileDialog(notes);
  await messageLine().filter({ hasText: "PDF файл сонгоно уу." }).waitFor();
  await chooseButton().click();
  await answerFileDialog(junk);
  await messageLine().filter({ hasText: /^PDF файлыг уншиж чадсангүй: ./ }).waitFor();
  assert.equal(await verdict().count(), 0, "the report before it is gone");
  await look(page, "check-06-not-a-pdf");
  await page.keyboard.press("Escape");
  await until("the main menu", () => onMainMenu(page));
});

// A drag from another X client, as from a file manager (tests/support/drag_file.cpp): the
// pointer pressed on its window, which starts the drag, then moved by xdotool to the middle of
// the program's window and let go there, once the window took the drag (`taken`), where Qt takes
// the drop.
async function dragOntoWindow(file, { taken = true, how = [] } = {}) {
  await dragDone();
  const source = spawn(process.env.ORVEL_DRAG_FILE, [file, "1300", "760", ...how], { stdio: ["ignore", "pipe", "ignore"] });
  let said = "";
  source.stdout.on("data", (d) => (said += d));
  const ended = new Promise((resolve) => source.on("exit", resolve));
  await until("the drag source", () => {
    try {
      return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^orvel-drag-source$"], { encoding: "utf8" }).trim();
    } catch {
      return ""; // xdotool exits 1 when nothing matches
    }
  });
  const from = windowInfo("orvel-drag-source");
  const to = windowInfo();
  const [fx, fy] = [from.x + 60, from.y + 60];
  const [tx, ty] = [to.x + Math.round(to.width / 2), to.y + Math.round(to.height / 2)];
  const xdotool = (...args) => execFileSync("xdotool", args.map(String));
  xdotool("mousemove", fx, fy, "mousedown", "1", "mousemove", fx - 20, fy - 20, "mousemove", tx + 10, ty + 10, "mousemove", tx, ty);
  if (taken) await until("the window to take the drag", () => said.includes("accepted"));
  xdotool("mouseup", "1");
  await until("the drag to end", () => said.includes("ended"));
  if (taken) assert.match(said, /ended copied/, `the window did not take the drop of ${file}`);
  dragging = async () => {
    source.kill();
    await ended;
  };
}

// The verdict a drop leads to. A drop that leads to none says where the page was and what the
// program logged: whether the window handed the drop to the page, and whether a check ran.
async function verdictAfterDrop(text) {
  try {
    await verdict().filter({ hasText: text }).waitFor();
  } catch (e) {
    const where = await page.evaluate(() => location.pathname).catch(() => "(the page does not answer)");
    const shown = await page
      .locator(".verdict-line, .message, .checked-file")
      .allTextContents()
      .catch(() => ["(the page does not answer)"]);
    const log = readFileSync(join(app.home, ".orvel-client.log"), "utf8").split("\n").slice(-20).join("\n");
    throw new Error(`${e.message}\nthe page at ${where}, showing ${JSON.stringify(shown)}; the program's log ends:\n${log}`);
  }
}

// The last drag's source, which gives the file when the window asks for it after the drop, until
// the next drag or the end of the tests.
let dragging = async () => {};
const dragDone = () => dragging();
after(dragDone);

// Everything the host sent the page before now has arrived once a call made now is answered:
// the bridge carries both, in order.
const hostCaughtUp = () => page.evaluate(() => window.shell.call("App", "GetPinStatus"));

test("a file dragged onto the window: on the main menu it opens the check screen with it, the check screen checks the next, the signing screen keeps to its own", async () => {
  const unsigned = join(app.home, "dropped.pdf");
  writeFileSync(unsigned, readFileSync(fixturePdf));
  // The first test's signed copy.
  const signedCopy = join(app.home, "contract.signed.pdf");

  await dragOntoWindow(unsigned);
  await verdictAfterDrop(words.noSignatures);
  assert.ok(await page.evaluate(() => location.pathname.startsWith("/check/")), "the check screen");
  assert.ok((await page.locator(".checked-file").textContent()).endsWith(unsigned));
  await until(`the window at ${menuSize.width}×${menuSize.height}`, () => {
    const info = windowInfo();
    return info.width === menuSize.width && info.height === menuSize.height;
  });

  await dragOntoWindow(signedCopy);
  await verdictAfterDrop("Гарын үсэг хүчинтэй байна.");
  assert.ok((await page.locator(".checked-file").textContent()).endsWith(signedCopy));
  await look(page, "check-07-dropped");

  // Back is one step: to the main menu the drop came from.
  await page.getByRole("button", { name: "Буцах" }).click();
  await until("the main menu", () => onMainMenu(page));
  await link("Тоон гарын үсэг").click();
  await dragOntoWindow(unsigned);
  await hostCaughtUp();
  assert.ok(await page.evaluate(() => location.pathname.startsWith("/sign/")), "still the signing screen");
  assert.equal(await page.getByRole("dialog").count(), 0);
});

// WebEngine crashes on a drag that names links but gives none; the window refuses it, and takes
// the next drag, whose events come after it, as ever.
test("a drag that names a file but gives none: refused, and the window takes the next one", async () => {
  await dragOntoWindow("/nothing", { taken: false, how: ["--announce-only"] });
  assert.ok(await onMainMenu(page));
  const unsigned = join(app.home, "after.pdf");
  writeFileSync(unsigned, readFileSync(fixturePdf));
  await dragOntoWindow(unsigned);
  await verdictAfterDrop(words.noSignatures);
  assert.equal(app.child.exitCode, null, app.child.output.slice(-2000));
});
