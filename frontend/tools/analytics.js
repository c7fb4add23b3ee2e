import { analyticsSettings } from '../src/lib/analytics-settings.js'

// When the counter is configured, index.html gets the script-less fallback: an image
// request that reports the visit. It runs no code, so it needs no sandbox.
export function analyticsNoscript(env) {
  return {
    name: 'vorn-analytics-noscript',
    transformIndexHtml() {
      const settings = analyticsSettings(env)
      if (!settings) return []
      return [
        {
          tag: 'noscript',
          injectTo: 'body',
          children: [
            {
              tag: 'img',
              attrs: {
                src: settings.pixelUrl,
                alt: '',
                style: 'position:absolute;left:-9999px',
                referrerpolicy: 'no-referrer',
              },
            },
          ],
        },
      ]
    },
  }
}
