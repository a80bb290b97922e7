import { describe, expect, it, vi } from 'vitest'
import {
  compareBuilds,
  lastPathComponent,
  mergeCachedSpecial,
  mergeInstallation,
  officialLabel,
  officialUpToDate,
  readStoredJson,
  safeCloudLink,
  sizeText,
  specialLabel,
  speedText,
  transformersDescription,
  transformersLabel,
  writeStoredJson,
  type LlamaInstallation,
  type SpecialRelease,
  type TransformersEnvironmentStatus,
} from '../src/pages/environment/logic'
import { MemoryStorage } from './helpers'

function installation(id: string, version: string): LlamaInstallation {
  return { id, name: id, description: '', version, variant: '', path: '', executable: '', installed_at: '', asset: '' }
}

describe('official build comparison', () => {
  it.each([
    ['b4600', 'b4589', 'newer'],
    ['b4500', 'b4589', 'older'],
    [' B4589 ', 'b4589', 'same'],
    ['llama-b4589-bin-ubuntu', 'b4589', 'same'],
    ['llama-bin-b4600', 'b4589', 'newer'],
    ['ab4600', 'b4589', 'undecided'],
    ['v1.0', 'b4589', 'undecided'],
    ['', 'b4589', 'undecided'],
    ['b4589', '  ', 'undecided'],
    ['custom', 'CUSTOM', 'same'],
  ])('%s against %s is %s', (installed, tag, order) => {
    expect(compareBuilds(installed, tag)).toBe(order)
  })

  it('is up to date only for a decided same or newer build', () => {
    const rec = { tag: 'b4589', recommended_url: '', recommended_asset: '', recommended_variant: '' }
    expect(officialUpToDate(installation('llama.cpp', 'b4600'), rec)).toBe(true)
    expect(officialUpToDate(installation('llama.cpp', 'b4500'), rec)).toBe(false)
    expect(officialUpToDate(installation('llama.cpp', 'nightly'), rec)).toBe(false)
    expect(officialUpToDate(undefined, rec)).toBe(false)
    expect(officialUpToDate(installation('llama.cpp', 'b4600'), null)).toBe(false)
  })
})

describe('button labels', () => {
  const base = { installing: false, installed: true, checking: false, checkedOnline: true, hasRecommendation: true, upToDate: false }
  it.each([
    [{ installing: true }, '正在安装…'],
    [{ installed: false, checking: true }, '立即安装'],
    [{ checking: true }, '已安装 · 检查版本中'],
    [{ checkedOnline: false, upToDate: true }, '已安装'],
    [{ hasRecommendation: false }, '已安装'],
    [{ upToDate: true }, '已安装 · 最新版'],
    [{}, '下载更新'],
  ])('official %o reads %s', (change, label) => {
    expect(officialLabel({ ...base, ...change })).toBe(label)
  })

  const special = { installing: false, installed: true, checking: false, hasAssets: true, checkedOnline: true, upToDate: false }
  it.each([
    [{ installing: true }, '正在安装…'],
    [{ checking: true }, '已安装 · 检查版本中'],
    [{ installed: false, checking: true, hasAssets: false }, '立即安装'],
    [{ hasAssets: false }, '已安装'],
    [{ checkedOnline: false, upToDate: true }, '已安装'],
    [{ upToDate: true }, '已安装 · 最新版'],
    [{}, '下载更新'],
    [{ installed: false }, '立即安装'],
  ])('dedicated %o reads %s', (change, label) => {
    expect(specialLabel({ ...special, ...change })).toBe(label)
  })

  const tf = { installing: false, installed: true, checking: false, checkedOnline: true, updateAvailable: false, latestVersion: '' }
  it.each([
    [{ installing: true }, '正在更新…'],
    [{ installing: true, installed: false }, '正在安装…'],
    [{ installed: false }, '立即安装'],
    [{ checking: true }, '已安装 · 检查版本中'],
    [{ updateAvailable: true, latestVersion: '4.57.0' }, '下载更新'],
    [{ checkedOnline: false, updateAvailable: true, latestVersion: '4.57.0' }, '已安装'],
    [{ latestVersion: '4.57.0' }, '已安装 · 最新版'],
    [{}, '已安装'],
  ])('Transformers %o reads %s', (change, label) => {
    expect(transformersLabel({ ...tf, ...change })).toBe(label)
  })
})

describe('texts', () => {
  it('shows sizes in MB, else the message; speeds through B to GB', () => {
    expect(sizeText({ percent: 1, downloaded: 1572864, total: 10485760, message: 'x' })).toBe('1.5 / 10.0 MB')
    expect(sizeText({ percent: 1, downloaded: 5, total: 0, message: '正在解压…' })).toBe('正在解压…')
    const speed = (bytes_per_second: number | undefined) => speedText({ percent: 0, downloaded: 0, total: 0, bytes_per_second, message: '' })
    expect(speed(undefined)).toBe('计算中…')
    expect(speed(0)).toBe('计算中…')
    expect(speed(512)).toBe('512 B/s')
    expect(speed(1536)).toBe('2 KB/s')
    expect(speed(1024 * 1024 * 2.25)).toBe('2.3 MB/s')
    expect(speed(1024 ** 4 * 3)).toBe('3072.0 GB/s')
  })

  it('describes Transformers environments by kind and shows 7 characters of a commit', () => {
    const env: TransformersEnvironmentStatus = {
      id: 'dev',
      name: 'dev',
      kind: 'development',
      installed: true,
      path: '/e/t',
      transformers_version: '4.58.0.dev0',
      torch_version: '2.8.0',
      cuda_available: false,
      detail: '',
      latest_version: '0123456789abcdef',
      update_available: false,
    }
    expect(transformersDescription(env)).toBe(
      'Hugging Face Transformers GitHub 主分支 · 新架构测试 · Transformers 4.58.0.dev0 · PyTorch 2.8.0 · CUDA 不可用 · 最新版本 0123456',
    )
    expect(transformersDescription({ ...env, kind: 'stable', cuda_available: true, latest_version: '4.57.1' })).toBe(
      'PyPI 正式发布 · 通用模型运行 · Transformers 4.58.0.dev0 · PyTorch 2.8.0 · CUDA 可用 · 最新版本 4.57.1',
    )
    expect(transformersDescription({ ...env, kind: 'stable', installed: false })).toBe('PyPI 正式发布 · 通用模型运行')
  })
})

describe('lists and storage', () => {
  const cached: SpecialRelease = {
    id: 'cuda13',
    name: '新名称',
    description: '新简介',
    tag: '',
    html_url: '',
    recommended_variant: '',
    size_bytes: 0,
    assets: [],
    cloud_download_url: 'https://pan.example/new',
  }
  it('takes release facts from the last check and names from the cache; drops items the cache no longer lists', () => {
    const stored = [
      { ...cached, name: '旧名称', description: '旧', tag: 'b7000', html_url: 'https://github.com/o/r/releases/tag/b7000', size_bytes: 9, assets: [{ name: 'a.zip' }], cloud_download_url: 'https://old' },
      { ...cached, id: 'gone' },
    ]
    const merged = mergeCachedSpecial([cached], stored)
    expect(merged).toHaveLength(1)
    expect(merged[0]).toMatchObject({ name: '新名称', description: '新简介', cloud_download_url: 'https://pan.example/new', tag: 'b7000', size_bytes: 9, assets: [{ name: 'a.zip' }] })
  })

  it('merges installations by trimmed, lower-cased id, else appends', () => {
    const list = [{ ...installation(' CUDA13 ', 'b1'), description: 'kept' }]
    const entry = { id: 'cuda13', name: 'n', version: 'b2', variant: 'v', path: '/p', executable: '/p/x', installed_at: '', asset: 'a, b' }
    expect(mergeInstallation(list, entry)).toEqual([{ ...entry, description: 'kept' }])
    expect(mergeInstallation(list, { ...entry, id: 'other' })).toHaveLength(2)
  })

  it('takes the last non-empty path component, for either separator', () => {
    expect(lastPathComponent('/data/Environments/custom-abc/')).toBe('custom-abc')
    expect(lastPathComponent('C:\\E\\custom-x')).toBe('custom-x')
    expect(lastPathComponent('')).toBe('')
  })

  it('keeps only https cloud links', () => {
    expect(safeCloudLink(' https://pan.example/s/1 ')).toBe('https://pan.example/s/1')
    expect(safeCloudLink('http://pan.example/s/1')).toBe('')
    expect(safeCloudLink('file:///etc/passwd')).toBe('')
    expect(safeCloudLink('javascript:alert(1)')).toBe('')
    expect(safeCloudLink(null)).toBe('')
  })

  it('reads broken entries as none and reports failed writes on the console only', () => {
    const storage = new MemoryStorage()
    storage.setItem('k', '{broken')
    expect(readStoredJson(storage, 'k')).toBeNull()
    expect(readStoredJson(storage, 'missing')).toBeNull()
    storage.failWrites = true
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    writeStoredJson(storage, 'k', { a: 1 })
    expect(error.mock.calls[0][0]).toBe('保存环境版本检查缓存失败：')
    error.mockRestore()
  })
})
