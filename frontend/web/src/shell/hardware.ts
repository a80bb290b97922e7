import type { PathRules } from '../settings/paths'

export interface DiskInfo {
  name?: string
  mount_point?: string
  total_gb?: number
  available_gb?: number
}

export interface GpuInfo {
  name?: string
  memory_total_gb?: number
  memory_used_gb?: number
  memory_free_gb?: number
  driver_version?: string
}

export interface HardwareInfo {
  cpu_name?: string
  cpu_cores?: number
  cpu_threads?: number
  cpu_frequency_mhz?: number
  ram_total_gb?: number
  ram_used_gb?: number
  ram_available_gb?: number
  disks?: DiskInfo[]
  gpus?: GpuInfo[]
  os_name?: string
  os_version?: string
}

export function formatGb(value: unknown): string {
  return typeof value === 'number' && Number.isFinite(value) ? `${value.toFixed(1)} GB` : '--'
}

// "AMD Ryzen 7 5800X 8-Core Processor" -> "Ryzen 7 5800X"; "Intel(R) Xeon(R) CPU E5-2680" keeps
// "Intel" because its mark follows the name directly.
export function shortenCpuName(name: string | undefined | null): string {
  if (!name) return '--'
  return name
    .replace(/^AMD\s+/i, '')
    .replace(/^Intel\s+/i, '')
    .replace(/\((R|TM)\)/gi, '')
    .replace(/\s+CPU\s+/i, ' ')
    .replace(/\s+\d+-Core Processor$/i, '')
    .replace(/\s+Processor$/i, '')
    .replace(/\s+/g, ' ')
    .trim()
}

export function shortenGpuName(name: string | undefined | null): string {
  if (!name) return '--'
  return name
    .replace(/^NVIDIA\s+GeForce\s+/i, '')
    .replace(/^AMD\s+Radeon\s+/i, '')
    .replace(/^Intel\s+/i, '')
    .replace(/\s+/g, ' ')
    .trim()
}

function normalizeFolder(path: string, rules: PathRules): string {
  let p = rules.separator === '\\' ? path.replace(/\\/g, '/').toUpperCase() : path
  p = p.replace(/\/+$/, '')
  return p
}

// The disk that holds the model folder: the longest mount point that is the folder or one of its
// parents.
export function findModelDisk(modelPath: string, disks: DiskInfo[] | undefined, rules: PathRules): DiskInfo | null {
  const folder = normalizeFolder(modelPath.trim(), rules)
  if (!modelPath.trim() || !disks) return null
  let best: DiskInfo | null = null
  let bestLength = -1
  for (const disk of disks) {
    if (typeof disk.mount_point !== 'string') continue
    const mount = normalizeFolder(disk.mount_point, rules)
    if (folder === mount || folder.startsWith(mount + '/')) {
      if (mount.length > bestLength) {
        best = disk
        bestLength = mount.length
      }
    }
  }
  return best
}

// "D盘可用 · 总容量 931.5 GB" for a drive letter; a Linux mount point is named by its path, the
// root file system as "根目录".
export function diskDescription(disk: DiskInfo, rules: PathRules): string {
  const total = `总容量 ${formatGb(disk.total_gb)}`
  const mount = disk.mount_point ?? ''
  if (rules.separator === '\\') {
    const label = mount.replace(/[\\/]+$/, '').replace(':', '')
    return `${label}盘可用 · ${total}`
  }
  const label = mount === '' || mount === '/' ? '根目录' : `${mount} `
  return `${label}可用 · ${total}`
}
