// The updater view in its fixed 460 x 560 window, in chromium against `kembry --headless`: every
// state, with long release notes and a long failure, stays inside the window under the mark. The
// shell's updater answers are played by the test on the page's socket; all else reaches the core.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { sandbox, startHeadless, stop, launchChromium, holdUpdaterCalls } from './lib.mjs'

let browser
before(async () => {
  browser = await launchChromium()
})
after(async () => {
  await browser?.close()
})

const NOTES = Array.from({ length: 40 }, (_, i) => `第 ${i + 1} 项：改进模型下载与运行的稳定性，并修复若干界面问题。`).join('\n')
// A pre-release with its build tag: 45 characters.
const LONG_VERSION = '12.34.56-beta.20261201.7+build.abcdef01234567'
const FAILURE = '更新包签名校验失败：'.concat('the signature does not match the downloaded update; '.repeat(6))

// Everything shown lies inside the window, and the mark heads the view.
async function assertFits(page, state) {
  const report = await page.evaluate(() => {
    const column = document.querySelector('.updater-column')
    // What shows of an element: its box cut by the boxes that scroll or clip it.
    const shown = (el) => {
      const r = el.getBoundingClientRect()
      let [top, bottom, left, right] = [r.top, r.bottom, r.left, r.right]
      for (let up = el.parentElement; up && up !== column; up = up.parentElement) {
        const style = getComputedStyle(up)
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue
        const b = up.getBoundingClientRect()
        ;[top, bottom, left, right] = [Math.max(top, b.top), Math.min(bottom, b.bottom), Math.max(left, b.left), Math.min(right, b.right)]
      }
      return { top, bottom, left, right }
    }
    const outside = [...column.querySelectorAll('*')]
      .filter((el) => el.getClientRects().length > 0)
      .map((el) => ({ cls: el.className?.baseVal ?? el.className, rect: shown(el) }))
      .filter(({ rect }) => rect.bottom > rect.top && rect.right > rect.left)
      .filter(
        ({ rect }) =>
          rect.top < -0.5 || rect.bottom > window.innerHeight + 0.5 || rect.left < -0.5 || rect.right > window.innerWidth + 0.5,
      )
      .map(({ cls, rect }) => `${cls} ${Math.round(rect.left)},${Math.round(rect.top)}..${Math.round(rect.right)},${Math.round(rect.bottom)}`)
    const mark = document.querySelector('.mark')?.getBoundingClientRect()
    return {
      scroll: document.documentElement.scrollHeight,
      scrollWidth: document.documentElement.scrollWidth,
      outside,
      mark: mark ? [mark.width, mark.height] : null,
      first: column.firstElementChild?.classList.contains('mark') ?? false,
    }
  })
  assert.ok(report.scroll <= 560, `${state}: the page is ${report.scroll} px high`)
  assert.ok(report.scrollWidth <= 460, `${state}: the page is ${report.scrollWidth} px wide`)
  assert.deepEqual(report.outside, [], `${state}: outside the window`)
  assert.deepEqual(report.mark, [66, 66], `${state}: the mark`)
  assert.ok(report.first, `${state}: the mark comes first`)
}

test('every state of the updater view fits its window under the mark', async (t) => {
  const box = sandbox()
  const shell = await startHeadless(box)
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const context = await browser.newContext({ viewport: { width: 460, height: 560 } })
  t.after(() => context.close())
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))

  // The updater operations wait here for the test's answer.
  const { answer, next } = await holdUpdaterCalls(page)

  await page.goto(`http://127.0.0.1:${shell.port}/index.html?kembry-updater=1#token=${shell.token}`)
  const firstCheck = await next('check', 'the first check')
  await page.waitForSelector('.indeterminate')
  await assertFits(page, 'checking')

  const update = { version: LONG_VERSION, body: NOTES, date: '2026-12-01T08:00:00Z', currentVersion: '0.1.4', rawJson: {} }
  answer({ id: firstCheck, ok: update })
  await page.waitForSelector('.versions .to')
  await assertFits(page, 'available')

  await page.click('.main-button')
  const install = await next('install', 'the install')
  answer({ id: install, progress: { event: 'Started', data: { contentLength: 1000 } } })
  answer({ id: install, progress: { event: 'Progress', data: { chunkLength: 400 } } })
  await page.waitForSelector('.progress-block')
  await page.waitForFunction(() => document.querySelector('.percent')?.textContent === '40%')
  await assertFits(page, 'installing')

  answer({ id: install, err: FAILURE })
  await page.waitForSelector('.versions ~ .error-box')
  await page.waitForSelector('.text-button')
  await assertFits(page, 'failed install')

  answer({ event: 'kembry://check-updates', payload: { manual: true } })
  answer({ id: await next('check', 'the manual check'), err: FAILURE })
  await page.waitForFunction(() => !document.querySelector('.versions') && !!document.querySelector('.error-box'))
  await assertFits(page, 'failed check')

  answer({ event: 'kembry://check-updates', payload: { manual: true } })
  answer({ id: await next('check', 'the last check'), ok: null })
  await page.waitForSelector('.done-mark')
  await assertFits(page, 'latest')
  assert.deepEqual(errors, [])
})
