// The Run page's state and work: model list, selection, run settings, file states, start, poll
// and stop. The page and its parts only show it.
import { computed, nextTick, onMounted, onUnmounted, ref, watch } from 'vue'
import { invoke, openUrl } from '../../bridge'
import { settingsStore } from '../../settings/store'
import { errorText } from '../../shell/readiness'
import { confirmAction } from '../../shell/confirm'
import { llamaCommandPreview, splitArgs, transformersCommandPreview, type LlamaPreview } from './args'
import { readRunSettings, writeRunSettings, type RunSettings } from './runConfig'
import {
  apiAddress,
  buildRunnableModels,
  checkTransformersFiles,
  missingPackages,
  nextProgress,
  progressText as tickerText,
  resourceFile,
  resourceRef,
  type Resource,
  type ResourceType,
  type RunnableModel,
} from './runnable'
import { COPIED_MS, POLL_MS, SAVED_MS, TICK_MS } from './timing'

export function modelLabel(m: RunnableModel): string {
  return `${m.backend === 'transformers' ? '[Transformers]' : '[GGUF]'} ${m.name}`
}

export interface Installation {
  id: string
  name: string
  executable: string
}

export interface TransformersEnvironment {
  id: string
  name: string
  installed: boolean
  python: string
}

export interface RunningModelInfo {
  engine: string
  pid: number
  model_name: string
  quantization_name: string
  url: string
}

export const LAST_USED_KEY = 'kembry:last-used-model:v1'

export const DEFAULT_ARGS = '--fit on -fa auto --parallel 1'

export const CONTEXT_CHOICES: [string, string][] = [
  ['4096', '4K'],
  ['8192', '8K'],
  ['16384', '16K'],
  ['32768', '32K'],
  ['65536', '64K'],
  ['131072', '128K'],
  ['custom', '自定义'],
]

export interface RunPageInput {
  initialModelId: string
  initialQuantizationId: string
}

export function useRunPage(props: RunPageInput, selectionApplied: () => void) {
  const { settings } = settingsStore()



  const models = ref<RunnableModel[]>([])
  const installations = ref<Installation[]>([])
  const transformersEnvs = ref<TransformersEnvironment[]>([])
  const selectedModelId = ref('')
  const selectedQuantizationId = ref('')
  const selectedMultimodal = ref('')
  const selectedMtp = ref('')
  const selectedRuntime = ref('')
  const selectedTransformersEnv = ref('')
  const contextSelection = ref('16384')
  const customContextLength = ref<number | string>(131072)
  const port = ref<number | string>(9931)
  const dtype = ref('auto')
  const trustRemoteCode = ref(false)
  const transformersCustomArgs = ref('')
  const advancedArgs = ref(DEFAULT_ARGS)
  const downloadedMultimodal = ref<string[]>([])
  const downloadedMtp = ref<string[]>([])
  const mainPath = ref('')
  const multimodalPath = ref('')
  const mtpPath = ref('')
  const transformersFolder = ref('')
  const transformersComplete = ref(false)
  const featuredNotice = ref('')
  const loading = ref(true)
  const starting = ref(false)
  const stopping = ref(false)
  const error = ref('')
  const running = ref<RunningModelInfo | null>(null)
  const statusMessage = ref('')
  const progressPercent = ref(0)
  const progressLabel = ref('')
  const saveMessage = ref('')
  const copied = ref(false)
  const advancedOpen = ref(false)
  const progressPanel = ref<HTMLElement | null>(null)

  const selectedModel = computed(() => models.value.find((m) => m.id === selectedModelId.value))
  const isTransformers = computed(() => selectedModel.value?.backend === 'transformers')
  const selectedQuantization = computed(() => selectedModel.value?.quantizations?.find((q) => q.id === selectedQuantizationId.value))
  const installedTransformers = computed(() => transformersEnvs.value.filter((e) => e.installed))
  const selectedEnvRecord = computed(() => installedTransformers.value.find((e) => e.id === selectedTransformersEnv.value))
  const selectedInstallation = computed(() => installations.value.find((i) => i.executable === selectedRuntime.value && selectedRuntime.value))
  const contextLength = computed(() => (contextSelection.value === 'custom' ? Number(customContextLength.value) : Number(contextSelection.value)))

  function isIntIn(value: unknown, low: number, high: number): boolean {
    if (value === '' || value === null) return false
    const n = Number(value)
    return Number.isInteger(n) && n >= low && n <= high
  }

  const filesReady = computed(() =>
    isTransformers.value ? transformersComplete.value && !!transformersFolder.value : !!selectedQuantization.value?.main && !!mainPath.value,
  )
  const environmentReady = computed(() => (isTransformers.value ? !!selectedEnvRecord.value : !!selectedInstallation.value))
  const canStart = computed(
    () =>
      !!selectedModel.value &&
      filesReady.value &&
      environmentReady.value &&
      isIntIn(contextLength.value, 512, 1048576) &&
      isIntIn(port.value, 1024, 65535) &&
      !running.value &&
      !starting.value,
  )

  function defaultTransformersEnv(): string {
    for (const id of ['stable', 'development']) if (installedTransformers.value.some((e) => e.id === id)) return id
    return ''
  }

  function storage(): Storage | null {
    try {
      return window.localStorage
    } catch {
      return null
    }
  }

  function rememberModel(id: string): void {
    try {
      if (id) storage()?.setItem(LAST_USED_KEY, id)
      else storage()?.removeItem(LAST_USED_KEY)
    } catch {
      // The last-used model is a convenience only.
    }
  }

  function lastUsedModel(): string {
    try {
      return storage()?.getItem(LAST_USED_KEY) ?? ''
    } catch {
      return ''
    }
  }

  // ---- run configuration ----

  function currentSettings(): RunSettings {
    return {
      contextSelection: contextSelection.value,
      customContextLength: customContextLength.value as number,
      port: port.value as number,
      multimodalId: selectedMultimodal.value,
      mtpId: selectedMtp.value,
      advancedArgs: advancedArgs.value,
      runtimeExecutable: selectedRuntime.value,
      transformersEnvironmentId: selectedTransformersEnv.value,
      dtype: dtype.value,
      transformersCustomArgs: transformersCustomArgs.value,
      trustRemoteCode: trustRemoteCode.value,
    }
  }

  function loadRunConfig(): void {
    const model = selectedModel.value
    if (!model) return
    const s = readRunSettings(storage(), model.id, selectedQuantizationId.value, {
      transformers: model.backend === 'transformers',
      runtimeExecutable: selectedRuntime.value,
      transformersEnvironmentId: selectedTransformersEnv.value,
      installedExecutables: installations.value.map((i) => i.executable),
      installedTransformersIds: installedTransformers.value.map((e) => e.id),
      defaultTransformersId: defaultTransformersEnv(),
    })
    contextSelection.value = s.contextSelection
    customContextLength.value = s.customContextLength
    port.value = s.port
    selectedMultimodal.value = s.multimodalId
    selectedMtp.value = s.mtpId
    advancedArgs.value = s.advancedArgs
    selectedRuntime.value = s.runtimeExecutable
    selectedTransformersEnv.value = s.transformersEnvironmentId
    dtype.value = s.dtype
    transformersCustomArgs.value = s.transformersCustomArgs
    trustRemoteCode.value = s.trustRemoteCode
  }

  function saveRunConfig(): boolean {
    const model = selectedModel.value
    if (!model) return false
    try {
      writeRunSettings(storage(), model.id, selectedQuantizationId.value, model.backend === 'transformers', currentSettings())
      return true
    } catch (e) {
      error.value = `保存运行配置失败：${errorText(e)}`
      return false
    }
  }

  // Every settings change, the ones loading makes included, is written back once the page has updated.
  watch(
    () => JSON.stringify(currentSettings()),
    () => {
      if (selectedModel.value) saveRunConfig()
    },
    { flush: 'post' },
  )

  let savedTimer: ReturnType<typeof setTimeout> | undefined
  function saveButton(): void {
    if (!saveRunConfig()) return
    saveMessage.value = '✓ 保存成功'
    clearTimeout(savedTimer)
    savedTimer = setTimeout(() => (saveMessage.value = ''), SAVED_MS)
  }

  // ---- file states ----

  async function status(modelId: string, resource: Resource, type: ResourceType): Promise<string | null> {
    const filename = resourceFile(resource)
    if (!filename) return null
    try {
      const path = await invoke<string | null>('model_resource_status', {
        modelsPath: settings.modelFilesPath,
        modelId,
        resourceId: resourceRef(resource),
        filename,
        resourceType: type,
      })
      return typeof path === 'string' && path ? path : null
    } catch {
      return null
    }
  }

  let refreshGeneration = 0
  // Only the newest refresh writes its results: a slow answer for an older selection is dropped.
  async function refreshFileStates(): Promise<void> {
    const generation = ++refreshGeneration
    const live = () => generation === refreshGeneration
    mainPath.value = ''
    multimodalPath.value = ''
    mtpPath.value = ''
    transformersFolder.value = ''
    transformersComplete.value = false
    downloadedMultimodal.value = []
    downloadedMtp.value = []
    const model = selectedModel.value
    if (!model) return
    if (model.backend === 'transformers') {
      const files = model.repository_files ?? []
      if (files.length === 0) return
      const state = await checkTransformersFiles(model.id, files, status, live)
      if (!state || !live()) return
      transformersComplete.value = state.complete
      transformersFolder.value = state.folder
      return
    }
    const quant = selectedQuantization.value
    if (!quant?.main) return
    const main = await status(model.id, quant.main, 'main')
    if (!live()) return
    mainPath.value = main ?? ''
    const mm: string[] = []
    for (const r of model.multimodal_resources ?? []) {
      const found = await status(model.id, r, 'multimodal')
      if (!live()) return
      if (found) mm.push(resourceRef(r))
    }
    const mtp: string[] = []
    for (const r of model.mtp_resources ?? []) {
      const found = await status(model.id, r, 'mtp')
      if (!live()) return
      if (found) mtp.push(resourceRef(r))
    }
    downloadedMultimodal.value = mm
    downloadedMtp.value = mtp
    if (selectedMultimodal.value && mm.includes(selectedMultimodal.value)) {
      const r = model.multimodal_resources!.find((x) => resourceRef(x) === selectedMultimodal.value)!
      const p = await status(model.id, r, 'multimodal')
      if (!live()) return
      multimodalPath.value = p ?? ''
    } else selectedMultimodal.value = ''
    if (selectedMtp.value && mtp.includes(selectedMtp.value)) {
      const r = model.mtp_resources!.find((x) => resourceRef(x) === selectedMtp.value)!
      const p = await status(model.id, r, 'mtp')
      if (!live()) return
      mtpPath.value = p ?? ''
    } else selectedMtp.value = ''
  }

  // ---- selection ----

  function applyModelChange(id: string): void {
    selectedModelId.value = id
    if (id) rememberModel(id)
    const model = selectedModel.value
    selectedQuantizationId.value = model?.quantizations?.[0]?.id ?? ''
    selectedMultimodal.value = ''
    selectedMtp.value = ''
    if (model?.backend === 'transformers') selectedTransformersEnv.value = defaultTransformersEnv()
    loadRunConfig()
  }

  function pickModel(id: string): void {
    if (id === selectedModelId.value) return
    featuredNotice.value = ''
    applyModelChange(id)
    void refreshFileStates()
  }

  function onQuantizationChange(): void {
    loadRunConfig()
    if (!isTransformers.value) void refreshFileStates()
  }

  function onExtraFileChange(): void {
    void refreshFileStates()
  }

  async function loadRunnableModels(): Promise<void> {
    loading.value = true
    error.value = ''
    const handover = props.initialModelId
    // The environments are read first and on their own: a library that cannot be read must not make
    // the installed ones look absent.
    try {
      const found = await invoke<Installation[]>('get_all_llama_cpp_installations', { environmentsRoot: settings.environmentPath })
      installations.value = Array.isArray(found) ? found : []
    } catch {
      installations.value = []
    }
    try {
      const envs = await invoke<TransformersEnvironment[]>('get_cached_transformers_environments', { environmentsRoot: settings.environmentPath })
      transformersEnvs.value = Array.isArray(envs) ? envs : []
    } catch {
      transformersEnvs.value = []
    }
    if (!installations.value.some((i) => i.executable === selectedRuntime.value)) selectedRuntime.value = installations.value[0]?.executable ?? ''
    try {
      const library = await invoke<{ models?: unknown[] }>('get_model_library', { modelRoot: settings.modelPath })
      const official = Array.isArray(library?.models) ? library.models : []
      let custom: unknown[] = []
      try {
        const mine = await invoke<{ models?: unknown[] }>('get_custom_models', { modelRoot: settings.modelPath })
        custom = Array.isArray(mine?.models) ? mine.models : []
      } catch {
        custom = []
      }
      const list = await buildRunnableModels(official, custom, status)
      models.value = list

      const has = (id: string) => !!id && list.some((m) => m.id === id)
      const last = lastUsedModel()
      const chosen = has(handover) ? handover : has(last) ? last : has(selectedModelId.value) ? selectedModelId.value : (list[0]?.id ?? '')
      const isHandover = !!handover && chosen === handover
      selectedModelId.value = chosen
      rememberModel(chosen)
      const model = selectedModel.value
      selectedMultimodal.value = ''
      selectedMtp.value = ''
      if (!model || model.backend !== 'transformers') {
        const quants = model?.quantizations ?? []
        const wanted = isHandover && quants.some((q) => q.id === props.initialQuantizationId) ? props.initialQuantizationId : ''
        selectedQuantizationId.value = wanted || (quants.some((q) => q.id === selectedQuantizationId.value) ? selectedQuantizationId.value : (quants[0]?.id ?? ''))
        loadRunConfig()
        featuredNotice.value = ''
        if (model && isHandover && official.some((m) => (m as { id?: unknown })?.id === model.id)) {
          const envId = String(model.environment_id ?? '').trim() || 'llama.cpp'
          const inst = installations.value.find((i) => i.id === envId)
          if (inst) selectedRuntime.value = inst.executable
          else {
            selectedRuntime.value = ''
            featuredNotice.value =
              envId === 'llama.cpp'
                ? '此精选模型默认使用 llama.cpp 通用版，请先前往「环境」页面安装。'
                : `此精选模型指定运行环境「${envId}」，但尚未安装。请先前往「环境」页面安装，或手动选择其他环境。`
          }
        }
      } else {
        selectedQuantizationId.value = ''
        if (!installedTransformers.value.some((e) => e.id === selectedTransformersEnv.value)) selectedTransformersEnv.value = defaultTransformersEnv()
        loadRunConfig()
      }
      await refreshFileStates()
      if (isHandover && model && model.backend !== 'transformers') {
        selectedMultimodal.value = downloadedMultimodal.value[0] ?? ''
        selectedMtp.value = downloadedMtp.value[0] ?? ''
        await refreshFileStates()
      }
      await pollRunningModel()
    } catch (e) {
      error.value = errorText(e)
    } finally {
      if (handover) selectionApplied()
      loading.value = false
    }
  }

  // ---- previews ----

  const preview = computed<LlamaPreview>(() =>
    isTransformers.value
      ? { command: transformersCommandPreview({
          python: selectedEnvRecord.value?.python ?? '',
          modelFolder: transformersFolder.value,
          port: port.value,
          dtype: dtype.value,
          contextLength: contextLength.value,
          trustRemoteCode: trustRemoteCode.value,
          customArgs: transformersCustomArgs.value,
        }) }
      : llamaCommandPreview({
          mainPath: mainPath.value,
          contextLength: contextLength.value,
          port: port.value,
          modelAlias: typeof selectedModel.value?.model_alias === 'string' ? selectedModel.value.model_alias : '',
          multimodalPath: multimodalPath.value,
          mtpPath: mtpPath.value,
          extraArgs: advancedArgs.value,
        }),
  )

  // ---- start, poll, stop ----

  let ticker: ReturnType<typeof setInterval> | undefined
  function stopTicker(): void {
    clearInterval(ticker)
    ticker = undefined
  }
  function startTicker(): void {
    stopTicker()
    progressPercent.value = 24
    progressLabel.value = '正在启动模型进程…'
    ticker = setInterval(() => {
      progressPercent.value = nextProgress(progressPercent.value)
      progressLabel.value = tickerText(progressPercent.value)
    }, TICK_MS)
  }

  function startFailure(text: string): never {
    throw new Error(text)
  }

  // The core names its environments "Transformers Stable" and so on; the word is not repeated.
  function transformersEnvName(name: string): string {
    return /^transformers\b/i.test(name.trim()) ? name.trim() : `Transformers ${name}`
  }

  async function startTransformers(model: RunnableModel): Promise<RunningModelInfo> {
    const env = selectedEnvRecord.value
    if (!env) startFailure('请先安装并选择 Transformers Stable 或 Development 环境。')
    if (!transformersComplete.value || !transformersFolder.value) startFailure('Transformers 模型文件不完整，请先到模型页面完成下载或重新导入。')
    startTicker()
    const args = {
      environmentRoot: settings.environmentPath,
      modelRoot: settings.modelPath,
      modelId: model.id,
      modelName: model.name,
      environmentId: env.id,
      port: Number(port.value),
      device: 'auto',
      dtype: dtype.value,
      maxContext: contextLength.value,
      customArgs: splitArgs(transformersCustomArgs.value),
      trustRemoteCode: trustRemoteCode.value,
      installMissingDependencies: false,
    }
    try {
      return await invoke<RunningModelInfo>('start_transformers_model', args)
    } catch (e) {
      const text = errorText(e)
      const packages = missingPackages(text)
      if (!packages) throw e
      const message = [
        '当前模型缺少以下 Python 依赖：',
        '',
        packages.join('、'),
        '',
        `是否将它们安装到当前选择的 ${transformersEnvName(env.name)} 环境？`,
        '',
        '只有点击“安装依赖”才会开始安装。',
      ].join('\n')
      const ok = await confirmAction(message, { title: '发现缺失依赖', confirmText: '安装依赖', cancelText: '取消', danger: false })
      if (!ok) startFailure('已取消安装模型依赖，模型未启动。')
      return await invoke<RunningModelInfo>('start_transformers_model', { ...args, installMissingDependencies: true })
    }
  }

  async function startLlama(model: RunnableModel): Promise<RunningModelInfo> {
    const quant = selectedQuantization.value
    if (!quant?.main) startFailure('请选择有效的 GGUF 量化版本。')
    const inst = selectedInstallation.value
    if (!inst) startFailure('请先安装并选择一个可用的 llama.cpp 运行环境。')
    if (!mainPath.value) startFailure('当前量化版本尚未下载，请先到模型页面下载主模型文件。')
    if (selectedMultimodal.value && !multimodalPath.value) startFailure('所选多模态文件尚未下载。')
    if (selectedMtp.value && !mtpPath.value) startFailure('所选 MTP 文件尚未下载。')
    const mm = (model.multimodal_resources ?? []).find((r) => resourceRef(r) === selectedMultimodal.value && selectedMultimodal.value)
    const mtp = (model.mtp_resources ?? []).find((r) => resourceRef(r) === selectedMtp.value && selectedMtp.value)
    const alias = typeof model.model_alias === 'string' && model.model_alias ? model.model_alias : null
    startTicker()
    return await invoke<RunningModelInfo>('start_llama_model', {
      environmentRoot: settings.environmentPath,
      serverExecutable: inst.executable,
      modelRoot: settings.modelPath,
      modelId: model.id,
      resourceId: resourceRef(quant.main),
      filename: String(quant.main.filename ?? ''),
      modelName: model.name,
      modelAlias: alias,
      quantizationName: quant.name,
      multimodalResourceId: selectedMultimodal.value || null,
      multimodalFilename: mm ? String(mm.filename ?? '') || null : null,
      mtpResourceId: selectedMtp.value || null,
      mtpFilename: mtp ? String(mtp.filename ?? '') || null : null,
      extraArgs: splitArgs(advancedArgs.value),
      contextLength: contextLength.value,
      gpuLayers: 'auto',
      port: Number(port.value),
    })
  }

  // The progress panel, and with it a failure, sits below the form: bring it to where the user looks.
  async function showProgressPanel(): Promise<void> {
    await nextTick()
    progressPanel.value?.scrollIntoView?.({ block: 'nearest' })
  }

  async function startSelectedModel(): Promise<void> {
    const model = selectedModel.value
    if (!model || !canStart.value) return
    starting.value = true
    error.value = ''
    statusMessage.value = ''
    stopTicker()
    progressPercent.value = 8
    progressLabel.value = '正在检查模型文件和运行环境…'
    void showProgressPanel()
    try {
      await refreshFileStates()
      progressPercent.value = 18
      const transformers = model.backend === 'transformers'
      const info = transformers ? await startTransformers(model) : await startLlama(model)
      stopTicker()
      progressPercent.value = 94
      progressLabel.value = transformers ? 'Transformers API 已就绪，正在打开浏览器…' : 'API 服务已就绪，正在打开浏览器…'
      running.value = info
      await openUrl(info.url)
      progressPercent.value = 100
      progressLabel.value = '启动完成，浏览器已打开。'
      statusMessage.value = transformers ? 'Transformers 模型运行正常。关闭 Kembry 时将自动停止服务。' : '模型运行正常。关闭 Kembry 时将自动停止服务。'
    } catch (e) {
      stopTicker()
      error.value = errorText(e)
      progressLabel.value = '启动失败，请检查错误信息或运行日志。'
      statusMessage.value = ''
      running.value = null
    } finally {
      starting.value = false
    }
    if (error.value) await showProgressPanel()
  }

  async function pollRunningModel(): Promise<void> {
    try {
      const info = await invoke<RunningModelInfo | null>('get_running_model')
      // A server that ended by itself takes its "running" line with it.
      if (running.value && !info && !starting.value) statusMessage.value = ''
      running.value = info ?? null
    } catch (e) {
      error.value = errorText(e)
    }
  }

  async function stopModelServer(): Promise<void> {
    stopping.value = true
    error.value = ''
    try {
      await invoke('stop_llama_model')
      running.value = null
      statusMessage.value = '模型服务已停止。'
    } catch (e) {
      error.value = errorText(e)
    } finally {
      stopping.value = false
    }
  }

  async function openInBrowser(): Promise<void> {
    if (!running.value) return
    try {
      await openUrl(running.value.url)
    } catch (e) {
      error.value = `打开浏览器失败：${errorText(e)}`
    }
  }

  const apiUrl = computed(() => (running.value ? apiAddress(running.value.url) : ''))
  let copiedTimer: ReturnType<typeof setTimeout> | undefined
  async function copyApiAddress(): Promise<void> {
    if (!running.value) return
    try {
      await navigator.clipboard.writeText(apiUrl.value)
      copied.value = true
      clearTimeout(copiedTimer)
      copiedTimer = setTimeout(() => (copied.value = false), COPIED_MS)
    } catch (e) {
      error.value = `复制 API 地址失败：${errorText(e)}`
    }
  }

  const showProgress = computed(() => starting.value || (progressPercent.value > 0 && !!error.value))
  const progressTitle = computed(() => (starting.value ? '正在启动模型' : progressPercent.value >= 100 ? '模型启动完成' : '模型启动未完成'))

  // ---- lifecycle ----

  let poll: ReturnType<typeof setInterval> | undefined
  let destroyed = false
  onMounted(async () => {
    await loadRunnableModels()
    await nextTick()
    if (!destroyed) poll = setInterval(() => void pollRunningModel(), POLL_MS)
  })
  onUnmounted(() => {
    destroyed = true
    stopTicker()
    clearInterval(poll)
    clearTimeout(copiedTimer)
    clearTimeout(savedTimer)
  })

  function resourceLabel(r: Resource): string {
    return String(r.name || r.filename || '')
  }
  function installationLabel(i: Installation): string {
    return i.id === 'llama.cpp' ? 'llama.cpp 通用版' : i.name
  }

  return {
    settings,
    models,
    installations,
    transformersEnvs,
    selectedModelId,
    selectedQuantizationId,
    selectedMultimodal,
    selectedMtp,
    selectedRuntime,
    selectedTransformersEnv,
    contextSelection,
    customContextLength,
    port,
    dtype,
    trustRemoteCode,
    transformersCustomArgs,
    advancedArgs,
    downloadedMultimodal,
    downloadedMtp,
    mainPath,
    multimodalPath,
    mtpPath,
    transformersComplete,
    featuredNotice,
    loading,
    starting,
    stopping,
    error,
    running,
    statusMessage,
    progressPercent,
    progressLabel,
    saveMessage,
    copied,
    advancedOpen,
    progressPanel,
    selectedModel,
    isTransformers,
    installedTransformers,
    canStart,
    preview,
    apiUrl,
    showProgress,
    progressTitle,
    saveButton,
    pickModel,
    onQuantizationChange,
    onExtraFileChange,
    startSelectedModel,
    stopModelServer,
    openInBrowser,
    copyApiAddress,
    resourceLabel,
    installationLabel,
  }
}

export type RunController = ReturnType<typeof useRunPage>
