import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { it } from "node:test";

// A type declaration that does not compile, or that disagrees with the documented calls,
// breaks every TypeScript page that imports the client.
it("the documented calls compile against index.d.ts", () => {
  const tsc = createRequire(import.meta.url).resolve("typescript/bin/tsc");
  const usage = fileURLToPath(new URL("usage.ts", import.meta.url));
  execFileSync(process.execPath, [tsc, "--noEmit", "--strict", "--target", "es2022", "--module", "nodenext",
    "--lib", "es2022,dom", usage], { stdio: "inherit" });
});
