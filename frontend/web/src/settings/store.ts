import { reactive, watch } from 'vue'
import { convertChineseVariant } from '../display/chinese'
import { defaultDataRoot, joinChild, stripRoot, type PathRules } from './paths'

export interface UiSettings {
  dataRoot: string
  modelPath: string
  modelFilesPath: string
  outputPath: string
  environmentPath: string
  language: string
  theme: string
  autoStart: boolean
  // Keys a stored record already had are kept and written back.
  [key: string]: unknown
}

export interface StoragePaths {
  root: string
  model: string
  models: string
  output: string
  environments: string
}

export const SETTINGS_KEY = 'kembry-settings-v1'
export const INITIALIZED_KEY = 'kembry-storage-initialized-v1'

export function derivedFolders(dataRoot: string, rules: PathRules): Pick<UiSettings, 'modelPath' | 'modelFilesPath' | 'environmentPath'> {
  const root = stripRoot(dataRoot || defaultDataRoot(rules), rules)
  const model = joinChild(root, 'ModelHub', rules)
  return { modelPath: model, modelFilesPath: model, environmentPath: joinChild(root, 'Environments', rules) }
}

export function defaultSettings(rules: PathRules): UiSettings {
  const root = defaultDataRoot(rules)
  return {
    dataRoot: root,
    ...derivedFolders(root, rules),
    outputPath: joinChild(root, 'MyOutputs', rules),
    language: 'zh-CN',
    theme: 'light',
    autoStart: false,
  }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// The stored record over the defaults: a known key whose stored value has the wrong type keeps
// its default (a number outputPath or an object theme would break every page that reads it),
// unknown keys pass through, and the folders are derived again from the data root.
export function loadUiSettings(text: string | null | undefined, rules: PathRules): UiSettings {
  const defaults = defaultSettings(rules)
  if (!text) return defaults
  let stored: unknown
  try {
    stored = JSON.parse(text)
  } catch {
    return defaults
  }
  if (!isPlainObject(stored)) return defaults
  const record: UiSettings = { ...defaults }
  for (const [key, value] of Object.entries(stored)) {
    if (key in defaults) {
      if (typeof value === typeof defaults[key]) record[key] = value
    } else {
      record[key] = value
    }
  }
  record.language = stored.language === 'zh-TW' ? 'zh-TW' : 'zh-CN'
  record.dataRoot = stripRoot(record.dataRoot || defaults.dataRoot, rules)
  Object.assign(record, derivedFolders(record.dataRoot, rules))
  return record
}

function readItem(storage: Storage | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null
  } catch {
    return null
  }
}

function writeItem(storage: Storage | null, key: string, value: string): void {
  storage?.setItem(key, value)
}

export interface SettingsStore {
  settings: UiSettings
  rules: PathRules
  t(text: string): string
  // Takes the record another window saved (the `storage` event); nothing is written back.
  refreshFrom(text: string | null): void
  // First start: the data root and output folder move to the default disk the core chose.
  initDefaultStorage(getDefaultPaths: () => Promise<StoragePaths>): Promise<void>
}

export interface SettingsStoreOptions {
  rules: PathRules
  storage?: Storage | null
  // Runs after every change of the record, once per step (the theme follows).
  afterChange?: (settings: UiSettings) => void
}

export function createSettingsStore(options: SettingsStoreOptions): SettingsStore {
  const { rules } = options
  const storage = options.storage === undefined ? safeLocalStorage() : options.storage
  const settings = reactive(loadUiSettings(readItem(storage, SETTINGS_KEY), rules)) as UiSettings
  let savedText = JSON.stringify(settings)

  function save(): void {
    const text = JSON.stringify(settings)
    if (text === savedText) return
    savedText = text
    try {
      writeItem(storage, SETTINGS_KEY, text)
    } catch {
      // A failed write never stops the page.
    }
  }

  // Synchronous, so the derived folders change in the same step as the root and are saved with it.
  watch(
    () => settings.dataRoot,
    (root) => Object.assign(settings, derivedFolders(root, rules)),
    { flush: 'sync' },
  )
  watch(
    settings,
    () => {
      save()
      options.afterChange?.(settings)
    },
    { deep: true },
  )

  return {
    settings,
    rules,
    t: (text: string) => convertChineseVariant(text, settings.language),
    refreshFrom(text) {
      const next = loadUiSettings(text, rules)
      for (const key of Object.keys(settings)) if (!(key in next)) delete settings[key]
      Object.assign(settings, next)
      savedText = JSON.stringify(settings)
    },
    async initDefaultStorage(getDefaultPaths) {
      if (readItem(storage, INITIALIZED_KEY) === 'true') return
      try {
        const defaults = defaultSettings(rules)
        const paths = await getDefaultPaths()
        if (settings.dataRoot === defaults.dataRoot) settings.dataRoot = paths.root
        Object.assign(settings, derivedFolders(settings.dataRoot, rules))
        if (settings.outputPath === defaults.outputPath) settings.outputPath = paths.output
        const text = JSON.stringify(settings)
        writeItem(storage, SETTINGS_KEY, text)
        savedText = text
        writeItem(storage, INITIALIZED_KEY, 'true')
      } catch (error) {
        console.error('首次初始化存储目录失败：', error)
      }
    },
  }
}

function safeLocalStorage(): Storage | null {
  try {
    return window.localStorage
  } catch {
    return null
  }
}

let current: SettingsStore | undefined

export function installSettings(store: SettingsStore): void {
  current = store
}

// The window's one live record and the display-text function.
export function useSettings(): { settings: UiSettings; t: (text: string) => string } {
  if (!current) throw new Error('the settings store is not installed')
  return { settings: current.settings, t: current.t }
}

export function settingsStore(): SettingsStore {
  if (!current) throw new Error('the settings store is not installed')
  return current
}
