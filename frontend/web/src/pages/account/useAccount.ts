import { reactive } from 'vue'
import { errorText } from '../../shell/readiness'
import { showToast } from '../../shell/toast'

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>

export interface MemberUser {
  username?: string
  email?: string
  userid?: string | number
  [key: string]: unknown
}

export const USERNAME_KEY = 'kembry_member_username'
export const REFRESH_MS = 720_000

// Which of the three login texts a failure gets. The service's own code, an HTTP 401, or a
// request that never reached the service ("登录请求失败：" and the transport's text) are told apart.
export function loginFailureText(failure: string): string {
  const text = failure.toLowerCase()
  if (text.includes('invalid_credentials') || text.includes('unauthorized') || text.includes('http 401')) {
    return '用户名或密码错误，请检查后重新输入。'
  }
  if (text.includes('network') || text.includes('连接') || text.startsWith('登录请求失败')) {
    return '网络连接失败，请检查网络后重试。'
  }
  return '登录失败，请稍后重试。'
}

// Only an inline image may become the captcha's source; anything else could make the page load a
// foreign address.
export function captchaSource(value: unknown): string {
  return typeof value === 'string' && /^data:image\//i.test(value) ? value : ''
}

function readName(storage: Storage | null): string {
  try {
    return storage?.getItem(USERNAME_KEY) ?? ''
  } catch {
    return ''
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function userOf(value: unknown): MemberUser | null {
  return isObject(value) && isObject(value.user) ? (value.user as MemberUser) : null
}

function tokenOf(value: unknown): string {
  return isObject(value) && typeof value.access_token === 'string' ? value.access_token : ''
}

export function createAccount(invoke: Invoke, storage: Storage | null, refreshMs = REFRESH_MS) {
  const state = reactive({
    user: null as MemberUser | null,
    accessToken: '',
    loginUsername: readName(storage),
    loginPassword: '',
    dialogOpen: false,
    dialogMode: 'login' as 'login' | 'register',
    busy: false,
    errorText: '',
    infoText: '',
    registerUsername: '',
    registerPassword: '',
    registerPasswordAgain: '',
    registerEmail: '',
    captchaText: '',
    challengeId: '',
    captchaImage: '',
    profileOpen: false,
    welcomeOpen: false,
    registeredName: '',
  })
  let refreshTimer: ReturnType<typeof setInterval> | undefined
  let disposed = false

  function storeName(name: string): void {
    const trimmed = name.trim()
    if (!trimmed) return
    try {
      storage?.setItem(USERNAME_KEY, trimmed)
    } catch (error) {
      console.warn('保存会员用户名失败：', error)
    }
  }

  function signIn(reply: unknown): string {
    const tokens = isObject(reply) ? reply.tokens : undefined
    state.accessToken = tokenOf(tokens)
    state.user = userOf(reply)
    return typeof state.user?.username === 'string' ? state.user.username : ''
  }

  async function loadCaptcha(): Promise<void> {
    state.errorText = ''
    try {
      const reply = await invoke<{ challenge_id?: unknown; image_data?: unknown }>('member_get_captcha')
      state.challengeId = typeof reply?.challenge_id === 'string' ? reply.challenge_id : ''
      state.captchaImage = captchaSource(reply?.image_data)
    } catch (error) {
      state.errorText = errorText(error)
    }
  }

  function openAccountDialog(mode: 'login' | 'register' = 'login'): void {
    state.dialogMode = mode
    state.errorText = ''
    state.infoText = ''
    state.dialogOpen = true
    if (mode === 'register') void loadCaptcha()
  }

  function closeDialog(): void {
    state.dialogOpen = false
  }

  function toggleAccountMode(): void {
    state.dialogMode = state.dialogMode === 'login' ? 'register' : 'login'
    state.errorText = ''
    state.infoText = ''
    if (state.dialogMode === 'register') void loadCaptcha()
  }

  async function openAccount(): Promise<void> {
    if (!state.user) {
      openAccountDialog('login')
      return
    }
    state.profileOpen = true
    try {
      const reply = await invoke<unknown>('member_me', { accessToken: state.accessToken })
      const user = userOf(reply)
      if (user && state.user) state.user = user
    } catch (error) {
      console.warn('刷新会员资料失败：', error)
    }
  }

  async function submitLogin(): Promise<void> {
    const username = state.loginUsername.trim()
    if (!username || !state.loginPassword) {
      state.errorText = '请输入用户名和密码'
      return
    }
    state.busy = true
    state.errorText = ''
    state.infoText = ''
    try {
      const reply = await invoke<unknown>('member_login', { username, password: state.loginPassword })
      const name = signIn(reply)
      storeName(name || username)
      state.dialogOpen = false
      state.loginPassword = ''
      showToast(`欢迎回来，${name}`)
    } catch (error) {
      state.errorText = loginFailureText(errorText(error))
    } finally {
      state.busy = false
    }
  }

  async function submitRegister(): Promise<void> {
    const username = state.registerUsername.trim()
    const email = state.registerEmail.trim()
    const captcha = state.captchaText.trim()
    if (!username || !state.registerPassword || !state.registerPasswordAgain || !email || !captcha) {
      state.errorText = '请完整填写注册信息和验证码'
      return
    }
    if (state.registerPassword !== state.registerPasswordAgain) {
      state.errorText = '两次输入的密码不一致'
      return
    }
    state.busy = true
    state.errorText = ''
    state.infoText = ''
    try {
      try {
        await invoke('member_register', {
          username,
          password: state.registerPassword,
          confirmPassword: state.registerPasswordAgain,
          email,
          challengeId: state.challengeId,
          captcha,
        })
      } catch (error) {
        // A new captcha is needed for the next try; the refusal stays the line the user reads.
        await loadCaptcha()
        state.errorText = errorText(error)
        return
      }
      try {
        const reply = await invoke<unknown>('member_login', { username, password: state.registerPassword })
        const name = signIn(reply) || username
        storeName(name)
        state.loginUsername = name
        state.registeredName = name
        state.registerPassword = ''
        state.registerPasswordAgain = ''
        state.captchaText = ''
        state.loginPassword = ''
        state.errorText = ''
        state.infoText = ''
        state.dialogOpen = false
        state.welcomeOpen = true
      } catch (error) {
        state.registerPassword = ''
        state.registerPasswordAgain = ''
        state.captchaText = ''
        state.loginUsername = username
        storeName(username)
        state.dialogMode = 'login'
        state.errorText = ''
        state.infoText = `账号已注册成功，但自动登录失败：${errorText(error)}。请手动登录。`
        await loadCaptcha()
      }
    } finally {
      state.busy = false
    }
  }

  // The core ends the local session even when the service could not be told; a failure is shown
  // but never keeps the user signed in.
  async function signOut(): Promise<void> {
    state.busy = true
    let failure = ''
    try {
      await invoke('member_logout', { accessToken: state.accessToken || null })
    } catch (error) {
      failure = errorText(error)
    }
    state.accessToken = ''
    state.user = null
    state.loginPassword = ''
    state.dialogOpen = false
    state.profileOpen = false
    showToast(failure ? `Kembry 已在本机退出登录，但未能通知服务器：${failure}` : '已退出登录')
    state.busy = false
  }

  async function refreshSession(): Promise<void> {
    if (!state.user) return
    try {
      const reply = await invoke<unknown>('member_refresh')
      if (!state.user) return
      state.accessToken = tokenOf(reply)
      state.user = userOf(reply)
      if (!state.user) state.accessToken = ''
    } catch (error) {
      console.warn('自动续期会员登录状态失败：', error)
    }
  }

  async function restoreMemberSession(): Promise<void> {
    try {
      const reply = await invoke<unknown>('member_load_session')
      const user = userOf(reply)
      const token = tokenOf(reply)
      if (user && token) {
        state.user = user
        state.accessToken = token
      }
    } catch (error) {
      console.warn('恢复会员登录状态失败：', error)
    }
    if (disposed || refreshTimer !== undefined) return
    refreshTimer = setInterval(() => void refreshSession(), refreshMs)
  }

  function dispose(): void {
    disposed = true
    if (refreshTimer !== undefined) clearInterval(refreshTimer)
    refreshTimer = undefined
  }

  return {
    state,
    openAccount,
    openAccountDialog,
    closeDialog,
    toggleAccountMode,
    loadCaptcha,
    submitLogin,
    submitRegister,
    signOut,
    restoreMemberSession,
    dispose,
  }
}

export type Account = ReturnType<typeof createAccount>
