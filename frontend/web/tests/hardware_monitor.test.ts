import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, KeepAlive, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import HardwarePage from '../src/pages/hardware/HardwarePage.vue'
import { diskSubtitle, driveLabel, modelDisk, overviewCpuName, overviewGpuName, usagePercent } from '../src/pages/hardware/overview'
import { appendSample, chartPoints, formatPercent, level, type MonitorSample } from '../src/pages/monitor/monitor'
import { testSettings, WINDOWS } from './helpers'

const bridge = vi.hoisted(() => ({ invoke: vi.fn() }))
vi.mock('../src/bridge', () => ({ invoke: bridge.invoke }))

describe('hardware analysis texts', () => {
  it.each([
    ['AMD Ryzen 9 7950X 16-Core Processor', 'Ryzen 9 7950X'],
    ['Intel(R) Core(TM) i7-10700K CPU @ 3.80GHz', 'Core(TM) i7-10700K'],
    ['Intel  Xeon   Gold 6130', 'Xeon Gold 6130'],
    [undefined, '--'],
  ])('CPU %s becomes %s', (name, shown) => expect(overviewCpuName(name)).toBe(shown))

  it.each([
    ['NVIDIA GeForce RTX 4090', 'RTX 4090'],
    ['AMD Radeon RX 7900 XTX', 'RX 7900 XTX'],
    ['Intel(R)Arc A770', 'Arc A770'],
    [null, '--'],
  ])('GPU %s becomes %s', (name, shown) => expect(overviewGpuName(name)).toBe(shown))

  it('finds the model disk by drive letter or by the longest mount point', () => {
    const drives = [{ mount_point: 'C:\\' }, { mount_point: ' d:\\' }]
    expect(modelDisk('D:\\Kembry-Data\\ModelHub', drives)?.mount_point).toBe(' d:\\')
    expect(modelDisk('E:\\Models', drives)).toBeNull()
    expect(driveLabel('e:\\Models')).toBe('E盘')
    const mounts = [{ mount_point: '/' }, { mount_point: '/home' }, { mount_point: '/home/ada/' }, { mount_point: '/homework' }]
    expect(modelDisk('/home/ada/ModelHub', mounts)?.mount_point).toBe('/home/ada/')
    expect(modelDisk('/srv/models', mounts)?.mount_point).toBe('/')
    expect(modelDisk('\\\\nas\\share\\m', [{ mount_point: '\\\\NAS\\share' }, { mount_point: '\\\\nas' }])?.mount_point).toBe('\\\\NAS\\share')
    expect(driveLabel('/home/ada')).toBe('模型存储盘')
    // The card's subtitle names a drive letter, and never says "storage" twice without one.
    expect(diskSubtitle('e:\\Models')).toBe('E盘模型存储空间')
    expect(diskSubtitle('/home/ada')).toBe('模型存储空间')
    expect(modelDisk('  ', mounts)).toBeNull()
  })

  it.each([
    [5, 10, 50],
    [5, 0, 0],
    [15, 10, 100],
    [-1, 10, 0],
    [undefined, 10, 0],
  ])('%s of %s is %s %', (used, total, percent) => expect(usagePercent(used, total)).toBe(percent))
})

describe('hardware page', () => {
  beforeEach(() => testSettings({ dataRoot: 'E:\\Data' }, WINDOWS))
  const record = {
    cpu_name: 'AMD Ryzen 9 7950X 16-Core Processor',
    cpu_cores: 16,
    cpu_threads: 32,
    cpu_frequency_mhz: 4500,
    ram_total_gb: 64,
    ram_used_gb: 16,
    ram_available_gb: 48,
    disks: [{ mount_point: 'C:\\', total_gb: 500, available_gb: 100 }],
    gpus: [{ name: 'NVIDIA GeForce RTX 4090', memory_total_gb: 24, memory_used_gb: 6, memory_free_gb: 18, driver_version: '' }],
  }

  it('shows the record; a disk that holds no model folder says so', () => {
    const page = mount(HardwarePage, { props: { hardware: record, hardwareLoading: false, hardwareError: 'old failure' } })
    const text = page.text()
    expect(text).toContain('Ryzen 9 7950X')
    expect(text).toContain('4.50 GHz')
    expect(text).toContain('RTX 4090')
    expect(text).toContain('显存使用率25.0%')
    expect(text).toContain('内存使用率25.0%')
    expect(text).toContain('驱动版本暂未获取')
    expect(text).toContain('E盘模型存储空间')
    expect(text).toContain('未检测到模型存储目录所在磁盘，请检查模型存储路径。')
    expect(text).not.toContain('old failure')
    expect(page.get('.scan-button').text()).toBe('重新检测')
  })

  it('asks the shell to read again, never while a reading is under way', async () => {
    const page = mount(HardwarePage, { props: { hardware: null, hardwareLoading: false, hardwareError: 'nvidia-smi 失败' } })
    expect(page.text()).toContain('暂时无法完成检测')
    await page.get('.retry-button').trigger('click')
    await page.get('.scan-button').trigger('click')
    expect(page.emitted('refresh-hardware')).toHaveLength(2)
    await page.setProps({ hardwareLoading: true })
    expect(page.text()).toContain('正在分析电脑硬件')
    await page.get('.scan-button').trigger('click')
    expect(page.emitted('refresh-hardware')).toHaveLength(2)
    await page.setProps({ hardware: record, hardwareLoading: false })
    await page.get('.models-button').trigger('click')
    expect(page.emitted('go-models')).toHaveLength(1)
  })
})

describe('monitor formats', () => {
  it('levels come from the unrounded value', () => {
    expect([level(74.9), level(75), level(89.99), level(90), level(undefined)]).toEqual(['normal', 'warning', 'warning', 'danger', 'normal'])
    expect([formatPercent(74.5), formatPercent(NaN), formatPercent(null)]).toEqual(['75%', '--', '--'])
  })

  it('draws the chart in a 300 x 48 box', () => {
    expect(chartPoints([])).toBe('')
    expect(chartPoints([50])).toBe('300,24')
    expect(chartPoints([0, 100, 150])).toBe('0,48 150,0 300,0')
  })

  it('keeps the last 60 samples', () => {
    let history: MonitorSample[] = []
    for (let i = 0; i < 61; i++) history = appendSample(history, { cpu: i, ram: 0, gpu: 0 })
    expect(history).toHaveLength(60)
    expect(history[0].cpu).toBe(1)
    expect(history[59].cpu).toBe(60)
  })
})

describe('monitor page', () => {
  const noGpu = { cpu_usage_percent: 12.3, ram_used_gb: 8, ram_total_gb: 16, ram_usage_percent: 75, gpus: [], ai_processes: [], timestamp: 1_700_000_000 }
  // Loaded once, before the tests: the first import transforms the whole page.
  beforeAll(async () => {
    await import('../src/pages/monitor/MonitorPage.vue')
  })
  beforeEach(() => {
    vi.useFakeTimers()
    testSettings({ dataRoot: '/d' })
    bridge.invoke.mockReset()
  })
  afterEach(() => vi.useRealTimers())

  async function mountMonitor() {
    const { default: MonitorPage } = await import('../src/pages/monitor/MonitorPage.vue')
    const shown = ref(true)
    const Host = defineComponent(() => () => h(KeepAlive, null, [shown.value ? h(MonitorPage) : h('p', 'other')]))
    const wrapper = mount(Host)
    await flushPromises()
    return { wrapper, shown }
  }
  const readings = () => bridge.invoke.mock.calls.filter(([c]) => c === 'get_system_monitor').length

  it('shows a failed first reading with retry, then the machine without a GPU', async () => {
    bridge.invoke.mockRejectedValueOnce('读取系统状态失败')
    const { wrapper } = await mountMonitor()
    expect(wrapper.text()).toContain('暂时无法获取系统数据')
    expect(wrapper.text()).toContain('读取系统状态失败')
    bridge.invoke.mockResolvedValue(noGpu)
    await wrapper.get('.retry-button').trigger('click')
    await flushPromises()
    const vram = wrapper.get('.vram-card')
    expect(vram.get('.big-value').text()).toBe('--')
    expect(vram.text()).toContain('显存监测暂不可用')
    const gpu = wrapper.get('.gpu-card')
    expect(gpu.get('.big-value').text()).toBe('--')
    expect(gpu.text()).toContain('未获取到显卡数据')
    expect(gpu.text()).toContain('温度 --')
    expect(gpu.text()).toContain('功耗 --')
    expect(gpu.get('polyline').attributes('points')).toBe('300,48')
    expect(wrapper.get('.ram-card .big-value').classes()).toContain('warning')
    expect(wrapper.get('.gpu-panel').text()).toContain('当前显卡暂未提供详细监测数据')
    expect(wrapper.text()).toContain('暂未发现 AI 模型进程')
    // A later failure keeps the last snapshot on screen.
    bridge.invoke.mockRejectedValueOnce('again')
    await vi.advanceTimersByTimeAsync(2000)
    expect(wrapper.find('.vram-card').exists()).toBe(true)
    expect(wrapper.text()).not.toContain('again')
    wrapper.unmount()
  })

  it('shows the GPU and processes; polls every 2 s only while shown, never overlapping', async () => {
    const snapshot = {
      ...noGpu,
      gpus: [{ name: 'RTX 4090', utilization_percent: 93, memory_used_gb: 18, memory_total_gb: 24, temperature_c: 61.5, power_w: 350.44, power_limit_w: 450 }],
      ai_processes: [
        { pid: 10, name: 'llama-server', cpu_usage: 150.25, memory_gb: 12.34 },
        { pid: 11, name: 'python', cpu_usage: null, memory_gb: 2 },
      ],
    }
    bridge.invoke.mockResolvedValue(snapshot)
    const { wrapper, shown } = await mountMonitor()
    expect(wrapper.get('.vram-card .big-value').text()).toBe('75%')
    expect(wrapper.get('.vram-card').text()).toContain('剩余 6.0 GB')
    expect(wrapper.get('.gpu-card .big-value').classes()).toContain('danger')
    expect(wrapper.get('.gpu-card').text()).toContain('61.5 °C')
    expect(wrapper.get('.gpu-card').text()).toContain('350 W')
    expect(wrapper.get('.gpu-panel').text()).toContain('350.4 W / 450 W')
    const rows = wrapper.findAll('.process-row')
    expect(rows.map((r) => r.text())).toEqual(['llama-serverPID 10150.3%CPU12.3 GB内存', 'pythonPID 11--CPU2.0 GB内存'])
    expect(wrapper.text()).toContain('2 个进程')
    expect(readings()).toBe(1)
    await vi.advanceTimersByTimeAsync(2000)
    expect(readings()).toBe(2)
    // A reading still under way swallows the next tick.
    let release!: (v: unknown) => void
    bridge.invoke.mockImplementationOnce(() => new Promise((r) => (release = r)))
    await vi.advanceTimersByTimeAsync(4000)
    expect(readings()).toBe(3)
    release(snapshot)
    await flushPromises()
    shown.value = false
    await flushPromises()
    await vi.advanceTimersByTimeAsync(60_000)
    expect(readings()).toBe(3)
    shown.value = true
    await flushPromises()
    expect(readings()).toBe(3)
    await vi.advanceTimersByTimeAsync(2000)
    expect(readings()).toBe(4)
    expect(wrapper.get('.cpu-card polyline').attributes('points').split(' ')).toHaveLength(4)
    wrapper.unmount()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(readings()).toBe(4)
  })
})
