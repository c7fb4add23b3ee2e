// What a user does in the window, shared by the end-to-end flows: clicks that wait for
// the page, signing in with an API key, adding and starting a tunnel.
import assert from 'node:assert/strict'
import { shot } from './harness.mjs'
import { until } from './webdriver.mjs'

export const card = '.tunnel-card'

// Clicks once the element takes clicks: dialogs fade in, and a click on one still
// under its backdrop is refused.
export async function click(session, css) {
  const element = await session.waitFor(css)
  await until(() => element.click().then(() => true), `a click on ${css}`)
}

export async function clickButton(session, text, within = '') {
  const button = await session.waitForXPath(
    `${within}//button[normalize-space()='${text}']`,
    `the button "${text}"`,
  )
  await until(() => button.click().then(() => true), `a click on "${text}"`)
}

// One dialog on screen and done fading in: the moment for its screenshot.
export function dialogSettled(session) {
  return until(
    () =>
      session.run(() => {
        const panels = document.querySelectorAll('.dialog-panel')
        return panels.length === 1 && getComputedStyle(panels[0]).opacity === '1'
      }),
    'the dialog to settle',
  )
}

// From the welcome screen through the API key dialog to the signed-in tunnel list.
export async function signInWithApiKey(session, apiKey, shotPrefix) {
  await session.waitFor('.welcome', 'the welcome screen')
  await shot(session, `${shotPrefix}-welcome`)
  await click(session, '.welcome .login-hint a')
  const input = await session.waitFor('.dialog-panel #token', 'the API key dialog')
  await input.type(apiKey)
  await dialogSettled(session)
  await shot(session, `${shotPrefix}-api-key`)
  await clickButton(session, 'Сохранить', "//div[contains(@class,'dialog-panel')]")
  await session.waitFor('.top-bar', 'the signed-in frame')
}

export async function cardStatus(session) {
  const [element] = await session.findAll(card)
  return element ? element.attribute('data-status') : undefined
}

// The body the public address answers with, or undefined while it answers nothing.
export async function fetchBody(url) {
  try {
    const res = await fetch(url, { signal: AbortSignal.timeout(10_000) })
    return res.ok ? await res.text() : undefined
  } catch {
    return undefined
  }
}

// Adds a tunnel through the form; the form must offer the service's two regions.
export async function addTunnel(session, name, localAddr, location, shotPrefix) {
  await click(session, '[data-nav="tunnel_add"]')
  const nameInput = await session.waitFor('.tunnel-form #tunnel-name')
  const offered = await session.run(() =>
    [...document.querySelectorAll('#tunnel-location option')].map((o) => o.value),
  )
  assert.deepEqual(offered, ['ru', 'nl'])
  await click(session, `#tunnel-location option[value="${location}"]`)
  await nameInput.type(name)
  const local = await session.find('#local-addr')
  await local.clear()
  await local.type(localAddr)
  await shot(session, `${shotPrefix}-tunnel-form-${location}`)
  await click(session, '.tunnel-submit')
  await session.waitFor(card, 'the new tunnel on the list')
  assert.equal(await (await session.find(`${card} .tunnel-name`)).property('value'), name)
}

// The public address on the card once it shows the tunnel running. The card is drawn
// anew on every status event, so it is looked up on every try. (WebKit's WebDriver
// reads the address's rendered text as empty, hence its text content.)
export function runningAddress(session) {
  return until(async () => {
    const [remote] = await session.findAll(`${card}[data-status="running"] .tunnel-remote`)
    return remote && (await remote.property('textContent')).trim()
  }, 'the tunnel running with its public address')
}

export async function startTunnel(session) {
  await click(session, `${card} .tunnel-start`)
  return runningAddress(session)
}
