import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import Notification from './Notification.vue'
import { useNotificationStore } from '../stores/notification'

let store
let wrapper

beforeEach(() => {
  vi.useFakeTimers()
  const pinia = createPinia()
  setActivePinia(pinia)
  store = useNotificationStore()
  wrapper = mount(Notification, { global: { plugins: [pinia] } })
})
afterEach(() => {
  wrapper.unmount()
  vi.useRealTimers()
})

const panel = () => wrapper.find('.notification')

async function advance(ms) {
  vi.advanceTimersByTime(ms)
  await nextTick()
}

describe('Notification', () => {
  it('hides after five seconds and clears the store', async () => {
    store.setNotification('Ошибка', 'текст', 'error')
    await nextTick()
    expect(panel().exists()).toBe(true)
    expect(panel().find('svg.text-red-500').exists()).toBe(true)
    await advance(4999)
    expect(panel().exists()).toBe(true)
    await advance(1)
    expect(panel().exists()).toBe(false)
    expect(store.notification).toBeNull()
  })

  it('honours its own time', async () => {
    store.setNotification('Готово', '', 'success', 'top-right', 1000)
    await nextTick()
    expect(panel().find('svg.text-green-500').exists()).toBe(true)
    await advance(1000)
    expect(panel().exists()).toBe(false)
  })

  it('stops the timer while hovered and restarts it in full on leaving', async () => {
    store.setNotification('Ошибка', '', 'error')
    await nextTick()
    await advance(4000)
    await panel().trigger('mouseenter')
    await advance(60000)
    expect(panel().exists()).toBe(true)
    await panel().trigger('mouseleave')
    await advance(4999)
    expect(panel().exists()).toBe(true)
    await advance(1)
    expect(panel().exists()).toBe(false)
  })

  it('closes without clearing the store', async () => {
    store.setNotification('⚠️ Сессия истекает', 'скоро', 'warning')
    await nextTick()
    expect(panel().find('svg').attributes('class')).not.toMatch(/text-(green|red)-500/)
    await panel().find('button').trigger('click')
    expect(panel().exists()).toBe(false)
    expect(store.notification).not.toBeNull()
  })

  it('gives a replacing notification its own full time', async () => {
    store.setNotification('первое', '', 'error')
    await nextTick()
    await advance(4000)
    store.setNotification('второе', '', 'success')
    await nextTick()
    await advance(4000)
    expect(panel().text()).toContain('второе')
    expect(store.notification.title).toBe('второе')
    await advance(1000)
    expect(panel().exists()).toBe(false)
    expect(store.notification).toBeNull()
  })
})
