// Every modal dialog of the page follows the same keyboard rules, in chromium against `kembry
// --headless`: opened with Enter on its control, it takes the focus; Tab and Shift+Tab stay inside;
// Escape closes it; and the focus goes back to the control it came from (for a dialog that took
// another's place, to the control that opened the first one).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { cpSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, launchChromium, here, startHeadless, stop, seedSettings, pageUrl, assertFits, waitFor } from './lib.mjs'

let browser
before(async () => {
  browser = await launchChromium()
})
after(async () => {
  await browser?.close()
})

// Forty-nine characters without a place to break.
const LONG_USER = 'kembry_user_with_a_rather_long_name_0123456789abc'

// A headless shell whose fake zenity answers every picker with one picked file, and a page in
// Chromium on it; `seeded` copies the model seed into the data folder first.
async function openDialogsPage(t, { seeded = false } = {}) {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  if (seeded) cpSync(join(here, 'models-seed'), join(dataRoot, 'ModelHub'), { recursive: true })
  const picked = join(box.root, 'picked', 'model.gguf')
  mkdirSync(join(picked, '..'))
  writeFileSync(picked, 'GGUF')
  const shell = await startHeadless(box, { env: { DISPLAY: ':0', KEMBRY_TEST_PICK: picked } })
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 }, reducedMotion: 'reduce' })
  t.after(() => context.close())
  await seedSettings(context, { dataRoot })
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  return { shell, page, errors }
}

test('every modal dialog: focus in, Tab kept inside, Escape closes, focus back to its opener', async (t) => {
  const { shell, page, errors } = await openDialogsPage(t, { seeded: true })
  // The member service is played on the page's socket: signed out, then a registration.
  const user = { username: LONG_USER, email: 'someone@example.com', userid: 7 }
  await page.routeWebSocket(/\/ipc/, (ws) => {
    const server = ws.connectToServer()
    const answer = (id, ok) => ws.send(JSON.stringify({ id, ok }))
    ws.onMessage((text) => {
      const m = JSON.parse(String(text))
      if (m.cmd === 'member_load_session') answer(m.id, null)
      else if (m.cmd === 'member_get_captcha') answer(m.id, { challenge_id: 'c1', image_data: '' })
      else if (m.cmd === 'member_register') answer(m.id, null)
      else if (m.cmd === 'member_login') answer(m.id, { tokens: { access_token: 'token' }, user })
      else if (m.cmd === 'member_me') answer(m.id, { user })
      else server.send(text)
    })
  })
  await page.goto(pageUrl(shell))
  await page.waitForSelector('.app-shell')

  const toModels = async () => {
    await page.click('.sidebar-entry:has-text("模型")')
    await page.locator('.model-card', { hasText: 'My Llama Shards' }).waitFor()
  }
  const manage = (name) => page.locator('.model-card', { hasText: name }).locator('.model-detail-button')
  const press = async (locator) => {
    await locator.focus()
    await page.keyboard.press('Enter')
  }
  const openEditor = async (type) => {
    await page.click('.custom-toolbar .model-create')
    await page.fill('.custom-editor input[placeholder="例如：Qwen3.8 27B"]', 'Picked')
    if (type) await page.click(`.custom-backend-options button:has-text("${type}")`)
  }
  const escape = async (panel) => {
    await page.locator(panel).press('Escape')
    await page.locator(panel).waitFor({ state: 'detached' })
  }

  // name, the dialog's panel, and how it opens: returns the control the focus comes back to.
  const dialogs = [
    ['登录', '.login-dialog', async () => {
      await press(page.locator('.account-entry'))
      return page.locator('.account-entry')
    }],
    ['注册成功', '.registration-success-dialog', async () => {
      await press(page.locator('.account-entry'))
      await page.click('.login-register button')
      const fields = page.locator('.login-dialog .login-input')
      for (const [i, value] of [LONG_USER, 'secret', 'secret', 'someone@example.com', 'abcd'].entries()) await fields.nth(i).fill(value)
      // Enter on the submit button: the login dialog closes and this one takes its place.
      await press(page.locator('.login-submit'))
      return page.locator('.account-entry')
    }],
    ['个人资料', '.member-center-dialog', async () => {
      await page.locator('.account-title', { hasText: LONG_USER }).waitFor()
      await press(page.locator('.account-entry'))
      return page.locator('.account-entry')
    }],
    ['专属环境', '.custom-modal', async () => {
      await page.click('.sidebar-entry:has-text("环境")')
      const opener = page.locator('button:has-text("添加专属 llama.cpp 环境")')
      await press(opener)
      return opener
    }],
    ['我的模型详情', '.model-modal', async () => {
      await toModels()
      await press(manage('My Llama Shards'))
      return manage('My Llama Shards')
    }],
    ['编辑模型（从详情）', '.custom-editor', async () => {
      await press(manage('My Llama Shards'))
      await press(page.locator('.model-modal button:has-text("编辑模型")'))
      return manage('My Llama Shards')
    }],
    ['添加模型', '.custom-editor', async () => {
      const opener = page.locator('.custom-toolbar .model-create')
      await press(opener)
      return opener
    }],
    ['导入本地文件', '.custom-import-prompt', async () => {
      await openEditor()
      const opener = page.locator('.custom-resource-field').first().locator('button:has-text("导入本地文件")')
      await press(opener)
      return opener
    }],
    ['导入本地文件夹', '.custom-import-prompt', async () => {
      await escape('.custom-editor')
      await openEditor('Transformers 模型')
      const opener = page.locator('.custom-editor button:has-text("导入本地文件夹")')
      await press(opener)
      return opener
    }],
    ['精选模型详情', '.model-modal', async () => {
      await escape('.custom-editor')
      await press(manage('Qwen3 8B Instruct'))
      return manage('Qwen3 8B Instruct')
    }],
    ['导入模型（精选）', '.custom-import-prompt', async () => {
      await press(manage('Qwen3 8B Instruct'))
      const opener = page.locator('.model-modal .import-model-button').first()
      await press(opener)
      return opener
    }],
    ['确认', '.loc-confirm-panel', async () => {
      await escape('.model-modal')
      const opener = page.locator('.model-card', { hasText: 'My Llama Shards' }).locator('.delete-model-button')
      await press(opener)
      return opener
    }],
  ]

  for (const [name, panel, open] of dialogs) {
    const opener = await open()
    const dialog = page.locator(panel)
    await dialog.waitFor()
    const inside = () => dialog.evaluate((el) => el.contains(document.activeElement))
    await page.waitForFunction((selector) => document.querySelector(selector)?.contains(document.activeElement), panel, { timeout: 5000 }).catch(() => {})
    assert.ok(await inside(), `${name}: the focus did not move into the dialog`)
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press(i < 9 ? 'Tab' : 'Shift+Tab')
      assert.ok(await inside(), `${name}: Tab ${i} left the dialog`)
    }
    if (name === '个人资料' || name === '注册成功') await assertFits(page, name)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    await page.waitForFunction(() => document.activeElement !== document.body, null, { timeout: 5000 }).catch(() => {})
    assert.ok(await opener.evaluate((el) => el === document.activeElement), `${name}: the focus did not go back to its opener`)
  }
  assert.deepEqual(errors, [])
})

// A busy control is disabled, which drops the focus in a browser; while it is busy the dialog holds
// the focus (Escape still reaches it), and when the action fails the focus is back on the control.
test('a busy action that fails keeps the focus in its dialog', async (t) => {
  const { shell, page, errors } = await openDialogsPage(t)
  // The login and the file import wait here until the test answers them with a failure.
  const held = []
  let socket
  await page.routeWebSocket(/\/ipc/, (ws) => {
    socket = ws
    const server = ws.connectToServer()
    ws.onMessage((text) => {
      const m = JSON.parse(String(text))
      if (m.cmd === 'member_load_session') ws.send(JSON.stringify({ id: m.id, ok: null }))
      else if (m.cmd === 'member_login' || m.cmd === 'import_custom_model_file') held.push(m)
      else server.send(text)
    })
  })
  await page.goto(pageUrl(shell))
  await page.waitForSelector('.app-shell')
  const activeText = () => page.evaluate(() => document.activeElement?.textContent?.trim())
  const isBody = () => page.evaluate(() => document.activeElement === document.body)

  // name, the dialog's panel, how the action starts, the text of the pressed control when usable
  const cases = [
    ['登录', '.login-dialog', 'member_login', async () => {
      await page.locator('.account-entry').focus()
      await page.keyboard.press('Enter')
      const fields = page.locator('.login-dialog .login-input')
      await fields.nth(0).fill('someone')
      await fields.nth(1).fill('wrong password')
      await page.locator('.login-submit').focus()
      await page.keyboard.press('Enter')
    }, '登录'],
    ['导入本地文件', '.custom-import-prompt', 'import_custom_model_file', async () => {
      await page.click('.sidebar-entry:has-text("模型")')
      await page.click('.custom-toolbar .model-create')
      await page.fill('.custom-editor input[placeholder="例如：Qwen3.8 27B"]', 'Picked')
      await page.locator('.custom-resource-field').first().locator('button:has-text("导入本地文件")').click()
      await page.locator('.custom-import-copy').focus()
      await page.keyboard.press('Enter')
    }, '复制导入'],
  ]
  for (const [name, panel, cmd, start, pressed] of cases) {
    await start()
    await waitFor(`${name}: ${cmd}`, () => held.some((m) => m.cmd === cmd))
    await page.waitForFunction((selector) => [...document.querySelectorAll(`${selector} button`)].some((b) => b.disabled), panel)
    // Two frames: a browser moves the focus off a disabled control when it renders.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    assert.ok(!(await isBody()), `${name}: the focus fell to the page while busy`)
    assert.ok(await page.locator(panel).evaluate((el) => el.contains(document.activeElement)), `${name}: the focus left the dialog`)
    const m = held.splice(held.findIndex((h) => h.cmd === cmd), 1)[0]
    socket.send(JSON.stringify({ id: m.id, err: '会员服务请求失败（HTTP 401）' }))
    await page.waitForFunction((text) => document.activeElement?.textContent?.trim() === text, pressed, { timeout: 5000 }).catch(() => {})
    assert.equal(await activeText(), pressed, `${name}: the focus is not back on the pressed control`)
    await page.keyboard.press('Escape')
    await page.locator(panel).waitFor({ state: 'detached' })
  }
  assert.deepEqual(errors, [])
})
