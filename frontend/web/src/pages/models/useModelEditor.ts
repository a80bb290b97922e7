import { reactive } from 'vue'
import { invoke } from '../../bridge'
import { confirmAction } from '../../shell/confirm'
import { errorText } from '../../shell/readiness'
import { showToast } from '../../shell/toast'
import {
  baseName,
  downloadKey,
  linkFile,
  naturalCompare,
  parseRepositoryAddress,
  resourceRef,
  type LibraryModel,
  type LibraryResource,
  type ModelFileEntry,
  type MyModelEntry,
  type RepositoryFile,
  type RepositoryRef,
} from './model_logic'
import { recordOf } from './records'
import {
  closedConflictText,
  conflictText,
  EDIT_PARTS,
  importConflictText,
  mergeEdit,
  mergeImport,
  sameValue,
  storedPartText,
  type EditPart,
} from './edit_merge'
import { ENTRY_GONE, type ModelsController } from './useModels'

export type ImportMode = 'copy' | 'move'
export type FileKind = 'main' | 'multimodal' | 'mtp'

interface ImportReply {
  filename?: string
  size_bytes?: number
  path?: string
  import_mode?: ImportMode
}

function clone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

// The editor fields behind each part of an entry.
const PART_INPUTS: Record<EditPart, string[]> = {
  name: ['name'],
  description: ['description'],
  main: ['linkRows', 'importedMain'],
  multimodal: ['multimodalLink', 'heldMultimodal'],
  mtp: ['mtpLink', 'heldMtp'],
  repository: ['address', 'revision', 'resolved', 'repoFiles', 'repoTotal'],
}

// Both sides changed the same part of the entry; `fresh` is the entry as stored now.
class EditConflict extends Error {
  constructor(
    readonly fresh: MyModelEntry,
    readonly parts: EditPart[],
  ) {
    super(conflictText(parts))
  }
}

// The model editor and the three import prompts of the Models page.
export function useModelEditor(models: ModelsController, now: () => number = Date.now) {
  const { state, paths } = models
  const editor = reactive({
    open: false,
    editingId: '' as string,
    // The editor was filled from a stored entry: saving must find it still stored.
    editsStored: false,
    // The entry as stored when the editor was filled, and what the editor showed of it then.
    original: null as MyModelEntry | null,
    originalParts: null as Record<EditPart, string> | null,
    name: '',
    description: '',
    type: 'llama.cpp' as 'llama.cpp' | 'transformers',
    linkRows: [''] as string[],
    multimodalLink: '',
    mtpLink: '',
    importedMain: [] as ModelFileEntry[],
    heldMultimodal: null as ModelFileEntry | null,
    heldMtp: null as ModelFileEntry | null,
    address: '',
    revision: '',
    resolved: null as RepositoryRef | null,
    repoFiles: [] as RepositoryFile[],
    repoTotal: 0,
    // After a save stopped by a change elsewhere: per part both sides changed, the value stored
    // elsewhere as text, and the editor fields it fills when the user takes it.
    elsewhere: {} as Partial<Record<EditPart, string>>,
    theirs: null as Record<string, unknown> | null,
    saving: false,
    fetching: false,
    fileImporting: false,
    folderImporting: false,
    libraryImporting: false,
    // Imported into the store by this editor session and not yet written into an entry.
    unsavedImports: 0,
    libraryPrompt: null as null | { model: LibraryModel; resource: LibraryResource; kind: string; label: string; sourcePath: string },
    filePrompt: null as null | { kind: FileKind; sourcePaths: string[] },
    folderPrompt: null as null | { sourcePath: string; fromPanel: boolean },
  })

  function reset(): void {
    Object.assign(editor, {
      editingId: '',
      editsStored: false,
      original: null,
      originalParts: null,
      name: '',
      description: '',
      type: 'llama.cpp',
      linkRows: [''],
      multimodalLink: '',
      mtpLink: '',
      importedMain: [],
      heldMultimodal: null,
      heldMtp: null,
      address: '',
      revision: '',
      resolved: null,
      repoFiles: [],
      repoTotal: 0,
      elsewhere: {},
      theirs: null,
      unsavedImports: 0,
    })
  }

  // Counts the editor's openings and closings: a save that outlives the editor it started in
  // must neither fill nor reopen a dialog the user has left.
  let session = 0

  function openNew(): void {
    reset()
    state.myMessage = ''
    session++
    editor.open = true
  }

  // What the editor shows of each part, in a form where an untouched part compares equal.
  function partValues(): Record<EditPart, string> {
    const rows = editor.linkRows.map((r) => r.trim())
    while (rows.length && !rows[rows.length - 1]) rows.pop()
    return {
      name: editor.name.trim(),
      description: editor.description.trim(),
      main: JSON.stringify({ rows, imported: editor.importedMain }),
      multimodal: JSON.stringify({ link: editor.multimodalLink.trim(), held: editor.heldMultimodal }),
      mtp: JSON.stringify({ link: editor.mtpLink.trim(), held: editor.heldMtp }),
      repository: JSON.stringify({ address: editor.address.trim(), revision: editor.revision.trim() }),
    }
  }

  function changedParts(): EditPart[] {
    const before = editor.originalParts
    if (!before) return [...EDIT_PARTS]
    const now = partValues()
    return EDIT_PARTS.filter((p) => now[p] !== before[p])
  }

  function fillFrom(entry: MyModelEntry, original: MyModelEntry | undefined = models.storedEntry(entry.id)): void {
    reset()
    editor.editingId = entry.id
    editor.editsStored = true
    editor.name = entry.name ?? ''
    editor.description = entry.description ?? ''
    editor.type = entry.backend === 'transformers' ? 'transformers' : 'llama.cpp'
    editor.address = entry.repository?.url ?? ''
    editor.revision = entry.repository?.revision ?? ''
    editor.resolved = entry.repository ? clone(entry.repository) : null
    editor.repoFiles = clone(entry.repository_files ?? [])
    editor.repoTotal = entry.total_size_bytes ?? 0
    const links = entry.main_files.filter((f) => f.url && !f.import_mode).map((f) => f.url!)
    editor.linkRows = links.length ? links : ['']
    editor.importedMain = clone(entry.main_files.filter((f) => f.import_mode))
    editor.multimodalLink = entry.multimodal?.url ?? ''
    editor.mtpLink = entry.mtp?.url ?? ''
    editor.heldMultimodal = entry.multimodal ? clone(entry.multimodal) : null
    editor.heldMtp = entry.mtp ? clone(entry.mtp) : null
    editor.original = clone(original ?? entry)
    editor.originalParts = partValues()
    state.myMessage = ''
  }

  // After a save stopped by a change elsewhere (or a folder import saved around one): the editor
  // stands on the entry as stored now, so the next save keeps what was changed elsewhere, but every
  // part the user changed keeps the user's value, and each part both sides changed shows the value
  // stored elsewhere beside it. Should the stored entry not fit the editor, the editor stays as the
  // user left it, on the entry it was filled from.
  function standOn(fresh: MyModelEntry, conflicts: EditPart[], message: string): void {
    const mine = clone(editor) as Record<string, unknown>
    const kept = changedParts()
    try {
      fillFrom(fresh, fresh)
    } catch (error) {
      Object.assign(editor, mine)
      throw error
    }
    const target = editor as unknown as Record<string, unknown>
    const theirs: Record<string, unknown> = {}
    for (const part of conflicts) for (const input of PART_INPUTS[part]) theirs[input] = clone(target[input])
    for (const part of kept) for (const input of PART_INPUTS[part]) target[input] = mine[input]
    editor.unsavedImports = mine.unsavedImports as number
    editor.elsewhere = Object.fromEntries(conflicts.map((part) => [part, storedPartText(fresh, part)]))
    editor.theirs = theirs
    state.myMessage = message
  }

  // The user takes the value stored elsewhere for one part in place of their own.
  function takeElsewhere(part: EditPart): void {
    const theirs = editor.theirs
    if (!theirs || editor.elsewhere[part] === undefined) return
    const target = editor as unknown as Record<string, unknown>
    for (const input of PART_INPUTS[part]) target[input] = clone(theirs[input])
    editor.elsewhere = Object.fromEntries(Object.entries(editor.elsewhere).filter(([p]) => p !== part))
  }

  function openEdit(entry: MyModelEntry): void {
    fillFrom(entry)
    state.myDetails = null
    session++
    editor.open = true
  }

  // Files imported in this session live in the store from the moment of the import; closing
  // without a save would leave them where no page reaches them, so the user is asked first.
  async function close(): Promise<void> {
    if (editor.unsavedImports > 0) {
      const ok = await confirmAction('本次导入的本地文件尚未保存到模型中，关闭后这些文件将不会出现在“我的模型”里。确定不保存就关闭吗？')
      if (!ok) return
    }
    session++
    editor.open = false
  }

  function dropRepositoryResolution(): void {
    editor.resolved = null
    editor.repoFiles = []
    editor.repoTotal = 0
  }

  function createdAt(id: string): string {
    return state.myModels.find((m) => m.id === id)?.created_at ?? new Date(now()).toISOString()
  }

  // One save, with what the editor held when it began: the user may close the editor, or open it
  // on another entry, before the save ends.
  interface SaveRun {
    // The editor the save began in is still open.
    live: () => boolean
    // Tells the user: in that editor while it is open, else in the page's toast.
    say: (text: string) => void
    edits: boolean
    original: MyModelEntry | null
    changed: EditPart[]
  }

  function startRun(): SaveRun {
    const at = session
    const live = () => at === session && editor.open
    return {
      live,
      say: (text) => {
        if (live()) state.myMessage = text
        else if (text) showToast(text)
      },
      edits: editor.editsStored,
      original: editor.original ? clone(editor.original) : null,
      changed: changedParts(),
    }
  }

  // Writes `entry`, or, when it edits a stored entry, what `merge` makes of it and the entry as
  // stored now. An edit of an entry deleted elsewhere meanwhile is refused rather than bringing
  // it back.
  async function saveOnto(
    run: SaveRun,
    entry: MyModelEntry,
    merge: (original: MyModelEntry, storedEntry: MyModelEntry, changed: EditPart[]) => MyModelEntry,
  ): Promise<MyModelEntry[] | null> {
    const saved = await models.saveMyModel(entry.id, (storedEntry) => {
      if (run.edits && !storedEntry) throw new Error(ENTRY_GONE)
      if (!run.edits || !storedEntry || !run.original) return entry
      return merge(run.original, storedEntry, run.changed)
    })
    return saved?.models ?? null
  }

  // An entry changed elsewhere since the editor opened gets only the parts changed in the editor.
  function saveEdited(run: SaveRun, entry: MyModelEntry): Promise<MyModelEntry[] | null> {
    return saveOnto(run, entry, (original, storedEntry, changed) => {
      if (sameValue(storedEntry, original)) return entry
      const outcome = mergeEdit(original, entry, changed, storedEntry)
      if ('conflicts' in outcome) throw new EditConflict(storedEntry, outcome.conflicts)
      return outcome.entry
    })
  }

  // A folder import of a stored entry writes its files onto the entry as stored now, with only
  // the parts the user changed in the editor; a part also changed elsewhere keeps the stored value.
  async function saveImported(run: SaveRun, entry: MyModelEntry): Promise<{ list: MyModelEntry[] | null; conflicts: EditPart[] }> {
    let conflicts: EditPart[] = []
    const list = await saveOnto(run, entry, (original, storedEntry, changed) => {
      const outcome = mergeImport(original, entry, changed, storedEntry)
      conflicts = outcome.conflicts
      return outcome.entry
    })
    return { list, conflicts }
  }

  function saveFailed(run: SaveRun, error: unknown): void {
    if (!run.live()) {
      const text = error instanceof EditConflict ? closedConflictText(error.parts) : errorText(error)
      run.say(`保存模型失败：${text}`)
    } else if (error instanceof EditConflict) standOn(error.fresh, error.parts, error.message)
    else state.myMessage = errorText(error)
  }

  // A saved entry is shown in its details, unless the user closed the editor meanwhile.
  async function afterSave(run: SaveRun, saved: MyModelEntry, list: MyModelEntry[] | null): Promise<void> {
    if (list) state.myModels = list
    const show = run.live()
    if (show) {
      state.myDetails = clone(saved)
      session++
      editor.open = false
      editor.editingId = ''
      editor.editsStored = false
      editor.unsavedImports = 0
    }
    await models.loadMyModels()
    if (show) state.myDetails = state.myModels.find((m) => m.id === saved.id) ?? state.myDetails
  }

  async function fetchListing(run: SaveRun): Promise<{ repository: RepositoryRef; files: RepositoryFile[]; total: number } | null> {
    try {
      const repo = parseRepositoryAddress(editor.address, editor.revision)
      editor.fetching = true
      run.say('')
      const reply = await invoke<{ files?: RepositoryFile[]; revision?: string; total_size_bytes?: number }>('get_transformers_repository_files', {
        platform: repo.platform,
        repository: repo.repository,
        revision: repo.revision,
      })
      const files = reply?.files ?? []
      if (files.length === 0) throw new Error('仓库没有可下载的文件')
      return { repository: { ...repo, revision: reply?.revision || repo.revision }, files, total: reply?.total_size_bytes ?? 0 }
    } catch (error) {
      if (run.live()) dropRepositoryResolution()
      run.say(`获取仓库文件清单失败：${errorText(error)}`)
      return null
    } finally {
      editor.fetching = false
    }
  }

  async function save(): Promise<void> {
    if (editor.saving) return
    state.myMessage = ''
    const run = startRun()
    editor.saving = true
    try {
      const name = editor.name.trim()
      if (!name) {
        run.say('请填写模型名称')
        return
      }
      if (editor.type === 'transformers') await saveTransformers(run, name)
      else await saveGguf(run, name)
    } catch (error) {
      // Nothing is lost: the editor stays open with what the user entered.
      run.say(`保存模型失败：${errorText(error)}`)
    } finally {
      editor.saving = false
    }
  }

  async function saveTransformers(run: SaveRun, name: string): Promise<void> {
    const id = editor.editingId || `custom-transformers-${now()}`
    const description = editor.description.trim()
    let repository: RepositoryRef | null
    let files: RepositoryFile[]
    let total: number
    if (editor.address.trim()) {
      const listing = await fetchListing(run)
      if (!listing) return
      ;({ repository, files, total } = listing)
      if (run.live()) {
        editor.resolved = clone(repository)
        editor.repoFiles = clone(files)
        editor.repoTotal = total
      }
    } else {
      if (!editor.editingId || editor.repoFiles.length === 0) {
        run.say('请填写仓库 URL，或使用「导入本地文件夹」添加模型')
        return
      }
      repository = editor.resolved
      files = editor.repoFiles
      total = editor.repoTotal
    }
    const entry: MyModelEntry = {
      id,
      name,
      description,
      created_at: createdAt(id),
      updated_at: new Date(now()).toISOString(),
      backend: 'transformers',
      ...(repository ? { repository: clone(repository) } : {}),
      repository_files: clone(files),
      total_size_bytes: total,
      main_files: [],
    }
    try {
      await afterSave(run, entry, await saveEdited(run, entry))
    } catch (error) {
      saveFailed(run, error)
    }
  }

  async function saveGguf(run: SaveRun, name: string): Promise<void> {
    let entry: MyModelEntry
    try {
      const main: ModelFileEntry[] = []
      editor.linkRows.forEach((row, i) => {
        if (!row.trim()) return
        main.push(linkFile(row, `main-url-${i + 1}`, `main-${i + 1}.gguf`, '主模型'))
      })
      main.push(...clone(editor.importedMain))
      const seen = new Set<string>()
      for (const f of main) {
        const lower = f.filename.toLowerCase()
        if (seen.has(lower)) throw new Error(`主模型分片文件名重复：${f.filename}`)
        seen.add(lower)
      }
      if (main.length === 0) throw new Error('请添加至少一个主模型 GGUF 文件或下载链接')
      const pick = (link: string, held: ModelFileEntry | null, id: 'multimodal' | 'mtp', label: string) => {
        if (link.trim() && link.trim() !== held?.url) return linkFile(link, id, `${id}.gguf`, label)
        return held ? clone(held) : undefined
      }
      const multimodal = pick(editor.multimodalLink, editor.heldMultimodal, 'multimodal', '多模态')
      const mtp = pick(editor.mtpLink, editor.heldMtp, 'mtp', 'MTP')
      const id = editor.editingId || `custom-${now()}`
      entry = {
        id,
        name,
        description: editor.description.trim(),
        created_at: createdAt(id),
        updated_at: new Date(now()).toISOString(),
        main_files: main,
        ...(multimodal ? { multimodal } : {}),
        ...(mtp ? { mtp } : {}),
      }
    } catch (error) {
      run.say(errorText(error))
      return
    }
    try {
      await afterSave(run, entry, await saveEdited(run, entry))
    } catch (error) {
      saveFailed(run, error)
    }
  }

  // ---- GGUF files into the editor

  async function chooseEditorFiles(kind: FileKind): Promise<void> {
    if (!editor.name.trim()) {
      state.myMessage = '请先填写模型名称，再导入本地文件'
      return
    }
    state.myMessage = ''
    let chosen: string[] | null
    try {
      chosen = await invoke<string[] | null>('select_gguf_files')
    } catch (error) {
      state.myMessage = `选择文件失败：${errorText(error)}`
      return
    }
    if (!chosen || chosen.length === 0) return
    if (kind !== 'main' && chosen.length > 1) {
      state.myMessage = '多文件导入仅用于主模型 GGUF 分片；多模态和 MTP 请一次选择一个文件。'
      return
    }
    const sorted = kind === 'main' ? [...chosen].sort((a, b) => naturalCompare(baseName(a), baseName(b))) : chosen
    editor.filePrompt = { kind, sourcePaths: sorted }
  }

  async function importEditorFiles(mode: ImportMode): Promise<void> {
    const prompt = editor.filePrompt
    if (!prompt || editor.fileImporting) return
    editor.fileImporting = true
    state.myMessage = ''
    const modelId = editor.editingId || `custom-${now()}`
    const stamp = now()
    const imported: ModelFileEntry[] = []
    let failed = false
    try {
      for (const [i, sourcePath] of prompt.sourcePaths.entries()) {
        const id = prompt.kind === 'main' ? `main-import-${stamp}-${i + 1}` : prompt.kind
        const reply = await invoke<ImportReply>('import_custom_model_file', {
          modelRoot: paths.modelsPath(),
          modelId,
          resourceId: id,
          filename: baseName(sourcePath) || 'model.gguf',
          resourceType: prompt.kind,
          sourcePath,
          mode,
        })
        imported.push({ id, filename: reply.filename ?? (baseName(sourcePath) || 'model.gguf'), size_bytes: reply.size_bytes, path: reply.path, import_mode: reply.import_mode ?? mode })
      }
    } catch (error) {
      failed = true
      state.myMessage = `导入文件失败：${errorText(error)}`
    } finally {
      // Files stored before a failure are kept in the editor, so the save still refers to them.
      if (imported.length) {
        if (prompt.kind === 'main') {
          editor.importedMain.push(...imported)
          editor.linkRows = editor.linkRows.some((r) => r.trim()) ? editor.linkRows : ['']
        } else if (prompt.kind === 'multimodal') {
          editor.heldMultimodal = imported[0]
          editor.multimodalLink = ''
        } else {
          editor.heldMtp = imported[0]
          editor.mtpLink = ''
        }
        editor.unsavedImports += imported.length
        if (!editor.editingId) editor.editingId = modelId
      }
      if (!failed) editor.filePrompt = null
      editor.fileImporting = false
    }
  }

  function removeImportedMain(file: ModelFileEntry): void {
    editor.importedMain = editor.importedMain.filter((f) => f !== file)
  }

  // ---- one file for a library resource

  async function chooseLibraryFile(model: LibraryModel, kind: string, resource: LibraryResource): Promise<void> {
    if (!state.libraryDetails || !resource.filename) return
    let chosen: string[] | null
    try {
      chosen = await invoke<string[] | null>('select_gguf_files')
    } catch (error) {
      state.libraryMessage = `选择模型文件失败：${errorText(error)}`
      return
    }
    if (!chosen || chosen.length === 0) return
    if (chosen.length > 1) {
      state.libraryMessage = '每次请只选择一个模型文件。'
      return
    }
    editor.libraryPrompt = { model, resource, kind, label: resource.name || resource.filename, sourcePath: chosen[0] }
  }

  async function importLibraryFile(mode: ImportMode): Promise<void> {
    const prompt = editor.libraryPrompt
    if (!prompt || editor.libraryImporting) return
    editor.libraryImporting = true
    state.libraryMessage = ''
    try {
      const reply = await invoke<ImportReply>('import_custom_model_file', {
        modelRoot: paths.modelsPath(),
        modelId: prompt.model.id,
        resourceId: prompt.resource.id || prompt.resource.filename,
        filename: prompt.resource.filename,
        resourceType: prompt.kind,
        sourcePath: prompt.sourcePath,
        mode,
      })
      const key = downloadKey(prompt.model.id, prompt.kind, resourceRef(prompt.resource))
      const rec = recordOf(state.libraryRecords, key, () => ({}))
      rec.state = 'done'
      rec.localPath = reply.path
      rec.suppressed = false
      const size = reply.size_bytes ?? 0
      rec.progress = { downloaded: size, total: size, percent: 100, bytesPerSecond: 0, path: reply.path }
      editor.libraryPrompt = null
    } catch (error) {
      state.libraryMessage = `导入模型失败：${errorText(error)}`
    } finally {
      editor.libraryImporting = false
    }
  }

  // ---- a Transformers folder

  async function chooseFolder(fromPanel?: MyModelEntry): Promise<void> {
    if (fromPanel) {
      fillFrom(fromPanel)
      editor.type = 'transformers'
      const f = fromPanel.featured_model
      editor.address = fromPanel.repository?.url || f?.huggingface_url || f?.modelscope_url || ''
      editor.revision = fromPanel.repository?.revision || f?.transformers?.revision || ''
      // Filled in for the user, not changed by them.
      editor.originalParts = partValues()
    }
    if (editor.folderImporting || editor.folderPrompt) return
    if (!editor.name.trim()) {
      state.myMessage = '请先填写模型名称，再导入本地文件夹'
      return
    }
    state.myMessage = ''
    let chosen: string | null
    try {
      chosen = await invoke<string | null>('select_folder')
    } catch (error) {
      state.myMessage = `选择 Transformers 模型文件夹失败：${errorText(error)}`
      return
    }
    if (!chosen) return
    editor.folderPrompt = { sourcePath: chosen, fromPanel: !!fromPanel }
  }

  async function importFolder(mode: ImportMode): Promise<void> {
    const prompt = editor.folderPrompt
    if (!prompt || editor.folderImporting) return
    editor.folderImporting = true
    state.myMessage = ''
    const run = startRun()
    const id = editor.editingId || `custom-transformers-${now()}`
    try {
      const reply = await invoke<{ files?: RepositoryFile[]; total_size_bytes?: number }>('import_transformers_model_folder', {
        modelsPath: paths.modelsPath(),
        modelId: id,
        sourcePath: prompt.sourcePath,
        mode,
      })
      if (!reply?.files?.length) throw new Error('所选文件夹中没有找到模型文件')
      const listedEntry = state.myModels.find((m) => m.id === id)
      const entry: MyModelEntry = {
        id,
        name: editor.name.trim(),
        description: editor.description.trim(),
        created_at: listedEntry?.created_at ?? new Date(now()).toISOString(),
        updated_at: new Date(now()).toISOString(),
        backend: 'transformers',
        ...(editor.resolved ? { repository: clone(editor.resolved) } : {}),
        ...(listedEntry?.source ? { source: listedEntry.source } : {}),
        ...(listedEntry?.featured_model ? { featured_model: clone(listedEntry.featured_model) } : {}),
        repository_files: reply.files,
        total_size_bytes: reply.total_size_bytes ?? 0,
        main_files: [],
      }
      await invoke('save_transformers_manifest', {
        modelsPath: paths.modelsPath(),
        modelId: id,
        manifest: {
          schema_version: 1,
          backend: 'transformers',
          source: 'local-folder',
          total_size_bytes: entry.total_size_bytes,
          files: entry.repository_files,
          completed_at: new Date(now()).toISOString(),
        },
      })
      const { list, conflicts } = await saveImported(run, entry)
      if (list) state.myModels = list
      await models.loadMyModels()
      const stored = state.myModels.find((m) => m.id === id)
      editor.folderPrompt = null
      editor.unsavedImports = 0
      if (conflicts.length && stored) {
        // The import is saved; the editor stays open on the stored entry, with the user's values
        // in the parts that were not written and the imported files.
        editor.repoFiles = clone(entry.repository_files ?? [])
        editor.repoTotal = entry.total_size_bytes ?? 0
        standOn(models.storedEntry(id) ?? stored, conflicts, importConflictText(conflicts))
        return
      }
      state.myDetails = stored ?? entry
      session++
      editor.open = false
      editor.editingId = ''
      editor.editsStored = false
    } catch (error) {
      state.myMessage = `导入 Transformers 文件夹失败：${errorText(error)}`
    } finally {
      editor.folderImporting = false
    }
  }

  return {
    editor,
    openNew,
    openEdit,
    close,
    dropRepositoryResolution,
    save,
    chooseEditorFiles,
    importEditorFiles,
    removeImportedMain,
    chooseLibraryFile,
    importLibraryFile,
    chooseFolder,
    importFolder,
    takeElsewhere,
  }
}

export type EditorController = ReturnType<typeof useModelEditor>
