// The Environment page against `kembry --headless`: builds found on disk, a closed ZIP dialog that
// leaves no message, and a custom build deleted after confirmation (its folder gone).
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { sandbox, launchChromium, openSeededPage, waitFor } from './lib.mjs'

let browser
before(async () => {
  browser = await launchChromium()
})
after(async () => {
  await browser?.close()
})

function seedBuild(folder, manifest, version) {
  mkdirSync(join(folder, 'runtime'), { recursive: true })
  writeFileSync(join(folder, 'runtime', 'llama-server'), '#!/bin/sh\nexit 0\n')
  chmodSync(join(folder, 'runtime', 'llama-server'), 0o755)
  writeFileSync(join(folder, 'environment.json'), JSON.stringify(manifest))
  writeFileSync(join(folder, 'version.txt'), `${version}\n`)
}

test('lists the builds on disk, ignores a closed ZIP dialog and deletes a custom build', async (t) => {
  const box = sandbox()
  const dataRoot = join(box.root, 'data')
  const envRoot = join(dataRoot, 'Environments')
  seedBuild(join(envRoot, 'llama.cpp'), { engine: 'llama.cpp', variant: 'cpu-x64' }, 'b4500')
  seedBuild(join(envRoot, 'custom-demo'), { engine: 'llama.cpp', source: 'custom-local-import', environment_id: 'custom-demo', name: '我的构建', variant: '用户自定义' }, 'b4600')
  const { page, sent, errors } = await openSeededPage(t, browser, box, dataRoot)
  await page.click('.sidebar-entry:has-text("环境")')
  await page.waitForSelector('.custom-card')
  assert.equal((await page.textContent('.official-card .engine-desc')).trim(), '通用 GGUF 模型推理引擎 · 当前使用版本：b4500')
  assert.equal((await page.textContent('.custom-card .installed-meta')).replace(/\s+/g, ''), '安装目录：custom-demo版本：b4600')

  // The fake zenity answers "closed": the core's cancel text shows nothing.
  await page.click('.custom-add-btn')
  await page.fill('#custom-env-name', '新环境')
  await page.click('.custom-modal .deploy-btn')
  // The button is disabled from the call on until its answer: sent, then enabled again, is done.
  await waitFor('the import call', () => sent.some((m) => m.cmd === 'import_custom_llama_environment'))
  await page.waitForSelector('.custom-modal .deploy-btn:not([disabled]):has-text("选择压缩包并部署")')
  // A deployment's failures are told inside its dialog; a closed ZIP dialog tells nothing there.
  assert.equal(await page.locator('.custom-modal .custom-message').count(), 0)
  await page.click('.custom-modal .resource-btn:has-text("取消")')

  await page.click('.custom-card .delete-custom-btn')
  await page.click('.loc-confirm-submit')
  await page.waitForSelector('.custom-card', { state: 'detached' })
  assert.deepEqual(sent.find((m) => m.cmd === 'delete_custom_llama_environment').args, { environmentsRoot: envRoot, environmentId: 'custom-demo' })
  assert.ok(!existsSync(join(envRoot, 'custom-demo')))
  assert.ok(existsSync(join(envRoot, 'llama.cpp')))
  assert.deepEqual(errors, [])
})
