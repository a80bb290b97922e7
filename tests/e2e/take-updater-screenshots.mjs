// Takes the updater view screenshots under docs/screenshots, light and dark, in its 460 x 560
// window: an offered update with long notes, the download under way, "latest", and an offered
// pre-release whose 45-character version wraps inside the window. The shell's
// updater answers are played on the page's socket; everything else reaches the core.
// usage: KEMBRY_BIN=build/kembry node tests/e2e/take-updater-screenshots.mjs [OUT_DIR]
import { join } from 'node:path'
import { sandbox, withCoreAndBrowser, themedContext, holdUpdaterCalls, screenshotFolder, shot } from './lib.mjs'

const out = screenshotFolder()

const NOTES = Array.from({ length: 12 }, (_, i) => `第 ${i + 1} 项：改进模型下载与运行的稳定性，并修复若干界面问题。`).join('\n')

await withCoreAndBrowser(sandbox(), async (shell, browser) => {
  for (const theme of ['light', 'dark']) {
    const context = await themedContext(browser, theme, [460, 560])
    await context.addInitScript((theme) => {
      localStorage.setItem('kembry-settings-v1', JSON.stringify({ theme }))
      localStorage.setItem('kembry-storage-initialized-v1', 'true')
    }, theme)
    const page = await context.newPage()
    const { answer, next } = await holdUpdaterCalls(page)

    await page.goto(`http://127.0.0.1:${shell.port}/index.html?kembry-updater=1#token=${shell.token}`)
    const update = { version: '0.2.0', body: NOTES, date: '2026-12-01T08:00:00Z', currentVersion: '0.1.4', rawJson: {} }
    answer({ id: await next('check', 'the check'), ok: update })
    await page.waitForSelector('.versions .to')
    await page.evaluate(() => document.fonts.ready)
    await shot(page, join(out, `updater-available-${theme}-460x560.png`))

    await page.click('.main-button')
    const install = await next('install', 'the install')
    answer({ id: install, progress: { event: 'Started', data: { contentLength: 48 * 1048576 } } })
    answer({ id: install, progress: { event: 'Progress', data: { chunkLength: 20 * 1048576 } } })
    await page.waitForFunction(() => document.querySelector('.percent')?.textContent === '42%')
    await page.mouse.move(0, 0)
    await shot(page, join(out, `updater-installing-${theme}-460x560.png`))
    answer({ id: install, err: 'network error' })

    answer({ event: 'kembry://check-updates', payload: { manual: true } })
    answer({ id: await next('check', 'the second check'), ok: null })
    await page.waitForSelector('.done-mark')
    await shot(page, join(out, `updater-latest-${theme}-460x560.png`))

    answer({ event: 'kembry://check-updates', payload: { manual: true } })
    const long = { ...update, version: '12.34.56-beta.20261201.7+build.abcdef01234567' }
    answer({ id: await next('check', 'the third check'), ok: long })
    await page.waitForSelector('.versions .to')
    await shot(page, join(out, `updater-long-version-${theme}-460x560.png`))
    await context.close()
  }
})
console.log(`screenshots written to ${out}`)
