// Takes the screenshots under docs/screenshots: the home page and the settings page, light and
// dark, at the main window's minimum (1100 x 600) and default (1440 x 800) sizes, as the window
// shows them and as whole pages; and the home page of a zoomed window (800 x 600, 720 x 450 for
// 1440 x 900 at 200 %, and narrower down to 400 x 700), whose texts must fit as well.
// usage: KEMBRY_BIN=build/kembry node tests/e2e/take-screenshots.mjs [OUT_DIR]
import { join } from 'node:path'
import { sandbox, withCoreAndBrowser, openThemedPage, screenshotFolder, shot, assertContrast } from './lib.mjs'

const out = screenshotFolder()

// The page scrolls inside its main area; the window grows to show all of it.
async function wholePage(page, path, width, height) {
  const full = await page.evaluate(() => document.querySelector('.app-main').scrollHeight)
  await page.setViewportSize({ width, height: Math.max(height, full) })
  await shot(page, path)
  await page.setViewportSize({ width, height })
}

const box = sandbox()
await withCoreAndBrowser(box, async (shell, browser) => {
  for (const theme of ['light', 'dark']) {
    for (const [width, height] of [
      [1100, 600],
      [1440, 800],
      [800, 600],
      [720, 450],
      [600, 700],
      [500, 700],
      [400, 700],
    ]) {
      const zoomed = width < 1100
      const dataRoot = join(box.root, 'home', 'Kembry-Data')
      const { context, page } = await openThemedPage(browser, shell, { theme, size: [width, height], dataRoot, clock: true })
      await page.waitForSelector('.home-page')
      // Past the start-up jobs and the readiness check; then wait until both have answered.
      await page.clock.runFor(4000)
      await page.waitForSelector('.hardware-badge.done', { timeout: 30000 })
      await page.waitForFunction(() => !document.querySelector('.guide-note')?.textContent.includes('正在检查'), null, {
        timeout: 30000,
      })
      await page.mouse.move(width - 2, height - 2)
      await page.evaluate(() => document.fonts.ready)
      await shot(page, join(out, `home-${theme}-${width}x${height}.png`))
      await assertContrast(page, '.hardware-badge', `home badges, ${theme}`)
      await wholePage(page, join(out, `home-${theme}-${width}x${height}-full.png`), width, height)
      if (zoomed) {
        await context.close()
        continue
      }
      await page.click('.sidebar-entry:has-text("设置")')
      await page.waitForSelector('.settings-page')
      await page.mouse.move(width - 2, height - 2)
      await shot(page, join(out, `settings-${theme}-${width}x${height}.png`))
      await wholePage(page, join(out, `settings-${theme}-${width}x${height}-full.png`), width, height)
      await context.close()
    }
  }
})
console.log(`screenshots written to ${out}`)
