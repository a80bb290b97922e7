// The Run page against `kembry --headless`: a start from the form reaches llama-server with the
// page's arguments, the address goes to the system's browser, and stop ends the server.
import { test, after, before } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, startHeadless, stop, launchChromium, waitFor } from './lib.mjs'
import { seedRunFixture } from './run-fixture.mjs'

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
  const shell = await startHeadless(box)
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const context = await browser.newContext({ viewport: { width: 1100, height: 600 } })
  t.after(() => context.close())
  await context.addInitScript((root) => {
    if (localStorage.getItem('kembry-settings-v1')) return
    localStorage.setItem('kembry-settings-v1', JSON.stringify({ dataRoot: root }))
    localStorage.setItem('kembry-storage-initialized-v1', 'true')
    localStorage.setItem('kembry.environment.first-startup-update-v1', 'done')
  }, dataRoot)
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.goto(`http://127.0.0.1:${shell.port}/#token=${shell.token}`)
  await page.click('.sidebar-entry:has-text("运行")')
  await page.waitForSelector('.run-form .file-states .ok')
  await page.selectOption('#run-multimodal', 'mmproj')
  await page.waitForSelector('text=多模态文件已就绪')
  await page.fill('#run-port', '9941')
  await page.click('.advanced summary')
  await page.fill('#advanced-args', '--threads 2 --chat-template "a b"')
  await page.click('.start-button')
  await page.waitForSelector('.running-panel', { timeout: 30000 })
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

  await page.click('.stop-button')
  await page.waitForSelector('.run-form')
  assert.equal(await page.textContent('.run-status-message'), '模型服务已停止。')
  const health = await fetch('http://127.0.0.1:9941/health').then(
    () => 'answered',
    () => 'gone',
  )
  assert.equal(health, 'gone')
  assert.deepEqual(errors, [])
})
