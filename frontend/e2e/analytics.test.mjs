// Builds the page with a counter configured and checks, in chromium and in WebKitGTK
// (the program's engine, over the program's scheme), that the counter's script runs in
// a page of its own, framed so that it can reach neither the token nor the bridge, and
// held to that page's policy. The "counter service" is an HTTPS server on loopback with
// a throwaway certificate.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { createServer } from 'node:https'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { useBrowser } from './harness.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '..')

// The stand-in counter reports what it could reach by loading an image.
const probe = (base) => `(function () {
  var r = {}
  try { r.parentToken = String(parent.__vornBridgeToken) } catch (e) { r.parentToken = 'blocked' }
  try { r.parentEvents = typeof parent.__vornEvents } catch (e) { r.parentEvents = 'blocked' }
  try { r.parentDom = String(parent.document.title) } catch (e) { r.parentDom = 'blocked' }
  r.ownToken = typeof window.__vornBridgeToken
  r.origin = String(self.origin)
  r.page = location.pathname
  r.referrer = document.referrer
  r.init = JSON.stringify(Array.prototype.slice.call(window.counter.a[0]))
  // The frame's own policy: code that is not a file of the frame or the counter's.
  window.__ran = 'no'
  var s = document.createElement('script')
  s.textContent = 'window.__ran = "inline"'
  document.head.appendChild(s)
  try { eval('window.__ran = "eval"') } catch (e) {}
  r.ran = window.__ran
  function report() { new Image().src = '${base}/report?' + new URLSearchParams(r) }
  // WebKit gives every frame the message handler; only the top frame has the token.
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorn
  if (!handler) { r.bridge = 'absent'; report(); return }
  Promise.resolve(handler.postMessage({ object: 'BindingsApp', method: 'FromTheCounter', args: [] })).then(
    function () { r.bridge = 'answered' },
    function (e) { r.bridge = 'refused: ' + e.message },
  ).then(report)
})()`

const expectedReport = (bridge) => ({
  parentToken: 'blocked',
  parentEvents: 'blocked',
  parentDom: 'blocked',
  ownToken: 'undefined',
  origin: 'null',
  page: '/analytics.html',
  referrer: '',
  init: JSON.stringify([
    12345678,
    'init',
    { clickmap: true, trackLinks: true, accurateTrackBounce: true, sessionRecording: true },
  ]),
  ran: 'no',
  bridge,
})

let work
let counter
let base
let onReport = () => {}

before(async () => {
  work = await mkdtemp(join(tmpdir(), 'vorn-analytics-'))
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', join(work, 'key.pem'), '-out', join(work, 'cert.pem'), '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
  ], { stdio: 'ignore' })
  counter = createServer(
    { key: await readFile(join(work, 'key.pem')), cert: await readFile(join(work, 'cert.pem')) },
    (req, res) => {
      const url = new URL(req.url, base)
      if (url.pathname === '/tag.js') {
        res.writeHead(200, { 'content-type': 'text/javascript' }).end(probe(base))
        return
      }
      if (url.pathname === '/report') onReport(Object.fromEntries(url.searchParams))
      res.writeHead(204).end()
    },
  )
  await new Promise((done) => counter.listen(0, '127.0.0.1', done))
  base = `https://127.0.0.1:${counter.address().port}`
  Object.assign(process.env, {
    VITE_ANALYTICS_ID: '12345678',
    VITE_ANALYTICS_SCRIPT: base + '/tag.js',
    VITE_ANALYTICS_PIXEL: base + '/watch/{id}',
  })
  await build({ root, logLevel: 'warn', build: { outDir: join(work, 'dist'), emptyOutDir: true } })
})
after(async () => {
  counter?.closeAllConnections()
  await new Promise((done) => (counter ? counter.close(done) : done()))
  await rm(work, { recursive: true, force: true })
})

const browser = useBrowser({ dist: () => join(work, 'dist'), ignoreHTTPSErrors: true })

describe('analytics counter', () => {
  it('runs in a page of its own, in an opaque-origin frame without the bridge', { timeout: 30000 }, async () => {
    const dist = join(work, 'dist')
    const html = await readFile(join(dist, 'index.html'), 'utf8')
    assert.ok(html.includes(`<noscript><img src="${base}/watch/12345678"`), 'the script-less fallback')
    const policy = /http-equiv="Content-Security-Policy"\s+content="([^"]*)"/.exec(html)[1]
    assert.match(policy, /frame-src 'self'(;|$)/)
    assert.match(policy, new RegExp(`img-src 'self' data: ${base}(;|$)`))
    assert.match(await readFile(join(dist, 'analytics.html'), 'utf8'), /<script src="\/analytics.js"><\/script>/)

    const reported = new Promise((done) => (onReport = done))
    const page = await browser.open('/', {}, { expectsRefusals: true })
    const report = await reported
    const frame = page.locator('iframe')
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts')
    assert.equal(await frame.getAttribute('src'), '/analytics.html')
    assert.deepEqual(report, expectedReport('absent'))
    // Only the probe's own attempts are refused: the page, the frame page and the
    // counter's script load under their policies.
    await page.locator('.top-bar').waitFor()
    assert.deepEqual(page.refusals.filter((r) => r.url !== base + '/tag.js'), [])
    await page.close()
  })

  it('runs the same way in WebKit, served as the program serves it', { timeout: 60000 }, async () => {
    const reported = new Promise((done) => (onReport = done))
    const runner = spawn('xvfb-run', ['-a', '/usr/bin/python3', join(here, 'webkit-page.py'), join(work, 'dist')], {
      stdio: ['pipe', 'pipe', 'inherit'],
    })
    const exited = new Promise((done) => runner.on('close', done))
    const lines = createInterface({ input: runner.stdout })[Symbol.asyncIterator]()
    const next = async () => {
      const { value, done } = await lines.next()
      assert.ok(!done, 'the WebKit runner ended early')
      return JSON.parse(value)
    }
    try {
      const page = await next()
      // WebKit tells the top document of refusals in the counter's frame too.
      const ofPage = (refusals) => refusals.filter((r) => r.source !== base + '/tag.js').map((r) => r.directive)
      assert.deepEqual(
        {
          ...page,
          font: page.font.split(',')[0],
          refusedWhileLoading: ofPage(page.refusedWhileLoading),
          refusedInjections: ofPage(page.refusedInjections),
        },
        {
          heading: 'Добро пожаловать в vorn',
          font: '"Inter Variable"',
          frames: [{ src: '/analytics.html', sandbox: 'allow-scripts' }],
          refusedWhileLoading: [],
          refusedInjections: ['script-src-elem', 'script-src-attr'],
          ran: [],
          notification: 'from the core',
          served: page.served,
        },
      )
      assert.deepEqual(await reported, expectedReport('refused: invalid token'))
      runner.stdin.end('done\n')
      const { calls, served } = await next()
      assert.ok(served.includes('/analytics.js'), 'the frame loaded its script: ' + served)
      // The page's calls carry the token; the counter's call reached the handler without it.
      assert.deepEqual(
        calls.filter((c) => !c.token),
        [{ method: 'FromTheCounter', token: false }],
      )
      assert.ok(calls.some((c) => c.method === 'GetCurrentUser' && c.token))
    } finally {
      runner.stdin.end()
      await exited
    }
  })
})
