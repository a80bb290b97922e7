import { createApp, watch } from 'vue'
import App from './App.vue'
import UpdaterWindow from './UpdaterWindow.vue'
import { bridge, installLinkOpener, invoke, platform, ready } from './bridge'
import { createPageConverter } from './display/page_conversion'
import { applyTheme, followSystemScheme } from './display/theme'
import { createSettingsStore, installSettings, SETTINGS_KEY, type StoragePaths } from './settings/store'
import { isUpdaterView } from './view'
import './style.css'

installLinkOpener()
// Reachable from the page's own scripts only (the content security policy admits no other);
// browser tests drive the shells through it.
window.__kembryBridge = bridge

async function start(): Promise<void> {
  // The folders are derived with the separator the shell reports.
  await ready()
  const updaterView = isUpdaterView(location.search)
  const store = createSettingsStore({ rules: { ...platform }, afterChange: (s) => applyTheme(s) })
  installSettings(store)
  const { settings } = store

  // Only the main window initialises the folders: the update window's copy would otherwise race
  // it and could write back a stale record.
  if (!updaterView) void store.initDefaultStorage(() => invoke<StoragePaths>('get_default_storage_paths'))
  // A record saved by the other window replaces this window's copy.
  window.addEventListener('storage', (e) => {
    if (e.key === SETTINGS_KEY && e.storageArea === window.localStorage) store.refreshFrom(e.newValue)
  })

  applyTheme(settings)
  followSystemScheme(settings)

  const converter = createPageConverter(() => settings.language)
  converter.observe()
  watch(
    () => settings.language,
    () => converter.convertPage(),
  )

  createApp(updaterView ? UpdaterWindow : App).mount('#app')
}

void start()
