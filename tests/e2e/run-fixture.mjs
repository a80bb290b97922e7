// A data root with one own GGUF model (main file and projector) and the llama.cpp environment,
// whose llama-server is a small node server answering /health and logging its arguments.
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export function seedRunFixture(dataRoot) {
  const models = join(dataRoot, 'ModelHub')
  const env = join(dataRoot, 'Environments', 'llama.cpp')
  const runtime = join(env, 'runtime')
  mkdirSync(runtime, { recursive: true })
  writeFileSync(join(env, 'environment.json'), JSON.stringify({ engine: 'llama.cpp', version: 'b6100' }))
  const argvLog = join(dataRoot, 'llama-server-argv.json')
  const server = join(runtime, 'llama-server')
  writeFileSync(
    server,
    `#!${process.execPath}
require('node:fs').writeFileSync(${JSON.stringify(argvLog)}, JSON.stringify(process.argv.slice(2)))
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
  return { argvLog }
}

// Two more downloaded own models beside the fixture's, for the model picker.
export function seedMoreRunModels(dataRoot) {
  const hub = join(dataRoot, 'ModelHub')
  const file = join(hub, 'custom_models.json')
  const doc = JSON.parse(readFileSync(file, 'utf8'))
  for (const [id, name] of [
    ['second', 'Second Model'],
    ['third', 'Third Model'],
  ]) {
    mkdirSync(join(hub, id, 'Quantizations'), { recursive: true })
    writeFileSync(join(hub, id, 'Quantizations', `${id}.gguf`), 'GGUF')
    doc.models.push({ id, name, main_files: [{ id: 'main', filename: `${id}.gguf` }] })
  }
  writeFileSync(file, JSON.stringify(doc))
}
