// Stored lists may hold elements that are no entry (a hand edit leaves a null, a number); the
// core keeps them, and the page skips them, so that one of them hides nothing else.

export function isEntry(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// The entry objects of a list; none when `list` is no array.
export function entriesOf<T = Record<string, unknown>>(list: unknown): T[] {
  return Array.isArray(list) ? (list.filter(isEntry) as T[]) : []
}

// The lists inside a library model, each with its entry objects only (a missing one stays missing).
const LIBRARY_MODEL_LISTS = ['quantizations', 'multimodal_resources', 'mtp_resources']

export function libraryModelEntries<T extends Record<string, unknown>>(model: T): T {
  const out: Record<string, unknown> = { ...model }
  for (const key of LIBRARY_MODEL_LISTS) if (key in out) out[key] = entriesOf(out[key])
  return out as T
}
