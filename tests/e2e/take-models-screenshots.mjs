// Takes the Models page screenshots under docs/screenshots, light and dark at 1100 x 600, with a
// seeded model library and my models list (no network: the library counts as synced): the lists,
// whose tags must read at 4.5:1 or more in both themes, the details of a library model and of one
// of my own, and the editor; then, with a model of a 10,000-character name added, its card and
// its delete confirmation, and a model whose GGUF file has a 103-character name without hyphens,
// its details and its editor.
// usage: KEMBRY_BIN=build/kembry node tests/e2e/take-models-screenshots.mjs [OUT_DIR]
import { cpSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, withCoreAndBrowser, openThemedPage, screenshotFolder, here, shot, assertContrast } from './lib.mjs'

const seed = join(here, 'models-seed')
const out = screenshotFolder()

const box = sandbox()
const dataRoot = join(box.root, 'home', 'Kembry-Data')
cpSync(seed, join(dataRoot, 'ModelHub'), { recursive: true })
await withCoreAndBrowser(box, async (shell, browser) => {
  for (const theme of ['light', 'dark']) {
    const [width, height] = [1100, 600]
    const { context, page } = await openThemedPage(browser, shell, {
      theme,
      size: [width, height],
      dataRoot,
      extra: { 'kembry:pinned-custom-model-ids': '["custom-transformers-1765000000001"]' },
    })
    await page.waitForSelector('.home-page')
    await page.click('.sidebar-entry:has-text("模型")')
    await page.waitForSelector('.model-page .model-card')
    await page.mouse.move(width - 2, height - 2)
    await page.evaluate(() => document.fonts.ready)
    await shot(page, join(out, `models-${theme}-${width}x${height}.png`))
    const tags = '.model-tags span, .downloaded-label, .downloaded-quant-tag'
    await assertContrast(page, tags, `my models tags, ${theme}`)
    await page.click('.model-tabs button:has-text("精选模型")')
    await page.waitForSelector('.featured-add-wrap')
    await shot(page, join(out, `models-library-${theme}-${width}x${height}.png`))
    await assertContrast(page, tags, `library tags, ${theme}`)
    await page.click('.model-tabs button:has-text("我的模型")')
    await page.locator('.model-card', { hasText: 'Qwen3 8B Instruct' }).locator('.model-detail-button').click()
    await page.waitForSelector('.model-modal .quant-row')
    await page.mouse.move(width - 2, height - 2)
    await shot(page, join(out, `models-library-details-${theme}-${width}x${height}.png`))
    await page.keyboard.press('Escape')
    await page.waitForSelector('.model-modal', { state: 'detached' })
    await page.locator('.model-card', { hasText: 'My Llama Shards' }).locator('.model-detail-button').click()
    await page.waitForSelector('.model-modal')
    await shot(page, join(out, `models-details-${theme}-${width}x${height}.png`))
    await page.click('.model-modal button:has-text("编辑模型")')
    await page.waitForSelector('.custom-editor')
    await shot(page, join(out, `models-editor-${theme}-${width}x${height}.png`))
    await context.close()
  }

  const file = join(dataRoot, 'ModelHub', 'custom_models.json')
  const doc = JSON.parse(readFileSync(file, 'utf8'))
  const name = '很长的模型名称'.repeat(1429).slice(0, 10000)
  doc.models.unshift({ id: 'custom-long-name', name, description: '', main_files: [{ id: 'main', filename: 'long.gguf', url: 'https://example.com/long.gguf' }] })
  const longFile = `${'Qwen3VL235BA22BThinkingInstructQ4KMImatrix'.repeat(3).slice(0, 98)}.gguf`
  doc.models.push({
    id: 'custom-long-file',
    name: 'Long File Name',
    description: '',
    main_files: [{ id: 'main-import-1', filename: longFile, size_bytes: 4 * 1024 ** 3, import_mode: 'copy' }],
    multimodal: { id: 'multimodal', filename: `mmproj${longFile}`, url: `https://example.com/${longFile}` },
  })
  writeFileSync(file, JSON.stringify(doc))
  for (const theme of ['light', 'dark']) {
    const [width, height] = [1100, 600]
    const { context, page } = await openThemedPage(browser, shell, { theme, size: [width, height], dataRoot })
    await page.click('.sidebar-entry:has-text("模型")')
    await page.waitForSelector('.model-page .model-card .model-name[title^="很长"]')
    await page.mouse.move(width - 2, height - 2)
    await page.evaluate(() => document.fonts.ready)
    await shot(page, join(out, `models-long-name-${theme}-${width}x${height}.png`))
    await page.locator('.model-card').first().locator('.delete-model-button').click()
    await page.waitForSelector('.loc-confirm-panel')
    await page.mouse.move(width - 2, height - 2)
    await shot(page, join(out, `models-confirm-long-${theme}-${width}x${height}.png`))
    await page.keyboard.press('Escape')
    await page.locator('.model-card', { hasText: 'Long File Name' }).locator('.model-detail-button').click()
    await page.waitForSelector('.model-modal')
    await page.mouse.move(width - 2, height - 2)
    await shot(page, join(out, `models-details-long-file-${theme}-${width}x${height}.png`))
    await page.click('.model-modal button:has-text("编辑模型")')
    await page.waitForSelector('.custom-editor')
    await shot(page, join(out, `models-editor-long-file-${theme}-${width}x${height}.png`))
    await context.close()
  }
})
console.log(`screenshots written to ${out}`)
