import type { Invoke } from './readiness'

export const FIRST_UPDATE_KEY = 'kembry.environment.first-startup-update-v1'
export const RELEASE_CHECK_PREFIX = 'kembry.environment.release-check:'
export const SPECIAL_RELEASE_CHECK_PREFIX = 'kembry.environment.special-release-check:'

function read(storage: Storage | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null
  } catch {
    return null
  }
}

function write(storage: Storage | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value)
  } catch {
    // The caches are a convenience; the Environment page fills them again.
  }
}

// Once per installation: bring the environment library up to date and fill the release caches
// that the Environment page reads. A failed sync is retried at the next start.
export async function firstStartupEnvironmentUpdate(invoke: Invoke, storage: Storage | null, environmentsRoot: string): Promise<void> {
  const root = environmentsRoot
  if (!root) return
  if (read(storage, FIRST_UPDATE_KEY) === 'done') return
  try {
    await invoke('sync_environment_library', { environmentsRoot: root })
  } catch (error) {
    console.warn('首次自动更新环境库失败，下次启动将重试：', error)
    return
  }
  const [release, special] = await Promise.allSettled([
    invoke('get_llama_cpp_release'),
    invoke('get_special_llama_releases', { environmentsRoot: root }),
  ])
  if (release.status === 'fulfilled') write(storage, RELEASE_CHECK_PREFIX + root, JSON.stringify(release.value))
  if (special.status === 'fulfilled') write(storage, SPECIAL_RELEASE_CHECK_PREFIX + root, JSON.stringify(special.value))
  write(storage, FIRST_UPDATE_KEY, 'done')
}
