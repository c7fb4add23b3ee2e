import { describe, expect, it } from 'vitest'
import { formatDate, stripScheme } from './format'

describe('formatDate', () => {
  // The test run's time zone is fixed (TZ=Europe/Moscow, UTC+3, no daylight saving).
  it.each([
    ['2024-03-05T14:07:09Z', '5 марта 2024, 17:07'],
    ['2024-01-01T00:05:00Z', '1 января 2024, 03:05'],
    ['2023-12-31T22:30:00Z', '1 января 2024, 01:30'],
    ['2024-05-20T09:00:00Z', '20 мая 2024, 12:00'],
    ['2024-08-09T20:59:59Z', '9 августа 2024, 23:59'],
  ])('%s -> %s', (input, expected) => {
    expect(formatDate(input)).toBe(expected)
  })

  it.each([null, undefined, '', 'not a date'])('gives an empty text for %j', (input) => {
    expect(formatDate(input)).toBe('')
  })
})

describe('stripScheme', () => {
  it.each([
    ['HTTPS://127.0.0.1:8080', '127.0.0.1:8080'],
    ['http://localhost:3000/app', 'localhost:3000/app'],
    ['Http://example.test', 'example.test'],
    ['127.0.0.1:5432', '127.0.0.1:5432'],
    ['tcp://127.0.0.1:22', 'tcp://127.0.0.1:22'],
    ['https://https://x', 'https://x'],
    [undefined, ''],
  ])('%s -> %s', (input, expected) => {
    expect(stripScheme(input)).toBe(expected)
  })
})
