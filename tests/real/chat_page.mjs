// The Transformers server's chat page in Debian's chromium: sends one message and reports how the
// answer arrived. Usage: node chat_page.mjs URL; prints one JSON line.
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
  await page.waitForFunction(() => document.getElementById('model-title').textContent !== '' && document.getElementById('status').hidden)
  // Every state the answer bubble passes through while the tokens arrive.
  await page.evaluate(() => {
    window.__seen = []
    new MutationObserver(() => {
      const bubble = document.querySelector('.msg.assistant')
      if (bubble && window.__seen[window.__seen.length - 1] !== bubble.textContent) window.__seen.push(bubble.textContent)
    }).observe(document.getElementById('messages'), { childList: true, subtree: true, characterData: true })
  })
  await page.fill('#input', 'Hello there')
  await page.click('#send')
  // The answer's bubble stays; the disabled button may come and go between two polls.
  await page.waitForFunction(() => document.querySelector('.msg.assistant') !== null, null, { timeout: 30000 })
  const speed = await page.waitForFunction(() => /tokens\/s/.test(document.getElementById('status').textContent) &&
    document.getElementById('status').textContent, null, { timeout: 120000 })
  await page.waitForFunction(() => !document.getElementById('send').disabled, null, { timeout: 300000 })
  const result = await page.evaluate(() => ({
    answer: document.querySelector('.msg.assistant').textContent,
    failed: document.querySelector('.msg.assistant').classList.contains('failed'),
    seen: window.__seen,
    stored: JSON.parse(localStorage.getItem('kembry_transformers_history_v1') || '[]'),
  }))
  result.status = await speed.jsonValue()
  result.errors = errors
  console.log(JSON.stringify(result))
} finally {
  await browser.close()
}
