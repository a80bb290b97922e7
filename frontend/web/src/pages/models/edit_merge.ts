// An editor save onto an entry that was written elsewhere after the editor opened: only what the
// user changed in the editor is applied to the entry as stored now, and a field that both sides
// changed stops the save. A folder import is saved the same way, except that it always goes ahead.
// Either way nothing the user typed leaves the editor: a stopped part keeps the user's value.
import type { MyModelEntry } from './model_logic'

export type EditPart = 'name' | 'description' | 'main' | 'multimodal' | 'mtp' | 'repository'

export const EDIT_PARTS: EditPart[] = ['name', 'description', 'main', 'multimodal', 'mtp', 'repository']

// The entry fields each part of the editor writes.
const PART_FIELDS: Record<EditPart, string[]> = {
  name: ['name'],
  description: ['description'],
  main: ['main_files'],
  multimodal: ['multimodal'],
  mtp: ['mtp'],
  repository: ['repository', 'repository_files', 'total_size_bytes'],
}

// Set by every editor save whatever was edited: a saved entry is an own entry.
const EDITOR_FIELDS = ['backend', 'source', 'featured_model', 'updated_at']

export const PART_LABELS: Record<EditPart, string> = {
  name: '模型名称',
  description: '模型介绍',
  main: '主模型 GGUF',
  multimodal: '多模态文件',
  mtp: 'MTP 加速文件',
  repository: '仓库地址',
}

// JSON text with the keys of every object in order, so that two values read from different
// writers compare equal when they hold the same data.
export function canonical(value: unknown): string {
  return (
    JSON.stringify(value, (_key, v: unknown) => {
      if (!v || typeof v !== 'object' || Array.isArray(v)) return v
      const o = v as Record<string, unknown>
      return Object.fromEntries(Object.keys(o).sort().map((k) => [k, o[k]]))
    }) ?? 'undefined'
  )
}

export function sameValue(a: unknown, b: unknown): boolean {
  return canonical(a) === canonical(b)
}

// Written by every folder import: the files it brought into the store.
const IMPORT_FIELDS = ['repository_files', 'total_size_bytes', 'backend', 'updated_at']

function put(entry: MyModelEntry, edited: MyModelEntry, field: string): void {
  if (edited[field] === undefined) delete entry[field]
  else entry[field] = JSON.parse(JSON.stringify(edited[field])) as unknown
}

export type MergeOutcome = { entry: MyModelEntry } | { conflicts: EditPart[] }

// original: the entry as stored when the editor opened; edited: what the editor built;
// changed: the parts the user changed; fresh: the entry as stored now.
export function mergeEdit(original: MyModelEntry, edited: MyModelEntry, changed: EditPart[], fresh: MyModelEntry): MergeOutcome {
  const conflicts = changed.filter((part) => PART_FIELDS[part].some((f) => !sameValue(fresh[f], original[f])))
  if (conflicts.length) return { conflicts }
  const entry = JSON.parse(JSON.stringify(fresh)) as MyModelEntry
  const take = (field: string) => put(entry, edited, field)
  for (const part of changed) PART_FIELDS[part].forEach(take)
  EDITOR_FIELDS.forEach(take)
  if (!Array.isArray(entry.main_files)) entry.main_files = []
  return { entry }
}

// A folder import onto the entry as stored now. Its files are in the store and its manifest is
// written, so the save never stops: a part changed both in the editor and elsewhere keeps the
// stored value and is named in `conflicts` (the editor keeps the user's value for the next save);
// source and featured_model stay as stored.
export function mergeImport(
  original: MyModelEntry,
  edited: MyModelEntry,
  changed: EditPart[],
  fresh: MyModelEntry,
): { entry: MyModelEntry; conflicts: EditPart[] } {
  const fields = (part: EditPart) => PART_FIELDS[part].filter((f) => !IMPORT_FIELDS.includes(f))
  const conflicts = changed.filter((part) => fields(part).some((f) => !sameValue(fresh[f], original[f])))
  const entry = JSON.parse(JSON.stringify(fresh)) as MyModelEntry
  const take = (field: string) => put(entry, edited, field)
  for (const part of changed) if (!conflicts.includes(part)) fields(part).forEach(take)
  IMPORT_FIELDS.forEach(take)
  if (!Array.isArray(entry.main_files)) entry.main_files = []
  return { entry, conflicts }
}

// What another writer stored in one part of an entry, as the editor shows it beside that part.
export function storedPartText(entry: MyModelEntry, part: EditPart): string {
  const text = (value: unknown) => (typeof value === 'string' ? value.trim() : '')
  const file = (f: unknown) => {
    if (!f || typeof f !== 'object') return ''
    const { url, filename } = f as { url?: unknown; filename?: unknown }
    return text(url) || (text(filename) ? `已导入：${text(filename)}` : '')
  }
  let shown = ''
  if (part === 'name' || part === 'description') shown = text(entry[part])
  else if (part === 'main') shown = (Array.isArray(entry.main_files) ? entry.main_files : []).map(file).filter((t) => t).join('\n')
  else if (part === 'multimodal' || part === 'mtp') shown = file(entry[part])
  else if (entry.repository) {
    const url = text(entry.repository.url)
    const revision = text(entry.repository.revision)
    shown = url && revision ? `${url}（版本 ${revision}）` : url
  }
  return shown || '（空）'
}

function changedElsewhereText(parts: EditPart[]): string {
  return `该模型的${parts.map((p) => PART_LABELS[p]).join('、')}已在别处更改`
}

const KEPT_TEXT = '编辑器保留了你填写的内容，并在该项下方列出别处保存的内容，可改用；核对后再次保存将写入编辑器中的内容'

export function conflictText(parts: EditPart[]): string {
  return `${changedElsewhereText(parts)}，修改未保存。${KEPT_TEXT}`
}

export function importConflictText(parts: EditPart[]): string {
  return `文件夹已导入并保存，但${changedElsewhereText(parts)}，这几项未写入。${KEPT_TEXT}`
}

// A save that went on after its editor was closed has no editor left to keep the values in.
export function closedConflictText(parts: EditPart[]): string {
  return `${changedElsewhereText(parts)}，修改未保存`
}
