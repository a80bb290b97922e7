import type { DiskInfo } from '../../shell/hardware'

export { formatGb } from '../../shell/hardware'

// Shortening of the analysis page; the home page has its own, shorter form.
export function overviewCpuName(name: string | undefined | null): string {
  if (typeof name !== 'string') return '--'
  return name
    .replace(/\s+/g, ' ')
    .replace(/^AMD\s+/i, '')
    .replace(/^Intel\(R\)\s*/i, '')
    .replace(/^Intel\s+/i, '')
    .replace(/\s+\d+-Core Processor$/i, '')
    .replace(/\s+CPU\s*@\s*[\d.]+GHz$/i, '')
    .trim()
}

export function overviewGpuName(name: string | undefined | null): string {
  if (typeof name !== 'string') return '--'
  return name
    .replace(/\s+/g, ' ')
    .replace(/^NVIDIA\s+/i, '')
    .replace(/^GeForce\s+/i, '')
    .replace(/^AMD\s+/i, '')
    .replace(/^Radeon\s+/i, '')
    .replace(/^Intel\(R\)\s*/i, '')
    .replace(/^Intel\s+/i, '')
    .trim()
}

const DRIVE = /^([a-z]):/i

export function driveLabel(modelPath: string): string {
  const match = DRIVE.exec(modelPath.trim())
  return match ? `${match[1].toUpperCase()}盘` : '模型存储盘'
}

// The disk card's subtitle: "E盘模型存储空间", or only "模型存储空间" without a drive letter.
export function diskSubtitle(modelPath: string): string {
  return DRIVE.test(modelPath.trim()) ? `${driveLabel(modelPath)}模型存储空间` : '模型存储空间'
}

function normalizeMount(path: string): string {
  return path.replace(/\\/g, '/').replace(/\/+$/, '').toUpperCase()
}

// The disk that holds the model folder: by drive letter, else the longest mount point that is the
// folder or one of its parents.
export function modelDisk(modelPath: string, disks: DiskInfo[] | undefined): DiskInfo | null {
  const folder = modelPath.trim()
  if (!folder || !Array.isArray(disks)) return null
  const drive = DRIVE.exec(folder)
  if (drive) {
    const letter = drive[1].toUpperCase()
    return disks.find((d) => typeof d.mount_point === 'string' && d.mount_point.trim().toUpperCase().startsWith(`${letter}:`)) ?? null
  }
  const wanted = normalizeMount(folder)
  let best: DiskInfo | null = null
  let bestLength = -1
  for (const disk of disks) {
    if (typeof disk.mount_point !== 'string') continue
    const mount = normalizeMount(disk.mount_point.trim())
    if (wanted === mount || wanted.startsWith(`${mount}/`)) {
      if (mount.length > bestLength) {
        best = disk
        bestLength = mount.length
      }
    }
  }
  return best
}

function finite(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

// Share of used over total, 0 for a missing or non-positive total, held to 0..100.
export function usagePercent(used: unknown, total: unknown): number {
  const t = finite(total)
  if (t <= 0) return 0
  return Math.min(100, Math.max(0, (finite(used) / t) * 100))
}

export function frequencyText(mhz: unknown): string {
  const value = finite(mhz)
  return value > 0 ? `${(value / 1000).toFixed(2)} GHz` : '暂未获取'
}
