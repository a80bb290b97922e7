// The page in headless chromium against `kembry --headless`: the bridge's calls, events and
// shell operations, and the server's refusals.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { spawnSync } from 'node:child_process'
import {
  sandbox,
  startHeadless,
  stop,
  exitOf,
  upgradeStatus,
  rawGet,
  launchChromium,
  readReport,
  waitFor,
  hooksBin,
  kembryBin,
} from './lib.mjs'

let browser
before(async () => {
  browser = await launchChromium()
})
after(async () => {
  await browser?.close()
})

async function openPage(shell, query = '') {
  const context = await browser.newContext()
  const page = await context.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  const url = new URL(shell.address)
  await page.goto(`http://127.0.0.1:${shell.port}/${query}#token=${shell.token}`)
  await page.waitForFunction(() => window.__kembryBridge !== undefined)
  return { page, context, errors, url }
}

test('the page loads, calls commands and shell operations, and hears core events', async (t) => {
  const box = sandbox()
  const shell = await startHeadless(box, { bin: hooksBin })
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const { page, errors } = await openPage(shell)
  assert.equal(await page.title(), 'Kembry')
  await page.waitForSelector('#app h1')
  // The token leaves the address bar once the bridge has it.
  assert.ok(!page.url().includes(shell.token))

  const envs = await page.evaluate(() =>
    window.__kembryBridge.invoke('get_cached_transformers_environments', { environmentsRoot: '/nonexistent/envs' }),
  )
  assert.deepEqual(
    envs.map((e) => [e.id, e.installed, e.detail]),
    [
      ['stable', false, '尚未安装'],
      ['development', false, '尚未安装'],
    ],
  )
  const refusals = await page.evaluate(async () => {
    const b = window.__kembryBridge
    const out = []
    for (const [cmd, args] of [
      ['no_such_command', {}],
      ['ensure_storage_directory', {}],
    ]) {
      try {
        await b.invoke(cmd, args)
        out.push('resolved')
      } catch (e) {
        out.push(e)
      }
    }
    return out
  })
  assert.deepEqual(refusals, [
    'unknown command `no_such_command`',
    'invalid args `path` for command `ensure_storage_directory`: command ensure_storage_directory missing required key path',
  ])

  // An event sent by the core from a worker thread reaches the page's listener; a second
  // socket (the one a test opens by hand) asks the core to send it.
  const received = await page.evaluate(async () => {
    const b = window.__kembryBridge
    const got = []
    await b.listen('kembry-e2e-tick', (e) => got.push(e.payload))
    const token = sessionStorage.getItem('kembry-bridge-token')
    const ws = new WebSocket(`ws://${location.host}/ipc?token=${token}&window=main`)
    await new Promise((r) => ws.addEventListener('open', r))
    const answer = new Promise((r) => ws.addEventListener('message', (m) => {
      const msg = JSON.parse(m.data)
      if (msg.id === 1) r(msg)
    }))
    ws.send(JSON.stringify({ id: 1, op: 'test.core_event', args: { event: 'kembry-e2e-tick', payload: { n: 7 } } }))
    await answer
    const deadline = Date.now() + 10000
    while (got.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20))
    ws.close()
    return got
  })
  assert.deepEqual(received, [{ n: 7 }])

  // Page events go to every listening page, the sender included; unlisten stops them.
  const echoed = await page.evaluate(async () => {
    const b = window.__kembryBridge
    const got = []
    const unlisten = await b.listen('kembry://check-updates', (e) => got.push(e.payload))
    await b.emit('kembry://check-updates', { manual: true })
    const deadline = Date.now() + 10000
    while (got.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20))
    unlisten()
    return got
  })
  assert.deepEqual(echoed, [{ manual: true }])

  const ops = await page.evaluate(async () => {
    const b = window.__kembryBridge
    const result = {}
    result.windows = (await b.getAllWindows()).map((w) => w.label)
    result.show = await b.getCurrentWindow().show()
    await b.ready()
    result.platform = { ...b.platform }
    try {
      await b.updater.check()
    } catch (e) {
      result.updater = e
    }
    return result
  })
  assert.deepEqual(ops.windows, ['main'])
  assert.equal(ops.show, null)
  assert.deepEqual(ops.platform, { separator: '/', home: box.env.HOME })
  assert.equal(ops.updater, '此版本未包含更新服务')
  assert.deepEqual(errors, [])
})

test('open_url opens web and mail addresses only', async (t) => {
  const box = sandbox()
  const shell = await startHeadless(box)
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const { page } = await openPage(shell)
  const results = await page.evaluate(async () => {
    const out = {}
    for (const url of [
      'https://example.com/a?b=1',
      'mailto:someone@example.com',
      'tel:+123',
      'file:///etc/passwd',
      'javascript:alert(1)',
      'HTTP://example.com/',
      'ftp://example.com/',
    ]) {
      try {
        await window.__kembryBridge.openUrl(url)
        out[url] = 'opened'
      } catch (e) {
        out[url] = e
      }
    }
    return out
  })
  assert.equal(results['https://example.com/a?b=1'], 'opened')
  assert.equal(results['mailto:someone@example.com'], 'opened')
  assert.equal(results['tel:+123'], 'opened')
  assert.equal(results['HTTP://example.com/'], 'opened')
  for (const refused of ['file:///etc/passwd', 'javascript:alert(1)', 'ftp://example.com/']) {
    assert.match(results[refused], /^不支持打开该地址：/, refused)
  }
  const opened = await waitFor('four opened addresses', () => {
    const lines = existsSync(box.opened) ? readFileSync(box.opened, 'utf8').split('\n').filter(Boolean) : []
    return lines.length === 4 && lines
  })
  assert.deepEqual(opened.sort(), ['HTTP://example.com/', 'https://example.com/a?b=1', 'mailto:someone@example.com', 'tel:+123'])

  // A link with target _blank goes to the opener, not into the page.
  await page.evaluate(() => {
    const a = document.createElement('a')
    a.href = 'https://example.org/docs'
    a.target = '_blank'
    a.textContent = 'docs'
    a.id = 'external'
    document.body.append(a)
  })
  await page.click('#external')
  await waitFor('the link opened externally', () =>
    readFileSync(box.opened, 'utf8').includes('https://example.org/docs'),
  )
  assert.equal(page.context().pages().length, 1)
})

test('the socket needs the token, the page origin and a loopback Host', async (t) => {
  const box = sandbox()
  const shell = await startHeadless(box)
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const host = `127.0.0.1:${shell.port}`
  const good = { path: `/ipc?token=${shell.token}&window=main`, host, origin: `http://${host}` }
  assert.equal(await upgradeStatus(shell.port, good), 101)
  assert.equal(await upgradeStatus(shell.port, { ...good, host: `localhost:${shell.port}`, origin: `http://localhost:${shell.port}` }), 101)
  const refused = {
    'no token': { ...good, path: '/ipc?window=main' },
    'wrong token': { ...good, path: `/ipc?token=${'0'.repeat(64)}` },
    'token prefix': { ...good, path: `/ipc?token=${shell.token.slice(0, 10)}` },
    'foreign origin': { ...good, origin: 'http://evil.example' },
    'no origin': { ...good, origin: undefined },
    'origin of the other loopback name': { ...good, origin: `http://localhost:${shell.port}` },
    'foreign host': { ...good, host: `evil.example:${shell.port}`, origin: `http://evil.example:${shell.port}` },
    'other port': { ...good, host: `127.0.0.1:${shell.port + 1}`, origin: `http://127.0.0.1:${shell.port + 1}` },
  }
  for (const [name, request] of Object.entries(refused)) {
    assert.equal(await upgradeStatus(shell.port, request), 403, name)
  }

  // A page whose window is neither "main" nor "updater" reaches commands, not shell operations.
  const { page } = await openPage(shell)
  const answers = await page.evaluate(async () => {
    const token = sessionStorage.getItem('kembry-bridge-token')
    const ws = new WebSocket(`ws://${location.host}/ipc?token=${token}&window=other`)
    await new Promise((r) => ws.addEventListener('open', r))
    const replies = new Map()
    ws.addEventListener('message', (m) => {
      const msg = JSON.parse(m.data)
      if ('id' in msg) replies.set(msg.id, msg)
    })
    ws.send(JSON.stringify({ id: 1, op: 'window.get_all_windows', args: {} }))
    ws.send(JSON.stringify({ id: 2, op: 'opener.open_url', args: { url: 'https://example.com/' } }))
    ws.send(JSON.stringify({ id: 3, cmd: 'get_cached_transformers_environments', args: { environmentsRoot: '/x' } }))
    ws.send(JSON.stringify({ id: 4, op: 'webview.internal_toggle_devtools', args: {} }))
    const deadline = Date.now() + 10000
    while (replies.size < 4 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20))
    ws.close()
    return [1, 2, 3, 4].map((id) => replies.get(id))
  })
  assert.equal(answers[0].err, 'shell operation `window.get_all_windows` is not allowed in window `other`')
  assert.equal(answers[1].err, 'shell operation `opener.open_url` is not allowed in window `other`')
  assert.equal(answers[2].ok.length, 2)
  assert.match(answers[3].err, /not allowed/)
  assert.ok(!existsSync(box.opened))
})

test('hostile messages and stored documents: each call gets its refusal and the core keeps answering', async (t) => {
  const box = sandbox()
  const shell = await startHeadless(box)
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const models = join(box.root, 'ModelHub')
  mkdirSync(models)
  const deep = '['.repeat(100000) + ']'.repeat(100000)
  writeFileSync(join(models, 'custom_models.json'), `{"models":[{"id":"a","x":${deep}}]}`)
  writeFileSync(join(models, 'library.json'), `{"schema_version":1,"models":${deep}}`)

  const { page } = await openPage(shell)
  const answers = await page.evaluate(
    async ({ deep, models }) => {
      const token = sessionStorage.getItem('kembry-bridge-token')
      const ws = new WebSocket(`ws://${location.host}/ipc?token=${token}&window=main`)
      await new Promise((r) => ws.addEventListener('open', r))
      const replies = new Map()
      ws.addEventListener('message', (m) => {
        const msg = JSON.parse(m.data)
        if ('id' in msg) replies.set(msg.id, msg)
      })
      const root = JSON.stringify(models)
      const messages = [
        `{"id":1,"cmd":"get_auto_start","args":{"unused":${deep}}}`,
        `{"id":2,"op":"event.emit","args":{"event":"kembry-x","payload":${deep}}}`,
        `{"id":3,"cmd":"get_auto_start","args":{"n":1e309}}`,
        `{"cmd":"get_auto_start","args":{"n":1e309},"id":4}`,
        `{"id":5,"cmd":"get_custom_models","args":{"modelRoot":${root}}}`,
        `{"id":6,"cmd":"get_model_library","args":{"modelRoot":${root}}}`,
        `{"id":7,"cmd":"get_cached_transformers_environments","args":{"environmentsRoot":"/x"}}`,
      ]
      for (const m of messages) ws.send(m)
      const deadline = Date.now() + 20000
      while (replies.size < messages.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20))
      ws.close()
      return [1, 2, 3, 4, 5, 6, 7].map((id) => replies.get(id))
    },
    { deep, models },
  )
  const tooDeep = 'nesting deeper than 128 levels at line 1 column '
  assert.equal(answers[0].err, `the message is not JSON: ${tooDeep}175`)
  assert.equal(answers[1].err, `the message is not JSON: ${tooDeep}190`)
  assert.equal(answers[2].err, "the message is not JSON: number overflow parsing '1e309' at line 1 column 48")
  assert.equal(answers[3].err, "the message is not JSON: number overflow parsing '1e309' at line 1 column 41")
  assert.equal(answers[4].err, `我的模型数据格式无效：${tooDeep}151`)
  assert.equal(answers[5].err, `本地模型库 JSON 无效：${tooDeep}157`)
  assert.equal(answers[6].ok.length, 2)
  assert.equal(shell.child.exitCode, null)
  assert.equal(shell.child.signalCode, null)
})

test('assets: byte-identical files, content types, 404 for unknown and escaping paths', async (t) => {
  const box = sandbox()
  const shell = await startHeadless(box)
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const index = await rawGet(shell.port, '/')
  assert.equal(index.status, 200)
  assert.equal(index.headers['content-type'], 'text/html; charset=utf-8')
  assert.match(index.headers['content-security-policy'], /default-src 'self'/)
  const same = await rawGet(shell.port, '/index.html?kembry-updater=1#x')
  assert.deepEqual(same.body, index.body)
  const script = /src="(\/assets\/[^"]+\.js)"/.exec(index.body.toString())[1]
  const js = await rawGet(shell.port, script)
  assert.equal(js.status, 200)
  assert.equal(js.headers['content-type'], 'text/javascript; charset=utf-8')
  const dist = process.env.KEMBRY_WEB_DIST
  if (dist) assert.deepEqual(js.body, readFileSync(dist + script))
  for (const path of ['/nope.js', '/../x', '/assets/../index.html', '/%2e%2e/x', '//index.html']) {
    assert.equal((await rawGet(shell.port, path)).status, 404, path)
  }
  assert.equal((await rawGet(shell.port, '/', 'evil.example')).status, 403)
})

test('the updater view is chosen by kembry-updater=1', async (t) => {
  const box = sandbox()
  const shell = await startHeadless(box)
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  for (const [query, view] of [
    ['index.html?kembry-updater=1', '.updater'],
    ['index.html?kembry-updater=true', '.app-shell'],
    ['index.html?kembry-updater=0', '.app-shell'],
    ['index.html', '.app-shell'],
  ]) {
    const { page, context } = await openPage(shell, query)
    await page.waitForSelector(view)
    assert.equal(await page.locator('.updater, .app-shell').count(), 1, query)
    await context.close()
  }
})

test('without a display the pickers say why instead of running zenity', async (t) => {
  const box = sandbox()
  // The fake zenity on PATH would answer "closed": a reply of null means it ran.
  const shell = await startHeadless(box, { env: { DISPLAY: '', WAYLAND_DISPLAY: '' } })
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const { page, context } = await openPage(shell)
  t.after(() => context.close())
  const answer = await page.evaluate(() =>
    window.__kembryBridge.invoke('select_folder').then((v) => ({ resolved: v }), (e) => String(e)),
  )
  assert.equal(answer, '无法打开文件夹选择窗口：没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 均未设置）')
})

test('one instance: a second start exits 0; SIGTERM stops the model server and exits 0', async (t) => {
  const box = sandbox()
  const shell = await startHeadless(box, { bin: hooksBin, env: { KEMBRY_TEST_MODEL_SERVER: '/bin/sleep 600' } })
  t.after(() => box.cleanup())
  const second = spawnSync(kembryBin, ['--headless'], { env: box.env, timeout: 20000 })
  assert.equal(second.status, 0)
  assert.equal(second.stdout.toString(), '')

  const server = await waitFor('the model server pid', () => readReport(box.report).find((l) => l.model_server_pid))
  const pid = server.model_server_pid
  process.kill(pid, 0)
  shell.child.kill('SIGTERM')
  assert.deepEqual(await exitOf(shell.child), { code: 0, signal: null })
  assert.throws(() => process.kill(pid, 0), { code: 'ESRCH' })
})

test('restart: the model server stops, the program runs anew in the same process', async (t) => {
  const box = sandbox()
  const ready = join(box.root, 'ready.txt')
  const shell = await startHeadless(box, {
    bin: hooksBin,
    args: ['--ready-file', ready],
    env: { KEMBRY_TEST_MODEL_SERVER: '/bin/sleep 600' },
  })
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  assert.equal(readFileSync(ready, 'utf8'), shell.address + '\n')
  const first = await waitFor('the model server', () => readReport(box.report).find((l) => l.model_server_pid))
  const { page } = await openPage(shell)
  await page.evaluate(() => {
    void window.__kembryBridge.relaunch()
  })
  const again = await waitFor('the new page address', () => shell.addresses()[1])
  assert.notEqual(again, shell.address)
  assert.equal(readFileSync(ready, 'utf8'), again + '\n')
  const started = readReport(box.report).filter((l) => l.started)
  assert.deepEqual(started.map((l) => l.started), [shell.child.pid, shell.child.pid])
  assert.throws(() => process.kill(first.model_server_pid, 0), { code: 'ESRCH' })
  assert.equal(shell.child.exitCode, null)
})
