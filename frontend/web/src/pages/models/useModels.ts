import { reactive } from 'vue'
import { invoke } from '../../bridge'
import { errorText } from '../../shell/readiness'
import type { HardwareInfo } from '../../shell/hardware'
import {
  downloadKey,
  fileKey,
  isLibraryEntry,
  isLibraryGgufEntry,
  entriesAsLoaded,
  isTransformersEntry,
  libraryAsRead,
  parseRepositoryAddress,
  readPinned,
  repoFileKey,
  resourceRef,
  setPinned,
  withLoadedDefaults,
  type LibraryModel,
  type LibraryResource,
  type ModelFileEntry,
  type ModelLibrary,
  type MyModelEntry,
} from './model_logic'
import { recordOf } from './records'
import { isEntry } from '../../shell/entries'

export const PINNED_KEY = 'kembry:pinned-custom-model-ids'
// The core's answer to an edit built on a list that another window or process has changed since.
export const STALE_MY_MODELS = '我的模型已在别处更改，请重新读取后再试'
export const ENTRY_GONE = '该模型已在别处删除，修改未保存'
const EDIT_ATTEMPTS = 3
export const SYNC_SUCCESS_MS = 2200
export const ADDED_NOTICE_MS = 3000

export type ResourceState = 'downloading' | 'paused' | 'done' | 'error' | 'cancelled'

export interface Progress {
  downloaded: number
  total?: number
  percent?: number
  bytesPerSecond: number
  path?: string
}

export interface LibraryRecord {
  state?: ResourceState
  progress?: Progress
  localPath?: string
  error?: string
  suppressed?: boolean
}

export interface FileRecord {
  state?: ResourceState
  progress?: Progress
  error?: string
}

export interface TransformersRecord {
  state: 'idle' | 'downloading' | 'paused' | 'done' | 'error'
  active: string[]
}

export interface ModelDownloadProgress {
  key: string
  downloaded?: number
  total?: number | null
  percent?: number | null
  bytes_per_second?: number | null
  path?: string | null
}

export interface Paths {
  modelRoot: () => string
  modelsPath: () => string
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage
  } catch {
    return null
  }
}

function copyOf<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

function optionalNumber(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined
}

// The state and work of the Models page; the component only shows it.
// The manifest a repository's finished download leaves beside its files.
export function saveRepositoryManifest(paths: Paths, entry: MyModelEntry): Promise<unknown> {
  return invoke('save_transformers_manifest', {
    modelsPath: paths.modelsPath(),
    modelId: entry.id,
    manifest: {
      schema_version: 1,
      backend: 'transformers',
      repository: entry.repository,
      total_size_bytes: entry.total_size_bytes,
      files: entry.repository_files,
      completed_at: new Date().toISOString(),
    },
  })
}

export function useModels(paths: Paths, storage: Storage | null = safeStorage()) {
  const state = reactive({
    library: null as ModelLibrary | null,
    meta: {} as Record<string, unknown>,
    libraryLoading: true,
    syncing: false,
    syncSuccess: false,
    libraryMessage: '',
    myModels: [] as MyModelEntry[],
    myMessage: '',
    pinned: readPinned(readItem(PINNED_KEY)),
    hardware: null as HardwareInfo | null,
    adding: {} as Record<string, boolean>,
    // A failed add is told on the card that was clicked, not at the top of a long list.
    addFailure: null as { id: string; text: string } | null,
    lastAdded: '',
    libraryDetails: null as LibraryModel | null,
    myDetails: null as MyModelEntry | null,
    libraryRecords: {} as Record<string, LibraryRecord>,
    fileRecords: {} as Record<string, FileRecord>,
    transformers: {} as Record<string, TransformersRecord>,
    repoProgress: {} as Record<string, Progress>,
  })

  let syncTimer: ReturnType<typeof setTimeout> | undefined
  let addedTimer: ReturnType<typeof setTimeout> | undefined
  // My models exactly as last read or written, apart from the page's in-memory additions: every
  // write names it as the list it was built on, so the core refuses it when the file has changed.
  // It holds what the file holds, elements that are no entry included.
  let stored: unknown[] | null = null

  function readItem(key: string): string | null {
    try {
      return storage?.getItem(key) ?? null
    } catch {
      return null
    }
  }

  function writeItem(key: string, value: string): void {
    try {
      storage?.setItem(key, value)
    } catch {
      // A failed write never stops the page.
    }
  }

  function libraryRecord(key: string): LibraryRecord {
    return recordOf(state.libraryRecords, key, () => ({}))
  }

  // ---- library

  async function loadLibrary(): Promise<void> {
    state.libraryLoading = true
    state.libraryMessage = ''
    try {
      const reply = await invoke<ModelLibrary | null>('get_model_library', { modelRoot: paths.modelRoot() })
      state.library = libraryAsRead(reply)
      refreshAllLibraryStatus()
      try {
        state.meta = (await invoke<Record<string, unknown> | null>('get_model_library_meta', { modelRoot: paths.modelRoot() })) ?? {}
      } catch {
        state.meta = {}
      }
    } catch (error) {
      state.libraryMessage = errorText(error)
    } finally {
      state.libraryLoading = false
    }
  }

  async function syncLibrary(): Promise<void> {
    if (state.syncing) return
    state.syncing = true
    state.libraryMessage = ''
    state.syncSuccess = false
    clearTimeout(syncTimer)
    try {
      const reply = await invoke<{ library: ModelLibrary; meta: Record<string, unknown> }>('sync_model_library', { modelRoot: paths.modelRoot() })
      state.library = libraryAsRead(reply.library)
      state.meta = reply.meta ?? {}
      refreshAllLibraryStatus()
      state.syncSuccess = true
      syncTimer = setTimeout(() => {
        state.syncSuccess = false
      }, SYNC_SUCCESS_MS)
    } catch (error) {
      state.libraryMessage = `同步失败，已保留本地模型库：${errorText(error)}`
    } finally {
      state.syncing = false
    }
  }

  async function loadHardware(): Promise<void> {
    try {
      state.hardware = await invoke<HardwareInfo>('get_hardware_info')
    } catch {
      state.hardware = null
    }
  }

  // ---- status refreshes

  function refreshAllLibraryStatus(): void {
    for (const model of state.library?.models ?? []) void refreshLibraryModelStatus(model)
  }

  function libraryResources(model: LibraryModel): [LibraryResource, string][] {
    const list: [LibraryResource, string][] = []
    for (const q of model.quantizations ?? []) if (q.main) list.push([q.main, 'main'])
    for (const r of model.multimodal_resources ?? []) list.push([r, 'multimodal'])
    for (const r of model.mtp_resources ?? []) list.push([r, 'mtp'])
    return list
  }

  async function refreshLibraryModelStatus(model: LibraryModel): Promise<void> {
    await Promise.all(libraryResources(model).map(([r, kind]) => refreshLibraryResource(model, r, kind)))
  }

  async function refreshLibraryResource(model: LibraryModel, resource: LibraryResource, kind: string): Promise<void> {
    if (!resource.filename) return
    const key = downloadKey(model.id, kind, resourceRef(resource))
    if (state.libraryRecords[key]?.suppressed) return
    const args = { modelsPath: paths.modelsPath(), modelId: model.id, resourceId: resource.id || resource.filename, filename: resource.filename, resourceType: kind }
    try {
      const path = await invoke<string | null>('model_resource_status', args)
      const record = libraryRecord(key)
      if (record.suppressed) return
      if (path) {
        record.state = 'done'
        record.localPath = path
        return
      }
      if (record.state === 'downloading') return
      delete record.localPath
      let partial: number | null = null
      try {
        partial = await invoke<number | null>('model_resource_partial_status', args)
      } catch {
        partial = null
      }
      if (record.suppressed) return
      if (typeof partial === 'number' && partial > 0) {
        // A paused download found at start has no progress yet: the library knows the size.
        const total = record.progress?.total ?? optionalNumber(resource.size_bytes)
        record.state = 'paused'
        record.progress = {
          downloaded: partial,
          total,
          percent: total && total > 0 ? Math.min(99, Math.floor((partial * 100) / total)) : undefined,
          bytesPerSecond: 0,
          path: '',
        }
      } else {
        delete record.state
        delete record.progress
      }
    } catch {
      // The records stay as they were.
    }
  }

  async function refreshOwnFile(entry: MyModelEntry, kind: string, file: ModelFileEntry): Promise<void> {
    const key = fileKey(entry.id, kind, file)
    const args = { modelsPath: paths.modelsPath(), modelId: entry.id, resourceId: file.id, filename: file.filename, resourceType: kind }
    try {
      const path = await invoke<string | null>('model_resource_status', args)
      const record = recordOf(state.fileRecords, key, () => ({}))
      if (path) {
        record.state = 'done'
        file.path = path
        return
      }
      delete file.path
      if (record.state === 'downloading') return
      let partial: number | null = null
      try {
        partial = await invoke<number | null>('model_resource_partial_status', args)
      } catch {
        partial = null
      }
      if (typeof partial === 'number' && partial > 0) {
        const size = file.size_bytes
        record.state = 'paused'
        record.progress = {
          downloaded: partial,
          total: size,
          percent: size && size > 0 ? Math.min(99, Math.floor((partial * 100) / size)) : undefined,
          bytesPerSecond: 0,
        }
      } else {
        delete record.state
        delete record.progress
      }
    } catch {
      // The records stay as they were.
    }
  }

  function transformersRecord(id: string): TransformersRecord {
    return recordOf(state.transformers, id, (): TransformersRecord => ({ state: 'idle', active: [] }))
  }

  async function refreshRepository(entry: MyModelEntry): Promise<void> {
    entry.backend = 'transformers'
    const record = transformersRecord(entry.id)
    const files = entry.repository_files ?? []
    if (files.length === 0) {
      record.state = 'idle'
      record.active = []
      return
    }
    const active: string[] = []
    for (const file of files) {
      const key = repoFileKey(entry.id, file)
      const args = { modelsPath: paths.modelsPath(), modelId: entry.id, resourceId: file.id, filename: file.path, resourceType: 'transformers' }
      try {
        const path = await invoke<string | null>('model_resource_status', args)
        if (path) {
          file.local_path = path
          file.status = 'done'
          file.downloaded_bytes = file.size_bytes
          delete state.repoProgress[key]
          continue
        }
        delete file.local_path
        let coreState = 'idle'
        try {
          coreState = await invoke<string>('model_resource_download_state', { modelId: entry.id, resourceId: file.id, resourceType: 'transformers' })
        } catch {
          coreState = 'idle'
        }
        let partial: number | null = null
        try {
          partial = await invoke<number | null>('model_resource_partial_status', args)
        } catch {
          partial = null
        }
        const old = state.repoProgress[key]
        const size = optionalNumber(file.size_bytes)
        if (coreState === 'downloading') {
          const known = (typeof partial === 'number' ? partial : undefined) ?? old?.downloaded ?? 0
          file.status = 'downloading'
          active.push(file.id)
          file.downloaded_bytes = known
          state.repoProgress[key] = {
            downloaded: known,
            total: size ?? old?.total,
            percent: size ? Math.floor((known * 100) / size) : undefined,
            bytesPerSecond: old?.bytesPerSecond ?? 0,
          }
        } else if (typeof partial === 'number' && partial > 0) {
          file.status = 'paused'
          file.downloaded_bytes = partial
          state.repoProgress[key] = { downloaded: partial, total: size, percent: size ? Math.floor((partial * 100) / size) : undefined, bytesPerSecond: 0 }
        } else {
          file.status = 'pending'
          file.downloaded_bytes = 0
          delete state.repoProgress[key]
        }
      } catch {
        // One file's failure does not stop the others.
      }
    }
    record.active = active
    if (files.every((f) => f.status === 'done')) {
      try {
        await saveRepositoryManifest(paths, entry)
        record.state = 'done'
      } catch (error) {
        record.state = 'error'
        state.myMessage = `模型文件已存在，但保存下载清单失败：${errorText(error)}`
      }
    } else if (active.length > 0) record.state = 'downloading'
    else if (files.some((f) => f.status === 'paused')) record.state = 'paused'
    else record.state = 'idle'
  }

  // A download's progress; a model id holding ":" keeps its progress because the matched entry's
  // own id is stripped before the rest is split.
  function onProgress(payload: ModelDownloadProgress): void {
    const key = payload.key
    if (typeof key !== 'string') return
    const record = libraryRecord(key)
    if (record.suppressed) return
    const downloaded = optionalNumber(payload.downloaded) ?? 0
    const total = optionalNumber(payload.total)
    const percent = optionalNumber(payload.percent)
    const bytesPerSecond = optionalNumber(payload.bytes_per_second) ?? 0
    record.progress = { downloaded, total, percent, bytesPerSecond, path: payload.path ?? undefined }
    const entry = state.myModels.find((m) => key.startsWith(`${m.id}:`))
    if (!entry) return
    const rest = key.slice(entry.id.length + 1)
    const cut = rest.indexOf(':')
    const kind = (cut < 0 ? rest : rest.slice(0, cut)) || 'main'
    const id = cut < 0 ? '' : rest.slice(cut + 1)
    if (kind === 'transformers') {
      const file = entry.repository_files?.find((f) => f.id === id)
      if (!file) return
      state.repoProgress[repoFileKey(entry.id, file)] = { downloaded, total, percent, bytesPerSecond }
      file.downloaded_bytes = downloaded
      return
    }
    const file = kind === 'main' ? entry.main_files.find((f) => f.id === id) : kind === 'multimodal' ? entry.multimodal : kind === 'mtp' ? entry.mtp : undefined
    if (!file) return
    recordOf(state.fileRecords, fileKey(entry.id, kind, file), () => ({})).progress = { downloaded, total, percent, bytesPerSecond }
  }

  // ---- my models

  async function loadMyModels(): Promise<void> {
    try {
      const reply = await invoke<{ models?: unknown }>('get_custom_models', { modelRoot: paths.modelRoot() })
      stored = Array.isArray(reply?.models) ? copyOf(reply.models) : []
      // Every entry gets its defaults before any is shown: the loop below awaits between entries.
      state.myModels = entriesAsLoaded(reply?.models)
    } catch (error) {
      state.myMessage = `读取我的模型失败：${errorText(error)}`
    }
    for (const entry of state.myModels) {
      if (isLibraryEntry(entry)) {
        const fresh = state.library?.models?.find((m) => m.id === entry.id)
        if (fresh) entry.featured_model = JSON.parse(JSON.stringify(fresh)) as LibraryModel
        if (isTransformersEntry(entry)) void refreshRepository(entry)
        else void refreshLibraryModelStatus(entry.featured_model!)
      } else if (isTransformersEntry(entry)) {
        void refreshRepository(entry)
      } else {
        for (const [kind, file] of ownFiles(entry)) await refreshOwnFile(entry, kind, file)
      }
    }
  }

  function ownFiles(entry: MyModelEntry): [string, ModelFileEntry][] {
    const list: [string, ModelFileEntry][] = entry.main_files.map((f) => ['main', f])
    if (entry.multimodal) list.push(['multimodal', entry.multimodal])
    if (entry.mtp) list.push(['mtp', entry.mtp])
    return list
  }

  // `pin` is what the pressed button offered; another window may have changed the pins since.
  function setPin(id: string, pin: boolean): void {
    const current = readItem(PINNED_KEY)
    state.pinned = setPinned(current === null ? state.pinned : readPinned(current), id, pin)
    writeItem(PINNED_KEY, JSON.stringify(state.pinned))
  }

  function isStale(error: unknown): boolean {
    return errorText(error).includes(STALE_MY_MODELS)
  }

  // The entry as last read from or written to the file, without the page's in-memory additions
  // but with the defaults that loading gives, as the entries the page shows have them.
  function storedEntry(id: string, from: unknown[] | null = stored): MyModelEntry | undefined {
    const found = from?.find((m) => isEntry(m) && m.id === id)
    return found ? withLoadedDefaults(copyOf(found as MyModelEntry)) : undefined
  }

  async function storedList(): Promise<unknown[]> {
    if (!stored) await loadMyModels()
    if (!stored) throw new Error(state.myMessage || '读取我的模型失败')
    return stored
  }

  // Writes one entry. `build` gets the entry as stored (none when it is not, or no longer, in
  // the file) and gives what to save, or null to save nothing. When the file changed elsewhere
  // meanwhile, the list is read again and the entry built anew. Null when nothing was written,
  // else the list the core replied.
  async function saveMyModel(
    id: string,
    build: (storedEntry: MyModelEntry | undefined) => MyModelEntry | null,
  ): Promise<{ models: MyModelEntry[] | null } | null> {
    for (let attempt = 1; ; attempt++) {
      const basis = await storedList()
      const entry = build(storedEntry(id, basis))
      if (!entry) return null
      try {
        const reply = await invoke<{ models?: unknown }>('save_custom_model', { modelRoot: paths.modelRoot(), model: entry, previousModels: basis })
        const models = Array.isArray(reply?.models) ? reply.models : null
        stored = models ? copyOf(models) : null
        return { models: models ? entriesAsLoaded(models) : null }
      } catch (error) {
        if (!isStale(error) || attempt >= EDIT_ATTEMPTS) throw error
        await loadMyModels()
      }
    }
  }

  // Rewrites the whole list from the stored one, read again when the file changed elsewhere.
  // `build` gets the elements that are no entry too, to keep them where they are.
  async function replaceMyModels(build: (storedModels: unknown[]) => unknown[] | null): Promise<unknown[] | null> {
    for (let attempt = 1; ; attempt++) {
      const basis = await storedList()
      const models = build(copyOf(basis))
      if (!models) return null
      try {
        await invoke('replace_custom_models', { modelRoot: paths.modelRoot(), models, previousModels: basis })
        stored = copyOf(models)
        return models
      } catch (error) {
        if (!isStale(error) || attempt >= EDIT_ATTEMPTS) throw error
        await loadMyModels()
      }
    }
  }

  function isAdded(model: LibraryModel): boolean {
    return state.myModels.some((m) => m.source === 'featured' && m.id === model.id)
  }

  async function addLibraryModel(model: LibraryModel): Promise<void> {
    if (isAdded(model) || state.adding[model.id]) return
    state.adding[model.id] = true
    state.addFailure = null
    const record = transformersRecord(model.id)
    record.state = 'idle'
    record.active = []
    for (const key of Object.keys(state.repoProgress)) if (key.startsWith(`${model.id}:`)) delete state.repoProgress[key]
    try {
      const transformers = model.backend === 'transformers'
      const now = new Date().toISOString()
      const entry: MyModelEntry = {
        id: model.id,
        name: model.name ?? '',
        description: model.description ?? '',
        created_at: now,
        updated_at: now,
        main_files: [],
        source: 'featured',
        backend: transformers ? 'transformers' : 'llama.cpp',
      }
      if (transformers) {
        const address = [model.huggingface_url, model.modelscope_url].find((u) => typeof u === 'string' && u.trim() !== '')
        if (!address) throw new Error('该 Transformers 模型没有配置 Hugging Face 或 ModelScope 仓库地址')
        entry.repository = parseRepositoryAddress(address, model.transformers?.revision ?? '')
        entry.repository_files = []
        entry.total_size_bytes = 0
      }
      entry.featured_model = JSON.parse(JSON.stringify(model)) as LibraryModel
      // Added meanwhile in another window: nothing to write, the reload shows it.
      const saved = await saveMyModel(entry.id, (already) => (already ? null : entry))
      if (saved?.models) state.myModels = saved.models
      await loadMyModels()
      state.lastAdded = model.id
      clearTimeout(addedTimer)
      addedTimer = setTimeout(() => {
        state.lastAdded = ''
      }, ADDED_NOTICE_MS)
    } catch (error) {
      state.addFailure = { id: model.id, text: `添加精选模型失败：${errorText(error)}` }
    } finally {
      delete state.adding[model.id]
    }
  }

  // ---- readiness and details

  function libraryDone(model: LibraryModel, resource: LibraryResource | undefined, kind = 'main'): boolean {
    if (!resource) return false
    return state.libraryRecords[downloadKey(model.id, kind, resourceRef(resource))]?.state === 'done'
  }

  function downloadedQuantizations(model: LibraryModel): { id: string; name: string }[] {
    return (model.quantizations ?? []).filter((q) => libraryDone(model, q.main)).map((q) => ({ id: q.id, name: q.name ?? q.id }))
  }

  function fileState(entry: MyModelEntry, kind: string, file: ModelFileEntry): FileRecord {
    return state.fileRecords[fileKey(entry.id, kind, file)] ?? {}
  }

  function mainReady(entry: MyModelEntry): boolean {
    if (isLibraryGgufEntry(entry)) return downloadedQuantizations(entry.featured_model!).length > 0
    return entry.main_files.length > 0 && entry.main_files.every((f) => !!f.path || fileState(entry, 'main', f).state === 'done')
  }

  function transformersState(entry: MyModelEntry): TransformersRecord['state'] {
    return state.transformers[entry.id]?.state ?? 'idle'
  }

  function openDetails(entry: MyModelEntry): void {
    if (isLibraryGgufEntry(entry)) {
      state.myDetails = null
      state.libraryDetails = entry.featured_model!
      void refreshLibraryModelStatus(entry.featured_model!)
      return
    }
    state.libraryDetails = null
    state.myDetails = entry
    if (isTransformersEntry(entry)) void refreshRepository(entry)
  }

  // What "启动" hands to the Run page.
  function launchChoice(entry: MyModelEntry): [string] | [string, string | undefined] {
    if (!isLibraryGgufEntry(entry)) return [entry.id]
    return [entry.id, downloadedQuantizations(entry.featured_model!)[0]?.id]
  }

  async function open(): Promise<void> {
    await Promise.all([loadLibrary(), loadHardware(), loadMyModels()])
    const syncedAt = state.meta?.synced_at
    if (syncedAt === undefined || syncedAt === null || syncedAt === '') await syncLibrary()
  }

  function dispose(): void {
    clearTimeout(syncTimer)
    clearTimeout(addedTimer)
  }

  return {
    state,
    paths,
    open,
    dispose,
    loadLibrary,
    syncLibrary,
    loadMyModels,
    onProgress,
    setPin,
    saveMyModel,
    storedEntry,
    replaceMyModels,
    isAdded,
    addLibraryModel,
    downloadedQuantizations,
    libraryDone,
    fileState,
    mainReady,
    transformersState,
    transformersRecord,
    openDetails,
    launchChoice,
    ownFiles,
  }
}

export type ModelsController = ReturnType<typeof useModels>
