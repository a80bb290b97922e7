// An editor save onto an entry that was written elsewhere after the editor opened: only what the
// user changed in the editor is applied to the entry as stored now, and a field that both sides
// changed stops the save. A folder import is saved the same way, except that it always goes ahead.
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
// stored value and is named in `conflicts`; source and featured_model stay as stored.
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

export function conflictText(parts: EditPart[]): string {
  return `该模型的${parts.map((p) => PART_LABELS[p]).join('、')}已在别处更改，编辑器已显示最新内容，请核对后重新保存`
}

export function importConflictText(parts: EditPart[]): string {
  return `文件夹已导入并保存；${conflictText(parts)}`
}
