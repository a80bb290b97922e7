// The Models page in headless chromium against `kembry --headless`, with a seeded library: adding
// a library model writes custom_models.json, and deleting it (after the confirmation) removes it.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { cpSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, startHeadless, stop, launchChromium, here } from './lib.mjs'

let browser
before(async () => {
  browser = await launchChromium()
})
after(async () => {
  await browser?.close()
})

test('a library model is added to my models and deleted again, on disk', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const hub = join(dataRoot, 'ModelHub')
  for (const file of ['library.json', 'library.meta.json']) cpSync(join(here, 'models-seed', file), join(hub, file))
  const shell = await startHeadless(box)
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const context = await browser.newContext({ viewport: { width: 1440, height: 800 } })
  t.after(() => context.close())
  await context.addInitScript((root) => {
    if (localStorage.getItem('kembry-storage-initialized-v1')) return
    localStorage.setItem('kembry-settings-v1', JSON.stringify({ dataRoot: root }))
    localStorage.setItem('kembry-storage-initialized-v1', 'true')
    localStorage.setItem('kembry.environment.first-startup-update-v1', 'done')
  }, dataRoot)
  const page = await context.newPage()
  const errors = []
  const sent = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(JSON.parse(f.payload))))
  await page.goto(`http://127.0.0.1:${shell.port}/#token=${shell.token}`)
  await page.click('.sidebar-entry:has-text("模型")')
  await page.click('.model-tabs button:has-text("精选模型")')
  const card = page.locator('.model-card', { hasText: 'Gemma 3 Vision 4B' })
  await card.locator('button:has-text("添加使用")').click()
  await card.locator('.featured-added-button').waitFor()
  const saved = JSON.parse(readFileSync(join(hub, 'custom_models.json'), 'utf8'))
  assert.deepEqual(saved.models.map((m) => [m.id, m.source, m.backend, m.featured_model.id]), [['gemma-vision', 'featured', 'llama.cpp', 'gemma-vision']])
  // The library counts as synced: opening the page never reached for the network.
  assert.ok(!sent.some((m) => m.cmd === 'sync_model_library'))

  await page.click('.model-tabs button:has-text("我的模型")')
  await page.locator('.model-card', { hasText: 'Gemma 3 Vision 4B' }).locator('.delete-model-button').click()
  await page.click('.loc-confirm-submit')
  await page.locator('.custom-intro').waitFor()
  assert.deepEqual(JSON.parse(readFileSync(join(hub, 'custom_models.json'), 'utf8')).models, [])
  assert.deepEqual(errors, [])
})
