// Takes the Environment page screenshots under docs/screenshots (light and dark, 1100 x 600) with
// an official build, a custom build and a stored release check seeded on disk; in both themes
// the tags of the cards must read clearly (4.5:1) on their cards.
// usage: KEMBRY_BIN=build/kembry node tests/e2e/screenshot-environment.mjs [OUT_DIR]
import assert from 'node:assert/strict'
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, withCoreAndBrowser, openThemedPage, screenshotFolder, shot, assertContrast } from './lib.mjs'

const out = screenshotFolder()

function seedBuild(folder, manifest, version) {
  mkdirSync(join(folder, 'runtime'), { recursive: true })
  writeFileSync(join(folder, 'runtime', 'llama-server'), '#!/bin/sh\nexit 0\n')
  chmodSync(join(folder, 'runtime', 'llama-server'), 0o755)
  writeFileSync(join(folder, 'environment.json'), JSON.stringify(manifest))
  writeFileSync(join(folder, 'version.txt'), `${version}\n`)
}

const box = sandbox()
const dataRoot = join(box.root, 'home', 'Kembry-Data')
const envRoot = join(dataRoot, 'Environments')
seedBuild(join(envRoot, 'llama.cpp'), { engine: 'llama.cpp', variant: 'cpu-x64' }, 'b4500')
seedBuild(
  join(envRoot, 'custom-demo'),
  { engine: 'llama.cpp', source: 'custom-local-import', environment_id: 'custom-demo', name: '我的 CUDA 构建', description: '自行编译的 CUDA 12.8 版本', variant: '用户自定义' },
  'b4600',
)
await withCoreAndBrowser(box, async (shell, browser) => {
  for (const theme of ['light', 'dark']) {
    const [width, height] = [1100, 600]
    const releaseCheck = { tag: 'b4589', recommended_url: '', recommended_asset: '', recommended_variant: 'cpu-x64' }
    const { context, page } = await openThemedPage(browser, shell, {
      theme,
      size: [width, height],
      dataRoot,
      extra: { [`kembry.environment.release-check:${envRoot}`]: JSON.stringify(releaseCheck) },
    })
    await page.waitForSelector('.home-page')
    await page.click('.sidebar-entry:has-text("环境")')
    await page.waitForSelector('.env-page .custom-card', { timeout: 30000 })
    await page.waitForFunction(() => document.querySelectorAll('.env-page .transformers-card').length > 0, null, { timeout: 30000 }).catch(() => {})
    await page.mouse.move(width - 2, height - 2)
    await page.evaluate(() => document.fonts.ready)
    await shot(page, join(out, `environment-${theme}-${width}x${height}.png`))
    const tags = await assertContrast(page, '.official-tag, .special-tag, .custom-tag', `environment tags, ${theme}`)
    assert.ok(tags.some((tag) => tag.text === 'GitHub 开发版'), JSON.stringify(tags))
    const full = await page.evaluate(() => document.querySelector('.app-main').scrollHeight)
    await page.setViewportSize({ width, height: Math.max(height, full) })
    await shot(page, join(out, `environment-${theme}-${width}x${height}-full.png`))
    await context.close()
  }
})
console.log(`screenshots written to ${out}`)
