// Addresses and texts that differ between deployments; set them at build time through
// Vite's environment (VITE_* variables, e.g. in frontend/.env.local).
const env = import.meta.env

function trimSlash(text) {
  return String(text).replace(/\/+$/, '')
}

export const portalUrl = trimSlash(env.VITE_PORTAL_URL || 'https://my.vorn.example')
export const siteUrl = trimSlash(env.VITE_SITE_URL || 'https://vorn.example')
export const communityUrl = env.VITE_COMMUNITY_URL || 'https://community.vorn.example/join'
export const supportEmail = env.VITE_SUPPORT_EMAIL || 'support@vorn.example'
export const apiKeyPrefix = env.VITE_API_KEY_PREFIX || 'vorn_'
export const tunnelDomain = env.VITE_TUNNEL_DOMAIN || 'vorn.example'

export const portalHost = (() => {
  try {
    return new URL(portalUrl).host
  } catch {
    return portalUrl
  }
})()

export const links = {
  portal: portalUrl,
  apiKeys: portalUrl + '/api_keys',
  subscription: portalUrl + '/subscription',
  tunnels: portalUrl + '/tunnels',
  tcpPorts: portalUrl + '/tcp_ports',
  domains: portalUrl + '/domains',
  docs: siteUrl + '/docs/',
  news: siteUrl + '/blog/',
  pricing: siteUrl + '/#pricing',
  gettingStarted: siteUrl + '/docs/getting-started/',
  tunnelDocs: siteUrl + '/docs/tunnels/',
  community: communityUrl,
  support: 'mailto:' + supportEmail,
}

export const apiKeyPlaceholder = apiKeyPrefix + '*'.repeat(32)
export const domainPlaceholder = 'my-app.' + tunnelDomain
