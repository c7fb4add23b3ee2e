import { call } from '../bridge'
import { useNotificationStore } from '../stores/notification'

export const rejectionTitle = 'Ошибка'
export const rejectionMessage = 'Проверьте, что приложение vorn запущено и повторите попытку'

// A rejected call means the bridge itself failed (the core is unreachable); the caller's
// own failure texts would be misleading then, so every rejection reads the same.
export function handleRejection(err) {
  console.error('bridge call failed', err)
  useNotificationStore().setNotification(rejectionTitle, rejectionMessage, 'error')
}

// Calls a bound method. Resolves with the envelope, or with null after a rejection has
// been reported.
export async function request(object, method, ...args) {
  try {
    const res = await call(object, method, ...args)
    return res ?? { success: false, error: { code: 'InternalServerError', error: '' } }
  } catch (err) {
    handleRejection(err)
    return null
  }
}

export function describe(res) {
  return res?.error?.error ?? ''
}

export function notifyError(title, message) {
  useNotificationStore().setNotification(title, message, 'error')
}

export function notifySuccess(title, message = '') {
  useNotificationStore().setNotification(title, message, 'success')
}

export async function openURL(url) {
  try {
    await call('BindingsApp', 'OpenURL', url)
  } catch (err) {
    handleRejection(err)
  }
}
