import { defineConfig } from 'vitest/config';

// The page is served from the program's embedded assets under a policy that admits exactly one
// module script (by hash) and one style sheet, inside the web view of Qt 6.4 (Chromium 102).
// So: no code splitting, no module-preload polyfill, nothing inlined into the document.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: { inlineDynamicImports: true },
      // Libraries marked "use client" for server rendering; meaningless in this page.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // A bound on a stuck test, not a speed check: on a machine busy with other suites a screen test
    // can take many times its usual fraction of a second.
    testTimeout: 30_000,
  },
});
