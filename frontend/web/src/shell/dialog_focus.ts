// Keyboard handling of every modal dialog: the dialog takes the focus when it opens, Tab and
// Shift+Tab stay inside it, Escape closes it, and the focus goes back to where it was when it
// closes. A control that is disabled or taken away while it holds the focus (a button busy with
// its action) would drop the focus onto the page, where no key reaches the dialog: the dialog
// holds it meanwhile and gives it back to that control, or to its first control, once usable.
// A dialog shown by v-if on its own component passes an `isOpen` that is always true: mounting
// opens it and unmounting closes it. A busy control on a page is held the same way by its card
// (keepFocusThrough).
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

// The focus fell onto the page: the control that had it was taken away (or none had it).
export function focusFell(): boolean {
  return !usable(document.activeElement)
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

function focusItself(el: HTMLElement): void {
  if (!el.hasAttribute('tabindex')) el.setAttribute('tabindex', '-1')
  el.focus()
}

function usableControl(el: HTMLElement): boolean {
  return el.isConnected && !(el as HTMLButtonElement).disabled && visible(el)
}

// A control on a page that is disabled or replaced while its action runs would drop the focus onto
// the page, where the keyboard loses its place. `holder` (its card, or the part of the page around
// it) holds the focus meanwhile. When the action ends the focus goes back to the control if it can
// take it again, else to `heir` (the control that took its place), else stays on the holder. A
// focus the user moved elsewhere meanwhile stays where it is.
export async function keepFocusThrough(
  pressed: HTMLElement,
  holder: HTMLElement | null,
  action: Promise<unknown>,
  heir?: () => HTMLElement | null,
): Promise<void> {
  if (document.activeElement !== pressed || !holder) {
    await action
    return
  }
  const lost = () => focusFell() || document.activeElement === holder || (document.activeElement === pressed && !usableControl(pressed))
  try {
    await nextTick()
    if (lost() && holder.isConnected) focusItself(holder)
    await action
  } finally {
    await nextTick()
    if (lost()) {
      const next = [pressed, heir?.()].find((el): el is HTMLElement => !!el && usableControl(el))
      if (next) next.focus()
      else if (holder.isConnected) focusItself(holder)
    }
  }
}

export function useDialogFocus(panel: Ref<HTMLElement | null>, isOpen: () => boolean, close: () => void, options: DialogFocusOptions = {}) {
  let me: OpenDialog | null = null
  // The control inside that last had the focus, and the one whose focus the dialog holds.
  let last: HTMLElement | null = null
  let held: HTMLElement | null = null
  let observer: MutationObserver | null = null

  function focusInside(): void {
    const el = panel.value
    if (!el) return
    const first = options.initial?.()
    if (first) first.focus()
    else focusItself(el)
  }

  // After any change inside the dialog: a focused control that can no longer hold the focus hands
  // it to the dialog itself, and a held focus goes back once the control (or, when it is gone,
  // another control) can take it. Only the dialog on top does this, and only while it is shown.
  function keepFocus(): void {
    const el = panel.value
    if (!me || !el || !isOpen() || !visible(el) || openDialogs[openDialogs.length - 1] !== me) return
    const active = document.activeElement
    if (active instanceof HTMLElement && active !== el && el.contains(active)) {
      if (usableControl(active)) return
      held = active
      focusItself(el)
      return
    }
    if (!usable(active)) {
      // The focus fell onto the page: the control that had it was taken away or disabled.
      if (!last || !el.contains(last)) return focusInside()
      held = last
      focusItself(el)
    }
    if (document.activeElement !== el || !held) return
    if (el.contains(held) && usableControl(held)) {
      held.focus()
      held = null
    } else if (!el.contains(held)) {
      const first = focusablesIn(el)[0]
      if (first) {
        held = null
        first.focus()
      }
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
    if (target instanceof HTMLElement && el.contains(target)) {
      if (target !== el) {
        last = target
        held = null
      }
      return
    }
    if (!(target instanceof Node)) return
    if (openDialogs.slice(openDialogs.indexOf(me) + 1).some((d) => d.panel.value?.contains(target))) return
    focusInside()
  }

  async function opened(): Promise<void> {
    if (me) return
    const active = document.activeElement
    me = { panel, opener: usable(active) && !panel.value?.contains(active) ? active : null }
    openDialogs.push(me)
    await nextTick()
    if (!me || !isOpen()) return
    focusInside()
    if (panel.value && typeof MutationObserver !== 'undefined') {
      observer = new MutationObserver(keepFocus)
      observer.observe(panel.value, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'class', 'style'] })
    }
  }

  async function closed(): Promise<void> {
    const was = me
    if (!was) return
    me = null
    observer?.disconnect()
    observer = null
    last = null
    held = null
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
