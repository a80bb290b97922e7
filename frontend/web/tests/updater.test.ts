import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { DownloadEvent, UpdateInfo } from '../src/bridge'
import { DISCONNECTED } from '../src/bridge_texts'
import { formatUpdateSize } from '../src/updater/format'
import { createUpdateFlow, RESULT_EVENT, type UpdateFlowDeps } from '../src/updater/update_flow'
import { deferred, testSettings } from './helpers'

const MIB = 1024 * 1024

describe('format_update_size', () => {
  it.each([
    [0, '0 MB'],
    [-5, '0 MB'],
    [NaN, '0 MB'],
    [Infinity, '0 MB'],
    [1, '0 KB'],
    [511, '0 KB'],
    [512, '1 KB'],
    [512 * 1024, '512 KB'],
    [1535, '1 KB'],
    [1536, '2 KB'],
    [MIB - 1, '1024 KB'],
    [MIB, '1.0 MB'],
    [12.5 * MIB, '12.5 MB'],
    [200 * MIB, '200.0 MB'],
  ])('%s bytes is %s', (bytes, text) => {
    expect(formatUpdateSize(bytes)).toBe(text)
  })
})

const update: UpdateInfo = { version: '0.2.0', body: '修复问题', date: '2025-06-01T00:00:00Z', currentVersion: '0.1.4', rawJson: {} }

function fakeDeps(overrides: Partial<UpdateFlowDeps> = {}) {
  const deps = {
    check: vi.fn(async (): Promise<UpdateInfo | null> => null),
    downloadAndInstall: vi.fn(async (_: (e: DownloadEvent) => void) => {}),
    relaunch: vi.fn(async () => {}),
    emit: vi.fn(async () => {}),
    show: vi.fn(async () => {}),
    setFocus: vi.fn(async () => {}),
    hide: vi.fn(async () => {}),
    ...overrides,
  }
  return deps
}

describe('checking', () => {
  it('an automatic check without an update neither shows the window nor tells anyone', async () => {
    const deps = fakeDeps()
    const flow = createUpdateFlow(deps)
    await flow.checkForUpdate(false)
    expect(deps.show).not.toHaveBeenCalled()
    expect(deps.emit).not.toHaveBeenCalled()
    expect(flow.state).toMatchObject({ checking: false, update: null, error: '' })
  })

  it('a manual check without an update answers "latest" and leaves the window hidden', async () => {
    const deps = fakeDeps()
    await createUpdateFlow(deps).checkForUpdate(true)
    expect(deps.emit).toHaveBeenCalledWith(RESULT_EVENT, { status: 'latest' })
    expect(deps.show).not.toHaveBeenCalled()
  })

  it('a manual check that finds one shows and focuses the window, then answers "available"', async () => {
    const order: string[] = []
    const deps = fakeDeps({
      check: vi.fn(async () => update),
      show: vi.fn(async () => void order.push('show')),
      setFocus: vi.fn(async () => void order.push('focus')),
      emit: vi.fn(async (_e: string, p: unknown) => void order.push(JSON.stringify(p))),
    })
    const flow = createUpdateFlow(deps)
    await flow.checkForUpdate(true)
    expect(order).toEqual(['show', 'focus', '{"status":"available"}'])
    expect(flow.state.update).toEqual(update)
  })

  it('a failed check keeps the error; a manual one sends the same text back', async () => {
    const deps = fakeDeps({ check: vi.fn(async () => Promise.reject('连接超时')) })
    const flow = createUpdateFlow(deps)
    await flow.checkForUpdate(true)
    expect(flow.state.error).toBe('检查更新失败：连接超时')
    expect(deps.emit).toHaveBeenCalledWith(RESULT_EVENT, { status: 'error', message: '检查更新失败：连接超时' })
  })

  it('drops the result of an older check that ends after a newer one', async () => {
    const first = deferred<UpdateInfo | null>()
    const second = deferred<UpdateInfo | null>()
    const check = vi.fn().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise)
    const deps = fakeDeps({ check })
    const flow = createUpdateFlow(deps)
    const a = flow.checkForUpdate(true)
    const b = flow.checkForUpdate(false)
    second.resolve(null)
    await b
    expect(flow.state.checking).toBe(false)
    first.resolve(update)
    await a
    expect(flow.state.update).toBeNull()
    expect(deps.show).not.toHaveBeenCalled()
    // The manual request is still answered, once, by the check that counted.
    expect(deps.emit.mock.calls).toEqual([[RESULT_EVENT, { status: 'latest' }]])
  })
})

describe('installing', () => {
  async function ready(downloadAndInstall: UpdateFlowDeps['downloadAndInstall'], extra: Partial<UpdateFlowDeps> = {}) {
    const deps = fakeDeps({ check: vi.fn(async () => update), downloadAndInstall, ...extra })
    const flow = createUpdateFlow(deps)
    await flow.checkForUpdate(false)
    return { deps, flow }
  }

  it('without a known total shows 0 % and the received size until the finish', async () => {
    const seen: [number, number][] = []
    const { flow, deps } = await ready(async (on) => {
      on({ event: 'Started', data: {} })
      on({ event: 'Progress', data: { chunkLength: 3 * MIB } })
      seen.push([flow.state.percent, flow.state.downloaded])
      on({ event: 'Finished' })
      seen.push([flow.state.percent, flow.state.downloaded])
    })
    await flow.installUpdate()
    expect(seen).toEqual([
      [0, 3 * MIB],
      [100, 3 * MIB],
    ])
    expect(flow.state.total).toBe(0)
    expect(deps.relaunch).toHaveBeenCalledTimes(1)
  })

  it('never shows 100 % before the finish, even with every byte counted', async () => {
    const percents: number[] = []
    const { flow } = await ready(async (on) => {
      on({ event: 'Started', data: { contentLength: 200 * MIB } })
      for (let i = 0; i < 200; i++) {
        on({ event: 'Progress', data: { chunkLength: MIB } })
        percents.push(flow.state.percent)
      }
      on({ event: 'Finished' })
      percents.push(flow.state.percent)
    })
    await flow.installUpdate()
    expect(percents[0]).toBe(1)
    expect(percents[99]).toBe(50)
    expect(Math.max(...percents.slice(0, 200))).toBe(99)
    expect(percents.at(-1)).toBe(100)
  })

  it('a failure after the finish offers the update again and a retry starts from 0 %', async () => {
    const install = vi
      .fn()
      .mockImplementationOnce(async (on: (e: DownloadEvent) => void) => {
        on({ event: 'Started', data: { contentLength: 10 } })
        on({ event: 'Progress', data: { chunkLength: 10 } })
        on({ event: 'Finished' })
        throw '无法启动安装程序'
      })
      .mockImplementationOnce(async () => {})
    const { flow } = await ready(install)
    await flow.installUpdate()
    expect(flow.state).toMatchObject({ installing: false, error: '更新失败：无法启动安装程序', update })
    const again = flow.installUpdate()
    expect(flow.state).toMatchObject({ installing: true, percent: 0, downloaded: 0, total: 0, finished: false, error: '' })
    await again
  })

  it('a lost connection after the finish is the restart; before it, a failure', async () => {
    const dropAfter = (finish: boolean) =>
      vi.fn(async (on: (e: DownloadEvent) => void) => {
        on({ event: 'Started', data: { contentLength: 10 } })
        if (finish) on({ event: 'Finished' })
        throw DISCONNECTED
      })
    const restarted = await ready(dropAfter(true))
    await restarted.flow.installUpdate()
    expect(restarted.flow.state).toMatchObject({ installing: true, finished: true, error: '' })
    const broken = await ready(dropAfter(false))
    await broken.flow.installUpdate()
    expect(broken.flow.state).toMatchObject({ installing: false, error: `更新失败：${DISCONNECTED}` })
  })

  it('ignores checks while installing; a manual one is told an update is under way', async () => {
    const gate = deferred<void>()
    const { flow, deps } = await ready(() => gate.promise)
    const installing = flow.installUpdate()
    await flow.checkForUpdate(true)
    await flow.checkForUpdate(false)
    expect(deps.check).toHaveBeenCalledTimes(1)
    expect(flow.state.update).toEqual(update)
    expect(deps.emit).toHaveBeenCalledWith(RESULT_EVENT, { status: 'available' })
    gate.resolve()
    await installing
  })

  it('a second press while installing does nothing', async () => {
    const gate = deferred<void>()
    const { flow, deps } = await ready(vi.fn(() => gate.promise))
    const first = flow.installUpdate()
    await flow.installUpdate()
    expect(deps.downloadAndInstall).toHaveBeenCalledTimes(1)
    gate.resolve()
    await first
  })
})

// The view with the bridge mocked.
const bridge = vi.hoisted(() => ({
  check: vi.fn(),
  downloadAndInstall: vi.fn(),
  relaunch: vi.fn(),
  emit: vi.fn(),
  listen: vi.fn(),
  win: { label: 'updater', show: vi.fn(), hide: vi.fn(), setFocus: vi.fn() },
  handlers: new Map<string, (e: { payload: unknown }) => void>(),
}))
vi.mock('../src/bridge', () => ({
  updater: { check: bridge.check, downloadAndInstall: bridge.downloadAndInstall },
  relaunch: bridge.relaunch,
  emit: bridge.emit,
  listen: bridge.listen,
  getCurrentWindow: () => bridge.win,
}))

describe('UpdaterWindow', () => {
  let wrapper: VueWrapper
  // Loaded once, before the tests: the first import transforms the whole page.
  beforeAll(async () => {
    await import('../src/UpdaterWindow.vue')
  })
  beforeEach(() => {
    testSettings()
    bridge.handlers.clear()
    bridge.listen.mockImplementation(async (event: string, fn: (e: { payload: unknown }) => void) => {
      bridge.handlers.set(event, fn)
      return () => bridge.handlers.delete(event)
    })
    for (const fn of [bridge.emit, bridge.relaunch, bridge.win.show, bridge.win.hide, bridge.win.setFocus]) fn.mockResolvedValue(undefined)
  })
  afterEach(() => wrapper?.unmount())

  async function view() {
    const { default: UpdaterWindow } = await import('../src/UpdaterWindow.vue')
    wrapper = mount(UpdaterWindow)
    return wrapper
  }

  it('checks once at load, then shows that it is up to date', async () => {
    const pending = deferred<null>()
    bridge.check.mockReturnValue(pending.promise)
    await view()
    expect(wrapper.find('h1').text()).toBe('正在检查更新')
    pending.resolve(null)
    await flushPromises()
    expect(wrapper.find('h1').text()).toBe('当前已是最新版本')
    expect(wrapper.text()).toContain(`Kembry v${__KEMBRY_VERSION__}`)
    await wrapper.get('.main-button').trigger('click')
    expect(bridge.win.hide).toHaveBeenCalled()
  })

  it('offers an update with its notes as text, line breaks kept, and installs it with progress', async () => {
    const notes = '<img src=x onerror=alert(1)>\n第二行'
    bridge.check.mockResolvedValue({ ...update, body: notes })
    const gate = deferred<void>()
    let send: (e: DownloadEvent) => void = () => {}
    bridge.downloadAndInstall.mockImplementation((on: (e: DownloadEvent) => void) => {
      send = on
      return gate.promise
    })
    await view()
    await flushPromises()
    expect(wrapper.find('.to').text()).toBe('v0.2.0')
    expect(wrapper.find('.notes-body').text()).toBe(notes)
    expect(wrapper.find('.notes-body img').exists()).toBe(false)
    expect(wrapper.find('.notes-date').exists()).toBe(true)
    await wrapper.get('.main-button').trigger('click')
    send({ event: 'Started', data: { contentLength: 2 * MIB } })
    send({ event: 'Progress', data: { chunkLength: MIB } })
    await flushPromises()
    expect(wrapper.find('.progress-line').text()).toBe('正在下载更新50%')
    expect(wrapper.find('.progress-size').text()).toBe('1.0 MB / 2.0 MB')
    expect(wrapper.get('.main-button').text()).toBe('正在更新，请稍候…')
    expect(wrapper.find('.footnote').exists()).toBe(true)
    send({ event: 'Finished' })
    await flushPromises()
    expect(wrapper.find('.progress-line').text()).toBe('更新包已下载，正在启动安装程序…100%')
    gate.resolve()
    await flushPromises()
    expect(bridge.relaunch).toHaveBeenCalledTimes(1)
  })

  it('an empty release note reads as the general note; a failed check offers a new one', async () => {
    bridge.check.mockResolvedValueOnce({ ...update, body: '', date: undefined })
    await view()
    await flushPromises()
    expect(wrapper.find('.notes-body').text()).toBe('本次更新包含功能改进和问题修复。')
    expect(wrapper.find('.notes-date').exists()).toBe(false)
    bridge.check.mockRejectedValueOnce('feed 502')
    bridge.handlers.get('kembry://check-updates')!({ payload: { manual: true } })
    await flushPromises()
    expect(wrapper.find('.error-box').text()).toBe('检查更新失败：feed 502')
    expect(bridge.emit).toHaveBeenCalledWith(RESULT_EVENT, { status: 'error', message: '检查更新失败：feed 502' })
    bridge.check.mockResolvedValueOnce(null)
    await wrapper.get('.main-button').trigger('click')
    await flushPromises()
    expect(bridge.emit).toHaveBeenLastCalledWith(RESULT_EVENT, { status: 'latest' })
  })

  it('a check request without "manual" is answered by nobody', async () => {
    bridge.check.mockResolvedValue(null)
    await view()
    await flushPromises()
    bridge.handlers.get('kembry://check-updates')!({ payload: null })
    await flushPromises()
    expect(bridge.check).toHaveBeenCalledTimes(2)
    expect(bridge.emit).not.toHaveBeenCalled()
  })
})
