// What the window's end-to-end tests share: the paths CTest hands over, a throwaway
// environment for the program, screenshots, the stand-in service and a local web app.
import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import http from 'node:http'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { WebDriver } from './webdriver.mjs'

export const program = need('VORN_DESKTOP_BIN')
const outputDir = path.join(need('VORN_TEST_OUTPUT'), 'app')
mkdirSync(outputDir, { recursive: true })

function need(name) {
  const value = process.env[name]
  if (!value) throw new Error(`${name} is not set (the tests run through CTest)`)
  return value
}

export function standinBinary() {
  return need('VORN_STANDIN_BIN')
}

// Clean-up steps of a test, run last-in first-out when it ends (the session before the
// driver before the folder), each whatever the others did.
export function cleanups(t) {
  const steps = []
  t.after(async () => {
    for (const step of steps.reverse()) {
      try {
        await step()
      } catch (err) {
        console.error('clean-up failed:', err)
      }
    }
  })
  return { defer: (step) => steps.push(step) }
}

export function tempDir(scope) {
  const dir = mkdtempSync(path.join(tmpdir(), 'vorn-e2e-'))
  scope.defer(() => rmSync(dir, { recursive: true, force: true }))
  return dir
}

// A WebKitWebDriver whose browsers (the program) keep their state in `dir` and reach no
// real keyring: with no session bus the program keeps its session in the state database.
export async function startDriver(scope, name, dir, extraEnv = {}) {
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: path.join(dir, 'config'),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(dir, 'no-bus')}`,
    NO_AT_BRIDGE: '1',
    ...extraEnv,
  }
  const driver = await WebDriver.start({ env })
  scope.defer(async () => {
    await driver.stop()
    writeFileSync(path.join(outputDir, `${name}.log`), driver.log())
  })
  return driver
}

// WebKit's screenshot is the last frame drawn, which may predate the latest changes to
// the page: wait for two more frames first.
export async function shot(session, name) {
  await session.run(
    () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
  )
  await session.screenshot(path.join(outputDir, `${name}.png`))
}

// The stand-in service, ended with the test (and with this process: it exits when its
// standard input closes).
export async function startStandin(scope, name, dir, { seed, flags = [] } = {}) {
  const args = ['--listen', '127.0.0.1:0', '--exit-with-stdin', ...flags]
  if (seed) {
    const file = path.join(dir, 'seed.json')
    writeFileSync(file, JSON.stringify(seed))
    args.push('--seed', file)
  }
  const child = spawn(standinBinary(), args, { stdio: ['pipe', 'pipe', 'pipe'] })
  const log = []
  child.stderr.setEncoding('utf8')
  child.stderr.on('data', (chunk) => log.push(chunk))
  const exited = once(child, 'exit')
  scope.defer(async () => {
    child.stdin.end()
    if (child.exitCode === null && child.signalCode === null) await exited
    writeFileSync(path.join(outputDir, `${name}.log`), log.join(''))
  })
  const [line] = await Promise.race([
    once(createInterface({ input: child.stdout }), 'line'),
    exited.then(([code]) => {
      throw new Error(`stand-in exited with ${code}: ${log.join('')}`)
    }),
  ])
  if (!line.startsWith('listening ')) throw new Error(`stand-in said: ${line}`)
  const base = line.slice('listening '.length)
  return {
    base,
    async control(method, route, body) {
      const res = await fetch(`${base}/control/${route}`, {
        method,
        headers: body ? { 'content-type': 'application/json' } : {},
        body: body ? JSON.stringify(body) : undefined,
      })
      if (!res.ok) throw new Error(`control ${method} ${route}: ${res.status} ${await res.text()}`)
      return res.json()
    },
  }
}

// A web app on loopback that answers every request with `body`.
// A local web app answering `body`; "/download" instead streams 64 KiB every 100 ms for
// six seconds, long enough for the window to show a rate.
export async function startWebApp(scope, body) {
  const server = http.createServer((req, res) => {
    if (req.url === '/download') {
      res.writeHead(200, { 'content-type': 'application/octet-stream' })
      let chunks = 0
      const timer = setInterval(() => {
        res.write(Buffer.alloc(64 * 1024, 0x61))
        if (++chunks >= 60) {
          clearInterval(timer)
          res.end()
        }
      }, 100)
      res.on('close', () => clearInterval(timer))
      return
    }
    res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8' })
    res.end(body)
  })
  server.listen(0, '127.0.0.1')
  await once(server, 'listening')
  scope.defer(() => {
    server.closeAllConnections()
    return new Promise((resolve) => server.close(resolve))
  })
  return server.address().port
}
