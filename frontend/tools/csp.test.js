import { describe, expect, it } from 'vitest'
import { allow, editPolicy, parsePolicy, readPolicy, serializePolicy } from './csp.js'

const page = (policy) =>
  `<head>\n<meta\n  http-equiv="Content-Security-Policy"\n  content="${policy}"\n/>\n<title>x</title>`

describe('page policy', () => {
  it.each([
    ['opens a closed directive', "frame-src 'none'", ['frame-src', "'self'"], "frame-src 'self'"],
    ['adds to an open one once', "img-src 'self'", ['img-src', "'self'", 'https://p.example'], "img-src 'self' https://p.example"],
    ['adds a missing directive', "script-src 'self'", ['connect-src', 'ws:'], "script-src 'self'; connect-src ws:"],
  ])('%s', (_, policy, [directive, ...sources], expected) => {
    const html = editPolicy(page(policy), (p) => allow(p, directive, ...sources))
    expect(serializePolicy(readPolicy(html))).toBe(expected)
    expect(html).toContain(`content="${expected}"`)
  })

  it('reads directives case-blind, keeping the first of a repeated one as browsers do', () => {
    const policy = parsePolicy(" Script-Src 'self' ;; script-src 'unsafe-inline'; object-src 'none' ")
    expect([...policy]).toEqual([
      ['script-src', ["'self'"]],
      ['object-src', ["'none'"]],
    ])
  })

  it('refuses to build a page without a policy', () => {
    expect(() => editPolicy('<head><title>x</title>', () => {})).toThrow(/no Content-Security-Policy/)
  })
})
