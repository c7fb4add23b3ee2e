import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callsOf, notification, setAnswer, shot, text, useBrowser, waitForCalls } from './harness.mjs'
import { fail, member, ok } from './fixtures.mjs'

const browser = useBrowser()

describe('new-tunnel form', () => {
  it('starts with its initial values, labels and placeholders', async () => {
    const page = await browser.open('/tunnel_add', {
      'BindingsSystem.GetSystemSettings': ok({ locations: ['ru', 'nl', 'de'], version: 'v0.5.0' }),
    })
    await page.locator('#tunnel-name').waitFor()
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'tunnel-name')
    assert.equal(await page.locator('#tunnel-name').getAttribute('placeholder'), 'Мой Сервис')
    assert.equal(await page.locator('#local-addr').inputValue(), '7070')
    assert.equal(await page.locator('#local-addr').getAttribute('placeholder'), '127.0.0.1:8080')
    assert.equal(await page.locator('#domain').getAttribute('placeholder'), 'my-app.vorn.example')
    assert.equal(await page.locator('#port-or-alias').count(), 0)
    assert.equal(await page.locator('#tunnel-location').inputValue(), 'ru')
    // A code without a label is listed with an empty one.
    assert.deepEqual(
      await page.locator('#tunnel-location option').evaluateAll((os) => os.map((o) => [o.value, o.textContent])),
      [['ru', 'ru – Россия'], ['nl', 'nl – Нидерланды'], ['de', '']],
    )
    assert.equal(
      await text(page.locator('.note')),
      'Настройки в этом приложении сведены к основным. Для расширенных возможностей воспользуйтесь консольной версией vorn и ознакомьтесь с документацией.',
    )
    assert.equal(await page.locator('[data-protocol="http"]').getAttribute('aria-checked'), 'true')
    await shot(page, 'tunnel-form')
    await page.locator('.note').getByText('документацией').click()
    assert.deepEqual(await waitForCalls(page, 'BindingsApp.OpenURL'), [['https://vorn.example/docs/tunnels/']])
    await page.close()
  })

  it('does nothing without a name', async () => {
    const page = await browser.open('/tunnel_add')
    await page.locator('#tunnel-name').waitFor()
    await page.getByRole('button', { name: 'Добавить' }).click()
    await page.locator('#local-addr').press('Enter')
    await page.waitForTimeout(150)
    assert.deepEqual(await callsOf(page, 'BindingsTunnel.AddTunnel'), [])
    await page.close()
  })

  it('still sends the TCP port after switching back to HTTP', async () => {
    const page = await browser.open('/tunnel_add')
    await page.locator('[data-protocol="tcp"]').click()
    await page.locator('#port-or-alias').fill('my-port')
    assert.equal(await page.locator('#domain').count(), 0)
    await shot(page, 'tunnel-form-tcp')
    await page.locator('[data-protocol="http"]').click()
    await page.locator('#domain').fill('  blog.example.com  ')
    await page.locator('#tunnel-name').fill(' Мой блог ')
    await page.locator('#local-addr').fill('127.0.0.1:8080')
    await page.locator('#tunnel-location').selectOption('nl')

    await setAnswer(page, 'BindingsTunnel.AddTunnel', fail('BadRequest', 'invalid local address'))
    await page.getByRole('button', { name: 'Добавить' }).click()
    assert.deepEqual(await notification(page), {
      type: 'error',
      title: 'Ошибка',
      message: 'Не удалось создать туннель: invalid local address',
    })
    assert.equal(new URL(page.url()).pathname, '/tunnel_add')

    await setAnswer(page, 'BindingsTunnel.AddTunnel', ok({ id: 3 }))
    await page.getByRole('button', { name: 'Добавить' }).click()
    await page.locator('.home').waitFor()
    const request = {
      name: ' Мой блог ',
      protocol: 'http',
      location: 'nl',
      local_addr: '127.0.0.1:8080',
      port_or_alias: 'my-port',
      domain: 'blog.example.com',
    }
    assert.deepEqual(await callsOf(page, 'BindingsTunnel.AddTunnel'), [[request], [request]])
    await page.close()
  })

  it('offers the subscription instead of TCP fields to a user without one', async () => {
    const page = await browser.open('/tunnel_add', {
      'BindingsVorn.GetCurrentUser': ok({ ...member, subscription: { active: false } }),
    })
    await page.locator('#tunnel-name').waitFor()
    await page.locator('[data-protocol="tcp"]').click()
    await page.locator('.subscription-box').waitFor()
    assert.equal(await page.locator('#port-or-alias').count(), 0)
    await shot(page, 'tunnel-form-no-subscription')
    await page.close()
  })

  it('checks the local address on request and saves whatever it found', async () => {
    const page = await browser.open('/tunnel_add', {
      'BindingsTunnel.CheckLocalAddress': ok({
        address: '127.0.0.1:7070',
        reachable: false,
        http_status: 0,
        error: 'Connection refused',
      }),
    })
    await page.locator('#tunnel-name').fill('api')
    await page.getByRole('button', { name: 'Проверить' }).click()
    const result = page.locator('.local-check-result')
    await result.waitFor()
    assert.deepEqual(await waitForCalls(page, 'BindingsTunnel.CheckLocalAddress'), [
      [{ protocol: 'http', local_addr: '7070' }],
    ])
    assert.equal(await text(result), 'Не отвечает: 127.0.0.1:7070 — соединение отклонено')
    assert.equal(await result.getAttribute('data-kind'), 'down')
    await shot(page, 'tunnel-form-check-down')

    // A changed address drops the old answer.
    await page.locator('#local-addr').fill('127.0.0.1:3000')
    await result.waitFor({ state: 'detached' })
    await setAnswer(page, 'BindingsTunnel.CheckLocalAddress', ok({
      address: '127.0.0.1:3000',
      reachable: true,
      http_status: 200,
      error: '',
    }))
    await page.getByRole('button', { name: 'Проверить' }).click()
    await page.locator('.local-check-result[data-kind="ok"]').waitFor()
    assert.equal(await text(result), 'Приложение отвечает (HTTP 200)')
    await shot(page, 'tunnel-form-check-ok')

    await setAnswer(page, 'BindingsTunnel.CheckLocalAddress', fail('BadRequest', 'invalid port "99999" in the local address'))
    await page.locator('#local-addr').fill('127.0.0.1:99999')
    await page.getByRole('button', { name: 'Проверить' }).click()
    await page.locator('.local-check-result[data-kind="invalid"]').waitFor()
    assert.equal(await text(result), 'Адрес не распознан: invalid port "99999" in the local address')

    // A check that hangs does not hold up saving.
    await setAnswer(page, 'BindingsTunnel.CheckLocalAddress', { hold: true })
    await page.locator('#local-addr').fill('3000')
    await page.getByRole('button', { name: 'Проверить' }).click()
    await page.getByRole('button', { name: 'Проверка…' }).waitFor()
    await page.getByRole('button', { name: 'Добавить' }).click()
    assert.deepEqual((await waitForCalls(page, 'BindingsTunnel.AddTunnel'))[0][0].local_addr, '3000')
    await page.waitForURL((url) => url.pathname === '/')
    await page.close()
  })
})
