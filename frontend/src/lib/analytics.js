import { analyticsSettings } from './analytics-settings'

// The counter runs in a page of its own (made by the build, see tools/analytics.js) in a
// frame sandboxed without allow-same-origin: an opaque origin that cannot read this
// page's globals (the bridge token among them) nor reach its DOM, and that gets no token
// from the shell, which injects it into the top frame only. The frame is not told this
// page's address either.
export function startAnalytics(env = import.meta.env) {
  if (!analyticsSettings(env)) return null
  const frame = document.createElement('iframe')
  frame.setAttribute('sandbox', 'allow-scripts')
  frame.setAttribute('referrerpolicy', 'no-referrer')
  frame.setAttribute('aria-hidden', 'true')
  frame.setAttribute('tabindex', '-1')
  frame.title = 'analytics'
  frame.style.cssText = 'position:absolute;width:0;height:0;border:0;visibility:hidden'
  frame.src = '/analytics.html'
  document.body.appendChild(frame)
  return frame
}
