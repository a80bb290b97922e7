// The Transformers server's chat page in Debian's chromium: sends one message and reports how the
// answer arrived. Usage: node chat_page.mjs URL [MESSAGE]; prints one JSON line.
import { join, dirname } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const { chromium } = await import(pathToFileURL(join(here, '..', 'e2e', 'node_modules', 'playwright-core', 'index.mjs')))
const browser = await chromium.launch({
  executablePath: process.env.KEMBRY_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
})
try {
  const page = await browser.newPage()
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.goto(process.argv[2])
  // The page has read the model's name from the server: its start is over.
  await page.waitForFunction(() => document.getElementById('model-title').textContent !== '本地模型对话')
  // Every text the answer bubble is rendered from, one per event of the stream: the network and
  // the scheduler may hand several events to one read, and each is still rendered on its own.
  await page.evaluate(() => {
    window.__renders = []
    const render = window.renderMarkdown
    window.renderMarkdown = (text, base) => {
      window.__renders.push(String(text))
      return render(text, base)
    }
  })
  await page.fill('#input', process.argv[3] ?? 'Hello there')
  await page.click('#send')
  await page.waitForFunction(() => document.querySelector('.msg.assistant') !== null, null, { timeout: 30000 })
  // Done once the answer is stored (or has failed); the busy mark is gone then too.
  await page.waitForFunction(() => document.querySelector('.msg.assistant.failed') !== null ||
    JSON.parse(localStorage.getItem('kembry_transformers_history_v1') || '[]').some((c) => c.messages.length === 2),
  null, { timeout: 300000 })
  await page.waitForFunction(() => !document.getElementById('send').disabled, null, { timeout: 30000 })
  const result = await page.evaluate(() => ({
    answer: document.querySelector('.msg.assistant').textContent,
    failed: document.querySelector('.msg.assistant').classList.contains('failed'),
    renders: window.__renders,
    stored: JSON.parse(localStorage.getItem('kembry_transformers_history_v1') || '[]'),
    // The busy mark hides the status line but keeps the speed of the last piece.
    status: document.getElementById('status').textContent,
  }))
  result.errors = errors
  console.log(JSON.stringify(result))
} finally {
  await browser.close()
}
