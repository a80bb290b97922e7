import { reactive } from 'vue'

export interface ConfirmOptions {
  message: string
  title?: string
  confirmText?: string
  cancelText?: string
  danger?: boolean
}

type ResolvedOptions = Required<ConfirmOptions>

export const confirmState = reactive<{ open: boolean; options: ResolvedOptions }>({
  open: false,
  options: { message: '', title: '请确认操作', confirmText: '确认', cancelText: '取消', danger: true },
})

let pending: ((value: boolean) => void) | null = null

// One confirmation at a time: a request while one is open is answered false at once and leaves
// the open one untouched.
export function confirmAction(message: string, options: Partial<Omit<ConfirmOptions, 'message'>> = {}): Promise<boolean> {
  if (pending) return Promise.resolve(false)
  confirmState.options = {
    title: '请确认操作',
    confirmText: '确认',
    cancelText: '取消',
    danger: true,
    message,
    ...options,
  }
  confirmState.open = true
  return new Promise<boolean>((resolve) => {
    pending = resolve
  })
}

export function answerConfirm(value: boolean): void {
  const answer = pending
  pending = null
  confirmState.open = false
  answer?.(value)
}
