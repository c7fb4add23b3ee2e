import { describe, expect, it } from 'vitest'
import { reportText } from './diagnostics'

const http = [
  { name: 'vorn API', available: true, error: '', latency: '84.2ms' },
  { name: 'Example.org', available: false, error: 'context deadline exceeded', latency: '0s' },
]
const tcp = [{ name: 'vorn node ru 192.0.2.7:22', available: true, error: '', latency: '1.5s' }]
const dns = [
  { name: 'api.vorn.example', available: true, result: 'a.vorn.example. → b.vorn.example. → [192.0.2.10, 192.0.2.11]' },
  { name: 'nope.vorn.example', available: false, result: 'FAIL (lookup nope.vorn.example: no such host)' },
]

describe('reportText', () => {
  it('writes every section, the user with team and the version', () => {
    const text = reportText({ http, tcp, dns }, { id: 7, team: { id: 3 } }, { version: 'v0.5.0' })
    expect(text).toBe(
      [
        'Доступность HTTP:',
        '• vorn API: OK [84.2ms]',
        '• Example.org: FAIL (context deadline exceeded)',
        '',
        'Доступность TCP:',
        '• vorn node ru 192.0.2.7:22: OK [1.5s]',
        '',
        'DNS:',
        '• api.vorn.example: a.vorn.example. → b.vorn.example. → [192.0.2.10, 192.0.2.11]',
        '• nope.vorn.example: FAIL (lookup nope.vorn.example: no such host)',
        '',
        'User ID: 7',
        'Team ID: 3',
        '',
        'Application version: v0.5.0',
        '',
      ].join('\n'),
    )
  })

  it.each([
    ['null and empty lists', { http: null, tcp: [], dns: null }],
    ['missing keys', {}],
  ])('omits empty sections (%s)', (_, report) => {
    expect(reportText(report, null, null)).toBe('')
  })

  it('omits the team for a user without one and the version when settings are unknown', () => {
    expect(reportText({ http: null, tcp, dns: null }, { id: 7 }, null)).toBe(
      ['Доступность TCP:', '• vorn node ru 192.0.2.7:22: OK [1.5s]', '', 'User ID: 7', ''].join('\n'),
    )
  })
})
