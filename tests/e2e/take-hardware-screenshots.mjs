// Takes the screenshots of the hardware and monitor pages and of the login dialog under
// docs/screenshots, light and dark, at the main window's minimum size (1100 x 600). A stand-in
// nvidia-smi on PATH reports one graphics card so that the GPU panels are filled.
// usage: KEMBRY_BIN=build/kembry node tests/e2e/take-hardware-screenshots.mjs [OUT_DIR]
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, withCoreAndBrowser, openThemedPage, screenshotFolder } from './lib.mjs'

const out = screenshotFolder()

const box = sandbox()
const bin = join(box.root, 'bin')
mkdirSync(bin)
writeFileSync(
  join(bin, 'nvidia-smi'),
  `#!/bin/sh
case "$*" in
  *utilization.gpu*) echo "NVIDIA GeForce RTX 4090, 37, 9830, 24564, 54, 182.35, 450.00" ;;
  *memory.free*) echo "NVIDIA GeForce RTX 4090, 24564, 9830, 14734, 560.94" ;;
  *) echo "NVIDIA GeForce RTX 4090, 560.94" ;;
esac
`,
)
chmodSync(join(bin, 'nvidia-smi'), 0o755)
box.env.PATH = `${bin}:${box.env.PATH}`

const [width, height] = [1100, 600]
await withCoreAndBrowser(box, async (shell, browser) => {
  for (const theme of ['light', 'dark']) {
    const dataRoot = join(box.root, 'home', 'Kembry-Data')
    const { context, page } = await openThemedPage(browser, shell, { theme, size: [width, height], dataRoot, clock: true })
    await page.waitForSelector('.home-page')
    await page.clock.runFor(4000)
    await page.waitForSelector('.hardware-badge.done', { timeout: 30000 })
    await page.click('.sidebar-entry:has-text("硬件")')
    await page.waitForSelector('.overview-page .card-grid')
    await page.mouse.move(width - 2, height - 2)
    await page.evaluate(() => document.fonts.ready)
    await page.screenshot({ path: join(out, `hardware-${theme}-${width}x${height}.png`) })
    await page.click('.sidebar-entry:has-text("监测")')
    await page.waitForSelector('.monitor-page .usage-grid', { timeout: 30000 })
    for (let i = 0; i < 6; i++) {
      await page.clock.runFor(2000)
      await page.waitForTimeout(300)
    }
    await page.mouse.move(width - 2, height - 2)
    await page.screenshot({ path: join(out, `monitor-${theme}-${width}x${height}.png`) })
    await page.click('.account-entry')
    await page.waitForSelector('.login-dialog')
    await page.screenshot({ path: join(out, `login-${theme}-${width}x${height}.png`) })
    await context.close()
  }
})
console.log(`screenshots written to ${out}`)
