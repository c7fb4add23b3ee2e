import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callsOf, emit, notification, setAnswer, shot, text, useBrowser, waitForCalls } from './harness.mjs'
import { fail, member, ok, signedOut } from './fixtures.mjs'

const browser = useBrowser()

// A 1×1 picture as the core hands it over.
const avatar =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=='

const tokenUser = { ...member, auth_method: 'token', member: undefined, team: undefined }
const report = {
  http: [
    { name: 'vorn API', available: true, error: '', latency: '84.2ms' },
    { name: 'Example.com', available: false, error: 'unknown response status: 503 Service Unavailable', latency: '0s' },
  ],
  tcp: null,
  dns: [
    { name: 'api.vorn.example', available: true, result: 'edge.vorn.example. → [192.0.2.10]' },
    { name: 'missing.vorn.example', available: false, result: 'FAIL (no such host)' },
  ],
}

describe('settings screen', () => {
  it('shows the sign-out text with the member, the footer and no API-key section for a session', async () => {
    const page = await browser.open('/settings', {
      'BindingsVorn.GetCurrentUser': ok({ ...member, member: { avatar_url: 'https://avatars.vorn.example/anna.png' } }),
      'BindingsVorn.GetAvatar': ok({ url: avatar }),
    })
    await page.locator('.settings-footer').waitFor()
    // Fetched by the core, drawn under the page's policy (which would refuse the address).
    const img = page.locator('.logout-text img')
    await img.waitFor()
    assert.equal(await img.getAttribute('src'), avatar)
    assert.equal(await img.evaluate((el) => el.decode().then(() => el.naturalWidth)), 1)
    assert.deepEqual(await callsOf(page, 'BindingsVorn.GetAvatar'), [[]])
    assert.equal(await page.locator('.api-key-section').count(), 0)
    assert.equal(
      await text(page.locator('.logout-text')),
      'После подтверждения все настройки и туннели в приложении для пользователя anna@example.com из команды Северный ветер будут безвозвратно удалены.',
    )
    assert.equal(await page.locator('.logout-text img').getAttribute('alt'), 'Profile Avatar')
    assert.equal(
      await text(page.locator('.settings-footer')),
      'Application Version: v0.5.0 (#4217) Application Config: /home/anna/.config/vorn-desktop Диагностика сети',
    )
    await shot(page, 'settings')
    await page.close()
  })

  it('saves the API key, also an empty one, and reports a refusal', async () => {
    const page = await browser.open('/settings', {
      'BindingsVorn.GetCurrentUser': ok(tokenUser),
      'BindingsConfig.GetConfig': ok({ token: 'vorn_stored' }),
    })
    const input = page.locator('.api-key-section #token')
    await page.waitForFunction(() => document.querySelector('#token')?.value === 'vorn_stored')
    assert.equal(await input.getAttribute('type'), 'password')
    assert.equal(
      await text(page.locator('.logout-text')),
      'После подтверждения все настройки и туннели в приложении для пользователя будут безвозвратно удалены.',
    )
    await shot(page, 'settings-api-key')
    await page.locator('.save-token').click()
    assert.deepEqual(await notification(page), { type: 'success', title: 'Настройки сохранены', message: '' })
    await waitForCalls(page, 'BindingsConfig.GetConfig', 2)

    await input.fill('')
    await setAnswer(page, 'BindingsConfig.UpdateConfig', fail('InternalServerError', 'unauthorized'))
    await page.locator('.save-token').click()
    await page.getByText('Не удалось сохранить: unauthorized').waitFor()
    assert.deepEqual(await callsOf(page, 'BindingsConfig.UpdateConfig'), [
      [{ token: 'vorn_stored' }],
      [{ token: '' }],
    ])
    await page.close()
  })

  it('turns autostart on and off and keeps the box on a refusal', async () => {
    const page = await browser.open('/settings', { 'BindingsApp.IsAutostartEnabled': ok({ enabled: true }) })
    const box = page.locator('#autostart')
    await page.waitForFunction(() => document.querySelector('#autostart')?.checked === true)
    await page.getByText('Включить автозапуск').click()
    await waitForCalls(page, 'BindingsApp.DisableAutostart')
    await setAnswer(page, 'BindingsApp.EnableAutostart', fail('InternalServerError', 'read-only file system'))
    await box.click()
    assert.deepEqual(await notification(page), {
      type: 'error',
      title: 'Ошибка',
      message: 'Не удалось сохранить: read-only file system',
    })
    assert.equal(await box.isChecked(), true)
    assert.equal((await callsOf(page, 'BindingsApp.EnableAutostart')).length, 1)
    await page.close()
  })

  it('keeps the program behind its status icon on close, as the user chooses', async () => {
    const page = await browser.open('/settings')
    const box = page.locator('#close-to-tray')
    await page.waitForFunction(() => document.querySelector('#close-to-tray')?.checked === true)
    assert.equal(await page.locator('.tray-unavailable').count(), 0)
    await page.getByText('Сворачивать в трей при закрытии окна').click()
    await waitForCalls(page, 'BindingsApp.DisableCloseToTray')
    assert.equal(await box.isChecked(), false)
    await setAnswer(page, 'BindingsApp.EnableCloseToTray', fail('InternalServerError', 'disk full'))
    await box.click()
    assert.deepEqual(await notification(page), {
      type: 'error',
      title: 'Ошибка',
      message: 'Не удалось сохранить: disk full',
    })
    assert.equal(await box.isChecked(), true)
    await page.close()
  })

  it('explains that closing quits where the desktop shows no status icons', async () => {
    const page = await browser.open('/settings', {
      'BindingsApp.IsCloseToTrayEnabled': ok({ enabled: true, available: false }),
    })
    await page.locator('.tray-unavailable').waitFor()
    const box = page.locator('#close-to-tray')
    assert.equal(await box.isChecked(), false)
    assert.equal(await box.isDisabled(), true)
    assert.equal(
      await text(page.locator('.tray-unavailable')),
      'Панель рабочего стола не показывает значки приложений, поэтому при закрытии окна Vorn завершает работу.',
    )
    await shot(page, 'settings-no-tray')
    assert.equal((await callsOf(page, 'BindingsApp.EnableCloseToTray')).length, 0)
    await page.close()
  })

  it('signs out after confirmation and returns to the welcome screen', async () => {
    const page = await browser.open('/settings')
    await page.locator('.logout-button').click()
    const dialog = page.locator('.dialog-panel')
    await dialog.waitFor()
    assert.equal(await text(dialog.locator('h3')), 'Завершение сеанса')
    await shot(page, 'logout-dialog')

    await setAnswer(page, 'BindingsApp.Logout', fail('InternalServerError', 'busy'))
    await dialog.getByRole('button', { name: 'Выйти' }).click()
    assert.deepEqual(await notification(page), { type: 'error', title: 'Ошибка', message: 'Не удалось выйти: busy' })
    assert.equal(new URL(page.url()).pathname, '/settings')

    await setAnswer(page, 'BindingsApp.Logout', ok())
    await page.locator('.logout-button').click()
    await page.locator('.dialog-panel').getByRole('button', { name: 'Выйти' }).click()
    await page.waitForURL((url) => url.pathname === '/')
    await setAnswer(page, 'BindingsVorn.GetCurrentUser', ok(signedOut))
    await emit(page, 'UserLogout', {})
    await page.locator('.welcome').waitFor()
    assert.equal((await callsOf(page, 'BindingsApp.Logout')).length, 2)
    await page.close()
  })

  it('opens the update dialog by itself when an update exists', async () => {
    const command = 'sudo apt update && sudo apt install --only-upgrade vorn-desktop'
    const page = await browser.open('/settings', {
      'BindingsApp.IsUpdateAvailable': ok({
        update_available: true,
        current: 'v0.5.0',
        latest: '0.6.0',
        command,
        download_url: '',
        docs_url: 'https://vorn.example/docs/guides/install/install-desktop/',
      }),
    })
    const dialog = page.locator('.dialog-panel')
    await dialog.waitFor()
    assert.equal(await text(dialog.locator('h3')), 'Обновление Vorn Desktop')
    assert.match(await text(dialog.locator('.update-body')), /^Доступно обновление до версии 0\.6\.0\. Выполните в терминале:/)
    assert.equal(await text(dialog.locator('.update-command')), command)
    await page.locator('.update-dot').waitFor()
    await shot(page, 'update-dialog')
    await dialog.locator('.update-body button').click()
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command)
    assert.equal(await text(dialog.locator('.update-proceed')), 'Инструкция')
    await dialog.locator('.update-proceed').click()
    assert.deepEqual(await waitForCalls(page, 'BindingsApp.OpenURL'), [
      ['https://vorn.example/docs/guides/install/install-desktop/'],
    ])
    await page.close()
  })

  it('offers the download when the update has a package', async () => {
    const page = await browser.open('/settings', {
      'BindingsApp.IsUpdateAvailable': ok({
        update_available: true,
        latest: '0.6.0',
        command: '',
        download_url: 'https://releases.vorn.example/desktop/latest/vorn.zip',
        docs_url: 'https://vorn.example/docs/',
      }),
    })
    const dialog = page.locator('.dialog-panel')
    await dialog.waitFor()
    assert.match(await text(dialog.locator('.update-body')), /Скачайте новую версию и установите её поверх текущей\.$/)
    assert.equal(await text(dialog.locator('.update-proceed')), 'Скачать')
    await dialog.locator('.update-proceed').click()
    assert.deepEqual(await waitForCalls(page, 'BindingsApp.OpenURL'), [
      ['https://releases.vorn.example/desktop/latest/vorn.zip'],
    ])
    await page.close()
  })
})

describe('diagnostics', () => {
  it('runs the report, shows it and copies it as text', async () => {
    const page = await browser.open('/settings', { 'BindingsVorn.Diagnose': { hold: true } })
    await page.locator('.diagnostics-button').click()
    await page.getByText('Собираем информацию о доступности основных узлов...').waitFor()
    assert.match(await page.locator('.config-path').getAttribute('class'), /blur/)
    assert.match(await page.locator('.logout-text').getAttribute('class'), /blur/)
    await page.evaluate((r) => window.__mock.release('BindingsVorn.Diagnose', { value: { success: true, data: r } }), report)
    const body = page.locator('.diagnostics-report')
    await body.waitFor()
    assert.deepEqual(await body.locator('h4').allInnerTexts(), ['Доступность HTTP:', 'DNS:'])
    await shot(page, 'diagnostics')
    await page.getByRole('button', { name: 'Скопировать' }).click()
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      [
        'Доступность HTTP:',
        '• vorn API: OK [84.2ms]',
        '• Example.com: FAIL (unknown response status: 503 Service Unavailable)',
        '',
        'DNS:',
        '• api.vorn.example: edge.vorn.example. → [192.0.2.10]',
        '• missing.vorn.example: FAIL (no such host)',
        '',
        'User ID: 4217',
        'Team ID: 88',
        '',
        'Application version: v0.5.0',
        '',
      ].join('\n'),
    )
    await page.getByRole('button', { name: 'Закрыть' }).click()
    await page.locator('.dialog-panel').waitFor({ state: 'detached' })
    assert.doesNotMatch(await page.locator('.config-path').getAttribute('class'), /blur/)
    await page.close()
  })
})
