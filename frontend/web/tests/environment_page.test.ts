import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import EnvironmentPage from '../src/pages/environment/EnvironmentPage.vue'
import { answerConfirm, confirmState } from '../src/shell/confirm'
import { settingsStore } from '../src/settings/store'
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
const ROOT = '/data/Environments'

const official = (version: string) => ({
  id: 'llama.cpp',
  name: 'llama.cpp',
  description: '',
  version,
  variant: 'cpu',
  path: `${ROOT}/llama.cpp`,
  executable: `${ROOT}/llama.cpp/llama-server`,
  installed_at: '',
  asset: '',
})
const recommendation = { tag: 'b4589', recommended_url: 'https://github.com/o/r/releases/download/b4589/a.zip', recommended_asset: 'a.zip', recommended_variant: 'cpu-x64' }
const special = (extra: Record<string, unknown> = {}) => ({
  id: 'cuda13',
  name: 'CUDA 13 专属版',
  description: '高性能',
  tag: 'b7000',
  html_url: 'https://github.com/o/r/releases/tag/b7000',
  recommended_variant: 'cuda-13',
  hardware_summary: '',
  size_bytes: 2097152,
  assets: [{ name: 'x.zip', url: 'https://github.com/o/r/x.zip', size_bytes: 1, role: 'main' }],
  cloud_download_url: '',
  ...extra,
})

function calls(name: string) {
  return bridge.invoke.mock.calls.filter(([cmd]) => cmd === name).map(([, args]) => args)
}

async function mountPage(environmentPath = ROOT) {
  const { storage } = testSettings({ dataRoot: '/data' })
  const store = settingsStore()
  store.settings.environmentPath = environmentPath
  wrapper = mount(EnvironmentPage, { attachTo: document.body })
  // The page opens after its first paint, two animation frames; frames asked for now run after
  // the page's.
  await new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())))
  await flushPromises()
  return storage
}

const button = (card: string, text: string) =>
  wrapper
    .findAll(`${card} button`)
    .find((b) => b.text().includes(text))!

beforeEach(() => {
  localStorage.clear()
  commands = {
    get_cached_environment_library: () => ({}),
    get_all_llama_cpp_installations: () => [],
    get_cached_special_llama_releases: () => [],
    get_cached_transformers_environments: () => [],
    get_environment_cloud_links: () => ({ official_cloud_download_url: '' }),
  }
  bridge.invoke.mockReset()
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
  bridge.openUrl.mockReset()
  bridge.openUrl.mockResolvedValue(undefined)
})
afterEach(() => {
  wrapper?.unmount()
  if (confirmState.open) answerConfirm(false)
})

describe('opening', () => {
  it('syncs the library when no cache exists, loads the lists and shows the stored recommendation', async () => {
    commands.get_cached_environment_library = () => {
      throw '没有缓存'
    }
    commands.sync_environment_library = () => {
      throw '网络不可用'
    }
    localStorage.setItem(`kembry.environment.release-check:${ROOT}`, JSON.stringify(recommendation))
    commands.get_all_llama_cpp_installations = () => [official('b4500')]
    await mountPage()
    expect(calls('sync_environment_library')).toEqual([{ environmentsRoot: ROOT }])
    expect(wrapper.find('.page-message').text()).toBe('首次同步环境库失败：网络不可用')
    expect(wrapper.find('.official-card .engine-desc').text()).toBe('通用 GGUF 模型推理引擎 · 当前使用版本：b4500')
    // Not checked online yet: plain "installed", but the stored recommendation can still be installed.
    const install = button('.official-card', '已安装')
    expect(install.text()).toBe('已安装')
    expect(install.attributes('disabled')).toBeUndefined()
    expect([...bridge.handlers.keys()].sort()).toEqual(
      ['custom-llama-import-progress', 'llama-install-progress', 'special-llama-install-progress', 'transformers-install-progress'].sort(),
    )
    wrapper.unmount()
    expect(bridge.handlers.size).toBe(0)
  })

  it('without a root: the list line, disabled buttons, no library calls', async () => {
    await mountPage('')
    expect(wrapper.find('.list-message').text()).toBe('尚未配置环境目录，请先在设置中检查存储位置。')
    expect(button('.env-header', '添加专属').attributes('disabled')).toBeDefined()
    expect(button('.official-card', '立即安装').attributes('disabled')).toBeDefined()
    expect(button('.official-card', '导入环境包').attributes('disabled')).toBeDefined()
    await button('.env-header', '检查更新').trigger('click')
    await flushPromises()
    expect(calls('sync_environment_library')).toEqual([])
    expect(calls('get_all_llama_cpp_installations')).toEqual([])
  })

  it('hides cloud links that are not https', async () => {
    commands.get_environment_cloud_links = () => ({ official_cloud_download_url: 'http://pan.example/1' })
    await mountPage()
    expect(wrapper.find('.official-card .cloud-btn').exists()).toBe(false)
  })
})

describe('library update', () => {
  it('a failed sync still refreshes everything; a failed release check then shows its own line', async () => {
    commands.sync_environment_library = () => {
      throw '服务器错误'
    }
    commands.get_llama_cpp_release = () => recommendation
    commands.get_special_llama_releases = () => [special()]
    commands.get_transformers_environments = () => []
    await mountPage()
    await button('.env-header', '检查更新').trigger('click')
    await flushPromises()
    expect(wrapper.find('.page-message').text()).toBe('更新环境库失败，继续使用本地缓存：服务器错误')
    expect(calls('get_all_llama_cpp_installations')).toHaveLength(2)
    expect(calls('get_environment_cloud_links')).toHaveLength(1)
    expect(JSON.parse(localStorage.getItem(`kembry.environment.special-release-check:${ROOT}`)!)[0].id).toBe('cuda13')
    expect(JSON.parse(localStorage.getItem(`kembry.environment.release-check:${ROOT}`)!).tag).toBe('b4589')

    commands.get_llama_cpp_release = () => {
      throw 'GitHub 503'
    }
    await button('.env-header', '检查更新').trigger('click')
    await flushPromises()
    expect(wrapper.find('.page-message').text()).toBe('本次无法检查 GitHub 最新版本，继续使用上次缓存：GitHub 503')
  })

  it('after an online check a newer installed build counts as up to date; an older one offers the update', async () => {
    commands.sync_environment_library = () => ({})
    commands.get_llama_cpp_release = () => recommendation
    commands.get_special_llama_releases = () => []
    commands.get_transformers_environments = () => []
    commands.get_all_llama_cpp_installations = () => [official('b4600')]
    await mountPage()
    await button('.env-header', '检查更新').trigger('click')
    await flushPromises()
    const install = wrapper.find('.official-card .top-install-btn')
    expect(install.text()).toBe('已安装 · 最新版')
    expect(install.attributes('disabled')).toBeDefined()
    commands.get_all_llama_cpp_installations = () => [official('b4500')]
    await button('.env-header', '检查更新').trigger('click')
    await flushPromises()
    expect(wrapper.find('.official-card .top-install-btn').text()).toBe('下载更新')
  })
})

describe('official install', () => {
  it('checks the release first, installs with progress and reloads; the record returns to rest', async () => {
    commands.get_llama_cpp_release = () => recommendation
    const gate = deferred<unknown>()
    commands.install_llama_cpp = () => gate.promise
    await mountPage()
    await button('.official-card', '立即安装').trigger('click')
    await flushPromises()
    expect(calls('install_llama_cpp')).toEqual([{ assetUrl: recommendation.recommended_url, assetName: 'a.zip', version: 'b4589', installRoot: ROOT }])
    expect(wrapper.find('.official-card .progress-head').text()).toContain('准备下载…')
    bridge.handlers.get('llama-install-progress')!({ payload: { percent: 42, downloaded: 1048576, total: 2097152, bytes_per_second: 2048, message: '正在下载' } })
    await flushPromises()
    expect(wrapper.find('.official-card .progress-head').text()).toBe('正在下载42%')
    expect(wrapper.find('.official-card .progress-meta').text()).toBe('1.0 / 2.0 MB · 2 KB/s')
    expect(button('.env-header', '添加专属').attributes('disabled')).toBeDefined()
    commands.get_all_llama_cpp_installations = () => [official('b4589')]
    gate.resolve({})
    await flushPromises()
    expect(wrapper.find('.official-card .progress-area').exists()).toBe(false)
    expect(wrapper.find('.official-card .engine-desc').text()).toContain('当前使用版本：b4589')
  })

  it('shows the install failure', async () => {
    localStorage.setItem(`kembry.environment.release-check:${ROOT}`, JSON.stringify(recommendation))
    commands.install_llama_cpp = () => {
      throw '下载失败：HTTP 404'
    }
    await mountPage()
    await button('.official-card', '立即安装').trigger('click')
    await flushPromises()
    expect(calls('get_llama_cpp_release')).toEqual([])
    expect(wrapper.find('.page-message').text()).toBe('安装失败：下载失败：HTTP 404')
  })
})

describe('dedicated environments', () => {
  it('a cached item without assets runs the check first; with the network down no install starts', async () => {
    commands.get_cached_special_llama_releases = () => [special({ assets: [], tag: '' })]
    commands.get_special_llama_releases = () => {
      throw '连接失败'
    }
    await mountPage()
    await button('.special-card', '立即安装').trigger('click')
    await flushPromises()
    expect(calls('install_special_llama_cpp')).toEqual([])
    expect(wrapper.find('.special-message').text()).toBe('暂时无法检查专属环境版本，继续使用本地缓存：连接失败')
  })

  it('installs with the item fields and shows the new version even when the reload lags', async () => {
    commands.get_cached_special_llama_releases = () => [special()]
    localStorage.setItem(`kembry.environment.special-release-check:${ROOT}`, JSON.stringify([special()]))
    commands.install_special_llama_cpp = () => ({ path: `${ROOT}/cuda13`, version: '', executable: `${ROOT}/cuda13/llama-server` })
    commands.get_special_llama_releases = () => [special()]
    await mountPage()
    await button('.special-card', '立即安装').trigger('click')
    await flushPromises()
    expect(calls('install_special_llama_cpp')).toEqual([
      {
        environmentId: 'cuda13',
        environmentName: 'CUDA 13 专属版',
        sourceUrl: 'https://github.com/o/r/releases/tag/b7000',
        recommendedVariant: 'cuda-13',
        version: 'b7000',
        assets: special().assets,
        installRoot: ROOT,
      },
    ])
    expect(wrapper.find('.special-card .installed-meta').text()).toBe('安装目录：cuda13已安装版本：b7000')
    const install = wrapper.find('.special-card .top-install-btn')
    expect(install.text()).toBe('已安装 · 最新版')
    expect(install.attributes('disabled')).toBeDefined()
  })
})

describe('imports and custom environments', () => {
  it('a closed file dialog shows nothing', async () => {
    commands.import_llama_environment = () => {
      throw '已取消导入。'
    }
    await mountPage()
    await button('.official-card', '导入环境包').trigger('click')
    await flushPromises()
    expect(calls('import_llama_environment')).toEqual([
      { environmentId: 'llama.cpp', environmentName: 'llama.cpp 通用版', version: '', recommendedVariant: '', installRoot: ROOT },
    ])
    expect(wrapper.find('.error-line').exists()).toBe(false)
  })

  it('an empty selection is reported, unlike a cancel', async () => {
    commands.import_llama_environment = () => {
      throw '没有选择环境 ZIP 文件。'
    }
    await mountPage()
    await button('.official-card', '导入环境包').trigger('click')
    await flushPromises()
    expect(wrapper.find('.official-card .error-line').text()).toBe('导入环境包失败：没有选择环境 ZIP 文件。')
  })

  it('a dedicated import passes the tag and build only when they are real, never a placeholder', async () => {
    commands.import_llama_environment = () => ({ path: `${ROOT}/cuda13`, version: 'b1', executable: '' })
    // The cached card before any online check, then a fallback card, then a real release.
    commands.get_cached_special_llama_releases = () => [
      special({ tag: '正在检查版本', recommended_variant: '版本检查中', assets: [] }),
      special({ id: 'fallback', tag: '等待导入', recommended_variant: '手动导入环境包', assets: [] }),
      special({ id: 'real', tag: 'v1.0+cu124', recommended_variant: 'NVIDIA CUDA 12.4' }),
    ]
    await mountPage()
    for (const card of wrapper.findAll('.special-card')) {
      await card.findAll('button').find((b) => b.text().includes('导入环境包'))!.trigger('click')
      await flushPromises()
    }
    expect(calls('import_llama_environment').map((a) => [a.environmentId, a.version, a.recommendedVariant])).toEqual([
      ['cuda13', '', ''],
      ['fallback', '', ''],
      ['real', 'v1.0+cu124', 'NVIDIA CUDA 12.4'],
    ])
  })

  it('a dedicated card never imports into the official slot', async () => {
    commands.get_cached_special_llama_releases = () => [special({ id: 'LLAMA.CPP', assets: [] })]
    commands.import_llama_environment = () => ({ path: '', version: '', executable: '' })
    await mountPage()
    await button('.special-card', '导入环境包').trigger('click')
    await flushPromises()
    expect(calls('import_llama_environment')).toEqual([])
    expect(wrapper.find('.official-card .error-line').text()).toBe(
      '导入环境包失败：专属环境的解压后目录名无效，且不能与官方 llama.cpp 目录冲突。',
    )
  })

  it('deploys a custom environment from the dialog and lists it even when the reload fails', async () => {
    commands.import_custom_llama_environment = () => {
      commands.get_all_llama_cpp_installations = () => {
        throw '目录不可读'
      }
      return { path: `${ROOT}/custom-abc/`, version: '', executable: `${ROOT}/custom-abc/llama-server` }
    }
    await mountPage()
    await button('.env-header', '添加专属').trigger('click')
    const deploy = () => wrapper.find('.custom-modal .deploy-btn')
    await wrapper.find('#custom-env-name').setValue('   ')
    expect(deploy().attributes('disabled')).toBeDefined()
    expect(wrapper.find('#custom-env-name').attributes('maxlength')).toBe('60')
    await wrapper.find('#custom-env-name').setValue('  我的环境 ')
    await wrapper.find('#custom-env-description').setValue('')
    await deploy().trigger('click')
    await flushPromises()
    expect(calls('import_custom_llama_environment')).toEqual([{ environmentName: '我的环境', description: '', installRoot: ROOT }])
    expect(wrapper.find('.custom-modal').exists()).toBe(false)
    expect(wrapper.find('.custom-card .engine-desc').text()).toBe('用户导入的 llama.cpp 专属环境 · 用户自定义 · 自定义导入')
    expect(wrapper.find('.custom-card .installed-meta').text()).toBe('安装目录：custom-abc版本：自定义导入')
    expect(wrapper.find('.list-message').text()).toBe('读取本地环境失败：目录不可读')
  })

  it('deletes a custom environment only after confirmation', async () => {
    const custom = { ...official('b1'), id: 'Custom-abc', name: '我的环境', description: '快' }
    let listed = [custom]
    commands.get_all_llama_cpp_installations = () => listed
    commands.delete_custom_llama_environment = () => {
      listed = []
      return null
    }
    await mountPage()
    await button('.custom-card', '删除').trigger('click')
    expect(confirmState.options.message).toBe('确定删除“我的环境”吗？\n\n这将永久删除该环境及其文件夹，无法恢复。')
    answerConfirm(false)
    await flushPromises()
    expect(calls('delete_custom_llama_environment')).toEqual([])
    await button('.custom-card', '删除').trigger('click')
    answerConfirm(true)
    await flushPromises()
    expect(calls('delete_custom_llama_environment')).toEqual([{ environmentsRoot: ROOT, environmentId: 'Custom-abc' }])
    expect(wrapper.find('.custom-card').exists()).toBe(false)
    expect(wrapper.find('.loading-line').text()).toBe('当前没有可用的专属环境。')
  })
})

describe('Transformers environments', () => {
  const tf = {
    id: 'transformers-dev',
    name: 'Transformers 开发版',
    kind: 'development',
    installed: true,
    path: `${ROOT}/transformers/instances/dev`,
    transformers_version: '4.58.0.dev0',
    torch_version: '2.8.0',
    cuda_available: true,
    detail: '',
    latest_version: 'abcdef0123456',
    update_available: false,
  }

  it('keeps an up-to-date environment disabled; an update found online reinstalls with progress', async () => {
    commands.get_cached_transformers_environments = () => [tf]
    await mountPage()
    const button = () => wrapper.find('.transformers-card .top-install-btn')
    expect(button().text()).toBe('已安装')
    expect(button().attributes('disabled')).toBeDefined()
    expect(wrapper.find('.transformers-card .engine-desc').text()).toContain('最新版本 abcdef0')

    commands.sync_environment_library = () => ({})
    commands.get_llama_cpp_release = () => recommendation
    commands.get_special_llama_releases = () => []
    commands.get_transformers_environments = () => [{ ...tf, update_available: true }]
    await wrapper.find('.refresh-btn').trigger('click')
    await flushPromises()
    expect(button().text()).toBe('下载更新')
    const gate = deferred<unknown>()
    commands.install_transformers_environment = () => gate.promise
    await button().trigger('click')
    await flushPromises()
    expect(button().text()).toBe('正在更新…')
    expect(wrapper.find('.transformers-card .progress-head').text()).toBe('准备更新环境…0%')
    bridge.handlers.get('transformers-install-progress')!({ payload: { percent: 30, message: '正在安装依赖' } })
    await flushPromises()
    expect(wrapper.find('.transformers-card .progress-head').text()).toBe('正在安装依赖30%')
    gate.reject('pip 失败')
    await flushPromises()
    expect(wrapper.find('.transformers-message').text()).toBe('安装 Transformers 环境失败：pip 失败')
    expect(wrapper.find('.transformers-card .progress-area').exists()).toBe(false)
  })
})

describe('custom deployment failures', () => {
  it('are shown inside the open dialog, not behind it, and leave with it', async () => {
    commands.import_custom_llama_environment = () => {
      throw '压缩包中没有 llama-server'
    }
    await mountPage()
    await button('.env-header', '添加专属').trigger('click')
    await wrapper.find('#custom-env-name').setValue('我的环境')
    await wrapper.find('.custom-modal .deploy-btn').trigger('click')
    await flushPromises()
    expect(wrapper.find('.custom-modal .custom-message').text()).toBe('导入专属环境失败：压缩包中没有 llama-server')
    expect(wrapper.find('.page-message').exists()).toBe(false)
    await wrapper.find('.custom-modal-close').trigger('click')
    await button('.env-header', '添加专属').trigger('click')
    expect(wrapper.find('.custom-modal .custom-message').exists()).toBe(false)
  })
})
