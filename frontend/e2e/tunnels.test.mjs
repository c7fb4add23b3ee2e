import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callsOf, emit, notification, setAnswer, shot, text, useBrowser, waitForCalls } from './harness.mjs'
import { fail, idleActivity, member, ok, tunnels } from './fixtures.mjs'

const browser = useBrowser()
const card = (page, id) => page.locator(`.tunnel-card[data-id="${id}"]`)

describe('tunnel list', () => {
  it('shows the empty state and leads to the form', async () => {
    const page = await browser.open('/', { 'BindingsTunnel.ListTunnels': ok([]) })
    const empty = page.locator('.empty-state')
    await empty.waitFor()
    assert.equal(await text(empty.locator('h2')), 'Похоже, у вас нет ни одного туннеля')
    assert.equal(
      await text(empty.locator('p')),
      'Добавленные туннели можно запускать в любой момент по кнопке — без использования консольного клиента vorn',
    )
    await shot(page, 'tunnels-empty')
    // A status event while the list is empty changes nothing and shows nothing.
    await emit(page, 'TunnelStatus', { tunnel_id: 1, status: 'failed', remote_addr: '', last_error: 'boom' })
    await page.waitForTimeout(150)
    assert.equal(await page.locator('.notification').count(), 0)
    await empty.getByRole('link', { name: 'Добавить туннель' }).click()
    await page.locator('.tunnel-form').waitFor()
    assert.equal(new URL(page.url()).pathname, '/tunnel_add')
    await page.close()
  })

  it('draws one card per tunnel with its address and buttons', async () => {
    const page = await browser.open('/')
    await card(page, 2).waitFor()
    assert.deepEqual(
      await page.locator('.tunnel-name').evaluateAll((els) => els.map((e) => e.value)),
      ['Блог', 'postgres'],
    )
    assert.equal(await card(page, 1).getAttribute('data-status'), 'stopped')
    assert.equal(await card(page, 1).locator('.tunnel-start').count(), 1)
    assert.equal(await card(page, 2).locator('.tunnel-stop').count(), 1)
    assert.equal(await text(card(page, 2).locator('.tunnel-remote')), 'tcp://ru-1.vorn.example:41234')
    // A TCP tunnel has an address but no open-in-browser button.
    assert.equal(await card(page, 2).locator('.tunnel-open').count(), 0)
    assert.equal(
      await text(page.locator('.home > p')),
      'Полный список запущенных туннелей доступен в личном кабинете.',
    )
    await shot(page, 'tunnels')

    await card(page, 2).locator('.tunnel-remote').click()
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'tcp://ru-1.vorn.example:41234')
    assert.equal(await card(page, 2).locator('.tunnel-remote').getAttribute('data-copied'), 'true')
    assert.equal(await page.locator('.dialog-panel').count(), 0, 'copying does not open the card')
    await page.close()
  })

  it('starts and stops tunnels and reports refusals', async () => {
    const page = await browser.open('/')
    await card(page, 1).locator('.tunnel-start').click()
    assert.deepEqual(await waitForCalls(page, 'BindingsTunnel.StartTunnel'), [[{ tunnel_id: 1 }]])
    // Started is not yet connected: Stop at once, "running" only when the runner says so.
    await card(page, 1).locator('.tunnel-stop').waitFor()
    assert.equal(await card(page, 1).getAttribute('data-status'), 'connecting')
    assert.equal(await text(card(page, 1).locator('.tunnel-state')), 'Подключение…')
    await emit(page, 'TunnelStatus', {
      tunnel_id: 1,
      status: 'running',
      remote_addr: 'https://blog.vorn.example',
      last_error: '',
    })
    await card(page, 1).locator('.tunnel-remote').waitFor()
    assert.equal(await card(page, 1).getAttribute('data-status'), 'running')
    assert.equal(await card(page, 1).locator('.tunnel-state').count(), 0)

    await card(page, 2).locator('.tunnel-stop').click()
    await card(page, 2).locator('.tunnel-start').waitFor()
    assert.deepEqual(await callsOf(page, 'BindingsTunnel.StopTunnel'), [[{ tunnel_id: 2 }]])
    assert.equal(await card(page, 2).locator('.tunnel-remote').count(), 0)

    await setAnswer(page, 'BindingsTunnel.StartTunnel', fail('InternalServerError', 'not logged in'))
    await card(page, 2).locator('.tunnel-start').click()
    assert.deepEqual(await notification(page), {
      type: 'error',
      title: 'Ошибка',
      message: 'Не удалось запустить: not logged in',
    })
    assert.equal(await card(page, 2).getAttribute('data-status'), 'stopped')

    await setAnswer(page, 'BindingsTunnel.StopTunnel', fail('BadRequest', 'tunnel is not running'))
    await card(page, 1).locator('.tunnel-stop').click()
    await page.getByText('Не удалось остановить: tunnel is not running').waitFor()
    assert.equal(await card(page, 1).getAttribute('data-status'), 'running')
    await page.close()
  })

  it('applies status events, with and without an error, and ignores unknown ids', async () => {
    const page = await browser.open('/')
    await card(page, 1).waitFor()
    await emit(page, 'TunnelStatus', {
      tunnel_id: 1,
      status: 'running',
      remote_addr: 'https://blog.vorn.example',
      last_error: '',
    })
    await card(page, 1).locator('.tunnel-open').waitFor()
    assert.equal(await card(page, 1).getAttribute('data-status'), 'running')
    assert.equal(await text(card(page, 1).locator('.tunnel-remote')), 'https://blog.vorn.example')
    await page.waitForTimeout(150)
    assert.equal(await page.locator('.notification').count(), 0)
    await shot(page, 'tunnels-running')

    await card(page, 1).locator('.tunnel-open').click()
    assert.deepEqual(await waitForCalls(page, 'BindingsApp.OpenTunnelURL'), [['https://blog.vorn.example']])

    await emit(page, 'TunnelStatus', { tunnel_id: 99, status: 'failed', remote_addr: '', last_error: 'gone' })
    await page.waitForTimeout(150)
    assert.equal(await page.locator('.notification').count(), 0)

    await emit(page, 'TunnelStatus', {
      tunnel_id: 1,
      status: 'failed',
      remote_addr: '',
      last_error: 'dial tcp 127.0.0.1:8080: connection refused',
    })
    assert.deepEqual(await notification(page), {
      type: 'error',
      title: 'Ошибка',
      message: 'dial tcp 127.0.0.1:8080: connection refused',
    })
    assert.equal(await card(page, 1).getAttribute('data-status'), 'failed')
    assert.equal(await card(page, 1).locator('.tunnel-open').count(), 0)
    assert.equal(await card(page, 1).locator('.tunnel-start').count(), 1)
    await page.close()
  })

  it('offers Stop on a reconnecting tunnel, says so, and keeps it across screens', async () => {
    const page = await browser.open('/')
    await card(page, 2).locator('.tunnel-stop').waitFor()
    await emit(page, 'TunnelStatus', {
      tunnel_id: 2,
      status: 'reconnecting',
      remote_addr: '',
      last_error: 'dial tcp 127.0.0.1:5432: connection refused',
    })
    const state = card(page, 2).locator('.tunnel-state')
    await state.waitFor()
    assert.equal(await text(state), 'Переподключение… — dial tcp 127.0.0.1:5432: connection refused')
    assert.equal(await state.getAttribute('title'), 'dial tcp 127.0.0.1:5432: connection refused')
    assert.equal(await card(page, 2).getAttribute('data-status'), 'reconnecting')
    assert.equal(await card(page, 2).locator('.tunnel-start').count(), 0)
    assert.equal(await card(page, 2).locator('.tunnel-remote').count(), 0)
    await shot(page, 'tunnels-reconnecting')

    // The core stores no "reconnecting": the list comes back as it was stored.
    await page.locator('[data-nav="settings"]').click()
    await page.locator('.settings').waitFor()
    await page.locator('[data-nav="home"]').click()
    await card(page, 2).locator('.tunnel-state').waitFor()
    assert.equal(await card(page, 2).getAttribute('data-status'), 'reconnecting')
    assert.equal(await callsOf(page, 'BindingsTunnel.ListTunnels').then((c) => c.length), 2)

    await card(page, 2).locator('.tunnel-stop').click()
    assert.deepEqual(await waitForCalls(page, 'BindingsTunnel.StopTunnel'), [[{ tunnel_id: 2 }]])
    await card(page, 2).locator('.tunnel-start').waitFor()
    assert.equal(await card(page, 2).getAttribute('data-status'), 'stopped')
    assert.equal(await card(page, 2).locator('.tunnel-state').count(), 0)
    await page.close()
  })

  it('shows why a tunnel failed', async () => {
    const reason = 'Tunnel already active. Stop the existing session or use another domain/subdomain/endpoint.'
    const page = await browser.open('/', {
      'BindingsTunnel.ListTunnels': ok([{ ...tunnels[0], status: 'failed', last_error: reason }]),
    })
    const state = card(page, 1).locator('.tunnel-state')
    await state.waitFor()
    assert.equal(await text(state), 'Ошибка: ' + reason)
    assert.equal(await state.getAttribute('title'), reason)
    assert.equal(await card(page, 1).locator('.tunnel-start').count(), 1)
    // One line: the long reason is cut, not wrapped into the card's fixed height.
    const box = await state.boundingBox()
    assert.ok(box.height < 24, `one line, got ${box.height}px`)
    await shot(page, 'tunnels-failed')
    await page.close()
  })

  it('renames a tunnel with Enter without opening its card', async () => {
    const page = await browser.open('/')
    const input = card(page, 1).locator('.tunnel-name')
    await input.click()
    await input.fill('Мой блог')
    await input.press('Enter')
    assert.deepEqual(await waitForCalls(page, 'BindingsTunnel.UpdateTunnel'), [
      [{ tunnel_id: 1, name: 'Мой блог' }],
    ])
    assert.equal(await page.locator('.dialog-panel').count(), 0)
    await page.close()
  })

  it('changes and resets the icon through the picker', async () => {
    const page = await browser.open('/', {
      'BindingsTunnel.UpdateTunnel': ok({ ...tunnels[1], icon: 'devicon-redis-plain' }),
    })
    await card(page, 2).locator('.tunnel-icon').click()
    const picker = page.locator('.dialog-panel')
    await picker.waitFor()
    assert.equal(await text(picker.locator('h3')), 'Выбор значка')
    assert.equal(await picker.locator('.icon-grid button').count(), 56)
    assert.equal(await picker.locator('.icon-grid .current').getAttribute('data-icon'), 'devicon-postgresql-plain')
    await shot(page, 'icon-picker')
    await picker.locator('[data-icon="devicon-redis-plain"]').click()
    await picker.waitFor({ state: 'detached' })
    assert.deepEqual(await callsOf(page, 'BindingsTunnel.UpdateTunnel'), [
      [{ tunnel_id: 2, icon: 'devicon-redis-plain' }],
    ])
    await card(page, 2).locator('i.devicon-redis-plain').waitFor()

    // "Сбросить" applies the protocol's default: bash for TCP, html5 for anything else.
    await setAnswer(page, 'BindingsTunnel.UpdateTunnel', ok({ ...tunnels[1], icon: 'devicon-bash-plain' }))
    await card(page, 2).locator('.tunnel-icon').click()
    await page.locator('.icon-reset').click()
    await card(page, 2).locator('i.devicon-bash-plain').waitFor()
    await card(page, 1).locator('.tunnel-icon').click()
    await setAnswer(page, 'BindingsTunnel.UpdateTunnel', fail('InternalServerError', 'disk full'))
    await page.locator('.icon-reset').click()
    const calls = await waitForCalls(page, 'BindingsTunnel.UpdateTunnel', 3)
    assert.deepEqual(calls.slice(1), [
      [{ tunnel_id: 2, icon: 'devicon-bash-plain' }],
      [{ tunnel_id: 1, icon: 'devicon-html5-plain' }],
    ])
    // A refused change leaves the icon as it was and says nothing.
    await page.waitForTimeout(150)
    assert.equal(await card(page, 1).locator('i.devicon-html5-plain').count(), 1)
    assert.equal(await page.locator('.notification').count(), 0)
    await page.close()
  })

  it('shows the information dialog and deletes after confirmation', async () => {
    const page = await browser.open('/')
    await card(page, 1).click()
    const dialog = page.locator('.dialog-panel')
    await dialog.waitFor()
    assert.equal(await text(dialog.locator('h3')), 'Информация о туннеле')
    const lines = await dialog.locator('.tunnel-info p').evaluateAll((els) =>
      els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()),
    )
    assert.deepEqual(lines, [
      'Название: Блог',
      'Адрес: 127.0.0.1:8080',
      'Протокол: http',
      'Регион: ru',
      'Дата создания: 5 марта 2024, 17:07',
      'Дата обновления: 6 марта 2024, 11:30',
      'Дата использования: 6 марта 2024, 11:30',
    ])
    await shot(page, 'tunnel-info')

    await dialog.getByRole('button', { name: 'Удалить' }).click()
    const confirm = page.locator('.dialog-panel', { has: page.locator('h3', { hasText: 'Удаление туннеля' }) })
    await confirm.waitFor()
    assert.equal(await text(confirm.locator('h3 + div')), 'Вы действительно хотите удалить туннель Блог?')
    await shot(page, 'tunnel-delete')
    await setAnswer(page, 'BindingsTunnel.DeleteTunnel', fail('InternalServerError', 'database is locked'))
    await confirm.getByRole('button', { name: 'Удалить' }).click()
    assert.deepEqual(await notification(page), {
      type: 'error',
      title: 'Ошибка',
      message: 'Не удалось удалить: database is locked',
    })

    await setAnswer(page, 'BindingsTunnel.DeleteTunnel', ok())
    await card(page, 1).click()
    await page.locator('.dialog-panel').getByRole('button', { name: 'Удалить' }).click()
    await confirm.waitFor()
    await confirm.getByRole('button', { name: 'Удалить' }).click()
    assert.deepEqual(await waitForCalls(page, 'BindingsTunnel.DeleteTunnel', 2), [
      [{ tunnel_id: 1 }],
      [{ tunnel_id: 1 }],
    ])
    // The card goes when the core says the list changed.
    await setAnswer(page, 'BindingsTunnel.ListTunnels', ok([tunnels[1]]))
    await emit(page, 'RefreshTunnels', {})
    await card(page, 1).waitFor({ state: 'detached' })
    assert.equal(await page.locator('.tunnel-card').count(), 1)
    await page.close()
  })

  it('offers the subscription to a user without one', async () => {
    const page = await browser.open('/', {
      'BindingsVorn.GetCurrentUser': ok({ ...member, subscription: { active: false } }),
    })
    await page.locator('.subscription-box').waitFor()
    await page.locator('.subscription-box').getByRole('button', { name: 'Купить подписку' }).click()
    assert.deepEqual(await waitForCalls(page, 'BindingsApp.OpenURL'), [['https://my.vorn.example/subscription']])
    await shot(page, 'tunnels-no-subscription')
    await page.close()
  })

  // The running card's traffic: quiet line, sparkline, and the local app's own trouble
  // in amber, apart from a failure of the tunnel.
  it('shows what goes through a running tunnel and when its local app is down', async () => {
    const page = await browser.open('/')
    const running = card(page, 2)
    const line = running.locator('.tunnel-activity')
    await line.waitFor()
    assert.deepEqual(await waitForCalls(page, 'BindingsTunnel.GetTunnelActivity'), [[{ tunnel_id: 2 }]])
    assert.equal(await text(line), '0 соединений · вход 0 Б/с · выход 0 Б/с')
    assert.equal(await running.locator('.tunnel-spark').getAttribute('data-traffic'), 'false')
    // A stopped card has neither.
    assert.equal(await card(page, 1).locator('.tunnel-activity, .tunnel-spark').count(), 0)
    await shot(page, 'tunnel-activity-idle')

    const traffic = (fields) => emit(page, 'TunnelActivity', { ...idleActivity(2), ...fields })
    for (const [open, rateOut] of [[1, 200 * 1024], [3, 900 * 1024], [2, 5.5 * 1024 * 1024]]) {
      await traffic({ open, total: 7, bytes_in: 4096, bytes_out: 9e6, rate_in: 1536, rate_out: rateOut })
    }
    await page.waitForFunction(() => document.querySelector('.tunnel-activity')?.textContent.includes('5,5 МБ/с'))
    assert.equal(await text(line), '2 соединения · вход 1,5 КБ/с · выход 5,5 МБ/с')
    assert.equal(await running.locator('.tunnel-spark').getAttribute('data-traffic'), 'true')
    await shot(page, 'tunnel-activity-traffic')

    await traffic({ total: 7, local_error: 'dial tcp 127.0.0.1:5432: Connection refused', local_error_at: 1797459200 })
    const notice = running.locator('.tunnel-local-error')
    await notice.waitFor()
    assert.equal(await text(notice), 'Локальное приложение не отвечает: 127.0.0.1:5432 — соединение отклонено')
    assert.equal(await notice.getAttribute('title'), 'dial tcp 127.0.0.1:5432: Connection refused')
    assert.match(await notice.getAttribute('class'), /text-amber-700/)
    // Not a failure of the tunnel: no red line, no notification, still running.
    assert.equal(await running.locator('.tunnel-state').count(), 0)
    assert.equal(await page.locator('.notification').count(), 0)
    assert.equal(await running.getAttribute('data-status'), 'running')
    await shot(page, 'tunnel-activity-local-down')

    await traffic({ open: 1, total: 8, rate_out: 2048 })
    await notice.waitFor({ state: 'detached' })
    assert.equal(await text(line), '1 соединение · вход 0 Б/с · выход 2 КБ/с')
    await shot(page, 'tunnel-activity-recovered')

    // A tunnel that fails shows its red line and drops the figures of the run.
    await emit(page, 'TunnelStatus', { tunnel_id: 2, status: 'failed', remote_addr: '', last_error: 'Tunnel expired' })
    await running.locator('.tunnel-state').waitFor()
    assert.match(await running.locator('.tunnel-state').getAttribute('class'), /text-rose-600/)
    assert.equal(await running.locator('.tunnel-activity, .tunnel-local-error, .tunnel-spark').count(), 0)
    await page.close()
  })
})
