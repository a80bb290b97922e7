import { SIMPLIFIED, TRADITIONAL } from './variant_table'

export type Language = 'zh-CN' | 'zh-TW'

function buildMaps(): { toTraditional: Map<string, string>; toSimplified: Map<string, string> } {
  const simplified = Array.from(SIMPLIFIED)
  const traditional = Array.from(TRADITIONAL)
  if (simplified.length !== traditional.length) throw new Error('conversion table halves differ in length')
  const toTraditional = new Map<string, string>()
  const toSimplified = new Map<string, string>()
  simplified.forEach((s, i) => {
    const t = traditional[i]
    toTraditional.set(s, t)
    // The first pairing wins when a Traditional character appears twice.
    if (!toSimplified.has(t)) toSimplified.set(t, s)
  })
  return { toTraditional, toSimplified }
}

const maps = buildMaps()

// Character by character, by whole code points; characters outside the table stay.
export function convertChineseVariant(text: string, language: string): string {
  const map = language === 'zh-TW' ? maps.toTraditional : maps.toSimplified
  let out = ''
  let changed = false
  for (const ch of text) {
    const mapped = map.get(ch)
    if (mapped !== undefined && mapped !== ch) {
      out += mapped
      changed = true
    } else {
      out += ch
    }
  }
  return changed ? out : text
}

export const conversionMapSizes = { toTraditional: maps.toTraditional.size, toSimplified: maps.toSimplified.size }
