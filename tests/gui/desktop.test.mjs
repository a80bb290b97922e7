// The desktop shell under Xvfb with a private session bus: the "Kembry" window and its page,
// hide on close, the hand-over of a second start, the tray menu through a fake tray host, and
// the exits that stop the model server. Run by CTest inside xvfb-run and dbus-run-session.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import { readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { createInterface } from 'node:readline'
import { sandbox, readReport, waitFor, exitOf, stop, hooksBin } from '../e2e/lib.mjs'

// Runs in every page of the application; reports what the main window's page got back.
const PAGE_SCRIPT = `
(async () => {
  const report = (args) => window.webkit.messageHandlers.kembry.postMessage({ id: 1, op: 'test.report', args })
  const deadline = Date.now() + 20000
  while (!window.__kembryBridge && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20))
  const b = window.__kembryBridge
  if (b.getCurrentWindow().label !== 'main') return
  try {
    const reply = await b.invoke('get_cached_transformers_environments', { environmentsRoot: '/nonexistent' })
    const windows = (await b.getAllWindows()).map((w) => w.label)
    const stored = localStorage.getItem('kembry-gui-test')
    localStorage.setItem('kembry-gui-test', 'kept')
    report({ page: 'main', reply, windows, platform: { ...b.platform }, origin: location.origin, stored })
  } catch (e) {
    report({ page: 'main', error: String(e) })
  }
})()
`

function visibleKembryWindow() {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^Kembry$'], { encoding: 'utf8' })
  return r.status === 0 ? r.stdout.trim().split('\n')[0] : null
}

function closeWindow(id) {
  const r = spawnSync(process.env.X11_CLOSE, [id])
  assert.equal(r.status, 0)
}

// Opens the folder picker the way a command does (from a worker thread) and reports its answer.
const PICKER_SCRIPT = `
(async () => {
  const h = window.webkit.messageHandlers.kembry
  const deadline = Date.now() + 20000
  while (!window.__kembryBridge && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20))
  if (window.__kembryBridge.getCurrentWindow().label !== 'main') return
  const answer = await h.postMessage({ id: 2, op: 'test.pick_folder', args: { title: '选择测试文件夹' } })
  await h.postMessage({ id: 3, op: 'test.report', args: { picked: JSON.parse(answer) } })
})()
`

function startDesktop(box, env = {}, pageScript = PAGE_SCRIPT) {
  const script = join(box.root, 'page-script.js')
  writeFileSync(script, pageScript)
  const child = spawn(hooksBin, ['--desktop'], {
    env: { ...box.env, KEMBRY_TEST_USER_SCRIPT: script, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  child.stderr.on('data', (d) => process.env.KEMBRY_TEST_VERBOSE && process.stderr.write(d))
  return child
}

// The fake tray host; `lines` holds what it printed, `click` sends a menu click.
async function startTrayHost() {
  const child = spawn(process.env.FAKE_SNI_WATCHER, [], { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = []
  createInterface({ input: child.stdout }).on('line', (l) => lines.push(l))
  await waitFor('the tray host', () => lines.includes('ready'))
  return {
    lines,
    registered: () => waitFor('the tray item', () => lines.some((l) => l.startsWith('registered '))),
    // An item that ends the program may end it before its reply to the click leaves; the bus
    // then answers that the program went away, and the test checks the exit itself.
    async click(label, { ends = false } = {}) {
      child.stdin.write(`click ${label}\n`)
      const line = await waitFor(`the click on ${label}`, () => lines.find((l) => l === `clicked ${label}` || l.startsWith('error')))
      const left = ends && line.endsWith('Message recipient disconnected from message bus without replying')
      if (!left) assert.equal(line, `clicked ${label}`)
      lines.splice(lines.indexOf(line), 1)
    },
    async stop() {
      child.stdin.end()
      await exitOf(child)
    },
  }
}

// Every child of `pid`, zombies included: [{ pid, name, state }].
function childrenOf(pid) {
  const out = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    let stat
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'latin1')
    } catch {
      continue // gone meanwhile
    }
    const close = stat.lastIndexOf(')')
    const [state, ppid] = stat.slice(close + 2).split(' ')
    if (Number(ppid) === pid) out.push({ pid: Number(name), name: stat.slice(stat.indexOf('(') + 1, close), state })
  }
  return out
}

function alive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

test('window, page call, hide on close, second start, SIGTERM', async (t) => {
  const box = sandbox()
  const tray = await startTrayHost()
  const app = startDesktop(box, { KEMBRY_TEST_MODEL_SERVER: '/bin/sleep 600' })
  t.after(async () => {
    await stop(app)
    await tray.stop()
    box.cleanup()
  })

  const page = await waitFor('the main page report', () => readReport(box.report).find((l) => l.page === 'main'))
  assert.equal(page.error, undefined)
  assert.deepEqual(page.reply.map((e) => [e.id, e.detail]), [
    ['stable', '尚未安装'],
    ['development', '尚未安装'],
  ])
  assert.deepEqual(page.windows, ['main', 'updater'])
  assert.deepEqual(page.platform, { separator: '/', home: box.env.HOME })
  assert.equal(page.origin, 'kembry://app')
  assert.equal(page.stored, null)

  const id = await waitFor('the visible Kembry window', visibleKembryWindow)
  await tray.registered()
  closeWindow(id)
  await waitFor('the window to hide', () => visibleKembryWindow() === null)
  assert.equal(app.exitCode, null)

  const second = spawnSync(hooksBin, ['--desktop'], { env: box.env, timeout: 30000 })
  assert.equal(second.status, 0)
  await waitFor('the window to come back', visibleKembryWindow)
  assert.equal(readReport(box.report).filter((l) => l.started).length, 1)

  const server = readReport(box.report).find((l) => l.model_server_pid).model_server_pid
  assert.ok(alive(server))
  app.kill('SIGTERM')
  assert.deepEqual(await exitOf(app), { code: 0, signal: null })
  assert.ok(!alive(server))

  // Local storage lives in the persistent data folder: the next start reads what this one wrote.
  const next = startDesktop(box)
  try {
    const reports = () => readReport(box.report).filter((l) => l.page === 'main')
    const again = await waitFor('the second page report', () => reports().length === 2 && reports()[1])
    assert.equal(again.stored, 'kept')
  } finally {
    await stop(next)
  }
})

test('tray menu: open shows the hidden main window, exit ends with status 0', async (t) => {
  const box = sandbox()
  const tray = await startTrayHost()
  const app = startDesktop(box, { KEMBRY_TEST_MODEL_SERVER: '/bin/sleep 600' })
  t.after(async () => {
    await stop(app)
    await tray.stop()
    box.cleanup()
  })
  const id = await waitFor('the visible Kembry window', visibleKembryWindow)
  await tray.registered()
  closeWindow(id)
  await waitFor('the window to hide', () => visibleKembryWindow() === null)

  await tray.click('打开 Kembry')
  await waitFor('the window to come back', visibleKembryWindow)

  const server = (await waitFor('the model server', () => readReport(box.report).find((l) => l.model_server_pid)))
    .model_server_pid
  await tray.click('退出 Kembry', { ends: true })
  assert.deepEqual(await exitOf(app), { code: 0, signal: null })
  assert.ok(!alive(server))
})

test('without a tray host, closing the main window ends the application', async (t) => {
  const box = sandbox()
  const app = startDesktop(box)
  t.after(async () => {
    await stop(app)
    box.cleanup()
  })
  const id = await waitFor('the visible Kembry window', visibleKembryWindow)
  closeWindow(id)
  assert.deepEqual(await exitOf(app), { code: 0, signal: null })
})

test('the folder picker of a command runs on the window thread and its answer reaches the command', async (t) => {
  const box = sandbox()
  const app = startDesktop(box, {}, PICKER_SCRIPT)
  t.after(async () => {
    await stop(app)
    box.cleanup()
  })
  const find = () => {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^选择测试文件夹$'], { encoding: 'utf8' })
    return r.status === 0 ? r.stdout.trim().split('\n')[0] : null
  }
  const dialog = await waitFor('the folder picker', find)
  assert.equal(spawnSync('xdotool', ['windowfocus', '--sync', dialog]).status, 0)
  assert.equal(spawnSync('xdotool', ['key', 'Escape']).status, 0)
  const picked = await waitFor('the picker answer', () => readReport(box.report).find((l) => l.picked))
  assert.deepEqual(picked.picked, { id: 2, ok: null })
  assert.equal(find(), null)
})

test('an exit request with the folder picker open closes it and ends the application', async (t) => {
  const find = () => {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^选择测试文件夹$'], { encoding: 'utf8' })
    return r.status === 0 ? r.stdout.trim().split('\n')[0] : null
  }
  for (const how of ['SIGTERM', 'SIGINT', 'SIGHUP', 'tray']) {
    const box = sandbox()
    const tray = how === 'tray' ? await startTrayHost() : null
    const app = startDesktop(box, { KEMBRY_TEST_MODEL_SERVER: '/bin/sleep 600' }, PICKER_SCRIPT)
    t.after(async () => {
      await stop(app)
      await tray?.stop()
      box.cleanup()
    })
    await waitFor(`the folder picker (${how})`, find)
    const server = (await waitFor('the model server', () => readReport(box.report).find((l) => l.model_server_pid)))
      .model_server_pid
    if (tray) {
      await tray.registered()
      await tray.click('退出 Kembry', { ends: true })
    } else {
      app.kill(how)
    }
    await waitFor(`the application to end (${how})`, () => app.exitCode !== null || app.signalCode !== null, 30000)
    assert.deepEqual(await exitOf(app), { code: 0, signal: null }, how)
    assert.ok(!alive(server), `${how}: the model server outlived the application`)
    assert.equal(find(), null, how)
  }
})

// Holds the main page in a folder picker until the test has looked, then stores a value and at
// once asks for a restart: the web view's storage is written behind, within a second or two.
const RESTART_SCRIPT = `
(async () => {
  const h = window.webkit.messageHandlers.kembry
  const deadline = Date.now() + 20000
  while (!window.__kembryBridge && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20))
  if (window.__kembryBridge.getCurrentWindow().label !== 'main') return
  await h.postMessage({ id: 2, op: 'test.pick_folder', args: { title: '重启之前' } })
  localStorage.setItem('kembry-gui-test', 'stored right before the restart')
  await h.postMessage({ id: 3, op: 'process.restart', args: {} })
})()
`

test('a restart keeps what the page stored last and leaves no child of the old program, running or as a zombie', async (t) => {
  const box = sandbox()
  const once = join(box.root, 'restart-script.js')
  writeFileSync(once, RESTART_SCRIPT)
  // The new program runs the plain page script.
  const app = startDesktop(box, { KEMBRY_TEST_USER_SCRIPT_ONCE: once })
  t.after(async () => {
    await stop(app)
    box.cleanup()
  })
  const find = () => {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^重启之前$'], { encoding: 'utf8' })
    return r.status === 0 ? r.stdout.trim().split('\n')[0] : null
  }
  const dialog = await waitFor('the folder picker', find)
  // The web view's helpers among them.
  const before = childrenOf(app.pid)
  assert.ok(before.some((c) => c.name.startsWith('WebKit')), JSON.stringify(before))
  assert.equal(spawnSync('xdotool', ['windowfocus', '--sync', dialog]).status, 0)
  assert.equal(spawnSync('xdotool', ['key', 'Escape']).status, 0)

  await waitFor('the page of the new program', () => readReport(box.report).filter((l) => l.started).length === 2 &&
    readReport(box.report).find((l) => l.page === 'main'))
  assert.equal(readReport(box.report).find((l) => l.page === 'main').stored, 'stored right before the restart')
  const after = childrenOf(app.pid)
  for (const child of after) {
    assert.notEqual(child.state, 'Z', `a zombie child: ${JSON.stringify(child)}`)
    assert.ok(!before.some((old) => old.pid === child.pid), `a child of the old program: ${JSON.stringify(child)}`)
  }
  app.kill('SIGTERM')
  assert.deepEqual(await exitOf(app), { code: 0, signal: null })
})
