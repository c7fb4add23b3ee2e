import { describe, expect, it } from 'vitest'
import {
  activityLine,
  connectionsText,
  formatBytes,
  localCheckResult,
  localErrorText,
  pushSample,
  sparkBusy,
  sparkPoints,
  sparkValues,
} from './activity'

describe('formatBytes', () => {
  it.each([
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1 КБ'],
    [1536, '1,5 КБ'],
    [10 * 1024 + 512, '11 КБ'],
    [1024 * 1024 - 1, '1 МБ'],
    [5.25 * 1024 * 1024, '5,3 МБ'],
    [3 * 1024 ** 3, '3 ГБ'],
    [-5, '0 Б'],
    [undefined, '0 Б'],
  ])('%j -> %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text)
  })
})

describe('connectionsText', () => {
  it.each([
    [0, '0 соединений'],
    [1, '1 соединение'],
    [2, '2 соединения'],
    [4, '4 соединения'],
    [5, '5 соединений'],
    [11, '11 соединений'],
    [12, '12 соединений'],
    [21, '21 соединение'],
    [22, '22 соединения'],
    [111, '111 соединений'],
  ])('%i -> %s', (n, text) => {
    expect(connectionsText(n)).toBe(text)
  })
})

describe('card texts', () => {
  it('writes the quiet line', () => {
    expect(activityLine({ open: 2, rate_in: 1536, rate_out: 12 * 1024 * 1024 })).toBe(
      '2 соединения · вход 1,5 КБ/с · выход 12 МБ/с',
    )
    expect(activityLine(undefined)).toBe('0 соединений · вход 0 Б/с · выход 0 Б/с')
  })

  it.each([
    ['dial tcp 127.0.0.1:3000: Connection refused', 'соединение отклонено'],
    ['dial tcp 127.0.0.1:3000: Connection timed out', 'нет ответа'],
    ['dial unix /run/app.sock: No such file or directory', 'сокет не найден'],
    ['dial tcp app.local:80: Host not found (authoritative)', 'адрес не найден'],
    ['dial tcp 127.0.0.1:3000: Something new', 'Something new'],
  ])('explains %s', (error, reason) => {
    expect(localErrorText('127.0.0.1:3000', error)).toBe(
      'Локальное приложение не отвечает: 127.0.0.1:3000 — ' + reason,
    )
  })
})

describe('sparkline data', () => {
  const t0 = 1_000_000

  it('holds each rate until the next sample and is zero before the first', () => {
    let history = []
    history = pushSample(history, t0 + 10_000, 100)
    history = pushSample(history, t0 + 12_000, 300)
    history = pushSample(history, t0 + 13_000, 0)
    const values = sparkValues(history, t0 + 15_000)
    expect(values).toHaveLength(60)
    expect(values.slice(0, 54).every((v) => v === 0)).toBe(true)
    // the seconds ending at t0 + 10 s .. t0 + 15 s
    expect(values.slice(54)).toEqual([100, 100, 300, 0, 0, 0])
  })

  it('keeps one minute and the value that held at its start', () => {
    let history = []
    history = pushSample(history, t0, 500)
    for (let s = 1; s <= 70; s++) history = pushSample(history, t0 + s * 1000 + 500, 500)
    history = pushSample(history, t0 + 90_000, 0)
    // Every sample but one older than the minute is gone.
    expect(history.filter((s) => s.at <= t0 + 30_000)).toHaveLength(1)
    const values = sparkValues(history, t0 + 90_000)
    expect(values[0]).toBe(500)
    expect(values.at(-1)).toBe(0)
  })

  it('tells whether the minute still shows traffic', () => {
    const history = pushSample(pushSample([], t0, 800), t0 + 1000, 0)
    expect(sparkBusy(history, t0 + 30_000)).toBe(true)
    expect(sparkBusy(history, t0 + 62_000)).toBe(false)
    expect(sparkBusy([], t0)).toBe(false)
  })

  it('draws the highest value at the top and silence on the bottom line', () => {
    expect(sparkPoints([0, 5, 10], 20, 11)).toBe('0,11 10,6 20,1')
    expect(sparkPoints([0, 0, 0], 20, 11)).toBe('0,11 10,11 20,11')
  })
})

describe('localCheckResult', () => {
  it.each([
    [{ address: '127.0.0.1:3000', reachable: true, http_status: 404, error: '' }, 'ok', 'Приложение отвечает (HTTP 404)'],
    [{ address: '127.0.0.1:5432', reachable: true, http_status: 0, error: '' }, 'ok', 'Приложение отвечает'],
    [
      { address: '127.0.0.1:3000', reachable: false, http_status: 0, error: 'Connection refused' },
      'down',
      'Не отвечает: 127.0.0.1:3000 — соединение отклонено',
    ],
  ])('%j', (check, kind, text) => {
    expect(localCheckResult(check)).toEqual({ kind, text })
  })
})
