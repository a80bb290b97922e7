// Every rule of a scoped style block must stay scoped to its component once compiled. A form such
// as `:global([data-theme='dark']) .x` compiles to a bare `[data-theme=dark]` and then paints the
// whole document.
import { describe, expect, it } from 'vitest'
import { readFileSync, readdirSync } from 'node:fs'
import { join, relative } from 'node:path'
import { compileStyle, parse } from 'vue/compiler-sfc'

const src = join(__dirname, '..', 'src')

function vueFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? vueFiles(join(dir, e.name)) : e.name.endsWith('.vue') ? [join(dir, e.name)] : [],
  )
}

// The selectors of the compiled text, outside @keyframes blocks.
function selectors(css: string): string[] {
  const out: string[] = []
  const noComments = css.replace(/\/\*[\s\S]*?\*\//g, '')
  let depth = 0
  let keyframesDepth = -1
  let head = ''
  for (const ch of noComments) {
    if (ch === '{') {
      const text = head.trim()
      if (text.startsWith('@keyframes') || text.startsWith('@-webkit-keyframes')) keyframesDepth = depth
      else if (!text.startsWith('@') && keyframesDepth < 0) out.push(...text.split(',').map((s) => s.trim()))
      depth++
      head = ''
    } else if (ch === '}') {
      depth--
      if (depth === keyframesDepth) keyframesDepth = -1
      head = ''
    } else if (ch === ';') {
      head = ''
    } else {
      head += ch
    }
  }
  return out
}

describe('scoped styles', () => {
  const files = vueFiles(src)

  it('finds the page components', () => {
    expect(files.length).toBeGreaterThan(10)
  })

  it.each(files.map((f) => [relative(src, f), f]))('%s keeps every scoped rule on its own elements', (_, file) => {
    const { descriptor } = parse(readFileSync(file, 'utf8'), { filename: file })
    const leaks: string[] = []
    for (const [i, block] of descriptor.styles.entries()) {
      if (!block.scoped) continue
      const result = compileStyle({ source: block.content, filename: file, id: `data-v-test${i}`, scoped: true })
      expect(result.errors).toEqual([])
      for (const selector of selectors(result.code)) if (!selector.includes(`[data-v-test${i}]`)) leaks.push(selector)
    }
    expect(leaks).toEqual([])
  })
})
