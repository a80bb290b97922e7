// The per-model launch settings the Run page remembers in local storage.

export const DEFAULT_LLAMA_ARGS = '--fit on -fa auto --parallel 1'
export const DEFAULT_CONTEXT_SELECTION = '16384'
export const DEFAULT_CUSTOM_CONTEXT = 131072

export interface RunSettings {
  contextSelection: string
  customContextLength: number
  port: number
  multimodalId: string
  mtpId: string
  advancedArgs: string
  runtimeExecutable: string
  transformersEnvironmentId: string
  dtype: string
  transformersCustomArgs: string
  trustRemoteCode: boolean
}

export function runConfigKey(modelId: string, quantizationId: string): string {
  return `kembry:run-config:v1:${encodeURIComponent(modelId)}:${encodeURIComponent(quantizationId || 'transformers')}`
}

export function launchArgsKey(modelId: string, quantizationId: string): string {
  return `kembry:launch-args:${modelId}:${quantizationId}`
}

export function defaultPort(transformers: boolean): number {
  return transformers ? 9932 : 9931
}

export interface LoadContext {
  transformers: boolean
  // Current selections, kept when the record names nothing usable.
  runtimeExecutable: string
  transformersEnvironmentId: string
  installedExecutables: string[]
  installedTransformersIds: string[]
  defaultTransformersId: string
}

function readItem(storage: Storage | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null
  } catch {
    return null
  }
}

// recordText: the stored record; launchArgsText: the older key, read only without a record.
export function loadRunSettings(recordText: string | null, launchArgsText: string | null, ctx: LoadContext): RunSettings {
  const defaults: RunSettings = {
    contextSelection: DEFAULT_CONTEXT_SELECTION,
    customContextLength: DEFAULT_CUSTOM_CONTEXT,
    port: defaultPort(ctx.transformers),
    multimodalId: '',
    mtpId: '',
    advancedArgs: DEFAULT_LLAMA_ARGS,
    runtimeExecutable: ctx.runtimeExecutable,
    transformersEnvironmentId: ctx.transformersEnvironmentId,
    dtype: 'auto',
    transformersCustomArgs: '',
    trustRemoteCode: false,
  }
  if (recordText === null) {
    const legacy = (launchArgsText ?? '').trim()
    return { ...defaults, advancedArgs: legacy || DEFAULT_LLAMA_ARGS }
  }
  let r: unknown
  try {
    r = JSON.parse(recordText)
  } catch {
    return defaults
  }
  if (typeof r !== 'object' || r === null || Array.isArray(r)) return defaults
  const rec = r as Record<string, unknown>
  const isInt = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v)
  const text = (v: unknown): v is string => typeof v === 'string'
  return {
    contextSelection: text(rec.contextSelection) ? rec.contextSelection : defaults.contextSelection,
    customContextLength: isInt(rec.customContextLength) ? rec.customContextLength : defaults.customContextLength,
    port: isInt(rec.port) && rec.port >= 1024 && rec.port <= 65535 ? rec.port : defaults.port,
    multimodalId: text(rec.multimodalId) ? rec.multimodalId : '',
    mtpId: text(rec.mtpId) ? rec.mtpId : '',
    advancedArgs: text(rec.advancedArgs) && rec.advancedArgs.trim() ? rec.advancedArgs.trim() : DEFAULT_LLAMA_ARGS,
    runtimeExecutable:
      text(rec.runtimeExecutable) && ctx.installedExecutables.includes(rec.runtimeExecutable) ? rec.runtimeExecutable : ctx.runtimeExecutable,
    transformersEnvironmentId:
      text(rec.transformersEnvironmentId) && ctx.installedTransformersIds.includes(rec.transformersEnvironmentId)
        ? rec.transformersEnvironmentId
        : ctx.defaultTransformersId,
    dtype: text(rec.dtype) && rec.dtype !== '' ? rec.dtype : 'auto',
    transformersCustomArgs: text(rec.transformersCustomArgs) ? rec.transformersCustomArgs : '',
    trustRemoteCode: rec.trustRemoteCode === true,
  }
}

export function readRunSettings(storage: Storage | null, modelId: string, quantizationId: string, ctx: LoadContext): RunSettings {
  const record = readItem(storage, runConfigKey(modelId, quantizationId))
  const legacy = record === null ? readItem(storage, launchArgsKey(modelId, quantizationId)) : null
  return loadRunSettings(record, legacy, ctx)
}

// Throws the storage's failure.
export function writeRunSettings(storage: Storage | null, modelId: string, quantizationId: string, transformers: boolean, s: RunSettings): void {
  if (!storage) throw new Error('本地存储不可用')
  const record = {
    version: 3,
    contextSelection: s.contextSelection,
    customContextLength: s.customContextLength,
    port: s.port,
    multimodalId: s.multimodalId || null,
    mtpId: s.mtpId || null,
    advancedArgs: s.advancedArgs,
    runtimeExecutable: s.runtimeExecutable,
    transformersEnvironmentId: s.transformersEnvironmentId,
    dtype: s.dtype,
    transformersCustomArgs: s.transformersCustomArgs,
    trustRemoteCode: s.trustRemoteCode,
  }
  storage.setItem(runConfigKey(modelId, quantizationId), JSON.stringify(record))
  if (!transformers) storage.setItem(launchArgsKey(modelId, quantizationId), s.advancedArgs.trim())
}
