// The real window driven through WebKit's WebDriver: the page loads from the program,
// routes survive a reload, the bridge answers the top frame only, and a right-click opens
// no menu unless debugging.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { describe, it } from 'node:test'
import { cleanups, program, shot, startDriver, tempDir } from './harness.mjs'
import { until } from './webdriver.mjs'

// Posts a bridge call from the current frame and reports what came back instead of
// throwing. With `anywhere` the frame tries every place it could find the token (its
// own window, its parent, the top window), else only its own window. The page's
// Content-Security-Policy forbids eval, so the choice is a flag, not a function.
function postFromHere(anywhere) {
  const places = [() => window.__vornBridgeToken]
  if (anywhere) places.push(() => parent.__vornBridgeToken, () => top.__vornBridgeToken)
  let token
  for (const get of places) {
    try {
      token ??= get()
    } catch {
      // another origin: not readable
    }
  }
  const handler = window.webkit?.messageHandlers?.vorn
  if (!handler) return { outcome: 'no handler', token: typeof token }
  return Promise.resolve()
    .then(() =>
      handler.postMessage({ token, object: 'BindingsTunnel', method: 'ListTunnels', args: [] }),
    )
    .then(
      (value) => ({ outcome: 'answer', value, token: typeof token }),
      (err) => ({ outcome: 'rejected', message: String(err?.message ?? err), token: typeof token }),
    )
}

function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8' }).trim()
}

// The root window's children with their ids and positions.
function topLevelWindows() {
  return execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' })
    .split('\n')
    .map((line) => line.match(/^\s*(0x[0-9a-f]+).*\s\d+x\d+\+(-?\d+)\+(-?\d+)/))
    .filter(Boolean)
    .map(([, id, x, y]) => ({ id, x: Number(x), y: Number(y) }))
}

describe('window under WebDriver', () => {
  it('loads the page, serves routes on reload and keeps the bridge to the top frame', async (t) => {
    const scope = cleanups(t)
    const dir = tempDir(scope)
    // An address nobody answers: calls that reach for the service fail at once.
    const driver = await startDriver(scope, 'e2e-smoke', dir, { VORN_ADDR: 'http://127.0.0.1:9' })
    const session = await driver.newSession(program)
    scope.defer(() => session.delete())

    await t.test('the page loads from the program', async () => {
      assert.equal(session.capabilities.browserName, 'vorn-desktop')
      assert.equal(await session.url(), 'vorn://app/')
      await session.waitFor('#app .welcome', 'the welcome screen')
      assert.equal(await session.run(() => document.title), 'Vorn')
      await shot(session, 'e2e-welcome')
    })

    await t.test('a reload on a route shows the page, a missing file stays missing', async () => {
      for (const route of ['/settings', '/tunnel_add', '/settings/']) {
        // Under load the driver may answer before the custom scheme's load has committed:
        // wait for the address rather than read it once.
        const there = () =>
          until(async () => (await session.url()) === `vorn://app${route}`, `the address ${route}`)
        await session.navigate(`vorn://app${route}`)
        await there()
        await session.refresh()
        await there()
        await session.waitFor('#app .help-button', `the page on ${route} after a reload`)
        assert.equal(await session.run(() => document.title), 'Vorn', route)
      }
      await shot(session, 'e2e-reload-tunnel-add')
      await session.navigate('vorn://app/assets/missing.js')
      assert.equal(await session.run(() => document.querySelector('#app')), null)
      await shot(session, 'e2e-missing-file')
    })

    await t.test('the top frame gets answers, other frames do not', async () => {
      await session.navigate('vorn://app/')
      await session.waitFor('#app .help-button')
      const top = await session.run(postFromHere, false)
      assert.equal(top.outcome, 'answer', JSON.stringify(top))
      assert.equal(typeof top.value.success, 'boolean', JSON.stringify(top))

      const frames = [
        // Another origin, like the analytics counter's frame: it tries every token it can
        // reach and reaches none.
        { name: 'sandboxed', sandbox: 'allow-scripts', anywhere: true },
        // The page's own origin but not the top frame: the shell handed it no token.
        { name: 'same-origin', sandbox: null, anywhere: false },
      ]
      for (const frame of frames) {
        const element = await session.run((name, sandbox) => {
          const iframe = document.createElement('iframe')
          iframe.id = `probe-${name}`
          if (sandbox !== null) iframe.setAttribute('sandbox', sandbox)
          iframe.srcdoc = '<p>probe</p>'
          document.body.append(iframe)
          return new Promise((resolve) => iframe.addEventListener('load', () => resolve(iframe)))
        }, frame.name, frame.sandbox)
        await session.switchToFrame(element)
        const result = await session.run(postFromHere, frame.anywhere)
        await session.switchToFrame(null)
        assert.equal(result.token, 'undefined', `${frame.name} frame found a token`)
        assert.notEqual(result.outcome, 'answer', `${frame.name}: ${JSON.stringify(result)}`)
        if (result.outcome === 'rejected') assert.equal(result.message, 'bridge: call refused', frame.name)
      }
    })
  })

  // WebDriver's synthesized right-click opens no menu even where one is allowed, so the
  // click comes from the X server, and the menu is looked for as a new window at the
  // pointer.
  it('has no right-click menu unless debugging', async (t) => {
    const cases = [
      { debug: '', menu: false },
      { debug: 'true', menu: true },
    ]
    for (const { debug, menu } of cases) {
      await t.test(`DEBUG=${debug}`, async (t) => {
        const scope = cleanups(t)
        const dir = tempDir(scope)
        const driver = await startDriver(scope, `e2e-menu-debug-${debug || 'off'}`, dir, {
          VORN_ADDR: 'http://127.0.0.1:9',
          DEBUG: debug,
        })
        const session = await driver.newSession(program)
        scope.defer(() => session.delete())
        await session.waitFor('#app .welcome')
        await session.run(() => {
          window.__menuEvents = 0
          addEventListener('contextmenu', () => window.__menuEvents++)
        })
        const windowsBefore = topLevelWindows()
        const [windowId, ...others] = xdotool('search', '--name', '^Vorn Desktop$').split('\n')
        assert.equal(others.length, 0, 'one window')
        xdotool('mousemove', '--window', windowId, '300', '200', 'click', '3')
        // The page saw the click, so the program has had its say on a menu: the answer to
        // this script follows it from the page.
        await until(() => session.run(() => window.__menuEvents > 0), 'the page to see the right-click')
        const [x, y] = xdotool('getmouselocation', '--shell')
          .match(/X=(\d+)\nY=(\d+)/)
          .slice(1)
          .map(Number)
        const atPointer = topLevelWindows().filter(
          (w) => !windowsBefore.some((b) => b.id === w.id) && Math.abs(w.x - x) <= 5 && Math.abs(w.y - y) <= 5,
        )
        assert.equal(atPointer.length > 0, menu, JSON.stringify(atPointer))
        xdotool('key', 'Escape')
      })
    }
  })
})
