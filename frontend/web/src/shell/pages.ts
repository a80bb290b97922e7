import { markRaw, type Component, type InjectionKey } from 'vue'
import { Activity, Boxes, CirclePlay, Cpu, House, Layers, Settings as SettingsIcon } from 'lucide-vue-next'
import SettingsPage from '../pages/settings/SettingsPage.vue'
import HardwarePage from '../pages/hardware/HardwarePage.vue'
import MonitorPage from '../pages/monitor/MonitorPage.vue'
import ModelsPage from '../pages/models/ModelsPage.vue'
import EnvironmentPage from '../pages/environment/EnvironmentPage.vue'
import RunPage from '../pages/run/RunPage.vue'

export type PageName = '首页' | '硬件' | '监测' | '环境' | '模型' | '运行' | '设置'

export interface PageEntry {
  name: PageName
  group: '工作台' | 'AI 工具' | '其他'
  icon: Component
  // Kept alive once first opened; otherwise created anew on every visit.
  keepAlive: boolean
  // The page itself; the home page is part of the shell.
  component?: Component
}

// In entry order.
export function defaultPages(): PageEntry[] {
  return [
    { name: '首页', group: '工作台', icon: markRaw(House), keepAlive: false },
    { name: '硬件', group: '其他', icon: markRaw(Cpu), keepAlive: false, component: markRaw(HardwarePage) },
    { name: '监测', group: '其他', icon: markRaw(Activity), keepAlive: true, component: markRaw(MonitorPage) },
    { name: '环境', group: '其他', icon: markRaw(Boxes), keepAlive: true, component: markRaw(EnvironmentPage) },
    { name: '模型', group: 'AI 工具', icon: markRaw(Layers), keepAlive: true, component: markRaw(ModelsPage) },
    { name: '运行', group: 'AI 工具', icon: markRaw(CirclePlay), keepAlive: false, component: markRaw(RunPage) },
    { name: '设置', group: '其他', icon: markRaw(SettingsIcon), keepAlive: false, component: markRaw(SettingsPage) },
  ]
}

export const PAGES_KEY: InjectionKey<PageEntry[]> = Symbol('kembry-pages')
