import { describe, expect, it } from 'vitest'
import { applyTunnelStatus, defaultIcon, regionLabel, tunnelIcons } from './tunnels'

describe('applyTunnelStatus', () => {
  const list = [
    { id: 1, name: 'a', status: 'stopped', remote_addr: '', last_error: '', icon: 'devicon-go-plain' },
    { id: 2, name: 'b', status: 'running', remote_addr: 'https://b.vorn.example', last_error: '' },
  ]

  it('replaces the matching tunnel with a patched copy', () => {
    const event = { tunnel_id: 1, status: 'failed', remote_addr: '', last_error: 'refused' }
    const next = applyTunnelStatus(list, event)
    expect(next).not.toBe(list)
    expect(next[0]).toEqual({ ...list[0], status: 'failed', last_error: 'refused' })
    expect(next[1]).toBe(list[1])
    expect(list[0].status).toBe('stopped')
  })

  it('clears the address and the error from the event', () => {
    const event = { tunnel_id: 2, status: 'reconnecting', remote_addr: '', last_error: '' }
    expect(applyTunnelStatus(list, event)[1]).toMatchObject({ status: 'reconnecting', remote_addr: '' })
  })

  it.each([
    ['an unknown id', list, { tunnel_id: 9, status: 'running', remote_addr: 'x', last_error: '' }],
    ['an empty list', [], { tunnel_id: 1, status: 'running', remote_addr: 'x', last_error: '' }],
    ['no list', null, { tunnel_id: 1, status: 'running', remote_addr: 'x', last_error: '' }],
    ['no event', list, null],
  ])('changes nothing for %s', (_, tunnels, event) => {
    expect(applyTunnelStatus(tunnels, event)).toBe(tunnels)
  })
})

describe('icons and regions', () => {
  it.each([
    ['tcp', 'devicon-bash-plain'],
    ['http', 'devicon-html5-plain'],
    ['ssh', 'devicon-html5-plain'],
    ['', 'devicon-html5-plain'],
  ])('default icon of %j is %s', (protocol, icon) => {
    expect(defaultIcon(protocol)).toBe(icon)
  })

  it('offers 56 distinct icons, both defaults among them', () => {
    expect(tunnelIcons).toHaveLength(56)
    expect(new Set(tunnelIcons).size).toBe(56)
    expect(tunnelIcons[0]).toBe('devicon-akka-plain')
    expect(tunnelIcons.at(-1)).toBe('devicon-zend-plain')
    expect(tunnelIcons).toContain('devicon-bash-plain')
    expect(tunnelIcons).toContain('devicon-html5-plain')
  })

  it.each([
    ['ru', 'ru – Россия'],
    ['nl', 'nl – Нидерланды'],
    ['de', ''],
    ['', ''],
  ])('region %j is labelled %j', (code, label) => {
    expect(regionLabel(code)).toBe(label)
  })
})
