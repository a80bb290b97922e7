import { describe, expect, it } from 'vitest'
import {
  libraryCategories,
  libraryMatches,
  myModelsShown,
  parseRepositoryAddress,
  recommendedQuantization,
  sizeText,
  speedText,
  syncTimeText,
  setPinned,
  readPinned,
  type MyModelEntry,
} from '../src/pages/models/model_logic'
import { mergeEdit, mergeImport, sameValue, storedPartText, type EditPart } from '../src/pages/models/edit_merge'

const GB = 1024 ** 3

describe('size and speed texts', () => {
  it.each([
    [undefined, '大小未提供'],
    [0, '大小未提供'],
    [-5, '大小未提供'],
    [512, '512 B'],
    [1536, '2 KB'],
    [5 * 1024 * 1024, '5 MB'],
    [4.25 * GB, '4.3 GB'],
    [2 * 1024 * GB, '2.0 TB'],
    [3 * 1024 ** 5, '3072.0 TB'],
  ])('%s bytes read %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text)
  })
  it('speed', () => {
    expect(speedText(2048)).toBe('2 KB/s')
    expect(speedText(0)).toBe('计算中…')
    expect(speedText(undefined)).toBe('计算中…')
  })
})

describe('sync time', () => {
  it('reads seconds, date texts and keeps what is not a date', () => {
    expect(syncTimeText(undefined)).toBe('尚未同步')
    expect(syncTimeText('')).toBe('尚未同步')
    expect(syncTimeText('1700000000', 'en-US')).toBe(new Date(1700000000 * 1000).toLocaleString('en-US'))
    expect(syncTimeText(1700000000, 'en-US')).toBe(new Date(1700000000 * 1000).toLocaleString('en-US'))
    expect(syncTimeText('2024-05-01T10:00:00Z', 'en-US')).toBe(new Date('2024-05-01T10:00:00Z').toLocaleString('en-US'))
    expect(syncTimeText('yesterday')).toBe('yesterday')
  })
})

describe('library categories and filter', () => {
  it('defaults only when filter_tags is not an array; trims and drops duplicates', () => {
    expect(libraryCategories({})).toEqual(['聊天', '图片', '视频', '其他'])
    expect(libraryCategories({ filter_tags: [] })).toEqual([])
    expect(libraryCategories({ filter_tags: [' 聊天 ', '', '聊天', 3, '代码'] })).toEqual(['聊天', '代码'])
  })
  it('searches name, description, publisher and tags but not filter_tags; categories ignore case', () => {
    const model = { id: 'm', name: 'Qwen', description: 'A chat model', publisher: 'Ali', tags: ['Coder'], filter_tags: ['Vision '] }
    expect(libraryMatches(model, ' coder ', '全部')).toBe(true)
    expect(libraryMatches(model, 'ali', '全部')).toBe(true)
    expect(libraryMatches(model, 'vision', '全部')).toBe(false)
    expect(libraryMatches(model, '', 'vision')).toBe(true)
    expect(libraryMatches(model, '', '聊天')).toBe(false)
  })
})

describe('my models order and pins', () => {
  const entry = (id: string, name = id): MyModelEntry => ({ id, name, main_files: [] })
  const list = [entry('a'), entry('b'), entry('c'), entry('d', 'Delta model')]
  it('shows the most recently pinned first, then file order; unpinning restores', () => {
    let pinned = setPinned([], 'c', true)
    pinned = setPinned(pinned, 'b', true)
    expect(myModelsShown(list, '', pinned).map((m) => m.id)).toEqual(['b', 'c', 'a', 'd'])
    pinned = setPinned(pinned, 'b', false)
    expect(myModelsShown(list, '', pinned).map((m) => m.id)).toEqual(['c', 'a', 'b', 'd'])
    expect(myModelsShown(list, ' delta ', ['x']).map((m) => m.id)).toEqual(['d'])
  })
  it('does what the button offered, never the opposite', () => {
    expect(setPinned(['a'], 'a', true)).toEqual(['a'])
    expect(setPinned(['b'], 'a', false)).toEqual(['b'])
    expect(setPinned(['a', 'b'], 'a', false)).toEqual(['b'])
  })
  it('reads the stored pins leniently', () => {
    expect(readPinned('["a",1,"b"]')).toEqual(['a', 'b'])
    expect(readPinned('{"a":1}')).toEqual([])
    expect(readPinned('not json')).toEqual([])
    expect(readPinned(null)).toEqual([])
  })
})

describe('an editor save merged onto an entry written elsewhere', () => {
  const repo = { platform: 'huggingface' as const, repository: 'o/r', revision: 'main', url: 'https://huggingface.co/o/r' }
  const files = (status: string) => [{ id: 'f', path: 'model.safetensors', size_bytes: 10, status }]
  const original: MyModelEntry = {
    id: 't',
    name: 'T',
    description: '',
    created_at: 'c',
    source: 'featured',
    backend: 'transformers',
    featured_model: { id: 't' },
    repository: repo,
    repository_files: files('pending'),
    total_size_bytes: 10,
    main_files: [],
  }
  const edited: MyModelEntry = {
    id: 't',
    name: 'T',
    description: 'mine',
    created_at: 'now',
    updated_at: 'now',
    backend: 'transformers',
    repository: { ...repo, revision: 'v2' },
    repository_files: files('pending'),
    total_size_bytes: 10,
    main_files: [],
  }
  const fresh: MyModelEntry = { ...original, repository_files: files('done') }

  it('takes only the changed parts onto the fresh entry and makes it an own entry', () => {
    const outcome = mergeEdit(original, edited, ['description'], fresh)
    expect(outcome).toEqual({ entry: { ...fresh, description: 'mine', updated_at: 'now', source: undefined, featured_model: undefined } })
    expect('entry' in outcome && 'source' in outcome.entry).toBe(false)
  })

  it('names each part that both sides changed', () => {
    expect(mergeEdit(original, edited, ['description', 'repository'], fresh)).toEqual({ conflicts: ['repository'] })
    expect(mergeEdit(original, edited, ['name'], { ...fresh, name: 'Other', description: 'other' })).toEqual({ conflicts: ['name'] })
  })

  it('a folder import always writes its files, keeps the entry a library one, and only its repository can conflict', () => {
    const imported: MyModelEntry = { ...edited, repository_files: files('local'), total_size_bytes: 9 }
    const own = { repository_files: files('local'), total_size_bytes: 9, updated_at: 'now' }
    // Files written elsewhere meanwhile give way to the import's; the revision changed here is taken.
    expect(mergeImport(original, imported, ['repository'], fresh)).toEqual({ entry: { ...fresh, ...own, repository: imported.repository }, conflicts: [] })
    // A repository changed on both sides stays as stored; the other edit and the files go in all the same.
    const moved: MyModelEntry = { ...fresh, name: 'Other', repository: { ...repo, revision: 'v3' } }
    expect(mergeImport(original, imported, ['description', 'repository'], moved)).toEqual({ entry: { ...moved, ...own, description: 'mine' }, conflicts: ['repository'] })
  })

  // What the editor shows beside a part both sides changed.
  it.each([
    ['name', { name: '  Other  ' }, 'Other'],
    ['description', { description: '' }, '（空）'],
    ['main', { main_files: [{ id: 'a', filename: 'a.gguf', url: 'https://x/a.gguf' }, { id: 'b', filename: 'b.gguf', import_mode: 'copy' }] }, 'https://x/a.gguf\n已导入：b.gguf'],
    ['multimodal', { multimodal: { id: 'multimodal', filename: 'mm.gguf', url: 'https://x/mm.gguf' } }, 'https://x/mm.gguf'],
    ['mtp', {}, '（空）'],
    ['repository', { repository: { ...repo, revision: 'v3' } }, 'https://huggingface.co/o/r（版本 v3）'],
    ['repository', { repository: undefined }, '（空）'],
  ] as [EditPart, Partial<MyModelEntry>, string][])('shows the stored %s', (part, stored, text) => {
    expect(storedPartText({ ...original, ...stored }, part)).toBe(text)
  })

  it('compares stored values whatever the order of their keys', () => {
    expect(sameValue({ a: 1, b: { c: [1, { d: 2, e: 3 }] } }, { b: { c: [1, { e: 3, d: 2 }] }, a: 1 })).toBe(true)
    expect(sameValue({ a: [1, 2] }, { a: [2, 1] })).toBe(false)
    expect(sameValue(undefined, undefined)).toBe(true)
  })
})

describe('quantization recommendation', () => {
  const quant = (id: string, gb?: number) => ({ id, main: { size_bytes: gb === undefined ? undefined : gb * GB } })
  const twelveTwice = [{ memory_total_gb: 12 }, { memory_total_gb: 12 }]
  it.each([
    ['the one within VRAM on an equal difference', [quant('q28', 28), quant('q20', 20)], 'q20'],
    ['22 GB over 26 GB', [quant('q26', 26), quant('q22', 22)], 'q22'],
    ['the earlier one on the same side', [quant('a', 20), quant('b', 20)], 'a'],
    ['the closest', [quant('small', 4), quant('mid', 23)], 'mid'],
    ['none without sizes', [quant('x'), quant('y', 0)], null],
  ])('%s', (_name, quants, expected) => {
    expect(recommendedQuantization(twelveTwice, quants)).toBe(expected)
  })
  it('none without GPUs or VRAM', () => {
    expect(recommendedQuantization([], [quant('a', 4)])).toBeNull()
    expect(recommendedQuantization(undefined, [quant('a', 4)])).toBeNull()
    expect(recommendedQuantization([{ memory_total_gb: 'x' }], [quant('a', 4)])).toBeNull()
  })
})

describe('repository addresses', () => {
  it('reads Hugging Face and ModelScope model pages', () => {
    expect(parseRepositoryAddress(' https://www.huggingface.co/Qwen/Qwen3-8B ')).toEqual({
      platform: 'huggingface',
      repository: 'Qwen/Qwen3-8B',
      revision: 'main',
      url: 'https://www.huggingface.co/Qwen/Qwen3-8B',
    })
    expect(parseRepositoryAddress('https://hf.co/a/b/extra', ' v2 ').revision).toBe('v2')
    expect(parseRepositoryAddress('https://modelscope.cn/models/owner/name')).toMatchObject({ platform: 'modelscope', repository: 'owner/name', revision: 'master' })
  })
  it.each([
    ['not an address', '请输入有效的 Hugging Face 或 ModelScope 仓库链接'],
    ['http://huggingface.co/a/b', '仓库地址必须使用 HTTPS'],
    ['https://huggingface.co/a/blob', '无法从链接识别仓库，请使用模型主页地址，例如 /作者/模型名称'],
    ['https://huggingface.co/a', '无法从链接识别仓库，请使用模型主页地址，例如 /作者/模型名称'],
  ])('%s is refused', (address, message) => {
    expect(() => parseRepositoryAddress(address)).toThrow(message)
  })
  it('refuses other hosts', () => {
    expect(() => parseRepositoryAddress('https://example.com/a/b')).toThrow(/Hugging Face.*ModelScope/)
  })
})
