import { afterEach, describe, expect, it, vi } from 'vitest'
import { call, on } from './bridge'

afterEach(() => {
  delete window.webkit
  delete window.__vornBridgeToken
})

describe('call', () => {
  it('posts object, method, arguments and the token, and resolves with the reply', async () => {
    const postMessage = vi.fn(() => Promise.resolve({ success: true, data: [] }))
    window.webkit = { messageHandlers: { vorn: { postMessage } } }
    window.__vornBridgeToken = 'secret'
    await expect(call('BindingsTunnel', 'StartTunnel', { tunnel_id: 3 })).resolves.toEqual({
      success: true,
      data: [],
    })
    expect(postMessage).toHaveBeenCalledWith({
      token: 'secret',
      object: 'BindingsTunnel',
      method: 'StartTunnel',
      args: [{ tunnel_id: 3 }],
    })
  })

  it.each([
    ['the handler rejects', () => Promise.reject(new Error('unknown method'))],
    ['the handler throws', () => {
      throw new Error('unknown method')
    }],
  ])('rejects when %s', async (_, postMessage) => {
    window.webkit = { messageHandlers: { vorn: { postMessage } } }
    await expect(call('BindingsApp', 'Nope')).rejects.toThrow('unknown method')
  })

  it('rejects without a bridge', async () => {
    await expect(call('BindingsApp', 'Version')).rejects.toThrow(/not available/)
  })
})

describe('events', () => {
  it('passes the payload values to every listener until it unsubscribes', () => {
    const first = vi.fn()
    const second = vi.fn(() => {
      throw new Error('listener bug')
    })
    const third = vi.fn()
    const offFirst = on('TunnelStatus', first)
    on('TunnelStatus', second)
    on('TunnelStatus', third)
    vi.spyOn(console, 'error').mockImplementation(() => {})

    window.__vornEvents.emit('TunnelStatus', [{ tunnel_id: 1 }, 'extra'])
    expect(first).toHaveBeenCalledWith({ tunnel_id: 1 }, 'extra')
    expect(third).toHaveBeenCalledTimes(1)

    offFirst()
    window.__vornEvents.emit('TunnelStatus', [{ tunnel_id: 2 }])
    window.__vornEvents.emit('RefreshTunnels', [{}])
    expect(first).toHaveBeenCalledTimes(1)
    expect(third).toHaveBeenLastCalledWith({ tunnel_id: 2 })
  })

  it('takes a non-array payload as one value', () => {
    const listener = vi.fn()
    on('LoginFailed', listener)
    window.__vornEvents.emit('LoginFailed', { error: 'x' })
    expect(listener).toHaveBeenCalledWith({ error: 'x' })
  })
})
