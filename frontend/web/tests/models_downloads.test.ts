import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ModelsPage from '../src/pages/models/ModelsPage.vue'
import { deferred, testSettings } from './helpers'
import { bridge, calls } from './models_bridge'

vi.mock('../src/bridge', () => import('./models_bridge').then((m) => m.bridgeModule))
vi.mock('../src/shell/confirm', () => import('./models_bridge').then((m) => m.confirmModule))

type Handler = (args: Record<string, unknown>) => unknown
let commands: Record<string, Handler>
let wrapper: VueWrapper
let customModels: Record<string, unknown>[]

const ROOT = '/data/ModelHub'
const MB = 1024 * 1024

const gguf = {
  id: 'qwen',
  name: 'Qwen GGUF',
  cloud_download_url: 'https://pan.example/qwen',
  quantizations: [
    { id: 'q4', name: 'Q4_K_M', main: { id: 'q4', filename: 'q4.gguf', url: 'https://huggingface.co/x/q4.gguf', modelscope_url: 'https://modelscope.cn/x/q4.gguf', size_bytes: 100 * MB } },
  ],
}

function progress(payload: Record<string, unknown>) {
  bridge.handlers.get('model-download-progress')!({ payload })
}

async function mountPage() {
  wrapper = mount(ModelsPage, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

const button = (text: string) => {
  const found = wrapper.findAll('button').find((b) => b.text() === text)
  if (!found) throw new Error(`no button ${text}`)
  return found
}
const buttonTexts = (selector: string) => wrapper.find(selector).findAll('button').map((b) => b.text())

async function openDetails(index = 0) {
  await wrapper.findAll('.model-card')[index].find('.model-detail-button').trigger('click')
  await flushPromises()
}

beforeEach(() => {
  const { storage } = testSettings({ dataRoot: '/data' })
  vi.stubGlobal('localStorage', storage)
  customModels = [{ id: 'qwen', name: 'Qwen GGUF', source: 'featured', backend: 'llama.cpp', featured_model: gguf, main_files: [] }]
  commands = {
    get_model_library: () => ({ models: [gguf] }),
    get_model_library_meta: () => ({ synced_at: 1 }),
    get_custom_models: () => ({ models: customModels }),
    get_hardware_info: () => ({ gpus: [] }),
    save_custom_model: ({ model }) => {
      customModels = [...customModels.filter((m) => m.id !== (model as { id: string }).id), model as Record<string, unknown>]
      return { models: customModels }
    },
    replace_custom_models: ({ models }) => {
      customModels = models as Record<string, unknown>[]
      return null
    },
    model_resource_status: () => null,
    model_resource_partial_status: () => null,
    model_resource_download_state: () => 'idle',
    pause_model_download: () => null,
    cancel_model_download: () => null,
    delete_model_resource: () => null,
    delete_custom_model_directory: () => null,
    save_transformers_manifest: () => null,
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
  bridge.confirm.mockReset().mockResolvedValue(true)
  bridge.openUrl.mockReset().mockResolvedValue(undefined)
})
afterEach(() => {
  wrapper?.unmount()
  vi.unstubAllGlobals()
})

describe('library resources', () => {
  it('downloads from ModelScope with progress, pauses, resumes from the same source only, and completes', async () => {
    const first = deferred<unknown>()
    commands.download_model_resource = () => first.promise
    await mountPage()
    await openDetails()
    expect(buttonTexts('.quant-row .resource-actions')).toEqual(['海外(HF)下载', '中国(魔搭)下载', '网盘下载', '导入模型'])
    await button('中国(魔搭)下载').trigger('click')
    expect(calls('download_model_resource')).toEqual([
      { modelsPath: ROOT, modelId: 'qwen', resourceId: 'q4', filename: 'q4.gguf', resourceType: 'main', url: 'https://modelscope.cn/x/q4.gguf', expectedSizeBytes: 100 * MB },
    ])
    expect(JSON.parse(localStorage.getItem('kembry-featured-download-sources')!)).toEqual({ 'qwen:main:q4': 'modelscope' })
    progress({ key: 'qwen:main:q4', downloaded: 25 * MB, total: 100 * MB, percent: 25, bytes_per_second: 2 * MB, path: '' })
    await flushPromises()
    expect(wrapper.find('.download-progress-meta').text()).toBe('25% · 25 MB / 100 MB2 MB/s')
    await button('暂停').trigger('click')
    expect(calls('pause_model_download')).toEqual([{ modelId: 'qwen', resourceId: 'q4', resourceType: 'main' }])
    expect(button('暂停中…').attributes('disabled')).toBeDefined()
    first.resolve({ status: 'paused', path: null, downloaded: 30 * MB })
    await flushPromises()
    expect(buttonTexts('.quant-row .resource-actions')).toEqual(['继续下载', '取消'])
    expect(wrapper.find('.download-speed').text()).toBe('已暂停')
    expect(wrapper.find('.download-progress-meta').text()).toContain('30% · 30 MB / 100 MB')

    commands.download_model_resource = () => ({ status: 'completed', path: `${ROOT}/qwen/q4.gguf`, downloaded: 100 * MB })
    await button('继续下载').trigger('click')
    await flushPromises()
    expect(calls('download_model_resource')[1]).toMatchObject({ url: 'https://modelscope.cn/x/q4.gguf' })
    expect(buttonTexts('.quant-row .resource-actions')).toEqual(['移除文件'])
    expect(wrapper.find('.downloaded-status').text()).toBe('已就绪')
    expect(JSON.parse(localStorage.getItem('kembry-featured-download-sources')!)).toEqual({})
    await wrapper.find('.model-modal-close').trigger('click')
    expect(wrapper.find('.custom-start-button').attributes('disabled')).toBeUndefined()
  })

  it('stays cancelled when the cancelled call and its progress come late', async () => {
    const call = deferred<unknown>()
    commands.download_model_resource = () => call.promise
    await mountPage()
    await openDetails()
    await button('海外(HF)下载').trigger('click')
    await button('取消').trigger('click')
    await flushPromises()
    expect(bridge.confirm).toHaveBeenCalledWith('确定取消下载并删除已下载的临时数据吗？')
    expect(calls('cancel_model_download')).toEqual([{ modelsPath: ROOT, modelId: 'qwen', resourceId: 'q4', filename: 'q4.gguf', resourceType: 'main' }])
    progress({ key: 'qwen:main:q4', downloaded: 50 * MB, total: 100 * MB, percent: 50, bytes_per_second: 1 })
    call.resolve({ status: 'completed', path: '/late', downloaded: 1 })
    await flushPromises()
    expect(wrapper.find('.download-progress').exists()).toBe(false)
    expect(buttonTexts('.quant-row .resource-actions')).toEqual(['海外(HF)下载', '中国(魔搭)下载', '网盘下载', '导入模型'])
  })

  it('shows a failed download in its row and keeps the source button for a retry', async () => {
    commands.download_model_resource = () => {
      throw '校验失败'
    }
    await mountPage()
    await openDetails()
    await button('海外(HF)下载').trigger('click')
    await flushPromises()
    expect(wrapper.find('.quant-row .download-error').text()).toBe('校验失败')
    expect(buttonTexts('.quant-row .resource-actions')).toEqual(['重试 / 续传', '网盘下载', '导入模型'])
  })
})

describe('own GGUF files', () => {
  it('follows progress for a model id with ":" and removes a file while keeping its link', async () => {
    customModels = [{ id: 'custom:1', name: 'Mine', main_files: [{ id: 'm', filename: 'm.gguf', url: 'https://x/m.gguf' }] }]
    const call = deferred<unknown>()
    commands.download_model_resource = () => call.promise
    await mountPage()
    await openDetails()
    await button('下载文件').trigger('click')
    progress({ key: 'custom:1:main:m', downloaded: 5 * MB, total: 10 * MB, percent: 50, bytes_per_second: 0 })
    await flushPromises()
    expect(wrapper.find('.download-progress-meta').text()).toBe('50% · 5 MB / 10 MB计算中…')
    call.resolve({ status: 'completed', path: `${ROOT}/custom-1/m.gguf`, downloaded: 10 * MB })
    await flushPromises()
    expect(wrapper.find('.custom-detail-file').text()).toContain('10 MB · 本地文件')
    commands.model_resource_status = () => null
    await button('移除文件').trigger('click')
    await flushPromises()
    expect(calls('delete_model_resource')).toEqual([{ modelsPath: ROOT, modelId: 'custom:1', resourceId: 'm', filename: 'm.gguf', resourceType: 'main' }])
    const saved = calls('save_custom_model').at(-1) as { model: { main_files: Record<string, unknown>[] } }
    expect(saved.model.main_files).toEqual([{ id: 'm', filename: 'm.gguf', url: 'https://x/m.gguf' }])
    expect(wrapper.find('.custom-detail-file').text()).toContain('下载链接')
  })
})

describe('Transformers repositories', () => {
  const files = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ id: `f${i}`, path: `w/${i}.bin`, url: `https://huggingface.co/o/n/resolve/main/w/${i}.bin`, size_bytes: 10, sha256: `s${i}` }))

  function tfEntry(n: number) {
    return {
      id: 'tf',
      name: 'TF',
      backend: 'transformers',
      repository: { platform: 'huggingface', repository: 'o/n', revision: 'main', url: 'https://huggingface.co/o/n' },
      repository_files: files(n),
      total_size_bytes: 10 * n,
      main_files: [],
    }
  }

  it('runs at most three files at once; after a pause the rest stay pending', async () => {
    customModels = [tfEntry(10)]
    const open: { args: Record<string, unknown>; gate: ReturnType<typeof deferred<unknown>> }[] = []
    commands.download_model_resource = (args) => {
      const gate = deferred<unknown>()
      open.push({ args, gate })
      return gate.promise
    }
    await mountPage()
    await openDetails()
    await button('下载文件').trigger('click')
    await flushPromises()
    expect(open.map((o) => o.args.resourceId)).toEqual(['f0', 'f1', 'f2'])
    expect(open[0].args).toMatchObject({ filename: 'w/0.bin', resourceType: 'transformers', expectedSha256: 's0', expectedSizeBytes: 10 })
    open[0].gate.resolve({ status: 'completed', path: `${ROOT}/tf/w/0.bin`, downloaded: 10 })
    await flushPromises()
    expect(open).toHaveLength(4)
    await button('暂停').trigger('click')
    await flushPromises()
    expect(calls('pause_model_download').map((a) => (a as { resourceId: string }).resourceId)).toEqual(['f1', 'f2', 'f3'])
    for (const o of open.slice(1)) o.gate.resolve({ status: 'paused', path: null, downloaded: 5 })
    await flushPromises()
    expect(open).toHaveLength(4)
    expect(buttonTexts('.transformers-detail-actions')).toEqual(['继续下载', '取消'])
    expect(wrapper.find('.transformers-file-toggle').text()).toMatch(/查看文件明细\s*10 个文件/)
    await wrapper.find('.transformers-file-toggle').trigger('click')
    const rows = wrapper.findAll('.transformers-file-row').map((r) => r.text())
    expect(rows[0]).toContain('已下载')
    expect(rows[1]).toContain('已暂停')
    expect(rows[9]).toContain('待下载')
  })

  it('writes the manifest when every file is done', async () => {
    customModels = [tfEntry(2)]
    commands.download_model_resource = ({ filename }) => ({ status: 'completed', path: `${ROOT}/tf/${filename}`, downloaded: 10 })
    await mountPage()
    await openDetails()
    await button('下载文件').trigger('click')
    await flushPromises()
    const [manifest] = calls('save_transformers_manifest') as { modelId: string; manifest: Record<string, unknown> }[]
    expect(manifest.modelId).toBe('tf')
    expect(manifest.manifest).toMatchObject({ schema_version: 1, backend: 'transformers', total_size_bytes: 20, repository: { repository: 'o/n' } })
    expect(wrapper.find('.download-progress-meta').text()).toBe('100% · 20 B / 20 B下载完成')
    expect(wrapper.find('.transformers-detail-actions').text()).toContain('已就绪')
  })

  it('a delete during a running job: the job end does not bring the entry back', async () => {
    customModels = [tfEntry(1)]
    const gate = deferred<unknown>()
    commands.download_model_resource = () => gate.promise
    await mountPage()
    await openDetails()
    await button('下载文件').trigger('click')
    await button('删除模型').trigger('click')
    await flushPromises()
    expect(calls('delete_custom_model_directory')).toEqual([{ modelsPath: ROOT, modelId: 'tf' }])
    expect(calls('replace_custom_models')).toEqual([{ modelRoot: ROOT, models: [], previousModels: [tfEntry(1)] }])
    gate.resolve({ status: 'cancelled', path: null, downloaded: 0 })
    await flushPromises()
    expect(calls('save_custom_model')).toHaveLength(0)
    expect(customModels).toEqual([])
    expect(wrapper.find('.model-modal').exists()).toBe(false)
  })
})
