// Keyboard handling of a modal dialog, as the confirmation dialog does it: the dialog takes the
// focus when it opens, Tab and Shift+Tab stay inside it, Escape closes it, and the focus goes
// back to where it was when it closes.
import { nextTick, onMounted, onUnmounted, watch, type Ref } from 'vue'

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])'

export interface DialogFocusOptions {
  // The element that gets the focus on opening; the dialog itself when none.
  initial?: () => HTMLElement | null
}

function visible(el: HTMLElement): boolean {
  return el.getClientRects().length > 0
}

export function useDialogFocus(panel: Ref<HTMLElement | null>, isOpen: () => boolean, close: () => void, options: DialogFocusOptions = {}) {
  let opener: HTMLElement | null = null

  function focusables(): HTMLElement[] {
    if (!panel.value) return []
    return [...panel.value.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !(el as HTMLButtonElement).disabled && visible(el))
  }

  function focusInside(): void {
    const el = panel.value
    if (!el) return
    const first = options.initial?.()
    if (first) first.focus()
    else {
      if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1')
      el.focus()
    }
  }

  function onKeydown(e: KeyboardEvent): void {
    if (!isOpen()) return
    if (e.key === 'Escape') {
      if (e.isComposing) return
      e.preventDefault()
      e.stopPropagation()
      close()
    } else if (e.key === 'Tab') {
      const list = focusables()
      e.preventDefault()
      if (list.length === 0) return
      const at = list.indexOf(document.activeElement as HTMLElement)
      const next = at < 0 ? (e.shiftKey ? list.length - 1 : 0) : (at + (e.shiftKey ? list.length - 1 : 1)) % list.length
      list[next].focus()
    }
  }

  // Focus that leaves the dialog comes back, unless it went into another dialog on top of it
  // (the confirmation, an import prompt) or the dialog is not shown (its page is hidden).
  function onFocusIn(e: FocusEvent): void {
    const el = panel.value
    if (!isOpen() || !el || !visible(el)) return
    if (!(e.target instanceof Element) || el.contains(e.target)) return
    if (e.target.closest('[aria-modal="true"]')) return
    focusInside()
  }

  watch(isOpen, async (open) => {
    if (open) {
      const active = document.activeElement
      opener = active instanceof HTMLElement && active !== document.body && !panel.value?.contains(active) ? active : opener
      await nextTick()
      if (isOpen()) focusInside()
    } else {
      const back = opener
      opener = null
      await nextTick()
      // Another dialog that took over (the editor opened from the details) keeps the focus.
      if (back?.isConnected && !document.querySelector('[aria-modal="true"]')) back.focus()
    }
  })

  onMounted(() => document.addEventListener('focusin', onFocusIn))
  onUnmounted(() => document.removeEventListener('focusin', onFocusIn))

  return { onKeydown }
}
