// A small W3C WebDriver client over fetch, enough to drive the program's window through
// WebKit's WebDriver (WebKitWebDriver): sessions, scripts in the page's own world,
// elements, frames and screenshots.
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { readFileSync, readdirSync, readlinkSync, writeFileSync } from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import { setTimeout as sleep } from 'node:timers/promises'

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'

export class WebDriverError extends Error {
  constructor(command, status, value) {
    super(`${command}: ${value?.error ?? status} ${value?.message ?? ''}`.trim())
    this.error = value?.error
  }
}

// Polls `probe` until it returns a truthy value and returns that value. The limit only
// keeps a broken run from hanging; nothing is measured against it.
export async function until(probe, what, { limit = 60_000, every = 200 } = {}) {
  const end = Date.now() + limit
  let last
  for (;;) {
    try {
      const value = await probe()
      if (value) return value
    } catch (err) {
      last = err
    }
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}${last ? `: ${last.message}` : ''}`)
    await sleep(every)
  }
}

export async function freePort() {
  const server = net.createServer()
  server.listen(0, '127.0.0.1')
  await once(server, 'listening')
  const { port } = server.address()
  server.close()
  await once(server, 'close')
  return port
}

// The WebKitWebDriver process. The browsers it starts inherit its environment, which is
// the only way to give the program its own (a throwaway XDG_CONFIG_HOME, VORN_ADDR).
export class WebDriver {
  static async start({ env = process.env, binary = 'WebKitWebDriver', log } = {}) {
    const port = await freePort()
    const child = spawn(binary, [`--port=${port}`, '--host=127.0.0.1'], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    const output = []
    for (const stream of [child.stdout, child.stderr]) {
      stream.setEncoding('utf8')
      stream.on('data', (chunk) => {
        output.push(chunk)
        log?.(chunk)
      })
    }
    const exited = once(child, 'exit')
    // A run that is cut short (a failed assertion outside the clean-up, CTest's timeout)
    // must not leave the driver and its program behind.
    const killChild = () => {
      for (const pid of childrenOf(child.pid)) {
        try {
          process.kill(pid, 'SIGKILL')
        } catch {
          // gone meanwhile
        }
      }
      child.kill('SIGKILL')
    }
    process.once('exit', killChild)
    for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
      process.once(signal, () => {
        killChild()
        process.exit(128 + os.constants.signals[signal])
      })
    }
    exited.then(() => process.off('exit', killChild))
    const driver = new WebDriver(child, `http://127.0.0.1:${port}`, output)
    await until(async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${output.join('')}`)
      const res = await fetch(`${driver.base}/status`)
      return (await res.json()).value?.ready
    }, 'WebKitWebDriver to listen', { limit: 30_000 })
    driver.exited = exited
    return driver
  }

  constructor(child, base, output) {
    this.child = child
    this.base = base
    this.output = output
  }

  // Everything the driver and the browsers it started wrote so far.
  log() {
    return this.output.join('')
  }

  async newSession(binary, args = ['--automation']) {
    const value = await request(this.base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    })
    return new Session(this, value.sessionId, value.capabilities, binary)
  }

  // The processes the driver started from `binary`; the program under test is found here
  // to be killed without its stop hook.
  childrenRunning(binary) {
    return this.children().filter((pid) => {
      try {
        return readlinkSync(`/proc/${pid}/exe`) === binary
      } catch {
        return false // gone meanwhile
      }
    })
  }

  // Every process the driver started and that still runs.
  children() {
    return childrenOf(this.child.pid)
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM')
      await this.exited
    }
  }
}

function childrenOf(parent) {
  try {
    return readdirSync(`/proc/${parent}/task`).flatMap((task) =>
      readFileSync(`/proc/${parent}/task/${task}/children`, 'utf8')
        .split(' ')
        .filter(Boolean)
        .map(Number),
    )
  } catch {
    return [] // the parent is gone
  }
}

async function request(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  let parsed
  try {
    parsed = JSON.parse(text)
  } catch {
    throw new WebDriverError(`${method} ${path}`, res.status, { message: text })
  }
  if (!res.ok) throw new WebDriverError(`${method} ${path}`, res.status, parsed.value)
  return parsed.value
}

export class Session {
  constructor(driver, id, capabilities, binary) {
    this.driver = driver
    this.id = id
    this.capabilities = capabilities
    this.binary = binary
  }

  command(method, path, body) {
    return request(this.driver.base, method, `/session/${this.id}${path}`, body)
  }

  // Runs `fn` in the current frame with `args`; element references in either direction
  // become Element objects and back. A returned promise is awaited by the driver.
  async run(fn, ...args) {
    const script = `return (${fn}).apply(null, arguments)`
    const value = await this.command('POST', '/execute/sync', { script, args: args.map(toWire) })
    return fromWire(this, value)
  }

  url() {
    return this.command('GET', '/url')
  }
  navigate(url) {
    return this.command('POST', '/url', { url })
  }
  refresh() {
    return this.command('POST', '/refresh', {})
  }

  async find(css) {
    return new Element(this, await this.command('POST', '/element', { using: 'css selector', value: css }))
  }
  async findAll(css) {
    const list = await this.command('POST', '/elements', { using: 'css selector', value: css })
    return list.map((ref) => new Element(this, ref))
  }
  async findXPath(xpath) {
    return new Element(this, await this.command('POST', '/element', { using: 'xpath', value: xpath }))
  }
  // The element once it is in the page.
  waitFor(css, what = css) {
    return until(() => this.findAll(css).then((list) => list[0]), what)
  }
  waitForXPath(xpath, what = xpath) {
    return until(
      () =>
        this.command('POST', '/elements', { using: 'xpath', value: xpath }).then(
          (list) => list[0] && new Element(this, list[0]),
        ),
      what,
    )
  }
  waitGone(css, what = `${css} to go`) {
    return until(() => this.findAll(css).then((list) => list.length === 0), what)
  }

  switchToFrame(element) {
    return this.command('POST', '/frame', { id: element ? toWire(element) : null })
  }

  async screenshot(file) {
    writeFileSync(file, Buffer.from(await this.command('GET', '/screenshot'), 'base64'))
  }

  // Ends the session; the driver closes the window and the program ends.
  async delete() {
    await this.command('DELETE', '')
    await until(() => this.driver.childrenRunning(this.binary).length === 0, 'the program to end')
  }
}

export class Element {
  constructor(session, ref) {
    this.session = session
    this.id = ref[ELEMENT]
  }
  command(method, path, body) {
    return this.session.command(method, `/element/${this.id}${path}`, body)
  }
  click() {
    return this.command('POST', '/click', {})
  }
  clear() {
    return this.command('POST', '/clear', {})
  }
  type(text) {
    return this.command('POST', '/value', { text })
  }
  text() {
    return this.command('GET', '/text')
  }
  attribute(name) {
    return this.command('GET', `/attribute/${name}`)
  }
  property(name) {
    return this.command('GET', `/property/${name}`)
  }
}

export const Keys = { ENTER: '\uE007' }

function toWire(value) {
  if (value instanceof Element) return { [ELEMENT]: value.id }
  if (Array.isArray(value)) return value.map(toWire)
  return value
}

function fromWire(session, value) {
  if (Array.isArray(value)) return value.map((v) => fromWire(session, v))
  if (value && typeof value === 'object') {
    if (ELEMENT in value) return new Element(session, value)
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fromWire(session, v)]))
  }
  return value
}
