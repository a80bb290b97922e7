// The list of models the Run page can start: complete downloads only.
import { entriesOf, isEntry, libraryModelEntries } from '../../shell/entries'

export type Resource = Record<string, unknown> & { id?: string; name?: string; filename?: string; path?: string }

export interface Quantization {
  id: string
  name: string
  main?: Resource
}

export interface RepositoryFile {
  id?: string
  path: string
  [key: string]: unknown
}

export interface RunnableModel {
  id: string
  name: string
  backend: 'llama.cpp' | 'transformers'
  quantizations?: Quantization[]
  multimodal_resources?: Resource[]
  mtp_resources?: Resource[]
  model_alias?: string
  environment_id?: string
  repository_files?: RepositoryFile[]
  transformers_model_path?: string
  [key: string]: unknown
}

export type ResourceType = 'main' | 'multimodal' | 'mtp' | 'transformers'
// The present file's path, or null (also for a failed call).
export type StatusFn = (modelId: string, resource: Resource | RepositoryFile, type: ResourceType) => Promise<string | null>

export function resourceRef(resource: Resource | RepositoryFile | undefined | null): string {
  if (!resource) return ''
  if (typeof resource.id === 'string' && resource.id) return resource.id
  if ('filename' in resource) return String(resource.filename ?? '')
  if ('path' in resource) return String(resource.path ?? '')
  return ''
}

export function resourceFile(resource: Resource | RepositoryFile): string {
  if (typeof resource.path === 'string' && resource.path) return resource.path
  if (typeof resource.filename === 'string' && resource.filename) return resource.filename
  return ''
}

export function normalisedName(name: unknown): string {
  return String(name ?? '')
    .replace(/[\s\u3000]+/g, ' ')
    .trim()
    .toLocaleLowerCase()
}

function kind(model: Record<string, unknown>): string {
  return model.backend === 'transformers' ? 'transformers' : 'llama.cpp'
}

const WEIGHTS = ['.safetensors', '.bin', '.pt', '.pth']

export interface TransformersFileState {
  complete: boolean
  folder: string
}

export async function checkTransformersFiles(modelId: string, files: RepositoryFile[], status: StatusFn, live: () => boolean = () => true): Promise<TransformersFileState | null> {
  let all = true
  let config = ''
  let weights = false
  for (const file of files) {
    const path = await status(modelId, file, 'transformers')
    if (!live()) return null
    if (!path) {
      all = false
      continue
    }
    const p = String(file.path ?? '').toLowerCase()
    if (p === 'config.json') config = path
    if (WEIGHTS.some((w) => p.endsWith(w))) weights = true
  }
  const cut = Math.max(config.lastIndexOf('\\'), config.lastIndexOf('/'))
  return { complete: all && !!config && weights, folder: config ? config.slice(0, Math.max(cut, 0)) : '' }
}

export async function buildRunnableModels(library: unknown[], custom: unknown[], status: StatusFn): Promise<RunnableModel[]> {
  const official = entriesOf(library)
    .filter((m) => m.backend !== 'transformers')
    .map(libraryModelEntries)
  const mine: RunnableModel[] = []
  const featuredCopies: Record<string, unknown>[] = []
  for (const raw of custom) {
    if (!isEntry(raw)) continue
    const featured = isEntry(raw.featured_model) ? libraryModelEntries(raw.featured_model) : undefined
    const id = String(raw.id ?? '')
    const main = entriesOf<Resource>(raw.main_files)[0]
    if (raw.backend === 'transformers' || featured?.backend === 'transformers') {
      const files = entriesOf<RepositoryFile>(raw.repository_files)
      if (files.length === 0) continue
      const state = await checkTransformersFiles(id, files, status)
      if (!state?.complete || !state.folder) continue
      mine.push({ id, name: String(raw.name || featured?.name || id), backend: 'transformers', repository_files: files, transformers_model_path: state.folder })
    } else if (raw.source === 'featured' && featured) {
      featuredCopies.push(featured)
      mine.push(featured as RunnableModel)
    } else if (main?.filename) {
      mine.push({
        id,
        name: String(raw.name ?? id),
        backend: 'llama.cpp',
        quantizations: [{ id: 'custom', name: '自定义 GGUF', main }],
        multimodal_resources: isEntry(raw.multimodal) ? [raw.multimodal as Resource] : [],
        mtp_resources: isEntry(raw.mtp) ? [raw.mtp as Resource] : [],
      })
    }
  }
  const remaining = official.filter(
    (m) => !featuredCopies.some((f) => f.id === m.id || (kind(f) === kind(m) && normalisedName(f.name) === normalisedName(m.name))),
  )
  const merged: RunnableModel[] = []
  const seen = new Set<string>()
  for (const m of [...(remaining as RunnableModel[]), ...mine]) {
    if (seen.has(m.id)) continue
    seen.add(m.id)
    merged.push(m)
  }
  const out: RunnableModel[] = []
  for (const m of merged) {
    if (m.backend === 'transformers') {
      out.push(m)
      continue
    }
    const kept: Quantization[] = []
    for (const q of Array.isArray(m.quantizations) ? m.quantizations : []) {
      if (!q?.main?.filename) continue
      if (await status(m.id, q.main, 'main')) kept.push(q)
    }
    if (kept.length === 0) continue
    out.push({ ...m, quantizations: kept, backend: 'llama.cpp' })
  }
  return out
}

// Ticker step: +3 below 55, +1 from 55 on, never above 88.
export function nextProgress(percent: number): number {
  if (percent >= 88) return percent
  return Math.min(88, percent + (percent < 55 ? 3 : 1))
}

export function progressText(percent: number): string {
  return percent < 55 ? '正在加载模型并初始化计算资源…' : '模型正在加载，等待 API 服务就绪…'
}

export const CONSENT_MARKER = 'KEMBRY_CONFIRM_INSTALL:'

// The packages a Transformers start asks to install, or null when the failure is no such request.
export function missingPackages(failure: string): string[] | null {
  const at = failure.indexOf(CONSENT_MARKER)
  if (at < 0) return null
  const list = failure
    .slice(at + CONSENT_MARKER.length)
    .split(',')
    .map((p) => p.trim())
    .filter((p) => p !== '')
  return list.length ? list : null
}

export function apiAddress(url: string): string {
  return `${url.replace(/\/+$/, '')}/v1`
}
