// Intervals of the settings page; the update check gives up when the update window does not answer.
export const SAVED_BADGE_MS = 1800
export const LATEST_STATUS_MS = 3000
export const UPDATE_ANSWER_LIMIT_MS = 60000
