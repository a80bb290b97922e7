// The official openai client (pinned in tests/openai-client) against a real model server.
// Usage: node openai_client.mjs BASE_URL chat|embeddings; asserts, then prints one JSON line.
import assert from 'node:assert/strict'
import { join, dirname } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const { default: OpenAI } = await import(pathToFileURL(join(here, '..', 'openai-client', 'node_modules', 'openai', 'index.mjs')))
const [url, mode] = process.argv.slice(2)
const openai = new OpenAI({ baseURL: `${url}/v1`, apiKey: 'local', maxRetries: 0 })
const messages = [{ role: 'user', content: 'Hello there, how are you today?' }]

if (mode === 'chat') {
  const plain = await openai.chat.completions.create({ model: 'local', messages, max_tokens: 6, temperature: 0 })
  assert.equal(plain.choices[0].message.role, 'assistant')
  assert.ok(['stop', 'length'].includes(plain.choices[0].finish_reason), plain.choices[0].finish_reason)
  // The stream helper reads the stream to its finish reason and assembles the same greedy answer.
  const streamed = await openai.chat.completions
    .stream({ model: 'local', messages, max_completion_tokens: 6, temperature: 0 })
    .finalChatCompletion()
  assert.equal(streamed.choices[0].message.role, 'assistant')
  assert.equal(streamed.choices[0].message.content, plain.choices[0].message.content)
  assert.equal(streamed.choices[0].finish_reason, plain.choices[0].finish_reason)
  const chunks = []
  for await (const chunk of await openai.chat.completions.create({ model: 'local', messages, max_tokens: 6, temperature: 0, stream: true })) {
    chunks.push(chunk.choices[0])
  }
  assert.equal(chunks[0].delta.role, 'assistant')
  assert.equal(chunks.at(-1).finish_reason, plain.choices[0].finish_reason)
  assert.equal(chunks.map((c) => c.delta.content ?? '').join(''), plain.choices[0].message.content)
  console.log(JSON.stringify({ answer: plain.choices[0].message.content, chunks: chunks.length }))
} else if (mode === 'embeddings') {
  const input = ['The cat sat on the mat.', 'Trains leave the station']
  // The client asks for base64 unless told otherwise and decodes it; floats must agree.
  const encoded = await openai.embeddings.create({ model: 'local', input })
  const floats = await openai.embeddings.create({ model: 'local', input, encoding_format: 'float' })
  assert.equal(encoded.data.length, 2)
  encoded.data.forEach((entry, i) => {
    assert.equal(entry.index, i)
    assert.equal(entry.embedding.length, floats.data[i].embedding.length)
    entry.embedding.forEach((x, k) => assert.ok(Math.abs(x - floats.data[i].embedding[k]) < 1e-6))
  })
  console.log(JSON.stringify({ dimensions: encoded.data[0].embedding.length, usage: encoded.usage }))
} else {
  throw new Error(`unknown mode ${mode}`)
}
