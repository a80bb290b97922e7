// Takes the Run page screenshots under docs/screenshots: the form with its command preview, the
// model list opened from the keyboard, a preview that shows the start's refusal of the extra
// arguments and, after a real start against a fake llama-server, the running panel, and a start
// that fails (the server ends at once) with its message in view; light and dark at 1100 x 600.
// usage: KEMBRY_BIN=build/kembry node tests/e2e/run-page-screenshots.mjs [OUT_DIR]
import { chmodSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, withCoreAndBrowser, openThemedPage, screenshotFolder, shot } from './lib.mjs'
import { seedMoreRunModels, seedRunFixture } from './run-fixture.mjs'

const out = screenshotFolder()

const box = sandbox()
const dataRoot = join(box.root, 'home', 'Kembry-Data')
seedRunFixture(dataRoot)
seedMoreRunModels(dataRoot)
const server = join(dataRoot, 'Environments', 'llama.cpp', 'runtime', 'llama-server')
const goodServer = readFileSync(server)
const failingServer = `#!${process.execPath}\nprocess.stderr.write('error: failed to load model\\n')\nprocess.exit(1)\n`

await withCoreAndBrowser(box, async (shell, browser) => {
  for (const theme of ['light', 'dark']) {
    const [width, height] = [1100, 600]
    const { context, page } = await openThemedPage(browser, shell, { theme, size: [width, height], dataRoot })
    await page.click('.sidebar-entry:has-text("运行")')
    await page.waitForSelector('.run-form .file-states .ok')
    await page.click('.advanced summary')
    await page.selectOption('#run-multimodal', 'mmproj')
    await page.waitForFunction(() => document.querySelector('.command-preview')?.textContent.includes('--mmproj'))
    await page.mouse.move(width - 2, height - 2)
    await shot(page, join(out, `run-${theme}-${width}x${height}.png`))
    await page.focus('.model-picker-trigger')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowDown')
    await page.waitForSelector('.model-option.is-active')
    await shot(page, join(out, `run-picker-${theme}-${width}x${height}.png`))
    await page.keyboard.press('Escape')
    const held = await page.inputValue('#advanced-args')
    await page.fill('#advanced-args', `${held} --port 9000`)
    await page.waitForSelector('.command-refusal')
    await page.locator('.command-refusal').scrollIntoViewIfNeeded()
    await page.mouse.move(width - 2, height - 2)
    await shot(page, join(out, `run-refused-${theme}-${width}x${height}.png`))
    await page.fill('#advanced-args', held)
    await page.waitForSelector('.command-preview')
    await page.click('.start-button')
    await page.waitForSelector('.running-panel', { timeout: 30000 })
    await page.waitForSelector('.run-status-message')
    await page.mouse.move(width - 2, height - 2)
    await shot(page, join(out, `run-running-${theme}-${width}x${height}.png`))
    await page.click('.stop-button')
    await page.waitForSelector('.run-form')
    writeFileSync(server, failingServer)
    chmodSync(server, 0o755)
    await page.click('.start-button')
    await page.waitForSelector('.startup-progress .run-alert', { timeout: 30000 })
    await page.mouse.move(width - 2, height - 2)
    await shot(page, join(out, `run-failed-${theme}-${width}x${height}.png`))
    writeFileSync(server, goodServer)
    await context.close()
  }
})
console.log(`screenshots written to ${out}`)
