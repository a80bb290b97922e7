import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import RunPage from '../src/pages/run/RunPage.vue'
import { answerConfirm, confirmState } from '../src/shell/confirm'
import { deferred, testSettings } from './helpers'

const bridge = vi.hoisted(() => ({ invoke: vi.fn(), openUrl: vi.fn() }))
vi.mock('../src/bridge', () => ({ invoke: bridge.invoke, openUrl: bridge.openUrl, listen: vi.fn(), emit: vi.fn() }))

type Handler = (args: Record<string, unknown>) => unknown
let commands: Record<string, Handler>
let present: Set<string>
let wrapper: VueWrapper
let storage: Storage

const ROOT = '/data'
const LIB_MODEL = {
  id: 'qwen',
  name: 'Qwen 8B',
  backend: 'llama.cpp',
  model_alias: 'qwen-8b',
  environment_id: 'special-x',
  quantizations: [
    { id: 'q4', name: 'Q4_K_M', main: { id: 'q4-main', filename: 'qwen-q4.gguf' } },
    { id: 'q8', name: 'Q8_0', main: { id: 'q8-main', filename: 'qwen-q8.gguf' } },
  ],
  multimodal_resources: [{ id: 'mm', name: 'Vision', filename: 'mmproj.gguf' }],
  mtp_resources: [],
}
const TF_ENTRY = { id: 'tf', name: 'Tiny TF', backend: 'transformers', repository_files: [{ path: 'config.json' }, { path: 'model.safetensors' }] }
const INSTALL = { id: 'llama.cpp', name: 'llama.cpp', executable: '/data/Environments/llama.cpp/llama-server' }
const RUNNING = { engine: 'llama.cpp', pid: 42, model_name: 'Qwen 8B', quantization_name: 'Q4_K_M', url: 'http://127.0.0.1:9931/', log_path: '/l', running: true }

function calls(name: string) {
  return bridge.invoke.mock.calls.filter(([cmd]) => cmd === name).map(([, args]) => args)
}

async function mountPage(props: Record<string, string> = {}) {
  wrapper = mount(RunPage, { props, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const startButton = () => wrapper.get<HTMLButtonElement>('.start-button')

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] })
  storage = window.localStorage
  storage.clear()
  testSettings({ dataRoot: ROOT })
  present = new Set(['qwen-q4.gguf', 'mmproj.gguf', 'config.json', 'model.safetensors'])
  let running: unknown = null
  commands = {
    get_model_library: () => ({ models: [LIB_MODEL] }),
    get_custom_models: () => ({ models: [TF_ENTRY] }),
    model_resource_status: ({ filename }) => (present.has(String(filename)) ? `/data/ModelHub/x/${filename}` : null),
    get_all_llama_cpp_installations: () => [INSTALL],
    get_cached_transformers_environments: () => [
      { id: 'stable', name: 'Stable', installed: true, python: '/env/stable/bin/python' },
      { id: 'development', name: 'Development', installed: false, python: '' },
    ],
    get_running_model: () => running,
    stop_llama_model: () => {
      running = null
      return null
    },
    start_llama_model: () => (running = RUNNING),
  }
  bridge.invoke.mockReset()
  bridge.invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => {
    const handler = commands[cmd]
    if (!handler) throw `${cmd} 功能尚未提供`
    return handler(args)
  })
  bridge.openUrl.mockReset()
  bridge.openUrl.mockResolvedValue(undefined)
})
afterEach(() => {
  wrapper?.unmount()
  if (confirmState.open) answerConfirm(false)
  vi.useRealTimers()
})

describe('selection', () => {
  it('hands over a featured model whose environment is missing: notice, no runtime, first downloaded projector', async () => {
    storage.setItem('kembry:run-config:v1:qwen:q4', JSON.stringify({ runtimeExecutable: INSTALL.executable, multimodalId: null }))
    await mountPage({ initialModelId: 'qwen', initialQuantizationId: 'q4' })
    expect(wrapper.emitted('selectionApplied')).toHaveLength(1)
    expect(wrapper.text()).toContain('此精选模型指定运行环境「special-x」，但尚未安装。请先前往「环境」页面安装，或手动选择其他环境。')
    expect(wrapper.get<HTMLSelectElement>('#run-runtime').element.value).toBe('')
    expect(wrapper.get<HTMLSelectElement>('#run-multimodal').element.value).toBe('mm')
    expect(wrapper.text()).toContain('多模态文件已就绪')
    expect(startButton().element.disabled).toBe(true)
    await wrapper.get('#run-runtime').setValue(INSTALL.executable)
    expect(wrapper.find('.featured-notice').exists()).toBe(false)
    expect(startButton().element.disabled).toBe(false)
    expect(storage.getItem('kembry:last-used-model:v1')).toBe('qwen')
  })

  it('offers only downloaded quantizations and opens on the last used model', async () => {
    storage.setItem('kembry:last-used-model:v1', 'tf')
    await mountPage()
    expect(wrapper.get('.model-picker-trigger').text()).toContain('[Transformers] Tiny TF')
    expect(wrapper.find('#run-quantization').exists()).toBe(false)
    expect(wrapper.text()).toContain('Transformers 模型文件完整（config.json 和权重已找到）')
    expect(wrapper.get('.command-preview').text()).toBe(
      '/env/stable/bin/python server.py --model-path /data/ModelHub/x --port 9932 --device auto --dtype auto --max-context 16384',
    )
    await wrapper.get('.model-picker-trigger').trigger('click')
    const options = wrapper.findAll('[role="option"]')
    expect(options.map((o) => o.text())).toEqual(['[GGUF] Qwen 8B', '[Transformers] Tiny TF'])
    await options[0].trigger('click')
    await flushPromises()
    expect(wrapper.findAll('#run-quantization option').map((o) => o.text())).toEqual(['请选择量化版本', 'Q4_K_M'])
    expect(storage.getItem('kembry:last-used-model:v1')).toBe('qwen')
  })

  it.each([
    ['#run-port', 1023],
    ['#run-port', 65536],
    ['#run-custom-context', 511],
    ['#run-custom-context', 1048577],
    ['#run-custom-context', 1000.5],
  ])('keeps start disabled for %s = %s', async (field, value) => {
    await mountPage()
    await wrapper.get('#run-context').setValue('custom')
    expect(startButton().element.disabled).toBe(false)
    await wrapper.get(field).setValue(String(value))
    expect(startButton().element.disabled).toBe(true)
  })

  it('lets only the newest file check decide what is shown', async () => {
    const other = { ...LIB_MODEL, id: 'other', name: 'Other', quantizations: [{ id: 'q4', name: 'Q4', main: { id: 'o', filename: 'other.gguf' } }] }
    commands.get_model_library = () => ({ models: [LIB_MODEL, other] })
    present.add('other.gguf')
    storage.setItem('kembry:last-used-model:v1', 'other')
    await mountPage()
    present.delete('other.gguf')
    const slow = deferred<string | null>()
    commands.model_resource_status = ({ filename }) =>
      filename === 'qwen-q4.gguf' ? slow.promise : present.has(String(filename)) ? `/data/ModelHub/x/${filename}` : null
    await wrapper.get('.model-picker-trigger').trigger('click')
    await wrapper.findAll('[role="option"]')[0].trigger('click')
    await wrapper.get('.model-picker-trigger').trigger('click')
    await wrapper.findAll('[role="option"]')[1].trigger('click')
    await flushPromises()
    slow.resolve('/data/ModelHub/qwen/qwen-q4.gguf')
    await flushPromises()
    expect(wrapper.get('.model-picker-trigger').text()).toContain('Other')
    expect(wrapper.text()).toContain('当前量化版本尚未下载')
    expect(startButton().element.disabled).toBe(true)
  })

  it('saves every settings change under the pair and shows the saved mark', async () => {
    await mountPage()
    await wrapper.get('#run-port').setValue('9000')
    await flushPromises()
    expect(JSON.parse(storage.getItem('kembry:run-config:v1:qwen:q4')!)).toMatchObject({ version: 3, port: 9000, advancedArgs: '--fit on -fa auto --parallel 1' })
    await wrapper.get('.custom-head button').trigger('click')
    expect(wrapper.get('.save-message').text()).toBe('✓ 保存成功')
    vi.advanceTimersByTime(2000)
    await flushPromises()
    expect(wrapper.find('.save-message').exists()).toBe(false)
  })
})

describe('start and running panel', () => {
  it('starts llama.cpp with the exact arguments, opens the browser and shows the running panel', async () => {
    await mountPage()
    await wrapper.get('#advanced-args').setValue('--chat-template "a b" -c 8192')
    await startButton().trigger('click')
    await flushPromises()
    expect(calls('start_llama_model')).toEqual([
      {
        environmentRoot: '/data/Environments',
        serverExecutable: INSTALL.executable,
        modelRoot: '/data/ModelHub',
        modelId: 'qwen',
        resourceId: 'q4-main',
        filename: 'qwen-q4.gguf',
        modelName: 'Qwen 8B',
        modelAlias: 'qwen-8b',
        quantizationName: 'Q4_K_M',
        multimodalResourceId: null,
        multimodalFilename: null,
        mtpResourceId: null,
        mtpFilename: null,
        extraArgs: ['--chat-template', 'a b', '-c', '8192'],
        contextLength: 16384,
        gpuLayers: 'auto',
        port: 9931,
      },
    ])
    expect(bridge.openUrl).toHaveBeenCalledWith('http://127.0.0.1:9931/')
    expect(wrapper.get('.running-meta').text()).toBe('Q4_K_M · llama.cpp · PID 42')
    expect(wrapper.get('.api-address').text()).toBe('http://127.0.0.1:9931/v1')
    expect(wrapper.get('.run-status-message').text()).toBe('模型运行正常。关闭 Kembry 时将自动停止服务。')
    expect(wrapper.find('.startup-progress').exists()).toBe(false)

    await wrapper.get('.stop-button').trigger('click')
    await flushPromises()
    expect(calls('stop_llama_model')).toHaveLength(1)
    expect(wrapper.find('.running-panel').exists()).toBe(false)
    expect(wrapper.get('.run-status-message').text()).toBe('模型服务已停止。')
  })

  it('shows the running panel from the poll during a long load, keeps progress at or below 88, and a stop fails the start', async () => {
    const start = deferred<unknown>()
    let running: unknown = null
    commands.get_running_model = () => running
    commands.start_llama_model = () => {
      running = RUNNING
      return start.promise
    }
    commands.stop_llama_model = () => {
      running = null
      start.reject('模型启动已取消。')
      return null
    }
    await mountPage()
    await startButton().trigger('click')
    await flushPromises()
    for (let i = 0; i < 60; i++) vi.advanceTimersByTime(900)
    await flushPromises()
    expect(wrapper.get('.progress-percent').text()).toBe('88%')
    expect(wrapper.get('.progress-text').text()).toBe('模型正在加载，等待 API 服务就绪…')
    expect(wrapper.find('.running-panel').exists()).toBe(true)
    await wrapper.get('.stop-button').trigger('click')
    await flushPromises()
    expect(wrapper.get('.run-alert').text()).toBe('模型启动已取消。')
    expect(wrapper.get('.progress-text').text()).toBe('启动失败，请检查错误信息或运行日志。')
    expect(wrapper.get('.startup-progress-fill').classes()).toContain('failed')
    expect(wrapper.find('.run-form').exists()).toBe(true)
  })

  it('gives the focus to the control that takes the pressed one\'s place', async () => {
    commands.stop_llama_model = () => {
      throw '停止失败'
    }
    await mountPage()
    const press = async (selector: string) => {
      const el = wrapper.get<HTMLButtonElement>(selector).element
      el.focus()
      el.click()
      await flushPromises()
      return document.activeElement
    }
    expect(await press('.start-button')).toBe(wrapper.get('.stop-button').element)
    // A refused stop keeps the panel: the focus stays on its stop button.
    expect(await press('.stop-button')).toBe(wrapper.get('.stop-button').element)
    commands.stop_llama_model = () => null
    commands.get_running_model = () => null
    expect(await press('.stop-button')).toBe(wrapper.get('.start-button').element)
    // A failed start leaves the form: the focus comes back to the start button.
    commands.start_llama_model = () => {
      throw '端口已被占用'
    }
    expect(await press('.start-button')).toBe(wrapper.get('.start-button').element)
  })

  it('reports a browser that cannot be opened, and the poll brings the panel back', async () => {
    bridge.openUrl.mockRejectedValueOnce('xdg-open 退出码 1')
    await mountPage()
    await startButton().trigger('click')
    await flushPromises()
    expect(wrapper.get('.run-alert').text()).toBe('xdg-open 退出码 1')
    expect(wrapper.find('.running-panel').exists()).toBe(false)
    vi.advanceTimersByTime(2500)
    await flushPromises()
    expect(wrapper.find('.running-panel').exists()).toBe(true)
  })

  it('brings the form back when the server exits by itself', async () => {
    let running: unknown = RUNNING
    commands.get_running_model = () => running
    await mountPage()
    expect(wrapper.find('.running-panel').exists()).toBe(true)
    running = null
    vi.advanceTimersByTime(2500)
    await flushPromises()
    expect(wrapper.find('.run-form').exists()).toBe(true)
  })

  it('copies the API address and reports a clipboard failure', async () => {
    commands.get_running_model = () => RUNNING
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('denied'))
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    await mountPage()
    await wrapper.get('.api-actions button').trigger('click')
    await flushPromises()
    expect(writeText).toHaveBeenCalledWith('http://127.0.0.1:9931/v1')
    expect(wrapper.get('.copied').text()).toBe('复制成功')
    await wrapper.get('.api-actions button').trigger('click')
    await flushPromises()
    expect(wrapper.get('.run-alert').text()).toBe('复制 API 地址失败：denied')
  })
})

describe('missing Transformers dependencies', () => {
  async function startTransformers() {
    storage.setItem('kembry:last-used-model:v1', 'tf')
    await mountPage()
    await startButton().trigger('click')
    await flushPromises()
  }

  it.each([
    [true, 2],
    [false, 1],
  ])('asks once naming both packages; confirmed=%s gives %s calls', async (confirmed, count) => {
    commands.start_transformers_model = ({ installMissingDependencies }) => {
      if (!installMissingDependencies) throw 'Transformers 依赖预检失败 KEMBRY_CONFIRM_INSTALL:timm,einops'
      return { ...RUNNING, engine: 'transformers', quantization_name: 'Transformers' }
    }
    await startTransformers()
    expect(confirmState.open).toBe(true)
    expect(confirmState.options).toMatchObject({ title: '发现缺失依赖', confirmText: '安装依赖', cancelText: '取消', danger: false })
    expect(confirmState.options.message).toBe(
      '当前模型缺少以下 Python 依赖：\n\ntimm、einops\n\n是否将它们安装到当前选择的 Transformers Stable 环境？\n\n只有点击“安装依赖”才会开始安装。',
    )
    answerConfirm(confirmed)
    await flushPromises()
    const sent = calls('start_transformers_model')
    expect(sent).toHaveLength(count)
    expect(sent[0]).toMatchObject({
      environmentRoot: '/data/Environments',
      modelRoot: '/data/ModelHub',
      modelId: 'tf',
      modelName: 'Tiny TF',
      environmentId: 'stable',
      port: 9932,
      device: 'auto',
      dtype: 'auto',
      maxContext: 16384,
      customArgs: [],
      trustRemoteCode: false,
      installMissingDependencies: false,
    })
    if (confirmed) {
      expect(sent[1]).toMatchObject({ installMissingDependencies: true })
      expect(wrapper.get('.run-status-message').text()).toBe('Transformers 模型运行正常。关闭 Kembry 时将自动停止服务。')
    } else {
      expect(wrapper.get('.run-alert').text()).toBe('已取消安装模型依赖，模型未启动。')
    }
  })

  it('shows a marker with nothing after it unchanged, without a question', async () => {
    commands.start_transformers_model = () => {
      throw '依赖检查失败 KEMBRY_CONFIRM_INSTALL:'
    }
    await startTransformers()
    expect(confirmState.open).toBe(false)
    expect(wrapper.get('.run-alert').text()).toBe('依赖检查失败 KEMBRY_CONFIRM_INSTALL:')
  })
})

describe('states that must not go stale', () => {
  it('a library that cannot be read still lists the installed environments', async () => {
    commands.get_model_library = () => {
      throw '模型库文件无法解析'
    }
    await mountPage()
    expect(wrapper.get('.run-alert').text()).toBe('模型库文件无法解析')
    expect(wrapper.text()).not.toContain('暂无已安装环境')
    expect(wrapper.findAll('#run-runtime option').map((o) => o.text())).toEqual(['请选择运行环境', 'llama.cpp 通用版'])
  })

  it('a server that exits by itself takes the running line with it', async () => {
    let running: unknown = null
    commands.get_running_model = () => running
    commands.start_llama_model = () => (running = RUNNING)
    await mountPage()
    await startButton().trigger('click')
    await flushPromises()
    expect(wrapper.get('.run-status-message').text()).toBe('模型运行正常。关闭 Kembry 时将自动停止服务。')
    running = null
    vi.advanceTimersByTime(2500)
    await flushPromises()
    expect(wrapper.find('.run-form').exists()).toBe(true)
    expect(wrapper.find('.run-status-message').exists()).toBe(false)
  })

  it('a failed start is told inside the progress panel below the start button', async () => {
    commands.start_llama_model = () => {
      throw 'llama-server 启动后立即退出'
    }
    await mountPage()
    await startButton().trigger('click')
    await flushPromises()
    expect(wrapper.findAll('.run-alert')).toHaveLength(1)
    expect(wrapper.get('.startup-progress .run-alert').text()).toBe('llama-server 启动后立即退出')
  })

  it('names an environment called "Transformers Stable" once in the dependency question', async () => {
    commands.get_cached_transformers_environments = () => [{ id: 'stable', name: 'Transformers Stable', installed: true, python: '/env/stable/bin/python' }]
    commands.start_transformers_model = () => {
      throw 'Transformers 依赖预检失败 KEMBRY_CONFIRM_INSTALL:timm'
    }
    storage.setItem('kembry:last-used-model:v1', 'tf')
    await mountPage()
    await startButton().trigger('click')
    await flushPromises()
    expect(confirmState.options.message).toContain('是否将它们安装到当前选择的 Transformers Stable 环境？')
  })
})

describe('model picker from the keyboard', () => {
  const picker = () => wrapper.get('.model-picker-trigger')
  const activeOption = () => {
    const list = document.querySelector('[role="listbox"]')
    return list ? document.getElementById(list.getAttribute('aria-activedescendant') ?? '')?.textContent?.trim() : undefined
  }

  it('opens with the arrows, moves with Home/End, chooses with Enter and Space, closes with Escape', async () => {
    await mountPage()
    expect(picker().text()).toContain('[GGUF] Qwen 8B')
    ;(picker().element as HTMLElement).focus()
    await picker().trigger('keydown', { key: 'ArrowDown' })
    await flushPromises()
    const list = () => wrapper.get('[role="listbox"]')
    expect(picker().attributes('aria-expanded')).toBe('true')
    expect(document.activeElement).toBe(list().element)
    expect(activeOption()).toBe('[GGUF] Qwen 8B')
    await list().trigger('keydown', { key: 'End' })
    expect(activeOption()).toBe('[Transformers] Tiny TF')
    await list().trigger('keydown', { key: 'Home' })
    await list().trigger('keydown', { key: 'ArrowUp' })
    expect(activeOption()).toBe('[GGUF] Qwen 8B')
    await list().trigger('keydown', { key: 'ArrowDown' })
    await list().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
    expect(document.activeElement).toBe(picker().element)
    expect(picker().text()).toContain('[Transformers] Tiny TF')

    await picker().trigger('keydown', { key: 'ArrowUp' })
    await flushPromises()
    await list().trigger('keydown', { key: 'ArrowUp' })
    await list().trigger('keydown', { key: 'Escape' })
    expect(wrapper.find('[role="listbox"]').exists()).toBe(false)
    expect(document.activeElement).toBe(picker().element)
    expect(picker().text()).toContain('[Transformers] Tiny TF')

    await picker().trigger('keydown', { key: 'Home' })
    await flushPromises()
    await list().trigger('keydown', { key: ' ' })
    await flushPromises()
    expect(picker().text()).toContain('[GGUF] Qwen 8B')
    expect(storage.getItem('kembry:last-used-model:v1')).toBe('qwen')
  })
})

describe('command preview', () => {
  it('shows what the start runs, or the refusal the start gives', async () => {
    await mountPage()
    await wrapper.get('#advanced-args').setValue('-c +8192 -ngl " 99 "')
    expect(wrapper.get('.command-preview').text()).toContain('-c 8192 -ngl 99 --host')
    await wrapper.get('#advanced-args').setValue('--port 9000')
    expect(wrapper.find('.command-preview').exists()).toBe(false)
    expect(wrapper.get('.command-refusal').text()).toBe('无法启动：参数 --port 由 Kembry 管理，请使用上方对应选项设置。')
  })
})
