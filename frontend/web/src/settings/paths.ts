// Folder rules of the settings, for the platform the shell reports: "/" paths on Linux, "\" (with
// "/" accepted as well) and letter-case-blind comparison on Windows.

export interface PathRules {
  separator: string
  home: string
}

function isSeparator(ch: string, rules: PathRules): boolean {
  return ch === '/' || (rules.separator === '\\' && ch === '\\')
}

// Trailing separators removed; a root that is nothing but separators keeps one ("/").
export function stripRoot(root: string, rules: PathRules): string {
  let end = root.length
  while (end > 1 && isSeparator(root[end - 1], rules)) end--
  return root.slice(0, end)
}

export function joinChild(root: string, name: string, rules: PathRules): string {
  const base = stripRoot(root, rules)
  if (base.length > 0 && isSeparator(base[base.length - 1], rules)) return base + name
  return base + rules.separator + name
}

export function defaultDataRoot(rules: PathRules): string {
  if (rules.separator === '\\') return 'D:\\Kembry-Data'
  return joinChild(rules.home || '/', 'Kembry-Data', rules)
}

export function samePath(a: string, b: string, rules: PathRules): boolean {
  if (rules.separator === '\\') return a.toLowerCase() === b.toLowerCase()
  return a === b
}
