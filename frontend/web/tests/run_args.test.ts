import { describe, expect, it } from 'vitest'
import { llamaCommandPreview, mergeCustomArgs, quoteArg, splitArgs, transformersCommandPreview } from '../src/pages/run/args'
import shared from '../../../tests/runtime/llama_extra_args_cases.json'
import { DEFAULT_LLAMA_ARGS, loadRunSettings, readRunSettings, runConfigKey, writeRunSettings, type LoadContext } from '../src/pages/run/runConfig'
import { apiAddress, buildRunnableModels, missingPackages, nextProgress, resourceRef, type StatusFn } from '../src/pages/run/runnable'
import { MemoryStorage } from './helpers'

describe('splitArgs and quoteArg', () => {
  it.each([
    ['  -c 8192   --threads 8 ', ['-c', '8192', '--threads', '8']],
    ['--chat-template "a b" --x \'c d\'', ['--chat-template', 'a b', '--x', 'c d']],
    ['""', ['']],
    ['ab"c d', ['ab"c', 'd']],
    ['', []],
  ])('%j', (text, args) => expect(splitArgs(text)).toEqual(args))

  it('quotes blanks and double quotes only', () => {
    expect(quoteArg('a b')).toBe('"a b"')
    expect(quoteArg('say"x')).toBe('"say\\"x"')
    expect(quoteArg('--port=9')).toBe('--port=9')
  })
})

const llama = { mainPath: '/m/q.gguf', contextLength: 16384, port: 9931, multimodalPath: '', mtpPath: '', extraArgs: '' }

describe('llama.cpp preview', () => {
  it.each([
    ['-c 8192 --threads 8', 'llama-server -m /m/q.gguf -c 8192 -ngl auto --host 127.0.0.1 --port 9931 --threads 8'],
    ['--ctx-size=4096', 'llama-server -m /m/q.gguf -c 4096 -ngl auto --host 127.0.0.1 --port 9931'],
    ['-NGL 20', 'llama-server -m /m/q.gguf -c 16384 -ngl 20 --host 127.0.0.1 --port 9931'],
    ['-ngl "\u3000 7 "', 'llama-server -m /m/q.gguf -c 16384 -ngl 7 --host 127.0.0.1 --port 9931'],
  ])('%s', (extraArgs, preview) => expect(llamaCommandPreview({ ...llama, extraArgs })).toEqual({ command: preview }))

  // The same cases the core's tests run through its start: what runs, or the start's refusal.
  it.each(shared.cases.map((c) => [c.tokens.map(quoteArg).join(' '), c] as const))('shared case %s', (extraArgs, c) => {
    const preview = llamaCommandPreview({ mainPath: '/m/q4.gguf', contextLength: 16384, port: 9931, multimodalPath: '', mtpPath: '', extraArgs })
    if ('refused' in c) expect(preview).toEqual({ refusal: c.refused })
    else expect(preview).toEqual({ command: ['llama-server', ...c.launched].map(quoteArg).join(' ') })
  })

  it('refuses a context from the form outside the start\'s range', () => {
    expect(llamaCommandPreview({ ...llama, contextLength: 511 })).toEqual({ refusal: '上下文长度必须在 512 到 1048576 之间' })
    expect(llamaCommandPreview({ ...llama, contextLength: '' })).toEqual({ refusal: '上下文长度必须在 512 到 1048576 之间' })
  })

  // The order is the launch's (the shared order file): the alias after the projector and draft file.
  it('adds the projector, draft model and alias in launch order, and quotes paths with blanks', () => {
    expect(
      llamaCommandPreview({ ...llama, mainPath: '', modelAlias: ' qwen ', multimodalPath: '/a b/mm.gguf', mtpPath: '/m/d.gguf', extraArgs: '--x "y z"' }),
    ).toEqual({
      command:
        'llama-server -m <主模型文件> -c 16384 -ngl auto --host 127.0.0.1 --port 9931 --mmproj "/a b/mm.gguf" --spec-type draft-mtp --model-draft /m/d.gguf --alias qwen --x "y z"',
    })
  })
})

describe('Transformers preview', () => {
  const base = { python: '/env/bin/python', modelFolder: '/m/repo', port: 9932, dtype: 'bfloat16', contextLength: 8192, trustRemoteCode: false, customArgs: '' }
  it('replaces a flag and its value by the custom one', () => {
    expect(transformersCommandPreview({ ...base, customArgs: '--dtype float16' })).toBe(
      '/env/bin/python server.py --model-path /m/repo --port 9932 --device auto --max-context 8192 --dtype float16',
    )
    expect(transformersCommandPreview({ ...base, python: '', modelFolder: '', trustRemoteCode: true, customArgs: '--port=9000' })).toBe(
      '"<Transformers Python>" server.py --model-path <模型目录> --device auto --dtype bfloat16 --max-context 8192 --trust-remote-code --port=9000',
    )
  })
  it('removes a flag without a value alone and compares case-sensitively', () => {
    expect(mergeCustomArgs(['a', '--trust-remote-code', '--x', '1'], ['--trust-remote-code', '--X', '2'])).toEqual([
      'a',
      '--x',
      '1',
      '--trust-remote-code',
      '--X',
      '2',
    ])
  })
})

const ctx: LoadContext = {
  transformers: false,
  runtimeExecutable: '/env/cur/llama-server',
  transformersEnvironmentId: '',
  installedExecutables: ['/env/cur/llama-server', '/env/b/llama-server'],
  installedTransformersIds: ['stable'],
  defaultTransformersId: 'stable',
}

describe('run configuration', () => {
  it('defaults per kind, and the older arguments key only without a record', () => {
    expect(loadRunSettings(null, null, ctx)).toMatchObject({ contextSelection: '16384', port: 9931, advancedArgs: DEFAULT_LLAMA_ARGS })
    expect(loadRunSettings(null, null, { ...ctx, transformers: true }).port).toBe(9932)
    expect(loadRunSettings(null, '  -c 4096 ', ctx).advancedArgs).toBe('-c 4096')
    expect(loadRunSettings('{bad', '-c 4096', ctx).advancedArgs).toBe(DEFAULT_LLAMA_ARGS)
  })
  it('takes valid stored fields and falls back field by field', () => {
    const stored = JSON.stringify({ port: 1023, advancedArgs: '   ', runtimeExecutable: '/gone', customContextLength: 1.5, dtype: '', trustRemoteCode: 'true', contextSelection: 'custom' })
    expect(loadRunSettings(stored, null, ctx)).toMatchObject({
      port: 9931,
      advancedArgs: DEFAULT_LLAMA_ARGS,
      runtimeExecutable: '/env/cur/llama-server',
      customContextLength: 131072,
      dtype: 'auto',
      trustRemoteCode: false,
      contextSelection: 'custom',
      transformersEnvironmentId: 'stable',
    })
    expect(loadRunSettings(JSON.stringify({ port: 65535, runtimeExecutable: '/env/b/llama-server' }), null, ctx)).toMatchObject({
      port: 65535,
      runtimeExecutable: '/env/b/llama-server',
    })
  })
  it('writes version 3 under encoded keys and the trimmed arguments under the older key', () => {
    const storage = new MemoryStorage()
    const s = readRunSettings(storage, 'org/m:1', 'custom', ctx)
    writeRunSettings(storage, 'org/m:1', 'custom', false, { ...s, advancedArgs: ' -c 8192 ' })
    expect(runConfigKey('org/m:1', 'custom')).toBe('kembry:run-config:v1:org%2Fm%3A1:custom')
    expect(JSON.parse(storage.getItem('kembry:run-config:v1:org%2Fm%3A1:custom')!)).toMatchObject({ version: 3, advancedArgs: ' -c 8192 ' })
    expect(storage.getItem('kembry:launch-args:org/m:1:custom')).toBe('-c 8192')
    writeRunSettings(storage, 'tf', '', true, s)
    expect(storage.getItem('kembry:run-config:v1:tf:transformers')).not.toBeNull()
    expect(storage.getItem('kembry:launch-args:tf:')).toBeNull()
  })
})

describe('runnable models', () => {
  const present = (files: string[]): StatusFn => async (_id, r) => {
    const name = String(r.path ?? r.filename ?? '')
    return files.includes(name) ? `/store/${name}` : null
  }
  it('offers a featured copy once, matched by kind and a name that differs only in spacing and case', async () => {
    const library = [
      { id: 'lib-a', name: 'Qwen\u3000 3  8B', backend: 'llama.cpp', quantizations: [{ id: 'q4', name: 'Q4', main: { id: 'm', filename: 'a.gguf' } }] },
      { id: 'lib-t', name: 'T', backend: 'transformers' },
    ]
    const custom = [
      { id: 'mine-a', source: 'featured', featured_model: { id: 'other', name: ' qwen 3 8b', quantizations: [{ id: 'q4', name: 'Q4', main: { filename: 'a.gguf' } }, { id: 'q8', name: 'Q8', main: { filename: 'b.gguf' } }] } },
    ]
    const list = await buildRunnableModels(library, custom, present(['a.gguf']))
    expect(list.map((m) => [m.id, m.backend, m.quantizations?.map((q) => q.id)])).toEqual([['other', 'llama.cpp', ['q4']]])
  })
  it('needs every repository file, a config.json and weights for a Transformers entry', async () => {
    const entry = (id: string, paths: string[]) => ({ id, name: id, backend: 'transformers', repository_files: paths.map((path) => ({ path })) })
    const custom = [entry('full', ['Config.json', 'sub/model.safetensors']), entry('noweights', ['config.json', 'tok.json']), entry('gap', ['config.json', 'w.bin', 'x'])]
    const list = await buildRunnableModels([], custom, present(['Config.json', 'sub/model.safetensors', 'config.json', 'tok.json', 'w.bin']))
    expect(list.map((m) => [m.id, m.transformers_model_path])).toEqual([['full', '/store']])
  })
  it('skips elements that are no entry in every stored list, and keeps the entries beside them', async () => {
    const library = [null, 4, { id: 'lib', name: 'Lib', quantizations: [null, { id: 'q4', name: 'Q4', main: { filename: 'a.gguf' } }], multimodal_resources: [null, { filename: 'mm.gguf' }] }]
    const custom = [
      null,
      'text',
      { id: 'own', name: 'Own', main_files: [null, { id: 'f1', filename: 'own-1.gguf' }] },
      { id: 'tf', name: 'TF', backend: 'transformers', repository_files: [null, { path: 'config.json' }, { path: 'w.bin' }] },
      { id: 'feat', source: 'featured', featured_model: { id: 'feat', name: 'Feat', quantizations: [7, { id: 'q8', name: 'Q8', main: { filename: 'b.gguf' } }], mtp_resources: [null] } },
    ]
    const list = await buildRunnableModels(library, custom, present(['a.gguf', 'b.gguf', 'own-1.gguf', 'config.json', 'w.bin']))
    expect(list.map((m) => [m.id, m.quantizations?.map((q) => q.id) ?? m.transformers_model_path])).toEqual([
      ['lib', ['q4']],
      ['own', ['custom']],
      ['tf', '/store'],
      ['feat', ['q8']],
    ])
    expect(list[0].multimodal_resources).toEqual([{ filename: 'mm.gguf' }])
    expect(list[3].mtp_resources).toEqual([])
  })
  it('gives an own GGUF entry the quantization "custom" with its first main file', async () => {
    const custom = [{ id: 'own', name: 'Own', main_files: [{ id: 'f1', filename: 'own-1.gguf' }, { filename: 'own-2.gguf' }], mtp: { filename: 'd.gguf' } }]
    const [m] = await buildRunnableModels([], custom, present(['own-1.gguf']))
    expect(m.quantizations).toEqual([{ id: 'custom', name: '自定义 GGUF', main: { id: 'f1', filename: 'own-1.gguf' } }])
    expect(m.mtp_resources).toEqual([{ filename: 'd.gguf' }])
    expect([resourceRef({ id: 'x', filename: 'y' }), resourceRef({ filename: 'y', path: 'z' }), resourceRef({ path: 'z' }), resourceRef({})]).toEqual(['x', 'y', 'z', ''])
  })
})

describe('start helpers', () => {
  it('reads the packages after the consent marker, or none', () => {
    expect(missingPackages('缺少依赖 KEMBRY_CONFIRM_INSTALL:timm,einops')).toEqual(['timm', 'einops'])
    expect(missingPackages('KEMBRY_CONFIRM_INSTALL:')).toBeNull()
    expect(missingPackages('KEMBRY_CONFIRM_INSTALL:,,')).toBeNull()
    expect(missingPackages('端口被占用')).toBeNull()
  })
  it('ticks to 57 after 11 steps and stops at 88 after 42', () => {
    let p = 24
    const seen: number[] = []
    for (let i = 0; i < 200; i++) seen.push((p = nextProgress(p)))
    expect(seen[10]).toBe(57)
    expect(seen[41]).toBe(88)
    expect(seen[40]).toBe(87)
    expect(Math.max(...seen)).toBe(88)
  })
  it('adds /v1 without a doubled slash', () => {
    expect(apiAddress('http://127.0.0.1:9931/')).toBe('http://127.0.0.1:9931/v1')
    expect(apiAddress('http://127.0.0.1:9931')).toBe('http://127.0.0.1:9931/v1')
  })
})
