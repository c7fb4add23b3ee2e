import { analyticsSettings } from '../src/lib/analytics-settings.js'

// When the counter is configured, index.html gets the script-less fallback: an image
// request that reports the visit. It runs no code, so it needs no sandbox.
export function analyticsNoscript(env) {
  return {
    name: 'vorn-analytics-noscript',
    transformIndexHtml(html) {
      const settings = analyticsSettings(env)
      if (!settings?.pixelUrl) return html
      // A parsed https URL has its quotes and angle brackets percent-encoded.
      const image =
        `<noscript><img src="${settings.pixelUrl}" alt="" referrerpolicy="no-referrer" ` +
        `style="position:absolute;left:-9999px"></noscript>`
      return html.replace('</body>', `  ${image}\n  </body>`)
    },
  }
}
