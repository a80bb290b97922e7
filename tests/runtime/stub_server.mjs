// Starts the Transformers server script under Debian's python3 with the stand-in torch and
// transformers packages (tests/runtime/python_stubs) and a model folder made from `config`.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const script = path.join(here, '..', '..', 'runtime', 'server.py')

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer()
    probe.on('error', reject)
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address()
      probe.close(() => resolve(port))
    })
  })
}

// `fake` is the stand-in's switch board (see python_stubs/transformers); `config` adds members
// to config.json, such as architectures; `context` is the model's context length (an endless
// answer runs until it is stopped or fills it). Stops the server when the test ends.
export async function startStubServer(t, { fake = {}, config = {}, context = 64 } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kembry-stub-server-'))
  const model = path.join(dir, 'model')
  fs.mkdirSync(model)
  fs.writeFileSync(path.join(model, 'config.json'),
    JSON.stringify({ architectures: ['StubForCausalLM'], max_position_embeddings: context, _fake: fake, ...config }))
  fs.writeFileSync(path.join(model, 'model.safetensors'), 'w'.repeat(1000))
  const port = await freePort()
  const env = { ...process.env, PYTHONPATH: path.join(here, 'python_stubs'), PYTHONIOENCODING: 'utf-8' }
  delete env.PYTHONHOME
  const logFile = path.join(dir, 'server.log')
  const out = fs.openSync(logFile, 'w')
  const child = spawn(process.env.KEMBRY_PYTHON ?? '/usr/bin/python3',
    ['-u', script, `--model-path=${model}`, '--model-name=Stub', `--port=${port}`, '--device=cpu',
      // A memory limit of its own: the pure-CPU check must not depend on this machine's free memory.
      '--max-memory=cpu=1GiB', `--max-context=${context}`],
    { env, stdio: ['ignore', out, out] })
  fs.closeSync(out)
  const exited = new Promise((resolve) => child.on('exit', resolve))
  t.after(async () => {
    child.kill('SIGKILL')
    await exited
    fs.rmSync(dir, { recursive: true, force: true })
  })
  const url = `http://127.0.0.1:${port}`
  const log = () => fs.readFileSync(logFile, 'utf8')
  let last = null
  for (let round = 0; round < 600; round++) {
    if (child.exitCode !== null) throw new Error(`the server exited; log:\n${log()}`)
    try {
      last = await (await fetch(`${url}/health`)).json()
      if (last.status === 'ok') return { url, port, log }
      if (last.status === 'error') throw new Error(`the model failed to load: ${last.error}`)
    } catch (error) {
      if (String(error.message).startsWith('the model failed')) throw error
    }
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  throw new Error(`the server never became ready; last health ${JSON.stringify(last)}; log:\n${log()}`)
}
