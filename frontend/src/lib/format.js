import dayjs from 'dayjs'
import 'dayjs/locale/ru'

// "5 марта 2024, 09:07" in local time; the month in the genitive case.
export function formatDate(value) {
  if (value === null || value === undefined || value === '') return ''
  const date = dayjs(value)
  if (!date.isValid()) return ''
  return date.locale('ru').format('D MMMM YYYY, HH:mm')
}

// The local address without its scheme: "HTTPS://127.0.0.1:8080" -> "127.0.0.1:8080".
export function stripScheme(address) {
  return String(address ?? '').replace(/^https?:\/\//i, '')
}
