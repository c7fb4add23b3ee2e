// The page's Content-Security-Policy: the built page carries it before any script and
// needs nothing inline, and in the browser it refuses code that did not come with the
// page. (Every other browser test fails on any refusal, so the screens are known to work
// under it.)
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { readFile, readdir } from 'node:fs/promises'
import { join } from 'node:path'
import { distDir, useBrowser } from './harness.mjs'

const browser = useBrowser()

function policyOf(html) {
  const meta = /<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)"/i.exec(html)
  assert.ok(meta, 'a policy meta element')
  return {
    at: meta.index,
    directives: Object.fromEntries(
      meta[1].split(';').map((d) => d.trim().split(/\s+/)).map(([name, ...sources]) => [name, sources]),
    ),
  }
}

describe('content security policy', () => {
  it('comes first in every built page, which has no inline code', async () => {
    const pages = (await readdir(distDir)).filter((f) => f.endsWith('.html'))
    assert.ok(pages.includes('index.html'))
    for (const file of pages) {
      const html = await readFile(join(distDir, file), 'utf8')
      const policy = policyOf(html)
      const firstLoad = html.search(/<(script|link|style)\b/i)
      assert.ok(firstLoad < 0 || policy.at < firstLoad, `${file}: the policy precedes what it governs`)
      for (const [, attributes, body] of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
        assert.match(attributes, /\ssrc=/, `${file}: every script is a file`)
        assert.equal(body.trim(), '', `${file}: no inline script`)
      }
      assert.doesNotMatch(html, /\son[a-z]+\s*=/i, `${file}: no inline event handler`)
      assert.doesNotMatch(html, /<style\b/i, `${file}: no inline style sheet`)
      const { directives } = policy
      assert.deepEqual(directives['default-src'], ["'none'"], file)
      assert.deepEqual(directives['object-src'], ["'none'"], file)
      assert.deepEqual(directives['base-uri'], ["'none'"], file)
      assert.ok(!directives['script-src'].some((s) => s.startsWith("'unsafe")), `${file}: ${directives['script-src']}`)
    }
    const main = policyOf(await readFile(join(distDir, 'index.html'), 'utf8')).directives
    assert.deepEqual(main['script-src'], ["'self'"])
    assert.deepEqual(main['style-src'], ["'self'"])
    // Pictures from the core arrive as data: URLs; only the counter's pixel may add an origin.
    assert.deepEqual(main['img-src'].slice(0, 2), ["'self'", 'data:'])
  })

  // Each case runs in the page; `ran` tells whether the injected code got to run.
  const injections = [
    [
      'an inline script',
      'script-src-elem',
      () => {
        const s = document.createElement('script')
        s.textContent = 'window.__ran = true'
        document.body.append(s)
      },
    ],
    [
      'an inline event handler',
      'script-src-attr',
      () => {
        const b = document.createElement('button')
        b.setAttribute('onclick', 'window.__ran = true')
        document.body.append(b)
        b.click()
      },
    ],
    [
      'eval',
      'script-src',
      () => {
        // Later, from the page's own event loop: the test's evaluation itself may eval.
        setTimeout(() => {
          try {
            eval('window.__ran = true')
          } catch {
            // refused: EvalError
          }
        })
      },
    ],
    [
      'a script from another origin',
      'script-src-elem',
      () => {
        const s = document.createElement('script')
        s.src = 'https://cdn.example.com/x.js'
        document.body.append(s)
      },
    ],
    [
      'a frame from another origin',
      'frame-src',
      () => {
        const f = document.createElement('iframe')
        f.src = 'https://example.com/'
        document.body.append(f)
      },
    ],
    [
      'an image from another origin',
      'img-src',
      () => {
        const i = document.createElement('img')
        i.src = 'https://example.com/avatar.png'
        document.body.append(i)
      },
    ],
    [
      'a plug-in object',
      'object-src',
      () => {
        const o = document.createElement('object')
        o.data = '/favicon.ico'
        o.type = 'application/x-shockwave-flash'
        document.body.append(o)
      },
    ],
  ]

  it('refuses code and content that did not come with the page', async () => {
    const page = await browser.open('/', {}, { expectsRefusals: true })
    await page.locator('.top-bar').waitFor()
    for (const [what, directive, inject] of injections) {
      await page.evaluate(() => {
        window.__ran = false
        window.__refused = new Promise((resolve) => {
          document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), { once: true })
          setTimeout(() => resolve('none'), 2000)
        })
      })
      // Playwright hands the function's text to the page, as an injection would arrive.
      await page.evaluate(inject)
      const seen = await page.evaluate(async () => ({ refused: await window.__refused, ran: window.__ran }))
      assert.deepEqual(seen, { refused: directive, ran: false }, what)
    }
    // The page still works.
    await page.locator('[data-nav="settings"]').click()
    await page.locator('.settings').waitFor()
    await page.close()
  })
})
