import { createApp } from 'vue'
import App from './App.vue'
import UpdaterWindow from './UpdaterWindow.vue'
import { bridge, installLinkOpener } from './bridge'
import './style.css'

installLinkOpener()
// Reachable from the page's own scripts only (the content security policy admits no other);
// browser tests drive the shells through it.
window.__kembryBridge = bridge

const updaterView = new URLSearchParams(location.search).get('kembry-updater') === '1'
createApp(updaterView ? UpdaterWindow : App).mount('#app')
