// Starts the static server and Debian's chromium once per test file and opens pages
// with the mock bridge installed.
import { after, afterEach, before } from 'node:test'
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { randomBytes } from 'node:crypto'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'
import { serveDirectory } from './server.mjs'
import { installMockBridge } from './mock-bridge.js'
import { defaultAnswers } from './fixtures.mjs'

const here = dirname(fileURLToPath(import.meta.url))
export const distDir = resolve(here, '..', 'dist')
export const shotDir = resolve(
  process.env.VORN_TEST_OUTPUT ?? resolve(here, '..', '..', 'test-output'),
  'frontend',
)
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium'

const flags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Nothing but loopback: names never resolve, so no lookup leaves the machine.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
]

export function useBrowser({ dist = () => distDir, ignoreHTTPSErrors = false } = {}) {
  const state = {}
  before(async () => {
    await mkdir(shotDir, { recursive: true })
    state.server = await serveDirectory(dist())
    state.profile = await mkdtemp(join(tmpdir(), 'vorn-e2e-'))
    // A persistent context is how Playwright takes a fresh --user-data-dir.
    state.context = await chromium.launchPersistentContext(state.profile, {
      executablePath: browserPath,
      headless: true,
      args: flags,
      viewport: { width: 768, height: 768 },
      locale: 'ru-RU',
      timezoneId: 'Europe/Moscow',
      permissions: ['clipboard-read', 'clipboard-write'],
      ignoreHTTPSErrors,
    })
  })
  after(async () => {
    await state.context?.close()
    await state.server?.close()
    if (state.profile) await rm(state.profile, { recursive: true, force: true })
  })

  // Every page runs under the page's Content-Security-Policy; anything it refuses is a
  // fault of the test that opened the page, unless that test asked for the refusal.
  let opened = []
  afterEach(() => {
    const refused = opened.filter((p) => !p.expectsRefusals).flatMap((p) => p.refusals)
    opened = []
    assert.deepEqual(refused, [], 'the page policy refused something')
  })

  // Opens `path` with the default answers overridden by `answers`.
  state.open = async (path = '/', answers = {}, { expectsRefusals = false } = {}) => {
    const page = await state.context.newPage()
    page.refusals = []
    page.expectsRefusals = expectsRefusals
    opened.push(page)
    page.on('pageerror', (err) => console.error('page error:', err.message))
    page.on('console', (msg) => {
      if (/Content Security Policy/i.test(msg.text())) {
        page.refusals.push({ url: msg.location().url, text: msg.text() })
      }
    })
    const token = randomBytes(16).toString('hex')
    await page.addInitScript(installMockBridge, { token, answers: { ...defaultAnswers(), ...answers } })
    await page.goto(state.server.url + path)
    return page
  }
  return state
}

export async function shot(page, name) {
  // Let transitions settle before the picture.
  await page.waitForTimeout(350)
  await page.screenshot({ path: join(shotDir, name + '.png') })
}

export function callsOf(page, key) {
  return page.evaluate((k) => window.__mock.callsOf(k), key)
}

export function emit(page, name, ...args) {
  return page.evaluate(([n, a]) => window.__mock.emit(n, ...a), [name, args])
}

export function setAnswer(page, key, answer) {
  return page.evaluate(([k, a]) => window.__mock.set(k, a), [key, answer])
}

export function release(page, key, answer) {
  return page.evaluate(([k, a]) => window.__mock.release(k, a), [key, answer])
}

// Waits until the mock has recorded `count` calls of `key` and returns their arguments.
export async function waitForCalls(page, key, count = 1) {
  await page.waitForFunction(([k, n]) => window.__mock.callsOf(k).length >= n, [key, count])
  return callsOf(page, key)
}

export async function notification(page) {
  const panel = page.locator('.notification')
  await panel.waitFor()
  return {
    type: await panel.getAttribute('data-type'),
    title: ((await panel.locator('.notification-title').textContent({ timeout: 100 }).catch(() => '')) ?? '').trim(),
    message: ((await panel.locator('.notification-message').textContent({ timeout: 100 }).catch(() => '')) ?? '').trim(),
  }
}

export function text(locator) {
  return locator.innerText().then((t) => t.replace(/\s+/g, ' ').trim())
}
