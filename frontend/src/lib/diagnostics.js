// The diagnostics report as plain text for the clipboard: one section per non-empty
// list (HTTP, TCP, DNS), then the user's and the application's identifiers.
const sections = [
  ['http', 'Доступность HTTP:'],
  ['tcp', 'Доступность TCP:'],
  ['dns', 'DNS:'],
]

export const sectionTitles = Object.fromEntries(sections)

function entryLine(kind, entry) {
  if (kind === 'dns') return `• ${entry.name}: ${entry.result}`
  if (entry.available) return `• ${entry.name}: OK [${entry.latency}]`
  return `• ${entry.name}: FAIL (${entry.error})`
}

export function nonEmptySections(report) {
  return sections
    .filter(([kind]) => Array.isArray(report?.[kind]) && report[kind].length > 0)
    .map(([kind, title]) => ({ kind, title, entries: report[kind] }))
}

export function reportText(report, user, settings) {
  const lines = []
  for (const { kind, title, entries } of nonEmptySections(report)) {
    lines.push(title)
    for (const entry of entries) lines.push(entryLine(kind, entry))
    lines.push('')
  }
  if (user) {
    lines.push(`User ID: ${user.id}`)
    if (user.team) lines.push(`Team ID: ${user.team.id}`)
    lines.push('')
  }
  if (settings) {
    lines.push(`Application version: ${settings.version}`)
    lines.push('')
  }
  return lines.join('\n')
}
