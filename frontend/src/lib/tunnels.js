export const regionLabels = {
  ru: 'ru – Россия',
  nl: 'nl – Нидерланды',
}

export function regionLabel(code) {
  return regionLabels[code] ?? ''
}

export const protocolChoices = [
  {
    value: 'http',
    title: 'HTTP',
    description: 'Предоставить доступ к сайту, API, GraphQL, Websocket-серверу',
    icon: 'devicon-html5-plain',
  },
  {
    value: 'tcp',
    title: 'TCP',
    description: 'Предоставить доступ к базе данных, SSH, RDP, игровому серверу',
    icon: 'devicon-bash-plain',
  },
]

export const tunnelIcons = [
  'akka', 'anaconda', 'antdesign', 'apache', 'apacheairflow', 'apachekafka', 'argocd',
  'azuresqldatabase', 'bash', 'cakephp', 'cassandra', 'clojure', 'codeigniter', 'consul',
  'cplusplus', 'csharp', 'css3', 'django', 'drupal', 'elixir', 'envoy',
  'erlang', 'fastapi', 'flask', 'github', 'gitlab', 'go', 'grafana',
  'grpc', 'html5', 'java', 'javascript', 'json', 'kotlin', 'laravel',
  'lua', 'mariadb', 'mysql', 'nginx', 'nodejs', 'nuxtjs', 'perl',
  'phalcon', 'php', 'postgresql', 'python', 'r', 'rabbitmq', 'react',
  'redis', 'ruby', 'scala', 'vite', 'vuejs', 'yii', 'zend',
].map((name) => `devicon-${name}-plain`)

// Whether a tunnel's public address (it comes from the service) may be opened in the
// browser: http and https only. The core checks again (BindingsApp.OpenTunnelURL).
export function isWebAddress(text) {
  try {
    const url = new URL(text)
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== ''
  } catch {
    return false
  }
}

export function defaultIcon(protocol) {
  return protocol === 'tcp' ? 'devicon-bash-plain' : 'devicon-html5-plain'
}

// Applies a "TunnelStatus" event to the list. Returns the new list, or the same list
// when the event is for a tunnel that is not in it.
export function applyTunnelStatus(tunnels, event) {
  if (!Array.isArray(tunnels) || tunnels.length === 0 || !event) return tunnels
  const index = tunnels.findIndex((t) => t.id === event.tunnel_id)
  if (index < 0) return tunnels
  const next = tunnels.slice()
  next[index] = {
    ...tunnels[index],
    remote_addr: event.remote_addr,
    last_error: event.last_error,
    status: event.status,
  }
  return next
}

// Statuses in which the core has a runner for the tunnel: connected, or still trying to
// connect. Such a tunnel offers Stop; starting it again would add a second runner.
const activeStatuses = new Set(['running', 'connecting', 'reconnecting'])

export function isActive(status) {
  return activeStatuses.has(status)
}
