// Pure decisions of the Environment page: version comparison, button labels, progress texts and
// the merging of lists. The page component holds the state; everything here is table-tested.

export interface LlamaInstallation {
  id: string
  name: string
  description: string
  version: string
  variant: string
  path: string
  executable: string
  installed_at: string
  asset: string
}

export interface LlamaReleaseRecommendation {
  tag: string
  recommended_url: string
  recommended_asset: string
  recommended_variant: string
  [key: string]: unknown
}

export interface SpecialInstallAsset {
  name: string
  [key: string]: unknown
}

export interface SpecialRelease {
  id: string
  name: string
  description: string
  tag: string
  html_url: string
  recommended_variant: string
  hardware_summary?: string
  size_bytes: number
  assets: SpecialInstallAsset[]
  cloud_download_url: string
}

export interface TransformersEnvironmentStatus {
  id: string
  name: string
  kind: string
  installed: boolean
  path: string
  transformers_version: string
  torch_version: string
  cuda_available: boolean
  detail: string
  latest_version: string
  update_available: boolean
  [key: string]: unknown
}

export interface DownloadProgress {
  percent: number
  downloaded: number
  total: number
  bytes_per_second?: number
  message: string
}

export interface InstallProgress {
  percent: number
  message: string
}

export const OFFICIAL_ID = 'llama.cpp'

export function restDownload(): DownloadProgress {
  return { percent: 0, downloaded: 0, total: 0, bytes_per_second: 0, message: '' }
}

export function restInstall(): InstallProgress {
  return { percent: 0, message: '' }
}

export function storageSuffix(root: string): string {
  return root || 'default'
}

function normalise(text: unknown): string {
  return String(text ?? '').trim().toLowerCase()
}

export function sameId(a: unknown, b: unknown): boolean {
  return normalise(a) === normalise(b)
}

// ASCII lower-casing only: a Unicode fold could turn another letter into "custom-".
function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase())
}

export function isCustomId(id: unknown): boolean {
  return asciiLower(String(id ?? '')).startsWith('custom-')
}

// The build number: digits after a "b" at the start or after a character that is neither an
// ASCII letter nor a digit ("b4589", "llama-b4589-bin").
export function buildNumber(text: string): number | null {
  const match = /(?:^|[^a-z0-9])b(\d+)/.exec(text)
  return match ? Number(match[1]) : null
}

export type BuildOrder = 'same' | 'newer' | 'older' | 'undecided'

export function compareBuilds(installed: string, recommended: string): BuildOrder {
  const a = normalise(installed)
  const b = normalise(recommended)
  if (!a || !b) return 'undecided'
  if (a === b) return 'same'
  const na = buildNumber(a)
  const nb = buildNumber(b)
  if (na === null || nb === null) return 'undecided'
  if (na === nb) return 'same'
  return na > nb ? 'newer' : 'older'
}

export function officialUpToDate(installed: LlamaInstallation | undefined, recommendation: LlamaReleaseRecommendation | null): boolean {
  if (!installed || !recommendation) return false
  const order = compareBuilds(installed.version, recommendation.tag)
  return order === 'same' || order === 'newer'
}

export function specialUpToDate(installed: LlamaInstallation | undefined, item: SpecialRelease): boolean {
  return !!installed && normalise(installed.version) === normalise(item.tag)
}

export function officialLabel(s: {
  installing: boolean
  installed: boolean
  checking: boolean
  checkedOnline: boolean
  hasRecommendation: boolean
  upToDate: boolean
}): string {
  if (s.installing) return '正在安装…'
  if (!s.installed) return '立即安装'
  if (s.checking) return '已安装 · 检查版本中'
  if (!s.checkedOnline || !s.hasRecommendation) return '已安装'
  if (s.upToDate) return '已安装 · 最新版'
  return '下载更新'
}

export function specialLabel(s: {
  installing: boolean
  installed: boolean
  checking: boolean
  hasAssets: boolean
  checkedOnline: boolean
  upToDate: boolean
}): string {
  if (s.installing) return '正在安装…'
  if (s.installed && s.checking) return '已安装 · 检查版本中'
  if (!s.hasAssets || !s.checkedOnline) return s.installed ? '已安装' : '立即安装'
  if (s.upToDate) return '已安装 · 最新版'
  if (s.installed) return '下载更新'
  return '立即安装'
}

export function transformersLabel(s: {
  installing: boolean
  installed: boolean
  checking: boolean
  checkedOnline: boolean
  updateAvailable: boolean
  latestVersion: string
}): string {
  if (s.installing) return s.installed ? '正在更新…' : '正在安装…'
  if (!s.installed) return '立即安装'
  if (s.checking) return '已安装 · 检查版本中'
  if (s.checkedOnline && s.updateAvailable) return '下载更新'
  if (s.checkedOnline && s.latestVersion) return '已安装 · 最新版'
  return '已安装'
}

export function transformersDescription(env: TransformersEnvironmentStatus): string {
  let text = env.kind === 'stable' ? 'PyPI 正式发布 · 通用模型运行' : 'Hugging Face Transformers GitHub 主分支 · 新架构测试'
  if (!env.installed) return text
  text += ` · Transformers ${env.transformers_version} · PyTorch ${env.torch_version} · ${env.cuda_available ? 'CUDA 可用' : 'CUDA 不可用'}`
  const latest = String(env.latest_version ?? '')
  if (latest) text += ` · 最新版本 ${env.kind === 'development' ? latest.slice(0, 7) : latest}`
  return text
}

export function transformersPathLine(env: TransformersEnvironmentStatus): string {
  if (env.installed) return `安装目录：${env.path}`
  const detail = String(env.detail ?? '')
  return detail && detail !== '尚未安装' ? detail : ''
}

function finite(value: unknown): number {
  const n = Number(value)
  return Number.isFinite(n) ? n : 0
}

export function sizeText(p: DownloadProgress): string {
  const total = finite(p.total)
  if (total > 0) return `${(finite(p.downloaded) / 1048576).toFixed(1)} / ${(total / 1048576).toFixed(1)} MB`
  return p.message
}

const UNITS = ['B', 'KB', 'MB', 'GB']

export function speedText(p: DownloadProgress): string {
  let value = finite(p.bytes_per_second)
  if (!(value > 0)) return '计算中…'
  let unit = 0
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024
    unit++
  }
  return `${unit < 2 ? Math.round(value) : value.toFixed(1)} ${UNITS[unit]}/s`
}

export function clampPercent(value: unknown): number {
  return Math.min(100, Math.max(0, finite(value)))
}

// What the dedicated lists show where they know no release yet (the cached card while the
// live list is fetched) or none at all (the fallback card). They are never passed on as a
// version or a build label.
const PLACEHOLDER_TAGS = ['正在检查版本', '等待导入']
const PLACEHOLDER_VARIANTS = ['版本检查中', '手动导入环境包']

export function realTag(tag: unknown): string {
  const text = String(tag ?? '')
  return text.trim() && !PLACEHOLDER_TAGS.includes(text.trim()) ? text : ''
}

export function realVariant(variant: unknown): string {
  const text = String(variant ?? '')
  return text.trim() && !PLACEHOLDER_VARIANTS.includes(text.trim()) ? text : ''
}

// Names, description and cloud link come from the library cache; release facts come from the
// last online check, for the items the cache still lists.
export function mergeCachedSpecial(cached: SpecialRelease[], stored: SpecialRelease[]): SpecialRelease[] {
  return cached.map((item) => {
    const last = stored.find((s) => s && s.id === item.id)
    if (!last) return item
    return {
      ...item,
      tag: last.tag,
      html_url: last.html_url,
      recommended_variant: last.recommended_variant,
      hardware_summary: last.hardware_summary,
      size_bytes: last.size_bytes,
      assets: last.assets,
    }
  })
}

// An entry with the same id (trimmed, lower-cased) takes the new fields over its own; otherwise
// the entry is appended.
export function mergeInstallation(list: LlamaInstallation[], entry: Omit<LlamaInstallation, 'description'>): LlamaInstallation[] {
  const index = list.findIndex((item) => sameId(item.id, entry.id))
  if (index < 0) return [...list, { description: '', ...entry }]
  const next = [...list]
  next[index] = { ...next[index], ...entry }
  return next
}

export function replaceInstallation(list: LlamaInstallation[], entry: LlamaInstallation): LlamaInstallation[] {
  const index = list.findIndex((item) => item.id === entry.id)
  if (index < 0) return [...list, entry]
  const next = [...list]
  next[index] = entry
  return next
}

export function lastPathComponent(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== '')
  return parts.length ? parts[parts.length - 1] : ''
}

// Cloud-drive links come from the maker's library file; only https addresses leave the page.
export function safeCloudLink(url: unknown): string {
  if (typeof url !== 'string' || !url.trim()) return ''
  try {
    return new URL(url.trim()).protocol === 'https:' ? url.trim() : ''
  } catch {
    return ''
  }
}

export function readStoredJson(storage: Storage | null, key: string): unknown {
  try {
    const text = storage?.getItem(key)
    return text ? JSON.parse(text) : null
  } catch {
    return null
  }
}

export function writeStoredJson(storage: Storage | null, key: string, value: unknown): void {
  try {
    storage?.setItem(key, JSON.stringify(value))
  } catch (error) {
    console.error('保存环境版本检查缓存失败：', error)
  }
}
