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

export function llamaCommandPreview(p: LlamaPreviewInput): string {
  let context = String(p.contextLength)
  let gpuLayers = 'auto'
  const rest: string[] = []
  const args = splitArgs(p.extraArgs)
  for (let i = 0; i < args.length; i++) {
    const arg = args[i]
    const eq = arg.indexOf('=')
    const name = (eq >= 0 ? arg.slice(0, eq) : arg).toLowerCase()
    const value = eq >= 0 ? arg.slice(eq + 1) : undefined
    const isContext = name === '-c' || name === '--ctx-size'
    const isLayers = name === '-ngl' || name === '--n-gpu-layers'
    if (!isContext && !isLayers) {
      rest.push(arg)
      continue
    }
    let v = value
    if (v === undefined && i + 1 < args.length) v = args[++i]
    if (v === undefined) continue
    if (isContext) context = v
    else gpuLayers = v
  }
  const alias = (p.modelAlias ?? '').trim()
  const parts: Record<string, string[]> = {
    model: ['-m', p.mainPath || '<主模型文件>'],
    context: ['-c', context],
    gpu_layers: ['-ngl', gpuLayers],
    host: ['--host', '127.0.0.1'],
    port: ['--port', String(p.port)],
    mmproj: p.multimodalPath ? ['--mmproj', p.multimodalPath] : [],
    draft: p.mtpPath ? ['--spec-type', 'draft-mtp', '--model-draft', p.mtpPath] : [],
    alias: alias ? ['--alias', alias] : [],
    extra: rest,
  }
  // The core launches in the order of this shared file, so the preview shows what runs.
  const list = ['llama-server', ...LLAMA_ARG_ORDER.flatMap((part) => parts[part] ?? [])]
  return list.map(quoteArg).join(' ')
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
