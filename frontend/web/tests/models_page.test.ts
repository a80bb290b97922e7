import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ModelsPage from '../src/pages/models/ModelsPage.vue'
import { deferred, testSettings } from './helpers'

const bridge = vi.hoisted(() => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  openUrl: vi.fn(),
  handlers: new Map<string, (e: { payload: unknown }) => void>(),
}))
vi.mock('../src/bridge', () => ({ invoke: bridge.invoke, listen: bridge.listen, openUrl: bridge.openUrl }))

type Handler = (args: Record<string, unknown>) => unknown
let commands: Record<string, Handler>
let wrapper: VueWrapper
let customModels: Record<string, unknown>[]
let present: Set<string>

const GB = 1024 ** 3
const ROOT = '/data/ModelHub'

function library(models: Record<string, unknown>[], extra: Record<string, unknown> = {}) {
  return { schema_version: 1, library_version: '1', models, ...extra }
}

const gguf = {
  id: 'qwen',
  name: 'Qwen GGUF',
  description: 'chat',
  publisher: 'Ali',
  tags: ['coder'],
  filter_tags: ['聊天'],
  quantizations: [
    { id: 'q8', name: 'Q8_0', main: { id: 'q8', filename: 'q8.gguf', url: 'https://huggingface.co/x/q8.gguf', size_bytes: 28 * GB } },
    { id: 'q4', name: 'Q4_K_M', main: { id: 'q4', filename: 'q4.gguf', url: 'https://huggingface.co/x/q4.gguf', size_bytes: 20 * GB } },
    { id: 'q2', name: 'Q2_K', main: { id: 'q2', filename: 'q2.gguf', url: 'https://huggingface.co/x/q2.gguf', size_bytes: 10 * GB } },
  ],
}
const tf = { id: 'tfm', name: 'Vision TF', backend: 'transformers', filter_tags: ['图片'], modelscope_url: 'https://modelscope.cn/models/o/n', transformers: { revision: 'abc' } }

function calls(name: string) {
  return bridge.invoke.mock.calls.filter(([cmd]) => cmd === name).map(([, args]) => args)
}

async function mountPage(props: Record<string, unknown> = {}) {
  wrapper = mount(ModelsPage, { props, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const cards = () => wrapper.findAll('.model-card')

beforeEach(() => {
  const { storage } = testSettings({ dataRoot: '/data' })
  vi.stubGlobal('localStorage', storage)
  customModels = []
  present = new Set()
  commands = {
    get_model_library: () => library([gguf, tf]),
    get_model_library_meta: () => ({ synced_at: '1700000000' }),
    sync_model_library: () => ({ library: library([gguf]), meta: { synced_at: 1700000100 } }),
    get_custom_models: () => ({ models: customModels }),
    get_hardware_info: () => ({ gpus: [{ memory_total_gb: 12 }, { memory_total_gb: 12 }] }),
    save_custom_model: ({ model }) => {
      customModels = [...customModels.filter((m) => m.id !== (model as { id: string }).id), model as Record<string, unknown>]
      return { models: customModels }
    },
    model_resource_status: ({ modelId, resourceType, resourceId }) => (present.has(`${modelId}:${resourceType}:${resourceId}`) ? `${ROOT}/${modelId}/${resourceId}` : null),
    model_resource_partial_status: () => null,
    model_resource_download_state: () => 'idle',
  }
  bridge.invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => {
    const handler = commands[cmd]
    if (!handler) throw `${cmd} 功能尚未提供`
    return handler(args)
  })
  bridge.handlers.clear()
  bridge.listen.mockImplementation(async (event: string, fn: (e: { payload: unknown }) => void) => {
    bridge.handlers.set(event, fn)
    return () => bridge.handlers.delete(event)
  })
})
afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('opening the page', () => {
  it('listens for progress first, loads from the local copy and syncs only without a sync record', async () => {
    await mountPage({ initialTab: 'official' })
    expect(bridge.listen.mock.calls[0][0]).toBe('model-download-progress')
    expect(calls('get_model_library')).toEqual([{ modelRoot: ROOT }])
    expect(calls('sync_model_library')).toHaveLength(0)
    expect(cards().map((c) => c.find('h3').text())).toEqual(['Qwen GGUF', 'Vision TF'])
    expect(cards()[0].find('.model-tags').text()).toContain('3 个量化版本')
    expect(cards()[1].find('.model-tags').text()).toContain('完整仓库')
    expect(wrapper.findAll('.model-categories button').map((b) => b.text())).toEqual(['全部', '聊天', '图片', '视频', '其他'])
  })

  it('syncs once when the record has no synced_at; a category the sync removes returns to 全部', async () => {
    commands.get_model_library_meta = () => {
      throw 'missing'
    }
    commands.get_model_library = () => library([gguf, tf], { filter_tags: ['聊天', '图片'] })
    commands.sync_model_library = () => ({ library: library([gguf], { filter_tags: ['聊天'] }), meta: { synced_at: 1700000100 } })
    const gate = deferred<unknown>()
    const realSync = commands.sync_model_library
    commands.sync_model_library = async (args) => {
      await gate.promise
      return realSync(args)
    }
    await mountPage({ initialTab: 'official' })
    expect(wrapper.find('.model-library-meta').text()).toBe('上次同步：尚未同步')
    await wrapper.findAll('.model-categories button').find((b) => b.text() === '图片')!.trigger('click')
    expect(cards().map((c) => c.find('h3').text())).toEqual(['Vision TF'])
    gate.resolve(null)
    await flushPromises()
    expect(calls('sync_model_library')).toHaveLength(1)
    expect(wrapper.find('.model-categories .active').text()).toBe('全部')
    expect(wrapper.find('.model-sync').text()).toBe('更新成功')
  })

  it('keeps the library and shows the reason when a sync fails', async () => {
    await mountPage({ initialTab: 'official' })
    commands.sync_model_library = () => {
      throw '网络不可用'
    }
    await wrapper.find('.model-sync').trigger('click')
    await flushPromises()
    expect(wrapper.find('.model-message').text()).toBe('同步失败，已保留本地模型库：网络不可用')
    expect(cards()).toHaveLength(2)
  })
})

describe('adding library models', () => {
  it('adds a GGUF model with a full copy, then shows 已添加 and the notice for 3 s', async () => {
    vi.useFakeTimers()
    await mountPage({ initialTab: 'official' })
    await cards()[0].find('.model-detail-button').trigger('click')
    await flushPromises()
    const [saved] = calls('save_custom_model')
    expect(saved).toMatchObject({ modelRoot: ROOT, model: { id: 'qwen', name: 'Qwen GGUF', source: 'featured', backend: 'llama.cpp', main_files: [], featured_model: gguf } })
    expect(cards()[0].find('.featured-added-button').attributes('disabled')).toBeDefined()
    expect(cards()[0].find('.featured-add-toast').text()).toBe('已成功添加至“我的模型”')
    vi.advanceTimersByTime(3000)
    await flushPromises()
    expect(cards()[0].find('.featured-add-toast').exists()).toBe(false)
  })

  it('reads the repository of a Transformers model, with the library revision', async () => {
    await mountPage({ initialTab: 'official' })
    await cards()[1].find('.model-detail-button').trigger('click')
    await flushPromises()
    expect(calls('save_custom_model')[0]).toMatchObject({
      model: { id: 'tfm', backend: 'transformers', repository: { platform: 'modelscope', repository: 'o/n', revision: 'abc', url: 'https://modelscope.cn/models/o/n' }, repository_files: [], total_size_bytes: 0 },
    })
  })

  it('refuses a Transformers model without an address', async () => {
    commands.get_model_library = () => library([{ id: 'bare', name: 'Bare', backend: 'transformers' }])
    await mountPage({ initialTab: 'official' })
    await cards()[0].find('.model-detail-button').trigger('click')
    await flushPromises()
    expect(calls('save_custom_model')).toHaveLength(0)
    // Told on the card that was clicked.
    expect(cards()[0].find('.add-failure').text()).toBe('添加精选模型失败：该 Transformers 模型没有配置 Hugging Face 或 ModelScope 仓库地址')
  })
})

describe('my models', () => {
  it('launches a library entry with its first downloaded quantization and shows it in the cards', async () => {
    customModels = [{ id: 'qwen', name: 'Qwen GGUF', source: 'featured', backend: 'llama.cpp', featured_model: gguf, main_files: [] }]
    present = new Set(['qwen:main:q4', 'qwen:main:q2'])
    await mountPage()
    const card = cards()[0]
    expect(card.find('.custom-file-status').text()).toBe('主模型已就绪')
    expect(card.findAll('.downloaded-quant-tag').map((t) => t.text())).toEqual(['Q4_K_M', 'Q2_K'])
    await card.find('.custom-start-button').trigger('click')
    expect(wrapper.emitted('launch')).toEqual([['qwen', 'q4']])
  })

  it('keeps start disabled for an own GGUF entry until every main file is on disk', async () => {
    customModels = [
      { id: 'custom-1', name: 'Mine', main_files: [{ id: 'a', filename: 'a.gguf', url: 'https://x/a.gguf' }, { id: 'b', filename: 'b.gguf', url: 'https://x/b.gguf', size_bytes: 1024 }] },
    ]
    present = new Set(['custom-1:main:a'])
    await mountPage()
    const start = () => cards()[0].find('.custom-start-button')
    expect(start().attributes('disabled')).toBeDefined()
    expect(start().attributes('title')).toBe('主模型文件下载完成后才能启动')
    expect(cards()[0].find('.custom-file-status').text()).toBe('主模型未就绪')
    present.add('custom-1:main:b')
    wrapper.unmount()
    await mountPage()
    await start().trigger('click')
    expect(wrapper.emitted('launch')).toEqual([['custom-1']])
  })

  it('pins the newest first and stores the order; a broken stored value counts as empty', async () => {
    localStorage.setItem('kembry:pinned-custom-model-ids', '{"x":1}')
    customModels = ['a', 'b', 'c'].map((id) => ({ id, name: id.toUpperCase(), main_files: [] }))
    await mountPage()
    const names = () => cards().map((c) => c.find('h3').text())
    expect(names()).toEqual(['A', 'B', 'C'])
    await cards()[0].find('.pin-model-button').trigger('click')
    await cards()[2].find('.pin-model-button').trigger('click')
    expect(names()).toEqual(['C', 'A', 'B'])
    expect(localStorage.getItem('kembry:pinned-custom-model-ids')).toBe('["a","c"]')
    expect(cards()[0].find('.pin-model-button').attributes('aria-label')).toBe('取消置顶')
  })

  it('opens the library details with the recommendation for the library entry', async () => {
    customModels = [{ id: 'qwen', name: 'Qwen GGUF', source: 'featured', backend: 'llama.cpp', featured_model: gguf, main_files: [] }]
    await mountPage()
    await cards()[0].find('.model-detail-button').trigger('click')
    await flushPromises()
    const rows = wrapper.findAll('.quant-row')
    expect(rows.map((r) => r.find('strong').text())).toEqual(['Q8_0', 'Q4_K_M', 'Q2_K'])
    expect(rows[1].find('.recommended').text()).toBe('推荐')
    expect(wrapper.findAll('.recommended')).toHaveLength(1)
    await wrapper.find('.model-modal-close').trigger('click')
    expect(wrapper.find('.model-modal').exists()).toBe(false)
  })

  it('shows the file slots of an own GGUF entry', async () => {
    customModels = [{ id: 'custom-2', name: 'Two', main_files: [{ id: 's1', filename: 's1.gguf', url: 'https://x/s1.gguf' }, { id: 's2', filename: 's2.gguf', url: 'https://x/s2.gguf' }] }]
    present = new Set(['custom-2:main:s1'])
    await mountPage()
    await cards()[0].find('.model-detail-button').trigger('click')
    const headings = wrapper.findAll('.custom-detail-heading').map((h) => h.text())
    expect(headings.slice(0, 4)).toEqual(['主模型 GGUF · 分片 1 编辑文件', '主模型 GGUF · 分片 2 编辑文件', '多模态文件（mmproj）', 'MTP 加速文件'])
    const files = wrapper.findAll('.custom-detail-file')
    expect(files[0].text()).toContain('大小将在下载后获取 · 本地文件')
    expect(files[0].find('.path-text').text()).toBe(`${ROOT}/custom-2/s1`)
    expect(files[1].text()).toContain('下载链接')
  })
})
