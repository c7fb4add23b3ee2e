// Builds the page with a counter configured and checks, in the browser, that the
// counter's script runs in a frame that can reach neither the token nor the bridge.
// The "counter service" is an HTTPS server on loopback with a throwaway certificate.
import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createServer } from 'node:https'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { useBrowser } from './harness.mjs'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')

// The stand-in counter reports what it could reach by loading an image.
const probe = (base) => `(function () {
  var r = {}
  try { r.parentToken = String(parent.__vornBridgeToken) } catch (e) { r.parentToken = 'blocked' }
  try { r.parentEvents = typeof parent.__vornEvents } catch (e) { r.parentEvents = 'blocked' }
  r.ownToken = typeof window.__vornBridgeToken
  r.webkit = typeof window.webkit
  r.origin = String(self.origin)
  r.init = JSON.stringify(Array.prototype.slice.call(window.counter.a[0]))
  new Image().src = '${base}/report?' + new URLSearchParams(r)
})()`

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
  it('runs in an opaque-origin frame without the bridge', { timeout: 30000 }, async () => {
    const html = await readFile(join(work, 'dist', 'index.html'), 'utf8')
    assert.ok(html.includes(`<noscript><img src="${base}/watch/12345678"`), 'the script-less fallback')

    const reported = new Promise((done) => (onReport = done))
    const page = await browser.open('/')
    const report = await reported
    assert.equal(await page.locator('iframe').getAttribute('sandbox'), 'allow-scripts')
    assert.deepEqual(report, {
      parentToken: 'blocked',
      parentEvents: 'blocked',
      ownToken: 'undefined',
      webkit: 'undefined',
      origin: 'null',
      init: JSON.stringify([
        12345678,
        'init',
        { clickmap: true, trackLinks: true, accurateTrackBounce: true, sessionRecording: true },
      ]),
    })
    await page.close()
  })
})
