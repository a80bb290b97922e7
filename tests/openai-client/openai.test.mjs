// The official openai client against the Transformers server script with the stand-in packages:
// listing, plain chat, the stream helper, refusals and embeddings as an OpenAI-style client sees them.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import OpenAI from 'openai'
import { startStubServer } from '../runtime/stub_server.mjs'

const client = (server) => new OpenAI({ baseURL: `${server.url}/v1`, apiKey: 'local', maxRetries: 0 })
const ask = (text) => [{ role: 'user', content: text }]
// A 1×1 PNG: a valid image, which a text model must refuse.
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='

test('a chat model: listing, plain answers, the stream helper and refusals', async (t) => {
  const server = await startStubServer(t)
  const openai = client(server)

  const models = await openai.models.list()
  assert.deepEqual(models.data.map((m) => [m.id, m.object, m.owned_by]), [['Stub', 'model', 'kembry']])

  const plain = await openai.chat.completions.create({ model: 'Stub', messages: ask('hi'), max_tokens: 3 })
  assert.equal(plain.choices[0].message.role, 'assistant')
  assert.equal(plain.choices[0].message.content, 'hello from the')
  assert.equal(plain.choices[0].finish_reason, 'length')
  // The newer name of the limit.
  const newer = await openai.chat.completions.create({ model: 'Stub', messages: ask('hi'), max_completion_tokens: 2 })
  assert.equal(newer.choices[0].message.content, 'hello from')

  // The stream helper needs a role and a finish reason; a finished answer says "stop", a cut one "length".
  const whole = await openai.chat.completions.stream({ model: 'Stub', messages: ask('hi') }).finalChatCompletion()
  assert.equal(whole.choices[0].message.role, 'assistant')
  assert.match(whole.choices[0].message.content, /^hello from the stub model max_new_tokens=/)
  assert.equal(whole.choices[0].finish_reason, 'stop')
  const cut = await openai.chat.completions
    .stream({ model: 'Stub', messages: ask('hi'), max_completion_tokens: 2 })
    .finalChatCompletion()
  assert.equal(cut.choices[0].message.content, 'hello from ')
  assert.equal(cut.choices[0].finish_reason, 'length')

  const chunks = []
  for await (const chunk of await openai.chat.completions.create({ model: 'Stub', messages: ask('hi'), max_tokens: 2, stream: true })) {
    chunks.push(chunk.choices[0])
  }
  assert.deepEqual(chunks.map((c) => [c.delta.role, c.delta.content, c.finish_reason]),
    [['assistant', 'hello ', null], [undefined, 'from ', null], [undefined, undefined, 'length']])

  // Refusals reach the client with the server's own text.
  const image = [{ role: 'user', content: [{ type: 'text', text: 'look' }, { type: 'image_url', image_url: { url: PIXEL } }] }]
  await assert.rejects(openai.chat.completions.create({ model: 'Stub', messages: image }), (error) => {
    assert.ok(error instanceof OpenAI.BadRequestError, String(error))
    assert.equal(error.status, 400)
    assert.equal(error.message, '400 当前模型没有视觉处理器，不能接收图片')
    assert.equal(error.type, 'invalid_request_error')
    assert.equal(error.code, 'bad_request')
    return true
  })
  await assert.rejects(openai.chat.completions.stream({ model: 'Stub', messages: image }).finalChatCompletion(),
    (error) => {
      assert.ok(error instanceof OpenAI.APIError, String(error))
      assert.equal(error.message, 'HTTPException: 当前模型没有视觉处理器，不能接收图片')
      return true
    })
  await assert.rejects(openai.chat.completions.create({ model: 'Stub', messages: 'not a list' }), (error) => {
    assert.ok(error instanceof OpenAI.UnprocessableEntityError, String(error))
    assert.match(error.message, /^422 请求体格式无效：body\.messages: /)
    return true
  })
})

test('an encoder: embeddings in the client\'s default base64 and as floats', async (t) => {
  const server = await startStubServer(t, { config: { architectures: ['BertModel'] } })
  const openai = client(server)
  const unit = (v) => v.map((x) => x / Math.hypot(...v))
  // The stand-in's hidden state per token is [word length, 1]; pooled over "ab cdef" that is [3, 1].
  const expected = [unit([3, 1]), unit([3, 1])]
  for (const encoding of [undefined, 'float', 'base64']) {
    const reply = await openai.embeddings.create({ model: 'Stub', input: ['ab cdef', 'xyz'], encoding_format: encoding })
    assert.equal(reply.data.length, 2)
    reply.data.forEach((entry, i) => {
      assert.equal(entry.index, i)
      if (encoding === 'base64') {
        const bytes = Buffer.from(entry.embedding, 'base64')
        entry = { embedding: Array.from({ length: bytes.length / 4 }, (_, k) => bytes.readFloatLE(k * 4)) }
      }
      assert.equal(entry.embedding.length, 2, `${encoding}: ${JSON.stringify(entry.embedding)}`)
      entry.embedding.forEach((x, k) => assert.ok(Math.abs(x - expected[i][k]) < 1e-6, `${encoding}: ${x} vs ${expected[i][k]}`))
    })
    assert.deepEqual(reply.usage, { prompt_tokens: 4, total_tokens: 4 })
  }
})
