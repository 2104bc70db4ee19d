/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

// The start-up scripts live in src/boot/ as plain files (so tests run the very
// text the page runs) and are inlined into index.html at their markers.
function inlineBootScripts(): Plugin {
  return {
    name: 'ossler-inline-boot',
    transformIndexHtml(html) {
      return html.replace(/<!-- boot:([a-z]+) -->/g, (_m, name: string) => {
        const file = fileURLToPath(new URL(`./src/boot/${name}.boot.js`, import.meta.url));
        return `<script>${readFileSync(file, 'utf8').trim()}</script>`;
      });
    },
  };
}

export default defineConfig({
  base: './',
  plugins: [inlineBootScripts()],
  server: { port: 3100, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}', 'tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['src/testing/setup.ts'],
    // Page tests render whole dialogs in jsdom; on a busy two-core machine one
    // can take several seconds without anything being wrong.
    testTimeout: 30000,
  },
});
