// The server script's chat page in headless chromium against the script with the stand-in packages.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { launchChromium } from '../e2e/lib.mjs'
import { startStubServer } from './stub_server.mjs'

async function openChat(t, server) {
  const browser = await launchChromium()
  t.after(() => browser.close())
  const page = await browser.newPage()
  const chats = []
  page.on('request', (request) => { if (request.url().endsWith('/v1/chat/completions')) chats.push(request.postData()) })
  await page.goto(server.url + '/')
  return { page, chats }
}

test('a model that cannot chat: neither Enter nor the button sends', async (t) => {
  const server = await startStubServer(t, { config: { architectures: ['BertForSequenceClassification'] } })
  const { page, chats } = await openChat(t, server)
  await page.locator('#status', { hasText: '当前模型不是聊天生成架构' }).waitFor()
  assert.equal(await page.locator('#send').isDisabled(), true)
  await page.fill('#input', 'hello')
  await page.press('#input', 'Enter')
  await page.locator('#send').dispatchEvent('click')
  // The send handler decides synchronously, before its first request: its effects would show by now.
  const after = await page.evaluate(() => ({
    input: document.getElementById('input').value,
    bubbles: document.querySelectorAll('#messages .msg').length,
    status: document.getElementById('status').hidden ? null : document.getElementById('status').textContent,
    stored: localStorage.getItem('kembry_transformers_history_v1'),
  }))
  assert.deepEqual(after, { input: 'hello', bubbles: 0, status: '当前模型不是聊天生成架构', stored: null })
  assert.deepEqual(chats, [])
})

test('a chat model: Enter sends and the streamed answer is kept', async (t) => {
  const server = await startStubServer(t, {
    fake: { reply: "see [docs](https://example.com/some_path_name) [x](https://en.wikipedia.org/wiki/Conan_O'Brien)" },
  })
  const { page, chats } = await openChat(t, server)
  await page.locator('#model-title', { hasText: 'Stub' }).waitFor()
  await page.fill('#input', 'hello')
  await page.press('#input', 'Enter')
  const link = page.locator('#messages .msg.assistant a')
  await link.first().waitFor()
  assert.equal(await link.first().getAttribute('href'), 'https://example.com/some_path_name')
  // The page's own parser reads the address back as written.
  await link.nth(1).waitFor()
  assert.equal(await link.nth(1).getAttribute('href'), "https://en.wikipedia.org/wiki/Conan_O'Brien")
  assert.equal(chats.length, 1)
  // The conversation is stored once the stream has ended.
  await page.waitForFunction(() => (JSON.parse(localStorage.getItem('kembry_transformers_history_v1') || '[]')[0] || {}).messages?.length === 2)
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('kembry_transformers_history_v1'))[0].messages[1])
  assert.equal(stored.role, 'assistant')
  assert.match(stored.content, /^see \[docs\]\(https:\/\/example\.com\/some_path_name\) /)
})

test('"停止" stops the generation and the next message is answered', async (t) => {
  const server = await startStubServer(t, { fake: { endless: true, token_delay: 0.02 }, context: 1000000 })
  const { page } = await openChat(t, server)
  await page.locator('#model-title', { hasText: 'Stub' }).waitFor()
  await page.fill('#input', 'go on')
  await page.press('#input', 'Enter')
  await page.locator('#messages .msg.assistant', { hasText: 'hello' }).waitFor()
  await page.click('#stop')
  for (let round = 0; !server.log().includes('[stub] generation stopped'); round++) {
    assert.ok(round < 1200, `the generation never stopped; log:\n${server.log()}`)
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  // The endless stand-in does not end an answer by itself within this context: the next message
  // is answered, and stopped in turn.
  await page.fill('#input', 'again')
  await page.press('#input', 'Enter')
  await page.locator('#messages .msg.assistant').nth(1).filter({ hasText: 'hello' }).waitFor()
  await page.click('#stop')
  await page.locator('#send:not([disabled])').waitFor()
})
