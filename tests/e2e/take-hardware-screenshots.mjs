// Takes the screenshots of the hardware and monitor pages, of the login dialog and of the profile
// dialog of a user with a 49-character name under docs/screenshots, light and dark, at the main
// window's minimum size (1100 x 600). A stand-in nvidia-smi on PATH reports one graphics card so
// that the GPU panels are filled; the member service is played on the page's socket.
// usage: KEMBRY_BIN=build/kembry node tests/e2e/take-hardware-screenshots.mjs [OUT_DIR]
import assert from 'node:assert/strict'
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, withCoreAndBrowser, openThemedPage, screenshotFolder, shot, themedContext, seedSettings, pageUrl, playSignedIn } from './lib.mjs'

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
    await shot(page, join(out, `hardware-${theme}-${width}x${height}.png`))
    await page.click('.sidebar-entry:has-text("监测")')
    await page.waitForSelector('.monitor-page .usage-grid', { timeout: 30000 })
    for (let i = 0; i < 6; i++) {
      await page.clock.runFor(2000)
      await page.waitForTimeout(300)
    }
    await page.mouse.move(width - 2, height - 2)
    await shot(page, join(out, `monitor-${theme}-${width}x${height}.png`))
    await page.click('.account-entry')
    await page.waitForSelector('.login-dialog')
    await shot(page, join(out, `login-${theme}-${width}x${height}.png`))
    await context.close()
  }

  const user = { username: 'kembry_user_with_a_rather_long_name_0123456789abc', email: 'someone@example.com', userid: 1024 }
  for (const theme of ['light', 'dark']) {
    const context = await themedContext(browser, theme, [width, height])
    await seedSettings(context, { dataRoot: join(box.root, 'home', 'Kembry-Data'), theme })
    const page = await context.newPage()
    await playSignedIn(page, user)
    await page.goto(pageUrl(shell))
    await page.waitForSelector(`.account-title:has-text("${user.username}")`, { timeout: 20000 })
    await page.click('.account-entry')
    await page.waitForSelector('.member-center-dialog')
    await page.mouse.move(width - 2, height - 2)
    await page.evaluate(() => document.fonts.ready)
    await shot(page, join(out, `profile-long-name-${theme}-${width}x${height}.png`))
    // The row labels keep one line beside a long value.
    const labelLines = await page.evaluate(() =>
      [...document.querySelectorAll('.member-center-dialog dt')].map((dt) => {
        const range = document.createRange()
        range.selectNodeContents(dt)
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size
      }),
    )
    assert.deepEqual(labelLines, [1, 1, 1])
    await context.close()
  }
})
console.log(`screenshots written to ${out}`)
