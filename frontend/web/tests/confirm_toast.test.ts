import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import ConfirmDialog from '../src/shell/ConfirmDialog.vue'
import { answerConfirm, confirmAction, confirmState } from '../src/shell/confirm'
import { showToast, toast, TOAST_MS } from '../src/shell/toast'

afterEach(() => {
  answerConfirm(false)
  document.body.innerHTML = ''
})

describe('confirm_action', () => {
  it('lays the caller options over the defaults', () => {
    void confirmAction('删除模型？', { confirmText: '删除', danger: false })
    expect(confirmState).toEqual({
      open: true,
      options: { message: '删除模型？', title: '请确认操作', confirmText: '删除', cancelText: '取消', danger: false },
    })
  })

  it('answers a second request false at once and leaves the first one open', async () => {
    const first = confirmAction('第一个')
    await expect(confirmAction('第二个', { title: '别的' })).resolves.toBe(false)
    expect(confirmState.options.message).toBe('第一个')
    expect(confirmState.open).toBe(true)
    answerConfirm(true)
    await expect(first).resolves.toBe(true)
    answerConfirm(false)
    expect(confirmState.open).toBe(false)
  })
})

describe('ConfirmDialog', () => {
  async function open(message = '第一行\n第二行') {
    const wrapper = mount(ConfirmDialog, { attachTo: document.body })
    const answer = confirmAction(message, { title: '删除环境' })
    await nextTick()
    return { wrapper, answer }
  }

  it('shows the title, the message with its line breaks and the danger button', async () => {
    const { wrapper } = await open('<b>不是标记</b>\n第二行')
    const panel = document.querySelector('.loc-confirm-panel')!
    expect(panel.getAttribute('role')).toBe('alertdialog')
    expect(panel.getAttribute('aria-label')).toBe('删除环境')
    // Outside text stays text.
    expect(document.querySelector('.loc-confirm-message')!.textContent).toBe('<b>不是标记</b>\n第二行')
    expect(document.querySelector('.loc-confirm-message b')).toBeNull()
    expect(document.querySelector('.loc-confirm-submit')!.classList.contains('danger')).toBe(true)
    wrapper.unmount()
  })

  it.each([
    ['Enter with the focus where opening put it', true, () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))],
    ['Enter with the focus on cancel', false, () => {
      ;(document.querySelector('.loc-confirm-cancel') as HTMLElement).focus()
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    }],
    ['Escape', false, () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['the mask', false, () => (document.querySelector('.loc-confirm-mask') as HTMLElement).click()],
    ['×', false, () => (document.querySelector('.loc-confirm-close') as HTMLElement).click()],
    ['cancel', false, () => (document.querySelector('.loc-confirm-cancel') as HTMLElement).click()],
    ['confirm', true, () => (document.querySelector('.loc-confirm-submit') as HTMLElement).click()],
  ])('%s answers %s', async (_, expected, act) => {
    const { wrapper, answer } = await open()
    act()
    await expect(answer).resolves.toBe(expected)
    expect(confirmState.open).toBe(false)
    wrapper.unmount()
  })

  it('a click inside the panel answers nothing; keys do nothing while closed', async () => {
    const { wrapper, answer } = await open()
    ;(document.querySelector('.loc-confirm-message') as HTMLElement).click()
    expect(confirmState.open).toBe(true)
    answerConfirm(false)
    await answer
    const later = vi.fn()
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    confirmAction('再来').then(later)
    await nextTick()
    expect(confirmState.open).toBe(true)
    expect(later).not.toHaveBeenCalled()
    wrapper.unmount()
  })
})

describe('show_toast', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('keeps each toast its full time, a second one restarting the timer', () => {
    showToast('已复制')
    vi.advanceTimersByTime(2000)
    showToast('已保存')
    vi.advanceTimersByTime(TOAST_MS - 1)
    expect(toast.text).toBe('已保存')
    vi.advanceTimersByTime(1)
    expect(toast.text).toBe('')
  })
})

describe('ConfirmDialog focus and keys', () => {
  async function openFrom(opener: HTMLButtonElement) {
    const wrapper = mount(ConfirmDialog, { attachTo: document.body })
    opener.focus()
    const answer = confirmAction('删除？')
    await nextTick()
    await nextTick()
    return { wrapper, answer }
  }

  function key(name: string, init: KeyboardEventInit = {}) {
    const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...init })
    ;(document.activeElement ?? window).dispatchEvent(event)
    return event
  }

  it('moves the focus onto confirm, keeps Tab inside, ignores repeats and gives the focus back', async () => {
    const opener = document.createElement('button')
    document.body.appendChild(opener)
    const { wrapper, answer } = await openFrom(opener)
    expect(document.activeElement?.className).toContain('loc-confirm-submit')

    // A held key's auto-repeat neither answers nor reaches the focused button.
    const repeat = key('Enter', { repeat: true })
    expect(repeat.defaultPrevented).toBe(true)
    expect(confirmState.open).toBe(true)

    const order: string[] = []
    for (let i = 0; i < 4; i++) {
      key('Tab')
      order.push((document.activeElement as HTMLElement).className.split(' ')[0])
    }
    expect(order).toEqual(['loc-confirm-close', 'loc-confirm-cancel', 'loc-confirm-submit', 'loc-confirm-close'])
    key('Tab', { shiftKey: true })
    expect(document.activeElement?.className).toContain('loc-confirm-submit')

    key('Escape')
    await expect(answer).resolves.toBe(false)
    await nextTick()
    expect(document.activeElement).toBe(opener)
    wrapper.unmount()
    opener.remove()
  })
})
