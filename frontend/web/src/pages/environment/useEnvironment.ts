import { computed, reactive, ref } from 'vue'
import { invoke, listen, openUrl } from '../../bridge'
import { useSettings } from '../../settings/store'
import { confirmAction } from '../../shell/confirm'
import { errorText } from '../../shell/readiness'
import { RELEASE_CHECK_PREFIX, SPECIAL_RELEASE_CHECK_PREFIX } from '../../shell/startup'
import {
  isCustomId,
  lastPathComponent,
  mergeCachedSpecial,
  mergeInstallation,
  OFFICIAL_ID,
  readStoredJson,
  realTag,
  realVariant,
  replaceInstallation,
  restDownload,
  restInstall,
  safeCloudLink,
  sameId,
  storageSuffix,
  writeStoredJson,
  type DownloadProgress,
  type InstallProgress,
  type LlamaInstallation,
  type LlamaReleaseRecommendation,
  type SpecialRelease,
  type TransformersEnvironmentStatus,
} from './logic'

const NO_ROOT = '尚未设置环境目录，请先到设置页面检查数据存储位置。'
const CANCELLED = '已取消导入'
const FOLDER_NAME_REFUSED = '专属环境的解压后目录名无效，且不能与官方 llama.cpp 目录冲突。'

interface InstallReply {
  path?: string
  version?: string
  executable?: string
}

function localStore(): Storage | null {
  try {
    return window.localStorage
  } catch {
    return null
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function useEnvironment(storage: Storage | null = localStore()) {
  const { settings } = useSettings()
  const root = () => settings.environmentPath || ''

  const installations = ref<LlamaInstallation[]>([])
  const recommendation = ref<LlamaReleaseRecommendation | null>(null)
  const specials = ref<SpecialRelease[]>([])
  const transformers = ref<TransformersEnvironmentStatus[]>([])
  const cloudLink = ref('')

  const officialProgress = ref<DownloadProgress>(restDownload())
  const specialProgress = ref<DownloadProgress>(restDownload())
  const customProgress = ref<DownloadProgress>(restDownload())
  const transformersProgress = ref<InstallProgress>(restInstall())

  // `custom` is shown inside the open deployment dialog, where the user acted.
  const messages = reactive({ page: '', list: '', special: '', transformers: '', custom: '' })
  const state = reactive({
    busy: false,
    releaseChecking: false,
    specialChecking: false,
    transformersChecking: false,
    libraryUpdating: false,
    listLoading: false,
    officialInstalling: false,
    specialInstallingId: '',
    importingId: '',
    transformersInstallingId: '',
    deletingId: '',
    customOpen: false,
    customDeploying: false,
    releaseCheckedOnline: false,
    specialCheckedOnline: false,
    transformersCheckedOnline: false,
  })
  const customForm = reactive({ name: '', description: '' })

  const official = computed(() => installations.value.find((item) => item.id === OFFICIAL_ID))
  const customs = computed(() => installations.value.filter((item) => isCustomId(item.id)))
  const hasRoot = computed(() => root() !== '')

  function installedFor(id: string): LlamaInstallation | undefined {
    return installations.value.find((item) => sameId(item.id, id))
  }

  function releaseKey(): string {
    return RELEASE_CHECK_PREFIX + storageSuffix(root())
  }
  function specialKey(): string {
    return SPECIAL_RELEASE_CHECK_PREFIX + storageSuffix(root())
  }

  function readStoredRecommendation(): void {
    const stored = readStoredJson(storage, releaseKey())
    recommendation.value = isObject(stored) ? (stored as LlamaReleaseRecommendation) : null
  }

  async function loadInstallations(): Promise<void> {
    const r = root()
    if (!r) {
      installations.value = []
      messages.list = '尚未配置环境目录，请先在设置中检查存储位置。'
      return
    }
    state.listLoading = true
    messages.list = ''
    try {
      const list = await invoke<LlamaInstallation[]>('get_all_llama_cpp_installations', { environmentsRoot: r })
      installations.value = Array.isArray(list) ? list : []
    } catch (error) {
      messages.list = `读取本地环境失败：${errorText(error)}`
    } finally {
      state.listLoading = false
    }
  }

  async function loadCachedSpecials(): Promise<void> {
    const r = root()
    if (!r) return
    try {
      const cached = await invoke<SpecialRelease[]>('get_cached_special_llama_releases', { environmentsRoot: r })
      const stored = readStoredJson(storage, specialKey())
      specials.value = mergeCachedSpecial(Array.isArray(cached) ? cached : [], Array.isArray(stored) ? (stored as SpecialRelease[]) : [])
    } catch {
      // The cache is filled by the next library update; nothing to tell the user yet.
    }
  }

  async function loadCachedTransformers(): Promise<void> {
    const r = root()
    if (!r) return
    try {
      const list = await invoke<TransformersEnvironmentStatus[]>('get_cached_transformers_environments', { environmentsRoot: r })
      transformers.value = Array.isArray(list) ? list : []
    } catch (error) {
      console.error('读取本地 Transformers 环境库缓存失败：', error)
    }
  }

  async function loadCloudLink(): Promise<void> {
    try {
      const links = await invoke<{ official_cloud_download_url?: unknown }>('get_environment_cloud_links', { environmentsRoot: root() })
      cloudLink.value = safeCloudLink(links?.official_cloud_download_url)
    } catch {
      cloudLink.value = ''
    }
  }

  // keepMessage: the library update's own failure line stays unless this check fails too.
  async function checkRelease(keepMessage = false): Promise<void> {
    state.releaseChecking = true
    if (!keepMessage) messages.page = ''
    try {
      const reply = await invoke<LlamaReleaseRecommendation>('get_llama_cpp_release')
      recommendation.value = reply
      state.releaseCheckedOnline = true
      writeStoredJson(storage, releaseKey(), reply)
    } catch (error) {
      messages.page = recommendation.value
        ? `本次无法检查 GitHub 最新版本，继续使用上次缓存：${errorText(error)}`
        : `暂时无法获取 GitHub 最新版本：${errorText(error)}`
    } finally {
      state.releaseChecking = false
    }
  }

  async function checkSpecials(): Promise<void> {
    state.specialChecking = true
    messages.special = ''
    try {
      const list = await invoke<SpecialRelease[]>('get_special_llama_releases', { environmentsRoot: root() })
      specials.value = Array.isArray(list) ? list : []
      state.specialCheckedOnline = true
      writeStoredJson(storage, specialKey(), specials.value)
    } catch (error) {
      messages.special = `暂时无法检查专属环境版本，继续使用本地缓存：${errorText(error)}`
    } finally {
      state.specialChecking = false
    }
  }

  async function checkTransformers(): Promise<void> {
    const r = root()
    if (!r) {
      transformers.value = []
      return
    }
    state.transformersChecking = true
    messages.transformers = ''
    try {
      const list = await invoke<TransformersEnvironmentStatus[]>('get_transformers_environments', { environmentsRoot: r })
      transformers.value = Array.isArray(list) ? list : []
      state.transformersCheckedOnline = true
    } catch (error) {
      messages.transformers = `读取 Transformers 环境失败：${errorText(error)}`
    } finally {
      state.transformersChecking = false
    }
  }

  async function open(): Promise<void> {
    readStoredRecommendation()
    const r = root()
    if (r) {
      try {
        await invoke('get_cached_environment_library', { environmentsRoot: r })
      } catch {
        try {
          await invoke('sync_environment_library', { environmentsRoot: r })
        } catch (error) {
          messages.page = `首次同步环境库失败：${errorText(error)}`
        }
      }
    }
    await Promise.all([loadInstallations(), loadCachedSpecials(), loadCachedTransformers(), loadCloudLink()])
  }

  async function updateLibrary(): Promise<void> {
    const r = root()
    if (state.libraryUpdating || !r) return
    state.libraryUpdating = true
    messages.page = ''
    try {
      let synced = true
      try {
        await invoke('sync_environment_library', { environmentsRoot: r })
      } catch (error) {
        synced = false
        messages.page = `更新环境库失败，继续使用本地缓存：${errorText(error)}`
      }
      if (synced) await loadCloudLink()
      await Promise.all([
        loadInstallations(),
        checkRelease(!synced),
        checkSpecials(),
        checkTransformers(),
      ])
    } finally {
      state.libraryUpdating = false
    }
  }

  async function installOfficial(): Promise<void> {
    if (state.busy) return
    const r = root()
    if (!r) {
      messages.page = NO_ROOT
      return
    }
    if (!recommendation.value) {
      await checkRelease()
      if (!recommendation.value || state.busy) return
    }
    const rec = recommendation.value
    state.busy = true
    state.officialInstalling = true
    messages.page = ''
    officialProgress.value = { ...restDownload(), message: '准备下载…' }
    try {
      await invoke('install_llama_cpp', {
        assetUrl: rec.recommended_url,
        assetName: rec.recommended_asset,
        version: rec.tag,
        installRoot: r,
      })
      await loadInstallations()
    } catch (error) {
      messages.page = `安装失败：${errorText(error)}`
    } finally {
      state.busy = false
      state.officialInstalling = false
      officialProgress.value = restDownload()
    }
  }

  async function installSpecial(given: SpecialRelease): Promise<void> {
    if (state.busy || state.specialInstallingId || state.specialChecking) return
    const r = root()
    if (!r) {
      messages.special = NO_ROOT
      return
    }
    let item = given
    if (!Array.isArray(item.assets) || item.assets.length === 0) {
      messages.special = ''
      await checkSpecials()
      const refreshed = specials.value.find((s) => s.id === given.id)
      if (!refreshed || !Array.isArray(refreshed.assets) || refreshed.assets.length === 0) {
        if (!messages.special) {
          messages.special = `暂时没有获取到 ${given.name} 的 GitHub 下载附件。请检查网络连接，或使用网盘下载/导入环境包。`
        }
        return
      }
      if (state.busy || state.specialInstallingId) return
      item = refreshed
    }
    state.busy = true
    state.specialInstallingId = item.id
    messages.page = ''
    messages.special = ''
    specialProgress.value = { percent: 0, downloaded: 0, total: Number(item.size_bytes) || 0, bytes_per_second: 0, message: `准备安装 ${item.name}…` }
    try {
      const reply = await invoke<InstallReply>('install_special_llama_cpp', {
        environmentId: item.id,
        environmentName: item.name,
        sourceUrl: item.html_url,
        recommendedVariant: item.recommended_variant,
        version: item.tag,
        assets: item.assets,
        installRoot: r,
      })
      const entry = {
        id: item.id,
        name: item.name,
        version: reply?.version || item.tag,
        variant: item.recommended_variant,
        path: reply?.path ?? '',
        executable: reply?.executable ?? '',
        installed_at: '',
        asset: item.assets.map((a) => a.name).join(', '),
      }
      installations.value = mergeInstallation(installations.value, entry)
      // Merged again after the reload: the card shows the new version even when the listing lags.
      await Promise.all([loadInstallations(), checkSpecials()])
      installations.value = mergeInstallation(installations.value, entry)
    } catch (error) {
      messages.special = `安装 ${item.name} 失败：${errorText(error)}`
    } finally {
      state.busy = false
      state.specialInstallingId = ''
      specialProgress.value = restDownload()
    }
  }

  async function importInto(slot: SpecialRelease | null): Promise<void> {
    if (state.busy || state.importingId) return
    const r = root()
    if (!r) {
      messages.page = NO_ROOT
      return
    }
    // A dedicated card never names the official slot, whatever letter case its id comes in.
    if (slot && sameId(slot.id, OFFICIAL_ID)) {
      messages.page = `导入环境包失败：${FOLDER_NAME_REFUSED}`
      return
    }
    const rec = recommendation.value
    const args = slot
      ? { environmentId: slot.id, environmentName: slot.name, version: realTag(slot.tag), recommendedVariant: realVariant(slot.recommended_variant) }
      : {
          environmentId: OFFICIAL_ID,
          environmentName: 'llama.cpp 通用版',
          version: rec?.tag ?? '',
          recommendedVariant: rec?.recommended_variant ?? '',
        }
    state.busy = true
    state.importingId = args.environmentId
    messages.page = ''
    messages.special = ''
    try {
      await invoke('import_llama_environment', { ...args, installRoot: r })
      await loadInstallations()
    } catch (error) {
      const text = errorText(error)
      if (!text.includes(CANCELLED)) messages.page = `导入环境包失败：${text}`
    } finally {
      state.importingId = ''
      state.busy = false
    }
  }

  async function deployCustom(): Promise<void> {
    if (state.customDeploying || state.busy) return
    const name = customForm.name.trim()
    const description = customForm.description.trim()
    const r = root()
    if (!name) {
      messages.custom = '请填写专属环境名称。'
      return
    }
    if (!r) {
      messages.custom = '尚未设置环境目录，请先到设置页面检查存储位置。'
      return
    }
    state.customDeploying = true
    state.busy = true
    messages.custom = ''
    customProgress.value = { ...restDownload(), message: '等待选择压缩包…' }
    try {
      const reply = await invoke<InstallReply>('import_custom_llama_environment', { environmentName: name, description, installRoot: r })
      const path = reply?.path ?? ''
      installations.value = replaceInstallation(installations.value, {
        id: lastPathComponent(path),
        name,
        description,
        version: reply?.version || '自定义导入',
        variant: '用户自定义',
        path,
        executable: reply?.executable ?? '',
        installed_at: '',
        asset: '',
      })
      await loadInstallations()
      state.customOpen = false
      customForm.name = ''
      customForm.description = ''
    } catch (error) {
      const text = errorText(error)
      if (!text.includes(CANCELLED)) messages.custom = `导入专属环境失败：${text}`
    } finally {
      state.customDeploying = false
      state.busy = false
      customProgress.value = restDownload()
    }
  }

  async function deleteCustom(item: LlamaInstallation): Promise<void> {
    if (state.deletingId || state.busy) return
    if (!isCustomId(item.id)) {
      messages.page = '只能删除用户自行导入的自定义环境。'
      return
    }
    const confirmed = await confirmAction(`确定删除“${item.name}”吗？\n\n这将永久删除该环境及其文件夹，无法恢复。`)
    if (!confirmed || state.deletingId || state.busy) return
    state.deletingId = item.id
    messages.page = ''
    try {
      await invoke('delete_custom_llama_environment', { environmentsRoot: root(), environmentId: item.id })
      installations.value = installations.value.filter((entry) => entry.id !== item.id)
      await loadInstallations()
    } catch (error) {
      messages.page = `删除专属环境失败：${errorText(error)}`
    } finally {
      state.deletingId = ''
    }
  }

  async function installTransformers(env: TransformersEnvironmentStatus): Promise<void> {
    const r = root()
    if (state.busy || !r) return
    state.busy = true
    state.transformersInstallingId = env.id
    messages.transformers = ''
    transformersProgress.value = { percent: 0, message: env.installed ? '准备更新环境…' : '准备安装环境…' }
    try {
      await invoke('install_transformers_environment', { environmentsRoot: r, environmentId: env.id })
      await checkTransformers()
    } catch (error) {
      messages.transformers = `安装 Transformers 环境失败：${errorText(error)}`
    } finally {
      state.busy = false
      state.transformersInstallingId = ''
      transformersProgress.value = restInstall()
    }
  }

  async function openCloud(url: string): Promise<void> {
    const link = safeCloudLink(url)
    if (!link) return
    try {
      await openUrl(link)
    } catch (error) {
      messages.page = `打开网盘链接失败：${errorText(error)}`
    }
  }

  function openCustomDialog(): void {
    messages.custom = ''
    state.customOpen = true
  }

  function closeCustomDialog(): void {
    if (state.customDeploying) return
    messages.custom = ''
    state.customOpen = false
  }

  // Progress arrives for every window's operations; each record is shown only while this page's
  // own operation runs, and the latest event replaces it whole.
  async function registerListeners(): Promise<Array<() => void>> {
    const pairs: Array<[string, (payload: unknown) => void]> = [
      ['llama-install-progress', (p) => (officialProgress.value = p as DownloadProgress)],
      ['special-llama-install-progress', (p) => (specialProgress.value = p as DownloadProgress)],
      ['custom-llama-import-progress', (p) => (customProgress.value = p as DownloadProgress)],
      ['transformers-install-progress', (p) => (transformersProgress.value = p as InstallProgress)],
    ]
    const results = await Promise.allSettled(pairs.map(([event, set]) => listen(event, (e) => isObject(e.payload) && set(e.payload))))
    const stops: Array<() => void> = []
    for (const result of results) {
      if (result.status === 'fulfilled') stops.push(result.value)
      else console.error('注册环境安装进度监听失败：', result.reason)
    }
    return stops
  }

  return {
    settings,
    root,
    hasRoot,
    installations,
    recommendation,
    specials,
    transformers,
    cloudLink,
    officialProgress,
    specialProgress,
    customProgress,
    transformersProgress,
    messages,
    state,
    customForm,
    official,
    customs,
    installedFor,
    open,
    registerListeners,
    updateLibrary,
    installOfficial,
    installSpecial,
    importInto,
    deployCustom,
    deleteCustom,
    installTransformers,
    openCloud,
    openCustomDialog,
    closeCustomDialog,
    checkRelease,
    checkSpecials,
    checkTransformers,
    loadInstallations,
  }
}
