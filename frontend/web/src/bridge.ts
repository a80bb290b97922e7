// The page's only way to the core. Two transports carry the same messages:
// - the desktop shell's script message handler (window.webkit.messageHandlers.kembry), whose
//   postMessage answers each call; events and progress arrive through window.__kembryReceive;
// - the headless shell's WebSocket /ipc, opened with the token from the page address.
// Calls are {id, cmd, args} for commands and {id, op, args} for shell operations; replies are
// {id, ok} or {id, err}; progress of a call is {id, progress}; events are {event, payload}.

import { DISCONNECTED } from './bridge_texts'
export interface UpdateInfo {
  version: string
  body?: string
  date?: string
  currentVersion: string
  rawJson: unknown
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

export interface BridgeEvent<T> {
  event: string
  payload: T
}

export interface WindowHandle {
  label: string
  show(): Promise<void>
  hide(): Promise<void>
  setFocus(): Promise<void>
}

export interface PlatformInfo {
  separator: string
  home: string
}

interface ShellInfo {
  transport: 'webkit'
  window: string
  platform: PlatformInfo
}

type Outgoing = { id: number; cmd?: string; op?: string; args: unknown }
type Incoming =
  | { id: number; ok: unknown }
  | { id: number; err: string }
  | { id: number; progress: unknown }
  | { event: string; payload: unknown }
  | { hello: { platform: PlatformInfo } }

interface Pending {
  resolve(value: unknown): void
  reject(error: unknown): void
  progress?: (value: unknown) => void
}

declare global {
  interface Window {
    __KEMBRY_SHELL__?: ShellInfo
    __kembryReceive?: (message: Incoming) => void
    __kembryBridge?: unknown
    webkit?: { messageHandlers?: { kembry?: { postMessage(message: unknown): Promise<unknown> } } }
  }
}

const TOKEN_KEY = 'kembry-bridge-token'

export const platform: PlatformInfo = { separator: '/', home: '' }

let nextId = 1
const pending = new Map<number, Pending>()
const handlers = new Map<string, Set<(e: BridgeEvent<unknown>) => void>>()

function receive(message: Incoming): void {
  if ('event' in message) {
    const set = handlers.get(message.event)
    if (!set) return
    for (const handler of [...set]) {
      try {
        handler({ event: message.event, payload: message.payload })
      } catch (error) {
        console.error(error)
      }
    }
    return
  }
  if ('hello' in message) {
    Object.assign(platform, message.hello.platform)
    markReady()
    return
  }
  const call = pending.get(message.id)
  if (!call) return
  if ('progress' in message) {
    call.progress?.(message.progress)
    return
  }
  pending.delete(message.id)
  if ('ok' in message) call.resolve(message.ok)
  else call.reject(message.err)
}

let markReady: () => void = () => {}
const readyPromise = new Promise<void>((resolve) => {
  markReady = resolve
})

// Resolves once the shell has told the page its platform ({separator, home}).
export function ready(): Promise<void> {
  return readyPromise
}

interface Transport {
  send(message: Outgoing): void
}

function webkitTransport(shell: ShellInfo): Transport {
  Object.assign(platform, shell.platform)
  markReady()
  window.__kembryReceive = receive
  const handler = window.webkit!.messageHandlers!.kembry!
  return {
    send(message) {
      handler.postMessage(message).then(
        (answer) => receive(JSON.parse(String(answer)) as Incoming),
        (error) => receive({ id: message.id, err: String(error?.message ?? error) }),
      )
    },
  }
}

function socketTransport(): Transport {
  const params = new URLSearchParams(location.hash.slice(1))
  let token = params.get('token')
  if (token) {
    sessionStorage.setItem(TOKEN_KEY, token)
    // Keep the token out of the address bar, where it could be copied or shown.
    history.replaceState(null, '', location.pathname + location.search)
  } else {
    token = sessionStorage.getItem(TOKEN_KEY) ?? ''
  }
  const url = new URL('/ipc', location.href)
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:'
  url.search = new URLSearchParams({ token, window: currentLabel() }).toString()
  url.hash = ''
  const socket = new WebSocket(url)
  const queue: string[] = []
  socket.addEventListener('open', () => {
    for (const text of queue.splice(0)) socket.send(text)
  })
  socket.addEventListener('message', (e) => receive(JSON.parse(String(e.data)) as Incoming))
  socket.addEventListener('close', () => {
    for (const [id, call] of pending) {
      pending.delete(id)
      call.reject(DISCONNECTED)
    }
  })
  return {
    send(message) {
      const text = JSON.stringify(message)
      if (socket.readyState === WebSocket.OPEN) socket.send(text)
      else if (socket.readyState === WebSocket.CONNECTING) queue.push(text)
      else receive({ id: message.id, err: DISCONNECTED })
    },
  }
}

function currentLabel(): string {
  if (window.__KEMBRY_SHELL__) return window.__KEMBRY_SHELL__.window
  return new URLSearchParams(location.search).get('kembry-updater') === '1' ? 'updater' : 'main'
}

let transport: Transport | undefined
function connection(): Transport {
  if (!transport) {
    const shell = window.__KEMBRY_SHELL__
    transport = shell && window.webkit?.messageHandlers?.kembry ? webkitTransport(shell) : socketTransport()
  }
  return transport
}

function call<T>(message: { cmd?: string; op?: string; args?: unknown }, progress?: (value: unknown) => void): Promise<T> {
  const id = nextId++
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject, progress })
    connection().send({ id, ...message, args: message.args ?? {} })
  })
}

function op<T>(name: string, args?: unknown, progress?: (value: unknown) => void): Promise<T> {
  return call<T>({ op: name, args }, progress)
}

// Runs a core command; rejects with the command's error text.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call<T>({ cmd, args })
}

// Listens to an event sent to every window; resolves to the function that stops listening.
export async function listen<T = unknown>(event: string, handler: (e: BridgeEvent<T>) => void): Promise<() => void> {
  let set = handlers.get(event)
  const first = !set
  if (!set) {
    set = new Set()
    handlers.set(event, set)
  }
  const h = handler as (e: BridgeEvent<unknown>) => void
  set.add(h)
  if (first) {
    try {
      await op('event.listen', { event })
    } catch (error) {
      set.delete(h)
      if (set.size === 0) handlers.delete(event)
      throw error
    }
  }
  return () => {
    const current = handlers.get(event)
    if (!current || !current.delete(h) || current.size > 0) return
    handlers.delete(event)
    void op('event.unlisten', { event }).catch(() => {})
  }
}

// Sends an event to every window, this one included.
export function emit(event: string, payload?: unknown): Promise<void> {
  return op('event.emit', { event, payload: payload ?? null })
}

function windowHandle(label: string): WindowHandle {
  return {
    label,
    show: () => op('window.show', { label }),
    hide: () => op('window.hide', { label }),
    setFocus: () => op('window.set_focus', { label }),
  }
}

export async function getAllWindows(): Promise<WindowHandle[]> {
  const labels = await op<string[]>('window.get_all_windows')
  return labels.map(windowHandle)
}

export function getCurrentWindow(): WindowHandle {
  return windowHandle(currentLabel())
}

export const updater = {
  // null when the feed offers nothing newer than the running version.
  check(): Promise<UpdateInfo | null> {
    return op<UpdateInfo | null>('updater.check')
  },
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return op('updater.download_and_install', {}, (value) => onEvent?.(value as DownloadEvent))
  },
}

export function relaunch(): Promise<void> {
  return op('process.restart')
}

// Opens an http, https, mailto or tel address in the system's browser or mail program.
export function openUrl(url: string): Promise<void> {
  return op('opener.open_url', { url })
}

const OPENED_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:'])

// Links that ask for a new window (target _blank, or Ctrl/Shift held) go to the system's
// browser; the window itself never leaves the application's page.
export function installLinkOpener(): void {
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return
    const target = e.target as Element | null
    const link = target?.closest?.('a') as HTMLAnchorElement | null
    if (!link || !link.getAttribute('href')) return
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return
    let url: URL
    try {
      url = new URL(link.href)
    } catch {
      return
    }
    if (!OPENED_SCHEMES.has(url.protocol)) return
    e.preventDefault()
    void openUrl(url.href).catch((error) => console.error(error))
  })
}

// Connect at once: the shell's platform answer and the token's removal from the address do
// not wait for the first call.
connection()

export const bridge = {
  invoke,
  listen,
  emit,
  getAllWindows,
  getCurrentWindow,
  updater,
  relaunch,
  openUrl,
  platform,
  ready,
}
