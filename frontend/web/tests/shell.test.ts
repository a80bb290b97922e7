import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, markRaw } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { diskDescription, findModelDisk, formatGb, shortenCpuName, shortenGpuName } from '../src/shell/hardware'
import { localModelPresent } from '../src/shell/readiness'
import { FIRST_UPDATE_KEY, firstStartupEnvironmentUpdate } from '../src/shell/startup'
import { defaultPages, PAGES_KEY, type PageEntry } from '../src/shell/pages'
import { deferred, LINUX, MemoryStorage, testSettings, WINDOWS } from './helpers'

describe('home page texts', () => {
  it.each([
    ['AMD Ryzen 7 5800X 8-Core Processor', 'Ryzen 7 5800X'],
    ['Intel(R) Xeon(R) CPU E5-2680', 'Intel Xeon E5-2680'],
    ['Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz', 'Intel Core i7-9700K @ 3.60GHz'],
    ['Intel Core i5 Processor', 'Core i5'],
    ['AMD   EPYC  7B13  ', 'EPYC 7B13'],
    ['', '--'],
  ])('CPU %s is shown as %s', (name, shown) => {
    expect(shortenCpuName(name)).toBe(shown)
  })

  it.each([
    ['NVIDIA GeForce RTX 4090', 'RTX 4090'],
    ['AMD Radeon RX 7900 XTX', 'RX 7900 XTX'],
    ['Intel Arc  A770', 'Arc A770'],
    ['NVIDIA RTX A6000', 'NVIDIA RTX A6000'],
    [undefined, '--'],
  ])('GPU %s is shown as %s', (name, shown) => {
    expect(shortenGpuName(name)).toBe(shown)
  })

  it.each([
    [15.94, '15.9 GB'],
    [0, '0.0 GB'],
    [NaN, '--'],
    ['16', '--'],
    [undefined, '--'],
  ])('%s GB reads %s', (value, text) => {
    expect(formatGb(value)).toBe(text)
  })

  it('finds the disk of the model folder by the longest mount point', () => {
    const disks = [{ mount_point: '/' }, { mount_point: '/home' }, { mount_point: '/home/ada/fast' }, { mount_point: '/homework' }]
    expect(findModelDisk('/home/ada/Kembry-Data/ModelHub', disks, LINUX)?.mount_point).toBe('/home')
    expect(findModelDisk('/home/ada/fast', disks, LINUX)?.mount_point).toBe('/home/ada/fast')
    expect(findModelDisk('/srv/x', disks, LINUX)?.mount_point).toBe('/')
    expect(findModelDisk('/srv/x', [{ mount_point: '/home' }], LINUX)).toBeNull()
    expect(findModelDisk('  ', disks, LINUX)).toBeNull()
    const drives = [{ mount_point: 'C:\\' }, { mount_point: 'D:\\' }]
    expect(findModelDisk('d:\\Kembry-Data\\ModelHub', drives, WINDOWS)?.mount_point).toBe('D:\\')
    expect(findModelDisk('E:\\Data', drives, WINDOWS)).toBeNull()
  })

  it('names the disk by its drive letter or mount point', () => {
    expect(diskDescription({ mount_point: 'D:\\', total_gb: 931.51 }, WINDOWS)).toBe('D盘可用 · 总容量 931.5 GB')
    expect(diskDescription({ mount_point: '/', total_gb: 252 }, LINUX)).toBe('根目录可用 · 总容量 252.0 GB')
    expect(diskDescription({ mount_point: '/home', total_gb: 100 }, LINUX)).toBe('/home 可用 · 总容量 100.0 GB')
  })
})

type Handler = (args: Record<string, unknown>) => unknown
function fakeInvoke(commands: Record<string, Handler>) {
  return vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    const handler = commands[cmd]
    if (!handler) throw `${cmd} 功能尚未提供`
    return handler(args)
  }) as unknown as (<T>(cmd: string, args?: Record<string, unknown>) => Promise<T>) & { mock: { calls: unknown[][] } }
}

describe('the local model check', () => {
  const folders = { modelPath: '/m', modelFilesPath: '/m' }
  const library = {
    models: [
      { id: 'qwen', quantizations: [{ main: { id: 'q4', filename: 'q4.gguf' } }, { main: { filename: 'q8.gguf' } }, { main: {} }] },
    ],
  }

  it('asks for library files one by one and stops at the first present one', async () => {
    const present = new Set(['q8.gguf'])
    const invoke = fakeInvoke({
      get_model_library: () => library,
      get_custom_models: () => ({ models: [{ id: 'mine', backend: 'llama.cpp', main_files: [{ id: 'f', filename: 'f.gguf' }] }] }),
      model_resource_status: ({ filename }) => (present.has(String(filename)) ? `/m/${filename}` : null),
    })
    expect(await localModelPresent(invoke, folders)).toBe(true)
    const statusCalls = invoke.mock.calls.filter(([c]) => c === 'model_resource_status').map(([, a]) => a)
    expect(statusCalls).toEqual([
      { modelsPath: '/m', modelId: 'qwen', resourceId: 'q4', filename: 'q4.gguf', resourceType: 'main' },
      { modelsPath: '/m', modelId: 'qwen', resourceId: 'q8.gguf', filename: 'q8.gguf', resourceType: 'main' },
    ])
  })

  it('a Transformers model counts only with every file present; failed status calls count as absent', async () => {
    const invoke = fakeInvoke({
      get_model_library: () => ({ models: [] }),
      get_custom_models: () => ({
        models: [
          { id: 'tf', backend: 'transformers', repository_files: [{ id: 'a', path: 'config.json' }, { id: 'b', path: 'model.safetensors' }] },
          { id: 'gg', backend: 'llama.cpp', main_files: [{ id: 'x', filename: 'x.gguf' }] },
        ],
      }),
      model_resource_status: ({ filename }) => {
        if (filename === 'model.safetensors') throw '读取失败'
        return filename === 'config.json' ? '/m/tf/config.json' : null
      },
    })
    expect(await localModelPresent(invoke, folders)).toBe(false)
  })

  // A hand edit may leave elements that are no entry in any stored list: they hide nothing.
  it.each([
    ['a library file', 'q4.gguf'],
    ['an own GGUF file', 'f.gguf'],
    ['a whole Transformers repository', 'config.json'],
  ])('finds %s beside elements that are no entry', async (_label, present) => {
    const invoke = fakeInvoke({
      get_model_library: () => ({ models: [null, { id: 'qwen', quantizations: [null, 5, { main: { filename: 'q4.gguf' } }] }] }),
      get_custom_models: () => ({
        models: [
          null,
          'text',
          { id: 'tf', backend: 'transformers', repository_files: [null, { id: 'c', path: 'config.json' }] },
          { id: 'gg', backend: 'llama.cpp', main_files: [null, [], { id: 'f', filename: 'f.gguf' }] },
        ],
      }),
      model_resource_status: ({ filename }) => (filename === present ? `/m/${filename}` : null),
    })
    expect(await localModelPresent(invoke, folders)).toBe(true)
  })

  it('a failed library read fails the check', async () => {
    const invoke = fakeInvoke({ get_custom_models: () => ({ models: [] }) })
    await expect(localModelPresent(invoke, folders)).rejects.toBe('get_model_library 功能尚未提供')
  })
})

describe('the first-start environment update', () => {
  it('syncs once, fills the release caches and marks itself done, also when a query fails', async () => {
    const storage = new MemoryStorage()
    const invoke = fakeInvoke({
      sync_environment_library: () => null,
      get_llama_cpp_release: () => ({ tag: 'b5000' }),
    })
    await firstStartupEnvironmentUpdate(invoke, storage, '/e')
    expect(storage.getItem('kembry.environment.release-check:/e')).toBe('{"tag":"b5000"}')
    expect(storage.getItem('kembry.environment.special-release-check:/e')).toBeNull()
    expect(storage.getItem(FIRST_UPDATE_KEY)).toBe('done')
    await firstStartupEnvironmentUpdate(invoke, storage, '/other')
    expect(invoke.mock.calls.filter(([c]) => c === 'sync_environment_library')).toHaveLength(1)
  })

  it('a failed sync is logged and retried at the next start', async () => {
    const storage = new MemoryStorage()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await firstStartupEnvironmentUpdate(fakeInvoke({}), storage, '/e')
    expect(warn).toHaveBeenCalledWith('首次自动更新环境库失败，下次启动将重试：', 'sync_environment_library 功能尚未提供')
    expect(storage.getItem(FIRST_UPDATE_KEY)).toBeNull()
  })
})

// App with the bridge mocked.
const bridge = vi.hoisted(() => ({ invoke: vi.fn(), commands: {} as Record<string, (args: Record<string, unknown>) => unknown> }))
vi.mock('../src/bridge', () => ({
  invoke: bridge.invoke,
  listen: vi.fn(async () => () => {}),
  emit: vi.fn(async () => {}),
  getAllWindows: vi.fn(async () => []),
}))

describe('App', () => {
  let wrapper: VueWrapper
  // Loaded once, before the tests: the first import transforms the whole page.
  beforeAll(async () => {
    await import('../src/App.vue')
  })
  beforeEach(() => {
    vi.useFakeTimers()
    localStorage.setItem(FIRST_UPDATE_KEY, 'done')
    testSettings({ dataRoot: '/d' })
    bridge.commands = {
      get_hardware_info: () => ({ cpu_name: 'AMD Ryzen 7 5800X 8-Core Processor', cpu_cores: 8, cpu_threads: 16, ram_total_gb: 31.9, gpus: [], disks: [] }),
      get_all_llama_cpp_installations: () => [],
      get_model_library: () => ({ models: [] }),
      get_custom_models: () => ({ models: [] }),
      get_auto_start: () => false,
    }
    bridge.invoke.mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => {
      const handler = bridge.commands[cmd]
      if (!handler) throw `${cmd} 功能尚未提供`
      return handler(args)
    })
  })
  afterEach(() => {
    wrapper?.unmount()
    vi.useRealTimers()
    localStorage.clear()
  })

  async function mountApp(pages?: PageEntry[], attachTo?: HTMLElement) {
    const { default: App } = await import('../src/App.vue')
    wrapper = mount(App, { global: { provide: pages ? { [PAGES_KEY as symbol]: pages } : {} }, attachTo })
    await flushPromises()
    return wrapper
  }
  const count = (cmd: string) => bridge.invoke.mock.calls.filter(([c]) => c === cmd).length
  const step = (i: number) => wrapper.findAll('.guide-step')[i]
  async function passTime(ms: number) {
    await vi.advanceTimersByTimeAsync(ms)
    await flushPromises()
  }

  it('runs the start-up jobs after 1.2 s and the readiness check 2.5 s later; the guide follows', async () => {
    await mountApp()
    expect(step(0).classes()).toContain('is-active')
    await passTime(1199)
    expect(count('get_hardware_info')).toBe(0)
    await passTime(1)
    expect(count('get_hardware_info')).toBe(1)
    expect(step(0).classes()).toContain('is-complete')
    expect(step(1).classes()).toContain('is-active')
    expect(wrapper.find('.hardware-value').text()).toBe('8 核 / 16 线程')
    expect(wrapper.find('.hardware-text').text()).toBe('Ryzen 7 5800X')
    await passTime(2499)
    expect(count('get_all_llama_cpp_installations')).toBe(0)
    bridge.commands.get_all_llama_cpp_installations = () => [{ executable: '/e/llama-server' }]
    bridge.commands.get_model_library = () => ({ models: [{ id: 'm', quantizations: [{ main: { id: 'q', filename: 'q.gguf' } }] }] })
    bridge.commands.model_resource_status = () => '/d/ModelHub/m/q.gguf'
    await passTime(1)
    expect(bridge.invoke).toHaveBeenCalledWith('get_all_llama_cpp_installations', { environmentsRoot: '/d/Environments' })
    expect(wrapper.find('.guide').exists()).toBe(false)
  })

  it('a complete guide stays hidden while the home page checks again', async () => {
    bridge.commands.get_all_llama_cpp_installations = () => [{ executable: '/e/llama-server' }]
    bridge.commands.get_custom_models = () => ({ models: [{ id: 'g', main_files: [{ id: 'f', filename: 'f.gguf' }] }] })
    bridge.commands.model_resource_status = () => '/d/ModelHub/g/f.gguf'
    await mountApp()
    await passTime(3700)
    expect(wrapper.find('.guide').exists()).toBe(false)
    const gate = deferred<unknown>()
    bridge.commands.get_model_library = () => gate.promise
    await wrapper.findAll('.sidebar-entry').find((b) => b.text() === '设置')!.trigger('click')
    await wrapper.findAll('.sidebar-entry').find((b) => b.text() === '首页')!.trigger('click')
    await flushPromises()
    expect(wrapper.find('.guide').exists()).toBe(false)
    gate.resolve({ models: [] })
    await flushPromises()
    expect(wrapper.find('.guide').exists()).toBe(false)
  })

  it('重新检测 leaves the focus on its step while it reads, and takes it back when the read failed', async () => {
    bridge.commands.get_hardware_info = () => {
      throw '没有权限'
    }
    await mountApp(undefined, document.body)
    await passTime(1200)
    const again = () => step(0).find<HTMLButtonElement>('.step-button')
    for (const outcome of ['failed', 'read'] as const) {
      const gate = deferred<unknown>()
      bridge.commands.get_hardware_info = () => gate.promise
      again().element.focus()
      await again().trigger('click')
      await flushPromises()
      expect(again().exists()).toBe(false)
      expect(document.activeElement).toBe(step(0).element)
      if (outcome === 'failed') gate.reject('没有权限')
      else gate.resolve({ cpu_name: 'x', cpu_cores: 8, cpu_threads: 16, ram_total_gb: 32, gpus: [], disks: [] })
      await flushPromises()
      await flushPromises()
      if (outcome === 'failed') expect(document.activeElement).toBe(again().element)
      else expect(document.activeElement).toBe(step(0).element)
      expect(document.activeElement).not.toBe(document.body)
    }
  })

  it('shows the readiness error under the guide', async () => {
    delete bridge.commands.get_all_llama_cpp_installations
    await mountApp()
    await passTime(3700)
    expect(wrapper.find('.guide-error').text()).toBe('检查推理引擎失败：get_all_llama_cpp_installations 功能尚未提供')
  })

  it('the sidebar reaches every page; returning home checks again, but not twice at once', async () => {
    await mountApp()
    for (const name of ['模型', '运行', '环境']) {
      await wrapper.findAll('.sidebar-entry').find((b) => b.text() === name)!.trigger('click')
      expect(wrapper.find('.sidebar-entry.active').text()).toBe(name)
      if (name === '模型') expect(wrapper.find('.model-page').exists()).toBe(true)
      else if (name === '环境') expect(wrapper.find('.env-page').exists()).toBe(true)
      else expect(wrapper.find('.run-page').exists()).toBe(true)
    }
    await wrapper.findAll('.sidebar-entry').find((b) => b.text() === '硬件')!.trigger('click')
    expect(wrapper.find('.overview-page h1').text()).toBe('硬件配置分析')
    await wrapper.findAll('.sidebar-entry').find((b) => b.text() === '监测')!.trigger('click')
    expect(wrapper.find('.monitor-page h1').text()).toBe('系统监测')
    await wrapper.findAll('.sidebar-entry').find((b) => b.text() === '设置')!.trigger('click')
    expect(wrapper.find('.settings-page').exists()).toBe(true)
    // Pages visited above (the Run page) read the installations themselves.
    bridge.invoke.mockClear()
    const gate = deferred<unknown[]>()
    bridge.commands.get_all_llama_cpp_installations = () => gate.promise
    await wrapper.findAll('.sidebar-entry').find((b) => b.text() === '首页')!.trigger('click')
    await wrapper.findAll('.sidebar-entry').find((b) => b.text() === '设置')!.trigger('click')
    await wrapper.findAll('.sidebar-entry').find((b) => b.text() === '首页')!.trigger('click')
    await flushPromises()
    expect(count('get_all_llama_cpp_installations')).toBe(1)
    expect(wrapper.find('.guide-note').text()).toBe('正在检查本地环境…')
    gate.resolve([])
    await flushPromises()
    expect(wrapper.find('.guide-note').exists()).toBe(false)
  })

  it('keeps kept-alive pages across visits and re-creates the others', async () => {
    const created: string[] = []
    const probe = (name: string) =>
      markRaw(
        defineComponent({
          props: ['initialTab', 'initialModelId', 'initialQuantizationId'],
          emits: ['launch', 'selectionApplied'],
          setup(props, { emit }) {
            created.push(name)
            return () =>
              h('div', { class: `probe-${name}` }, [
                JSON.stringify(props),
                h('button', { class: 'launch', onClick: () => emit('launch', 'qwen') }),
                h('button', { class: 'applied', onClick: () => emit('selectionApplied') }),
              ])
          },
        }),
      )
    const pages = defaultPages().map((p) =>
      p.name === '模型' || p.name === '运行' ? { ...p, component: probe(p.name) } : p,
    )
    await mountApp(pages)
    const open = async (name: string) => {
      await wrapper.findAll('.sidebar-entry').find((b) => b.text() === name)!.trigger('click')
      await flushPromises()
    }
    await open('模型')
    expect(wrapper.find('.probe-模型').text()).toContain('"initialTab":"custom"')
    await wrapper.get('.probe-模型 .launch').trigger('click')
    await flushPromises()
    expect(wrapper.find('.probe-运行').text()).toContain('"initialModelId":"qwen","initialQuantizationId":""')
    await wrapper.get('.probe-运行 .applied').trigger('click')
    await open('模型')
    await open('运行')
    expect(wrapper.find('.probe-运行').text()).toContain('"initialModelId":"","initialQuantizationId":""')
    expect(created).toEqual(['模型', '运行', '运行'])
    // The home card "精选模型" asks for the featured tab.
    await open('首页')
    await wrapper.findAll('.quick-card')[2].trigger('click')
    await flushPromises()
    expect(wrapper.find('.probe-模型').text()).toContain('"initialTab":"official"')
  })

  it('collapses the sidebar; the account entry opens the login dialog', async () => {
    await mountApp()
    expect(wrapper.get('.account-entry').text()).toBe('登录 / 注册登录后享更多权益')
    await wrapper.get('.account-entry').trigger('click')
    expect(wrapper.get('.login-dialog h2').text()).toBe('欢迎使用 Kembry')
    expect(wrapper.find('.sidebar-entry.active').text()).toBe('首页')
    const toggle = wrapper.get('.sidebar-toggle')
    expect(toggle.attributes('aria-label')).toBe('收起侧边栏')
    await toggle.trigger('click')
    expect(wrapper.find('.app-shell').classes()).toContain('sidebar-collapsed')
    expect(toggle.attributes('aria-label')).toBe('展开侧边栏')
  })
})

