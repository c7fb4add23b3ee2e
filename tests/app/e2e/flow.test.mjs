// The user's whole flow in the real window against the stand-in service: sign in with an
// API key, add an HTTP tunnel to a local web app, start it and reach the app at its
// public address, watch a live rate on its card while a download runs through it, stop
// and delete it; then a tunnel left running when the program is killed outright runs
// again at the next start, and the settings tell of the newer version the service offers.
import assert from 'node:assert/strict'
import { randomUUID } from 'node:crypto'
import { describe, it } from 'node:test'
import { cleanups, program, shot, startDriver, startStandin, startWebApp, tempDir } from './harness.mjs'
import { until } from './webdriver.mjs'
import {
  addTunnel,
  card,
  cardStatus,
  click,
  clickButton,
  dialogSettled,
  fetchBody,
  runningAddress,
  signInWithApiKey,
  startTunnel,
} from './actions.mjs'

const apiKey = 'demo-key'

describe('user flow in the window', () => {
  it('signs in, runs a tunnel, and gets it back after the program is killed', async (t) => {
    const scope = cleanups(t)
    const dir = tempDir(scope)
    const body = `vorn e2e ${randomUUID()}`
    const appPort = await startWebApp(scope, body)
    const standin = await startStandin(scope, 'flow-standin', dir, {
      seed: { nodes: [{ location: 'ru' }, { location: 'nl' }] },
      flags: ['--api-key', apiKey],
    })
    const driver = await startDriver(scope, 'flow-program', dir, { VORN_ADDR: standin.base })
    let session = await driver.newSession(program)
    scope.defer(() => session.delete())

    await t.test('signs in with an API key', async () => {
      await signInWithApiKey(session, apiKey, 'flow')
      await session.waitFor('.empty-state', 'the empty tunnel list')
      await shot(session, 'flow-signed-in')

      await click(session, '[data-nav="settings"]')
      await session.waitFor('.api-key-section', 'the API key section of the settings')
      await until(
        () => session.run(() => document.querySelector('#token')?.value).then((v) => v === apiKey),
        'the saved key in the settings',
      )
      await shot(session, 'flow-settings')
    })

    let remote
    await t.test('adds an HTTP tunnel to the local app and reaches the app through it', async () => {
      await addTunnel(session, 'e2e web', `127.0.0.1:${appPort}`, 'nl', 'flow')
      assert.equal(await cardStatus(session), 'stopped')
      await shot(session, 'flow-tunnel-added')
      remote = await startTunnel(session)
      assert.match(remote, /^http:\/\/127\.0\.0\.1:\d+$/)
      assert.equal(await until(() => fetchBody(remote), `an answer at ${remote}`), body)
      await shot(session, 'flow-tunnel-running')
      // The region chosen in the form reached the service.
      const connect = await standin.control('GET', 'connects/last')
      assert.equal(connect.body?.location, 'nl', JSON.stringify(connect))
    })

    await t.test('shows a live rate on the card while a download runs through the tunnel', async () => {
      assert.ok(remote, 'the tunnel runs')
      const download = fetch(remote + '/download', { signal: AbortSignal.timeout(30_000) }).then((r) =>
        r.arrayBuffer(),
      )
      const line = await until(async () => {
        const text = await session.run(() => document.querySelector('.tunnel-activity')?.textContent ?? '')
        return /^1 соединение · вход .+ · выход [1-9][\d,]* (КБ|МБ)\/с$/.test(text.trim()) && text.trim()
      }, 'a live rate on the card')
      assert.match(line, /выход/)
      assert.equal(await session.run(() => document.querySelector('.tunnel-spark')?.dataset.traffic), 'true')
      await shot(session, 'flow-tunnel-traffic')
      assert.equal((await download).byteLength, 60 * 64 * 1024)
      // Once the download is over the card falls quiet again.
      await until(async () => {
        const text = await session.run(() => document.querySelector('.tunnel-activity')?.textContent ?? '')
        return text.trim() === '0 соединений · вход 0 Б/с · выход 0 Б/с'
      }, 'the card quiet after the download')
    })

    await t.test('stops and deletes the tunnel', async () => {
      assert.ok(remote, 'the tunnel ran')
      await click(session, `${card} .tunnel-stop`)
      await until(async () => (await cardStatus(session)) === 'stopped', 'the tunnel stopped')
      assert.equal((await session.findAll(`${card} .tunnel-remote`)).length, 0)
      await until(async () => (await fetchBody(remote)) === undefined, `${remote} to go quiet`)
      await shot(session, 'flow-tunnel-stopped')

      await click(session, card)
      await click(session, '.tunnel-delete')
      await session.waitForXPath("//h3[normalize-space()='Удаление туннеля']", 'the delete dialog')
      await dialogSettled(session)
      await shot(session, 'flow-delete-dialog')
      await clickButton(
        session,
        'Удалить',
        "//div[contains(@class,'dialog-panel')][.//h3[normalize-space()='Удаление туннеля']]",
      )
      await session.waitFor('.empty-state', 'the empty list after the delete')
      await shot(session, 'flow-tunnel-deleted')
    })

    await t.test('a tunnel running when the program is killed runs again at the next start', async () => {
      await addTunnel(session, 'e2e again', `127.0.0.1:${appPort}`, 'ru', 'flow')
      const before = await startTunnel(session)
      assert.equal(await until(() => fetchBody(before), `an answer at ${before}`), body)

      const [pid, ...others] = driver.childrenRunning(program)
      assert.ok(pid && others.length === 0, 'one program running')
      process.kill(pid, 'SIGKILL')
      await until(() => driver.childrenRunning(program).length === 0, 'the program to die')
      await session.delete().catch(() => {})

      session = await driver.newSession(program)
      const after = await runningAddress(session)
      assert.equal(await (await session.find(`${card} .tunnel-name`)).property('value'), 'e2e again')
      assert.equal(await until(() => fetchBody(after), `an answer at ${after}`), body)
      await shot(session, 'flow-restored')
    })

    await t.test('the settings tell of a newer version the service offers', async () => {
      await standin.control('POST', 'settings', { client: { desktop_version: 'v0.6.0' } })
      const checks = async () => (await standin.control('GET', 'requests?path=v1/internal/cli/settings')).length
      // The running program keeps its answer for half an hour; the next run asks anew.
      const [pid] = driver.childrenRunning(program)
      process.kill(pid, 'SIGTERM')
      await until(() => driver.childrenRunning(program).length === 0, 'the program to end')
      await session.delete().catch(() => {})
      const before = await checks()
      session = await driver.newSession(program)

      await session.waitFor('.top-bar', 'the signed-in frame')
      await click(session, '[data-nav="settings"]')
      const dialog = "//div[contains(@class,'dialog-panel')][.//h3[normalize-space()='Обновление Vorn Desktop']]"
      await session.waitForXPath(dialog, 'the update dialog')
      await dialogSettled(session)
      const text = await session.run(() => document.querySelector('.update-body')?.textContent ?? '')
      assert.match(text, /Доступно обновление до версии\s*0\.6\.0/)
      await shot(session, 'flow-update')
      await clickButton(session, 'Закрыть', dialog)
      // The frame and the settings both asked; the service heard one question.
      assert.equal((await checks()) - before, 1, 'one update check asked of the service')
    })
  })
})
