const MIB = 1024 * 1024

// "12.5 MB" from 1 MiB up, "512 KB" below; halves round up; nothing sensible gives "0 MB".
export function formatUpdateSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 MB'
  if (bytes >= MIB) return `${(Math.round((bytes / MIB) * 10) / 10).toFixed(1)} MB`
  return `${Math.round(bytes / 1024)} KB`
}
