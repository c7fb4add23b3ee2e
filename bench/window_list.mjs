// The window with a list of N tunnels: signs in to the stand-in service and adds the
// tunnels through WebKit's WebDriver, closes that window, then starts the program as a
// user does (the saved key signs it in) and prints the time from launch to the page
// drawn and, after the list has settled, the proportional set size (PSS) of the program
// and of each of its web processes.
// Usage (from the work tree, after a build):
//   xvfb-run -a -s "-screen 0 1024x1024x24" node bench/window_list.mjs [N] [SETTLE_SECONDS]
// A figure, not a test: it asserts nothing.
import { execFileSync, spawn } from 'node:child_process'
import { once } from 'node:events'
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { fileURLToPath } from 'node:url'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const count = Number(process.argv[2] ?? 20)
const settle = Number(process.argv[3] ?? 6)
const work = mkdtempSync(path.join(tmpdir(), 'vorn-bench-'))
process.env.VORN_DESKTOP_BIN ??= path.join(root, 'build/src/app/vorn-desktop')
process.env.VORN_STANDIN_BIN ??= path.join(root, 'build/testing/standin/vorn-standin')
process.env.VORN_TEST_OUTPUT = work // screenshots of the sign-in land here and go with it

const { program, startDriver, startStandin } = await import('../tests/app/e2e/harness.mjs')
const { card, signInWithApiKey } = await import('../tests/app/e2e/actions.mjs')
const { until } = await import('../tests/app/e2e/webdriver.mjs')

const steps = []
const scope = { defer: (step) => steps.push(step) }
async function unwind(list) {
  for (const step of list.splice(0).reverse()) await step().catch((err) => console.error('clean-up failed:', err))
}
try {
  const standin = await startStandin(scope, 'bench-standin', work, {
    seed: { nodes: [{ location: 'ru' }, { location: 'nl' }] },
    flags: ['--api-key', 'bench-key'],
  })
  const env = { VORN_ADDR: standin.base }
  const added = await addTunnels(env)

  // The program as a user starts it, in the same folder and without a keyring.
  const programEnv = {
    ...process.env,
    ...env,
    XDG_CONFIG_HOME: path.join(work, 'config'),
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(work, 'no-bus')}`,
    NO_AT_BRIDGE: '1',
  }
  const start = performance.now()
  const child = spawn(program, [], { env: programEnv, stdio: 'ignore' })
  const exited = once(child, 'exit')
  scope.defer(async () => {
    child.kill('SIGTERM')
    await exited
  })
  const win = await until(() => xdotool('search', '--onlyvisible', '--name', '^Vorn Desktop$'), 'the window', {
    every: 20,
  })
  // Drawn once the window shows more than the empty view's one colour.
  await until(() => Number(run('import', '-window', win, '-format', '%k', 'info:')) > 2, 'the page drawn', {
    every: 20,
  })
  const drawn = performance.now()
  await sleep(settle * 1000)

  console.log(`tunnels on the list ${added}`)
  console.log(`page drawn after   ${((drawn - start) / 1000).toFixed(2).padStart(6)} s`)
  let total = 0
  for (const p of [child.pid, ...childrenOf(child.pid)]) {
    const kb = pss(p)
    total += kb
    console.log(`${readFileSync(`/proc/${p}/comm`, 'utf8').trim().padEnd(18)} ${String(Math.round(kb / 1024)).padStart(6)} MB PSS`)
  }
  console.log(`${'total'.padEnd(18)} ${String(Math.round(total / 1024)).padStart(6)} MB PSS`)
} finally {
  await unwind(steps)
  rmSync(work, { recursive: true, force: true })
}

// Signs in through the driven window and adds the tunnels through the page's bridge;
// returns how many the list shows before that window closes.
async function addTunnels(env) {
  const own = []
  try {
    return await addThroughDriver({ defer: (step) => own.push(step) }, env)
  } finally {
    await unwind(own)
  }
}

async function addThroughDriver(scope, env) {
  const driver = await startDriver(scope, 'bench-setup', work, env)
  const session = await driver.newSession(program)
  scope.defer(() => session.delete())
  await signInWithApiKey(session, 'bench-key', 'bench')
  await session.run((n) => {
    const add = (i) =>
      window.webkit.messageHandlers.vorn.postMessage({
        token: window.__vornBridgeToken,
        object: 'BindingsTunnel',
        method: 'AddTunnel',
        args: [{ name: `tunnel ${i}`, protocol: 'http', location: 'ru', local_addr: `127.0.0.1:${3000 + i}` }],
      })
    return Array.from({ length: n }, (_, i) => i).reduce((chain, i) => chain.then(() => add(i)), Promise.resolve())
  }, count)
  await session.refresh()
  const listed = await until(async () => {
    const n = (await session.findAll(card)).length
    return n >= count && n
  }, `${count} tunnels listed`)
  return listed
}

function run(command, ...args) {
  return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim()
}

function xdotool(...args) {
  try {
    return run('xdotool', ...args).split('\n')[0]
  } catch {
    return undefined // no such window yet
  }
}

function pss(pid) {
  const line = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)
  return line ? Number(line[1]) : 0
}

function childrenOf(pid) {
  return readdirSync(`/proc/${pid}/task`).flatMap((task) =>
    readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number),
  )
}
