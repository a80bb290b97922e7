// The Models page in headless chromium against `kembry --headless`, with a seeded library: adding
// a library model writes custom_models.json, and deleting it (after the confirmation) removes it.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { cpSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, launchChromium, here, openSeededPage } from './lib.mjs'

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
  const { page, sent, errors } = await openSeededPage(t, browser, box, dataRoot)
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
