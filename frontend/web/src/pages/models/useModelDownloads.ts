import { reactive } from 'vue'
import { invoke, openUrl } from '../../bridge'
import { confirmAction } from '../../shell/confirm'
import { errorText } from '../../shell/readiness'
import {
  downloadKey,
  entriesAsLoaded,
  fileKey,
  isLibraryEntry,
  parseRepositoryAddress,
  repoFileKey,
  resourceRef,
  type LibraryModel,
  type LibraryResource,
  type ModelFileEntry,
  type MyModelEntry,
  type RepositoryFile,
} from './model_logic'
import { recordOf } from './records'
import { isEntry } from '../../shell/entries'
import { ENTRY_GONE, saveRepositoryManifest, type ModelsController, type Progress } from './useModels'

export const SOURCES_KEY = 'kembry-featured-download-sources'
export const REPOSITORY_WORKERS = 3
const CANCEL_QUESTION = '确定取消下载并删除已下载的临时数据吗？'

export type Source = 'hf' | 'modelscope'

interface DownloadReply {
  status?: string
  path?: string | null
  downloaded?: number
}

function readSources(storage: Storage | null): Record<string, Source> {
  try {
    const value = JSON.parse(storage?.getItem(SOURCES_KEY) ?? 'null')
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return {}
    const out: Record<string, Source> = {}
    for (const [k, v] of Object.entries(value)) if (v === 'hf' || v === 'modelscope') out[k] = v
    return out
  } catch {
    return {}
  }
}

function percentOf(downloaded: number, total: number | undefined): number | undefined {
  return total && total > 0 ? Math.min(99, Math.floor((downloaded * 100) / total)) : undefined
}

function safeStorage(): Storage | null {
  try {
    return window.localStorage
  } catch {
    return null
  }
}

// Downloads, pauses, cancels and removals of the Models page, over the records of useModels.
export function useModelDownloads(models: ModelsController, storage: Storage | null = safeStorage()) {
  const { state, paths } = models
  const marks = reactive({
    sources: readSources(storage),
    pausing: {} as Record<string, boolean>,
    cancelling: {} as Record<string, boolean>,
    ownCancelling: {} as Record<string, boolean>,
    repo: {} as Record<string, { pause?: boolean; cancel?: boolean; removing?: boolean; fetching?: boolean; listOpen?: boolean }>,
  })

  function writeSources(): void {
    try {
      storage?.setItem(SOURCES_KEY, JSON.stringify(marks.sources))
    } catch {
      // A failed write never stops the page.
    }
  }

  function setSource(key: string, source: Source | null): void {
    if (source) marks.sources[key] = source
    else delete marks.sources[key]
    writeSources()
  }

  function record(key: string) {
    return recordOf(state.libraryRecords, key, () => ({}))
  }

  function repoMarks(id: string) {
    return recordOf(marks.repo, id, () => ({}))
  }

  function toggleFileList(id: string): void {
    const m = repoMarks(id)
    m.listOpen = !m.listOpen
  }

  // ---- library resources

  function libraryKey(model: LibraryModel, kind: string, resource: LibraryResource): string {
    return downloadKey(model.id, kind, resourceRef(resource))
  }

  function resourceArgs(model: LibraryModel, kind: string, resource: LibraryResource) {
    return { modelsPath: paths.modelsPath(), modelId: model.id, resourceId: resource.id || resource.filename, filename: resource.filename, resourceType: kind }
  }

  async function downloadLibrary(model: LibraryModel, kind: string, resource: LibraryResource, source: Source): Promise<void> {
    const address = ((source === 'modelscope' ? resource.modelscope_url?.trim() : '') || resource.url || '').trim()
    if (!state.libraryDetails || !address || !resource.filename) return
    const key = libraryKey(model, kind, resource)
    const rec = record(key)
    if (rec.state === 'downloading') return
    setSource(key, source)
    rec.suppressed = false
    rec.state = 'downloading'
    delete rec.error
    rec.progress = rec.progress ? { ...rec.progress, bytesPerSecond: 0 } : { downloaded: 0, bytesPerSecond: 0, path: '' }
    try {
      const reply = await invoke<DownloadReply>('download_model_resource', {
        ...resourceArgs(model, kind, resource),
        url: address,
        expectedSizeBytes: resource.size_bytes ?? null,
      })
      if (rec.suppressed) return
      delete marks.pausing[key]
      if (reply?.status === 'completed' && reply.path) {
        rec.state = 'done'
        rec.localPath = reply.path
        setSource(key, null)
        if (rec.progress) rec.progress = { ...rec.progress, downloaded: reply.downloaded ?? rec.progress.downloaded, percent: 100, bytesPerSecond: 0, path: reply.path }
      } else if (reply?.status === 'paused') {
        rec.state = 'paused'
        if (rec.progress) {
          const downloaded = reply.downloaded ?? rec.progress.downloaded
          rec.progress = { ...rec.progress, downloaded, bytesPerSecond: 0, percent: percentOf(downloaded, rec.progress.total) }
        }
      } else if (reply?.status === 'cancelled') {
        rec.state = 'cancelled'
        setSource(key, null)
        delete rec.progress
      } else {
        rec.state = 'error'
        delete rec.progress
      }
    } catch (error) {
      if (rec.suppressed) return
      delete marks.pausing[key]
      rec.state = 'error'
      rec.error = errorText(error)
    }
  }

  async function pauseLibrary(model: LibraryModel, kind: string, resource: LibraryResource): Promise<void> {
    const key = libraryKey(model, kind, resource)
    if (marks.pausing[key]) return
    marks.pausing[key] = true
    try {
      await invoke('pause_model_download', { modelId: model.id, resourceId: resource.id || resource.filename, resourceType: kind })
    } catch (error) {
      delete marks.pausing[key]
      record(key).error = errorText(error)
    }
  }

  async function cancelLibrary(model: LibraryModel, kind: string, resource: LibraryResource): Promise<void> {
    const key = libraryKey(model, kind, resource)
    if (marks.cancelling[key]) return
    if (!(await confirmAction(CANCEL_QUESTION))) return
    if (marks.cancelling[key]) return
    const rec = record(key)
    marks.cancelling[key] = true
    rec.suppressed = true
    delete rec.error
    try {
      await invoke('cancel_model_download', resourceArgs(model, kind, resource))
      rec.state = 'cancelled'
      setSource(key, null)
      delete marks.pausing[key]
      delete rec.progress
      delete rec.localPath
    } catch (error) {
      rec.suppressed = false
      rec.error = errorText(error)
    } finally {
      delete marks.cancelling[key]
    }
  }

  async function removeLibraryFile(model: LibraryModel, kind: string, resource: LibraryResource): Promise<void> {
    if (!(await confirmAction(`确定删除已下载的文件「${resource.filename ?? ''}」吗？此操作不会删除模型配置。`))) return
    const key = libraryKey(model, kind, resource)
    const rec = record(key)
    try {
      await invoke('delete_model_resource', resourceArgs(model, kind, resource))
      delete rec.state
      delete rec.localPath
      delete rec.progress
      delete rec.error
    } catch (error) {
      rec.error = errorText(error)
    }
  }

  async function openCloud(model: LibraryModel): Promise<void> {
    const url = model.cloud_download_url?.trim()
    if (!url) return
    try {
      await openUrl(url)
    } catch (error) {
      state.libraryMessage = `打开网盘链接失败：${errorText(error)}`
    }
  }

  async function openCloudForEntry(entry: MyModelEntry): Promise<void> {
    const url = entry.featured_model?.cloud_download_url?.trim()
    if (!url) return
    try {
      await openUrl(url)
    } catch (error) {
      state.myMessage = `打开网盘链接失败：${errorText(error)}`
    }
  }

  // ---- own GGUF files

  function ownArgs(entry: MyModelEntry, kind: string, file: ModelFileEntry) {
    return { modelsPath: paths.modelsPath(), modelId: entry.id, resourceId: file.id, filename: file.filename, resourceType: kind }
  }

  async function downloadOwn(entry: MyModelEntry, kind: string, file: ModelFileEntry): Promise<void> {
    if (!file.url) return
    const key = fileKey(entry.id, kind, file)
    const rec = recordOf(state.fileRecords, key, () => ({}))
    if (rec.state === 'downloading') return
    rec.state = 'downloading'
    delete rec.error
    if (!rec.progress) rec.progress = { downloaded: 0, total: file.size_bytes, percent: 0, bytesPerSecond: 0 }
    try {
      const reply = await invoke<DownloadReply>('download_model_resource', {
        ...ownArgs(entry, kind, file),
        url: file.url,
        expectedSizeBytes: file.size_bytes ?? null,
      })
      if (reply?.status === 'completed' && reply.path) {
        rec.state = 'done'
        file.path = reply.path
        if (typeof reply.downloaded === 'number') file.size_bytes = reply.downloaded
      } else if (reply?.status === 'paused') {
        rec.state = 'paused'
      } else if (reply?.status === 'cancelled') {
        rec.state = 'cancelled'
        delete rec.progress
      } else {
        rec.state = 'error'
      }
    } catch (error) {
      // Each file keeps its own failure: with several files, one message would be shown beside all.
      rec.state = 'error'
      rec.error = errorText(error)
    }
  }

  async function pauseOwn(entry: MyModelEntry, kind: string, file: ModelFileEntry): Promise<void> {
    try {
      await invoke('pause_model_download', { modelId: entry.id, resourceId: file.id, resourceType: kind })
    } catch (error) {
      state.myMessage = errorText(error)
    }
  }

  async function cancelOwn(entry: MyModelEntry, kind: string, file: ModelFileEntry): Promise<void> {
    const key = fileKey(entry.id, kind, file)
    if (marks.ownCancelling[key]) return
    if (!(await confirmAction(CANCEL_QUESTION))) return
    if (marks.ownCancelling[key]) return
    marks.ownCancelling[key] = true
    try {
      await invoke('cancel_model_download', ownArgs(entry, kind, file))
      const rec = recordOf(state.fileRecords, key, () => ({}))
      rec.state = 'cancelled'
      delete rec.progress
    } catch (error) {
      state.myMessage = errorText(error)
    } finally {
      delete marks.ownCancelling[key]
    }
  }

  async function removeOwn(entry: MyModelEntry, kind: string, file: ModelFileEntry): Promise<void> {
    const question = `确定移除文件「${file.filename}」吗？如果文件位于 Kembry 管理目录，也会一并删除。下载链接会保留，之后可以重新下载。`
    if (!(await confirmAction(question))) return
    try {
      await invoke('delete_model_resource', ownArgs(entry, kind, file))
    } catch (error) {
      if (file.path) {
        state.myMessage = errorText(error)
        return
      }
    }
    const key = fileKey(entry.id, kind, file)
    delete state.fileRecords[key]
    if (state.libraryRecords[key]) delete state.libraryRecords[key].progress
    let gone = false
    try {
      await models.saveMyModel(entry.id, (storedEntry) => {
        // Deleted in another window meanwhile: the removal must not bring it back.
        if (!storedEntry) {
          gone = true
          return null
        }
        const target = state.myModels.find((m) => m.id === entry.id) ?? entry
        dropFile(target, kind, file)
        target.updated_at = new Date().toISOString()
        return target
      })
    } catch {
      // The removal stands; the list below shows what the file holds.
    }
    await reloadShowing(entry, gone)
  }

  // A file with a link keeps its place without the local copy; an imported one leaves the entry.
  function dropFile(target: MyModelEntry, kind: string, file: ModelFileEntry): void {
    const held = kind === 'main' ? target.main_files.find((f) => f.id === file.id) : kind === 'multimodal' ? target.multimodal : target.mtp
    if (file.url) {
      if (held) {
        delete held.path
        delete held.size_bytes
      }
    } else if (kind === 'main') {
      target.main_files = target.main_files.filter((f) => f.id !== file.id)
    } else if (kind === 'multimodal') {
      delete target.multimodal
    } else {
      delete target.mtp
    }
  }

  // `gone`: the entry was found deleted elsewhere, so no copy of it is shown.
  async function reloadShowing(entry: MyModelEntry, gone = false): Promise<void> {
    const copy = JSON.parse(JSON.stringify(entry)) as MyModelEntry
    await models.loadMyModels()
    if (state.myDetails) state.myDetails = state.myModels.find((m) => m.id === entry.id) ?? (gone ? null : copy)
  }

  // ---- Transformers repositories

  function repoArgs(entry: MyModelEntry, file: RepositoryFile) {
    return { modelsPath: paths.modelsPath(), modelId: entry.id, resourceId: file.id, filename: file.path, resourceType: 'transformers' }
  }

  function resetFile(entry: MyModelEntry, file: RepositoryFile): void {
    file.status = 'pending'
    file.downloaded_bytes = 0
    delete file.local_path
    delete state.repoProgress[repoFileKey(entry.id, file)]
  }

  function listed(entry: MyModelEntry): boolean {
    return state.myModels.some((m) => m.id === entry.id)
  }

  // Saves what a repository job owns of the entry (its repository, files and size) into the
  // entry as stored, so a rename or other edit made elsewhere meanwhile stays; nothing when the
  // entry was deleted elsewhere. True when it was written.
  async function saveEntry(entry: MyModelEntry): Promise<boolean> {
    entry.updated_at = new Date().toISOString()
    const saved = await models.saveMyModel(entry.id, (storedEntry) =>
      storedEntry
        ? {
            ...storedEntry,
            repository: entry.repository,
            repository_files: entry.repository_files,
            total_size_bytes: entry.total_size_bytes,
            updated_at: entry.updated_at,
          }
        : null,
    )
    return saved !== null
  }

  async function fetchListing(entry: MyModelEntry, source: 'huggingface' | 'modelscope'): Promise<boolean> {
    const featured = entry.featured_model
    const address = (source === 'huggingface' ? featured?.huggingface_url : featured?.modelscope_url)?.trim()
    if (!address) {
      state.myMessage = source === 'huggingface' ? '该模型未配置 Hugging Face 仓库地址' : '该模型未配置 ModelScope 仓库地址'
      return false
    }
    const m = repoMarks(entry.id)
    m.fetching = true
    state.myMessage = ''
    try {
      const repo = parseRepositoryAddress(address, featured?.transformers?.revision ?? '')
      const reply = await invoke<{ files?: RepositoryFile[]; revision?: string; total_size_bytes?: number }>('get_transformers_repository_files', {
        platform: repo.platform,
        repository: repo.repository,
        revision: repo.revision,
      })
      const old = new Map((entry.repository_files ?? []).map((f) => [f.path, f]))
      entry.repository_files = (reply?.files ?? []).map((f) => {
        const before = old.get(f.path)
        if (before?.status === 'done' && before.local_path) {
          return { ...f, status: 'done', local_path: before.local_path, downloaded_bytes: before.downloaded_bytes ?? f.size_bytes }
        }
        if (before?.status === 'paused') return { ...f, status: 'paused', downloaded_bytes: before.downloaded_bytes }
        return { ...f, status: 'pending', downloaded_bytes: before?.downloaded_bytes ?? 0 }
      })
      entry.repository = { ...repo, revision: reply?.revision || repo.revision }
      entry.total_size_bytes = reply?.total_size_bytes ?? 0
      if (entry.repository_files.length === 0) throw new Error('仓库没有获取到文件')
      if (!(await saveEntry(entry))) throw new Error(ENTRY_GONE)
      return true
    } catch (error) {
      state.myMessage = `${source === 'huggingface' ? '获取 Hugging Face 仓库文件失败' : '获取 ModelScope 仓库文件失败'}：${errorText(error)}`
      return false
    } finally {
      m.fetching = false
    }
  }

  async function finishCancel(entry: MyModelEntry, report: boolean): Promise<void> {
    const files = entry.repository_files ?? []
    for (const file of files) if (file.status !== 'done') resetFile(entry, file)
    const rec = models.transformersRecord(entry.id)
    rec.active = []
    if (!files.some((f) => f.status === 'done')) {
      entry.repository_files = []
      entry.total_size_bytes = 0
    }
    rec.state = 'idle'
    repoMarks(entry.id).cancel = false
    // An entry deleted meanwhile stays deleted.
    if (!listed(entry)) return
    try {
      await saveEntry(entry)
    } catch (error) {
      if (report) state.myMessage = `已取消下载，但保存模型状态失败：${errorText(error)}`
    }
  }

  async function downloadRepository(entry: MyModelEntry, source?: 'huggingface' | 'modelscope'): Promise<void> {
    const rec = models.transformersRecord(entry.id)
    const m = repoMarks(entry.id)
    if (rec.state === 'downloading' || m.fetching) return
    if (source && isLibraryEntry(entry)) {
      if (!(await fetchListing(entry, source))) return
    }
    const files = entry.repository_files ?? []
    if (files.length === 0) {
      state.myMessage = '仓库文件清单为空，请重新获取仓库文件'
      return
    }
    m.pause = false
    m.cancel = false
    rec.state = 'downloading'
    rec.active = []
    const queue = files.filter((f) => f.status !== 'done')
    let next = 0
    const worker = async () => {
      while (next < queue.length && !m.pause && !m.cancel) {
        const file = queue[next++]
        rec.active.push(file.id)
        file.status = 'downloading'
        try {
          const reply = await invoke<DownloadReply>('download_model_resource', {
            ...repoArgs(entry, file),
            url: file.url,
            expectedSizeBytes: file.size_bytes ?? null,
            expectedSha256: file.sha256 ?? null,
          })
          if (reply?.status === 'completed' && reply.path) {
            file.status = 'done'
            file.local_path = reply.path
            file.downloaded_bytes = reply.downloaded
          } else {
            file.status = reply?.status === 'paused' || reply?.status === 'cancelled' ? reply.status : 'error'
          }
        } catch (error) {
          file.status = 'error'
          state.myMessage = `下载 ${file.path} 失败：${errorText(error)}`
        } finally {
          rec.active = rec.active.filter((id) => id !== file.id)
        }
      }
    }
    await Promise.all(Array.from({ length: Math.min(REPOSITORY_WORKERS, queue.length) }, worker))
    if (m.cancel) {
      await finishCancel(entry, true)
    } else if (m.pause || files.some((f) => f.status === 'paused')) {
      rec.state = 'paused'
    } else if (files.every((f) => f.status === 'done')) {
      if (!listed(entry)) return
      try {
        await saveRepositoryManifest(paths, entry)
        await saveEntry(entry)
        rec.state = 'done'
      } catch (error) {
        rec.state = 'error'
        state.myMessage = `模型文件已下载，但保存下载清单或模型信息失败：${errorText(error)}`
      }
    } else {
      rec.state = 'error'
    }
  }

  async function pauseRepository(entry: MyModelEntry): Promise<void> {
    repoMarks(entry.id).pause = true
    for (const id of [...(state.transformers[entry.id]?.active ?? [])]) {
      try {
        await invoke('pause_model_download', { modelId: entry.id, resourceId: id, resourceType: 'transformers' })
      } catch {
        // The job still ends as paused once its files return.
      }
    }
  }

  async function cancelRepository(entry: MyModelEntry): Promise<void> {
    if (!(await confirmAction('确定取消整个模型下载吗？已完成文件会保留，正在下载的临时文件会删除。'))) return
    const rec = state.transformers[entry.id]
    const running = rec?.state === 'downloading'
    const m = repoMarks(entry.id)
    m.cancel = true
    m.pause = false
    for (const file of entry.repository_files ?? []) {
      if (file.status !== 'downloading' && file.status !== 'paused') continue
      try {
        await invoke('cancel_model_download', repoArgs(entry, file))
      } catch {
        // The file is reset either way; the next status refresh shows what the disk holds.
      }
      resetFile(entry, file)
    }
    if (!running) await finishCancel(entry, false)
  }

  async function removeRepositoryFiles(entry: MyModelEntry): Promise<void> {
    const m = repoMarks(entry.id)
    if (m.removing) return
    const question = `确定移除模型「${entry.name}」的全部文件吗？\n\n这会删除该模型已下载的所有文件、未完成的临时文件及下载清单，但保留模型配置和仓库下载地址，之后仍可重新下载。此操作无法恢复。`
    if (!(await confirmAction(question))) return
    m.removing = true
    state.myMessage = ''
    m.cancel = true
    m.pause = false
    try {
      await invoke('delete_custom_model_directory', { modelsPath: paths.modelsPath(), modelId: entry.id })
      for (const file of entry.repository_files ?? []) resetFile(entry, file)
      const rec = models.transformersRecord(entry.id)
      rec.active = []
      rec.state = 'idle'
      m.cancel = false
      let gone = false
      try {
        gone = !(await saveEntry(entry))
      } catch {
        // The files are gone; the reload below shows the stored entry.
      }
      await reloadShowing(entry, gone)
    } catch (error) {
      m.cancel = false
      state.myMessage = `移除 Transformers 文件失败：${errorText(error)}`
    } finally {
      m.removing = false
    }
  }

  // ---- whole entries

  // True when the entry was deleted.
  async function deleteEntry(entry: MyModelEntry): Promise<boolean> {
    const question = `确定删除模型「${entry.name}」吗？\n\n删除后，该模型对应的主模型、多模态文件、MTP 文件以及整个模型文件夹都会一并删除，且无法恢复。`
    if (!(await confirmAction(question))) return false
    state.myMessage = ''
    // A repository job that ends after this must not bring the entry back.
    repoMarks(entry.id).cancel = true
    try {
      await invoke('delete_custom_model_directory', { modelsPath: paths.modelsPath(), modelId: entry.id })
      // Built on the list as stored, so entries written elsewhere meanwhile stay as they are.
      const isThis = (m: unknown) => isEntry(m) && m.id === entry.id
      const rest = await models.replaceMyModels((list) => (list.some(isThis) ? list.filter((m) => !isThis(m)) : null))
      state.myModels = rest ? entriesAsLoaded(rest) : state.myModels.filter((m) => m.id !== entry.id)
      state.myDetails = null
      delete state.transformers[entry.id]
      for (const key of Object.keys(state.repoProgress)) if (key.startsWith(`${entry.id}:`)) delete state.repoProgress[key]
      await models.loadMyModels()
      return true
    } catch (error) {
      repoMarks(entry.id).cancel = false
      state.myMessage = `删除模型失败：${errorText(error)}`
      return false
    }
  }

  // ---- progress of a Transformers entry

  function entryProgress(entry: MyModelEntry): Progress & { percent: number } {
    const files = entry.repository_files ?? []
    let total = 0
    let downloaded = 0
    let rate = 0
    for (const f of files) {
      const size = f.size_bytes ?? 0
      total += size
      const p = state.repoProgress[repoFileKey(entry.id, f)]
      downloaded += f.status === 'done' ? size : (p?.downloaded ?? 0)
      rate += p?.bytesPerSecond ?? 0
    }
    const done = state.transformers[entry.id]?.state === 'done'
    const percent = done ? 100 : total > 0 ? Math.min(99, Math.floor((downloaded / total) * 100)) : 0
    return { downloaded, total, percent, bytesPerSecond: rate }
  }

  return {
    marks,
    libraryKey,
    downloadLibrary,
    pauseLibrary,
    cancelLibrary,
    removeLibraryFile,
    openCloud,
    openCloudForEntry,
    downloadOwn,
    pauseOwn,
    cancelOwn,
    removeOwn,
    downloadRepository,
    pauseRepository,
    cancelRepository,
    removeRepositoryFiles,
    deleteEntry,
    entryProgress,
    reloadShowing,
    toggleFileList,
  }
}

export type DownloadsController = ReturnType<typeof useModelDownloads>
