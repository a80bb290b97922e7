import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import SettingsPage from '../src/pages/settings/SettingsPage.vue'
import { LATEST_STATUS_MS, SAVED_BADGE_MS, UPDATE_ANSWER_LIMIT_MS } from '../src/pages/settings/timing'
import type { SettingsStore } from '../src/settings/store'
import { deferred, LINUX, testSettings, WINDOWS } from './helpers'

const bridge = vi.hoisted(() => ({
  invoke: vi.fn(),
  listen: vi.fn(),
  emit: vi.fn(),
  getAllWindows: vi.fn(),
  handlers: new Map<string, (e: { payload: unknown }) => void>(),
}))
vi.mock('../src/bridge', () => ({
  invoke: bridge.invoke,
  listen: bridge.listen,
  emit: bridge.emit,
  getAllWindows: bridge.getAllWindows,
}))

type Handler = (args: Record<string, unknown>) => unknown
let commands: Record<string, Handler>
let store: SettingsStore
let wrapper: VueWrapper

function paths(root: string, sep = '/') {
  return { root, model: `${root}${sep}ModelHub`, models: `${root}${sep}ModelHub`, output: `${root}${sep}MyOutputs`, environments: `${root}${sep}Environments` }
}

async function mountPage(stored?: Record<string, unknown>, rules = LINUX) {
  store = testSettings(stored, rules).store
  wrapper = mount(SettingsPage, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

function calls(name: string) {
  return bridge.invoke.mock.calls.filter(([cmd]) => cmd === name).map(([, args]) => args)
}

beforeEach(() => {
  commands = {
    get_auto_start: () => false,
    ensure_data_directories: ({ rootPath }) => paths(String(rootPath)),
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
  bridge.emit.mockResolvedValue(undefined)
  bridge.getAllWindows.mockResolvedValue([{ label: 'main' }, { label: 'updater' }])
})
afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
})

const rootInput = () => wrapper.get<HTMLInputElement>('#settings-data-root')
const folderError = () => wrapper.find('.folder-error').text()

describe('the data root field', () => {
  it('keeps typing as a draft; Enter creates the folders and only then changes the settings', async () => {
    await mountPage({ dataRoot: '/data/old', outputPath: '/data/old/MyOutputs' })
    await rootInput().setValue('/data/ne')
    expect(store.settings.dataRoot).toBe('/data/old')
    expect(store.settings.modelPath).toBe('/data/old/ModelHub')
    await rootInput().setValue('  /data/new  ')
    await rootInput().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(calls('ensure_data_directories')).toEqual([{ rootPath: '/data/new' }])
    expect(store.settings).toMatchObject({
      dataRoot: '/data/new',
      modelPath: '/data/new/ModelHub',
      modelFilesPath: '/data/new/ModelHub',
      environmentPath: '/data/new/Environments',
      outputPath: '/data/new/MyOutputs',
    })
    expect(rootInput().element.value).toBe('/data/new')
  })

  it('a failed root is never saved: the error shows and the field keeps the text', async () => {
    await mountPage({ dataRoot: '/data/old' })
    commands.ensure_data_directories = () => {
      throw '请输入绝对路径，例如 /data/Kembry-Data'
    }
    await rootInput().setValue('relative/dir')
    await rootInput().trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(folderError()).toBe('创建数据目录失败：请输入绝对路径，例如 /data/Kembry-Data')
    expect(store.settings.dataRoot).toBe('/data/old')
    expect(rootInput().element.value).toBe('relative/dir')
  })

  it('leaving the field applies a changed root once; an unchanged or blank one is left alone', async () => {
    await mountPage({ dataRoot: '/data/old' })
    await rootInput().trigger('blur')
    await rootInput().setValue('   ')
    await rootInput().trigger('keydown', { key: 'Enter' })
    await rootInput().trigger('blur')
    await flushPromises()
    expect(calls('ensure_data_directories')).toEqual([])
    expect(wrapper.find('.folder-error').exists()).toBe(false)
    await rootInput().setValue('/data/typed')
    await rootInput().trigger('blur')
    await flushPromises()
    expect(calls('ensure_data_directories')).toEqual([{ rootPath: '/data/typed' }])
    expect(store.settings.dataRoot).toBe('/data/typed')
  })

  it.each([
    ['follows from the old root', { dataRoot: '/data/old', outputPath: '/data/old/MyOutputs' }, LINUX, '/data/picked/MyOutputs'],
    ['follows when empty', { dataRoot: '/data/old', outputPath: '' }, LINUX, '/data/picked/MyOutputs'],
    ['stays elsewhere', { dataRoot: '/data/old', outputPath: '/art' }, LINUX, '/art'],
    ['stays when only the letter case matches on Linux', { dataRoot: '/data/old', outputPath: '/data/old/myoutputs' }, LINUX, '/data/old/myoutputs'],
    ['follows in any letter case on Windows', { dataRoot: 'D:\\Old', outputPath: 'd:\\old\\myoutputs' }, WINDOWS, 'E:\\Picked\\MyOutputs'],
  ])('a picked root: the output folder %s', async (_, stored, rules, output) => {
    const picked = rules === WINDOWS ? 'E:\\Picked' : '/data/picked'
    commands.select_folder = () => picked
    commands.ensure_data_directories = ({ rootPath }) => paths(String(rootPath), rules.separator)
    await mountPage(stored, rules)
    await wrapper.get('.folder-button').trigger('click')
    await flushPromises()
    expect(store.settings.dataRoot).toBe(picked)
    expect(store.settings.outputPath).toBe(output)
  })

  it('a closed picker changes nothing; a failed one says so', async () => {
    commands.select_folder = () => null
    await mountPage({ dataRoot: '/data/old' })
    await wrapper.get('.folder-button').trigger('click')
    await flushPromises()
    expect(calls('ensure_data_directories')).toEqual([])
    commands.select_folder = () => {
      throw '无法打开文件夹选择窗口：没有图形界面'
    }
    await wrapper.get('.folder-button').trigger('click')
    await flushPromises()
    expect(folderError()).toBe('选择文件夹失败：无法打开文件夹选择窗口：没有图形界面')
  })

  it('the output folder button takes the folder the core made', async () => {
    commands.select_folder = () => '/media/usb/works '
    commands.ensure_storage_directory = ({ path }) => String(path).trim()
    await mountPage()
    await wrapper.get('.square-button').trigger('click')
    await flushPromises()
    expect(store.settings.outputPath).toBe('/media/usb/works')
    commands.ensure_storage_directory = () => {
      throw '创建存储目录失败：Permission denied (os error 13)'
    }
    await wrapper.get('.square-button').trigger('click')
    await flushPromises()
    expect(folderError()).toBe('设置子目录失败：创建存储目录失败：Permission denied (os error 13)')
  })
})

describe('start with the system', () => {
  it('shows the stored state and ignores a second click while the first runs', async () => {
    const pending = deferred<null>()
    commands.get_auto_start = () => true
    commands.set_auto_start = () => pending.promise
    await mountPage()
    const toggle = wrapper.get('[role="switch"]')
    expect(toggle.attributes('aria-checked')).toBe('true')
    await toggle.trigger('click')
    await toggle.trigger('click')
    pending.resolve(null)
    await flushPromises()
    expect(calls('set_auto_start')).toEqual([{ enabled: false }])
    expect(toggle.attributes('aria-checked')).toBe('false')
  })

  it('a failure replaces the description and keeps the state', async () => {
    commands.set_auto_start = () => {
      throw '写入自启动文件失败'
    }
    await mountPage()
    await wrapper.get('[role="switch"]').trigger('click')
    await flushPromises()
    expect(store.settings.autoStart).toBe(false)
    expect(wrapper.find('.row-error').text()).toBe('设置开机启动失败：写入自启动文件失败')
  })
})

describe('the saved badge', () => {
  it('stays until 1,800 ms after the last of several changes', async () => {
    await mountPage()
    vi.useFakeTimers()
    for (const theme of ['dark', 'system', 'light']) {
      store.settings.theme = theme
      await flushPromises()
      vi.advanceTimersByTime(700)
    }
    expect(wrapper.find('.saved-badge').exists()).toBe(true)
    vi.advanceTimersByTime(SAVED_BADGE_MS - 700 - 1)
    await flushPromises()
    expect(wrapper.find('.saved-badge').exists()).toBe(true)
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(wrapper.find('.saved-badge').exists()).toBe(false)
  })
})

describe('the update check', () => {
  const status = () => wrapper.find('.update-status')
  const button = () => wrapper.get('.update-button')
  const answer = (payload: unknown) => bridge.handlers.get('kembry://update-check-result')!({ payload })

  it('asks the update window and shows "latest" for 3,000 ms', async () => {
    await mountPage()
    vi.useFakeTimers()
    await button().trigger('click')
    await flushPromises()
    expect(bridge.emit).toHaveBeenCalledWith('kembry://check-updates', { manual: true })
    expect(button().text()).toBe('检查中…')
    expect(status().text()).toBe('正在检查更新…')
    answer({ status: 'latest' })
    await flushPromises()
    expect(status().text()).toBe('✓ 已经是最新版！')
    vi.advanceTimersByTime(LATEST_STATUS_MS)
    await flushPromises()
    expect(status().exists()).toBe(false)
  })

  it.each([
    [{ status: 'error', message: '检查更新失败：网络不可用' }, '检查更新失败：网络不可用'],
    [{ status: 'error', message: '' }, '检查更新失败，请稍后重试。'],
    [{ status: 'error' }, '检查更新失败，请稍后重试。'],
  ])('an error answer %j shows %s', async (payload, text) => {
    await mountPage()
    await button().trigger('click')
    await flushPromises()
    answer(payload)
    await flushPromises()
    expect(status().text()).toBe(text)
    expect(status().attributes('title')).toBe(text)
    expect(button().text()).toBe('检查更新')
  })

  it('says so when there is no update window', async () => {
    bridge.getAllWindows.mockResolvedValue([{ label: 'main' }])
    await mountPage()
    await button().trigger('click')
    await flushPromises()
    expect(bridge.emit).not.toHaveBeenCalled()
    expect(status().text()).toBe('无法检查更新：Error: 更新服务尚未初始化，请重启 Kembry 后重试。')
  })

  it('gives up with an error after 60 s without an answer; a second click meanwhile is ignored', async () => {
    await mountPage()
    vi.useFakeTimers()
    await button().trigger('click')
    await flushPromises()
    await button().trigger('click')
    await flushPromises()
    expect(bridge.emit).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(UPDATE_ANSWER_LIMIT_MS - 1)
    await flushPromises()
    expect(button().text()).toBe('检查中…')
    vi.advanceTimersByTime(1)
    await flushPromises()
    expect(status().text()).toBe('检查更新超时：更新服务没有响应，请稍后重试。')
    expect(button().text()).toBe('检查更新')
  })

  it('stops listening when the page is left', async () => {
    await mountPage()
    expect(bridge.handlers.has('kembry://update-check-result')).toBe(true)
    wrapper.unmount()
    expect(bridge.handlers.has('kembry://update-check-result')).toBe(false)
  })
})

describe('display', () => {
  it('shows paths as text in code elements and the version of the build', async () => {
    await mountPage({ dataRoot: '/data/<img src=x>' })
    const codes = wrapper.findAll('code').map((c) => c.text())
    expect(codes).toEqual(['/data/<img src=x>/ModelHub', '/data/<img src=x>/Environments', '/home/ada/Kembry-Data/MyOutputs'])
    expect(wrapper.find('code img').exists()).toBe(false)
    expect(wrapper.find('.about-text').text()).toContain(`版本 ${__KEMBRY_VERSION__}`)
  })
})
