// The page's Content-Security-Policy is a <meta> in index.html, so it holds whatever
// serves the page. The build edits it where a setting needs more than the defaults (the
// counter's frame and image); the dev server lets its own live reload through.

const metaPattern = /<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)"\s*\/?>/i

// "a b; c d" -> Map {a => [b], c => [d]}, in order.
export function parsePolicy(text) {
  const policy = new Map()
  for (const part of text.split(';')) {
    const [name, ...sources] = part.trim().split(/\s+/).filter(Boolean)
    if (name && !policy.has(name.toLowerCase())) policy.set(name.toLowerCase(), sources)
  }
  return policy
}

export function serializePolicy(policy) {
  return [...policy].map(([name, sources]) => [name, ...sources].join(' ')).join('; ')
}

export function readPolicy(html) {
  const match = metaPattern.exec(html)
  return match ? parsePolicy(match[1]) : null
}

// Gives `directive` the `sources`, dropping a 'none' it had; a missing directive is
// added with just them.
export function allow(policy, directive, ...sources) {
  const current = (policy.get(directive) ?? []).filter((s) => s !== "'none'")
  for (const source of sources) if (!current.includes(source)) current.push(source)
  policy.set(directive, current)
  return policy
}

// Rewrites the policy of index.html with `edit`; the page without a policy is an error,
// not something to build quietly.
export function editPolicy(html, edit) {
  const match = metaPattern.exec(html)
  if (!match) throw new Error('index.html has no Content-Security-Policy meta element')
  const policy = parsePolicy(match[1])
  edit(policy)
  return html.replace(match[0], match[0].replace(match[1], serializePolicy(policy)))
}

export function devServerPolicy() {
  return {
    name: 'vorn-csp-dev-server',
    apply: 'serve',
    transformIndexHtml(html) {
      // Vite's client reloads over a socket and puts the styles in <style> elements.
      return editPolicy(html, (policy) => {
        allow(policy, 'connect-src', "'self'", 'ws:', 'wss:')
        allow(policy, 'style-src', "'unsafe-inline'")
      })
    },
  }
}
