import { reactive } from 'vue'

export const TOAST_MS = 2500

export const toast = reactive({ text: '' })
let timer: ReturnType<typeof setTimeout> | undefined

// Each toast stays its full time: a new one restarts the timer instead of being cleared early by
// the previous toast's.
export function showToast(text: string): void {
  toast.text = text
  if (timer !== undefined) clearTimeout(timer)
  timer = setTimeout(() => {
    toast.text = ''
    timer = undefined
  }, TOAST_MS)
}
