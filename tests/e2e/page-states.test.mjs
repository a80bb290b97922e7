// What the user sees after the page's own steps, in chromium against `kembry --headless`: a
// Transformers entry complete on disk reads ready at once, a held or misdirected Enter never
// deletes a model, the command preview is the launched command, and a failed start is told where
// the user looks, in a dark theme whose colours stay on their own elements; the toast clears the
// footer and stands out; the home page's set-up guide fits a narrow window and reads clearly.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, startHeadless, stop, launchChromium, waitFor, playSignedIn, assertFits, assertReadable } from './lib.mjs'
import { seedRunFixture } from './run-fixture.mjs'

let browser
before(async () => {
  browser = await launchChromium()
})
after(async () => {
  await browser?.close()
})

// A core and one page on `dataRoot`, with the size and theme asked for.
async function openPage(t, box, dataRoot, { width = 1440, height = 800, theme = 'light' } = {}) {
  const shell = await startHeadless(box)
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  // Reduced motion: colours are read without a transition half-way.
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion: 'reduce' })
  t.after(() => context.close())
  await context.addInitScript(
    ([root, theme]) => {
      if (localStorage.getItem('kembry-storage-initialized-v1')) return
      localStorage.setItem('kembry-settings-v1', JSON.stringify({ dataRoot: root, theme }))
      localStorage.setItem('kembry-storage-initialized-v1', 'true')
      localStorage.setItem('kembry.environment.first-startup-update-v1', 'done')
    },
    [dataRoot, theme],
  )
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.goto(`http://127.0.0.1:${shell.port}/#token=${shell.token}`)
  await page.waitForSelector('.app-shell')
  return { page, errors }
}

function writeJson(path, value) {
  mkdirSync(join(path, '..'), { recursive: true })
  writeFileSync(path, JSON.stringify(value))
}

test('a complete Transformers entry reads ready at load; held Enter, Enter on cancel and Escape delete nothing', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const hub = join(dataRoot, 'ModelHub')
  const files = [
    { id: 'config.json', path: 'config.json', size_bytes: 4, url: 'https://modelscope.cn/x/config.json', status: 'pending' },
    { id: 'model.safetensors', path: 'model.safetensors', size_bytes: 4, url: 'https://modelscope.cn/x/model.safetensors', status: 'pending' },
  ]
  for (const f of files) writeJson(join(hub, 'Transformers', 'tiny-tf', f.path), 'data')
  const own = join(hub, 'own-gguf', 'Quantizations')
  mkdirSync(own, { recursive: true })
  writeFileSync(join(own, 'own.gguf'), 'GGUF')
  writeJson(join(hub, 'custom_models.json'), {
    schema_version: 1,
    models: [
      {
        id: 'tiny-tf',
        name: 'Tiny TF',
        backend: 'transformers',
        repository: { platform: 'modelscope', repository: 'o/tiny', revision: 'master', url: 'https://modelscope.cn/models/o/tiny' },
        repository_files: files,
        total_size_bytes: 8,
        main_files: [],
      },
      { id: 'own-gguf', name: 'Own GGUF', main_files: [{ id: 'main', filename: 'own.gguf' }] },
    ],
  })
  const { page, errors } = await openPage(t, box, dataRoot)
  await page.click('.sidebar-entry:has-text("模型")')

  const tf = page.locator('.model-card', { hasText: 'Tiny TF' })
  await tf.locator('.custom-ready:has-text("模型已下载")').waitFor()
  assert.equal(await tf.locator('.custom-start-button').isEnabled(), true)

  const card = page.locator('.model-card', { hasText: 'Own GGUF' })
  await card.locator('.custom-ready:has-text("主模型已就绪")').waitFor()
  assert.equal(await card.locator('text=主模型待下载').count(), 0, 'a ready model is not waiting for its download')
  const folder = join(hub, 'own-gguf')
  const stored = () => JSON.parse(readFileSync(join(hub, 'custom_models.json'), 'utf8')).models.map((m) => m.id)
  const remove = card.locator('.delete-model-button')
  const focusedClass = () => page.evaluate(() => document.activeElement?.className ?? '')

  // One long press: the first Enter opens the dialog, the auto-repeat must not answer it.
  await remove.focus()
  await page.keyboard.down('Enter')
  await page.locator('.loc-confirm-panel').waitFor()
  for (let i = 0; i < 8; i++) await page.keyboard.down('Enter')
  await page.keyboard.up('Enter')
  assert.equal(await page.locator('.loc-confirm-panel').count(), 1, 'the dialog is still open')
  assert.match(await focusedClass(), /loc-confirm-submit/)

  // Tab stays inside the dialog.
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Tab')
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('.loc-confirm-panel')), 'the focus left the dialog')
  }

  // Enter on the focused cancel button cancels, and the focus goes back to the opener.
  await page.locator('.loc-confirm-cancel').focus()
  await page.keyboard.press('Enter')
  await page.locator('.loc-confirm-panel').waitFor({ state: 'detached' })
  assert.match(await focusedClass(), /delete-model-button/)

  // Escape cancels as well.
  await page.keyboard.press('Enter')
  await page.locator('.loc-confirm-panel').waitFor()
  await page.keyboard.press('Escape')
  await page.locator('.loc-confirm-panel').waitFor({ state: 'detached' })

  assert.ok(existsSync(folder), 'the model folder is still there')
  assert.deepEqual(stored(), ['tiny-tf', 'own-gguf'])

  // A single Enter on the confirm button, where the focus starts, still deletes.
  await remove.focus()
  await page.keyboard.press('Enter')
  await page.locator('.loc-confirm-panel').waitFor()
  await page.keyboard.press('Enter')
  await card.waitFor({ state: 'detached' })
  await waitFor('the folder removed', () => !existsSync(folder))
  assert.deepEqual(stored(), ['tiny-tf'])
  assert.deepEqual(errors, [])
})

// An official model with an alias, a projector and a draft file, all on disk.
function seedAliasModel(dataRoot) {
  const hub = join(dataRoot, 'ModelHub')
  const model = {
    id: 'alias-model',
    name: 'Alias Model',
    backend: 'llama.cpp',
    model_alias: ' served-name ',
    quantizations: [{ id: 'q4', name: 'Q4_K_M', main: { id: 'q4', filename: 'alias-q4.gguf' } }],
    multimodal_resources: [{ id: 'mm', name: 'Vision', filename: 'alias-mmproj.gguf' }],
    mtp_resources: [{ id: 'mtp', name: 'Draft', filename: 'alias-draft.gguf' }],
  }
  writeJson(join(hub, 'library.json'), { schema_version: 1, library_version: '1', filter_tags: [], models: [model] })
  writeJson(join(hub, 'library.meta.json'), { synced_at: '2026-12-01T08:00:00Z' })
  mkdirSync(join(hub, 'alias-model', 'Quantizations'), { recursive: true })
  mkdirSync(join(hub, 'alias-model', 'Shared'), { recursive: true })
  writeFileSync(join(hub, 'alias-model', 'Quantizations', 'alias-q4.gguf'), 'GGUF')
  writeFileSync(join(hub, 'alias-model', 'Shared', 'alias-mmproj.gguf'), 'GGUF')
  writeFileSync(join(hub, 'alias-model', 'Shared', 'alias-draft.gguf'), 'GGUF')
}

const quoteArg = (a) => (/[\s"]/.test(a) ? `"${a.replace(/"/g, '\\"')}"` : a)

test('the command preview is the command that runs', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const { argvLog } = seedRunFixture(dataRoot)
  seedAliasModel(dataRoot)
  const { page, errors } = await openPage(t, box, dataRoot)
  await page.click('.sidebar-entry:has-text("运行")')
  await page.waitForSelector('.run-form .file-states')
  await page.click('.model-picker-trigger')
  await page.click('.model-option:has-text("Alias Model")')
  await page.waitForSelector('.run-form .file-states .ok')
  await page.selectOption('#run-multimodal', 'mm')
  await page.waitForSelector('text=多模态文件已就绪')
  await page.selectOption('#run-mtp', 'mtp')
  await page.waitForSelector('text=MTP 文件已就绪')
  await page.fill('#run-port', '9943')
  await page.click('.advanced summary')
  // A signed context and a layer count in blanks: the start reads them as 8192 and 99.
  await page.fill('#advanced-args', '--threads 2 -c +8192 -ngl " 99 "')
  const preview = (await page.textContent('.command-preview')).trim()
  await page.click('.start-button')
  await page.waitForSelector('.running-panel', { timeout: 30000 })
  const argv = JSON.parse(readFileSync(argvLog, 'utf8'))
  assert.ok(argv.includes('--alias') && argv.includes('--mmproj') && argv.includes('--model-draft'), argv.join(' '))
  assert.equal(argv[argv.indexOf('-c') + 1], '8192')
  assert.equal(argv[argv.indexOf('-ngl') + 1], '99')
  assert.equal(preview, ['llama-server', ...argv].map(quoteArg).join(' '))
  await page.click('.stop-button')
  await page.waitForSelector('.run-form')
  assert.deepEqual(errors, [])
})

test('the command preview shows the refusal the start gives', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const { argvLog } = seedRunFixture(dataRoot)
  const { page, errors } = await openPage(t, box, dataRoot)
  await page.click('.sidebar-entry:has-text("运行")')
  await page.waitForSelector('.run-form .file-states .ok')
  await page.click('.advanced summary')
  for (const [args, refusal] of [
    ['--port 9000', '参数 --port 由 Kembry 管理，请使用上方对应选项设置。'],
    ['--threads 2 -c', '参数 -c 缺少数值'],
  ]) {
    await page.fill('#advanced-args', args)
    assert.equal((await page.textContent('.command-refusal')).trim(), `无法启动：${refusal}`)
    assert.equal(await page.locator('.command-preview').count(), 0)
    await page.click('.start-button')
    await page.waitForSelector('.startup-progress .run-alert')
    assert.equal((await page.textContent('.startup-progress .run-alert')).trim(), refusal)
  }
  assert.ok(!existsSync(argvLog), 'nothing was launched')
  assert.deepEqual(errors, [])
})

test('a failed start is told in view at 1100 x 600, in dark colours that stay on their elements', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  seedRunFixture(dataRoot)
  // A server that ends at once: the start fails.
  const server = join(dataRoot, 'Environments', 'llama.cpp', 'runtime', 'llama-server')
  writeFileSync(server, `#!${process.execPath}\nprocess.stderr.write('cannot load model\\n')\nprocess.exit(3)\n`)
  chmodSync(server, 0o755)
  const { page, errors } = await openPage(t, box, dataRoot, { width: 1100, height: 600, theme: 'dark' })
  await page.click('.sidebar-entry:has-text("运行")')
  await page.waitForSelector('.run-form .file-states .ok')
  await page.locator('.start-button').scrollIntoViewIfNeeded()
  await page.click('.start-button')
  const alert = page.locator('.startup-progress .run-alert')
  await alert.waitFor({ timeout: 30000 })
  await waitFor('the message scrolled into view', async () => {
    const box = await alert.boundingBox()
    return box && box.y >= 0 && box.y + box.height <= 600
  })

  const colours = await page.evaluate(() => {
    const pick = (el) => {
      const s = getComputedStyle(el)
      return { background: s.backgroundColor, color: s.color }
    }
    return { html: pick(document.documentElement), alert: pick(document.querySelector('.run-alert')) }
  })
  assert.deepEqual(colours.html, { background: 'rgb(23, 26, 32)', color: 'rgb(241, 245, 249)' })
  assert.deepEqual(colours.alert, { background: 'rgb(58, 32, 36)', color: 'rgb(255, 180, 180)' })
  assert.deepEqual(errors, [])
})

test('the settings page marks focus and hover in the dark theme too', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const { page, errors } = await openPage(t, box, dataRoot, { theme: 'dark' })
  await page.click('.sidebar-entry:has-text("设置")')
  const style = (selector) =>
    page.$eval(selector, (el) => {
      const s = getComputedStyle(el)
      return { border: s.borderTopColor, color: s.color, background: s.backgroundColor }
    })
  const input = await style('.root-input')
  assert.equal(input.border, 'rgb(58, 69, 82)')
  await page.focus('.root-input')
  assert.equal((await style('.root-input')).border, 'rgb(32, 182, 90)')
  // The hover's green text reads at 4.5:1 or more on its dark tint.
  await page.hover('.folder-button')
  assert.deepEqual(await style('.folder-button'), { border: 'rgb(32, 182, 90)', color: 'rgb(95, 214, 143)', background: 'rgb(38, 53, 45)' })
  assert.deepEqual(errors, [])
})

// The relative luminance of a computed "rgb(r, g, b)" colour.
function luminance(rgb) {
  const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  })
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

// The steps of the set-up guide sit side by side in a wide window and one under another in a
// narrow one; at no width between does a marker or a button leave its step, and every text of
// the home page reads at 4.5:1 (3:1 large) in both themes.
test('the home page fits windows down to 400 px wide and reads clearly in both themes', async (t) => {
  for (const theme of ['light', 'dark']) {
    const box = sandbox()
    const { page, errors } = await openPage(t, box, join(box.root, 'data'), { width: 400, height: 700, theme })
    await page.waitForSelector('.hardware-badge.done', { timeout: 30000 })
    await page.waitForSelector('.guide-step.is-active')
    for (const width of [400, 500, 600, 800, 1100]) {
      await page.setViewportSize({ width, height: 700 })
      await assertFits(page, `${theme} ${width} px`)
      await assertReadable(page, `${theme} ${width} px`)
    }
    assert.deepEqual(errors, [])
  }
})

test('a sign-out the service refused: the toast says so, above the footer, and stands out in dark', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const shell = await startHeadless(box)
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const context = await browser.newContext({ viewport: { width: 1100, height: 600 }, reducedMotion: 'reduce' })
  t.after(() => context.close())
  await context.addInitScript((root) => {
    localStorage.setItem('kembry-settings-v1', JSON.stringify({ dataRoot: root, theme: 'dark' }))
    localStorage.setItem('kembry-storage-initialized-v1', 'true')
    localStorage.setItem('kembry.environment.first-startup-update-v1', 'done')
  }, dataRoot)
  const page = await context.newPage()
  // The member service is played on the page's socket: a stored session, and a refused sign-out.
  const user = { username: 'ada', email: 'ada@example.com' }
  await playSignedIn(page, user, { member_logout: { err: '服务器退出登录失败，请检查网络后重试' } })
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.goto(`http://127.0.0.1:${shell.port}/#token=${shell.token}`)
  await page.waitForSelector('.account-title:has-text("ada")', { timeout: 20000 })
  await page.click('.account-entry')
  await page.click('.member-center-logout')
  const toast = page.locator('.app-toast')
  await toast.waitFor()
  assert.equal(await toast.textContent(), 'Kembry 已在本机退出登录，但未能通知服务器：服务器退出登录失败，请检查网络后重试')
  await page.waitForSelector('.account-title:has-text("登录 / 注册")')

  const slogan = await page.evaluate(() => {
    const range = document.createRange()
    range.selectNodeContents(document.querySelector('.app-footer'))
    const r = range.getBoundingClientRect()
    return { top: r.top, bottom: r.bottom }
  })
  const box2 = await toast.boundingBox()
  assert.ok(box2.y + box2.height <= slogan.top, `the toast (${box2.y}..${box2.y + box2.height}) covers the slogan (${slogan.top}..${slogan.bottom})`)

  const [toastBg, pageBg] = await page.evaluate(() => [
    getComputedStyle(document.querySelector('.app-toast')).backgroundColor,
    getComputedStyle(document.documentElement).backgroundColor,
  ])
  const contrast = (luminance(toastBg) + 0.05) / (luminance(pageBg) + 0.05)
  assert.ok(contrast >= 1.5, `the toast ${toastBg} on ${pageBg} is hard to tell apart (${contrast.toFixed(2)})`)
  assert.deepEqual(errors, [])
})

test('the login dialog takes the focus, keeps it, and Escape closes it', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const { page, errors } = await openPage(t, box, dataRoot, { width: 1100, height: 800 })
  await page.click('.account-entry')
  await page.waitForSelector('.login-dialog')
  await page.waitForFunction(() => document.activeElement?.matches('.login-dialog .login-input'))
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('placeholder')), '请输入用户名')
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab')
    assert.ok(await page.evaluate(() => !!document.activeElement?.closest('.login-dialog')), `Tab ${i} left the dialog`)
  }
  await page.keyboard.press('Escape')
  await page.waitForSelector('.login-dialog', { state: 'detached' })
  assert.ok(await page.evaluate(() => document.activeElement?.classList.contains('account-entry')))
  assert.deepEqual(errors, [])
})
