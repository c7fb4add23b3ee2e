import { defineStore } from 'pinia'
import { on } from '../bridge'
import { request, notifyError, openURL } from '../lib/api'
import { useNotificationStore } from './notification'

// The signed-in user and the sign-in flow shared by the frame and its dialogs.
export const useSessionStore = defineStore('session', {
  state: () => ({
    user: null,
    userLoaded: false,
    update: null,
    signingIn: false,
    apiKeySaving: false,
  }),
  getters: {
    signedIn: (state) => Boolean(state.user && state.user.id),
  },
  actions: {
    async loadUser() {
      const res = await request('BindingsVorn', 'GetCurrentUser')
      if (res?.success) this.user = res.data ?? null
      this.userLoaded = true
    },
    async loadUpdate() {
      const res = await request('BindingsApp', 'IsUpdateAvailable')
      if (res?.success) this.update = res.data ?? null
    },
    async login() {
      this.signingIn = true
      const res = await request('BindingsVorn', 'Login')
      if (!res) {
        this.signingIn = false
        return
      }
      if (!res.success) {
        this.signingIn = false
        notifyError('Ошибка', 'Не удалось войти')
        return
      }
      await openURL(res.data?.url)
    },
    async cancelLogin() {
      await request('BindingsVorn', 'CancelLogin')
      this.signingIn = false
    },
  },
})

const secureStorageWarning =
  'Системное хранилище паролей недоступно, сессия сохранена в локальной базе приложения'

// Subscribed once for the life of the page.
export function installSessionEvents() {
  const session = useSessionStore()
  const notifications = useNotificationStore()
  on('UserLogin', (payload) => {
    session.signingIn = false
    session.apiKeySaving = false
    if (payload?.notify) {
      const message = payload.insecure_storage ? secureStorageWarning : ''
      notifications.setNotification(
        'Вы вошли как ' + (payload.user?.email ?? ''),
        message,
        'success',
      )
    }
    session.loadUser()
  })
  on('UserLogout', () => {
    session.loadUser()
  })
  on('LoginFailed', (payload) => {
    session.signingIn = false
    notifications.setNotification('Не удалось войти', payload?.error ?? '', 'error')
  })
  on('AuthExpired', () => {
    session.signingIn = false
    notifications.setNotification(
      'Сеанс завершён',
      'Сессия истекла или была завершена в личном кабинете, войдите снова',
      'error',
    )
    session.loadUser()
  })
}
