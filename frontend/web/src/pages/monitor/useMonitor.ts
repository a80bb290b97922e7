import { ref } from 'vue'
import { invoke } from '../../bridge'
import { errorText } from '../../shell/readiness'
import { appendSample, POLL_MS, sampleOf, timeOfDay, type MonitorSample, type SystemMonitorSnapshot } from './monitor'

// The live reading of the monitor page: one reading at a time, a tick that finds one under way is
// dropped; the timer runs only while the page is shown.
export function useMonitor(intervalMs = POLL_MS) {
  const snapshot = ref<SystemMonitorSnapshot | null>(null)
  const history = ref<MonitorSample[]>([])
  const loading = ref(true)
  const busy = ref(false)
  const error = ref('')
  const lastUpdate = ref('')
  let timer: ReturnType<typeof setInterval> | undefined

  async function readMonitor(showLoading: boolean): Promise<void> {
    if (busy.value) return
    busy.value = true
    if (showLoading) loading.value = true
    try {
      const reply = await invoke<SystemMonitorSnapshot>('get_system_monitor')
      snapshot.value = reply
      history.value = appendSample(history.value, sampleOf(reply))
      lastUpdate.value = timeOfDay(reply.timestamp)
      error.value = ''
    } catch (failure) {
      error.value = errorText(failure)
    } finally {
      busy.value = false
      loading.value = false
    }
  }

  function start(): void {
    if (timer !== undefined) return
    timer = setInterval(() => void readMonitor(false), intervalMs)
  }

  function stop(): void {
    if (timer === undefined) return
    clearInterval(timer)
    timer = undefined
  }

  return { snapshot, history, loading, busy, error, lastUpdate, readMonitor, start, stop }
}
