// Build-time settings of the web-analytics counter. The counter is off unless an id is
// configured; values that could break out of the markup they are written into turn it
// off instead of being escaped.
const identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/

function httpsUrl(text) {
  try {
    const url = new URL(text)
    return url.protocol === 'https:' ? url.href : null
  } catch {
    return null
  }
}

export function analyticsSettings(env) {
  const id = String(env.VITE_ANALYTICS_ID ?? '').trim()
  if (!/^[0-9]{1,20}$/.test(id)) return null
  const scriptUrl = httpsUrl(String(env.VITE_ANALYTICS_SCRIPT ?? '').trim())
  if (!scriptUrl) return null
  const globalName = String(env.VITE_ANALYTICS_GLOBAL || 'counter').trim()
  if (!identifier.test(globalName)) return null
  const pixelTemplate = String(env.VITE_ANALYTICS_PIXEL ?? '').trim()
  const pixelUrl = pixelTemplate ? httpsUrl(pixelTemplate.replaceAll('{id}', id)) : null
  return { id, scriptUrl, globalName, pixelUrl }
}
