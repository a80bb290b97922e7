// Takes the Run page screenshots under docs/screenshots: the form with its command preview and,
// after a real start against a fake llama-server, the running panel; light and dark at 1100 x 600.
// usage: KEMBRY_BIN=build/kembry node tests/e2e/run-page-screenshots.mjs [OUT_DIR]
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { sandbox, startHeadless, stop, launchChromium, here } from './lib.mjs'

const out = resolve(process.argv[2] ?? join(here, '..', '..', 'docs', 'screenshots'))
mkdirSync(out, { recursive: true })

const box = sandbox()
const dataRoot = join(box.root, 'home', 'Kembry-Data')
const models = join(dataRoot, 'ModelHub')
const runtime = join(dataRoot, 'Environments', 'llama.cpp', 'runtime')
mkdirSync(runtime, { recursive: true })
writeFileSync(join(dataRoot, 'Environments', 'llama.cpp', 'environment.json'), JSON.stringify({ engine: 'llama.cpp', version: 'b6100' }))
// Answers /health on the port it was given until it is stopped.
const server = join(runtime, 'llama-server')
writeFileSync(
  server,
  `#!${process.execPath}
const i = process.argv.indexOf('--port')
require('node:http').createServer((q, r) => r.end('{"status":"ok"}')).listen(Number(process.argv[i + 1]), '127.0.0.1')
`,
)
chmodSync(server, 0o755)
mkdirSync(join(models, 'qwen3-8b', 'Quantizations'), { recursive: true })
mkdirSync(join(models, 'qwen3-8b', 'Shared'), { recursive: true })
writeFileSync(join(models, 'qwen3-8b', 'Quantizations', 'Qwen3-8B-Q4_K_M.gguf'), 'GGUF')
writeFileSync(join(models, 'qwen3-8b', 'Shared', 'mmproj-Qwen3-8B-f16.gguf'), 'GGUF')
writeFileSync(
  join(models, 'custom_models.json'),
  JSON.stringify({
    schema_version: 1,
    models: [
      {
        id: 'qwen3-8b',
        name: 'Qwen3 8B Instruct',
        main_files: [{ id: 'main', filename: 'Qwen3-8B-Q4_K_M.gguf' }],
        multimodal: { id: 'mmproj', name: 'mmproj-Qwen3-8B-f16.gguf', filename: 'mmproj-Qwen3-8B-f16.gguf' },
      },
    ],
  }),
)

const shell = await startHeadless(box)
const browser = await launchChromium()
try {
  for (const theme of ['light', 'dark']) {
    const [width, height] = [1100, 600]
    const context = await browser.newContext({ viewport: { width, height }, colorScheme: theme, reducedMotion: 'reduce' })
    await context.addInitScript(
      ([root, theme]) => {
        if (localStorage.getItem('kembry-settings-v1')) return
        localStorage.setItem('kembry-settings-v1', JSON.stringify({ dataRoot: root, theme }))
        localStorage.setItem('kembry-storage-initialized-v1', 'true')
        localStorage.setItem('kembry.environment.first-startup-update-v1', 'done')
      },
      [dataRoot, theme],
    )
    const page = await context.newPage()
    await page.goto(`http://127.0.0.1:${shell.port}/#token=${shell.token}`)
    await page.click('.sidebar-entry:has-text("运行")')
    await page.waitForSelector('.run-form .file-states .ok')
    await page.click('.advanced summary')
    await page.selectOption('#run-multimodal', 'mmproj')
    await page.waitForFunction(() => document.querySelector('.command-preview')?.textContent.includes('--mmproj'))
    await page.mouse.move(width - 2, height - 2)
    await page.screenshot({ path: join(out, `run-${theme}-${width}x${height}.png`) })
    await page.click('.start-button')
    await page.waitForSelector('.running-panel', { timeout: 30000 })
    await page.waitForSelector('.run-status-message')
    await page.mouse.move(width - 2, height - 2)
    await page.screenshot({ path: join(out, `run-running-${theme}-${width}x${height}.png`) })
    await page.click('.stop-button')
    await page.waitForSelector('.run-form')
    await context.close()
  }
} finally {
  await browser.close()
  await stop(shell.child)
  box.cleanup()
}
console.log(`screenshots written to ${out}`)
