import { describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createSettingsStore, derivedFolders, INITIALIZED_KEY, loadUiSettings, SETTINGS_KEY } from '../src/settings/store'
import { stripRoot } from '../src/settings/paths'
import { LINUX, MemoryStorage, testSettings, WINDOWS } from './helpers'

describe('loading the stored settings', () => {
  it('strips the root and derives the folders with the platform separator', () => {
    const win = loadUiSettings(JSON.stringify({ dataRoot: 'E:\\Data\\\\' }), WINDOWS)
    expect(win).toEqual({
      dataRoot: 'E:\\Data',
      modelPath: 'E:\\Data\\ModelHub',
      modelFilesPath: 'E:\\Data\\ModelHub',
      environmentPath: 'E:\\Data\\Environments',
      outputPath: 'D:\\Kembry-Data\\MyOutputs',
      language: 'zh-CN',
      theme: 'light',
      autoStart: false,
    })
    const linux = loadUiSettings(JSON.stringify({ dataRoot: '/srv/data//' }), LINUX)
    expect(linux).toMatchObject({
      dataRoot: '/srv/data',
      modelPath: '/srv/data/ModelHub',
      modelFilesPath: '/srv/data/ModelHub',
      environmentPath: '/srv/data/Environments',
      outputPath: '/home/ada/Kembry-Data/MyOutputs',
    })
  })

  it.each([
    ['missing', null],
    ['empty', ''],
    ['not JSON', '{dataRoot:'],
    ['null', 'null'],
    ['an array', '["x"]'],
    ['a number', '7'],
  ])('gives the defaults when the record is %s', (_, text) => {
    expect(loadUiSettings(text, LINUX)).toEqual({
      dataRoot: '/home/ada/Kembry-Data',
      modelPath: '/home/ada/Kembry-Data/ModelHub',
      modelFilesPath: '/home/ada/Kembry-Data/ModelHub',
      outputPath: '/home/ada/Kembry-Data/MyOutputs',
      environmentPath: '/home/ada/Kembry-Data/Environments',
      language: 'zh-CN',
      theme: 'light',
      autoStart: false,
    })
  })

  it('takes a stored value only when it has the right type; other keys pass through', () => {
    const s = loadUiSettings(
      JSON.stringify({ dataRoot: 42, outputPath: 7, theme: { dark: true }, autoStart: 'yes', language: 'zh-TW', extra: [1] }),
      LINUX,
    )
    expect(s).toMatchObject({
      dataRoot: '/home/ada/Kembry-Data',
      outputPath: '/home/ada/Kembry-Data/MyOutputs',
      theme: 'light',
      autoStart: false,
      language: 'zh-TW',
      extra: [1],
    })
  })

  it('keeps a theme it does not know, and reads any language but zh-TW as zh-CN', () => {
    expect(loadUiSettings(JSON.stringify({ theme: 'sepia', language: 'en' }), LINUX)).toMatchObject({ theme: 'sepia', language: 'zh-CN' })
    expect(loadUiSettings(JSON.stringify({ outputPath: '', autoStart: true }), LINUX)).toMatchObject({ outputPath: '', autoStart: true })
  })

  it.each([
    ['/', LINUX, '/'],
    ['///', LINUX, '/'],
    ['/a/b/', LINUX, '/a/b'],
    ['/a\\', LINUX, '/a\\'],
    ['D:\\Data\\/', WINDOWS, 'D:\\Data'],
  ])('strips %s to %s', (root, rules, stripped) => {
    expect(stripRoot(root, rules)).toBe(stripped)
  })

  it('derives from the default root when the root is empty, and never doubles a separator', () => {
    expect(derivedFolders('', WINDOWS)).toEqual({
      modelPath: 'D:\\Kembry-Data\\ModelHub',
      modelFilesPath: 'D:\\Kembry-Data\\ModelHub',
      environmentPath: 'D:\\Kembry-Data\\Environments',
    })
    expect(derivedFolders('/', LINUX).modelPath).toBe('/ModelHub')
  })
})

describe('the live record', () => {
  it('saves the whole record once per step, derived folders included, keeping unknown keys', async () => {
    const { store, storage } = testSettings({ dataRoot: '/a', kept: 'yes' })
    store.settings.dataRoot = '/b/'
    store.settings.theme = 'dark'
    expect(store.settings.modelPath).toBe('/b/ModelHub')
    await nextTick()
    expect(storage.writes).toHaveLength(1)
    const saved = JSON.parse(storage.getItem(SETTINGS_KEY)!)
    expect(saved).toMatchObject({ dataRoot: '/b/', modelPath: '/b/ModelHub', environmentPath: '/b/Environments', theme: 'dark', kept: 'yes' })
  })

  it('takes a record saved by the other window without writing it back, and applies its theme', async () => {
    const storage = new MemoryStorage()
    storage.setItem(SETTINGS_KEY, JSON.stringify({ dataRoot: '/a', stale: 1 }))
    storage.writes = []
    const afterChange = vi.fn()
    const store = createSettingsStore({ rules: LINUX, storage, afterChange })
    store.refreshFrom(JSON.stringify({ dataRoot: '/c', language: 'zh-TW', theme: 'dark' }))
    await nextTick()
    expect(store.settings).toMatchObject({ dataRoot: '/c', modelPath: '/c/ModelHub', language: 'zh-TW', theme: 'dark' })
    expect('stale' in store.settings).toBe(false)
    expect(storage.writes).toEqual([])
    expect(afterChange).toHaveBeenCalledWith(expect.objectContaining({ theme: 'dark' }))
  })

  it('keeps running when the storage refuses writes', async () => {
    const { store, storage } = testSettings()
    storage.failWrites = true
    store.settings.theme = 'dark'
    await nextTick()
    expect(store.settings.theme).toBe('dark')
  })

  it('t converts with the current language', () => {
    const { store } = testSettings({ language: 'zh-TW' })
    expect(store.t('设置')).toBe('設置')
    store.settings.language = 'zh-CN'
    expect(store.t('設置')).toBe('设置')
  })
})

describe('first-start initialisation', () => {
  const paths = { root: '/mnt/big/Kembry-Data', model: '/mnt/big/Kembry-Data/ModelHub', models: '', output: '/mnt/big/Kembry-Data/MyOutputs', environments: '' }

  it('moves default folders to the chosen disk, writes the record and the flag once', async () => {
    const { store, storage } = testSettings()
    const get = vi.fn().mockResolvedValue(paths)
    await store.initDefaultStorage(get)
    expect(store.settings).toMatchObject({
      dataRoot: '/mnt/big/Kembry-Data',
      modelPath: '/mnt/big/Kembry-Data/ModelHub',
      environmentPath: '/mnt/big/Kembry-Data/Environments',
      outputPath: '/mnt/big/Kembry-Data/MyOutputs',
    })
    expect(JSON.parse(storage.getItem(SETTINGS_KEY)!).dataRoot).toBe('/mnt/big/Kembry-Data')
    expect(storage.getItem(INITIALIZED_KEY)).toBe('true')
    await store.initDefaultStorage(get)
    expect(get).toHaveBeenCalledTimes(1)
  })

  it('leaves folders the user already chose', async () => {
    const { store } = testSettings({ dataRoot: '/data/mine', outputPath: '/art' })
    await store.initDefaultStorage(async () => paths)
    expect(store.settings).toMatchObject({ dataRoot: '/data/mine', modelPath: '/data/mine/ModelHub', outputPath: '/art' })
  })

  it('logs a failure and leaves the flag unset for the next start', async () => {
    const { store, storage } = testSettings()
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    await store.initDefaultStorage(() => Promise.reject('没有检测到可用的本地磁盘'))
    expect(log).toHaveBeenCalledWith('首次初始化存储目录失败：', '没有检测到可用的本地磁盘')
    expect(storage.getItem(INITIALIZED_KEY)).toBeNull()
    expect(store.settings.dataRoot).toBe('/home/ada/Kembry-Data')
  })
})
