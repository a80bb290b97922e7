import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import AccountDialogs from '../src/pages/account/AccountDialogs.vue'
import AccountEntry from '../src/pages/account/AccountEntry.vue'
import { captchaSource, createAccount, loginFailureText, USERNAME_KEY, type Account } from '../src/pages/account/useAccount'
import { toast } from '../src/shell/toast'
import { deferred, MemoryStorage } from './helpers'

type Handler = (args: Record<string, unknown>) => unknown

function fakeCore(commands: Record<string, Handler>) {
  const calls: [string, Record<string, unknown> | undefined][] = []
  const invoke = async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([cmd, args])
    const handler = commands[cmd]
    if (!handler) throw `${cmd} 功能尚未提供`
    return (await handler(args ?? {})) as T
  }
  return { invoke, calls, count: (cmd: string) => calls.filter(([c]) => c === cmd).length }
}

const ada = { username: 'ada', email: '', userid: 42, level: 'gold' }
const loginReply = { ok: true, tokens: { access_token: 'at-1' }, user: ada }
const captcha = { challenge_id: 'ch-1', image_data: 'data:image/png;base64,AAAA', expires_in: 300 }

function mountAll(account: Account) {
  const entry = mount(AccountEntry, { props: { account } })
  const dialogs = mount(AccountDialogs, { props: { account } })
  return { entry, dialogs }
}

describe('login failure texts', () => {
  it.each([
    ['会员服务请求失败：invalid_credentials', '用户名或密码错误，请检查后重新输入。'],
    ['Unauthorized', '用户名或密码错误，请检查后重新输入。'],
    ['会员服务请求失败（HTTP 401）', '用户名或密码错误，请检查后重新输入。'],
    ['创建会员服务连接失败：x', '网络连接失败，请检查网络后重试。'],
    ['登录请求失败：Couldn\'t resolve host name', '网络连接失败，请检查网络后重试。'],
    ['Network is unreachable', '网络连接失败，请检查网络后重试。'],
    ['会员服务请求失败（HTTP 500）', '登录失败，请稍后重试。'],
  ])('%s reads %s', (failure, text) => {
    expect(loginFailureText(failure)).toBe(text)
  })

  it('takes only an inline image as captcha source', () => {
    expect(captchaSource('data:image/png;base64,AA')).toBe('data:image/png;base64,AA')
    expect(captchaSource('https://evil.example/x.png')).toBe('')
    expect(captchaSource('javascript:alert(1)')).toBe('')
    expect(captchaSource(undefined)).toBe('')
  })
})

describe('account session', () => {
  let storage: MemoryStorage
  beforeEach(() => {
    vi.useFakeTimers()
    storage = new MemoryStorage()
    toast.text = ''
  })
  afterEach(() => vi.useRealTimers())

  it('logs in with the trimmed name and the password as typed; the entry and storage follow', async () => {
    const core = fakeCore({ member_login: () => loginReply })
    const account = createAccount(core.invoke, storage)
    const { entry, dialogs } = mountAll(account)
    expect(entry.text()).toBe('登录 / 注册登录后享更多权益')
    await entry.trigger('click')
    const inputs = dialogs.findAll('.login-form input')
    await inputs[0].setValue('  ada ')
    await inputs[1].setValue(' pw ')
    await dialogs.get('.login-form').trigger('submit')
    await flushPromises()
    expect(core.calls).toEqual([['member_login', { username: 'ada', password: ' pw ' }]])
    expect(storage.getItem(USERNAME_KEY)).toBe('ada')
    expect(dialogs.find('.login-dialog').exists()).toBe(false)
    expect(toast.text).toBe('欢迎回来，ada')
    expect(entry.text()).toBe('ada')
    expect(account.state.accessToken).toBe('at-1')
    expect(account.state.loginPassword).toBe('')
  })

  it('refuses a blank name or empty password without a call and maps a refusal', async () => {
    const core = fakeCore({
      member_login: () => {
        throw '会员服务请求失败：invalid_credentials'
      },
    })
    storage.setItem(USERNAME_KEY, 'kept')
    const account = createAccount(core.invoke, storage)
    const { dialogs } = mountAll(account)
    account.openAccountDialog()
    await flushPromises()
    expect((dialogs.findAll('.login-form input')[0].element as HTMLInputElement).value).toBe('kept')
    account.state.loginUsername = '   '
    account.state.loginPassword = 'x'
    await dialogs.get('.login-form').trigger('submit')
    expect(dialogs.get('.auth-error').text()).toBe('请输入用户名和密码')
    expect(core.calls).toEqual([])
    account.state.loginUsername = 'ada'
    await dialogs.get('.login-form').trigger('submit')
    await flushPromises()
    expect(dialogs.get('.auth-error').text()).toBe('用户名或密码错误，请检查后重新输入。')
    expect(dialogs.find('.login-dialog').exists()).toBe(true)
    // Closing and reopening keeps the typed name.
    await dialogs.get('.login-close').trigger('click')
    account.openAccountDialog()
    await flushPromises()
    expect(account.state.loginUsername).toBe('ada')
    expect(dialogs.find('.auth-error').exists()).toBe(false)
  })

  it('registers, signs in at once and greets; a refused registration keeps its reason and loads a new captcha', async () => {
    let refuse = true
    const core = fakeCore({
      member_get_captcha: () => captcha,
      member_register: () => {
        if (refuse) throw '验证码错误'
        return { ok: true }
      },
      member_login: () => ({ tokens: { access_token: 'at-2' }, user: { username: 'bob', userid: 7 } }),
    })
    const account = createAccount(core.invoke, storage)
    const { dialogs } = mountAll(account)
    account.openAccountDialog('register')
    await flushPromises()
    expect(dialogs.get('.login-dialog').classes()).toContain('login-dialog-register')
    expect(dialogs.get('.captcha-refresh img').attributes('src')).toBe(captcha.image_data)
    const inputs = dialogs.findAll('.login-form input')
    await inputs[0].setValue(' bob ')
    await inputs[1].setValue('secret')
    await inputs[2].setValue('other')
    await inputs[3].setValue(' bob@example.com ')
    await dialogs.get('.login-form').trigger('submit')
    expect(dialogs.get('.auth-error').text()).toBe('请完整填写注册信息和验证码')
    await inputs[4].setValue(' ab12 ')
    await dialogs.get('.login-form').trigger('submit')
    expect(dialogs.get('.auth-error').text()).toBe('两次输入的密码不一致')
    expect(core.count('member_register')).toBe(0)
    await inputs[2].setValue('secret')
    await dialogs.get('.login-form').trigger('submit')
    await flushPromises()
    expect(core.calls.find(([c]) => c === 'member_register')![1]).toEqual({
      username: 'bob',
      password: 'secret',
      confirmPassword: 'secret',
      email: 'bob@example.com',
      challengeId: 'ch-1',
      captcha: 'ab12',
    })
    expect(dialogs.get('.auth-error').text()).toBe('验证码错误')
    expect(core.count('member_get_captcha')).toBe(2)
    refuse = false
    await dialogs.get('.login-form').trigger('submit')
    await flushPromises()
    expect(dialogs.find('.login-dialog').exists()).toBe(false)
    expect(dialogs.get('.registration-success-dialog').text()).toContain('bob')
    expect(account.state.loginUsername).toBe('bob')
    expect(account.state.registerPassword).toBe('')
    expect(storage.getItem(USERNAME_KEY)).toBe('bob')
    await dialogs.get('.registration-success-confirm').trigger('click')
    expect(dialogs.find('.registration-success-dialog').exists()).toBe(false)
  })

  it('a registration whose sign-in fails returns to login mode with the name and the green line', async () => {
    const core = fakeCore({
      member_get_captcha: () => captcha,
      member_register: () => ({ ok: true }),
      member_login: () => {
        throw '登录请求失败：timeout'
      },
    })
    const account = createAccount(core.invoke, storage)
    const { dialogs } = mountAll(account)
    account.openAccountDialog('register')
    Object.assign(account.state, {
      registerUsername: ' eve ',
      registerPassword: 'p',
      registerPasswordAgain: 'p',
      registerEmail: 'e@x',
      captchaText: 'c',
    })
    await account.submitRegister()
    await flushPromises()
    expect(account.state.dialogMode).toBe('login')
    expect(account.state.loginUsername).toBe('eve')
    expect(dialogs.get('.auth-success').text()).toBe('账号已注册成功，但自动登录失败：登录请求失败：timeout。请手动登录。')
    expect(dialogs.find('.auth-error').exists()).toBe(false)
    expect(account.state.captchaText).toBe('')
  })

  it('signs out locally even when the service could not be told, and shows why', async () => {
    const core = fakeCore({
      member_login: () => loginReply,
      member_me: () => ({ user: { ...ada, email: 'ada@example.com' } }),
      member_logout: () => {
        throw '退出登录请求失败：timeout'
      },
    })
    const account = createAccount(core.invoke, storage)
    const { entry, dialogs } = mountAll(account)
    Object.assign(account.state, { loginUsername: 'ada', loginPassword: 'pw' })
    await account.submitLogin()
    await entry.trigger('click')
    await flushPromises()
    expect(core.calls.at(-1)).toEqual(['member_me', { accessToken: 'at-1' }])
    expect(dialogs.get('.member-center-dialog').text()).toContain('ada@example.com')
    expect(dialogs.get('.member-center-dialog').text()).toContain('#42')
    await dialogs.get('.member-center-logout').trigger('click')
    await flushPromises()
    expect(core.calls.at(-1)).toEqual(['member_logout', { accessToken: 'at-1' }])
    expect(toast.text).toBe('Kembry 已在本机退出登录，但未能通知服务器：退出登录请求失败：timeout')
    expect(account.state.user).toBeNull()
    expect(account.state.accessToken).toBe('')
    expect(entry.text()).toBe('登录 / 注册登录后享更多权益')
    expect(dialogs.find('.member-center-dialog').exists()).toBe(false)
  })

  it('shows "未设置" for an empty e-mail and sends null for an empty token on sign-out', async () => {
    const core = fakeCore({ member_me: () => ({ user: ada }), member_logout: () => null })
    const account = createAccount(core.invoke, storage)
    const { dialogs } = mountAll(account)
    account.state.user = ada
    await account.openAccount()
    await flushPromises()
    expect(dialogs.get('.member-center-dialog').text()).toContain('未设置')
    await account.signOut()
    expect(core.calls.at(-1)).toEqual(['member_logout', { accessToken: null }])
    expect(toast.text).toBe('已退出登录')
  })

  it('restores the session, then refreshes every 12 minutes only while signed in', async () => {
    const gate = deferred<unknown>()
    let refreshed = 0
    const core = fakeCore({
      member_load_session: () => gate.promise,
      member_refresh: () => ({ access_token: `at-r${++refreshed}`, user: { username: 'ada' } }),
    })
    const account = createAccount(core.invoke, storage, 1000)
    void account.restoreMemberSession()
    await vi.advanceTimersByTimeAsync(5000)
    expect(core.count('member_refresh')).toBe(0)
    gate.resolve({ access_token: 'at-s', user: ada })
    await flushPromises()
    expect(account.state.accessToken).toBe('at-s')
    await vi.advanceTimersByTimeAsync(1000)
    expect(account.state.accessToken).toBe('at-r1')
    account.dispose()
    await vi.advanceTimersByTimeAsync(5000)
    expect(core.count('member_refresh')).toBe(1)
  })

  it('a null session leaves the entry signed out and no refresh is made', async () => {
    const core = fakeCore({ member_load_session: () => null, member_refresh: () => ({}) })
    const account = createAccount(core.invoke, storage, 1000)
    await account.restoreMemberSession()
    await vi.advanceTimersByTimeAsync(3500)
    expect(account.state.user).toBeNull()
    expect(core.count('member_refresh')).toBe(0)
    account.dispose()
  })
})

describe('login dialog keyboard', () => {
  it('takes the focus on its first field and closes on Escape, giving the focus back', async () => {
    const account = createAccount(fakeCore({}).invoke, new MemoryStorage())
    const entry = mount(AccountEntry, { props: { account }, attachTo: document.body })
    const dialogs = mount(AccountDialogs, { props: { account }, attachTo: document.body })
    ;(entry.element as HTMLElement).focus()
    await entry.trigger('click')
    await flushPromises()
    expect(document.activeElement).toBe(dialogs.findAll('.login-input')[0].element)
    await dialogs.get('.login-dialog').trigger('keydown', { key: 'Escape' })
    await flushPromises()
    expect(dialogs.find('.login-dialog').exists()).toBe(false)
    expect(document.activeElement).toBe(entry.element)
    entry.unmount()
    dialogs.unmount()
  })
})
