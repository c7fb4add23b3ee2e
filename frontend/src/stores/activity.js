import { defineStore } from 'pinia'
import { call, on } from '../bridge'
import { pushSample } from '../lib/activity'

// What goes through each running tunnel, from "TunnelActivity" events and, for the
// first paint of a card, from GetTunnelActivity. The core sends only when the figures
// change, so the last record holds until the next. Kept for the life of the page.
export const useTunnelActivityStore = defineStore('tunnelActivity', {
  state: () => ({
    // tunnel id -> the last record
    figures: {},
    // tunnel id -> [{at, rate}] of the last minute, for the sparkline
    history: {},
  }),
  actions: {
    record(event, at = Date.now()) {
      if (!event || event.tunnel_id == null) return
      const id = event.tunnel_id
      this.figures[id] = { ...event }
      const rate = (Number(event.rate_in) || 0) + (Number(event.rate_out) || 0)
      this.history[id] = pushSample(this.history[id] ?? [], at, rate)
    },
    // The figures are a decoration of the card: a core that cannot give them (or a call
    // that fails) leaves the card without them, not with an error.
    async load(id) {
      try {
        const res = await call('BindingsTunnel', 'GetTunnelActivity', { tunnel_id: id })
        // An event that arrived meanwhile is newer.
        if (res?.success && res.data && !this.figures[id]) this.record({ ...res.data, tunnel_id: id })
      } catch {
        // nothing to show
      }
    },
    // A new run counts from nothing.
    forget(id) {
      delete this.figures[id]
      delete this.history[id]
    },
  },
})

// Subscribed once for the life of the page, with the run states. Returns the unsubscriber.
export function installActivityEvents() {
  const activity = useTunnelActivityStore()
  const offs = [
    on('TunnelActivity', (event) => activity.record(event)),
    on('TunnelStatus', (event) => {
      if (event?.tunnel_id != null && event.status !== 'running') activity.forget(event.tunnel_id)
    }),
    on('UserLogout', () => activity.$reset()),
  ]
  return () => offs.forEach((off) => off())
}
