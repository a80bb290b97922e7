// Takes the screenshots under docs/screenshots: the home page and the settings page, light and
// dark, at the main window's minimum (1100 x 600) and default (1440 x 800) sizes, as the window
// shows them and as whole pages.
// usage: KEMBRY_BIN=build/kembry node tests/e2e/take-screenshots.mjs [OUT_DIR]
import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { sandbox, startHeadless, stop, launchChromium, here } from './lib.mjs'

const out = resolve(process.argv[2] ?? join(here, '..', '..', 'docs', 'screenshots'))
mkdirSync(out, { recursive: true })

// The page scrolls inside its main area; the window grows to show all of it.
async function wholePage(page, path, width, height) {
  const full = await page.evaluate(() => document.querySelector('.app-main').scrollHeight)
  await page.setViewportSize({ width, height: Math.max(height, full) })
  await page.screenshot({ path })
  await page.setViewportSize({ width, height })
}

const box = sandbox()
const shell = await startHeadless(box)
const browser = await launchChromium()
try {
  for (const theme of ['light', 'dark']) {
    for (const [width, height] of [
      [1100, 600],
      [1440, 800],
    ]) {
      const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme, reducedMotion: 'reduce' })
      await context.addInitScript(
        ([root, theme]) => {
          if (localStorage.getItem('kembry-settings-v1')) return
          localStorage.setItem('kembry-settings-v1', JSON.stringify({ dataRoot: root, theme }))
          localStorage.setItem('kembry-storage-initialized-v1', 'true')
          localStorage.setItem('kembry.environment.first-startup-update-v1', 'done')
        },
        [join(box.root, 'home', 'Kembry-Data'), theme],
      )
      const page = await context.newPage()
      await page.clock.install()
      await page.goto(`http://127.0.0.1:${shell.port}/#token=${shell.token}`)
      await page.waitForSelector('.home-page')
      // Past the start-up jobs and the readiness check; then wait until both have answered.
      await page.clock.runFor(4000)
      await page.waitForSelector('.hardware-badge.done', { timeout: 30000 })
      await page.waitForFunction(() => !document.querySelector('.guide-note')?.textContent.includes('正在检查'), null, {
        timeout: 30000,
      })
      await page.mouse.move(width - 2, height - 2)
      await page.evaluate(() => document.fonts.ready)
      await page.screenshot({ path: join(out, `home-${theme}-${width}x${height}.png`) })
      await wholePage(page, join(out, `home-${theme}-${width}x${height}-full.png`), width, height)
      await page.click('.sidebar-entry:has-text("设置")')
      await page.waitForSelector('.settings-page')
      await page.mouse.move(width - 2, height - 2)
      await page.screenshot({ path: join(out, `settings-${theme}-${width}x${height}.png`) })
      await wholePage(page, join(out, `settings-${theme}-${width}x${height}-full.png`), width, height)
      await context.close()
    }
  }
} finally {
  await browser.close()
  await stop(shell.child)
  box.cleanup()
}
console.log(`screenshots written to ${out}`)
