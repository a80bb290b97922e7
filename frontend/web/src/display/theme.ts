export interface ThemeSettings {
  theme: string
  language: string
}

const DARK_QUERY = '(prefers-color-scheme: dark)'

function darkQuery(win: Window): MediaQueryList | null {
  try {
    return typeof win.matchMedia === 'function' ? win.matchMedia(DARK_QUERY) : null
  } catch {
    return null
  }
}

// "system" follows the system's colour scheme; any other stored value is written as it is (the
// stylesheet keeps the light look for values it does not know).
export function effectiveTheme(theme: string, systemPrefersDark: boolean): string {
  if (theme === 'system') return systemPrefersDark ? 'dark' : 'light'
  return theme
}

export function applyTheme(settings: ThemeSettings, win: Window = window): void {
  const root = win.document.documentElement
  const prefersDark = darkQuery(win)?.matches ?? false
  root.setAttribute('data-theme', effectiveTheme(settings.theme, prefersDark))
  root.setAttribute('data-theme-preference', settings.theme)
  root.setAttribute('lang', settings.language)
}

// A window whose theme is "system" turns with the system at once.
export function followSystemScheme(settings: ThemeSettings, win: Window = window): void {
  const query = darkQuery(win)
  if (!query) return
  query.addEventListener('change', () => {
    if (settings.theme === 'system') applyTheme(settings, win)
  })
}
