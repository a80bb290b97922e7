// The Run page against `kembry --headless`: a start from the form reaches llama-server with the
// page's arguments, the address goes to the system's browser, and stop ends the server; pressed
// from the keyboard, each hands the focus to the control that takes its place.
import { test, after, before } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, launchChromium, openSeededPage, waitFor } from './lib.mjs'
import { seedMoreRunModels, seedRunFixture } from './run-fixture.mjs'

let browser
before(async () => {
  browser = await launchChromium()
})
after(async () => {
  await browser?.close()
})

test('start, running panel and stop', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'home', 'Kembry-Data')
  const { argvLog } = seedRunFixture(dataRoot)
  const { shell, page, errors } = await openSeededPage(t, browser, box, dataRoot, { viewport: [1100, 600], env: {} })
  await page.click('.sidebar-entry:has-text("运行")')
  await page.waitForSelector('.run-form .file-states .ok')
  await page.selectOption('#run-multimodal', 'mmproj')
  await page.waitForSelector('text=多模态文件已就绪')
  await page.fill('#run-port', '9941')
  await page.click('.advanced summary')
  await page.fill('#advanced-args', '--threads 2 --chat-template "a b"')
  // From the keyboard: the focus moves to the control that takes the pressed one's place.
  const focused = () => page.evaluate(() => document.activeElement?.className ?? '')
  await page.focus('.start-button')
  await page.keyboard.press('Enter')
  await page.waitForSelector('.running-panel', { timeout: 30000 })
  await page.waitForFunction(() => document.activeElement?.matches('.stop-button'), null, { timeout: 5000 }).catch(() => {})
  assert.match(await focused(), /stop-button/)
  assert.equal(await page.textContent('.api-address'), 'http://127.0.0.1:9941/v1')

  const argv = JSON.parse(readFileSync(argvLog, 'utf8'))
  assert.equal(argv[argv.indexOf('--port') + 1], '9941')
  assert.match(argv[argv.indexOf('-m') + 1], /qwen3-8b\/Quantizations\/Qwen3-8B-Q4_K_M\.gguf$/)
  assert.match(argv[argv.indexOf('--mmproj') + 1], /qwen3-8b\/Shared\/mmproj-Qwen3-8B-f16\.gguf$/)
  assert.ok(argv.join('\u0000').includes(['--threads', '2', '--chat-template', 'a b'].join('\u0000')))
  await waitFor('the browser opened', () => {
    try {
      return readFileSync(box.opened, 'utf8').includes('http://127.0.0.1:9941')
    } catch {
      return false
    }
  })

  await page.keyboard.press('Enter')
  await page.waitForSelector('.run-form')
  await page.waitForFunction(() => document.activeElement?.matches('.start-button'), null, { timeout: 5000 }).catch(() => {})
  assert.match(await focused(), /start-button/)
  assert.equal(await page.textContent('.run-status-message'), '模型服务已停止。')
  const health = await fetch('http://127.0.0.1:9941/health').then(
    () => 'answered',
    () => 'gone',
  )
  assert.equal(health, 'gone')
  assert.deepEqual(errors, [])
})

test('the model picker is a listbox the keyboard alone can use', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'home', 'Kembry-Data')
  seedRunFixture(dataRoot)
  seedMoreRunModels(dataRoot)
  const { page, errors } = await openSeededPage(t, browser, box, dataRoot, { viewport: [1100, 800], env: {} })
  await page.click('.sidebar-entry:has-text("运行")')
  await page.waitForSelector('.run-form .file-states .ok')

  const trigger = page.locator('.model-picker-trigger')
  const state = () =>
    page.evaluate(() => {
      const active = document.activeElement
      const list = document.querySelector('[role="listbox"]')
      const current = list && document.getElementById(list.getAttribute('aria-activedescendant') ?? '')
      return {
        open: !!list,
        expanded: document.querySelector('.model-picker-trigger').getAttribute('aria-expanded'),
        focus: active?.getAttribute('role') ?? active?.className,
        active: current?.textContent.trim() ?? null,
        chosen: document.querySelector('.model-picker-trigger .picker-text').textContent.trim(),
      }
    })
  assert.equal(await trigger.getAttribute('aria-haspopup'), 'listbox')
  assert.equal((await state()).chosen, '[GGUF] Qwen3 8B Instruct')

  await trigger.focus()
  await page.keyboard.press('ArrowDown')
  assert.deepEqual(await state(), { open: true, expanded: 'true', focus: 'listbox', active: '[GGUF] Qwen3 8B Instruct', chosen: '[GGUF] Qwen3 8B Instruct' })
  assert.deepEqual(
    await page.locator('[role="option"]').evaluateAll((els) => els.map((e) => [e.textContent.trim(), e.getAttribute('aria-selected')])),
    [
      ['[GGUF] Qwen3 8B Instruct', 'true'],
      ['[GGUF] Second Model', 'false'],
      ['[GGUF] Third Model', 'false'],
    ],
  )
  await page.keyboard.press('End')
  assert.equal((await state()).active, '[GGUF] Third Model')
  await page.keyboard.press('Home')
  assert.equal((await state()).active, '[GGUF] Qwen3 8B Instruct')
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('Enter')
  assert.deepEqual(await state(), { open: false, expanded: 'false', focus: 'model-picker-trigger', active: null, chosen: '[GGUF] Second Model' })
  await page.waitForSelector('.run-form .file-states .ok')

  // Escape closes without a change; Space opens from the button and chooses in the list.
  await page.keyboard.press('Space')
  assert.equal((await state()).active, '[GGUF] Second Model')
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('Escape')
  assert.deepEqual(await state(), { open: false, expanded: 'false', focus: 'model-picker-trigger', active: null, chosen: '[GGUF] Second Model' })
  await page.keyboard.press('Enter')
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('ArrowDown')
  assert.equal((await state()).active, '[GGUF] Third Model')
  await page.keyboard.press('Space')
  assert.deepEqual(await state(), { open: false, expanded: 'false', focus: 'model-picker-trigger', active: null, chosen: '[GGUF] Third Model' })

  // Tab leaves the open list and closes it.
  await page.keyboard.press('ArrowUp')
  assert.equal((await state()).open, true)
  await page.keyboard.press('Tab')
  assert.equal((await state()).open, false)
  assert.equal(await page.evaluate(() => localStorage.getItem('kembry:last-used-model:v1')), 'third')
  assert.deepEqual(errors, [])
})
