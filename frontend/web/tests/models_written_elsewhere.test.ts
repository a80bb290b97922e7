// My models written by another window or process while the page holds an older list: no edit
// of the page may drop, bring back or overwrite what was written elsewhere meanwhile.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import ModelsPage from '../src/pages/models/ModelsPage.vue'
import { ENTRY_GONE, PINNED_KEY, STALE_MY_MODELS } from '../src/pages/models/useModels'
import { closedConflictText, conflictText, importConflictText, type EditPart } from '../src/pages/models/edit_merge'
import { toast } from '../src/shell/toast'
import { deferred, testSettings } from './helpers'
import { bridge, calls } from './models_bridge'

vi.mock('../src/bridge', () => import('./models_bridge').then((m) => m.bridgeModule))
vi.mock('../src/shell/confirm', () => import('./models_bridge').then((m) => m.confirmModule))

type Entry = Record<string, unknown> & { id: string }
type Handler = (args: Record<string, unknown>) => unknown

const ROOT = '/data/ModelHub'
const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T

// The stored file as the core keeps it: values cross the bridge as JSON, and an edit naming the
// list it was built on is refused when the stored list is another one.
let file: Entry[]
let wrapper: VueWrapper
let commands: Record<string, Handler>

function checkBasis(previous: unknown): void {
  if (previous !== undefined && JSON.stringify(previous) !== JSON.stringify(file)) throw STALE_MY_MODELS
}

function entry(id: string, extra: Record<string, unknown> = {}): Entry {
  return { id, name: `Model ${id}`, main_files: [{ id: 'm', filename: `${id}.gguf`, url: `https://x/${id}.gguf` }], ...extra }
}

const ids = () => file.map((m) => m?.id)
const cardNames = () => wrapper.findAll('.model-card h3').map((h) => h.text())
const button = (text: string, within: { findAll: VueWrapper['findAll'] } = wrapper) => {
  const found = within.findAll('button').find((b) => b.text() === text)
  if (!found) throw new Error(`no button ${text}`)
  return found
}
const card = (name: string) => {
  const found = wrapper.findAll('.model-card').find((c) => c.find('h3').text() === name)
  if (!found) throw new Error(`no card ${name}`)
  return found
}

async function mountPage() {
  wrapper = mount(ModelsPage, { attachTo: document.body })
  await flushPromises()
}

beforeEach(() => {
  const { storage } = testSettings({ dataRoot: '/data' })
  vi.stubGlobal('localStorage', storage)
  file = [entry('a'), entry('b')]
  commands = {
    get_model_library: () => ({ models: [] }),
    get_model_library_meta: () => ({ synced_at: 1 }),
    get_hardware_info: () => ({ gpus: [] }),
    get_custom_models: () => ({ schema_version: 1, models: copy(file) }),
    save_custom_model: ({ model, previousModels }) => {
      checkBasis(previousModels)
      const m = copy(model) as Entry
      // The core skips elements that are no entry object, and keeps them.
      const at = file.findIndex((e) => !!e && typeof e === 'object' && e.id === m.id)
      if (at >= 0) file[at] = m
      else file.push(m)
      return { schema_version: 1, models: copy(file) }
    },
    replace_custom_models: ({ models, previousModels }) => {
      checkBasis(previousModels)
      file = copy(models) as Entry[]
      return null
    },
    model_resource_status: () => null,
    model_resource_partial_status: () => null,
    model_resource_download_state: () => 'idle',
    delete_model_resource: () => null,
    delete_custom_model_directory: () => null,
  }
  bridge.invoke.mockReset().mockImplementation(async (cmd: string, args: Record<string, unknown> = {}) => {
    const handler = commands[cmd]
    if (!handler) throw `${cmd} 功能尚未提供`
    return handler(args)
  })
  bridge.listen.mockReset().mockResolvedValue(() => undefined)
  bridge.confirm.mockReset().mockResolvedValue(true)
})

afterEach(() => {
  wrapper?.unmount()
  vi.unstubAllGlobals()
})

describe('edits of my models built on an older list', () => {
  it('deleting a model keeps one added elsewhere and one changed elsewhere', async () => {
    await mountPage()
    file.push(entry('c'))
    file[1] = entry('b', { name: 'Renamed elsewhere' })
    await card('Model a').find('.delete-model-button').trigger('click')
    await flushPromises()
    expect(file).toEqual([entry('b', { name: 'Renamed elsewhere' }), entry('c')])
    // The first try was refused, the second was built on the list read again.
    expect(calls('replace_custom_models')).toHaveLength(2)
    expect(cardNames()).toEqual(['Renamed elsewhere', 'Model c'])
    expect(wrapper.text()).not.toContain('删除模型失败')
  })

  it('deleting a model that is already gone elsewhere writes nothing', async () => {
    await mountPage()
    file = [entry('b'), entry('c')]
    await card('Model a').find('.delete-model-button').trigger('click')
    await flushPromises()
    expect(ids()).toEqual(['b', 'c'])
    expect(cardNames()).toEqual(['Model b', 'Model c'])
  })

  it('removing a file of a model deleted elsewhere does not bring the model back', async () => {
    commands.model_resource_status = ({ filename }) => (filename === 'a.gguf' ? `${ROOT}/a/a.gguf` : null)
    await mountPage()
    await card('Model a').find('.model-detail-button').trigger('click')
    await flushPromises()
    file = [entry('b')]
    await button('移除文件', wrapper.find('.model-modal')).trigger('click')
    await flushPromises()
    expect(calls('delete_model_resource')).toHaveLength(1)
    expect(ids()).toEqual(['b'])
    expect(wrapper.find('.model-modal').exists()).toBe(false)
    expect(cardNames()).toEqual(['Model b'])
  })

  it('removing a file keeps what another window wrote into the same model meanwhile', async () => {
    file = [entry('a')]
    commands.model_resource_status = ({ filename }) => (filename === 'a.gguf' ? `${ROOT}/a/a.gguf` : null)
    await mountPage()
    await card('Model a').find('.model-detail-button').trigger('click')
    await flushPromises()
    file[0] = { ...file[0], description: 'written elsewhere', mtp: { id: 'mtp', filename: 'd.gguf', url: 'https://x/d.gguf' } }
    await button('移除文件', wrapper.find('.model-modal')).trigger('click')
    await flushPromises()
    expect(file).toEqual([
      {
        ...entry('a'),
        description: 'written elsewhere',
        mtp: { id: 'mtp', filename: 'd.gguf', url: 'https://x/d.gguf' },
        updated_at: expect.any(String),
      },
    ])
  })

  it('saving the editor of a model deleted elsewhere is refused and says so', async () => {
    await mountPage()
    await card('Model a').find('.model-detail-button').trigger('click')
    await button('编辑模型', wrapper.find('.model-modal')).trigger('click')
    file = [entry('b'), entry('c')]
    const editor = wrapper.find('.custom-editor')
    await editor.find('input[placeholder="例如：Qwen3.8 27B"]').setValue('Edited')
    await button('保存模型', editor).trigger('click')
    await flushPromises()
    expect(ids()).toEqual(['b', 'c'])
    expect(wrapper.find('.custom-editor').exists()).toBe(true)
    expect(wrapper.find('.custom-editor').text()).toContain(ENTRY_GONE)
  })

  it('saving a new model keeps a model added elsewhere', async () => {
    await mountPage()
    file.push(entry('c'))
    await button('添加模型').trigger('click')
    const editor = wrapper.find('.custom-editor')
    await editor.find('input[placeholder="例如：Qwen3.8 27B"]').setValue('Mine')
    await editor.find('.main-shard-input-row input').setValue('https://huggingface.co/o/r/resolve/main/mine.gguf')
    await button('保存模型', editor).trigger('click')
    await flushPromises()
    expect(ids().slice(0, 3)).toEqual(['a', 'b', 'c'])
    expect(file).toHaveLength(4)
    expect(file[3]).toMatchObject({ name: 'Mine' })
  })

  it('a repository download ending after a rename elsewhere keeps the new name', async () => {
    const repoFile = { id: 'f0', path: 'w.bin', url: 'https://huggingface.co/o/n/resolve/main/w.bin', size_bytes: 10 }
    const repository = { platform: 'huggingface', repository: 'o/n', revision: 'main', url: 'https://huggingface.co/o/n' }
    file = [{ id: 't', name: 'TF', backend: 'transformers', main_files: [], repository, repository_files: [repoFile], total_size_bytes: 10 }]
    const gate = deferred<unknown>()
    commands.download_model_resource = () => gate.promise
    commands.save_transformers_manifest = () => null
    await mountPage()
    await card('TF').find('.model-detail-button').trigger('click')
    await flushPromises()
    await button('下载文件', wrapper.find('.model-modal')).trigger('click')
    file[0] = { ...file[0], name: 'Renamed elsewhere', description: 'written elsewhere' }
    gate.resolve({ status: 'completed', path: `${ROOT}/Transformers/t/w.bin`, downloaded: 10 })
    await flushPromises()
    expect(file).toEqual([
      {
        id: 't',
        name: 'Renamed elsewhere',
        description: 'written elsewhere',
        backend: 'transformers',
        main_files: [],
        repository,
        repository_files: [{ ...repoFile, status: 'done', local_path: `${ROOT}/Transformers/t/w.bin`, downloaded_bytes: 10 }],
        total_size_bytes: 10,
        updated_at: expect.any(String),
      },
    ])
  })

  it('gives up with the core text when the list keeps changing', async () => {
    await mountPage()
    let n = 0
    const read = commands.get_custom_models
    commands.get_custom_models = (args) => {
      const reply = read(args)
      file.push(entry(`x${n++}`))
      return reply
    }
    file.push(entry('c'))
    await card('Model a').find('.delete-model-button').trigger('click')
    await flushPromises()
    expect(calls('replace_custom_models')).toHaveLength(3)
    expect(ids().slice(0, 3)).toEqual(['a', 'b', 'c'])
  })
})

describe('the editor saving onto a model changed elsewhere', () => {
  const nameInput = () => wrapper.get('.custom-editor input[placeholder="例如：Qwen3.8 27B"]')
  const descriptionInput = () => wrapper.get('.custom-editor textarea')

  async function openEditor(name: string) {
    await card(name).find('.model-detail-button').trigger('click')
    await button('编辑模型', wrapper.find('.model-modal')).trigger('click')
  }

  async function save() {
    await button('保存模型', wrapper.get('.custom-editor')).trigger('click')
    await flushPromises()
  }

  const mtp = { id: 'mtp', filename: 'd.gguf', url: 'https://x/d.gguf' }
  const mmproj = { id: 'multimodal', filename: 'mm.gguf', url: 'https://x/mm.gguf' }

  // Model a as other writers may store it: whole, and without each optional field in turn.
  const at = '2024-01-01T00:00:00.000Z'
  const repoFile = { id: 'f0', path: 'w.bin', url: 'https://huggingface.co/o/n/resolve/main/w.bin', size_bytes: 5 }
  const repository = { platform: 'huggingface', repository: 'o/n', revision: 'main', url: 'https://huggingface.co/o/n' }
  const gguf = entry('a', { description: '', created_at: at, updated_at: at })
  const folder: Entry = { ...gguf, backend: 'transformers', main_files: [], repository_files: [repoFile], total_size_bytes: 5 }
  const fromRepository: Entry = { ...folder, repository }
  const without = (whole: Entry, field: string): Entry => Object.fromEntries(Object.entries(whole).filter(([k]) => k !== field)) as Entry
  const shapes: [string, Entry][] = [
    ['GGUF', gguf],
    ...['description', 'created_at', 'updated_at'].map((f): [string, Entry] => [`GGUF without ${f}`, without(gguf, f)]),
    ['folder Transformers', folder],
    ...['description', 'created_at', 'updated_at', 'main_files', 'backend', 'total_size_bytes'].map((f): [string, Entry] => [
      `folder Transformers without ${f}`,
      without(folder, f),
    ]),
    ...['main_files', 'backend'].map((f): [string, Entry] => [`repository Transformers without ${f}`, without(fromRepository, f)]),
  ]
  // What loading makes of a stored entry.
  const loaded = (stored: Entry): Entry => ({
    ...stored,
    main_files: (stored.main_files as unknown[] | undefined) ?? [],
    ...(stored.repository_files ? { backend: 'transformers' } : {}),
  })

  beforeEach(() => {
    commands.get_transformers_repository_files = () => ({ files: [repoFile], total_size_bytes: 5, revision: 'main' })
  })

  // Each case: the entry stored at first, what another writer stores while the editor is open,
  // what the user does in the editor, and the entry stored in the end.
  it.each([
    ['an MTP link added elsewhere stays', {}, { mtp }, 'description', { name: 'Model a', description: 'edited here', mtp }],
    ['a rename made elsewhere stays', {}, { name: 'Renamed elsewhere' }, 'description', { name: 'Renamed elsewhere', description: 'edited here' }],
    ['a file removed elsewhere does not come back', { multimodal: mmproj }, { multimodal: undefined }, 'name', { name: 'edited here' }],
    ['a file added elsewhere beside a rename here stays', {}, { multimodal: mmproj }, 'name', { name: 'edited here', multimodal: mmproj }],
  ])('%s', async (_label, start, elsewhere, field, expected) => {
    for (const [shape, stored] of shapes) {
      file = [copy({ ...stored, ...start }), entry('b')]
      await mountPage()
      await openEditor('Model a')
      file[0] = JSON.parse(JSON.stringify({ ...file[0], ...elsewhere })) as Entry
      await (field === 'name' ? nameInput() : descriptionInput()).setValue('edited here')
      await save()
      expect(wrapper.find('.custom-editor').exists(), shape).toBe(false)
      expect(file[0], shape).toEqual({ ...loaded(stored), ...expected, updated_at: expect.any(String) })
      expect(file[1], shape).toEqual(entry('b'))
      wrapper.unmount()
    }
  })

  it('a list read again before the save counts as written elsewhere too', async () => {
    await mountPage()
    await openEditor('Model a')
    file[0] = { ...file[0], name: 'Renamed elsewhere' }
    // Something else on the page reads the list while the editor is open.
    await card('Model b').find('.delete-model-button').trigger('click')
    await flushPromises()
    await descriptionInput().setValue('edited here')
    await save()
    expect(file).toEqual([{ ...entry('a'), name: 'Renamed elsewhere', description: 'edited here', updated_at: expect.any(String) }])
  })

  it.each(shapes)('a name changed here and elsewhere on a %s entry keeps both edits here, and the next save writes them', async (_shape, stored) => {
    file = [copy(stored), entry('b')]
    await mountPage()
    await openEditor('Model a')
    file[0] = { ...file[0], name: 'Renamed elsewhere' }
    const before = JSON.stringify(file)
    await nameInput().setValue('Renamed here')
    await descriptionInput().setValue('edited here')
    await save()
    expect(JSON.stringify(file)).toBe(before)
    expect(wrapper.get('.custom-editor .folder-error').text()).toBe(conflictText(['name']))
    expect((nameInput().element as HTMLInputElement).value).toBe('Renamed here')
    expect((descriptionInput().element as HTMLTextAreaElement).value).toBe('edited here')
    expect(notes()).toEqual([['别处保存的模型名称：', 'Renamed elsewhere']])
    await save()
    expect(wrapper.find('.custom-editor').exists()).toBe(false)
    // The editor now stands on the stored entry and writes all of it.
    const kept = stored.repository_files
      ? { backend: 'transformers', main_files: [], repository_files: [repoFile] }
      : { main_files: [expect.objectContaining({ url: 'https://x/a.gguf' })] }
    expect(file[0]).toMatchObject({ name: 'Renamed here', description: 'edited here', ...kept })
  })

  it('a conflict with an entry the editor cannot show keeps the edits and writes nothing', async () => {
    await mountPage()
    await openEditor('Model a')
    file[0] = { ...file[0], name: 'Renamed elsewhere', description: 42 }
    const before = JSON.stringify(file)
    await nameInput().setValue('Renamed here')
    await descriptionInput().setValue('edited here')
    for (let round = 0; round < 2; round++) {
      await save()
      expect(JSON.stringify(file)).toBe(before)
      expect(wrapper.get('.custom-editor .folder-error').text()).toContain('保存模型失败')
      expect((nameInput().element as HTMLInputElement).value).toBe('Renamed here')
      expect((descriptionInput().element as HTMLTextAreaElement).value).toBe('edited here')
    }
  })

  // Each row: what another writer stores while the editor is open, what the user enters, the
  // parts both changed, what the editor holds after the stopped save (the user's values, and the
  // other writer's in the parts only it changed), the notes beside the fields, and the entry the
  // next save stores (with or without taking the stored value of the first note).
  const mainLink = () => wrapper.get('.custom-editor .main-shard-input-row input')
  const mtpLink = () => wrapper.findAll('.custom-editor input[placeholder="粘贴 HTTPS 下载链接"]').at(-1)!
  const value = (w: { element: Element }) => (w.element as HTMLInputElement).value
  const editorValues = () => ({ name: value(nameInput()), description: value(descriptionInput()), main: value(mainLink()), mtp: value(mtpLink()) })
  const notes = () => wrapper.findAll('.stored-elsewhere').map((n) => [n.get('.stored-elsewhere-title').text(), n.get('.stored-elsewhere-value').text()])
  const other = { id: 'main-url-1', filename: 'other.gguf', url: 'https://x/other.gguf' }
  // The editor writes the link rows as it numbers them.
  const rows = { main_files: [{ id: 'main-url-1', filename: 'a.gguf', url: 'https://x/a.gguf' }] }
  const conflictRows: [string, Record<string, unknown>, Record<string, string>, string[], Record<string, string>, string[][], boolean, Record<string, unknown>][] = [
    [
      'a description',
      { description: 'written elsewhere', mtp },
      { description: 'edited here', name: 'Renamed here' },
      ['description'],
      { name: 'Renamed here', description: 'edited here', main: 'https://x/a.gguf', mtp: mtp.url },
      [['别处保存的模型介绍：', 'written elsewhere']],
      false,
      { name: 'Renamed here', description: 'edited here', mtp, ...rows },
    ],
    [
      'a description, the stored one taken',
      { description: 'written elsewhere', mtp },
      { description: 'edited here', name: 'Renamed here' },
      ['description'],
      { name: 'Renamed here', description: 'edited here', main: 'https://x/a.gguf', mtp: mtp.url },
      [['别处保存的模型介绍：', 'written elsewhere']],
      true,
      { name: 'Renamed here', description: 'written elsewhere', mtp, ...rows },
    ],
    [
      'a main-file link row',
      { main_files: [other], description: 'written elsewhere' },
      { main: 'https://x/mine.gguf' },
      ['main'],
      { name: 'Model a', description: 'written elsewhere', main: 'https://x/mine.gguf', mtp: '' },
      [['别处保存的主模型 GGUF：', other.url]],
      false,
      { description: 'written elsewhere', main_files: [{ id: 'main-url-1', filename: 'mine.gguf', url: 'https://x/mine.gguf' }] },
    ],
    [
      'a name and a description',
      { name: 'Renamed elsewhere', description: '' },
      { name: 'Renamed here', description: 'edited here' },
      ['name', 'description'],
      { name: 'Renamed here', description: 'edited here', main: 'https://x/a.gguf', mtp: '' },
      [
        ['别处保存的模型名称：', 'Renamed elsewhere'],
        ['别处保存的模型介绍：', '（空）'],
      ],
      true,
      { name: 'Renamed elsewhere', description: 'edited here', ...rows },
    ],
  ]

  it.each(conflictRows)('%s changed here and elsewhere stays as typed beside the stored value', async (_label, elsewhere, typed, parts, held, shown, takeFirst, saved) => {
    file = [entry('a', { description: 'at first' }), entry('b')]
    await mountPage()
    await openEditor('Model a')
    file[0] = JSON.parse(JSON.stringify({ ...file[0], ...elsewhere })) as Entry
    const before = JSON.stringify(file)
    const fields: Record<string, () => ReturnType<typeof nameInput>> = { name: nameInput, description: descriptionInput, main: mainLink }
    for (const [field, text] of Object.entries(typed)) await fields[field]().setValue(text)
    await save()
    expect(JSON.stringify(file)).toBe(before)
    expect(wrapper.get('.custom-editor .folder-error').text()).toBe(conflictText(parts as EditPart[]))
    expect(editorValues()).toEqual(held)
    expect(notes()).toEqual(shown)
    if (takeFirst) {
      const note = wrapper.get('.stored-elsewhere')
      ;(note.get('button').element as HTMLElement).focus()
      await note.get('button').trigger('click')
      await flushPromises()
      expect(notes()).toEqual(shown.slice(1))
      expect(document.activeElement).toBe((parts[0] === 'name' ? nameInput() : descriptionInput()).element)
    }
    await save()
    expect(wrapper.find('.custom-editor').exists()).toBe(false)
    expect(file[0]).toEqual({ ...entry('a', { description: 'at first' }), ...elsewhere, ...saved, updated_at: expect.any(String), created_at: expect.any(String) })
    expect(file[1]).toEqual(entry('b'))
  })
})

// The user closes the editor while its save still runs: the save goes on, and its outcome never
// reopens a dialog nor lands in another editor; a failure is told in the page's toast.
describe('a save that outlives its editor', () => {
  const editorName = () => wrapper.get('.custom-editor input[placeholder="例如：Qwen3.8 27B"]').element as HTMLInputElement

  it.each([
    ['fails in the core', () => Promise.reject('磁盘已满'), () => undefined, '保存模型失败：磁盘已满', ['a', 'b']],
    ['meets a rename elsewhere', null, () => (file[0] = { ...file[0], name: 'Renamed elsewhere' }), `保存模型失败：${closedConflictText(['name'])}`, ['a', 'b']],
    ['meets a deletion elsewhere', null, () => (file = [entry('b')]), `保存模型失败：${ENTRY_GONE}`, ['b']],
    ['is written', null, () => undefined, '', ['a', 'b']],
  ] as const)('one that %s', async (_label, reply, elsewhere, told, stored) => {
    toast.text = ''
    await mountPage()
    await card('Model a').get('.model-detail-button').trigger('click')
    await button('编辑模型', wrapper.get('.model-modal')).trigger('click')
    await wrapper.get('.custom-editor input[placeholder="例如：Qwen3.8 27B"]').setValue('Renamed here')
    const gate = deferred<void>()
    const write = commands.save_custom_model
    commands.save_custom_model = async (args) => {
      await gate.promise
      return reply ? reply() : write(args)
    }
    await button('保存模型', wrapper.get('.custom-editor')).trigger('click')
    await flushPromises()
    await wrapper.get('.custom-editor').trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect(wrapper.find('.custom-editor').exists()).toBe(false)
    // Meanwhile the user opens the editor on another model.
    await card('Model b').get('.model-detail-button').trigger('click')
    await button('编辑模型', wrapper.get('.model-modal')).trigger('click')
    elsewhere()
    gate.resolve()
    await flushPromises()
    expect(toast.text).toBe(told)
    expect(ids()).toEqual(stored)
    if (!told) expect(file[0].name).toBe('Renamed here')
    // The other editor is as the user left it, and no dialog came back.
    expect(editorName().value).toBe('Model b')
    expect(wrapper.find('.custom-editor .folder-error').exists()).toBe(false)
    expect(wrapper.findAll('.model-modal')).toHaveLength(1)
    await wrapper.get('.custom-editor').trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect(wrapper.find('.model-modal').exists()).toBe(false)
  })
})

describe('a folder import ending after a change elsewhere', () => {
  const repository = { platform: 'huggingface', repository: 'o/n', revision: 'main', url: 'https://huggingface.co/o/n' }
  const oldFile = { id: 'f0', path: 'old.bin', url: 'https://huggingface.co/o/n/resolve/main/old.bin', size_bytes: 5 }
  const imported = [{ id: 'w', path: 'model.safetensors', size_bytes: 9, status: 'done', local_path: `${ROOT}/Transformers/t/model.safetensors` }]
  const featured = { id: 't', name: 'TF', backend: 'transformers', huggingface_url: 'https://huggingface.co/o/n' }
  const tf = (extra: Record<string, unknown> = {}): Entry => ({
    id: 't',
    name: 'TF',
    backend: 'transformers',
    main_files: [],
    repository_files: [oldFile],
    total_size_bytes: 5,
    created_at: '2024-01-01T00:00:00.000Z',
    ...extra,
  })
  const nameInput = () => wrapper.get('.custom-editor input[placeholder="例如：Qwen3.8 27B"]')
  const descriptionInput = () => wrapper.get('.custom-editor textarea')
  const importedPart = { repository_files: imported, total_size_bytes: 9, updated_at: expect.any(String) }
  let gate: ReturnType<typeof deferred<unknown>>

  beforeEach(() => {
    gate = deferred<unknown>()
    commands.select_folder = () => '/home/u/model-folder'
    commands.import_transformers_model_folder = () => gate.promise
    commands.save_transformers_manifest = () => null
  })

  // Starts the import, lets `elsewhere` be written while it runs, and lets it end.
  async function importFolder(start: () => Promise<void>, elsewhere: Record<string, unknown>) {
    await start()
    await flushPromises()
    await wrapper.get('.custom-import-copy').trigger('click')
    file[0] = JSON.parse(JSON.stringify({ ...file[0], ...elsewhere })) as Entry
    gate.resolve({ files: imported, total_size_bytes: 9 })
    await flushPromises()
  }

  async function openEditor() {
    await card('TF').find('.model-detail-button').trigger('click')
    await button('编辑模型', wrapper.get('.model-modal')).trigger('click')
  }
  const fromEditor = (edit?: () => Promise<void>) => async () => {
    await openEditor()
    await edit?.()
    await button('导入本地文件夹', wrapper.get('.custom-editor')).trigger('click')
  }
  const fromPanel = async () => {
    await card('TF').find('.model-detail-button').trigger('click')
    await flushPromises()
    await wrapper.get('.transformers-folder-import-button').trigger('click')
  }
  const describeHere = () => descriptionInput().setValue('edited here').then(() => undefined)

  // Each case: the entry stored at first, how the import starts, what another writer stores
  // while it runs, and the entry stored in the end.
  it.each([
    ['a rename elsewhere survives an import from the editor', tf(), fromEditor(), { name: 'Renamed elsewhere' }, tf({ name: 'Renamed elsewhere', ...importedPart })],
    [
      'a rename elsewhere survives beside a description edited here',
      tf(),
      fromEditor(describeHere),
      { name: 'Renamed elsewhere' },
      tf({ name: 'Renamed elsewhere', description: 'edited here', ...importedPart }),
    ],
    ['a repository set elsewhere stays', tf(), fromEditor(), { repository }, tf({ repository, ...importedPart })],
    [
      'a rename elsewhere survives an import from the panel, which keeps source, featured model and repository',
      tf({ source: 'featured', featured_model: featured, repository }),
      fromPanel,
      { name: 'Renamed elsewhere', description: 'written elsewhere' },
      tf({ source: 'featured', featured_model: featured, repository, name: 'Renamed elsewhere', description: 'written elsewhere', ...importedPart }),
    ],
    // The panel fills the address in from the featured model: that is no edit of the user's.
    [
      'a repository set elsewhere stays after an import from the panel',
      tf({ source: 'featured', featured_model: featured }),
      fromPanel,
      { repository },
      tf({ source: 'featured', featured_model: featured, repository, ...importedPart }),
    ],
  ])('%s', async (_label, start, begin, elsewhere, expected) => {
    file = [start, entry('b')]
    await mountPage()
    await importFolder(begin, elsewhere)
    expect(file).toEqual([expected, entry('b')])
    expect(wrapper.find('.custom-editor').exists()).toBe(false)
    expect(wrapper.get('#my-details-title').text()).toBe(expected.name)
    expect(wrapper.find('.model-modal .download-error').exists()).toBe(false)
  })

  it('a part changed here and elsewhere keeps the stored value, the import and the other edits are saved', async () => {
    file = [tf(), entry('b')]
    await mountPage()
    await importFolder(
      fromEditor(async () => {
        await nameInput().setValue('Renamed here')
        await describeHere()
      }),
      { name: 'Renamed elsewhere' },
    )
    expect(file).toEqual([tf({ name: 'Renamed elsewhere', description: 'edited here', ...importedPart }), entry('b')])
    // The editor stays on the stored entry and says what to check; the prompt is gone.
    expect(wrapper.find('.custom-import-prompt').exists()).toBe(false)
    expect(wrapper.get('.custom-editor .folder-error').text()).toBe(importConflictText(['name']))
    // The name typed here stays in the editor beside the stored one.
    expect((nameInput().element as HTMLInputElement).value).toBe('Renamed here')
    expect((descriptionInput().element as HTMLTextAreaElement).value).toBe('edited here')
    expect(wrapper.get('.stored-elsewhere-value').text()).toBe('Renamed elsewhere')
    // Saving again is an ordinary edit of the stored entry, files included.
    await button('保存模型', wrapper.get('.custom-editor')).trigger('click')
    await flushPromises()
    expect(file[0]).toEqual(tf({ name: 'Renamed here', description: 'edited here', ...importedPart }))
    expect(bridge.confirm).not.toHaveBeenCalled()
  })
})

// A hand edit may leave elements in the stored lists that are no entry; the core keeps them.
describe('stored lists holding elements that are no entry', () => {
  const strays = [null, 7, 'text', [], true]
  const mmproj = { id: 'mm', name: 'mmproj F16', filename: 'mm.gguf', url: 'https://x/mm.gguf' }
  const libraryModel = {
    id: 'lib',
    name: 'Library model',
    quantizations: [null, { id: 'q4', name: 'Q4', main: { id: 'q4', filename: 'q4.gguf', url: 'https://x/q4.gguf' } }],
    multimodal_resources: [null, 3, mmproj],
    mtp_resources: 'none',
  }

  it('hide no valid entry, break no render, and stay in place through an edit and a deletion', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const warnings = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const alpha = entry('a', { name: 'Alpha', main_files: [null, { id: 'm', filename: 'a.gguf', url: 'https://x/a.gguf' }], repository_files: [null] })
    const added = { id: 'lib', name: 'Library model', source: 'featured', backend: 'llama.cpp', featured_model: libraryModel, main_files: [] }
    file = [null, alpha, 7, 'text', entry('b'), added] as unknown as Entry[]
    localStorage.setItem(PINNED_KEY, JSON.stringify([null, 'b', 3]))
    commands.get_model_library = () => ({ schema_version: 1, library_version: '1', models: [libraryModel] })
    await mountPage()
    expect(cardNames()).toEqual(['Model b', 'Alpha', 'Library model'])
    await card('Alpha').get('.model-detail-button').trigger('click')
    await flushPromises()
    expect(wrapper.get('.model-modal').text()).toContain('a.gguf')
    await wrapper.get('.model-modal').trigger('keydown', { key: 'Escape' })

    expect(card('Library model').text()).toContain('1 个量化版本')
    await card('Library model').get('.model-detail-button').trigger('click')
    await flushPromises()
    const details = wrapper.get('.model-modal')
    expect(details.findAll('.quant-row strong').map((n) => n.text())).toEqual(['Q4', 'mmproj F16'])
    await details.trigger('keydown', { key: 'Escape' })
    await button('精选模型').trigger('click')
    await flushPromises()
    expect(cardNames()).toEqual(['Library model'])
    await button('我的模型').trigger('click')
    await flushPromises()

    await openEditorOf('Alpha')
    await wrapper.get('.custom-editor textarea').setValue('edited here')
    await button('保存模型', wrapper.get('.custom-editor')).trigger('click')
    await flushPromises()
    expect(wrapper.find('.custom-editor').exists()).toBe(false)
    expect(file.map((m) => m?.id ?? m)).toEqual([null, 'a', 7, 'text', 'b', 'lib'])
    expect(file[1]).toMatchObject({ name: 'Alpha', description: 'edited here', main_files: [{ url: 'https://x/a.gguf' }] })

    await card('Alpha').get('.delete-model-button').trigger('click')
    await flushPromises()
    expect(file).toEqual([null, 7, 'text', entry('b'), added])
    expect(cardNames()).toEqual(['Model b', 'Library model'])
    expect(errors).not.toHaveBeenCalled()
    expect(warnings).not.toHaveBeenCalled()
  })

  it.each(strays.map((stray) => [JSON.stringify(stray), stray]))('a %s beside a valid entry hides nothing', async (_label, stray) => {
    file = [stray, entry('a')] as unknown as Entry[]
    await mountPage()
    expect(cardNames()).toEqual(['Model a'])
    expect(wrapper.find('.model-message.error').exists()).toBe(false)
  })

  async function openEditorOf(name: string) {
    await card(name).get('.model-detail-button').trigger('click')
    await button('编辑模型', wrapper.get('.model-modal')).trigger('click')
  }
})

describe('pins', () => {
  it('pinning keeps a pin another window wrote meanwhile', async () => {
    await mountPage()
    localStorage.setItem(PINNED_KEY, JSON.stringify(['b']))
    await card('Model a').find('.pin-model-button').trigger('click')
    expect(JSON.parse(localStorage.getItem(PINNED_KEY)!)).toEqual(['b', 'a'])
    expect(cardNames()).toEqual(['Model a', 'Model b'])
  })

  // The page shows the pins it read; another window changed them before the press.
  it.each([
    ['置顶', [], ['a'], ['a']],
    ['取消置顶', ['a'], [], []],
    ['取消置顶', ['a'], ['b', 'a'], ['b']],
  ])('a stale %s does what it showed', async (label, shown, elsewhere, stored) => {
    localStorage.setItem(PINNED_KEY, JSON.stringify(shown))
    await mountPage()
    localStorage.setItem(PINNED_KEY, JSON.stringify(elsewhere))
    const pin = card('Model a').get('.pin-model-button')
    expect(pin.attributes('aria-label')).toBe(label)
    await pin.trigger('click')
    expect(JSON.parse(localStorage.getItem(PINNED_KEY)!)).toEqual(stored)
  })
})

describe('details dialog keyboard', () => {
  it('takes the focus, and Escape closes it and gives the focus back', async () => {
    await mountPage()
    const manage = card('Model b').find('.model-detail-button')
    ;(manage.element as HTMLElement).focus()
    await manage.trigger('click')
    await flushPromises()
    expect(wrapper.get('.model-modal').element.contains(document.activeElement)).toBe(true)
    await wrapper.get('.model-modal').trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect(wrapper.find('.model-modal').exists()).toBe(false)
    expect(document.activeElement).toBe(manage.element)
  })

  it('the editor that took the details\' place, and a prompt over it, give the focus back the same way', async () => {
    commands.select_gguf_files = () => ['/picked/x.gguf']
    await mountPage()
    const manage = card('Model b').get('.model-detail-button')
    ;(manage.element as HTMLElement).focus()
    await manage.trigger('click')
    await flushPromises()
    const edit = button('编辑模型', wrapper.get('.model-modal'))
    ;(edit.element as HTMLElement).focus()
    await edit.trigger('click')
    await flushPromises()
    const editor = wrapper.get('.custom-editor')
    expect(document.activeElement).toBe(editor.get('input[placeholder="例如：Qwen3.8 27B"]').element)

    const importButton = button('导入本地文件', editor)
    ;(importButton.element as HTMLElement).focus()
    await importButton.trigger('click')
    await flushPromises()
    const prompt = wrapper.get('.custom-import-prompt')
    expect(prompt.element.contains(document.activeElement)).toBe(true)
    await prompt.trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect(wrapper.find('.custom-import-prompt').exists()).toBe(false)
    expect(document.activeElement).toBe(importButton.element)

    await wrapper.get('.custom-editor').trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect(wrapper.find('.custom-editor').exists()).toBe(false)
    expect(document.activeElement).toBe(manage.element)
  })
})

describe('focus when the pressed control is busy, moves or goes', () => {
  const active = () => document.activeElement as HTMLElement | null

  it('a save refused by a change elsewhere keeps the focus in the editor and gives it back to the save button', async () => {
    await mountPage()
    await card('Model a').find('.model-detail-button').trigger('click')
    await button('编辑模型', wrapper.get('.model-modal')).trigger('click')
    file[0] = { ...file[0], name: 'Renamed elsewhere' }
    await wrapper.get('.custom-editor input[placeholder="例如：Qwen3.8 27B"]').setValue('Renamed here')
    const gate = deferred<void>()
    const write = commands.save_custom_model
    commands.save_custom_model = async (args) => {
      await gate.promise
      return write(args)
    }
    const editor = wrapper.get('.custom-editor')
    const save = button('保存模型', editor).element as HTMLButtonElement
    save.focus()
    save.click()
    await flushPromises()
    // A disabled button holds no focus in a browser: the editor holds it meanwhile.
    expect(save.disabled).toBe(true)
    expect(editor.element.contains(active())).toBe(true)
    expect((active() as HTMLButtonElement).disabled).not.toBe(true)
    gate.resolve()
    await flushPromises()
    expect(editor.get('.folder-error').text()).toBe(conflictText(['name']))
    expect(active()).toBe(save)
  })

  // Model b is between a and c; the control that deleted it went with its card.
  it.each([
    ['the card\'s 删除', 'Model b', 'Model c'],
    ['the last card\'s 删除', 'Model c', 'Model b'],
    ['the details\' 删除模型', 'Model b', 'Model c'],
  ])('after %s the focus moves to the neighbouring card', async (how, name, neighbour) => {
    file = [entry('a'), entry('b'), entry('c')]
    await mountPage()
    let control = card(name).get('.delete-model-button')
    if (how.includes('details')) {
      await card(name).get('.model-detail-button').trigger('click')
      await flushPromises()
      control = button('删除模型', wrapper.get('.model-modal'))
    }
    ;(control.element as HTMLElement).focus()
    await control.trigger('click')
    await flushPromises()
    expect(ids()).not.toContain(name.slice(-1))
    expect(active()).toBe(card(neighbour).element)
  })

  it('after the last card is deleted the focus moves to the list', async () => {
    file = [entry('a')]
    await mountPage()
    const control = card('Model a').get('.delete-model-button')
    ;(control.element as HTMLElement).focus()
    await control.trigger('click')
    await flushPromises()
    expect(file).toEqual([])
    expect(active()).toBe(wrapper.get('.model-tab-body').element)
  })

  it('a pinned card moves to the top with the focus on its pin button', async () => {
    await mountPage()
    const pin = card('Model b').get('.pin-model-button').element as HTMLElement
    pin.focus()
    pin.click()
    await flushPromises()
    expect(cardNames()).toEqual(['Model b', 'Model a'])
    expect(active()).toBe(pin)
    pin.click()
    await flushPromises()
    expect(cardNames()).toEqual(['Model a', 'Model b'])
    expect(active()).toBe(pin)
  })
})
