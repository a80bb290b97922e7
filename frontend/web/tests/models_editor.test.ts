import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ModelsPage from '../src/pages/models/ModelsPage.vue'
import { linkFileName, naturalCompare } from '../src/pages/models/model_logic'
import { testSettings } from './helpers'
import { bridge, calls } from './models_bridge'

vi.mock('../src/bridge', () => import('./models_bridge').then((m) => m.bridgeModule))
vi.mock('../src/shell/confirm', () => import('./models_bridge').then((m) => m.confirmModule))

type Handler = (args: Record<string, unknown>) => unknown
let commands: Record<string, Handler>
let wrapper: VueWrapper
let customModels: Record<string, unknown>[]

const ROOT = '/data/ModelHub'

async function mountPage() {
  wrapper = mount(ModelsPage, { attachTo: document.body })
  await flushPromises()
}

const button = (text: string, within = wrapper) => {
  const found = within.findAll('button').find((b) => b.text() === text)
  if (!found) throw new Error(`no button ${text}`)
  return found
}
const editorEl = () => wrapper.find('.custom-editor')
const message = () => wrapper.find('.folder-error').text()

async function openEditor() {
  await button('添加模型').trigger('click')
}

async function saveEditor() {
  await button('保存模型', editorEl()).trigger('click')
  await flushPromises()
}

beforeEach(() => {
  const { storage } = testSettings({ dataRoot: '/data' })
  vi.stubGlobal('localStorage', storage)
  customModels = []
  commands = {
    get_model_library: () => ({ models: [] }),
    get_model_library_meta: () => ({ synced_at: 1 }),
    get_custom_models: () => ({ models: customModels }),
    get_hardware_info: () => ({ gpus: [] }),
    save_custom_model: ({ model }) => {
      customModels = [...customModels.filter((m) => m.id !== (model as { id: string }).id), model as Record<string, unknown>]
      return { models: customModels }
    },
    model_resource_status: () => null,
    model_resource_partial_status: () => null,
    model_resource_download_state: () => 'idle',
    save_transformers_manifest: () => null,
  }
  bridge.invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => {
    const handler = commands[cmd]
    if (!handler) throw `${cmd} 功能尚未提供`
    return handler(args)
  })
  bridge.listen.mockResolvedValue(() => {})
  bridge.confirm.mockReset().mockResolvedValue(true)
})
afterEach(() => {
  wrapper?.unmount()
  vi.unstubAllGlobals()
})

describe('link names and shard order', () => {
  it.each([
    ['https://huggingface.co/o/r/resolve/main/model-Q4.gguf?download=true', 'model-Q4.gguf'],
    ['https://x.example/files/model%20Q8.GGUF', 'model Q8.GGUF'],
    ['https://x.example/files/readme.md', 'main-2.gguf'],
    ['https://x.example/a/..%2Fescape.gguf', 'main-2.gguf'],
    ['https://x.example/a%00b.gguf', 'main-2.gguf'],
    ['https://x.example/a%0Ab.gguf', 'main-2.gguf'],
    ['https://x.example/a%1Fb.gguf', 'main-2.gguf'],
    ['https://x.example/%E6%A8%A1%E5%9E%8B.gguf', '模型.gguf'],
    ['not a link', 'main-2.gguf'],
  ])('%s gives %s', (link, name) => {
    expect(linkFileName(link, 'main-2.gguf')).toBe(name)
  })
  it('orders digit runs as numbers', () => {
    expect(['x-00010-of-00012.gguf', 'x-00002-of-00012.gguf', 'a10', 'a9'].sort(naturalCompare)).toEqual(['a9', 'a10', 'x-00002-of-00012.gguf', 'x-00010-of-00012.gguf'])
  })
})

describe('saving a GGUF entry', () => {
  it('builds files from the link rows, counting empty rows', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1700000000000)
    await mountPage()
    await openEditor()
    await editorEl().find('input[placeholder="例如：Qwen3.8 27B"]').setValue('  My GGUF ')
    await button('添加分片链接', editorEl()).trigger('click')
    await button('添加分片链接', editorEl()).trigger('click')
    const rows = editorEl().findAll('.main-shard-input-row input')
    await rows[0].setValue('https://x.example/a/shard-1.gguf?x=1')
    await rows[2].setValue('https://x.example/a/blob')
    await saveEditor()
    const [{ model }] = calls('save_custom_model') as { model: Record<string, unknown> }[]
    expect(model).toMatchObject({
      id: 'custom-1700000000000',
      name: 'My GGUF',
      main_files: [
        { id: 'main-url-1', filename: 'shard-1.gguf', url: 'https://x.example/a/shard-1.gguf?x=1' },
        { id: 'main-url-3', filename: 'main-3.gguf', url: 'https://x.example/a/blob' },
      ],
    })
    expect(model).not.toHaveProperty('backend')
    expect(model).not.toHaveProperty('multimodal')
    expect(editorEl().exists()).toBe(false)
    expect(wrapper.find('.model-modal h2').text()).toBe('My GGUF')
    vi.restoreAllMocks()
  })

  it.each([
    [['https://x.example/A.gguf', 'https://y.example/a.GGUF'], '主模型分片文件名重复：a.GGUF'],
    [['http://x.example/a.gguf'], '下载链接必须使用 HTTPS'],
    [['nonsense'], '主模型下载链接格式无效'],
    [['  '], '请添加至少一个主模型 GGUF 文件或下载链接'],
  ])('refuses %j before sending anything', async (links, text) => {
    await mountPage()
    await openEditor()
    await editorEl().find('input[placeholder="例如：Qwen3.8 27B"]').setValue('M')
    for (let i = 1; i < links.length; i++) await button('添加分片链接', editorEl()).trigger('click')
    const rows = editorEl().findAll('.main-shard-input-row input')
    for (const [i, link] of links.entries()) await rows[i].setValue(link)
    await saveEditor()
    expect(message()).toBe(text)
    expect(calls('save_custom_model')).toHaveLength(0)
  })
})

describe('importing files into the editor', () => {
  it('imports shards in natural order under one new id and saves them with that id', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(42)
    commands.select_gguf_files = () => ['/home/u/x-00010-of-00012.gguf', '/home/u/x-00002-of-00012.gguf']
    commands.import_custom_model_file = ({ filename, sourcePath }) => ({ filename, size_bytes: 2048, path: `${ROOT}/custom-42/${filename}`, import_mode: 'copy', sourcePath })
    await mountPage()
    await openEditor()
    await button('导入本地文件', editorEl()).trigger('click')
    expect(message()).toBe('请先填写模型名称，再导入本地文件')
    await editorEl().find('input[placeholder="例如：Qwen3.8 27B"]').setValue('Shards')
    await button('导入本地文件', editorEl()).trigger('click')
    await flushPromises()
    expect(wrapper.find('.custom-import-filename').text()).toBe('已选择 2 个 GGUF 分片文件')
    await wrapper.find('.custom-import-copy').trigger('click')
    await flushPromises()
    expect(calls('import_custom_model_file')).toEqual([
      { modelRoot: ROOT, modelId: 'custom-42', resourceId: 'main-import-42-1', filename: 'x-00002-of-00012.gguf', resourceType: 'main', sourcePath: '/home/u/x-00002-of-00012.gguf', mode: 'copy' },
      { modelRoot: ROOT, modelId: 'custom-42', resourceId: 'main-import-42-2', filename: 'x-00010-of-00012.gguf', resourceType: 'main', sourcePath: '/home/u/x-00010-of-00012.gguf', mode: 'copy' },
    ])
    expect(wrapper.find('.custom-import-prompt').exists()).toBe(false)
    expect(editorEl().find('h2').text()).toBe('编辑模型')
    expect(editorEl().find('.custom-backend-options button').attributes('disabled')).toBeDefined()
    expect(editorEl().text()).toContain('已导入 2 个本地文件（分片）')
    await saveEditor()
    const [{ model }] = calls('save_custom_model') as { model: { id: string; main_files: unknown[] } }[]
    expect(model.id).toBe('custom-42')
    expect(model.main_files).toHaveLength(2)
    vi.restoreAllMocks()
  })

  it('refuses two multimodal files; asks before closing over unsaved imports', async () => {
    commands.select_gguf_files = () => ['/a.gguf', '/b.gguf']
    await mountPage()
    await openEditor()
    await editorEl().find('input[placeholder="例如：Qwen3.8 27B"]').setValue('M')
    const importButtons = editorEl().findAll('button').filter((b) => b.text() === '导入本地文件')
    await importButtons[1].trigger('click')
    await flushPromises()
    expect(message()).toBe('多文件导入仅用于主模型 GGUF 分片；多模态和 MTP 请一次选择一个文件。')
    commands.select_gguf_files = () => ['/mm.gguf']
    commands.import_custom_model_file = ({ filename }) => ({ filename, size_bytes: 10, path: `/store/${filename}`, import_mode: 'move' })
    await importButtons[1].trigger('click')
    await flushPromises()
    await wrapper.find('.custom-import-move').trigger('click')
    await flushPromises()
    expect(editorEl().text()).toContain('已导入：mm.gguf · 10 B')
    bridge.confirm.mockResolvedValueOnce(false)
    await button('取消', editorEl()).trigger('click')
    await flushPromises()
    expect(bridge.confirm).toHaveBeenCalledTimes(1)
    expect(editorEl().exists()).toBe(true)
  })
})

describe('Transformers entries', () => {
  async function typeTransformers(name: string, address: string) {
    await openEditor()
    await button('Transformers 模型', editorEl()).trigger('click')
    await editorEl().find('input[placeholder="例如：Qwen3.8 27B"]').setValue(name)
    await editorEl().find('input[placeholder="粘贴 Hugging Face 或 ModelScope 仓库 URL"]').setValue(address)
  }

  it('fetches the listing at save and stores the resolved repository', async () => {
    commands.get_transformers_repository_files = () => ({ files: [{ id: 'c', path: 'config.json', size_bytes: 5 }], revision: 'abc123', total_size_bytes: 5 })
    await mountPage()
    await typeTransformers('TF', 'https://modelscope.cn/models/owner/name')
    await saveEditor()
    expect(calls('get_transformers_repository_files')).toEqual([{ platform: 'modelscope', repository: 'owner/name', revision: 'master' }])
    const [{ model }] = calls('save_custom_model') as { model: Record<string, unknown> }[]
    expect(model).toMatchObject({
      backend: 'transformers',
      repository: { platform: 'modelscope', repository: 'owner/name', revision: 'abc123', url: 'https://modelscope.cn/models/owner/name' },
      repository_files: [{ id: 'c', path: 'config.json' }],
      total_size_bytes: 5,
      main_files: [],
    })
    expect(String(model.id)).toMatch(/^custom-transformers-\d+$/)
  })

  it('sends nothing without a name, and refuses blob addresses', async () => {
    await mountPage()
    await typeTransformers('', 'https://huggingface.co/o/n')
    await saveEditor()
    expect(message()).toBe('请填写模型名称')
    await editorEl().find('input[placeholder="例如：Qwen3.8 27B"]').setValue('X')
    await editorEl().find('input[placeholder="粘贴 Hugging Face 或 ModelScope 仓库 URL"]').setValue('https://huggingface.co/o/blob/main')
    await saveEditor()
    expect(message()).toBe('获取仓库文件清单失败：无法从链接识别仓库，请使用模型主页地址，例如 /作者/模型名称')
    expect(calls('get_transformers_repository_files')).toHaveLength(0)
  })

  it('a folder import from the panel keeps source, featured_model and repository', async () => {
    const featured = { id: 'lib-tf', name: 'Lib TF', backend: 'transformers', huggingface_url: 'https://huggingface.co/o/n' }
    customModels = [
      {
        id: 'lib-tf',
        name: 'Lib TF',
        source: 'featured',
        backend: 'transformers',
        featured_model: featured,
        repository: { platform: 'huggingface', repository: 'o/n', revision: 'main', url: 'https://huggingface.co/o/n' },
        repository_files: [],
        total_size_bytes: 0,
        main_files: [],
        created_at: '2024-01-01T00:00:00.000Z',
      },
    ]
    commands.select_folder = () => '/home/u/model-folder'
    commands.import_transformers_model_folder = () => ({ files: [{ id: 'w', path: 'model.safetensors', size_bytes: 9 }], total_size_bytes: 9 })
    await mountPage()
    await wrapper.find('.model-card .model-detail-button').trigger('click')
    await flushPromises()
    await wrapper.find('.transformers-folder-import-button').trigger('click')
    await flushPromises()
    expect(wrapper.find('.custom-import-prompt h3').text()).toBe('导入本地模型文件夹')
    expect(wrapper.find('.custom-import-filename').text()).toBe('model-folder')
    await wrapper.find('.custom-import-copy').trigger('click')
    await flushPromises()
    expect(calls('import_transformers_model_folder')).toEqual([{ modelsPath: ROOT, modelId: 'lib-tf', sourcePath: '/home/u/model-folder', mode: 'copy' }])
    const [manifest] = calls('save_transformers_manifest') as { manifest: Record<string, unknown> }[]
    expect(manifest.manifest).toMatchObject({ schema_version: 1, backend: 'transformers', source: 'local-folder', total_size_bytes: 9 })
    expect(manifest.manifest).not.toHaveProperty('repository')
    const saved = (calls('save_custom_model').at(-1) as { model: Record<string, unknown> }).model
    expect(saved).toMatchObject({
      id: 'lib-tf',
      source: 'featured',
      featured_model: featured,
      repository: { repository: 'o/n' },
      repository_files: [{ path: 'model.safetensors' }],
      created_at: '2024-01-01T00:00:00.000Z',
    })
    expect(wrapper.find('.custom-import-prompt').exists()).toBe(false)
  })
})

describe('importing a library resource file', () => {
  it('marks the resource done with the returned path; the details keep the focus', async () => {
    const gguf = { id: 'qwen', name: 'Qwen', quantizations: [{ id: 'q4', name: 'Q4', main: { id: 'q4', filename: 'q4.gguf', url: 'https://huggingface.co/x/q4.gguf' } }] }
    commands.get_model_library = () => ({ models: [gguf] })
    customModels = [{ id: 'qwen', name: 'Qwen', source: 'featured', backend: 'llama.cpp', featured_model: gguf, main_files: [] }]
    commands.select_gguf_files = () => ['/home/u/mine.gguf']
    commands.import_custom_model_file = () => ({ filename: 'q4.gguf', size_bytes: 100, path: `${ROOT}/qwen/q4.gguf`, import_mode: 'copy' })
    await mountPage()
    await wrapper.find('.model-card .model-detail-button').trigger('click')
    await flushPromises()
    const importButton = wrapper.get('.import-model-button')
    ;(importButton.element as HTMLElement).focus()
    await importButton.trigger('click')
    await flushPromises()
    expect(wrapper.find('.custom-import-filename').text()).toBe('mine.gguf')
    await wrapper.find('.custom-import-move').trigger('click')
    await flushPromises()
    expect(calls('import_custom_model_file')).toEqual([
      { modelRoot: ROOT, modelId: 'qwen', resourceId: 'q4', filename: 'q4.gguf', resourceType: 'main', sourcePath: '/home/u/mine.gguf', mode: 'move' },
    ])
    expect(wrapper.find('.downloaded-status').text()).toBe('已就绪')
    // The import button went with the import: the details dialog keeps the focus.
    expect(wrapper.get('.model-modal').element.contains(document.activeElement)).toBe(true)
  })
})
