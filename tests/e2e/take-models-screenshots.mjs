// Takes the Models page screenshots under docs/screenshots, light and dark at 1100 x 600, with a
// seeded model library and my models list (no network: the library counts as synced).
// usage: KEMBRY_BIN=build/kembry node tests/e2e/take-models-screenshots.mjs [OUT_DIR]
import { cpSync, mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { sandbox, startHeadless, stop, launchChromium, here } from './lib.mjs'

const seed = join(here, 'models-seed')
const out = resolve(process.argv[2] ?? join(here, '..', '..', 'docs', 'screenshots'))
mkdirSync(out, { recursive: true })

const box = sandbox()
const dataRoot = join(box.root, 'home', 'Kembry-Data')
cpSync(seed, join(dataRoot, 'ModelHub'), { recursive: true })
const shell = await startHeadless(box)
const browser = await launchChromium()
try {
  for (const theme of ['light', 'dark']) {
    const [width, height] = [1100, 600]
    const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme, reducedMotion: 'reduce' })
    await context.addInitScript(
      ([root, theme]) => {
        if (localStorage.getItem('kembry-settings-v1')) return
        localStorage.setItem('kembry-settings-v1', JSON.stringify({ dataRoot: root, theme }))
        localStorage.setItem('kembry-storage-initialized-v1', 'true')
        localStorage.setItem('kembry.environment.first-startup-update-v1', 'done')
        localStorage.setItem('kembry:pinned-custom-model-ids', '["custom-transformers-1765000000001"]')
      },
      [dataRoot, theme],
    )
    const page = await context.newPage()
    await page.goto(`http://127.0.0.1:${shell.port}/#token=${shell.token}`)
    await page.waitForSelector('.home-page')
    await page.click('.sidebar-entry:has-text("模型")')
    await page.waitForSelector('.model-page .model-card')
    await page.mouse.move(width - 2, height - 2)
    await page.evaluate(() => document.fonts.ready)
    await page.screenshot({ path: join(out, `models-${theme}-${width}x${height}.png`) })
    await page.click('.model-tabs button:has-text("精选模型")')
    await page.waitForSelector('.featured-add-wrap')
    await page.screenshot({ path: join(out, `models-library-${theme}-${width}x${height}.png`) })
    await page.click('.model-tabs button:has-text("我的模型")')
    await page.locator('.model-card', { hasText: 'My Llama Shards' }).locator('.model-detail-button').click()
    await page.waitForSelector('.model-modal')
    await page.screenshot({ path: join(out, `models-details-${theme}-${width}x${height}.png`) })
    await page.click('.model-modal button:has-text("编辑模型")')
    await page.waitForSelector('.custom-editor')
    await page.screenshot({ path: join(out, `models-editor-${theme}-${width}x${height}.png`) })
    await context.close()
  }
} finally {
  await browser.close()
  await stop(shell.child)
  box.cleanup()
}
console.log(`screenshots written to ${out}`)
