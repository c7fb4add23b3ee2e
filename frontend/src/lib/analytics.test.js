import { describe, expect, it } from 'vitest'
import { analyticsSettings } from './analytics-settings'
import { startAnalytics } from './analytics'

const script = 'https://counter.vorn.example/tag.js'

describe('analyticsSettings', () => {
  it.each([
    ['no id', {}],
    ['an empty id', { VITE_ANALYTICS_ID: '', VITE_ANALYTICS_SCRIPT: script }],
    ['an id that is not a number', { VITE_ANALYTICS_ID: '1);alert(1', VITE_ANALYTICS_SCRIPT: script }],
    ['no script address', { VITE_ANALYTICS_ID: '42' }],
    ['a plain-http script', { VITE_ANALYTICS_ID: '42', VITE_ANALYTICS_SCRIPT: 'http://counter.vorn.example/tag.js' }],
    ['a bad global name', { VITE_ANALYTICS_ID: '42', VITE_ANALYTICS_SCRIPT: script, VITE_ANALYTICS_GLOBAL: 'a-b' }],
  ])('is off with %s', (_, env) => {
    expect(analyticsSettings(env)).toBeNull()
  })

  it('reads a configured counter', () => {
    const settings = analyticsSettings({
      VITE_ANALYTICS_ID: ' 42 ',
      VITE_ANALYTICS_SCRIPT: script,
      VITE_ANALYTICS_PIXEL: 'https://counter.vorn.example/watch/{id}',
    })
    expect(settings).toEqual({
      id: '42',
      scriptUrl: script,
      globalName: 'counter',
      pixelUrl: 'https://counter.vorn.example/watch/42',
    })
  })
})

describe('startAnalytics', () => {
  it('adds nothing when off', () => {
    expect(startAnalytics({})).toBeNull()
    expect(document.querySelector('iframe')).toBeNull()
  })

  it('loads the counter in a sandboxed frame without same-origin access', () => {
    const frame = startAnalytics({ VITE_ANALYTICS_ID: '42', VITE_ANALYTICS_SCRIPT: script })
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts')
    expect(frame.srcdoc).toContain('window["counter"](42,"init",')
    expect(frame.srcdoc).toContain(`src="${script}"`)
    frame.remove()
  })
})
