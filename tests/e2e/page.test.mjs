// The page in headless chromium against `kembry --headless`: first start, the sidebar, the
// settings page on disk, theme and Chinese display, and the two windows' update-check exchange.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, startHeadless, stop, launchChromium } from './lib.mjs'

let browser
before(async () => {
  browser = await launchChromium()
})
after(async () => {
  await browser?.close()
})

async function startCore(t, env = {}) {
  const box = sandbox()
  const shell = await startHeadless(box, { env })
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  return { box, shell }
}

// A page of the given window; records the shell calls it sends and fails the test on page errors.
async function openWindow(t, context, shell, query = '') {
  const page = await context.newPage()
  const sent = []
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(JSON.parse(f.payload))))
  t.after(() => assert.deepEqual(errors, [], 'no page errors'))
  await page.goto(`http://127.0.0.1:${shell.port}/${query}#token=${shell.token}`)
  await page.waitForSelector(query ? '.updater' : '.app-shell')
  return { page, sent }
}

// Settings seeded before the page's script runs, once per context.
async function seededContext(settings, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 800 }, ...options })
  await context.addInitScript((stored) => {
    if (localStorage.getItem('kembry-storage-initialized-v1')) return
    localStorage.setItem('kembry-settings-v1', JSON.stringify(stored))
    localStorage.setItem('kembry-storage-initialized-v1', 'true')
    localStorage.setItem('kembry.environment.first-startup-update-v1', 'done')
  }, settings)
  return context
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('kembry-settings-v1')))
const isDir = (p) => existsSync(p) && statSync(p).isDirectory()

test('first start: the main window initialises the folders, the update window does not', async (t) => {
  const { box, shell } = await startCore(t)
  const context = await browser.newContext()
  t.after(() => context.close())
  const updater = await openWindow(t, context, shell, 'index.html?kembry-updater=1')
  assert.equal(await updater.page.evaluate(() => localStorage.getItem('kembry-storage-initialized-v1')), null)

  const main = await openWindow(t, context, shell)
  await main.page.waitForFunction(() => localStorage.getItem('kembry-storage-initialized-v1') === 'true')
  const root = join(box.env.HOME, 'Kembry-Data')
  assert.deepEqual(await stored(main.page), {
    dataRoot: root,
    modelPath: `${root}/ModelHub`,
    modelFilesPath: `${root}/ModelHub`,
    environmentPath: `${root}/Environments`,
    outputPath: `${root}/MyOutputs`,
    language: 'zh-CN',
    theme: 'light',
    autoStart: false,
  })
  for (const dir of ['ModelHub', 'MyOutputs', 'Environments']) assert.ok(isDir(join(root, dir)), dir)
  assert.equal(main.sent.filter((m) => m.cmd === 'get_default_storage_paths').length, 1)
  assert.ok(!updater.sent.some((m) => m.cmd === 'get_default_storage_paths'))
})

test('the sidebar reaches every page', async (t) => {
  const { box, shell } = await startCore(t)
  const context = await seededContext({ dataRoot: join(box.root, 'data') })
  t.after(() => context.close())
  const { page } = await openWindow(t, context, shell)
  assert.equal(await page.textContent('.home-page h1'), '本地 AI 模型助手')
  for (const name of ['模型', '运行', '硬件', '监测', '环境', '设置', '首页']) {
    await page.click(`.sidebar-entry:has-text("${name}")`)
    assert.equal(await page.textContent('.sidebar-entry.active'), name)
    if (name === '设置') await page.waitForSelector('.settings-page')
    else if (name === '环境') await page.waitForSelector('.env-page')
    else if (name === '首页') await page.waitForSelector('.home-page')
    else if (name === '硬件') await page.waitForSelector('.overview-page')
    else if (name === '监测') await page.waitForSelector('.monitor-page')
    else if (name === '模型') await page.waitForSelector('.model-page')
    else await page.waitForSelector('.run-page')
  }
  // The home card reaches the hardware page; the external link goes to the system's browser.
  await page.click('.quick-card:has-text("电脑环境检测")')
  assert.equal(await page.textContent('.sidebar-entry.active'), '硬件')
  await page.click('.brand-name')
  await waitForFile(box.opened)
  assert.equal(readFileSync(box.opened, 'utf8').trim(), 'https://kembry.app/')
  assert.equal(context.pages().length, 1)
})

async function waitForFile(path) {
  const deadline = Date.now() + 10000
  // The fake opener creates the file, then writes it: wait for its content, not its name.
  while (!existsSync(path) || statSync(path).size === 0) {
    if (Date.now() > deadline) throw new Error(`no ${path}`)
    await new Promise((r) => setTimeout(r, 25))
  }
}

test('the settings page creates the data folders on disk; a half-typed root is never saved', async (t) => {
  const { box, shell } = await startCore(t)
  const first = join(box.root, 'first')
  const context = await seededContext({ dataRoot: first, outputPath: `${first}/MyOutputs` })
  t.after(() => context.close())
  const { page } = await openWindow(t, context, shell)
  await page.click('.sidebar-entry:has-text("设置")')
  const field = page.locator('#settings-data-root')
  assert.equal(await field.inputValue(), first)

  const typed = join(box.root, 'typed root')
  await field.fill(typed.slice(0, -3))
  assert.equal((await stored(page)).dataRoot, first)
  await field.fill(typed)
  await field.press('Enter')
  await page.waitForFunction((root) => JSON.parse(localStorage.getItem('kembry-settings-v1')).dataRoot === root, typed)
  for (const dir of ['ModelHub', 'MyOutputs', 'Environments']) assert.ok(isDir(join(typed, dir)), dir)
  assert.ok(!existsSync(typed.slice(0, -3)))
  assert.deepEqual(
    await page.locator('.folder-info code').allTextContents(),
    [`${typed}/ModelHub`, `${typed}/Environments`, `${typed}/MyOutputs`],
  )
  await page.waitForSelector('.saved-badge')

  // A relative root is refused by the core and kept out of the settings.
  await field.fill('relative/root')
  await field.press('Enter')
  await page.waitForSelector('.folder-error')
  assert.equal(await page.textContent('.folder-error'), '创建数据目录失败：请输入绝对路径，例如 /data/Kembry-Data')
  assert.equal((await stored(page)).dataRoot, typed)
})

test('the folder picker moves the root and an output folder that followed it', async (t) => {
  const box = sandbox()
  const picked = join(box.root, 'picked')
  // The fake zenity answers with the folder named here; it needs a display to be run at all.
  const shell = await startHeadless(box, { env: { KEMBRY_TEST_PICK: picked, DISPLAY: ':0' } })
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const old = join(box.root, 'old')
  const context = await seededContext({ dataRoot: old, outputPath: `${old}/MyOutputs` })
  t.after(() => context.close())
  const { page } = await openWindow(t, context, shell)
  await page.click('.sidebar-entry:has-text("设置")')
  await page.click('.folder-button')
  await page.waitForFunction((root) => JSON.parse(localStorage.getItem('kembry-settings-v1')).dataRoot === root, picked)
  const s = await stored(page)
  assert.equal(s.outputPath, `${picked}/MyOutputs`)
  assert.equal(s.environmentPath, `${picked}/Environments`)
  for (const dir of ['ModelHub', 'MyOutputs', 'Environments']) assert.ok(isDir(join(picked, dir)), dir)
  assert.equal(await page.inputValue('#settings-data-root'), picked)
})

test('the theme follows the system preference when set to follow it', async (t) => {
  const { box, shell } = await startCore(t)
  const context = await seededContext({ dataRoot: join(box.root, 'data'), theme: 'system' }, { colorScheme: 'light' })
  t.after(() => context.close())
  const { page } = await openWindow(t, context, shell)
  const theme = () => page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.themePreference])
  const background = () => page.evaluate(() => getComputedStyle(document.querySelector('.app-sidebar')).backgroundColor)
  assert.deepEqual(await theme(), ['light', 'system'])
  assert.equal(await background(), 'rgb(255, 255, 255)')
  await page.emulateMedia({ colorScheme: 'dark' })
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark')
  assert.equal(await background(), 'rgb(34, 40, 50)')

  // A fixed choice made in the settings page no longer follows the system.
  await page.click('.sidebar-entry:has-text("设置")')
  await page.selectOption('select:has(option[value="system"])', 'light')
  assert.deepEqual(await theme(), ['light', 'light'])
  // A listener of our own sees each change after the page's, which was added at start: once it
  // has seen the scheme turn dark again, the page has had its chance to follow it.
  await page.evaluate(() => {
    window.__schemeChanges = []
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', (e) => window.__schemeChanges.push(e.matches))
  })
  await page.emulateMedia({ colorScheme: 'light' })
  await page.waitForFunction(() => window.__schemeChanges.at(-1) === false)
  await page.emulateMedia({ colorScheme: 'dark' })
  await page.waitForFunction(() => window.__schemeChanges.at(-1) === true)
  assert.deepEqual(await theme(), ['light', 'light'])
  assert.equal((await stored(page)).theme, 'light')
})

test('Traditional Chinese display converts the page and converts back', async (t) => {
  const { box, shell } = await startCore(t)
  const data = join(box.root, '下载')
  const context = await seededContext({ dataRoot: data })
  t.after(() => context.close())
  const { page } = await openWindow(t, context, shell)
  await page.click('.sidebar-entry:has-text("设置")')
  await page.selectOption('select:has(option[value="zh-TW"])', 'zh-TW')
  await page.waitForFunction(() => document.documentElement.lang === 'zh-TW')
  assert.equal(await page.textContent('.settings-page h1'), '設置')
  assert.ok((await page.locator('.sidebar-entry').allTextContents()).includes('設置'))
  assert.deepEqual(await page.locator('select:has(option[value="zh-TW"]) option').allTextContents(), ['簡體中文', '繁體中文'])
  assert.equal(await page.getAttribute('.square-button', 'title'), '自定義作品保存目錄')
  // Paths in code elements and the typed field are data, never converted.
  assert.equal(await page.locator('.folder-info code').first().textContent(), `${data}/ModelHub`)
  assert.equal(await page.inputValue('#settings-data-root'), data)
  // A page visited after the switch is shown converted as well.
  await page.click('.sidebar-entry:has-text("首頁")')
  await page.waitForSelector('.home-page')
  assert.equal(await page.textContent('.quick-card:nth-child(3) .quick-text'), '浏覽并下載推薦 AI 模型')

  await page.click('.sidebar-entry:has-text("設置")')
  await page.selectOption('select:has(option[value="zh-TW"])', 'zh-CN')
  await page.waitForFunction(() => document.documentElement.lang === 'zh-CN')
  assert.equal(await page.textContent('.settings-page h1'), '设置')
  assert.deepEqual(await page.locator('select:has(option[value="zh-TW"]) option').allTextContents(), ['简体中文', '繁体中文'])
  assert.equal((await stored(page)).language, 'zh-CN')
})

test('update checks between the windows, and the update window follows the main window settings', async (t) => {
  const { box, shell } = await startCore(t)
  const context = await seededContext({ dataRoot: join(box.root, 'data') })
  t.after(() => context.close())
  const updater = await openWindow(t, context, shell, 'index.html?kembry-updater=1')
  // The automatic check of this build fails without a word and keeps the window hidden.
  await updater.page.waitForSelector('.error-box')
  const shellOps = () => updater.sent.filter((m) => m.op).map((m) => m.op)
  assert.ok(!shellOps().includes('window.show'))
  assert.ok(!shellOps().includes('event.emit'))

  const main = await openWindow(t, context, shell)
  await main.page.click('.sidebar-entry:has-text("设置")')
  await main.page.click('.update-button')
  await main.page.waitForSelector('.update-status.error')
  assert.equal(await main.page.textContent('.update-status.error'), '检查更新失败：此版本未包含更新服务')
  assert.equal(await main.page.textContent('.update-button'), '检查更新')
  assert.deepEqual(
    updater.sent.filter((m) => m.op === 'event.emit').map((m) => m.args),
    [{ event: 'kembry://update-check-result', payload: { status: 'error', message: '检查更新失败：此版本未包含更新服务' } }],
  )

  // Theme and language chosen in the main window reach the update window at once.
  await main.page.selectOption('select:has(option[value="system"])', 'dark')
  await main.page.selectOption('select:has(option[value="zh-TW"])', 'zh-TW')
  await updater.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark' && document.documentElement.lang === 'zh-TW')
  assert.equal(await updater.page.textContent('.text-button'), '關閉')
})

test('without an update window the settings page says so', async (t) => {
  const { box, shell } = await startCore(t)
  const context = await seededContext({ dataRoot: join(box.root, 'data') })
  t.after(() => context.close())
  const { page } = await openWindow(t, context, shell)
  await page.click('.sidebar-entry:has-text("设置")')
  await page.click('.update-button')
  await page.waitForSelector('.update-status.error')
  assert.equal(await page.textContent('.update-status.error'), '无法检查更新：Error: 更新服务尚未初始化，请重启 Kembry 后重试。')
})
