// A new user's first run: `scripts/run.sh` without VORN_ADDR starts the demo service,
// the window signs in with the demo key and runs a tunnel in one of the regions the form
// offers, and the demo service ends when the window closes.
import assert from 'node:assert/strict'
import { randomUUID } from 'node:crypto'
import path from 'node:path'
import { describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'
import { addTunnel, fetchBody, signInWithApiKey, startTunnel } from './actions.mjs'
import { cleanups, shot, startDriver, startWebApp, tempDir } from './harness.mjs'
import { until } from './webdriver.mjs'

const runScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../scripts/run.sh')

// Whether anything accepts connections at `base` (any answer counts).
async function answers(base) {
  try {
    await fetch(base, { signal: AbortSignal.timeout(5_000) })
    return true
  } catch {
    return false
  }
}

describe('first run', () => {
  it('runs against the demo service and ends it with the window', async (t) => {
    const scope = cleanups(t)
    const dir = tempDir(scope)
    const body = `vorn first run ${randomUUID()}`
    const appPort = await startWebApp(scope, body)
    // The script must choose the demo itself: nothing may point it at a service.
    delete process.env.VORN_ADDR
    const driver = await startDriver(scope, 'first-run', dir)
    // The driver runs the script as the browser; the script runs the program with the
    // driver's arguments after building what it needs (already built here).
    const session = await driver.newSession(runScript)
    let closed = false
    scope.defer(() => closed || session.delete())

    const demo = await until(
      () => driver.log().match(/^Demo service running at (http:\/\/127\.0\.0\.1:\d+)/m)?.[1],
      'the script to tell where the demo service runs',
    )
    assert.match(driver.log(), /API key\s+demo-key/)

    await t.test('signs in with the demo key and runs a tunnel', async () => {
      await signInWithApiKey(session, 'demo-key', 'first-run')
      await session.waitFor('.empty-state', 'the empty tunnel list')
      await shot(session, 'first-run-signed-in')
      await addTunnel(session, 'first', `127.0.0.1:${appPort}`, 'ru', 'first-run')
      const remote = await startTunnel(session)
      assert.equal(await until(() => fetchBody(remote), `an answer at ${remote}`), body)
      await shot(session, 'first-run-tunnel-running')
    })

    await t.test('the demo service ends with the window', async () => {
      assert.ok(await answers(demo), `the demo service answers at ${demo}`)
      await session.delete()
      closed = true
      await until(() => driver.children().length === 0, 'the script to end')
      assert.equal(await answers(demo), false, `the demo service still answers at ${demo}`)
    })
  })
})
