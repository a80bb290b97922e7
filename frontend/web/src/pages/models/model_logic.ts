// Pure rules of the Models page: texts, filters, keys, the recommendation and repository addresses.
import { entriesOf, isEntry, libraryModelEntries } from '../../shell/entries'

export interface LibraryResource {
  id?: string
  name?: string
  filename?: string
  url?: string
  modelscope_url?: string
  size_bytes?: number
}

export interface Quantization {
  id: string
  name?: string
  main?: LibraryResource
}

export interface LibraryModel {
  id: string
  name?: string
  description?: string
  publisher?: string
  tags?: unknown
  filter_tags?: unknown
  backend?: string
  quantizations?: Quantization[]
  multimodal_resources?: LibraryResource[]
  mtp_resources?: LibraryResource[]
  cloud_download_url?: string
  huggingface_url?: string
  modelscope_url?: string
  transformers?: { revision?: string }
  [key: string]: unknown
}

export interface ModelLibrary {
  schema_version?: number
  library_version?: string
  filter_tags?: unknown
  models?: LibraryModel[]
  [key: string]: unknown
}

export interface ModelFileEntry {
  id: string
  filename: string
  url?: string
  size_bytes?: number
  path?: string
  import_mode?: 'copy' | 'move'
}

export interface RepositoryFile {
  id: string
  path: string
  size_bytes?: number
  sha256?: string | null
  url?: string
  status?: string
  local_path?: string
  downloaded_bytes?: number
  [key: string]: unknown
}

export interface RepositoryRef {
  platform: 'huggingface' | 'modelscope'
  repository: string
  revision: string
  url: string
}

export interface MyModelEntry {
  id: string
  name: string
  description?: string
  created_at?: string
  updated_at?: string
  source?: string
  backend?: string
  featured_model?: LibraryModel
  main_files: ModelFileEntry[]
  multimodal?: ModelFileEntry
  mtp?: ModelFileEntry
  repository?: RepositoryRef
  repository_files?: RepositoryFile[]
  total_size_bytes?: number
  [key: string]: unknown
}

export const DEFAULT_CATEGORIES = ['聊天', '图片', '视频', '其他']
export const ALL_CATEGORY = '全部'

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

export function sizeText(bytes: unknown): string {
  const n = typeof bytes === 'number' ? bytes : Number.NaN
  if (!Number.isFinite(n) || n <= 0) return '大小未提供'
  let value = n
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  const digits = unit >= 3 ? 1 : 0
  return `${value.toFixed(digits)} ${UNITS[unit]}`
}

export function speedText(rate: unknown): string {
  return typeof rate === 'number' && rate > 0 ? `${sizeText(rate)}/s` : '计算中…'
}

export function syncTimeText(syncedAt: unknown, locale?: string): string {
  if (syncedAt === undefined || syncedAt === null || syncedAt === '') return '尚未同步'
  const text = String(syncedAt).trim()
  const seconds = Number(text)
  const date = Number.isFinite(seconds) && seconds > 0 ? new Date(seconds * 1000) : new Date(text)
  if (Number.isNaN(date.getTime())) return text
  return date.toLocaleString(locale)
}

export function libraryCategories(library: ModelLibrary | null): string[] {
  const source = Array.isArray(library?.filter_tags) ? (library!.filter_tags as unknown[]) : DEFAULT_CATEGORIES
  const seen: string[] = []
  for (const item of source) {
    if (typeof item !== 'string') continue
    const text = item.trim()
    if (text && !seen.includes(text)) seen.push(text)
  }
  return seen
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []
}

export function libraryMatches(model: LibraryModel, search: string, category: string): boolean {
  const needle = search.trim().toLowerCase()
  if (needle) {
    const hay = [model.name, model.description, model.publisher, ...textList(model.tags)]
      .filter((v) => typeof v === 'string' && v !== '')
      .join(' ')
      .toLowerCase()
    if (!hay.includes(needle)) return false
  }
  if (category === ALL_CATEGORY) return true
  const wanted = category.trim().toLowerCase()
  return textList(model.filter_tags).some((tag) => tag.trim().toLowerCase() === wanted)
}

export function isTransformersEntry(entry: MyModelEntry): boolean {
  return (
    entry.backend === 'transformers' ||
    entry.featured_model?.backend === 'transformers' ||
    (Array.isArray(entry.repository_files) && entry.repository_files.length > 0)
  )
}

// An entry as the page holds it: another writer, or an older version, may have stored it
// without `main_files` or without the Transformers `backend` mark. Changes `entry` and returns it.
export function withLoadedDefaults(entry: MyModelEntry): MyModelEntry {
  entry.main_files = entriesOf(entry.main_files)
  if (entry.repository_files !== undefined) entry.repository_files = entriesOf(entry.repository_files)
  if (isEntry(entry.featured_model)) entry.featured_model = libraryModelEntries(entry.featured_model)
  if (isTransformersEntry(entry)) entry.backend = 'transformers'
  return entry
}

// The library as the page holds it: its models, and their lists, with entry objects only.
export function libraryAsRead(library: ModelLibrary | null | undefined): ModelLibrary {
  if (!isEntry(library)) return { schema_version: 1, library_version: '', models: [] }
  return { ...library, models: entriesOf<LibraryModel>(library.models).map(libraryModelEntries) }
}

// The entries of a stored list of my models, as the page holds them.
export function entriesAsLoaded(list: unknown): MyModelEntry[] {
  return entriesOf<MyModelEntry>(list).map(withLoadedDefaults)
}

export function isLibraryGgufEntry(entry: MyModelEntry): boolean {
  return entry.source === 'featured' && !!entry.featured_model && !isTransformersEntry(entry)
}

export function isLibraryEntry(entry: MyModelEntry): boolean {
  return entry.source === 'featured' && !!entry.featured_model
}

// Pinned entries first, the most recently pinned first; the rest in file order.
export function myModelsShown(models: MyModelEntry[], search: string, pinned: string[]): MyModelEntry[] {
  const needle = search.trim().toLowerCase()
  const matching = models.filter((m) => !needle || `${m.name ?? ''} ${m.description ?? ''}`.toLowerCase().includes(needle))
  const pinnedShown: MyModelEntry[] = []
  for (const id of [...pinned].reverse()) {
    const found = matching.find((m) => m.id === id)
    if (found && !pinnedShown.includes(found)) pinnedShown.push(found)
  }
  return [...pinnedShown, ...matching.filter((m) => !pinnedShown.includes(m))]
}

// Pins or unpins `id`: what the button showed, whatever the list holds by now.
export function setPinned(pinned: string[], id: string, pin: boolean): string[] {
  if (!pin) return pinned.filter((p) => p !== id)
  return pinned.includes(id) ? pinned : [...pinned, id]
}

export function readPinned(text: string | null): string[] {
  if (!text) return []
  try {
    const value = JSON.parse(text)
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []
  } catch {
    return []
  }
}

export function resourceRef(resource: LibraryResource): string {
  return resource.id || resource.filename || resource.url || 'resource'
}

export function downloadKey(modelId: string, kind: string, resourceId: string): string {
  return `${modelId}:${kind}:${resourceId}`
}

export function fileKey(entryId: string, kind: string, file: ModelFileEntry): string {
  return `${entryId}:${kind}:${file.id || kind}`
}

export function repoFileKey(entryId: string, file: RepositoryFile): string {
  return `${entryId}:${file.id}`
}

export interface GpuMemory {
  memory_total_gb?: unknown
}

// The quantization whose main file is closest to the total VRAM; on a tie the one that fits wins,
// then the earlier one.
export function recommendedQuantization(gpus: GpuMemory[] | undefined | null, quantizations: Quantization[] | undefined): string | null {
  if (!gpus || gpus.length === 0 || !quantizations || quantizations.length === 0) return null
  const vram = gpus.reduce((sum, g) => sum + (typeof g.memory_total_gb === 'number' && Number.isFinite(g.memory_total_gb) ? g.memory_total_gb : 0), 0)
  if (!(vram > 0)) return null
  const candidates = quantizations.flatMap((q, index) => {
    const bytes = q.main?.size_bytes
    if (typeof bytes !== 'number' || !(bytes > 0)) return []
    const gb = bytes / 1024 ** 3
    return [{ id: q.id, diff: Math.abs(vram - gb), exceeds: gb > vram, index }]
  })
  candidates.sort((a, b) => a.diff - b.diff || Number(a.exceeds) - Number(b.exceeds) || a.index - b.index)
  return candidates[0]?.id ?? null
}

const HF_HOSTS = ['huggingface.co', 'hf.co']
const MODELSCOPE_HOST = 'modelscope.cn'

export function parseRepositoryAddress(text: string, revisionField = ''): RepositoryRef {
  const trimmed = text.trim()
  let url: URL
  try {
    url = new URL(trimmed)
  } catch {
    throw new Error('请输入有效的 Hugging Face 或 ModelScope 仓库链接')
  }
  if (url.protocol !== 'https:') throw new Error('仓库地址必须使用 HTTPS')
  const host = url.hostname.toLowerCase().replace(/^www\./, '')
  let segments = url.pathname.split('/').filter((s) => s !== '')
  let platform: RepositoryRef['platform']
  if (HF_HOSTS.includes(host)) {
    platform = 'huggingface'
  } else if (host === MODELSCOPE_HOST) {
    platform = 'modelscope'
    if (segments[0] === 'models') segments = segments.slice(1)
  } else {
    throw new Error(`暂时只支持 Hugging Face（${HF_HOSTS[0]}）和 ModelScope（${MODELSCOPE_HOST}）的仓库地址`)
  }
  segments = segments.slice(0, 2)
  if (segments.length < 2 || segments.some((s) => s === 'tree' || s === 'blob')) {
    throw new Error('无法从链接识别仓库，请使用模型主页地址，例如 /作者/模型名称')
  }
  const revision = revisionField.trim() || (platform === 'huggingface' ? 'main' : 'master')
  return { platform, repository: segments.join('/'), revision, url: trimmed }
}

// The file name a download link gives: its last path segment, percent-decoded, when it ends in
// ".gguf"; a decoded name that would carry a folder part or a control character (the store
// refuses those) falls back too, so the name the page stores is the one the file gets on disk.
export function linkFileName(address: string, fallback: string): string {
  let url: URL
  try {
    url = new URL(address.trim())
  } catch {
    return fallback
  }
  const segments = url.pathname.split('/')
  let last = segments[segments.length - 1] ?? ''
  try {
    last = decodeURIComponent(last)
  } catch {
    return fallback
  }
  if (!last.toLowerCase().endsWith('.gguf')) return fallback
  if (/[\\/\u0000-\u001f]/.test(last) || last === '.gguf' || last.startsWith('..')) return fallback
  return last
}

// Reads a download link for the editor; refuses what is not an absolute HTTPS address.
export function linkFile(address: string, id: string, fallback: string, label: string): ModelFileEntry {
  let url: URL
  try {
    url = new URL(address.trim())
  } catch {
    throw new Error(`${label}下载链接格式无效`)
  }
  if (url.protocol !== 'https:') throw new Error('下载链接必须使用 HTTPS')
  return { id, filename: linkFileName(address, fallback), url: address.trim() }
}

// Digit runs compare as numbers, so shard 00002 comes before 00010 and 2 before 10.
export function naturalCompare(a: string, b: string): number {
  const split = (s: string) => s.match(/\d+|\D+/g) ?? []
  const pa = split(a)
  const pb = split(b)
  for (let i = 0; i < Math.min(pa.length, pb.length); i++) {
    const x = pa[i]
    const y = pb[i]
    if (/^\d/.test(x) && /^\d/.test(y)) {
      const d = Number(x) - Number(y)
      if (d !== 0) return d
      continue
    }
    if (x !== y) return x < y ? -1 : 1
  }
  return pa.length - pb.length
}

export function baseName(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '')
  return parts[parts.length - 1] ?? ''
}
