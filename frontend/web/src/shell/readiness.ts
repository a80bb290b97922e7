// The home page's readiness checks: is an inference engine installed, is any model on disk.
import { entriesOf } from './entries'

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>

export function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  return String(error)
}

interface Installation {
  executable?: string
}

export async function engineInstalled(invoke: Invoke, environmentsRoot: string): Promise<boolean> {
  const list = await invoke<Installation[]>('get_all_llama_cpp_installations', { environmentsRoot })
  return Array.isArray(list) && list.some((entry) => typeof entry?.executable === 'string' && entry.executable !== '')
}

interface LibraryResource {
  id?: string
  filename?: string
}
interface LibraryModel {
  id?: string
  quantizations?: { main?: LibraryResource }[]
}
interface RepositoryFile {
  id?: string
  path?: string
}
interface MainFile {
  id?: string
  filename?: string
}
interface CustomModel {
  id?: string
  backend?: string
  repository_files?: RepositoryFile[]
  main_files?: MainFile[]
}

function modelsOf<T>(reply: unknown): T[] {
  return entriesOf<T>((reply as { models?: unknown } | null)?.models)
}

export interface ModelCheckFolders {
  modelPath: string
  modelFilesPath: string
}

// True as soon as one downloaded model file (or one complete Transformers repository) is found.
// A failed status call counts as absent; a failed library or list read rejects.
export async function localModelPresent(invoke: Invoke, folders: ModelCheckFolders): Promise<boolean> {
  const modelsPath = folders.modelFilesPath || folders.modelPath
  const [library, custom] = await Promise.all([
    invoke('get_model_library', { modelRoot: folders.modelPath }),
    invoke('get_custom_models', { modelRoot: folders.modelPath }),
  ])
  const present = async (modelId: string, resourceId: string, filename: string, resourceType: string) => {
    try {
      const path = await invoke<string | null>('model_resource_status', { modelsPath, modelId, resourceId, filename, resourceType })
      return typeof path === 'string' && path !== ''
    } catch {
      return false
    }
  }

  for (const model of modelsOf<LibraryModel>(library)) {
    for (const quantization of entriesOf<{ main?: LibraryResource }>(model.quantizations)) {
      const main = quantization.main
      if (!main?.filename) continue
      if (await present(String(model.id ?? ''), main.id || main.filename, main.filename, 'main')) return true
    }
  }
  const customModels = modelsOf<CustomModel>(custom)
  for (const model of customModels) {
    const files = entriesOf<RepositoryFile>(model.repository_files)
    if (model.backend !== 'transformers' || files.length === 0) continue
    const states = await Promise.all(
      files.map((file) => present(String(model.id ?? ''), String(file.id ?? ''), String(file.path ?? ''), 'transformers')),
    )
    if (states.every(Boolean)) return true
  }
  for (const model of customModels) {
    if (model.backend === 'transformers') continue
    for (const file of entriesOf<MainFile>(model.main_files)) {
      if (await present(String(model.id ?? ''), String(file.id ?? ''), String(file.filename ?? ''), 'main')) return true
    }
  }
  return false
}
