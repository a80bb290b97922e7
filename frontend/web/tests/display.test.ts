import { describe, expect, it, vi } from 'vitest'
import { conversionMapSizes, convertChineseVariant } from '../src/display/chinese'
import { createPageConverter } from '../src/display/page_conversion'
import { SIMPLIFIED, TRADITIONAL } from '../src/display/variant_table'
import { applyTheme, effectiveTheme, followSystemScheme } from '../src/display/theme'

describe('the conversion table', () => {
  it('pairs 1,015 characters into 1,014 entries each way', () => {
    expect(Array.from(SIMPLIFIED)).toHaveLength(1015)
    expect(Array.from(TRADITIONAL)).toHaveLength(1015)
    expect(conversionMapSizes).toEqual({ toTraditional: 1014, toSimplified: 1014 })
  })

  it.each([
    ['设置', 'zh-TW', '設置'],
    ['下载', 'zh-TW', '下載'],
    ['設置', 'zh-CN', '设置'],
    ['下載', 'zh-CN', '下载'],
    ['門', 'zh-CN', '门'],
    ['编辑', 'zh-TW', '編輯'],
    ['輯', 'zh-CN', '辑'],
    ['埋', 'zh-TW', '埋'],
    ['的 Kembry 3.5 GB 🚀', 'zh-TW', '的 Kembry 3.5 GB 🚀'],
    ['简体中文 / 繁體中文', 'zh-CN', '简体中文 / 繁体中文'],
    ['简体中文 / 繁體中文', 'zh-TW', '簡體中文 / 繁體中文'],
  ])('%s shown as %s reads %s', (text, language, shown) => {
    expect(convertChineseVariant(text, language)).toBe(shown)
  })

  it('has no chains: converting twice equals converting once', () => {
    for (const lang of ['zh-TW', 'zh-CN']) {
      const once = convertChineseVariant(SIMPLIFIED + TRADITIONAL, lang)
      expect(convertChineseVariant(once, lang)).toBe(once)
    }
  })
})

function page(html: string) {
  document.body.innerHTML = html
  let language = 'zh-TW'
  const converter = createPageConverter(() => language, document)
  return {
    converter,
    setLanguage(lang: string) {
      language = lang
      converter.convertPage()
    },
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

describe('the page display', () => {
  it('converts texts and the four attributes, never code, text areas or typed values', () => {
    const { converter } = page(`
      <p id="p">下载模型</p>
      <code id="c">/data/下载</code>
      <pre id="pre">下载</pre>
      <textarea id="ta">下载</textarea>
      <input id="in" placeholder="输入下载地址" title="下载" aria-label="下载" />
      <img id="img" alt="下载" />`)
    ;(document.getElementById('in') as HTMLInputElement).value = '下载'
    converter.convertPage()
    expect(document.getElementById('p')!.textContent).toBe('下載模型')
    expect(document.getElementById('c')!.textContent).toBe('/data/下载')
    expect(document.getElementById('pre')!.textContent).toBe('下载')
    expect((document.getElementById('ta') as HTMLTextAreaElement).value).toBe('下载')
    const input = document.getElementById('in') as HTMLInputElement
    expect(input.value).toBe('下载')
    expect([input.placeholder, input.title, input.getAttribute('aria-label')]).toEqual(['輸入下載地址', '下載', '下載'])
    expect(document.getElementById('img')!.getAttribute('alt')).toBe('下載')
    expect(document.documentElement.lang).toBe('zh-TW')
  })

  it('switches back to what the page wrote', () => {
    const { setLanguage } = page('<p id="p" title="设置">设置 下载</p>')
    setLanguage('zh-TW')
    expect(document.getElementById('p')!.textContent).toBe('設置 下載')
    setLanguage('zh-CN')
    expect(document.getElementById('p')!.textContent).toBe('设置 下载')
    expect(document.getElementById('p')!.title).toBe('设置')
  })

  it('converts nodes added or changed later, taking a changed text as the new source', async () => {
    const { converter } = page('<div id="root"><span id="s">正在下载</span></div>')
    converter.observe()
    const span = document.getElementById('s')!
    expect(span.textContent).toBe('正在下載')
    span.firstChild!.nodeValue = '下载完成 50%'
    await flush()
    expect(span.textContent).toBe('下載完成 50%')
    const added = document.createElement('button')
    added.textContent = '删除'
    added.setAttribute('title', '删除模型')
    document.getElementById('root')!.append(added)
    await flush()
    expect([added.textContent, added.title]).toEqual(['刪除', '刪除模型'])
    added.setAttribute('title', '暂停下载')
    await flush()
    expect(added.title).toBe('暫停下載')
  })
})

function fakeWindow(dark: boolean) {
  const listeners: (() => void)[] = []
  const query = {
    matches: dark,
    addEventListener: (_: string, fn: () => void) => listeners.push(fn),
  }
  const win = { document, matchMedia: vi.fn(() => query) } as unknown as Window
  return {
    win,
    switchSystem(toDark: boolean) {
      query.matches = toDark
      listeners.forEach((fn) => fn())
    },
  }
}

describe('the theme', () => {
  it.each([
    ['light', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['sepia', true, 'sepia'],
  ])('%s with a dark system %s is %s', (theme, dark, effective) => {
    expect(effectiveTheme(theme, dark)).toBe(effective)
  })

  it('writes the attributes, and a window on "system" follows the system at once', () => {
    const settings = { theme: 'system', language: 'zh-TW' }
    const { win, switchSystem } = fakeWindow(false)
    applyTheme(settings, win)
    followSystemScheme(settings, win)
    const root = document.documentElement
    expect([root.dataset.theme, root.dataset.themePreference, root.lang]).toEqual(['light', 'system', 'zh-TW'])
    switchSystem(true)
    expect(root.dataset.theme).toBe('dark')
    settings.theme = 'light'
    applyTheme(settings, win)
    switchSystem(false)
    switchSystem(true)
    expect(root.dataset.theme).toBe('light')
  })

  it('treats a missing colour-scheme query as light', () => {
    const win = { document } as unknown as Window
    applyTheme({ theme: 'system', language: 'zh-CN' }, win)
    expect(document.documentElement.dataset.theme).toBe('light')
  })
})
