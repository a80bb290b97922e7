export const TICK_MS = 900
export const POLL_MS = 2500
export const COPIED_MS = 3000
export const SAVED_MS = 2000
