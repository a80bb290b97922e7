// Takes the updater view screenshots under docs/screenshots, light and dark, in its 460 x 560
// window: an offered update with long notes, the download under way, and "latest". The shell's
// updater answers are played on the page's socket; everything else reaches the core.
// usage: KEMBRY_BIN=build/kembry node tests/e2e/take-updater-screenshots.mjs [OUT_DIR]
import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { sandbox, startHeadless, stop, launchChromium, waitFor, here } from './lib.mjs'

const out = resolve(process.argv[2] ?? join(here, '..', '..', 'docs', 'screenshots'))
mkdirSync(out, { recursive: true })

const NOTES = Array.from({ length: 12 }, (_, i) => `第 ${i + 1} 项：改进模型下载与运行的稳定性，并修复若干界面问题。`).join('\n')

const box = sandbox()
const shell = await startHeadless(box)
const browser = await launchChromium()
try {
  for (const theme of ['light', 'dark']) {
    const context = await browser.newContext({ viewport: { width: 460, height: 560 }, colorScheme: theme, reducedMotion: 'reduce' })
    await context.addInitScript((theme) => {
      localStorage.setItem('kembry-settings-v1', JSON.stringify({ theme }))
      localStorage.setItem('kembry-storage-initialized-v1', 'true')
    }, theme)
    const page = await context.newPage()
    const waiting = { check: [], install: [] }
    let socket
    await page.routeWebSocket(/\/ipc/, (ws) => {
      socket = ws
      const server = ws.connectToServer()
      ws.onMessage((text) => {
        const message = JSON.parse(String(text))
        if (message.op === 'updater.check') waiting.check.push(message.id)
        else if (message.op === 'updater.download_and_install') waiting.install.push(message.id)
        else server.send(text)
      })
    })
    const answer = (message) => socket.send(JSON.stringify(message))
    const next = (list, what) => waitFor(what, () => list.length > 0).then(() => list.shift())

    await page.goto(`http://127.0.0.1:${shell.port}/index.html?kembry-updater=1#token=${shell.token}`)
    const update = { version: '0.2.0', body: NOTES, date: '2026-12-01T08:00:00Z', currentVersion: '0.1.4', rawJson: {} }
    answer({ id: await next(waiting.check, 'the check'), ok: update })
    await page.waitForSelector('.versions .to')
    await page.evaluate(() => document.fonts.ready)
    await page.screenshot({ path: join(out, `updater-available-${theme}-460x560.png`) })

    await page.click('.main-button')
    const install = await next(waiting.install, 'the install')
    answer({ id: install, progress: { event: 'Started', data: { contentLength: 48 * 1048576 } } })
    answer({ id: install, progress: { event: 'Progress', data: { chunkLength: 20 * 1048576 } } })
    await page.waitForFunction(() => document.querySelector('.percent')?.textContent === '42%')
    await page.mouse.move(0, 0)
    await page.screenshot({ path: join(out, `updater-installing-${theme}-460x560.png`) })
    answer({ id: install, err: 'network error' })

    answer({ event: 'kembry://check-updates', payload: { manual: true } })
    answer({ id: await next(waiting.check, 'the second check'), ok: null })
    await page.waitForSelector('.done-mark')
    await page.screenshot({ path: join(out, `updater-latest-${theme}-460x560.png`) })
    await context.close()
  }
} finally {
  await browser.close()
  await stop(shell.child)
  box.cleanup()
}
console.log(`screenshots written to ${out}`)
