// The page's only way to the core: bound-method calls through the web view's script
// message handler, and named events that the shell raises with window.__vornEvents.emit.
// The message format is described in docs/bridge.md.

const listeners = new Map()

function emit(name, args) {
  const list = listeners.get(String(name))
  if (!list) return
  const values = Array.isArray(args) ? args : [args]
  for (const listener of [...list]) {
    try {
      listener(...values)
    } catch (err) {
      console.error(`listener of "${name}" failed`, err)
    }
  }
}

if (typeof window !== 'undefined' && !window.__vornEvents) {
  Object.defineProperty(window, '__vornEvents', {
    value: Object.freeze({ emit }),
    writable: false,
    configurable: false,
  })
}

export function on(event, listener) {
  if (!listeners.has(event)) listeners.set(event, new Set())
  listeners.get(event).add(listener)
  return () => listeners.get(event)?.delete(listener)
}

// Resolves with the method's result (the {success, error, data} envelope; null for
// OpenURL). Rejects only when the bridge itself fails, or when there is no bridge.
export function call(object, method, ...args) {
  const handler = window.webkit?.messageHandlers?.vorn
  if (!handler) return Promise.reject(new Error('the application bridge is not available'))
  try {
    return Promise.resolve(
      handler.postMessage({ token: window.__vornBridgeToken, object, method, args }),
    )
  } catch (err) {
    return Promise.reject(err instanceof Error ? err : new Error(String(err)))
  }
}
