// The Models page in headless chromium against `kembry --headless`, with a seeded library: adding
// a library model writes custom_models.json, and deleting it (after the confirmation) removes it;
// a model written meanwhile by `kembry invoke` survives, and so does a change to a model that the
// editor saves over; long names and the dialogs' keyboard.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { cpSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, launchChromium, here, openSeededPage, kembryBin, waitFor } from './lib.mjs'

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

// 添加使用 and 更新模型库 are disabled while they run, which drops the focus in a browser, and
// 添加使用 then gives way to the disabled 已添加: the card holds the focus and keeps it, and the
// focus comes back to 更新模型库 when the sync ends, whether it failed or not.
test('the focus stays on the card of 添加使用 and comes back to 更新模型库', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const hub = join(dataRoot, 'ModelHub')
  for (const file of ['library.json', 'library.meta.json']) cpSync(join(here, 'models-seed', file), join(hub, file))
  const { page, errors } = await openSeededPage(t, browser, box, dataRoot)
  // The save and the sync wait here until the test lets them go on or answers them.
  const held = []
  let socket
  let core
  await page.routeWebSocket(/\/ipc/, (ws) => {
    socket = ws
    core = ws.connectToServer()
    ws.onMessage((text) => {
      const m = JSON.parse(String(text))
      if (m.cmd === 'save_custom_model' || m.cmd === 'sync_model_library') held.push({ m, text })
      else core.send(text)
    })
  })
  // Loaded again, so that the page's socket goes through the route.
  await page.reload()
  await page.click('.sidebar-entry:has-text("模型")')
  await page.click('.model-tabs button:has-text("精选模型")')
  const card = page.locator('.model-card', { hasText: 'Gemma 3 Vision 4B' })
  const take = async (cmd) => {
    await waitFor(cmd, () => held.some((h) => h.m.cmd === cmd))
    return held.splice(held.findIndex((h) => h.m.cmd === cmd), 1)[0]
  }
  // Two frames: a browser moves the focus off a disabled control when it renders.
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  const focusIn = (locator) => locator.evaluate((el) => el === document.activeElement || el.contains(document.activeElement))
  const focusOn = (locator) => locator.evaluate((el) => el === document.activeElement)
  const settleOn = (locator) => locator.evaluate((el) => new Promise((r) => {
    const end = Date.now() + 5000
    const check = () => (el === document.activeElement || Date.now() > end ? r() : requestAnimationFrame(check))
    check()
  }))

  await card.locator('button:has-text("添加使用")').focus()
  await page.keyboard.press('Enter')
  const save = await take('save_custom_model')
  await frames()
  assert.ok(await focusIn(card), 'the focus left the card while adding')
  core.send(save.text)
  await card.locator('.featured-added-button').waitFor()
  await settleOn(card)
  await frames()
  assert.ok(await focusOn(card), 'the focus is not on the card after adding')

  const sync = page.locator('.model-sync')
  const library = JSON.parse(readFileSync(join(hub, 'library.json'), 'utf8'))
  for (const [outcome, reply] of [
    ['failed', { err: '同步模型库失败：network unreachable' }],
    ['done', { ok: { library, meta: { synced_at: '1765800000' } } }],
  ]) {
    await sync.focus()
    await page.keyboard.press('Enter')
    const call = await take('sync_model_library')
    await frames()
    assert.ok(await focusIn(page.locator('.model-tab-body')), `${outcome}: the focus fell to the page while syncing`)
    socket.send(JSON.stringify({ id: call.m.id, ...reply }))
    await page.waitForSelector('.model-sync:not([disabled])')
    await settleOn(sync)
    assert.ok(await focusOn(sync), `${outcome}: the focus is not back on 更新模型库`)
  }
  assert.deepEqual(errors, [])
})

function seedMyModels(hub, models) {
  mkdirSync(hub, { recursive: true })
  writeFileSync(join(hub, 'custom_models.json'), JSON.stringify({ schema_version: 1, models }))
}

const own = (id, name = `Model ${id}`) => ({ id, name, main_files: [{ id: 'main', filename: `${id}.gguf`, url: `https://example.com/${id}.gguf` }] })
const storedIds = (hub) => JSON.parse(readFileSync(join(hub, 'custom_models.json'), 'utf8')).models.map((m) => m.id)

test('a model added by `kembry invoke` while the page is open survives deleting another', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const hub = join(dataRoot, 'ModelHub')
  seedMyModels(hub, [own('a'), own('b')])
  const { page, errors } = await openSeededPage(t, browser, box, dataRoot)
  await page.click('.sidebar-entry:has-text("模型")')
  await page.locator('.model-card', { hasText: 'Model b' }).waitFor()
  execFileSync(kembryBin, ['invoke', 'save_custom_model', JSON.stringify({ modelRoot: hub, model: own('c') })], { env: box.env })
  assert.deepEqual(storedIds(hub), ['a', 'b', 'c'])

  await page.locator('.model-card', { hasText: 'Model a' }).locator('.delete-model-button').click()
  await page.click('.loc-confirm-submit')
  await page.locator('.model-card', { hasText: 'Model a' }).waitFor({ state: 'detached' })
  assert.deepEqual(storedIds(hub), ['b', 'c'])
  assert.deepEqual(await page.locator('.model-card .model-name').allTextContents(), ['Model b', 'Model c'])
  assert.deepEqual(errors, [])
})

test('a 10,000-character name: a small card, a confirmation with its buttons in view, dialogs kept by the keyboard', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const hub = join(dataRoot, 'ModelHub')
  const long = '很长的模型名称'.repeat(1429).slice(0, 10000)
  seedMyModels(hub, [own('long', long), own('short', 'Short')])
  const { page, errors } = await openSeededPage(t, browser, box, dataRoot)
  await page.click('.sidebar-entry:has-text("模型")')
  const card = page.locator('.model-card', { hasText: 'Short' })
  await card.waitFor()
  const longCard = page.locator('.model-card').first()
  assert.equal(await longCard.locator('.model-name').getAttribute('title'), long)
  const cardBox = await longCard.boundingBox()
  assert.ok(cardBox.height < 260, `the card is ${cardBox.height} px tall`)

  await longCard.locator('.delete-model-button').click()
  await page.locator('.loc-confirm-panel').waitFor()
  const dialog = await page.evaluate(() => {
    const inView = (el) => {
      const r = el.getBoundingClientRect()
      return r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth
    }
    const message = document.querySelector('.loc-confirm-message')
    return {
      buttons: [...document.querySelectorAll('.loc-confirm-actions button')].map(inView),
      scrolls: message.scrollHeight > message.clientHeight + 100,
    }
  })
  assert.deepEqual(dialog, { buttons: [true, true], scrolls: true })
  await page.keyboard.press('Escape')
  await page.locator('.loc-confirm-panel').waitFor({ state: 'detached' })
  assert.deepEqual(storedIds(hub), ['long', 'short'])

  // The details dialog takes the focus, keeps it on Tab and Shift+Tab, and gives it back on Escape.
  await card.locator('.model-detail-button').click()
  const modal = page.locator('.model-modal')
  await modal.waitFor()
  const focusInModal = () => page.evaluate(() => !!document.activeElement?.closest('.model-modal'))
  await page.waitForFunction(() => !!document.activeElement?.closest('.model-modal'))
  const seen = new Set()
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press(i < 8 ? 'Tab' : 'Shift+Tab')
    assert.ok(await focusInModal(), `Tab ${i} left the dialog`)
    seen.add(await page.evaluate(() => document.activeElement?.textContent?.trim()))
  }
  assert.ok(seen.has('完成') && seen.has('删除模型'), [...seen].join(' | '))
  await page.keyboard.press('Escape')
  await modal.waitFor({ state: 'detached' })
  assert.equal(await page.evaluate(() => document.activeElement?.closest('.model-card')?.querySelector('.model-name')?.textContent), 'Short')
  assert.deepEqual(errors, [])
})

test('an edit saved over a change written by `kembry invoke` keeps that change', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const hub = join(dataRoot, 'ModelHub')
  seedMyModels(hub, [own('a', 'Alpha'), own('b')])
  const { page, errors } = await openSeededPage(t, browser, box, dataRoot)
  await page.click('.sidebar-entry:has-text("模型")')
  await page.locator('.model-card', { hasText: 'Alpha' }).locator('.model-detail-button').click()
  await page.click('.model-modal button:has-text("编辑模型")')
  // Meanwhile another process gives Alpha an MTP link.
  const mtp = { id: 'mtp', filename: 'alpha-mtp.gguf', url: 'https://example.com/alpha-mtp.gguf' }
  execFileSync(kembryBin, ['invoke', 'save_custom_model', JSON.stringify({ modelRoot: hub, model: { ...own('a', 'Alpha'), mtp } })], { env: box.env })
  await page.fill('.custom-editor textarea', 'described here')
  await page.click('.custom-editor button:has-text("保存模型")')
  await page.locator('.custom-editor').waitFor({ state: 'detached' })
  const stored = JSON.parse(readFileSync(join(hub, 'custom_models.json'), 'utf8')).models
  assert.deepEqual(
    stored.map((m) => [m.id, m.name, m.description ?? '', m.mtp?.url ?? null]),
    [
      ['a', 'Alpha', 'described here', mtp.url],
      ['b', 'Model b', '', null],
    ],
  )
  assert.deepEqual(errors, [])
})

// The control the keyboard pressed moves (a pin) or goes (a deletion): the focus follows the card,
// or moves to its neighbour, or to the list when none is left; it never falls to the page.
test('the keyboard focus follows a pinned card and moves to the neighbour of a deleted one', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const hub = join(dataRoot, 'ModelHub')
  seedMyModels(hub, [own('a'), own('b'), own('c'), own('d')])
  const { page, errors } = await openSeededPage(t, browser, box, dataRoot)
  await page.click('.sidebar-entry:has-text("模型")')
  const card = (name) => page.locator('.model-card', { hasText: name })
  await card('Model d').waitFor()
  const press = async (locator) => {
    await locator.focus()
    await page.keyboard.press('Enter')
  }
  const focused = () => page.evaluate(() => {
    const el = document.activeElement
    return `${el?.closest('.model-card')?.querySelector('.model-name')?.textContent ?? el?.tagName}:${el?.className}`
  })
  const names = () => page.locator('.model-card .model-name').allTextContents()
  const settle = () => page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 5000 }).catch(() => {})

  await press(card('Model c').locator('.pin-model-button'))
  await page.waitForFunction(() => document.querySelector('.model-card .model-name')?.textContent === 'Model c')
  assert.equal(await focused(), 'Model c:pin-model-button is-pinned')
  await page.keyboard.press('Enter')
  await page.waitForFunction(() => document.querySelector('.model-card .model-name')?.textContent === 'Model a')
  assert.equal(await focused(), 'Model c:pin-model-button')

  // The card's 删除, then 确认.
  await press(card('Model b').locator('.delete-model-button'))
  await page.locator('.loc-confirm-panel').waitFor()
  await page.keyboard.press('Enter')
  await card('Model b').waitFor({ state: 'detached' })
  await settle()
  assert.equal(await focused(), 'Model c:model-card')
  // The details' 删除模型 of the last card: the one before it.
  await press(card('Model d').locator('.model-detail-button'))
  await press(page.locator('.model-modal button:has-text("删除模型")'))
  await page.locator('.loc-confirm-panel').waitFor()
  await page.keyboard.press('Enter')
  await card('Model d').waitFor({ state: 'detached' })
  await settle()
  assert.equal(await focused(), 'Model c:model-card')
  assert.deepEqual(await names(), ['Model a', 'Model c'])
  for (const name of ['Model a', 'Model c']) {
    await press(card(name).locator('.delete-model-button'))
    await page.locator('.loc-confirm-panel').waitFor()
    await page.keyboard.press('Enter')
    await card(name).waitFor({ state: 'detached' })
  }
  await settle()
  assert.equal(await focused(), 'SECTION:model-tab-body')
  assert.deepEqual(storedIds(hub), [])
  assert.deepEqual(errors, [])
})

// Written by `kembry invoke` without the fields the page's loading fills in (`main_files`, the
// Transformers `backend`): a rename elsewhere stops the editor's rename; the name and description
// typed here stay in the editor, the focus stays on the save button, and the next save stores both.
test('a conflict on an entry written without main_files keeps the edits and the focus', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const hub = join(dataRoot, 'ModelHub')
  const folder = { id: 'custom-transformers-1', name: 'Folder', repository_files: [{ id: 'f0', path: 'model.safetensors', size_bytes: 5 }], total_size_bytes: 5 }
  seedMyModels(hub, [folder])
  const { page, errors } = await openSeededPage(t, browser, box, dataRoot)
  await page.click('.sidebar-entry:has-text("模型")')
  await page.locator('.model-card', { hasText: 'Folder' }).locator('.model-detail-button').click()
  await page.click('.model-modal button:has-text("编辑模型")')
  execFileSync(kembryBin, ['invoke', 'save_custom_model', JSON.stringify({ modelRoot: hub, model: { ...folder, name: 'Renamed elsewhere' } })], { env: box.env })
  await page.fill('.custom-editor input[placeholder="例如：Qwen3.8 27B"]', 'Renamed here')
  await page.fill('.custom-editor textarea', 'described here')
  const save = page.locator('.custom-editor button:has-text("保存模型")')
  await save.focus()
  await page.keyboard.press('Enter')
  await page.locator('.custom-editor .folder-error', { hasText: '已在别处更改' }).waitFor()
  await page.waitForFunction(() => document.activeElement?.textContent?.trim() === '保存模型', null, { timeout: 5000 }).catch(() => {})
  assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), '保存模型')
  assert.equal(await page.inputValue('.custom-editor input[placeholder="例如：Qwen3.8 27B"]'), 'Renamed here')
  assert.equal(await page.inputValue('.custom-editor textarea'), 'described here')
  assert.equal(await page.locator('.custom-editor .stored-elsewhere-value').textContent(), 'Renamed elsewhere')
  await page.keyboard.press('Enter')
  await page.locator('.custom-editor').waitFor({ state: 'detached' })
  const stored = JSON.parse(readFileSync(join(hub, 'custom_models.json'), 'utf8')).models
  assert.deepEqual(
    stored.map((m) => [m.name, m.description, m.backend, m.main_files, m.repository_files.length]),
    [['Renamed here', 'described here', 'transformers', [], 1]],
  )
  assert.deepEqual(errors, [])
})

// Another writer changes Alpha's description and gives it an MTP link while the editor is open; the
// user types a description. The save stops, the typed paragraph stays with the other text beside
// it, and the next save stores the typed text and keeps the MTP link.
test('a description changed elsewhere never takes away the one typed in the editor', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const hub = join(dataRoot, 'ModelHub')
  seedMyModels(hub, [{ ...own('a', 'Alpha'), description: 'at first' }])
  const { page, errors } = await openSeededPage(t, browser, box, dataRoot)
  await page.click('.sidebar-entry:has-text("模型")')
  await page.locator('.model-card', { hasText: 'Alpha' }).locator('.model-detail-button').click()
  await page.click('.model-modal button:has-text("编辑模型")')
  const mtp = { id: 'mtp', filename: 'alpha-mtp.gguf', url: 'https://example.com/alpha-mtp.gguf' }
  const theirs = { ...own('a', 'Alpha'), description: 'written elsewhere', mtp }
  execFileSync(kembryBin, ['invoke', 'save_custom_model', JSON.stringify({ modelRoot: hub, model: theirs })], { env: box.env })
  const typed = '这是用户自己写的一段介绍。\nA paragraph typed here.'
  await page.fill('.custom-editor textarea', typed)
  await page.click('.custom-editor button:has-text("保存模型")')
  await page.locator('.custom-editor .folder-error', { hasText: '模型介绍已在别处更改' }).waitFor()
  assert.equal(await page.inputValue('.custom-editor textarea'), typed)
  assert.equal(await page.locator('.custom-editor .stored-elsewhere-value').textContent(), 'written elsewhere')
  const storedNow = () => JSON.parse(readFileSync(join(hub, 'custom_models.json'), 'utf8')).models
  assert.deepEqual(storedNow(), [theirs])
  await page.click('.custom-editor button:has-text("保存模型")')
  await page.locator('.custom-editor').waitFor({ state: 'detached' })
  assert.deepEqual(
    storedNow().map((m) => [m.name, m.description, m.mtp?.url]),
    [['Alpha', typed, mtp.url]],
  )
  assert.deepEqual(errors, [])
})

// A hand edit leaves a null and a number in `models`; the core keeps them. The page shows the
// valid entries, logs no error, and an edit keeps the other elements where they are.
test('elements of custom_models.json that are no entry hide no model', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const hub = join(dataRoot, 'ModelHub')
  seedMyModels(hub, [null, own('a', 'Alpha'), 7, { ...own('b', 'Beta'), main_files: [null, own('b').main_files[0]] }])
  const { page, errors } = await openSeededPage(t, browser, box, dataRoot)
  const logged = []
  // A render or load that throws logs its error here; the page has no favicon, and its 404 is no fault.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) logged.push(m.text())
  })
  await page.click('.sidebar-entry:has-text("模型")')
  await page.locator('.model-card', { hasText: 'Beta' }).waitFor()
  assert.deepEqual(await page.locator('.model-card .model-name').allTextContents(), ['Alpha', 'Beta'])
  await page.locator('.model-card', { hasText: 'Alpha' }).locator('.model-detail-button').click()
  await page.click('.model-modal button:has-text("编辑模型")')
  await page.fill('.custom-editor textarea', 'described here')
  await page.click('.custom-editor button:has-text("保存模型")')
  await page.locator('.custom-editor').waitFor({ state: 'detached' })
  const stored = JSON.parse(readFileSync(join(hub, 'custom_models.json'), 'utf8')).models
  assert.deepEqual(stored.map((m) => (m && typeof m === 'object' ? [m.id, m.description ?? ''] : m)), [null, ['a', 'described here'], 7, ['b', '']])
  assert.deepEqual(errors, [])
  assert.deepEqual(logged, [])
})
