// Splitting of the extra-argument texts and the two command previews of the Run page.
import argOrder from '../../../../../runtime/llama_arg_order.json'

export const LLAMA_ARG_ORDER: readonly string[] = argOrder.order

export function splitArgs(text: string): string[] {
  const out: string[] = []
  let i = 0
  const n = text.length
  const blank = (c: string) => /\s/.test(c)
  while (i < n) {
    while (i < n && blank(text[i])) i++
    if (i >= n) break
    const c = text[i]
    if (c === '"' || c === "'") {
      const end = text.indexOf(c, i + 1)
      if (end >= 0) {
        out.push(text.slice(i + 1, end))
        i = end + 1
        continue
      }
      // An unclosed quote keeps the rest of the text as one argument.
      out.push(text.slice(i + 1))
      break
    }
    let j = i
    while (j < n && !blank(text[j])) j++
    out.push(text.slice(i, j))
    i = j
  }
  return out
}

export function quoteArg(arg: string): string {
  if (/[\s"]/.test(arg)) return `"${arg.replace(/"/g, '\\"')}"`
  return arg
}

export interface LlamaPreviewInput {
  mainPath: string
  contextLength: number | string
  port: number | string
  modelAlias?: string | null
  multimodalPath: string
  mtpPath: string
  extraArgs: string
}

// What the start does with the command line: the command that runs, or its refusal.
export type LlamaPreview = { command: string; refusal?: undefined } | { refusal: string; command?: undefined }

export const MANAGED_LLAMA_FLAGS: readonly string[] = argOrder.managed
export const CONTEXT_MIN = 512
export const CONTEXT_MAX = 1048576

// The core's Unicode white space (U+0085 yes, U+FEFF no, unlike String.trim).
const EDGE_SPACE = /^[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g

function trimSpace(text: string): string {
  return text.replace(EDGE_SPACE, '')
}

function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase())
}

// The core's reading of a context length: "+"? digits, at most 4294967295.
function parseContext(text: string): number | null {
  const digits = text.startsWith('+') ? text.slice(1) : text
  if (!/^[0-9]+$/.test(digits)) return null
  const value = digits.replace(/^0+(?=.)/, '')
  if (value.length > 10 || Number(value) > 4294967295) return null
  return Number(value)
}

export interface LlamaArgScan {
  contextLength: number
  gpuLayers: string
  rest: string[]
}

// The start's scan of the extra arguments, rule for rule: "-c"/"--ctx-size" and
// "-ngl"/"--n-gpu-layers" (inline value or the next token) replace the form's values, a later
// one winning; a managed option or a missing value is refused; the rest runs as typed.
export function scanLlamaArgs(tokens: string[], contextLength: number, gpuLayers: string): LlamaArgScan | { refusal: string } {
  const scan: LlamaArgScan = { contextLength, gpuLayers, rest: [] }
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i]
    const eq = token.indexOf('=')
    const name = asciiLower(eq >= 0 ? token.slice(0, eq) : token)
    const isContext = name === '-c' || name === '--ctx-size'
    const isLayers = name === '-ngl' || name === '--n-gpu-layers'
    if (isContext || isLayers) {
      let value: string
      if (eq >= 0) value = token.slice(eq + 1)
      else if (i + 1 < tokens.length) value = tokens[++i]
      else return { refusal: `参数 ${token} 缺少数值` }
      if (isLayers) {
        scan.gpuLayers = value
        continue
      }
      const parsed = parseContext(value)
      if (parsed === null) return { refusal: `上下文长度参数无效：${value}` }
      scan.contextLength = parsed
      continue
    }
    if (MANAGED_LLAMA_FLAGS.includes(name)) return { refusal: `参数 ${token} 由 Kembry 管理，请使用上方对应选项设置。` }
    scan.rest.push(token)
  }
  return scan
}

export function llamaCommandPreview(p: LlamaPreviewInput): LlamaPreview {
  const scan = scanLlamaArgs(splitArgs(p.extraArgs), Number(p.contextLength), 'auto')
  if ('refusal' in scan) return { refusal: scan.refusal }
  if (!Number.isInteger(scan.contextLength) || scan.contextLength < CONTEXT_MIN || scan.contextLength > CONTEXT_MAX) {
    return { refusal: `上下文长度必须在 ${CONTEXT_MIN} 到 ${CONTEXT_MAX} 之间` }
  }
  const alias = (p.modelAlias ?? '').trim()
  const parts: Record<string, string[]> = {
    model: ['-m', p.mainPath || '<主模型文件>'],
    context: ['-c', String(scan.contextLength)],
    gpu_layers: ['-ngl', trimSpace(scan.gpuLayers)],
    host: ['--host', '127.0.0.1'],
    port: ['--port', String(p.port)],
    mmproj: p.multimodalPath ? ['--mmproj', p.multimodalPath] : [],
    draft: p.mtpPath ? ['--spec-type', 'draft-mtp', '--model-draft', p.mtpPath] : [],
    alias: alias ? ['--alias', alias] : [],
    extra: scan.rest,
  }
  // The core launches in the order of this shared file, so the preview shows what runs.
  const list = ['llama-server', ...LLAMA_ARG_ORDER.flatMap((part) => parts[part] ?? [])]
  return { command: list.map(quoteArg).join(' ') }
}

export function mergeCustomArgs(base: string[], custom: string[]): string[] {
  const merged = [...base]
  for (const arg of custom) {
    if (!arg.startsWith('-')) continue
    const eq = arg.indexOf('=')
    const flag = eq >= 0 ? arg.slice(0, eq) : arg
    const at = merged.findIndex((e) => e === flag || e.startsWith(`${flag}=`))
    if (at < 0) continue
    merged.splice(at, 1)
    if (at < merged.length && !merged[at].startsWith('-')) merged.splice(at, 1)
  }
  return [...merged, ...custom]
}

export interface TransformersPreviewInput {
  python: string
  modelFolder: string
  port: number | string
  dtype: string
  contextLength: number | string
  trustRemoteCode: boolean
  customArgs: string
}

export function transformersCommandPreview(p: TransformersPreviewInput): string {
  const base = ['server.py', '--model-path', p.modelFolder || '<模型目录>', '--port', String(p.port), '--device', 'auto', '--dtype', p.dtype, '--max-context', String(p.contextLength)]
  if (p.trustRemoteCode) base.push('--trust-remote-code')
  const merged = mergeCustomArgs(base, splitArgs(p.customArgs))
  return [p.python || '<Transformers Python>', ...merged].map(quoteArg).join(' ')
}
