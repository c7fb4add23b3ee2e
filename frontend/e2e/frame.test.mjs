import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { callsOf, emit, notification, release, setAnswer, shot, text, useBrowser, waitForCalls } from './harness.mjs'
import { fail, member, ok, signedOut } from './fixtures.mjs'

const browser = useBrowser()
const signedOutAnswers = { 'BindingsVorn.GetCurrentUser': ok(signedOut) }

describe('welcome screen and browser sign-in', () => {
  it('shows the welcome screen on every route when signed out', async () => {
    for (const path of ['/settings', '/tunnel_add', '/']) {
      const page = await browser.open(path, signedOutAnswers)
      await page.locator('.welcome').waitFor()
      assert.equal(await page.locator('.top-bar').count(), 0)
      assert.equal(await text(page.locator('h1')), 'Добро пожаловать в vorn')
      assert.equal(
        await text(page.locator('.welcome p').first()),
        'Для продолжения нажмите на кнопку ниже, вам понадобится учетная запись my.vorn.example.',
      )
      assert.equal(await page.locator('.welcome img').getAttribute('alt'), 'Vorn')
      if (path === '/') await shot(page, 'welcome')
      await page.close()
    }
  })

  it('opens the sign-in address, offers to cancel, and greets the user', async () => {
    const page = await browser.open('/', signedOutAnswers)
    await page.getByRole('button', { name: 'Войти в приложение' }).click()
    const opened = await waitForCalls(page, 'BindingsApp.OpenURL')
    assert.deepEqual(opened, [['https://my.vorn.example/client_login?code=abc']])
    assert.equal(
      await text(page.locator('.login-hint')),
      'Подтвердите вход в открывшемся браузере или отмените',
    )
    assert.ok(await page.locator('.login-button').isDisabled())
    await shot(page, 'welcome-signing-in')

    await setAnswer(page, 'BindingsVorn.GetCurrentUser', ok(member))
    await emit(page, 'UserLogin', { user: member, notify: true, insecure_storage: true })
    assert.deepEqual(await notification(page), {
      type: 'success',
      title: 'Вы вошли как anna@example.com',
      message: 'Системное хранилище паролей недоступно, сессия сохранена в локальной базе приложения',
    })
    await page.locator('.top-bar').waitFor()
    await page.close()
  })

  it('leaves the signing-in state once CancelLogin completes', async () => {
    const page = await browser.open('/', {
      ...signedOutAnswers,
      'BindingsVorn.CancelLogin': { hold: true },
    })
    await page.getByRole('button', { name: 'Войти в приложение' }).click()
    await page.getByText('отмените').click()
    await waitForCalls(page, 'BindingsVorn.CancelLogin')
    assert.match(await text(page.locator('.login-hint')), /^Подтвердите вход/)
    await release(page, 'BindingsVorn.CancelLogin', fail('InternalServerError', 'whatever'))
    await page.getByText('войти по API-ключу').waitFor()
    assert.ok(await page.locator('.login-button').isEnabled())
    await page.close()
  })

  it('reports a refused Login and a later LoginFailed', async () => {
    const page = await browser.open('/', {
      ...signedOutAnswers,
      'BindingsVorn.Login': fail('InternalServerError', 'portal unreachable'),
    })
    await page.getByRole('button', { name: 'Войти в приложение' }).click()
    assert.deepEqual(await notification(page), { type: 'error', title: 'Ошибка', message: 'Не удалось войти' })
    assert.deepEqual(await callsOf(page, 'BindingsApp.OpenURL'), [])
    assert.ok(await page.locator('.login-button').isEnabled())

    await setAnswer(page, 'BindingsVorn.Login', ok({ url: 'https://my.vorn.example/x' }))
    await page.getByRole('button', { name: 'Войти в приложение' }).click()
    await waitForCalls(page, 'BindingsApp.OpenURL')
    await emit(page, 'LoginFailed', { error: 'access denied by the user' })
    await page.getByText('access denied by the user').waitFor()
    assert.deepEqual(await notification(page), {
      type: 'error',
      title: 'Не удалось войти',
      message: 'access denied by the user',
    })
    assert.ok(await page.locator('.login-button').isEnabled())
    await page.close()
  })

  it('switches to the signed-in frame without a greeting when notify is false', async () => {
    const page = await browser.open('/', signedOutAnswers)
    await page.locator('.welcome').waitFor()
    await setAnswer(page, 'BindingsVorn.GetCurrentUser', ok(member))
    await emit(page, 'UserLogin', { user: member, notify: false, insecure_storage: false })
    await page.locator('.top-bar').waitFor()
    await page.waitForTimeout(200)
    assert.equal(await page.locator('.notification').count(), 0)
    await page.close()
  })

  it('returns to the welcome screen when the session expires', async () => {
    const page = await browser.open('/')
    await page.locator('.top-bar').waitFor()
    await setAnswer(page, 'BindingsVorn.GetCurrentUser', ok(signedOut))
    await emit(page, 'AuthExpired', {})
    await page.locator('.welcome').waitFor()
    assert.deepEqual(await notification(page), {
      type: 'error',
      title: 'Сеанс завершён',
      message: 'Сессия истекла или была завершена в личном кабинете, войдите снова',
    })
    await page.close()
  })
})

describe('API-key dialog', () => {
  it('sends nothing for an empty key and signs in with a typed one', async () => {
    const page = await browser.open('/', signedOutAnswers)
    await page.getByText('войти по API-ключу').click()
    const dialog = page.locator('.dialog-panel')
    await dialog.waitFor()
    assert.equal(await text(dialog.locator('h3')), 'Вход по API-ключу')
    const input = dialog.locator('#token')
    assert.equal(await input.getAttribute('name'), 'token')
    assert.equal(await input.getAttribute('type'), 'password')
    assert.match(await input.getAttribute('placeholder'), /^vorn_\*+$/)

    await dialog.getByRole('button', { name: 'Сохранить' }).click()
    await page.waitForTimeout(150)
    assert.deepEqual(await callsOf(page, 'BindingsConfig.UpdateConfig'), [])

    await input.fill('vorn_secret')
    await dialog.locator('.eye-toggle').click()
    assert.equal(await input.getAttribute('type'), 'text')
    await shot(page, 'api-key-dialog')
    await dialog.locator('.eye-toggle').click()
    assert.equal(await input.getAttribute('type'), 'password')

    await setAnswer(page, 'BindingsConfig.UpdateConfig', fail('InternalServerError', 'invalid token'))
    await dialog.getByRole('button', { name: 'Сохранить' }).click()
    assert.deepEqual(await notification(page), {
      type: 'error',
      title: 'Ошибка',
      message: 'Не удалось сохранить: invalid token',
    })

    await setAnswer(page, 'BindingsConfig.UpdateConfig', ok({ token: 'vorn_secret' }))
    await setAnswer(page, 'BindingsVorn.GetCurrentUser', ok({ ...member, auth_method: 'token' }))
    await dialog.getByRole('button', { name: 'Сохранить' }).click()
    await page.locator('.top-bar').waitFor()
    assert.deepEqual(await callsOf(page, 'BindingsConfig.UpdateConfig'), [
      [{ token: 'vorn_secret' }],
      [{ token: 'vorn_secret' }],
    ])
    await page.locator('.dialog-panel').waitFor({ state: 'detached' })
    await page.close()
  })

  it('clears the field when opened again', async () => {
    const page = await browser.open('/', signedOutAnswers)
    await page.getByText('войти по API-ключу').click()
    await page.locator('#token').fill('typed')
    await page.getByRole('button', { name: 'Закрыть' }).click()
    await page.locator('.dialog-panel').waitFor({ state: 'detached' })
    await page.getByText('войти по API-ключу').click()
    assert.equal(await page.locator('#token').inputValue(), '')
    await page.close()
  })
})

describe('frame', () => {
  it('opens help from every screen and sends its links to the browser', async () => {
    const page = await browser.open('/', signedOutAnswers)
    await page.locator('.help-button').click()
    const dialog = page.locator('.dialog-panel')
    assert.equal(await text(dialog.locator('h3')), 'Помощь и справочные ресурсы')
    await shot(page, 'help-dialog')
    await dialog.getByText('Документация').click()
    await dialog.getByText('Электронная почта').click()
    assert.deepEqual(await waitForCalls(page, 'BindingsApp.OpenURL', 2), [
      ['https://vorn.example/docs/'],
      ['mailto:support@vorn.example'],
    ])
    await page.close()
  })

  it('marks the current screen and shows the update dot', async () => {
    const page = await browser.open('/', {
      'BindingsApp.IsUpdateAvailable': ok({ update_available: true, latest: '0.6.0', command: '', download_url: '', docs_url: 'https://vorn.example/docs/' }),
    })
    await page.locator('.update-dot').waitFor()
    const current = page.locator('.top-bar .bg-gray-100:not(.update-dot)')
    assert.deepEqual(await current.evaluateAll((els) => els.map((e) => e.dataset.nav)), ['home'])
    await page.locator('[data-nav="settings"]').click()
    await page.locator('.settings').waitFor()
    assert.deepEqual(await current.evaluateAll((els) => els.map((e) => e.dataset.nav)), ['settings'])
    await page.close()
  })

  it('shows the same notification for any rejected call', async () => {
    const page = await browser.open('/', { 'BindingsTunnel.ListTunnels': { reject: 'bridge is gone' } })
    assert.deepEqual(await notification(page), {
      type: 'error',
      title: 'Ошибка',
      message: 'Проверьте, что приложение vorn запущено и повторите попытку',
    })
    await shot(page, 'rejected-call')
    await page.close()
  })
})

describe('notifications', () => {
  it('shows the session warning without an icon and closes with the close button', async () => {
    const page = await browser.open('/')
    await page.locator('.top-bar').waitFor()
    await emit(page, 'SessionExpiring', { tunnel_id: 1, expires_in: 59.5, message: 'через минуту' })
    const panel = page.locator('.notification')
    assert.deepEqual(await notification(page), {
      type: 'warning',
      title: '⚠️ Сессия истекает',
      message: 'через минуту',
    })
    assert.equal(await panel.locator('svg.text-green-500, svg.text-red-500').count(), 0)
    await panel.getByRole('button', { name: 'Close' }).click()
    await panel.waitFor({ state: 'detached' })
    await page.close()
  })
})
