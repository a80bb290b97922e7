import { markRaw, type Component, type InjectionKey } from 'vue'
import { Activity, Boxes, CirclePlay, Cpu, House, Layers, Settings as SettingsIcon } from 'lucide-vue-next'
import PendingPage from './PendingPage.vue'
import SettingsPage from '../pages/settings/SettingsPage.vue'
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
  // One line for the page while it is not part of this build.
  pendingText?: string
}

// In entry order. A page that this build does not carry yet shows its entry with an empty state.
export function defaultPages(): PageEntry[] {
  const pending = markRaw(PendingPage)
  return [
    { name: '首页', group: '工作台', icon: markRaw(House), keepAlive: false },
    { name: '硬件', group: '其他', icon: markRaw(Cpu), keepAlive: false, component: pending, pendingText: '查看处理器、显卡、内存和硬盘的详细信息。' },
    { name: '监测', group: '其他', icon: markRaw(Activity), keepAlive: true, component: pending, pendingText: '实时查看 CPU、内存和显卡的负载。' },
    { name: '环境', group: '其他', icon: markRaw(Boxes), keepAlive: true, component: pending, pendingText: '安装和管理 llama.cpp 与 Transformers 推理环境。' },
    { name: '模型', group: 'AI 工具', icon: markRaw(Layers), keepAlive: true, component: pending, pendingText: '下载、导入和管理本地 AI 模型。' },
    { name: '运行', group: 'AI 工具', icon: markRaw(CirclePlay), keepAlive: false, component: markRaw(RunPage) },
    { name: '设置', group: '其他', icon: markRaw(SettingsIcon), keepAlive: false, component: markRaw(SettingsPage) },
  ]
}

export const PAGES_KEY: InjectionKey<PageEntry[]> = Symbol('kembry-pages')
