// The C++ build embeds dist/ as Qt resources under fixed names, so every output file keeps
// the name the page has always been served by, and the build must be byte for byte
// reproducible (a test compares a fresh build with the committed dist/).
import { defineConfig } from "vite";

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact", legalComments: "none" },
  build: {
    // Qt 6.4's WebEngine is Chromium 102.
    target: "chrome102",
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index.4789320f.js",
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css")) ? "assets/index.623dfb33.css" : "assets/[name][extname]",
      },
    },
  },
});
