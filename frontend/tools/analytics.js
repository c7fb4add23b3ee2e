import { analyticsSettings } from '../src/lib/analytics-settings.js'
import { allow, editPolicy } from './csp.js'

// The counter runs in a page of its own, /analytics.html, which the main page loads in a
// frame sandboxed without allow-same-origin (see src/lib/analytics.js). The page and its
// script are made here from the build settings: the main page's policy allows no inline
// script, and a frame given its content inline would inherit that policy.
export const framePath = '/analytics.html'
export const frameScriptPath = '/analytics.js'

// The address the program serves the page from (docs/bridge.md).
export const programPage = 'vorn://app'

// Only the frame's own script and the counter's origin: the counter may load its code
// and report from there, and nothing else. The frame's origin is opaque, and WebKit
// matches 'self' against that, not against the address: the program's copy of the
// script is named in full. ('self' serves a browser, which matches the address.)
export function framePolicy({ origin }) {
  return [
    "default-src 'none'",
    `script-src 'self' ${programPage}${frameScriptPath} ${origin}`,
    `connect-src ${origin}`,
    `img-src ${origin}`,
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ')
}

export function framePage(settings) {
  return `<!doctype html>
<html>
  <head>
    <meta charset="utf-8" />
    <meta http-equiv="Content-Security-Policy" content="${framePolicy(settings)}" />
    <title>analytics</title>
    <script src="${frameScriptPath}"></script>
  </head>
  <body></body>
</html>
`
}

// The counter's usual loader: a queue that records calls until its script has loaded.
export function frameScript({ id, scriptUrl, globalName }) {
  const name = JSON.stringify(globalName)
  const options = JSON.stringify({
    clickmap: true,
    trackLinks: true,
    accurateTrackBounce: true,
    sessionRecording: true,
  })
  return `(function (w, n) {
  w[n] = w[n] || function () { (w[n].a = w[n].a || []).push(arguments) }
  w[n].l = Date.now()
  w[n](${id}, "init", ${options})
  var script = document.createElement("script")
  script.async = true
  script.src = ${JSON.stringify(scriptUrl)}
  document.head.appendChild(script)
})(window, ${name})
`
}

export function analyticsCounter(env) {
  const settings = analyticsSettings(env)
  const files = {}
  if (settings) {
    files[framePath] = ['text/html; charset=utf-8', framePage(settings)]
    files[frameScriptPath] = ['text/javascript; charset=utf-8', frameScript(settings)]
  }
  return {
    name: 'vorn-analytics',
    transformIndexHtml(html) {
      if (!settings) return html
      html = editPolicy(html, (policy) => {
        allow(policy, 'frame-src', "'self'")
        if (settings.pixelUrl) allow(policy, 'img-src', settings.pixelOrigin)
      })
      if (!settings.pixelUrl) return html
      // The script-less fallback: an image request that reports the visit. A parsed
      // https URL has its quotes and angle brackets percent-encoded.
      const image =
        `<noscript><img src="${settings.pixelUrl.replaceAll('&', '&amp;')}" alt="" width="1" height="1" ` +
        `hidden referrerpolicy="no-referrer"></noscript>`
      return html.replace('</body>', `  ${image}\n  </body>`)
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const file = files[req.url?.split('?')[0]]
        if (!file) return next()
        res.setHeader('content-type', file[0])
        res.end(file[1])
      })
    },
    generateBundle() {
      for (const [path, [, source]] of Object.entries(files)) {
        this.emitFile({ type: 'asset', fileName: path.slice(1), source })
      }
    },
  }
}
