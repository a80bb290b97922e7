// The updater in headless chromium against `kembry --headless` run from a copied install folder:
// a newer version on a loopback HTTPS feed, a tampered installer refused, a good one installed
// and the program started anew.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import {
  mkdtempSync,
  mkdirSync,
  readFileSync,
  writeFileSync,
  copyFileSync,
  chmodSync,
  existsSync,
  readdirSync,
  lstatSync,
  readlinkSync,
  rmSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { sandbox, startHeadless, stop, launchChromium, readReport, waitFor, hooksBin, kembryBin, here } from './lib.mjs'

const fixtures = join(here, '..', 'updater', 'fixtures')
const fakehubBin = process.env.KEMBRY_FAKEHUB_BIN
const platformKey = process.arch === 'arm64' ? 'linux-aarch64' : 'linux-x86_64'
const trustedKey = Buffer.from(readFileSync(join(fixtures, 'trusted.pub'))).toString('base64')

let browser
let hub // { child, port, ca }
let work // holds the feed folder, the archives and the fakehub state
let archives // { good, goodProgram, tampered, signature }

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex')

// Every entry below `dir`, with the hash of each file's bytes, its mode and each link's target.
function snapshot(dir, prefix = '') {
  const out = {}
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name)
    const rel = prefix + name
    const st = lstatSync(path)
    if (st.isSymbolicLink()) out[rel] = `link ${readlinkSync(path)}`
    else if (st.isDirectory()) Object.assign(out, { [rel]: 'dir' }, snapshot(path, rel + '/'))
    else out[rel] = `${(st.mode & 0o777).toString(8)} ${sha256(readFileSync(path))}`
  }
  return out
}

function startHub(root, state) {
  const child = spawn(fakehubBin, ['--root', root, '--port', '0', '--state-dir', state], { stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d
      const port = /^port (\d+)$/m.exec(out)
      const ca = /^ca (.+)$/m.exec(out)
      if (port && ca) resolve({ child, port: Number(port[1]), ca: ca[1] })
    })
    child.on('exit', (code) => reject(new Error(`fakehub exited with ${code}`)))
  })
}

// The update: the test program with a marker appended (an ELF file runs with trailing bytes), so
// the installed program is told apart from the one it replaces, and a notes file.
function makeArchives() {
  const stage = join(work, 'stage')
  mkdirSync(join(stage, 'share', 'kembry'), { recursive: true })
  const program = Buffer.concat([readFileSync(hooksBin), Buffer.from('\nkembry update 9.0.0\n')])
  writeFileSync(join(stage, 'kembry'), program)
  chmodSync(join(stage, 'kembry'), 0o755)
  writeFileSync(join(stage, 'share', 'kembry', 'NEWS.txt'), 'Kembry 9.0.0\n')
  const good = join(work, 'hub', 'kembry-9.0.0.tar.gz')
  execFileSync('/bin/sh', ['-c', 'tar -C "$1" -cf - kembry share | gzip -1 > "$2"', 'sh', stage, good])
  execFileSync('minisign', ['-S', '-s', join(fixtures, 'trusted.key'), '-m', good, '-x', `${good}.minisig`, '-t', 'kembry 9.0.0'], {
    stdio: 'ignore',
  })
  rmSync(stage, { recursive: true })
  // One byte changed in the middle, the good archive's signature kept.
  const bytes = readFileSync(good)
  bytes[bytes.length >> 1] ^= 0x5a
  const tampered = join(work, 'hub', 'kembry-9.0.0-tampered.tar.gz')
  writeFileSync(tampered, bytes)
  return { goodProgram: sha256(program), signature: readFileSync(`${good}.minisig`).toString('base64') }
}

function writeFeed(name, { version = '9.0.0', notes, archive }) {
  const feed = {
    version,
    notes,
    pub_date: '2026-12-01T08:00:00Z',
    platforms: { [platformKey]: { url: `https://127.0.0.1:${hub.port}/${archive}`, signature: archives.signature } },
  }
  writeFileSync(join(work, 'hub', name), JSON.stringify(feed))
}

before(async () => {
  assert.ok(fakehubBin, 'KEMBRY_FAKEHUB_BIN names the fakehub program')
  work = mkdtempSync(join(tmpdir(), 'kembry-e2e-update-'))
  mkdirSync(join(work, 'hub'))
  mkdirSync(join(work, 'hubstate'))
  archives = makeArchives()
  hub = await startHub(join(work, 'hub'), join(work, 'hubstate'))
  browser = await launchChromium()
})
after(async () => {
  await browser?.close()
  if (hub) await stop(hub.child)
  rmSync(work, { recursive: true, force: true })
})

// Kembry installed in a folder of its own (never the build folder), with a file the update does
// not name and one it replaces, started against the feed `feedName` with the fixture key.
async function startInstalled(t, feedName, program = hooksBin) {
  const box = sandbox()
  const install = join(box.root, 'install')
  mkdirSync(join(install, 'share', 'kembry'), { recursive: true })
  copyFileSync(program, join(install, 'kembry'))
  chmodSync(join(install, 'kembry'), 0o755)
  writeFileSync(join(install, 'share', 'kembry', 'OLD.txt'), 'Kembry 0.1\n')
  writeFileSync(join(install, 'keep.txt'), 'mine\n')
  const endpoints = join(box.root, 'endpoints.json')
  writeFileSync(endpoints, JSON.stringify({ update_feed_url: `https://127.0.0.1:${hub.port}/${feedName}`, extra_ca_file: hub.ca }))
  const ready = join(box.root, 'ready.txt')
  const shell = await startHeadless(box, {
    bin: join(install, 'kembry'),
    args: ['--ready-file', ready],
    env: { KEMBRY_ENDPOINTS_FILE: endpoints, KEMBRY_TEST_UPDATER_PUBKEY: trustedKey },
  })
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  return { box, shell, install, ready }
}

async function openWindow(t, context, address, query = '') {
  const url = new URL(address)
  const token = new URLSearchParams(url.hash.slice(1)).get('token')
  const page = await context.newPage()
  const sent = []
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(JSON.parse(f.payload))))
  t.after(() => assert.deepEqual(errors, [], 'no page errors'))
  await page.goto(`http://127.0.0.1:${url.port}/${query}#token=${token}`)
  await page.waitForSelector(query ? '.updater' : '.app-shell')
  return { page, sent }
}

async function newContext(t) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  t.after(() => context.close())
  return context
}

// What the update view shows of an offered update.
const offerShown = (page) =>
  page.evaluate(() => ({
    from: document.querySelector('.versions .from')?.textContent,
    to: document.querySelector('.versions .to')?.textContent,
    notes: document.querySelector('.notes-body')?.textContent,
    date: document.querySelector('.notes-date')?.textContent ?? '',
  }))

test('the update view offers the newer version of the feed, also when the settings page asks', async (t) => {
  writeFeed('feed-find.json', { notes: '修复了模型列表的排序。\n新增离线安装。', archive: 'kembry-9.0.0.tar.gz' })
  const { box, shell } = await startInstalled(t, 'feed-find.json')
  const context = await newContext(t)
  await context.addInitScript((root) => {
    if (localStorage.getItem('kembry-storage-initialized-v1')) return
    localStorage.setItem('kembry-settings-v1', JSON.stringify({ dataRoot: root }))
    localStorage.setItem('kembry-storage-initialized-v1', 'true')
    localStorage.setItem('kembry.environment.first-startup-update-v1', 'done')
  }, join(box.root, 'data'))
  const updater = await openWindow(t, context, shell.address, 'index.html?kembry-updater=1')
  await updater.page.waitForSelector('.versions .to')
  const first = await offerShown(updater.page)
  assert.deepEqual({ ...first, date: undefined }, { from: 'v0.1.4', to: 'v9.0.0', notes: '修复了模型列表的排序。\n新增离线安装。', date: undefined })
  assert.match(first.date, /^发布日期：.*2026/)
  assert.equal((await updater.page.textContent('.main-button')).trim(), '立即更新')

  // A newer release appears; the settings page's check makes the update window read the feed again.
  writeFeed('feed-find.json', { version: '9.1.0', notes: '第二个版本。', archive: 'kembry-9.0.0.tar.gz' })
  const main = await openWindow(t, context, shell.address)
  await main.page.click('.sidebar-entry:has-text("设置")')
  await main.page.click('.update-button')
  await updater.page.waitForFunction(() => document.querySelector('.versions .to')?.textContent === 'v9.1.0')
  assert.equal((await offerShown(updater.page)).notes, '第二个版本。')
  await waitFor('the answer to the settings page', () =>
    updater.sent.find((m) => m.op === 'event.emit' && m.args.event === 'kembry://update-check-result'),
  )
  assert.deepEqual(
    updater.sent.filter((m) => m.op === 'event.emit').map((m) => m.args),
    [{ event: 'kembry://update-check-result', payload: { status: 'available' } }],
  )
  await main.page.waitForFunction(() => document.querySelector('.update-button')?.textContent.trim() === '检查更新')
  assert.equal(await main.page.locator('.update-status').count(), 0)
})

test('the product program keeps its build-time key: the test key gives it no updater', async (t) => {
  writeFeed('feed-product.json', { notes: '产品程序。', archive: 'kembry-9.0.0.tar.gz' })
  const { shell } = await startInstalled(t, 'feed-product.json', kembryBin)
  const context = await newContext(t)
  const updater = await openWindow(t, context, shell.address, 'index.html?kembry-updater=1')
  await updater.page.waitForSelector('.error-box')
  assert.equal((await updater.page.textContent('.error-box')).trim(), '检查更新失败：此版本未包含更新服务')
})

test('a tampered installer is refused and the install folder stays byte for byte', async (t) => {
  writeFeed('feed-tampered.json', { notes: '篡改的安装包。', archive: 'kembry-9.0.0-tampered.tar.gz' })
  const { box, shell, install } = await startInstalled(t, 'feed-tampered.json')
  const before = snapshot(install)
  const context = await newContext(t)
  const updater = await openWindow(t, context, shell.address, 'index.html?kembry-updater=1')
  await updater.page.waitForSelector('.versions .to')
  await updater.page.click('.main-button')
  await updater.page.waitForSelector('.error-box')
  assert.equal(await updater.page.textContent('.error-box'), ' 更新失败：the signature does not match the downloaded update')
  // The offer stays and may be tried again.
  assert.equal((await updater.page.textContent('.main-button')).trim(), '立即更新')
  assert.deepEqual(snapshot(install), before)
  assert.ok(!existsSync(join(install, '.kembry-update')))
  assert.equal(shell.child.exitCode, null)
  assert.deepEqual(shell.addresses(), [shell.address])
  assert.deepEqual(
    readReport(box.report).filter((l) => l.started).map((l) => l.started),
    [shell.child.pid],
  )
})

test('a good installer is swapped in, its backup removed, and the new program starts', async (t) => {
  writeFeed('feed-good.json', { notes: '正式版本。', archive: 'kembry-9.0.0.tar.gz' })
  const { box, shell, install, ready } = await startInstalled(t, 'feed-good.json')
  const context = await newContext(t)
  const updater = await openWindow(t, context, shell.address, 'index.html?kembry-updater=1')
  await updater.page.waitForSelector('.versions .to')
  await updater.page.click('.main-button')

  // The same process runs the installed program anew: a new page address, printed and written.
  const again = await waitFor('the restarted program', () => shell.addresses()[1], 30000)
  assert.notEqual(again, shell.address)
  assert.equal(readFileSync(ready, 'utf8'), again + '\n')
  assert.deepEqual(
    readReport(box.report).filter((l) => l.started).map((l) => l.started),
    [shell.child.pid, shell.child.pid],
  )
  assert.equal(shell.child.exitCode, null)
  assert.equal(readlinkSync(`/proc/${shell.child.pid}/exe`), join(install, 'kembry'))
  // The page that started the install lost its core to the restart: that is no failure. A call
  // answered as disconnected shows the page has handled the closed connection.
  await waitFor('the page to see the closed connection', () =>
    updater.page.evaluate(() =>
      window.__kembryBridge.invoke('get_auto_start').then(
        () => false,
        (e) => String(e) === '与 Kembry 核心的连接已断开',
      ),
    ),
  )
  assert.equal(await updater.page.locator('.error-box').count(), 0)

  const after = snapshot(install)
  assert.deepEqual(Object.keys(after), ['keep.txt', 'kembry', 'share', 'share/kembry', 'share/kembry/NEWS.txt'])
  assert.equal(after.kembry, `755 ${archives.goodProgram}`)
  assert.equal(readFileSync(join(install, 'share', 'kembry', 'NEWS.txt'), 'utf8'), 'Kembry 9.0.0\n')
  assert.equal(readFileSync(join(install, 'keep.txt'), 'utf8'), 'mine\n')

  // The new program serves the page again; its update window finds the feed as before.
  const reopened = await openWindow(t, context, again, 'index.html?kembry-updater=1')
  await reopened.page.waitForSelector('.versions .to')
  assert.equal((await offerShown(reopened.page)).to, 'v9.0.0')
})
