// Keyboard handling of every modal dialog: the dialog takes the focus when it opens, Tab and
// Shift+Tab stay inside it, Escape closes it, and the focus goes back to where it was when it
// closes. A dialog shown by v-if on its own component passes an `isOpen` that is always true:
// mounting opens it and unmounting closes it.
import { nextTick, onMounted, onUnmounted, watch, type Ref } from 'vue'

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])'

export interface DialogFocusOptions {
  // The element that gets the focus on opening; the dialog itself when none.
  initial?: () => HTMLElement | null
}

interface OpenDialog {
  panel: Ref<HTMLElement | null>
  opener: HTMLElement | null
}

// The dialogs open now, in the order they opened.
const openDialogs: OpenDialog[] = []

function visible(el: Element): boolean {
  return el.getClientRects().length > 0
}

function usable(el: Element | null | undefined): el is HTMLElement {
  return el instanceof HTMLElement && el !== document.body && el.isConnected
}

// An open dialog lies over `el` (one on a page kept alive but hidden does not count, nor one that
// is only fading out).
function covered(el: HTMLElement): boolean {
  return openDialogs.some(({ panel }) => !!panel.value?.isConnected && !panel.value.contains(el) && visible(panel.value))
}

export function focusablesIn(root: HTMLElement | null): HTMLElement[] {
  if (!root) return []
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !(el as HTMLButtonElement).disabled && visible(el))
}

export function useDialogFocus(panel: Ref<HTMLElement | null>, isOpen: () => boolean, close: () => void, options: DialogFocusOptions = {}) {
  let me: OpenDialog | null = null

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
      const list = focusablesIn(panel.value)
      e.preventDefault()
      if (list.length === 0) return
      const at = list.indexOf(document.activeElement as HTMLElement)
      const next = at < 0 ? (e.shiftKey ? list.length - 1 : 0) : (at + (e.shiftKey ? list.length - 1 : 1)) % list.length
      list[next].focus()
    }
  }

  // Focus that leaves the dialog comes back, unless it went into a dialog opened on top of it
  // (the confirmation, an import prompt) or the dialog is not shown (its page is hidden).
  function onFocusIn(e: FocusEvent): void {
    const el = panel.value
    const target = e.target
    if (!me || !el || !visible(el)) return
    if (!(target instanceof Node) || el.contains(target)) return
    if (openDialogs.slice(openDialogs.indexOf(me) + 1).some((d) => d.panel.value?.contains(target))) return
    focusInside()
  }

  async function opened(): Promise<void> {
    if (me) return
    const active = document.activeElement
    me = { panel, opener: usable(active) && !panel.value?.contains(active) ? active : null }
    openDialogs.push(me)
    await nextTick()
    if (me && isOpen()) focusInside()
  }

  async function closed(): Promise<void> {
    const was = me
    if (!was) return
    me = null
    openDialogs.splice(openDialogs.indexOf(was), 1)
    await nextTick()
    const back = was.opener
    if (!usable(back)) {
      // The opener went with what this dialog changed (an imported file's row): the dialog below
      // takes the focus rather than the page behind it.
      const below = [...openDialogs].reverse().find(({ panel }) => panel.value?.isConnected && visible(panel.value))?.panel.value
      if (below && !below.contains(document.activeElement)) {
        if (!below.hasAttribute('tabindex')) below.setAttribute('tabindex', '-1')
        below.focus()
      }
      return
    }
    if (!covered(back)) {
      back.focus()
      return
    }
    // Another dialog took this one's place (the editor opened from the details): the focus goes
    // back to this dialog's opener when that one closes.
    const heir = [...openDialogs].reverse().find((d) => !usable(d.opener))
    if (heir) heir.opener = back
  }

  watch(isOpen, (open) => void (open ? opened() : closed()))
  onMounted(() => {
    document.addEventListener('focusin', onFocusIn)
    if (isOpen()) void opened()
  })
  onUnmounted(() => {
    document.removeEventListener('focusin', onFocusIn)
    void closed()
  })

  return { onKeydown }
}
