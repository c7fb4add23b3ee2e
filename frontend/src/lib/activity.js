// What the card shows of a running tunnel's traffic ("TunnelActivity" from the core).

const units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ']

// 1536 -> "1,5 КБ"; one decimal below 10 of a unit, none above; binary units as the
// system's file managers count them.
export function formatBytes(bytes) {
  let value = Number(bytes)
  if (!Number.isFinite(value) || value < 0) value = 0
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit++
  }
  let digits = unit === 0 || value >= 10 ? 0 : 1
  let text = value.toFixed(digits)
  // 1023.96 КБ would read "1024 КБ": the next unit says it better.
  if (Number(text) >= 1024 && unit < units.length - 1) {
    unit++
    text = '1'
    digits = 0
  }
  return text.replace('.', ',').replace(/,0$/, '') + ' ' + units[unit]
}

export function formatRate(bytesPerSecond) {
  return formatBytes(bytesPerSecond) + '/с'
}

// "1 соединение", "3 соединения", "11 соединений".
export function connectionsText(count) {
  const n = Math.max(0, Math.trunc(Number(count) || 0))
  const last = n % 10
  const lastTwo = n % 100
  let word = 'соединений'
  if (last === 1 && lastTwo !== 11) word = 'соединение'
  else if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14)) word = 'соединения'
  return `${n} ${word}`
}

// The quiet line under the address: "2 соединения · вход 1,5 КБ/с · выход 12 МБ/с".
export function activityLine(figures) {
  return [
    connectionsText(figures?.open),
    'вход ' + formatRate(figures?.rate_in),
    'выход ' + formatRate(figures?.rate_out),
  ].join(' · ')
}

// The core gives the system's words; the card speaks Russian where it knows the reason.
const reasons = [
  [/connection refused/i, 'соединение отклонено'],
  [/timed out/i, 'нет ответа'],
  [/no such file or directory/i, 'сокет не найден'],
  [/host not found|not known|resolve/i, 'адрес не найден'],
  [/network is unreachable|no route to host/i, 'адрес недоступен'],
  [/permission denied/i, 'доступ запрещён'],
  [/connection reset/i, 'соединение сброшено'],
]

export function localErrorReason(error) {
  const text = String(error ?? '')
  for (const [pattern, reason] of reasons) if (pattern.test(text)) return reason
  // "dial tcp 127.0.0.1:3000: some reason" -> "some reason"
  return text.replace(/^dial \w+ .*?: /, '')
}

// "Локальное приложение не отвечает: 127.0.0.1:3000 — соединение отклонено"
export function localErrorText(address, error) {
  return `Локальное приложение не отвечает: ${address} — ${localErrorReason(error)}`
}

// The sparkline keeps one minute.
export const sparkSeconds = 60

// Adds a sample of the combined rate at `at` (ms) to a history, dropping what has left
// the minute. The core sends only when figures change, so a value holds until the next.
export function pushSample(history, at, rate) {
  const kept = history.filter((s) => s.at > at - sparkSeconds * 1000)
  // What held at the window's start stays known for the first buckets.
  const before = history.filter((s) => s.at <= at - sparkSeconds * 1000).at(-1)
  if (before) kept.unshift(before)
  kept.push({ at, rate: Math.max(0, Number(rate) || 0) })
  return kept
}

// One value per second of the last minute, oldest first, ending at `now` (ms): the rate
// that held at the end of each second (0 before the first sample).
export function sparkValues(history, now) {
  const values = []
  let i = 0
  let current = 0
  for (let k = sparkSeconds - 1; k >= 0; k--) {
    const end = now - k * 1000
    while (i < history.length && history[i].at <= end) current = history[i++].rate
    values.push(current)
  }
  return values
}

// The polyline's points in a box of `width` × `height`, the highest value at the top;
// all zeros lie on the bottom line.
export function sparkPoints(values, width, height) {
  const max = Math.max(...values, 0)
  const step = values.length > 1 ? width / (values.length - 1) : 0
  return values
    .map((v, i) => {
      const x = Math.round(i * step * 10) / 10
      const y = max > 0 ? Math.round((height - (v / max) * (height - 1)) * 10) / 10 : height
      return `${x},${y}`
    })
    .join(' ')
}

// True while the minute still shows some traffic: the card redraws only then.
export function sparkBusy(history, now) {
  return sparkValues(history, now).some((v) => v > 0)
}

// The form's check of a local address (CheckLocalAddress's answer) as one line:
// {kind: "ok" | "down", text}.
export function localCheckResult(check) {
  if (check?.reachable) {
    const status = Number(check.http_status) || 0
    return { kind: 'ok', text: status ? `Приложение отвечает (HTTP ${status})` : 'Приложение отвечает' }
  }
  return { kind: 'down', text: `Не отвечает: ${check?.address ?? ''} — ${localErrorReason(check?.error)}` }
}
