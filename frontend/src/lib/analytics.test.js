import { describe, expect, it } from 'vitest'
import { analyticsSettings } from './analytics-settings'
import { startAnalytics } from './analytics'

const script = 'https://counter.vorn.example/tag.js'

describe('analyticsSettings', () => {
  it.each([
    ['no id', {}],
    ['an empty id', { VITE_ANALYTICS_ID: '', VITE_ANALYTICS_SCRIPT: script }],
    ['an id that is not a number', { VITE_ANALYTICS_ID: '1);alert(1', VITE_ANALYTICS_SCRIPT: script }],
    ['an id too long to stay exact', { VITE_ANALYTICS_ID: '1234567890123456', VITE_ANALYTICS_SCRIPT: script }],
    ['no script address', { VITE_ANALYTICS_ID: '42' }],
    ['a plain-http script', { VITE_ANALYTICS_ID: '42', VITE_ANALYTICS_SCRIPT: 'http://counter.vorn.example/tag.js' }],
    ['a host that would end a policy directive', { VITE_ANALYTICS_ID: '42', VITE_ANALYTICS_SCRIPT: "https://a;script-src'unsafe-inline'/t.js" }],
    ['a bad global name', { VITE_ANALYTICS_ID: '42', VITE_ANALYTICS_SCRIPT: script, VITE_ANALYTICS_GLOBAL: 'a-b' }],
  ])('is off with %s', (_, env) => {
    expect(analyticsSettings(env)).toBeNull()
  })

  it.each([
    ['a named host', script, 'https://counter.vorn.example', null, null],
    ['an address and port', 'https://127.0.0.1:8443/tag.js', 'https://127.0.0.1:8443', null, null],
    [
      'a fallback image',
      script,
      'https://counter.vorn.example',
      'https://pixel.vorn.example/watch/{id}?x=1&y=2',
      'https://pixel.vorn.example/watch/42?x=1&y=2',
    ],
    ['a fallback image that is not https', script, 'https://counter.vorn.example', 'http://p.example/{id}', null],
  ])('reads a counter with %s', (_, scriptUrl, origin, pixel, pixelUrl) => {
    const settings = analyticsSettings({
      VITE_ANALYTICS_ID: ' 42 ',
      VITE_ANALYTICS_SCRIPT: scriptUrl,
      VITE_ANALYTICS_PIXEL: pixel ?? '',
    })
    expect(settings).toEqual({
      id: '42',
      scriptUrl,
      origin,
      globalName: 'counter',
      pixelUrl,
      pixelOrigin: pixelUrl && new URL(pixelUrl).origin,
    })
  })
})

describe('startAnalytics', () => {
  it('adds nothing when off', () => {
    expect(startAnalytics({})).toBeNull()
    expect(document.querySelector('iframe')).toBeNull()
  })

  it('loads the counter page in a sandboxed frame without same-origin access', () => {
    const frame = startAnalytics({ VITE_ANALYTICS_ID: '42', VITE_ANALYTICS_SCRIPT: script })
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts')
    expect(frame.getAttribute('src')).toBe('/analytics.html')
    expect(frame.getAttribute('referrerpolicy')).toBe('no-referrer')
    expect(frame.hasAttribute('srcdoc')).toBe(false)
    frame.remove()
  })
})
