import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import TunnelCard from './TunnelCard.vue'
import { installTunnelEvents, useTunnelRunStore } from '../stores/tunnels'
import { useNotificationStore } from '../stores/notification'

const base = {
  id: 7,
  name: 'api',
  protocol: 'http',
  local_addr: '127.0.0.1:8080',
  remote_addr: '',
  location: 'ru',
  status: 'stopped',
  last_error: '',
  icon: 'devicon-go-plain',
  created_at: '2024-03-05T14:07:09Z',
  updated_at: '2024-03-05T14:07:09Z',
}

let pinia
let uninstall
let answers
let held
let calls
const wrappers = []

// The page's bridge module over a stand-in for the shell's message handler.
function installBridge() {
  window.__vornBridgeToken = 'token'
  window.webkit = {
    messageHandlers: {
      vorn: {
        postMessage: vi.fn(({ object, method, args }) => {
          const key = object + '.' + method
          calls.push([key, ...args])
          if (held.has(key)) return new Promise((resolve) => held.set(key, resolve))
          return Promise.resolve(answers[key] ?? { success: true })
        }),
      },
    },
  }
}

function card(tunnel) {
  const wrapper = mount(TunnelCard, {
    props: { tunnel: { ...base, ...tunnel } },
    global: { plugins: [pinia] },
  })
  wrappers.push(wrapper)
  return wrapper
}

function emitStatus(fields) {
  window.__vornEvents.emit('TunnelStatus', [{ tunnel_id: base.id, remote_addr: '', last_error: '', ...fields }])
}

// What the card shows: its status, which of Play and Stop, and the line under the name.
function shown(wrapper) {
  const line = wrapper.find('.tunnel-state')
  return {
    status: wrapper.find('.tunnel-card').attributes('data-status'),
    button: wrapper.find('.tunnel-stop').exists() ? 'stop' : wrapper.find('.tunnel-start').exists() ? 'start' : '',
    line: line.exists() ? line.text() : null,
    title: line.exists() ? (line.attributes('title') ?? '') : null,
  }
}

beforeEach(() => {
  pinia = createPinia()
  setActivePinia(pinia)
  uninstall = installTunnelEvents()
  answers = {}
  held = new Map()
  calls = []
  installBridge()
})
afterEach(() => {
  wrappers.splice(0).forEach((w) => w.unmount())
  uninstall()
  delete window.webkit
  delete window.__vornBridgeToken
})

describe('tunnel card', () => {
  it.each([
    ['running', '', { button: 'stop', line: null, title: null }],
    ['reconnecting', 'Timed out', { button: 'stop', line: 'Переподключение… — Timed out', title: 'Timed out' }],
    ['reconnecting', '', { button: 'stop', line: 'Переподключение…', title: '' }],
    ['connecting', '', { button: 'stop', line: 'Подключение…', title: '' }],
    ['failed', 'session expired', { button: 'start', line: 'Ошибка: session expired', title: 'session expired' }],
    ['failed', '', { button: 'start', line: null, title: null }],
    ['stopped', '', { button: 'start', line: null, title: null }],
    ['unknown', '', { button: 'start', line: null, title: null }],
  ])('shows a %s tunnel (error %j)', (status, error, expected) => {
    expect(shown(card({ status, last_error: error }))).toEqual({ status, ...expected })
  })

  // The address comes from the service: only a web address gets the open button, and the
  // core is asked to open it (it checks again).
  it.each([
    ['http', 'https://api.vorn.example', true],
    ['http', 'http://127.0.0.1:41234', true],
    ['http', 'mailto:?attach=/home/anna/.ssh/id_ed25519', false],
    ['http', 'javascript:alert(1)', false],
    ['http', '', false],
    ['tcp', 'tcp://ru.vorn.example:41234', false],
  ])('offers to open a %s tunnel at %j: %s', async (protocol, address, offered) => {
    const wrapper = card({ protocol, status: 'running', remote_addr: address })
    expect(wrapper.find('.tunnel-open').exists()).toBe(offered)
    if (!offered) return
    await wrapper.find('.tunnel-open').trigger('click')
    await flushPromises()
    expect(calls.filter(([key]) => key === 'BindingsApp.OpenTunnelURL')).toEqual([['BindingsApp.OpenTunnelURL', address]])
  })

  it('says so when the core refuses to open the address', async () => {
    answers['BindingsApp.OpenTunnelURL'] = {
      success: false,
      error: { code: 'BadRequest', error: 'only http and https addresses are opened' },
    }
    const wrapper = card({ status: 'running', remote_addr: 'https://api.vorn.example' })
    await wrapper.find('.tunnel-open').trigger('click')
    await flushPromises()
    expect(useNotificationStore().notification).toMatchObject({
      title: 'Ошибка',
      message: 'Не удалось открыть: only http and https addresses are opened',
    })
  })

  it('is connecting after a start until the runner reports, also when shown anew', async () => {
    const wrapper = card({ status: 'stopped' })
    await wrapper.find('.tunnel-start').trigger('click')
    await flushPromises()
    expect(calls).toEqual([['BindingsTunnel.StartTunnel', { tunnel_id: 7 }]])
    expect(shown(wrapper)).toMatchObject({ status: 'connecting', button: 'stop', line: 'Подключение…' })

    // The list screen is made again on every visit, from the stored state.
    wrapper.unmount()
    wrappers.splice(0)
    const again = card({ status: 'stopped' })
    expect(shown(again)).toMatchObject({ status: 'connecting', button: 'stop' })

    emitStatus({ status: 'reconnecting', last_error: 'connection refused' })
    await flushPromises()
    expect(shown(again)).toMatchObject({ status: 'reconnecting', line: 'Переподключение… — connection refused' })
    emitStatus({ status: 'running', remote_addr: 'https://api.vorn.example' })
    await flushPromises()
    expect(shown(again)).toMatchObject({ status: 'running', button: 'stop', line: null })
    expect(again.find('.tunnel-remote').text()).toBe('https://api.vorn.example')
  })

  it('keeps what the runner reported before the start call returned', async () => {
    held.set('BindingsTunnel.StartTunnel', null)
    const wrapper = card({ status: 'stopped' })
    await wrapper.find('.tunnel-start').trigger('click')
    emitStatus({ status: 'failed', last_error: 'not logged in' })
    held.get('BindingsTunnel.StartTunnel')({ success: true })
    await flushPromises()
    expect(shown(wrapper)).toMatchObject({ status: 'failed', button: 'start', line: 'Ошибка: not logged in' })
  })

  it('stops a reconnecting tunnel', async () => {
    const wrapper = card({ status: 'running', remote_addr: 'https://api.vorn.example' })
    emitStatus({ status: 'reconnecting', last_error: 'Timed out' })
    await flushPromises()
    await wrapper.find('.tunnel-stop').trigger('click')
    await flushPromises()
    // A running card asks for its traffic figures once, for its first paint.
    expect(calls).toEqual([
      ['BindingsTunnel.GetTunnelActivity', { tunnel_id: 7 }],
      ['BindingsTunnel.StopTunnel', { tunnel_id: 7 }],
    ])
    expect(shown(wrapper)).toEqual({ status: 'stopped', button: 'start', line: null, title: null })
    expect(wrapper.find('.tunnel-remote').exists()).toBe(false)
  })

  it('stays as it was when the core refuses to stop', async () => {
    answers['BindingsTunnel.StopTunnel'] = { success: false, error: { code: 'BadRequest', error: 'not running' } }
    const wrapper = card({ status: 'reconnecting', last_error: 'Timed out' })
    await wrapper.find('.tunnel-stop').trigger('click')
    await flushPromises()
    expect(shown(wrapper)).toMatchObject({ status: 'reconnecting', button: 'stop' })
    expect(useNotificationStore().notification).toMatchObject({
      title: 'Ошибка',
      message: 'Не удалось остановить: not running',
    })
  })
})

describe('run states', () => {
  it('forgets tunnels that are no longer listed, and everything on sign-out', () => {
    const runs = useTunnelRunStore()
    for (const id of [1, 2]) window.__vornEvents.emit('TunnelStatus', [{ tunnel_id: id, status: 'reconnecting' }])
    runs.keepOnly([2, 3])
    expect(Object.keys(runs.states)).toEqual(['2'])
    window.__vornEvents.emit('UserLogout', [{}])
    expect(runs.states).toEqual({})
  })
})
