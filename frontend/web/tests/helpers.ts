import { createSettingsStore, installSettings, SETTINGS_KEY, type SettingsStore } from '../src/settings/store'
import type { PathRules } from '../src/settings/paths'

export const LINUX: PathRules = { separator: '/', home: '/home/ada' }
export const WINDOWS: PathRules = { separator: '\\', home: 'C:\\Users\\ada' }

export class MemoryStorage implements Storage {
  private items = new Map<string, string>()
  writes: [string, string][] = []
  failWrites = false
  get length(): number {
    return this.items.size
  }
  clear(): void {
    this.items.clear()
  }
  getItem(key: string): string | null {
    return this.items.get(key) ?? null
  }
  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null
  }
  removeItem(key: string): void {
    this.items.delete(key)
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw new Error('QuotaExceededError')
    this.writes.push([key, value])
    this.items.set(key, String(value))
  }
}

export function testSettings(stored?: Record<string, unknown>, rules: PathRules = LINUX): { store: SettingsStore; storage: MemoryStorage } {
  const storage = new MemoryStorage()
  if (stored) storage.setItem(SETTINGS_KEY, JSON.stringify(stored))
  storage.writes = []
  const store = createSettingsStore({ rules, storage })
  installSettings(store)
  return { store, storage }
}

export function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

