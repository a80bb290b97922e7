import { reactive } from 'vue'
import type { DownloadEvent, UpdateInfo } from '../bridge'
import { DISCONNECTED } from '../bridge_texts'
import { errorText } from '../shell/readiness'

export const CHECK_EVENT = 'kembry://check-updates'
export const RESULT_EVENT = 'kembry://update-check-result'

export type CheckResult = { status: 'available' } | { status: 'latest' } | { status: 'error'; message: string }

export interface UpdateFlowDeps {
  check(): Promise<UpdateInfo | null>
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>
  relaunch(): Promise<void>
  emit(event: string, payload: unknown): Promise<void>
  show(): Promise<void>
  setFocus(): Promise<void>
  hide(): Promise<void>
}

export interface UpdateState {
  checking: boolean
  update: UpdateInfo | null
  installing: boolean
  percent: number
  downloaded: number
  total: number
  error: string
  finished: boolean
}

export function createUpdateFlow(deps: UpdateFlowDeps) {
  const state = reactive<UpdateState>({
    checking: true,
    update: null,
    installing: false,
    percent: 0,
    downloaded: 0,
    total: 0,
    error: '',
    finished: false,
  })
  // Only the newest check may change the view; an older one that ends later is dropped.
  let latestCheck = 0
  // A manual request is answered by whichever check ends last.
  let manualWaiting = false

  function answer(result: CheckResult): void {
    if (!manualWaiting) return
    manualWaiting = false
    deps.emit(RESULT_EVENT, result).catch((error) => console.error(error))
  }

  async function checkForUpdate(manual: boolean): Promise<void> {
    if (state.installing) {
      // The update being installed is the answer; checking again would take it from the view.
      if (manual) deps.emit(RESULT_EVENT, { status: 'available' }).catch((error) => console.error(error))
      return
    }
    const id = ++latestCheck
    manualWaiting = manualWaiting || manual
    state.checking = true
    state.error = ''
    state.update = null
    try {
      const update = await deps.check()
      if (id !== latestCheck) return
      if (update) {
        state.update = update
        await deps.show()
        await deps.setFocus()
        if (id !== latestCheck) return
        answer({ status: 'available' })
      } else {
        answer({ status: 'latest' })
      }
    } catch (error) {
      if (id !== latestCheck) return
      state.error = `检查更新失败：${errorText(error)}`
      answer({ status: 'error', message: state.error })
    } finally {
      if (id === latestCheck) state.checking = false
    }
  }

  function onDownloadEvent(event: DownloadEvent): void {
    if (event.event === 'Started') {
      const length = event.data?.contentLength
      state.total = typeof length === 'number' && length > 0 ? length : 0
    } else if (event.event === 'Progress') {
      state.downloaded += Number(event.data?.chunkLength) || 0
      // 100 belongs to the finish event alone.
      if (state.total > 0) state.percent = Math.min(99, Math.round((state.downloaded / state.total) * 100))
    } else if (event.event === 'Finished') {
      state.percent = 100
      state.finished = true
    }
  }

  async function installUpdate(): Promise<void> {
    if (!state.update || state.installing) return
    state.installing = true
    state.error = ''
    state.percent = 0
    state.downloaded = 0
    state.total = 0
    state.finished = false
    try {
      await deps.downloadAndInstall(onDownloadEvent)
      state.finished = true
      await deps.relaunch()
    } catch (error) {
      // Once the download has finished, the core installs and replaces itself; the connection
      // it drops on the way is the restart, not a failure.
      if (state.finished && errorText(error) === DISCONNECTED) return
      state.error = `更新失败：${errorText(error)}`
      state.installing = false
    }
  }

  async function hideWindow(): Promise<void> {
    try {
      await deps.hide()
    } catch {
      // A window that cannot hide stays; nothing to tell the user.
    }
  }

  return { state, checkForUpdate, installUpdate, hideWindow }
}
