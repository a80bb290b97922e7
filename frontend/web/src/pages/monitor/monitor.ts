export interface GpuUsage {
  name?: string
  utilization_percent?: number | null
  memory_used_gb?: number | null
  memory_total_gb?: number | null
  temperature_c?: number | null
  power_w?: number | null
  power_limit_w?: number | null
}

export interface AiProcessUsage {
  pid: number
  name?: string
  cpu_usage?: number | null
  memory_gb?: number | null
}

export interface SystemMonitorSnapshot {
  cpu_usage_percent?: number | null
  ram_used_gb?: number | null
  ram_total_gb?: number | null
  ram_usage_percent?: number | null
  gpus?: GpuUsage[]
  ai_processes?: AiProcessUsage[]
  timestamp?: number
}

export interface MonitorSample {
  cpu: number
  ram: number
  gpu: number
}

export const HISTORY_LIMIT = 60
export const POLL_MS = 2000

export function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value)
}

function orZero(value: unknown): number {
  return isNumber(value) ? value : 0
}

export function formatPercent(value: unknown): string {
  return isNumber(value) ? `${Math.round(value)}%` : '--'
}

export type Level = 'danger' | 'warning' | 'normal'

export function level(value: unknown): Level {
  if (!isNumber(value)) return 'normal'
  if (value >= 90) return 'danger'
  if (value >= 75) return 'warning'
  return 'normal'
}

export function sampleOf(snapshot: SystemMonitorSnapshot): MonitorSample {
  return {
    cpu: orZero(snapshot.cpu_usage_percent),
    ram: orZero(snapshot.ram_usage_percent),
    gpu: orZero(snapshot.gpus?.[0]?.utilization_percent),
  }
}

export function appendSample(history: MonitorSample[], sample: MonitorSample): MonitorSample[] {
  return [...history, sample].slice(-HISTORY_LIMIT)
}

function round(value: number): string {
  return String(Math.round(value * 100) / 100)
}

// Points of the history chart in a 300 x 48 view box; a single value sits at the right edge.
export function chartPoints(values: number[]): string {
  const n = values.length
  return values
    .map((v, i) => {
      const x = n === 1 ? 300 : (i / (n - 1)) * 300
      const y = 48 - (Math.min(100, Math.max(0, orZero(v))) / 100) * 48
      return `${round(x)},${round(y)}`
    })
    .join(' ')
}

// The VRAM share, or null when the card reports no total.
export function vramPercent(gpu: GpuUsage | undefined | null): number | null {
  if (!gpu || !isNumber(gpu.memory_total_gb) || gpu.memory_total_gb === 0) return null
  return (orZero(gpu.memory_used_gb) / gpu.memory_total_gb) * 100
}

export function vramFree(gpu: GpuUsage): number {
  return orZero(gpu.memory_total_gb) - orZero(gpu.memory_used_gb)
}

export function timeOfDay(unixSeconds: unknown): string {
  if (!isNumber(unixSeconds)) return ''
  return new Date(unixSeconds * 1000).toLocaleTimeString('zh-CN', { hour12: false })
}
