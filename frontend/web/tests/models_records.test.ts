// Records of the Models page written after an await must reach what is shown: the state kept in
// a record made on first use is the reactive one, not the plain object it was made from.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { computed } from 'vue'
import { useModels } from '../src/pages/models/useModels'
import { useModelDownloads } from '../src/pages/models/useModelDownloads'
import type { MyModelEntry } from '../src/pages/models/model_logic'

const bridge = vi.hoisted(() => ({ invoke: vi.fn() }))
vi.mock('../src/bridge', () => ({ invoke: bridge.invoke, listen: vi.fn(), openUrl: vi.fn() }))

const TRANSFORMERS: MyModelEntry = {
  id: 'tf',
  name: 'Tiny TF',
  description: '',
  created_at: '',
  updated_at: '',
  backend: 'transformers',
  main_files: [],
  repository_files: [
    { id: 'config.json', path: 'config.json', size_bytes: 10 },
    { id: 'model.safetensors', path: 'model.safetensors', size_bytes: 20 },
  ],
} as MyModelEntry

const OWN: MyModelEntry = {
  id: 'own',
  name: 'Own',
  description: '',
  created_at: '',
  updated_at: '',
  main_files: [{ id: 'main', filename: 'own.gguf' }],
} as MyModelEntry

let commands: Record<string, (args: Record<string, unknown>) => unknown>

beforeEach(() => {
  commands = {
    get_custom_models: () => ({ models: [JSON.parse(JSON.stringify(TRANSFORMERS)), JSON.parse(JSON.stringify(OWN))] }),
    model_resource_status: (a) => `/hub/${String(a.modelId)}/${String(a.filename)}`,
    model_resource_download_state: () => 'idle',
    model_resource_partial_status: () => null,
    save_transformers_manifest: () => null,
    download_model_resource: () => Promise.reject(new Error('网络错误')),
  }
  bridge.invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
    const handler = commands[cmd]
    if (!handler) throw new Error(`unexpected ${cmd}`)
    return handler(args ?? {})
  })
})

function controller() {
  return useModels({ modelRoot: () => '/hub', modelsPath: () => '/hub' }, null)
}

describe('records made on first use', () => {
  it('a Transformers entry whose files are all present reads done without any other change', async () => {
    const models = controller()
    const shown = computed(() => (models.state.myModels[0] ? models.transformersState(models.state.myModels[0]) : 'none'))
    const load = models.loadMyModels()
    await Promise.resolve()
    // Read while the refresh still waits for the core, as a first render would.
    expect(['none', 'idle']).toContain(shown.value)
    await load
    await flushPromises()
    expect(shown.value).toBe('done')
  })

  it('own files keep their own failure and the file list toggles at once', async () => {
    commands.get_custom_models = () => ({
      models: [{ ...OWN, main_files: [{ id: 'a', filename: 'a.gguf', url: 'https://h/a.gguf' }, { id: 'b', filename: 'b.gguf', url: 'https://h/b.gguf' }] }],
    })
    commands.model_resource_status = () => null
    commands.download_model_resource = (a) => Promise.reject(new Error(`${String(a.filename)} 校验失败`))
    const models = controller()
    const downloads = useModelDownloads(models, null)
    await models.loadMyModels()
    const entry = models.state.myModels[0]
    const errors = computed(() => entry.main_files.map((f) => models.fileState(entry, 'main', f).error))
    expect(errors.value).toEqual([undefined, undefined])
    await downloads.downloadOwn(entry, 'main', entry.main_files[0])
    await downloads.downloadOwn(entry, 'main', entry.main_files[1])
    expect(errors.value).toEqual(['a.gguf 校验失败', 'b.gguf 校验失败'])

    const open = computed(() => !!downloads.marks.repo.tf?.listOpen)
    expect(open.value).toBe(false)
    downloads.toggleFileList('tf')
    expect(open.value).toBe(true)
  })
})

describe('a paused library download found at start', () => {
  it('takes its total from the library', async () => {
    const model = { id: 'lib', name: 'Lib', quantizations: [{ id: 'q4', name: 'Q4', main: { id: 'q4', filename: 'q4.gguf', size_bytes: 400 } }] }
    commands.get_model_library = () => ({ schema_version: 1, library_version: '', models: [model] })
    commands.get_model_library_meta = () => ({ synced_at: 'x' })
    commands.model_resource_status = () => null
    commands.model_resource_partial_status = () => 100
    const models = controller()
    await models.loadLibrary()
    await flushPromises()
    const records = Object.values(models.state.libraryRecords)
    expect(records.map((r) => [r.state, r.progress?.downloaded, r.progress?.total, r.progress?.percent])).toEqual([['paused', 100, 400, 25]])
  })
})
