import { defineStore } from 'pinia'
import { on } from '../bridge'

// The run state of each tunnel as the page last learned it, from "TunnelStatus" events
// and from its own start and stop calls. The core stores a tunnel's state only when it
// connects, fails or stops: "connecting" and "reconnecting" exist in events alone, so a
// reloaded list (or the list screen made anew on every visit) would show Play on a
// tunnel whose runner is still trying, and a second start would give it a second runner.
// Kept for the life of the page, outside any screen.
export const useTunnelRunStore = defineStore('tunnelRun', {
  state: () => ({
    // tunnel id -> {status, remote_addr, last_error}
    states: {},
    // tunnel id -> number of "TunnelStatus" events seen for it
    events: {},
  }),
  actions: {
    record(event) {
      if (!event || event.tunnel_id == null) return
      const id = event.tunnel_id
      this.states[id] = {
        status: String(event.status ?? ''),
        remote_addr: event.remote_addr ?? '',
        last_error: event.last_error ?? '',
      }
      this.events[id] = (this.events[id] ?? 0) + 1
    },
    // Taken before StartTunnel: the runner may report (fail at once, say) before the
    // call returns, and its word must not be overwritten by "connecting".
    mark(id) {
      return this.events[id] ?? 0
    },
    started(id, mark) {
      if (this.mark(id) !== mark) return
      this.states[id] = { status: 'connecting', remote_addr: '', last_error: '' }
    },
    stopped(id) {
      this.states[id] = { status: 'stopped', remote_addr: '', last_error: '' }
    },
    // A deleted tunnel's id may be given to a new one.
    keepOnly(ids) {
      const kept = new Set(ids.map(String))
      for (const id of Object.keys(this.states)) if (!kept.has(id)) delete this.states[id]
    },
  },
})

// The tunnel view with the run state the page knows of, which is newer than the stored one.
export function withRunState(tunnel, state) {
  return state ? { ...tunnel, ...state } : tunnel
}

// Subscribed once for the life of the page, before any screen. Returns the unsubscriber.
export function installTunnelEvents() {
  const runs = useTunnelRunStore()
  const offs = [
    on('TunnelStatus', (event) => runs.record(event)),
    // Another user's tunnels may reuse the ids.
    on('UserLogout', () => runs.$reset()),
  ]
  return () => offs.forEach((off) => off())
}
