import { analyticsSettings } from './analytics-settings'

// The counter runs in a sandboxed frame without allow-same-origin: an opaque origin that
// cannot read this page's globals (the bridge token among them) nor reach its DOM, and
// that gets no token from the shell, which injects it into the top frame only.
export function counterMarkup({ id, scriptUrl, globalName }) {
  const options = JSON.stringify({
    clickmap: true,
    trackLinks: true,
    accurateTrackBounce: true,
    sessionRecording: true,
  })
  return (
    '<!doctype html><html><head><meta charset="utf-8"></head><body><script>' +
    `(function(w,n){w[n]=w[n]||function(){(w[n].a=w[n].a||[]).push(arguments)};` +
    `w[n].l=Date.now()})(window,${JSON.stringify(globalName)});` +
    `window[${JSON.stringify(globalName)}](${id},"init",${options});` +
    `</scr` +
    `ipt><script async src=${JSON.stringify(scriptUrl)}></scr` +
    `ipt></body></html>`
  )
}

export function startAnalytics(env = import.meta.env) {
  const settings = analyticsSettings(env)
  if (!settings) return null
  const frame = document.createElement('iframe')
  frame.setAttribute('sandbox', 'allow-scripts')
  frame.setAttribute('referrerpolicy', 'no-referrer')
  frame.setAttribute('aria-hidden', 'true')
  frame.setAttribute('tabindex', '-1')
  frame.title = 'analytics'
  frame.style.cssText = 'position:absolute;width:0;height:0;border:0;visibility:hidden'
  frame.srcdoc = counterMarkup(settings)
  document.body.appendChild(frame)
  return frame
}
