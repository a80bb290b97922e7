import { convertChineseVariant } from './chinese'

// The page writes Simplified Chinese; the display shows it in the chosen variant. Each text node
// and watched attribute keeps the text the page wrote (its source), so switching back and forth
// never compounds, and a text the page changes later is taken as its new source.

const SKIPPED_PARENTS = new Set(['SCRIPT', 'STYLE', 'CODE', 'PRE', 'TEXTAREA'])
export const CONVERTED_ATTRIBUTES = ['title', 'placeholder', 'aria-label', 'alt'] as const

export interface PageConverter {
  convertTextNode(node: Text): void
  convertElementAttributes(element: Element): void
  convertSubtree(node: Node): void
  convertPage(): void
  // Starts watching the body (once the document has one); the observer lives with the page.
  observe(): void
}

export function createPageConverter(language: () => string, doc: Document = document): PageConverter {
  // Weak keys: removed nodes are not kept alive by their recorded texts.
  const textSources = new WeakMap<Text, string>()
  const attributeSources = new WeakMap<Element, Map<string, string>>()

  function convertTextNode(node: Text): void {
    const parent = node.parentElement
    if (!parent || SKIPPED_PARENTS.has(parent.tagName.toUpperCase())) return
    const lang = language()
    const current = node.data
    let source = textSources.get(node)
    if (source === undefined || convertChineseVariant(source, lang) !== current) {
      source = current
      textSources.set(node, source)
    }
    const shown = convertChineseVariant(source, lang)
    if (shown !== current) node.data = shown
  }

  function convertElementAttributes(element: Element): void {
    const lang = language()
    for (const name of CONVERTED_ATTRIBUTES) {
      if (!element.hasAttribute(name)) continue
      const current = element.getAttribute(name) ?? ''
      let sources = attributeSources.get(element)
      if (!sources) {
        sources = new Map()
        attributeSources.set(element, sources)
      }
      let source = sources.get(name)
      if (source === undefined || convertChineseVariant(source, lang) !== current) {
        source = current
        sources.set(name, source)
      }
      const shown = convertChineseVariant(source, lang)
      if (shown !== current) element.setAttribute(name, shown)
    }
  }

  function convertSubtree(node: Node): void {
    if (node.nodeType === Node.TEXT_NODE) {
      convertTextNode(node as Text)
      return
    }
    const isElement = node.nodeType === Node.ELEMENT_NODE
    if (!isElement && node.nodeType !== Node.DOCUMENT_NODE) return
    const texts = doc.createTreeWalker(node, NodeFilter.SHOW_TEXT)
    for (let t = texts.nextNode(); t; t = texts.nextNode()) convertTextNode(t as Text)
    if (!isElement) return
    convertElementAttributes(node as Element)
    for (const el of Array.from((node as Element).querySelectorAll('*'))) convertElementAttributes(el)
  }

  function convertPage(): void {
    doc.documentElement.setAttribute('lang', language())
    if (doc.body) convertSubtree(doc.body)
  }

  function startObserver(): void {
    convertPage()
    const observer = new MutationObserver((records) => {
      for (const record of records) {
        if (record.type === 'childList') {
          record.addedNodes.forEach((n) => convertSubtree(n))
        } else if (record.type === 'characterData') {
          convertTextNode(record.target as Text)
        } else if (record.type === 'attributes') {
          convertElementAttributes(record.target as Element)
        }
      }
    })
    observer.observe(doc.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: [...CONVERTED_ATTRIBUTES],
    })
  }

  function observe(): void {
    if (doc.body) startObserver()
    else doc.addEventListener('DOMContentLoaded', startObserver, { once: true })
  }

  return { convertTextNode, convertElementAttributes, convertSubtree, convertPage, observe }
}
