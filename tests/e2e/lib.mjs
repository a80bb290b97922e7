// Shared by the browser and desktop tests: start Kembry in a private environment, read what it
// reports, launch Debian's chromium.
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, existsSync, rmSync, chmodSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, dirname, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import http from 'node:http'
import { once } from 'node:events'

export const here = dirname(fileURLToPath(import.meta.url))
export const kembryBin = process.env.KEMBRY_BIN
export const hooksBin = process.env.KEMBRY_TESTHOOKS_BIN

// A home, runtime folder and report file of its own for each started instance.
export function sandbox() {
  const root = mkdtempSync(join(tmpdir(), 'kembry-e2e-'))
  const runtime = join(root, 'run')
  mkdirSync(runtime, { mode: 0o700 })
  chmodSync(runtime, 0o700)
  mkdirSync(join(root, 'home'))
  const env = {
    ...process.env,
    HOME: join(root, 'home'),
    XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: join(root, 'home', 'data'),
    XDG_CONFIG_HOME: join(root, 'home', 'config'),
    KEMBRY_TEST_REPORT_FILE: join(root, 'report.jsonl'),
    KEMBRY_TEST_OPENED: join(root, 'opened.txt'),
    PATH: `${join(here, 'fakes')}:${process.env.PATH}`,
  }
  return {
    root,
    env,
    report: join(root, 'report.jsonl'),
    opened: join(root, 'opened.txt'),
    // Processes started with the box's environment (a core's WebKit helpers, say) may outlive
    // the core for a moment and write into the box: wait for them to go first.
    cleanup: () => {
      const deadline = Date.now() + 20000
      while (processesOfBox(root).length > 0 && Date.now() < deadline) sleepSync(50)
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 })
    },
  }
}

// Every other process whose environment names the box.
function processesOfBox(root) {
  const found = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue
    try {
      if (readFileSync(`/proc/${name}/environ`, 'latin1').includes(root)) found.push(Number(name))
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found
}

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms)
}

export function readReport(file) {
  if (!existsSync(file)) return []
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
}

// Waits for a condition that the process under test makes true; bounded, never a guess.
export async function waitFor(what, check, limitMs = 20000) {
  const deadline = Date.now() + limitMs
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 25))
  }
}

export function exitOf(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode })
  }
  return once(child, 'exit').then(([code, signal]) => ({ code, signal }))
}

// Starts `kembry --headless` and resolves once it printed its page address.
export async function startHeadless(box, { bin = kembryBin, args = [], env = {} } = {}) {
  const child = spawn(bin, ['--headless', ...args], { env: { ...box.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  child.stderr.on('data', (d) => (err += d))
  const address = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d
      const line = out.split('\n').find((l) => l.startsWith('http://'))
      if (line) resolve(line.trim())
    })
    child.on('exit', (code) => reject(new Error(`kembry exited with ${code} before it was ready: ${err}`)))
  })
  const url = new URL(address)
  const addresses = () => out.split('\n').filter((l) => l.startsWith('http://'))
  return { child, address, addresses, port: Number(url.port), token: new URLSearchParams(url.hash.slice(1)).get('token') }
}

export async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
  return exitOf(child)
}

// A WebSocket handshake sent by hand; resolves to the status code the server answered.
export function upgradeStatus(port, { path, host, origin }) {
  return new Promise((resolve, reject) => {
    const headers = {
      Connection: 'Upgrade',
      Upgrade: 'websocket',
      'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
      Host: host,
    }
    if (origin) headers.Origin = origin
    const req = http.request({ host: '127.0.0.1', port, path, headers })
    req.on('upgrade', (res, socket) => {
      socket.destroy()
      resolve(res.statusCode)
    })
    req.on('response', (res) => {
      res.resume()
      resolve(res.statusCode)
    })
    req.on('error', reject)
    req.end()
  })
}

export function rawGet(port, path, host = `127.0.0.1:${port}`) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, headers: { Host: host } }, (res) => {
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }))
    })
    req.on('error', reject)
    req.end()
  })
}

export async function launchChromium() {
  const { chromium } = await import('playwright-core')
  return chromium.launch({
    executablePath: process.env.KEMBRY_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
}

// The page's address on a started core, with the core's token.
export function pageUrl(shell) {
  return `http://127.0.0.1:${shell.port}/#token=${shell.token}`
}

// A headless core and one page whose settings already point at `dataRoot`, as after a first
// start; `sent` collects the page's socket frames, `errors` its uncaught errors. By default the
// core has a display, so that the fake zenity (tests/e2e/fakes) answers the pickers; `env`
// replaces what the core gets on top of the box.
export async function openSeededPage(t, browser, box, dataRoot, { viewport = [1440, 800], env = { DISPLAY: ':0' } } = {}) {
  const shell = await startHeadless(box, { env })
  t.after(async () => {
    await stop(shell.child)
    box.cleanup()
  })
  const [width, height] = viewport
  const context = await browser.newContext({ viewport: { width, height } })
  t.after(() => context.close())
  await seedSettings(context, { dataRoot })
  const page = await context.newPage()
  const sent = []
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(JSON.parse(f.payload))))
  await page.goto(pageUrl(shell))
  return { shell, page, sent, errors }
}

// For the screenshot scripts: the folder named on the command line, else docs/screenshots.
export function screenshotFolder() {
  const out = resolve(process.argv[2] ?? join(here, '..', '..', 'docs', 'screenshots'))
  mkdirSync(out, { recursive: true })
  return out
}

// Starts a headless core in `box` and a browser, runs `body(shell, browser)`, then closes both and
// clears the box whatever happened.
export async function withCoreAndBrowser(box, body) {
  const shell = await startHeadless(box)
  const browser = await launchChromium()
  try {
    await body(shell, browser)
  } finally {
    await browser.close()
    await stop(shell.child)
    box.cleanup()
  }
}

// A still context in `theme` (no motion) at the given window size.
export function themedContext(browser, theme, [width, height]) {
  return browser.newContext({ viewport: { width, height }, colorScheme: theme, reducedMotion: 'reduce' })
}

// Settings as after a first start: data root and theme in place, the start-up update done;
// `extra` adds local storage keys. Set once, so that the page's own changes survive a reload.
export function seedSettings(context, { dataRoot, theme, extra = {} }) {
  return context.addInitScript(
    ([root, theme, extra]) => {
      if (localStorage.getItem('kembry-settings-v1')) return
      localStorage.setItem('kembry-settings-v1', JSON.stringify({ dataRoot: root, theme }))
      localStorage.setItem('kembry-storage-initialized-v1', 'true')
      localStorage.setItem('kembry.environment.first-startup-update-v1', 'done')
      for (const [key, value] of Object.entries(extra)) localStorage.setItem(key, value)
    },
    [dataRoot, theme, extra],
  )
}

// For the screenshot scripts: a still page of the core in `theme` at `size`, with settings as
// after a first start (see seedSettings); `clock` installs the page's fake clock before it loads.
export async function openThemedPage(browser, shell, { theme, size, dataRoot, extra, clock = false }) {
  const context = await themedContext(browser, theme, size)
  await seedSettings(context, { dataRoot, theme, extra })
  const page = await context.newPage()
  if (clock) await page.clock.install()
  await page.goto(pageUrl(shell))
  return { context, page }
}

// Holds the updater calls of the page's socket for the caller to answer; all else reaches the
// core. `next('check' | 'install', what)` waits for the next held call and gives its id.
export async function holdUpdaterCalls(page) {
  const waiting = { check: [], install: [] }
  let socket
  await page.routeWebSocket(/\/ipc/, (ws) => {
    socket = ws
    const server = ws.connectToServer()
    ws.onMessage((text) => {
      const message = JSON.parse(String(text))
      if (message.op === 'updater.check') waiting.check.push(message.id)
      else if (message.op === 'updater.download_and_install') waiting.install.push(message.id)
      else server.send(text)
    })
  })
  return {
    answer: (message) => socket.send(JSON.stringify(message)),
    next: (kind, what) => waitFor(what, () => waiting[kind].length > 0).then(() => waiting[kind].shift()),
  }
}

// Plays the member service on the page's socket: a stored session of `user`, and `answers`
// ({cmd: {ok} or {err}}) for further commands; all else reaches the core.
export async function playSignedIn(page, user, answers = {}) {
  const replies = { member_load_session: { ok: { user, access_token: 'token' } }, member_me: { ok: { user } }, ...answers }
  await page.routeWebSocket(/\/ipc/, (ws) => {
    const server = ws.connectToServer()
    ws.onMessage((text) => {
      const message = JSON.parse(String(text))
      const reply = replies[message.cmd]
      if (reply) ws.send(JSON.stringify({ id: message.id, ...reply }))
      else server.send(text)
    })
  })
}

// For the screenshot scripts: fails when a shown element's content runs past its own box, the way
// an unbroken name or path does, or is cut with an ellipsis and no title to read it in full.
// Elements that scroll or clip on purpose (overflow other than visible) and form fields, which
// scroll their text, may hold more than they show.
export async function assertFits(page, what) {
  const overflowing = await page.evaluate(() => {
    const found = []
    for (const el of document.querySelectorAll('body *')) {
      if (!(el instanceof HTMLElement) || el.matches('input, textarea, select') || el.clientWidth === 0) continue
      if (el.getClientRects().length === 0) continue
      const style = getComputedStyle(el)
      const cut = style.textOverflow === 'ellipsis' && !el.title
      if (style.overflowX !== 'visible' && !cut) continue
      const past = el.scrollWidth - el.clientWidth
      if (past > 1) found.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} ${cut ? 'cut' : 'runs past'} by ${past} px: ${el.textContent.trim().slice(0, 60)}`)
    }
    return found
  })
  if (overflowing.length) throw new Error(`${what}: content does not fit its box:\n  ${overflowing.slice(0, 8).join('\n  ')}`)
}

// A screenshot of a page whose every text fits its box and reads clearly.
export async function shot(page, path) {
  await assertFits(page, path)
  await assertReadable(page, path)
  await page.screenshot({ path })
}

// For the screenshot scripts: fails when a shown text reads below 4.5:1 against what lies behind
// it, or below 3:1 when it is large (24 px, or 18.66 px and bold). Every element with text of its
// own counts, and the value or else the placeholder of a form field; text of a disabled control,
// and what is out of sight or marked decorative (aria-hidden), does not. Behind a text lie the
// backgrounds of the element and its ancestors, down to the first opaque one: translucent colors
// are laid over it, and each color of a gradient counts as a possible background.
export async function assertReadable(page, what) {
  const faint = await page.evaluate(() => {
    const rgba = (text) => {
      const [r = 0, g = 0, b = 0, a = 1] = (text.match(/[\d.]+/g) ?? []).map(Number)
      return [r, g, b, a]
    }
    // The rgb()/rgba() colors in a computed background-image, in order.
    const gradientColors = (image) => {
      const found = []
      for (let at = image.indexOf('rgb'); at >= 0 && found.length < 32; at = image.indexOf('rgb', at + 3)) {
        const end = image.indexOf(')', at)
        if (end < 0) break
        found.push(rgba(image.slice(at, end + 1)))
      }
      return found
    }
    const over = ([r, g, b, a], back) => [r, g, b].map((v, i) => v * a + back[i] * (1 - a))
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((v) => {
        const c = v / 255
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
      })
      return 0.2126 * r + 0.7152 * g + 0.0722 * b
    }
    const ratio = (x, y) => {
      const [lx, ly] = [luminance(x), luminance(y)]
      return (Math.max(lx, ly) + 0.05) / (Math.min(lx, ly) + 0.05)
    }
    // The possible colors behind the text of `el`, and the opacity its text is drawn with.
    const behind = (el) => {
      const layers = []
      let opacity = 1
      let base = [255, 255, 255]
      for (let at = el; at; at = at.parentElement) {
        const style = getComputedStyle(at)
        opacity *= Number(style.opacity)
        if (style.backgroundImage !== 'none') layers.push({ gradient: gradientColors(style.backgroundImage) })
        const color = rgba(style.backgroundColor)
        if (color[3] >= 1) {
          base = color.slice(0, 3)
          break
        }
        if (color[3] > 0) layers.push({ color })
      }
      let backs = [base]
      for (const layer of layers.reverse()) {
        if (layer.color) backs = backs.map((b) => over(layer.color, b))
        else backs = [...backs, ...layer.gradient.flatMap((c) => backs.map((b) => over(c, b)))].slice(0, 256)
      }
      return { backs, opacity }
    }
    const shown = (el) => {
      if (el.getClientRects().length === 0 || el.closest('[aria-hidden="true"], :disabled')) return false
      const style = getComputedStyle(el)
      return style.visibility === 'visible' && el.offsetWidth > 1 && el.offsetHeight > 1
    }
    const found = []
    for (const el of document.querySelectorAll('body *')) {
      if (!(el instanceof HTMLElement) || !shown(el)) continue
      let text
      let color
      const style = getComputedStyle(el)
      if (el.matches('input:not([type=checkbox], [type=radio], [type=range], [type=color]), textarea, select')) {
        text = el.value || el.getAttribute('placeholder') || ''
        color = rgba(el.value ? style.color : getComputedStyle(el, '::placeholder').color)
      } else {
        text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim()
        color = rgba(style.color)
      }
      if (!text) continue
      const size = parseFloat(style.fontSize)
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700)
      const { backs, opacity } = behind(el)
      const least = Math.min(...backs.map((b) => ratio(over([...color.slice(0, 3), color[3] * opacity], b), b)))
      if (least < (large ? 3 : 4.5)) found.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} ${least.toFixed(2)}:1: ${text.slice(0, 40)}`)
    }
    return found
  })
  if (faint.length) throw new Error(`${what}: text reads below 4.5:1 (3:1 large):\n  ${faint.slice(0, 40).join('\n  ')}`)
}

// The contrast of the text of each element matching `selector` against what lies behind it, with
// its text: translucent backgrounds are laid over the first opaque one among its ancestors.
export function textContrasts(page, selector) {
  return page.evaluate((selector) =>
    [...document.querySelectorAll(selector)].map((el) => {
    const parse = (c) => (c.match(/[\d.]+/g) ?? []).map(Number)
    const layers = []
    for (let at = el; at; at = at.parentElement) {
      const [r, g, b, a = 1] = parse(getComputedStyle(at).backgroundColor)
      if (a > 0) layers.push([r, g, b, a])
      if (a >= 1) break
    }
    let back = [255, 255, 255]
    for (const [r, g, b, a] of layers.reverse()) back = [r, g, b].map((v, i) => v * a + back[i] * (1 - a))
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((v) => {
        const c = v / 255
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
      })
      return 0.2126 * r + 0.7152 * g + 0.0722 * b
    }
    const [lt, lb] = [luminance(parse(getComputedStyle(el).color).slice(0, 3)), luminance(back)]
    return { text: el.textContent.trim(), contrast: (Math.max(lt, lb) + 0.05) / (Math.min(lt, lb) + 0.05) }
  }), selector)
}

// For the screenshot scripts: fails when the text of an element matching `selector` reads below
// 4.5:1 against what lies behind it, or when no such element is there to be checked.
export async function assertContrast(page, selector, what) {
  const found = await textContrasts(page, selector)
  if (found.length === 0) throw new Error(`${what}: nothing matches ${selector}`)
  const faint = found.filter((t) => t.contrast < 4.5)
  if (faint.length) throw new Error(`${what}: below 4.5:1: ${faint.map((t) => `${t.text} ${t.contrast.toFixed(2)}:1`).join(', ')}`)
  return found
}
