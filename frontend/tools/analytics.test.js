import { describe, expect, it, vi } from 'vitest'
import { analyticsCounter } from './analytics.js'
import { readPolicy } from './csp.js'

const index = `<html><head><meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src 'self'; frame-src 'none'"></head><body></body></html>`

// What the build makes of index.html and which files it adds, for some settings.
function build(env) {
  const plugin = analyticsCounter(env)
  const emitted = {}
  const emitFile = vi.fn(({ fileName, source }) => (emitted[fileName] = source))
  plugin.generateBundle.call({ emitFile })
  return { html: plugin.transformIndexHtml(index), emitted }
}

describe('counter build', () => {
  it('adds no frame page and leaves the policy closed when off', () => {
    const { html, emitted } = build({ VITE_ANALYTICS_ID: '', VITE_ANALYTICS_SCRIPT: 'https://c.example/t.js' })
    expect(html).toBe(index)
    expect(emitted).toEqual({})
  })

  it('adds the frame page and its script, and opens the main policy just enough', () => {
    const { html, emitted } = build({
      VITE_ANALYTICS_ID: '42',
      VITE_ANALYTICS_SCRIPT: 'https://c.example/t.js',
      VITE_ANALYTICS_PIXEL: 'https://p.example/w/{id}?a=1&b=2',
    })
    expect(Object.fromEntries(readPolicy(html))).toEqual({
      'default-src': ["'none'"],
      'img-src': ["'self'", 'https://p.example'],
      'frame-src': ["'self'"],
    })
    expect(html).toContain('<noscript><img src="https://p.example/w/42?a=1&amp;b=2" alt=""')
    expect(Object.keys(emitted).sort()).toEqual(['analytics.html', 'analytics.js'])
    expect(Object.fromEntries(readPolicy(emitted['analytics.html']))).toEqual({
      'default-src': ["'none'"],
      'script-src': ["'self'", 'vorn://app/analytics.js', 'https://c.example'],
      'connect-src': ['https://c.example'],
      'img-src': ['https://c.example'],
      'object-src': ["'none'"],
      'base-uri': ["'none'"],
      'form-action': ["'none'"],
    })
    expect(emitted['analytics.html']).toContain('<script src="/analytics.js"></script>')
    expect(emitted['analytics.js']).toContain('"https://c.example/t.js"')
  })
})
