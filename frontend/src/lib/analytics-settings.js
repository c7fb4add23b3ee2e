// Build-time settings of the web-analytics counter. The counter is off unless an id is
// configured; values that could break out of the code, markup or policy they are written
// into turn it off instead of being escaped.
const identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/
// A host name or an IP address: nothing that could end a policy directive or a quoted
// attribute (a URL host may hold ";", "'" and ",").
const plainHost = /^([a-z0-9-]+\.)*[a-z0-9-]+$|^\[[0-9a-f:.]+\]$/i

function httpsUrl(text) {
  try {
    const url = new URL(text)
    return url.protocol === 'https:' && plainHost.test(url.hostname) ? url : null
  } catch {
    return null
  }
}

export function analyticsSettings(env) {
  const id = String(env.VITE_ANALYTICS_ID ?? '').trim()
  // Written into the counter's code as a number: at most 15 digits stay exact.
  if (!/^[0-9]{1,15}$/.test(id)) return null
  const script = httpsUrl(String(env.VITE_ANALYTICS_SCRIPT ?? '').trim())
  if (!script) return null
  const globalName = String(env.VITE_ANALYTICS_GLOBAL || 'counter').trim()
  if (!identifier.test(globalName)) return null
  const pixelTemplate = String(env.VITE_ANALYTICS_PIXEL ?? '').trim()
  const pixel = pixelTemplate ? httpsUrl(pixelTemplate.replaceAll('{id}', id)) : null
  return {
    id,
    scriptUrl: script.href,
    origin: script.origin,
    globalName,
    pixelUrl: pixel?.href ?? null,
    pixelOrigin: pixel?.origin ?? null,
  }
}
