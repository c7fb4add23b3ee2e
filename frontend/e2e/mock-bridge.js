// Installed with addInitScript before the page's own scripts: a stand-in for the
// program's bridge. It answers calls from a table, records them, and lets the test
// change answers, hold a call until it is released, or make the bridge reject.
//
// Answer forms: {value}, {reject: "message"}, {hold: true} (pending until released).
export function installMockBridge({ token, answers }) {
  // Like the real shell: the top frame only.
  if (window.top !== window) return
  const table = { ...answers }
  const calls = []
  const held = []
  window.__vornBridgeToken = token
  window.__mock = {
    calls,
    set(key, answer) {
      table[key] = answer
    },
    callsOf(key) {
      return calls.filter((c) => c.object + '.' + c.method === key).map((c) => c.args)
    },
    release(key, answer) {
      for (let i = held.length - 1; i >= 0; i--) {
        if (held[i].key !== key) continue
        const [entry] = held.splice(i, 1)
        if (answer && 'reject' in answer) entry.reject(new Error(answer.reject))
        else entry.resolve(structuredClone(answer?.value ?? null))
      }
    },
    emit(name, ...args) {
      window.__vornEvents.emit(name, args)
    },
  }
  window.webkit = {
    messageHandlers: {
      vorn: {
        postMessage(message) {
          // The real shell refuses a message without the launch's token.
          if (!message || message.token !== token) return Promise.reject(new Error('invalid token'))
          const { object, method, args } = message
          const key = object + '.' + method
          calls.push({ object, method, args: structuredClone(args) })
          const answer = table[key]
          if (!answer) return Promise.reject(new Error('unknown method ' + key))
          if ('reject' in answer) return Promise.reject(new Error(answer.reject))
          if (answer.hold) return new Promise((resolve, reject) => held.push({ key, resolve, reject }))
          return Promise.resolve(structuredClone(answer.value ?? null))
        },
      },
    },
  }
}
