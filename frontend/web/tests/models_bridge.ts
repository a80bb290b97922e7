// The bridge and the confirm dialog as the models page tests fake them. A test file takes them in
// with
//   vi.mock('../src/bridge', () => import('./models_bridge').then((m) => m.bridgeModule))
//   vi.mock('../src/shell/confirm', () => import('./models_bridge').then((m) => m.confirmModule))
// and drives them through `bridge`.
import { vi } from 'vitest'

export const bridge = {
  invoke: vi.fn(),
  listen: vi.fn(),
  openUrl: vi.fn(),
  confirm: vi.fn(),
  handlers: new Map<string, (e: { payload: unknown }) => void>(),
}

export const bridgeModule = { invoke: bridge.invoke, listen: bridge.listen, openUrl: bridge.openUrl }
export const confirmModule = { confirmAction: bridge.confirm }

// The arguments of every call of the command `name`, in order.
export function calls(name: string): Record<string, unknown>[] {
  return bridge.invoke.mock.calls.filter(([cmd]) => cmd === name).map(([, args]) => args as Record<string, unknown>)
}
