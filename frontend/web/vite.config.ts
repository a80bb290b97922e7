import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { readFileSync } from 'node:fs'

// One version for the core and the page: CMake passes it; a manual build reads it from the
// project file.
function kembryVersion(): string {
  if (process.env.KEMBRY_VERSION) return process.env.KEMBRY_VERSION
  const cmake = readFileSync(new URL('../../CMakeLists.txt', import.meta.url), 'utf8')
  const m = /project\(kembry VERSION ([0-9.]+)/.exec(cmake)
  if (!m) throw new Error('cannot find the version in CMakeLists.txt')
  return m[1]
}

export default defineConfig({
  plugins: [vue()],
  base: '/',
  define: {
    __KEMBRY_VERSION__: JSON.stringify(kembryVersion()),
  },
  build: {
    outDir: process.env.KEMBRY_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    // Everything is served from the executable; inlining would defeat the content security
    // policy (no data: scripts).
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    restoreMocks: true,
    clearMocks: true,
    // A cold machine busy with the rest of the suite takes seconds to transform a page's modules;
    // a hung test still fails well inside CTest's time-out.
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
})
